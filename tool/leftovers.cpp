// The journals and pointers an earlier apply left, as apply and verify word them.
#include "tool/leftovers.h"

#include <cstdio>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "platform/u16_format.h"
#include "tool/text.h"

namespace cli {

druv::FoundJournal LeftFor(const std::string& target) {
    const std::u16string target16 = U16(target);
    return druv::FindJournalOf(SystemFileEffects(), target16.c_str(),
                               druv::JournalPathFor(target16.c_str()).c_str());
}

bool LeftoverJournal(const std::string& target, const druv::FoundJournal& found, std::string* note,
                     bool verify) {
    // Where it was found (its journal name, or another one in its folder, as after a rename), and
    // the journal meant: that one, or the one a pointer there names.
    const std::string path = NameOf(found.Name);
    const std::string journal = NameOf(found.Journal());
#ifdef _WIN32
    const char* const removeCommand = "del";
    const auto removable = [](std::string name) { return name; };
#else
    const char* const removeCommand = "rm --";
    // druv reads a backslash as a separator; rm takes the name as the file system spells it.
    const auto removable = [](std::string name) {
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        return name;
    };
#endif
    switch (found.State) {
        case druv::JournalState::kNone:
            return false;
        case druv::JournalState::kIncomplete:
        case druv::JournalState::kFinished:
        case druv::JournalState::kStalePointer: {
            // Each proves the target is the original or the result: nothing to restore. Only
            // what stands at the name goes: never the file a pointer names.
            const bool pointer = found.State == druv::JournalState::kStalePointer;
            const std::string what =
                pointer ? "the pointer to " + journal +
                              " left by an earlier apply, which restores "
                              "nothing"
                : found.State == druv::JournalState::kIncomplete
                    ? "the incomplete journal of an apply that stopped before changing the target"
                    : "the journal of an apply that finished";
            std::string kept;
            if (found.HalfWritten) {
                kept = "; " + journal +
                       " is the start of a journal that an apply stopped while writing; it is "
                       "left alone, " +
                       CommandHint("remove it with", removeCommand, {removable(journal)});
            }
            if (verify) {
                *note = path + " is " + what + "; the next apply removes it" + kept;
                return true;
            }
            if (druv::RemoveLeftover(SystemFileEffects(), found)) {
                std::fprintf(stderr, "druv: %s: removed %s%s\n", Shown(path).c_str(),
                             Shown(what).c_str(), Shown(kept).c_str());
                return false;
            }
            *note = SystemCause(what + ", " + path + ", cannot be removed");
            return true;
        }
        case druv::JournalState::kInterrupted:
            *note = "an apply that did not finish left its journal " + journal + "; " +
                    CommandHint("restore the original with", "druv apply", {journal, target});
            return true;
        case druv::JournalState::kCommitted:
            *note = "an apply that wrote the whole patch stopped before cutting it to " +
                    GroupThousandsUtf8(found.Seal.ReservedSize) + " bytes; its journal " + journal +
                    " restores nothing, and the next druv apply of the target finishes it";
            return true;
        case druv::JournalState::kKept:
            *note = "a kept journal is at " + path + "; it is never written over (" +
                    CommandHint("this undoes the patch", "druv apply", {path, target}) + ")";
            return true;
        case druv::JournalState::kDamaged:
            *note = "an apply that did not finish left its journal " + journal +
                    ", but the journal is damaged; restore the original from a backup";
            return true;
        case druv::JournalState::kInUse:
            *note = "its journal " + journal + " is in use by another process (an apply under way)";
            return true;
        case druv::JournalState::kNotAFile:
            *note = "at its journal's name " + path + " is " + FileKindText(found.Kind) +
                    ", not a journal; the journal cannot be written there";
            return true;
        case druv::JournalState::kNotAJournal:
            *note = "at its journal's name " + path +
                    " is a file that is not a journal; it is left alone, and the journal cannot "
                    "be written there (move that file away, or keep the journal elsewhere with "
                    "--undo FILE)";
            return true;
        case druv::JournalState::kOtherFile: {
            const std::string what =
                "its journal name " + path +
                " holds the journal of an apply to another file, not this one; it is left alone (" +
                CommandHint("remove it once that file needs no restore", removeCommand,
                            {removable(path)}) +
                ")";
            if (verify) {
                *note = what;
                return true;
            }
            std::fprintf(stderr, "druv: %s: %s; this apply keeps its journal at %s\n",
                         Shown(target).c_str(), Shown(what).c_str(),
                         Shown(NameOf(druv::SpareJournalPathFor(U16(target).c_str()))).c_str());
            return false;
        }
        case druv::JournalState::kNotRead:
            // Nothing can be told of it here; the apply itself names what stands in the way.
            return false;
    }
    return false;
}
}  // namespace cli
