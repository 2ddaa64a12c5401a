// Applying a patch as one transaction on files held for the whole run: hold, check, walk,
// journal, reserve, write, flush, finish.
#pragma once

#include <cstdint>
#include <string>

#include "file/file_facts.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_records.h"
#include "patch/druv_recovery.h"
#include "patch/druv_spans.h"
#include "patch/druv_target_pass.h"

class CFileEffects;
class CVELK_IFile;

namespace druv {

// What happened: the last failure a run sets. A run ends at its first failure, except where a
// later answer is the outcome: declining the CRC32 question after a walk beside the one read of
// the target found the patch damaged is kDeclined. Each front end words these in a table of its
// own.
enum class ApplyStatus {
    kOk,
    kDeclined,           // the target's CRC32 did not match and the caller chose not to go on
    kNegativeBase,       //
    kPatchNotOpened,     // SystemError
    kPatchNotRegular,    // Kind: the patch is a folder, device or pipe
    kPatchNotLocated,    // the caller's locator found no patch in the file
    kTargetNotOpened,    // SystemError
    kTargetNotRegular,   // Kind
    kTargetIsPatch,      // the target is the patch's own file (a hard link counts)
    kBadHeader,          // Header: how far the header was read
    kBadRecordOffset,    // the record stream does not start inside the patch
    kStreamNotSought,    // the record stream's place cannot be reached
    kDamagedTrailer,     // the trailer does not match the patch
    kBadRecord,          // Record, RecordNumber, Position: the stream is damaged there
    kTargetNotRead,      // SystemError: the CRC32 pass or the journal could not read the target
    kJournalExists,      // something is at the journal's name already; nothing is written over it
    kJournalNotWritten,  // SystemError
    kNoMemory,           //
    kSizeRefused,        // the target would need a size no file can have
    kResizeFailed,       // SystemError
    kUnseekable,         // Position: a record the target cannot be positioned at
    kWriteFailed,        // SystemError
    kFlushFailed,        // SystemError
    kPatchChanged,       // the patch file changed on disk during the run
    // SystemError: a read of the patch failed, in the check or again for the writing; Header (a
    // header field) or Record names the field it was to give
    kPatchNotRead,
    kCancelled,          // the caller asked to stop (After says where that left the target)
    kNotJournalsTarget,  // the patch is a journal made for another file than the target
    kJournalFinished,    // the patch is the journal of a run that succeeded: it would undo it
    // The journal cannot fit in its volume's free room (Needed, Free) and the caller chose not to
    // go on without one; nothing is left behind.
    kNoRoom,
    kJournalCommitted,  // the patch is a committed journal: it restores nothing, ever
    // After every record was written and the journal committed, the target could not be cut to
    // the result size, or flushed (SystemError); After is kCommitted.
    kCutFailed,
    // FinishCommitted: the target is not the one the committed journal was made for, or its size
    // is neither the original's nor the result's; nothing is changed.
    kNotCommittedTarget,
    // Apply (kRecover): what an earlier run left for the target stands in the way (Left says what:
    // a journal that restores and was not restored from, one that is in use, kept, damaged or
    // not druv's, or one that proved nothing and could not be removed, SystemError), and the
    // caller chose not to go on without a journal; nothing is changed.
    kLeftover,
    // The target is as it should be (restored, or finished), but the journal that did it could
    // not be removed (JournalPath, SystemError); the next run of the target removes it.
    kJournalNotRemoved,
};

// Which part of a target's story (Apply with kRecover) an outcome is of.
enum class ApplyPart {
    kApply,    // the patch's own run
    kRestore,  // the original put back from the target's journal: the patch was that journal, or
               // an interrupted run's journal restored first (RestoreFirst)
    kFinish,   // a committed run finished forward before the patch's own run (FinishCommitted)
};

// What became of the target when the run failed after it had begun to change.
enum class TargetAfter {
    kUntouched,      // it never changed
    kRestored,       // the journal put the original back, and the journal is gone
    kRestoreFailed,  // it is partly patched; the journal that restores it is kept
    kPartlyPatched,  // it is partly patched and there is no journal (none was asked for)
    // it holds every record but still the original's tail past the result size; its committed
    // journal stays, and the next run cuts it (FinishCommitted)
    kCommitted,
};

// What became of the target, whatever the status says: the one meaning every front end words.
enum class TargetFate {
    kUntouched,      // the run changed nothing in it
    kPatched,        // it holds the result (Part kFinish: of the earlier run, finished forward)
    kOriginal,       // it is the original again: rolled back, or restored from a journal
    kPartlyPatched,  // neither: the journal kept restores it (JournalFate::kKept), or none does
    // every record is written but the original's tail still lies past the result size; the
    // journal kept finishes it on the next run
    kNotCut,
};

// What became of the journal of the run (or the one it restored or finished from).
enum class JournalFate {
    kNone,     // the run made and used none
    kRemoved,  // made, or restored or finished from, and removed
    kKept,     // stays at JournalPath: as asked (KeepJournal), or to restore or finish the target
    // stays at JournalPath though nothing needs it any more: its removal failed (JournalError).
    // After a good run this is a note on the success, not a failure.
    kLeftBehind,
    // was to go, but JournalPath no longer reaches it: moved or removed meanwhile, or another
    // file put at the name, which is not druv's and stays untouched. Nothing is promised of it.
    kDisplaced,
};

// What a journal whose removal by the name that held it failed with `error` has become: a name
// that no longer reaches the file held (ERROR_FILE_NOT_FOUND) holds nothing of the run's.
inline JournalFate UnremovedJournal(std::uint32_t error) {
    return error == ERROR_FILE_NOT_FOUND ? JournalFate::kDisplaced : JournalFate::kLeftBehind;
}

struct ApplyOutcome {
    ApplyStatus Status = ApplyStatus::kOk;
    TargetAfter After = TargetAfter::kUntouched;
    TargetFate Target = TargetFate::kUntouched;
    JournalFate Journal = JournalFate::kNone;
    std::uint32_t JournalError = 0;            // kLeftBehind, kDisplaced: why it stayed
    HeaderStatus Header = HeaderStatus::kOk;   // kBadHeader
    std::string Version;                       // kBadHeader: the version text read
    RecordStatus Record = RecordStatus::kEnd;  // kBadRecord
    std::uint64_t RecordNumber = 0;            // kBadRecord: counted from 1
    std::uint64_t Position = 0;                // kBadRecord: in the patch; kUnseekable: target
    FileKind Kind = FileKind::kRegular;        // k...NotRegular
    std::uint32_t SystemError = 0;             // the system's code behind the failure, 0: none
    std::u16string JournalPath;                // where the journal is (or would have been)
    std::uint64_t Needed = 0;                  // kNoRoom: bytes the journal (and growth) need
    std::uint64_t Free = 0;                    // kNoRoom: bytes free on the journal's volume
    std::uint64_t ResultSize = 0;              // kCutFailed, FinishCommitted: the size cut to
    ApplyPart Part = ApplyPart::kApply;
    FoundJournal Left;  // kLeftover: what an earlier run left (nothing held)
    // Apply (kRecover): the journal of an earlier whole run that this run removed, as it could do
    // nothing for the target (JournalState::kSpent), or another file's journal it left alone at
    // the target's journal name; empty: none.
    std::u16string EarlierRemoved;
    std::u16string EarlierLeftAlone;
    // Where the patch's trailer records the result and the run worked out, before its first
    // write, what it leaves (ResultKnown): whether that is the trailer's result (IsResult), and
    // its CRC32. A run on the expected original whose records do not give the result is refused
    // as a damaged patch (kDamagedTrailer) before anything changes.
    bool ResultKnown = false;
    bool IsResult = false;
    std::uint32_t ResultCrc32 = 0;
    std::uint32_t TrailerCrc32 = 0;  // the result's, as the trailer records it
};

// The target's fate that a failed run's After stands for.
TargetFate FateOf(TargetAfter after);

// The target's CRC32 against the one the patch expects, for the caller to decide on.
struct CrcVerdict {
    std::uint32_t Expected = 0;
    std::uint32_t Actual = 0;       // 0 when the target could not be read
    bool Read = false;              // the whole target was read
    bool Writable = false;          // the target is open for writing: the run goes on if asked
    std::uint32_t SystemError = 0;  // why it could not be, when it could not
    // The target already is the patched image: the patch's trailer records the result's CRC32,
    // and the target has it and the result's size.
    bool Patched = false;
};

// Why the run's journal cannot be had, for the caller to decide whether to go on without one.
enum class JournalWant {
    kNoRoom,    // it cannot fit in its volume's free room (Needed, Free), or ran out of it
    kNotMade,   // it could not be made at its name (SystemError)
    kInTheWay,  // what an earlier run left at its name stays there (Left; SystemError: a removal)
};

struct JournalVerdict {
    JournalWant Why = JournalWant::kNoRoom;
    std::uint64_t Needed = 0;  // the journal's bound, plus the target's growth on the same volume
    std::uint64_t Free = 0;
    std::uint32_t SystemError = 0;
    const char16_t* JournalPath = nullptr;
    const FoundJournal* Left = nullptr;  // kInTheWay
};

enum class ApplyStage { kCheckingCrc, kSavingJournal, kWriting, kRestoring };

// Where a run keeps its journal; the engine names it (JournalNamesFor).
enum class JournalMode {
    kBeside,  // at the target's own journal name (JournalPathFor), or at JournalPath if given
    // at JournalPath, with a pointer to it at the target's own journal name (PointerPath, else
    // JournalPathFor) for as long as it may be needed to restore
    kElsewhere,
    kNone,  // none: a failure part way leaves the target partly patched
};

// What a run does with what an earlier run left for its target.
enum class Leftovers {
    // Nothing is looked at: the run refuses a journal name that is taken (kJournalExists), and
    // never removes, restores or finishes anything it did not make.
    kRefuse,
    // The look and the rule first (patch/druv_recovery.h), then the run: what the front ends do.
    kRecover,
};

struct ApplyJob {
    const char16_t* PatchPath = nullptr;
    std::int64_t Base = 0;  // where the patch starts in its file, unless Locate finds it
    const char16_t* TargetPath = nullptr;
    JournalMode Journal = JournalMode::kBeside;
    // The names the engine would give, spelt by the caller: the journal's (null: JournalPathFor).
    const char16_t* JournalPath = nullptr;
    // Where a pointer to a journal elsewhere stays while it is needed to restore, written before
    // the journal; null: none, or with kElsewhere the target's own JournalPathFor.
    const char16_t* PointerPath = nullptr;
    bool KeepJournal = false;  // kept after success, its expected CRC32 the patched image's
    // The target's CRC32 is checked against the one the patch expects, and a mismatch (or a
    // target that cannot be read) asked about (GoOnAfterMismatch).
    bool CheckCrc = false;
    // The patch is checked whole (its trailer and its stream) before the run says anything about
    // the target on a mismatch (GoOnAfterMismatch), so that a damaged patch is only ever named
    // as one. Without it the question comes first and the walk after; either way a trailer's
    // claim that the target is already patched counts only for a whole patch.
    bool JudgeFirst = false;
    // The target read once where the journal surely fits: the CRC32 pass runs alongside the walk
    // and serves its reads of the target, and the CRC32 question follows the pass (a journal
    // begun meanwhile is removed on no). Progress is then the pass's (kCheckingCrc) until the
    // journal's own end (kSavingJournal), rather than a stage for each. The pass's maker
    // (TargetPass::Make), or none to read twice: a program that never reads once links no pass.
    CrcPassMaker ReadOnce = nullptr;
    // The records' spans put out on a thread of their own while the next are read
    // (SpanWriter::PostWrites): the post's maker (MakeSpanPost), or none to write them on the
    // run's thread: a program that never posts links no thread for it.
    SpanPostMaker PostWrites = nullptr;
    // What the run does with what an earlier run left for the target (Apply).
    Leftovers Earlier = Leftovers::kRefuse;
    // Both set: the bare record loop on these files instead of a run (Apply); the paths, the
    // mode and the rest of the job are not used.
    CVELK_IFile* RecordsPatch = nullptr;
    CVELK_IFile* RecordsTarget = nullptr;
};

// What Apply (kRecover) did with an earlier run's leftover before the patch's own run.
struct ClearedLeftover {
    LeftoverAct Act = LeftoverAct::kRemove;  // kRemove, kFinish or kSidestep
    const FoundJournal* Left = nullptr;      // as the look found it
    const ApplyOutcome* Finished = nullptr;  // kFinish: the finish's own outcome
    std::u16string JournalPath;              // kSidestep: where this run's journal goes
};

// The caller's part in a run: the answers to its questions and what it is told on the way. Each
// has a default: the job's Base, no to every question, no stop, nothing told.
class ApplyEvents {
  public:
    virtual ~ApplyEvents() = default;
    // Finds the patch in the held patch file (a patch program's slot, say) instead of the job's
    // Base; false when there is none.
    virtual bool Locate(CVELK_IFile& patch, std::int64_t* base);
    // The target's CRC32 does not match the one the patch expects, or cannot be read
    // (ApplyJob::CheckCrc): true goes on.
    virtual bool GoOnAfterMismatch(const CrcVerdict& verdict);
    // Asked before anything is written when the journal cannot be had: true goes on without one.
    virtual bool GoOnWithoutJournal(const JournalVerdict& verdict);
    // An interrupted run left `left`, which puts the original back (Apply with kRecover): true
    // restores from it first, then applies; false ends the run (kLeftover).
    virtual bool RestoreFirst(const FoundJournal& left);
    // What Apply (kRecover) did with what an earlier run left, before the run (the rule's table in
    // patch/druv_recovery.h): removed it, as it proved nothing (kRemove); finished a committed run
    // forward (kFinish, with `finished`); or left another file's journal alone and keeps this
    // run's journal (or pointer) at `journalPath` (kSidestep).
    virtual void Cleared(const ClearedLeftover& cleared);
    // How far the stage is, in bytes of the target (CRC32) or of the patch (the others).
    virtual void Progress(ApplyStage stage, std::uint64_t done, std::uint64_t total);
    // Asked between blocks of the CRC32 pass, and every 16 records of the walk and of the
    // writing; true stops the run: before the writing with the target untouched and no journal
    // left, during it by putting the original back from the journal. The writing without a
    // journal, and a restore, always run to their end.
    virtual bool Stop();
    // The last ask, where a stop still keeps the target as it was: with a journal once every
    // record is written and flushed (before its removal, or a shrink's committed mark), without
    // one before the writing begins. Nothing is asked after it, so a caller that offers a way to
    // stop withdraws it here, on its own terms (Stop by default).
    virtual bool LastStop();
};

// THE way to apply, for every front end. One of three, by the job:
//  - Earlier kRecover: a target's whole story: the look at what an earlier run left, the rule's
//    act (the table in patch/druv_recovery.h), then the run below, on the target held once from
//    the look on (unless it is the patch's own file, which the run refuses);
//  - Earlier kRefuse: the run alone, which looks at nothing an earlier run left and refuses a
//    journal name that is taken (kJournalExists);
//  - RecordsPatch and RecordsTarget set: the bare record loop alone (below).
//
// The run opens the patch (mode 1, share code 100: others may read it or move its name, never
// write it) and the target (mode 3, share code 3) once each, and holds them to the end: the
// target's CRC32 check, the walk and the writes all go through those handles, so renaming or
// replacing either name meanwhile changes nothing. In order:
//  1. hold: the patch, then the target (a missing target is named before a bad header);
//  2. a patch that is a journal taken only for the file it was made for, and never once its run
//     has succeeded;
//  3. the header, read through the held patch;
//  4. the CRC32 check on the target's handle, with the caller's decision on a mismatch (a target
//     that cannot be opened for writing is read-only opened for it, counting 0 when it cannot);
//  5. a target that cannot be written named;
//  6. the plan: where the journal goes, the order the run takes, and whether the journal fits:
//     its size is bounded (header, description, the patch's record stream, the tail it must
//     keep, end, trailer, seal) and compared, with the target's growth when both share a volume,
//     with the volume's free room (GoOnWithoutJournal);
//  7. the pointer to the journal (when asked for), then the journal, opened;
//  8. the walk: the whole record stream, the trailer where there is one, the journal's contents
//     and a CRC32 of every block of patch bytes, before anything changes (where the target is
//     read once, ApplyJob::ReadOnce, the CRC32 pass of 4 runs alongside it);
//  9. a journal that could not be made, now that the stream is known to be whole: the run goes
//     on without one only where the caller says so (GoOnWithoutJournal);
// 10. the journal's last records, the original past the result size;
// 11. the journal flushed to disk, then sealed;
// 12. the target cut to the result size, then grown to the highest byte a record writes;
// 13. the records, each block of the patch checked again before any record from it is written;
// 14. the target flushed;
// 15. the journal removed or kept.
// A failure from 12 on puts the original back from the journal. A signal that ends the process
// before the journal is sealed in 11 removes it (CFileEffects::ArmRemoveOnInterrupt); after it
// stays, for the next run to restore from.
// A shrinking result that no record reaches goes another way from 12 on, so that the journal
// never holds the cut-off tail: the records are written and flushed with the target at its
// original size (13, 14), the journal is marked committed (CommitJournal), and only then is the
// target cut and flushed and the journal removed. A failure before the mark puts the original
// back; a run stopped after it is finished forward by the next one (FinishCommitted).
//
// The bare record loop writes the records from RecordsPatch's position to the end opcode into
// RecordsTarget in spans: kOk at the end opcode; else the failure, with the record and position
// where it met it, and the target counted as partly patched. Progress (kWriting) learns the
// patch's position every 4,096 records, with a total of 0; nothing stops it.
// `events` may be null: every default.
ApplyOutcome Apply(CFileEffects& files, const ApplyJob& job, ApplyEvents* events,
                   unsigned char* recordBuffer);

// FinishCommitted and the look, the recovery before a run: patch/druv_recovery.h.

}  // namespace druv
