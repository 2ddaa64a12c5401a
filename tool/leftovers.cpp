// The journals and pointers an earlier apply left, as apply and verify word them.
#include "tool/leftovers.h"

#include <cstdio>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "platform/host.h"
#include "platform/u16_format.h"
#include "tool/text.h"

namespace cli {

namespace {

const char* const kRemoveCommand = kHost == Host::kWindows ? "del" : "rm --";
// druv reads a backslash as a separator on every host; rm takes the name as the file system
// spells it.
std::string Removable(std::string name) {
    if (kHost == Host::kPosix) {
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
    }
    return name;
}

// What proves the target is the original or the result, and so goes (never the file a pointer
// names), and what is said of a journal cut short that a pointer names, which stays.
std::string RemovableWhat(const druv::FoundJournal& found) {
    const std::string journal = NameOf(found.Journal());
    if (found.State == druv::JournalState::kStalePointer)
        return "the pointer to " + journal + " left by an earlier apply, which restores nothing";
    if (found.State == druv::JournalState::kIncomplete)
        return "the incomplete journal of an apply that stopped before changing the target";
    if (found.State == druv::JournalState::kSpent)
        return "the journal of an apply that wrote the whole patch, which can do nothing for the "
               "target as it is now (put back, replaced or resized since)";
    return "the journal of an apply that finished";
}
std::string HalfWrittenNote(const druv::FoundJournal& found) {
    if (!found.HalfWritten) return "";
    const std::string journal = NameOf(found.Journal());
    return "; " + journal +
           " is the start of a journal that an apply stopped while writing; it is left alone, " +
           CommandHint("remove it with", kRemoveCommand, {Removable(journal)});
}
std::string OtherFileWhat(const druv::FoundJournal& found) {
    const std::string path = NameOf(found.Name);
    return "its journal name " + path +
           " holds the journal of an apply to another file, not this one; it is left alone (" +
           CommandHint("remove it once that file needs no restore", kRemoveCommand,
                       {Removable(path)}) +
           ")";
}

}  // namespace

druv::FoundJournal LeftFor(const std::string& target) {
    // The converted name is kept in a variable because it is used twice below. The path from
    // JournalPathFor is a temporary that lives until FindJournalOf returns, so its c_str() holds
    // for the call.
    const std::u16string target16 = U16(target);
    return druv::FindJournalOf(SystemFileEffects(), target16.c_str(),
                               druv::JournalPathFor(target16.c_str()).c_str());
}

std::string LeftoverNote(const std::string& target, const druv::FoundJournal& found,
                         std::uint32_t removeError) {
    // Where it was found (its journal name, or another one in its folder, as after a rename), and
    // the journal meant: that one, or the one a pointer there names.
    const std::string path = NameOf(found.Name);
    const std::string journal = NameOf(found.Journal());
    switch (found.State) {
        case druv::JournalState::kIncomplete:
        case druv::JournalState::kFinished:
        case druv::JournalState::kStalePointer:
        case druv::JournalState::kSpent:
            return SystemCause(RemovableWhat(found) + ", " + path + ", cannot be removed",
                               removeError);
        case druv::JournalState::kInterrupted:
            return "an apply that did not finish left its journal " + journal +
                   (found.TargetWritten ? " (the target already holds the whole patch)" : "") +
                   "; " + CommandHint("restore the original with", "druv apply", {journal, target});
        case druv::JournalState::kCommitted:
            return "an apply that wrote the whole patch stopped before cutting it to " +
                   GroupThousandsUtf8(found.Seal.ReservedSize) + " bytes; its journal " + journal +
                   " restores nothing, and the next druv apply of the target finishes it";
        case druv::JournalState::kKept:
            return "a kept journal is at " + path + "; it is never written over (" +
                   CommandHint("this undoes the patch", "druv apply", {path, target}) + ")";
        case druv::JournalState::kInUse:
            return "its journal " + journal + " is in use by another process (an apply under way)";
        case druv::JournalState::kNotAFile:
            return "at its journal's name " + path + " is " + FileKindText(found.Kind) +
                   ", not a journal; the journal cannot be written there";
        case druv::JournalState::kNotAJournal:
            return "at its journal's name " + path +
                   " is a file that is not a journal; it is left alone, and the journal cannot "
                   "be written there (move that file away, or keep the journal elsewhere with "
                   "--undo FILE)";
        case druv::JournalState::kOtherFile:
            return OtherFileWhat(found);
        case druv::JournalState::kNone:
        case druv::JournalState::kNotRead:
            break;
    }
    return "";
}

std::string LeftoverLook(const std::string& target, const druv::FoundJournal& found) {
    // ActOn decides here as well, so what verify announces follows the same rule as the act
    // itself. The default covers whatever is neither ignored nor removed and hands it to
    // LeftoverNote.
    switch (druv::ActOn(found.State)) {
        case druv::LeftoverAct::kNothing:
            return "";
        case druv::LeftoverAct::kRemove:
            // For a finished journal this reads "t.druv-undo is the journal of an apply that
            // finished; the next apply removes it", with the half-written note after it if there
            // is one.
            return NameOf(found.Name) + " is " + RemovableWhat(found) +
                   "; the next apply removes it" + HalfWrittenNote(found);
        default:
            // Nothing was tried, so there is no error to pass; 0 is the value SystemCause takes as
            // no error.
            return LeftoverNote(target, found, 0);
    }
}

std::string UndoFileTaken(const std::string& target, const std::string& keep) {
    const std::u16string keep16 = U16(keep);
    CFileEffects& files = SystemFileEffects();
    // What an apply with this --undo left: the pointer at the target's journal name names it.
    const druv::FoundJournal left = LeftFor(target);
    const bool ours =
        !left.Elsewhere.empty() && files.SameFile(left.Elsewhere.c_str(), keep16.c_str());
    if (ours && left.State == druv::JournalState::kInterrupted) {
        return "holds the journal of an apply to " + target +
               " that did not finish, so the target may be partly patched; " +
               CommandHint("restore the original with", "druv apply", {keep, target});
    }
    if (ours && left.HalfWritten) {
        return "is the start of a journal that an apply stopped while writing, before " + target +
               " changed; " + CommandHint("remove it with", kRemoveCommand, {Removable(keep)});
    }
    return "already exists; the journal is never written over a file";
}

void TellRemoved(const druv::FoundJournal& found) {
    // The strings from Shown are temporaries that last until fprintf returns, so their c_str()
    // pointers hold. Nothing is removed here: call it after the removal, and for a state that
    // RemovableWhat words.
    std::fprintf(stderr, "druv: %s: removed %s%s\n", Shown(NameOf(found.Name)).c_str(),
                 Shown(RemovableWhat(found)).c_str(), Shown(HalfWrittenNote(found)).c_str());
}

void TellLeftAlone(const std::string& target, const druv::FoundJournal& found,
                   const std::u16string& journal) {
    // The wording comes from OtherFileWhat and not from LeftoverNote, because the apply goes on
    // and the line must also say where its own journal goes.
    std::fprintf(stderr, "druv: %s: %s; this apply keeps its journal at %s\n",
                 Shown(target).c_str(), Shown(OtherFileWhat(found)).c_str(),
                 Shown(NameOf(journal)).c_str());
}
}  // namespace cli
