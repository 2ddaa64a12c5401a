// Recovery: what an earlier run left for a target, the one rule that reads it, and each act the
// rule calls for (remove, finish forward, restore, step aside), before the target's own run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file/file_facts.h"
#include "patch/druv_journal.h"

class CFileEffects;
class CVELK_IFile;

namespace druv {

// THE RULE
//
// A run of a target first looks at the target's own journal name (JournalNamesFor: the pointer's
// name when there is one, else the journal's), following a pointer there to the journal it names;
// when nothing is there (or another file's journal is), at the folder's other journal names, for an
// interrupted or committed journal whose seal names this target (after a rename, or through
// another hard link). FindJournalOf makes the look and changes nothing; ActOn reads what it
// found; Apply (kRecover) acts, one function per row (in druv_recovery.cpp: Remove, Finish,
// Restore, Sidestep, InTheWay, Leftover). Nothing else decides what a leftover is.
//
//  found (JournalState)        act (LeftoverAct)  what changes on disk           asked / told
//  --------------------------  -----------------  -----------------------------  ----------------
//  kNone, kNotRead             kNothing           nothing; the run goes on       -
//  kIncomplete (stopped before kRemove            the file judged goes, as held  told Cleared
//    its seal), kFinished                           since the look                 (kRemove)
//  kStalePointer               kRemove            the pointer goes; what it      told Cleared
//                                                   names is never touched         (kRemove)
//  kSpent (committed, target   kRemove            the committed journal, then    told Cleared;
//    not in its run's state)                        the pointer that named it      EarlierRemoved
//  kCommitted                  kFinish            target cut to the result size, told Cleared
//                                                   flushed; journal and pointer   (kFinish); a
//                                                   go; then the look again        failure ends
//                                                   (a target not in the run's     (Part kFinish)
//                                                   state: as kSpent)
//  kInterrupted (sealed        kRestore           yes: the journal applied, then asked
//    complete, target proven,                       it and its pointer go; no:     RestoreFirst;
//    or an earlier release's)                       nothing (kLeftover)            no: kLeftover
//  kInUse                      kInUse             nothing (kLeftover)            told by outcome
//  kOtherFile (another file's  kSidestep          nothing there; this run's      told Cleared
//    sealed journal)                                journal at the first free      (kSidestep);
//                                                   spare name                     EarlierLeftAlone
//  kKept, kNotAFile,           kInTheWay          nothing; yes: the run without  asked GoOnWith-
//    kNotAJournal                                   a journal; no: kLeftover       outJournal
//  a kRemove that fails        (kInTheWay)        nothing                        asked, as above
//
// Where the target cannot be opened for writing, nothing is asked about the journal: the run
// goes on and names that itself. Once a committed run is finished, and before any other row, a
// patch that is the target's own journal (the interrupted one found, one sealed complete for this
// target wherever it lies, or whatever is at its journal name) is a restore:
// applied without a journal of its own, then removed with the pointer that named it (Part
// kRestore). The transaction refuses a journal given as the patch that is finished
// (kJournalFinished), committed (kJournalCommitted) or another file's (kNotJournalsTarget).
//
// What proves a leftover the target's (JournalBelongs): its seal's file id and creation time, and
// the target's bytes as the seal's run can have left them. The marks are the commit points:
// complete (the target may be changing: restore), committed (every record is in: finish forward,
// never back), finished and kept (never applied by the rule).

// Journal names. The journal of a target goes beside it, on the same volume, under the target's
// own name with this added. A name whose suffixed form would pass the longest name a folder entry
// can have (kMaxNameUnits, counted as the file system counts: UTF-16 units on Windows, UTF-8 bytes
// elsewhere) keeps its first characters, then "~" and the CRC32 of the whole name in 8 hex digits,
// then the suffix.
constexpr char16_t kJournalSuffix[] = u".druv-undo";
constexpr std::size_t kMaxNameUnits = 255;
std::u16string JournalPathFor(const char16_t* target);
// A name's length as the file system's limit counts it.
std::size_t NameLength(const std::u16string& name);
// The target's `n`th journal name: 1 is its own (JournalPathFor); from 2 on, the names its journal
// takes when its own holds another file's journal: the own name with "~n" after the suffix. No
// file's own journal name ends so, so that a spare name is never another file's own.
std::u16string JournalNameFor(const char16_t* target, std::uint32_t n);
// Where a target's journal goes first when its own journal name holds another file's journal
// (JournalNameFor 2).
std::u16string SpareJournalPathFor(const char16_t* target);
// Whether `name` (a folder entry's name) is a journal name: the suffix, or the suffix, "~" and a
// number.
bool IsJournalName(const std::u16string& name);

// How strictly a seal must name a target, by how its journal came to be judged. The id is the
// same file through any name; the creation time tells it from a new file the volume gave a gone
// file's id to.
enum class SealMatch {
    // the id where both the seal and the target have one, the creation time where both know it:
    // at the target's own journal name, a committed journal to finish, a journal given as the
    // patch
    kLoose,
    // kLoose, and a seal without a creation time does not name a target whose file system keeps
    // one: a journal a pointer names
    kStrict,
    // the seal must record the target's id; the creation time as kLoose: a journal given as the
    // patch, taken as the target's own restore before the run
    kIdLoose,
    // the seal must record the target's id; the creation time as kStrict: a journal under another
    // journal name of the folder
    kIdStrict,
};

// THE predicate: whether the journal sealed `seal` belongs to `target` (its facts as described
// now). With `bytes` (the target, to be read), also by what the target holds: complete, a size the
// run could have left and the probe's CRC32 over the first bytes the run never writes; committed,
// the original's or the result's size and the result's CRC32 over the result (a committed seal
// without one proves nothing unless its id named the target); kept or finished, no more than the
// larger of the original and the result where no id was compared.
bool JournalBelongs(const JournalSeal& seal, const FileFacts& target, SealMatch match,
                    CVELK_IFile* bytes = nullptr);

// What is at a target's journal name.
enum class JournalState {
    kNone,         // nothing
    kIncomplete,   // a journal whose run stopped before the target changed: safe to remove
    kInterrupted,  // a whole journal of a run that did not finish: it restores the original
    kFinished,     // the journal of a run that succeeded, whose removal failed: safe to remove
    kKept,         // a journal kept on purpose
    kCommitted,    // a run wrote every record; the target is still to be cut (Seal.ReservedSize)
    kInUse,        // held open by a run under way
    kNotAFile,     // a folder, link, device or pipe: never read as a journal (Kind says which)
    kNotRead,      // it cannot be looked at or read (SystemError)
    // A pointer to a journal elsewhere that restores nothing (gone, kept, finished, cut short,
    // not a journal, not this target's): the pointer alone is safe to remove; what it names is
    // never touched.
    kStalePointer,
    // A regular file that is not a journal of druv's making (neither empty nor begun as every
    // journal begins): never read further, written or removed; no journal can be made there.
    kNotAJournal,
    // The sealed journal of another file than the target (a fresh copy put in its place): left
    // alone; the target's own journal goes under another name (SpareJournalPathFor).
    kOtherFile,
    // A committed journal (or the pointer to one) whose target is not in the state its run left
    // (put back, replaced, truncated or grown since): it restores nothing and can finish nothing,
    // and goes.
    kSpent,
};

struct FoundJournal {
    JournalState State = JournalState::kNone;
    FileKind Kind = FileKind::kMissing;
    std::uint32_t SystemError = 0;
    JournalSeal Seal;  // kInterrupted (when sealed), kFinished, kKept, kCommitted
    // Where it was found: the journal itself, or the pointer that names it.
    std::u16string Name;
    // Not empty when the name holds a pointer: the journal it names, which the rest describes
    // (kStalePointer: what it names).
    std::u16string Elsewhere;
    // The journal meant: Elsewhere when there is a pointer, else Name.
    const std::u16string& Journal() const { return Elsewhere.empty() ? Name : Elsewhere; }
    // kInterrupted, as the story found it before asking: the target already holds the whole
    // result of the patch at hand (its trailer's CRC32 and size), as after a kill that followed
    // the last record.
    bool TargetWritten = false;
    // kStalePointer: Elsewhere is a journal cut short by a run killed while making it there; it
    // is kept (named for the user to remove), as nothing proves whose it is now.
    bool HalfWritten = false;
    // kStalePointer: Elsewhere is an empty file. A run killed right after making its journal
    // leaves one, and so may anyone: nothing proves it druv's, so it is only named, never removed.
    bool EmptyElsewhere = false;
    // The file judged at Name, held so that its removal takes that file only, whatever is put at
    // its name meanwhile: a pointer (always), or a journal cut short, finished, interrupted or
    // committed.
    std::shared_ptr<CVELK_IFile> Held;
    // Through a pointer, the interrupted or committed journal it names, held in the same way.
    std::shared_ptr<CVELK_IFile> HeldElsewhere;
    // The journal meant, as held: HeldElsewhere when there is a pointer, else Held.
    CVELK_IFile* JournalHeld() const {
        return Elsewhere.empty() ? Held.get() : HeldElsewhere.get();
    }
};

// The rule's acts: what a run of the target does with what an earlier run left there, which
// apply acts on and verify tells (the table above).
enum class LeftoverAct {
    kNothing,   // kNone; kNotRead, which the run's own journal then names
    kRemove,    // kIncomplete, kFinished, kStalePointer, kSpent: it restores nothing, and goes
    kFinish,    // kCommitted: the earlier run is finished forward
    kRestore,   // kInterrupted: the target is partly patched; its journal restores it
    kInUse,     // kInUse: a run under way holds it, and so the target
    kSidestep,  // kOtherFile: left alone; this run's journal goes under the spare name
    kInTheWay,  // kKept, kNotAFile, kNotAJournal: left alone, and no journal goes there
};
LeftoverAct ActOn(JournalState state);

// The look. Looks at `journalPath` without changing it, and through a pointer there at the
// journal it names.
FoundJournal FindJournal(CFileEffects& files, const char16_t* journalPath);
// What a run left for `target`: what is at its journal name `journalPath` (in the form the caller
// opens it), proven against the target (JournalBelongs); when nothing is (or another file's
// journal is), the journal of an interrupted or committed run that another journal name in the
// same folder holds (or points to) and whose seal names this file. The scan reads only the seal
// (and pointer) of each name, whatever is planted there.
// `held`, when given, is the target as the caller holds it: described and read through it.
FoundJournal FindJournalOf(CFileEffects& files, const char16_t* target, const char16_t* journalPath,
                           CVELK_IFile* held = nullptr);

// kRemove: removes what FindJournal found that restores nothing (kIncomplete, kFinished,
// kStalePointer, kSpent: the committed journal, and the pointer that named it): the file judged
// (never what a pointer names), while its name still reaches it: kOk when its name is free, else
// kNotRemoved.
JournalResult RemoveLeftover(CFileEffects& files, const FoundJournal& found);

struct ApplyJob;
struct ApplyOutcome;
class ApplyEvents;

// The names a run's journal takes, worked out here alone from the job's mode: the target's own
// journal name, where the look is made and a journal or the pointer to one stands; the run's
// journal (empty: none); the pointer to it (empty: none).
struct JournalNames {
    std::u16string Own;
    std::u16string Journal;
    std::u16string Pointer;
};
JournalNames JournalNamesFor(const ApplyJob& job);

// kFinish: finishes what a committed run left (`found`: FindJournalOf gave kCommitted for
// `target`): the target, held for writing, is cut to the result size and flushed, then the
// journal (and the pointer that named it) removed as the look holds them (kJournalNotRemoved when
// they cannot be). Refused with nothing changed (kNotCommittedTarget) unless the journal belongs
// to the target as held (JournalBelongs, kLoose, by its bytes).
ApplyOutcome FinishCommitted(CFileEffects& files, const char16_t* target,
                             const FoundJournal& found);
struct HeldTarget;
// The same on the target as a story holds it.
ApplyOutcome FinishCommitted(CFileEffects& files, const HeldTarget& target,
                             const FoundJournal& found);

// A target's whole apply (druv::Apply with Leftovers::kRecover, patch/druv_apply.h): the look,
// the rule's act (the table above), then the patch's own run. The target is held once from the
// look to the end (HoldTarget), unless it is the patch's own file, which the run refuses; each
// journal restored from, and the pointer that named it, is held from the look to its removal, so
// that only the file judged goes.

}  // namespace druv
