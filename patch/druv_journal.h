// The undo journal: a DRUV 3.0 patch, written before a target changes, that puts the target back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file/file_facts.h"
#include "patch/druv_spans.h"

class CFileEffects;
class CVELK_IFile;

namespace druv {

// Where the applier keeps the journal of a target unless told otherwise: beside it, on the same
// volume, under the target's own name with this added.
// A name whose suffixed form would pass the longest name a folder entry can have (kMaxNameUnits,
// counted as the file system counts: UTF-16 units on Windows, UTF-8 bytes elsewhere) keeps its
// first characters, then "~" and the CRC32 of the whole name in 8 hex digits, then the suffix.
constexpr char16_t kJournalSuffix[] = u".druv-undo";
constexpr std::size_t kMaxNameUnits = 255;
std::u16string JournalPathFor(const char16_t* target);
// A name's length as the file system's limit counts it.
std::size_t NameLength(const std::u16string& name);
// The target's `n`th journal name: 1 is its own (JournalPathFor); from 2 on, the names its journal
// takes when its own holds another file's journal: the own name with "~n" after the suffix. No
// file's own journal name ends so, so that a spare name is never another file's own.
std::u16string JournalNameFor(const char16_t* target, std::uint32_t n);
// Whether `name` (a folder entry's name) is a journal name: the suffix, or the suffix, "~" and a
// number.
bool IsJournalName(const std::u16string& name);
// The description a journal of `target` carries: what it is and which file it restores.
std::u16string JournalDescriptionFor(const char16_t* target);

enum class JournalStatus {
    kOk,
    kTargetNotRead,  // the target's size or one of its ranges could not be read
    kNotWritten,     // the journal (its seal, or the pointer to it) refused a write or a flush
    kNoMemory,
    kNotRemoved,  // a leftover's name no longer reaches the file judged, or the system refused
};

// How a step on a journal ended: its status, and the system's code behind a failure (0: none
// given, as for a write cut short without one).
struct JournalResult {
    JournalStatus Status = JournalStatus::kOk;
    std::uint32_t SystemError = 0;
    explicit operator bool() const { return Status == JournalStatus::kOk; }
};

class PatchStream;
class RecordEncoder;
struct SpanRun;

// Writes into `journal` (empty, at position 0) the undo patch of a record stream applied to
// `target` as it is now, fed one record at a time by the walk that checks the stream, so that
// the stream is read once for both. Its result size is the target's size now; its records hold
// the target's bytes now at every range the records change inside that size, in stream order,
// and the bytes that a shrinking result cuts off. Applied to the target at any point of the apply
// (before, part way, after), it gives back the original byte for byte.
//
// Only the bytes the records change are kept: the gaps that the applier's spans write back as
// they are cost the journal nothing, except a gap no longer than a record's head, which joins the
// records around it (it takes no more room than the head it saves).
//
// Layout: header, description, records, end opcode, trailer (result CRC32 not recorded). Its
// expected CRC32 is 0, "no check", so that it applies to a partly patched target; a kept journal's
// seal (below) carries the patched image's CRC32 instead. Memory is bounded; the target is only
// read, with positioned reads.
class JournalWriter {
  public:
    JournalWriter(CVELK_IFile& target, CVELK_IFile& journal);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // The header and `description`; called first. After a failure here or later the writer takes
    // records without doing anything more, and Finish reports the first failure.
    void Begin(const std::u16string& description);
    // The stream's next record: where it writes and how much (its data is not needed).
    void Add(std::uint64_t position, std::uint16_t length);
    // After the end opcode: the tail cut off when the applier sets the target to `newSize`, then
    // the end opcode and the trailer, all written out (not flushed). The first failure of the
    // whole journal, with its system's code.
    JournalResult Finish(std::int64_t newSize);
    // The lowest position a record of the journal keeps (UINT64_MAX: none), once finished: the
    // run never writes below it.
    std::uint64_t LowestKept() const { return Lowest; }
    // Also hands each span the journal reads to `listener` (whole, before the journal cuts it at
    // the original's end), so that another use of the target's bytes under the records needs no
    // read of its own.
    void Share(SpanWriter::OriginalsFn listener, void* context) {
        Listener = listener;
        ListenerContext = context;
    }

  private:
    static bool TakeSpan(void* context, std::uint64_t position, const unsigned char* bytes,
                         std::uint32_t count, const SpanRun* runs, std::size_t runCount);
    void Put(std::uint64_t position, const unsigned char* bytes, std::uint32_t length);
    void Fail(JournalStatus status);

    CVELK_IFile& Target;
    CVELK_IFile& Journal;
    std::unique_ptr<PatchStream> Output;  // from Begin on
    std::unique_ptr<RecordEncoder> Records;
    std::unique_ptr<SpanWriter> Spans;
    std::uint64_t OriginalSize = 0;
    std::uint64_t Lowest = UINT64_MAX;
    SpanWriter::OriginalsFn Listener = nullptr;
    void* ListenerContext = nullptr;
    JournalStatus Status = JournalStatus::kOk;
    std::uint32_t Error = 0;
};

// The journal's seal: a self-checked block of kJournalSealSize bytes after the journal's trailer,
// written in one write and flushed, that says what the journal is now and which file it restores.
// Readers of the patch layout pass over it as over any bytes after a trailer. A journal without
// one is incomplete: the target never changed (journals of earlier releases, which had none, are
// told apart by a whole trailer and restore as before).
//   0  8  "DRUV-JSL"          8  4  u32 mark           12 4  u32 patched image's CRC32 (kept)
//   16 8  u64 original size   24 8  u64 reserved size  32 12 the target's file id
//   44 4  u32 1: id recorded  48 8  u64 where the seal starts (the journal's body size)
//   56 8  u64 the target's creation time (FileFacts::Created; 0: not recorded)
//   64 4  u32 the probe's size (0: none)                  68 4  u32 CRC32 of the 68 bytes before
// At 12, by the mark: kept, the patched image's CRC32; committed, the result's (0: not recorded);
// complete, the probe's: the CRC32 of the target's first bytes, up to the first byte the journal
// keeps (so never written by the run), as many as the probe's size says.
constexpr std::uint32_t kJournalSealSize = 72;

enum class JournalMark : std::uint32_t {
    kComplete = 1,  // whole and on the disk: the target may be changing, the journal restores it
    kFinished = 2,  // the run succeeded: the journal is to go, never to be applied
    kKept = 3,      // kept after success on purpose: it undoes the patched image
    // Every record is written and on the disk; only the cut to the result size is left, which
    // the next run finishes forward. Never applied: the journal holds no tail to give back, and
    // its trailer no longer matches, so that no release restores from it.
    kCommitted = 4,
};

struct JournalSeal {
    JournalMark Mark = JournalMark::kComplete;
    std::uint32_t PatchedCrc32 = 0;  // kKept: the patched image's; kCommitted: the result's
    std::uint32_t ProbeCrc32 = 0;    // kComplete: the probe's
    std::uint32_t ProbeSize = 0;
    std::uint64_t OriginalSize = 0;
    std::uint64_t ReservedSize = 0;
    bool HasTarget = false;
    FileId Target;
    std::uint64_t TargetCreated = 0;  // 0: not known when the journal was made
    std::uint64_t BodySize = 0;
};

// Whether `seal` names `target`: the same id (through any name), and the same creation time where
// both are known, since a volume gives a gone file's id to new ones. False when it records no id.
// `strict` (a journal found by a scan or a pointer, not named by the user): a seal without a
// creation time does not name a target whose file system keeps one.
bool SealNames(const JournalSeal& seal, const FileFacts& target, bool strict = false);

// Where a target's journal goes first when its own journal name holds another file's journal
// (JournalNameFor 2).
std::u16string SpareJournalPathFor(const char16_t* target);
// The most of a target's first bytes a probe covers, and the size of `seal`'s probe for a target
// of `originalSize` whose journal keeps nothing below `lowestKept`.
constexpr std::uint32_t kMaxProbe = 64 * 1024;
std::uint32_t ProbeSizeFor(std::uint64_t originalSize, std::uint64_t lowestKept);
// Whether `target` is still in a state the run that made `seal` can have left it in, by its
// bytes as well as its size: kComplete, a size the run could have left and the probe's CRC32;
// kCommitted, the original's or the result's size, and the result's CRC32 over the first
// result-size bytes (the whole of it is read). A committed seal without the result's CRC32
// proves nothing without a file id (`named`: the seal names the target's id).
bool TargetProven(CVELK_IFile& target, const JournalSeal& seal, bool named);

// Writes `seal` at its BodySize in one write, then (with `flush`) flushes the journal.
JournalResult WriteJournalSeal(CVELK_IFile& journal, const JournalSeal& seal, bool flush = true);
// Marks a sealed journal committed (seal.Mark is set to kCommitted; seal.PatchedCrc32 is the
// result's CRC32 the finish proves the target by): in one write, the trailer
// before the seal with its CRC32 of the patch spoilt and the seal with the new mark, then a flush.
JournalResult CommitJournal(CVELK_IFile& journal, JournalSeal* seal);
// The seal at the end of `journal`; false when there is none that checks out.
bool ReadJournalSeal(CVELK_IFile& journal, JournalSeal* seal);

// A run that keeps its journal elsewhere leaves at the target's own journal name, for as long as
// that journal may be needed to restore, a pointer to it, so that the next run of the target
// finds it. Its layout:
//   0  8  "DRUV-PTR"   8  4  u32 N: the journal's full path in UTF-16 units
//   12 2N the path, UTF-16LE    12+2N 4  u32 CRC32 of the bytes before
// Written in one write, then flushed.
JournalResult WriteJournalPointer(CVELK_IFile& pointer, const std::u16string& journalPath);
// The path a pointer names; false when `pointer` is not one that checks out.
bool ReadJournalPointer(CVELK_IFile& pointer, std::u16string* journalPath);

// What is at a target's journal name.
enum class JournalState {
    kNone,         // nothing
    kIncomplete,   // a journal whose run stopped before the target changed: safe to remove
    kInterrupted,  // a whole journal of a run that did not finish: it restores the original
    kFinished,     // the journal of a run that succeeded, whose removal failed: safe to remove
    kKept,         // a journal kept on purpose
    kCommitted,    // a run wrote every record; the target is still to be cut (Seal.ReservedSize)
    kDamaged,      // a journal that is not whole although its run may have changed the target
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
    // kInterrupted, as ApplyToTarget found it before asking: the target already holds the whole
    // result of the patch at hand (its trailer's CRC32 and size), as after a kill that followed
    // the last record.
    bool TargetWritten = false;
    // kStalePointer: Elsewhere is a journal cut short by a run killed while making it there; it
    // is kept (named for the user to remove), as nothing proves whose it is now.
    bool HalfWritten = false;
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

// What a run of the target does with what an earlier run left there: the one reading of a state,
// which apply acts on and verify tells.
enum class LeftoverAct {
    kNothing,   // kNone; kNotRead, which the run's own journal then names
    kRemove,    // kIncomplete, kFinished, kStalePointer, kSpent: it restores nothing, and goes
    kFinish,    // kCommitted: the earlier run is finished forward
    kRestore,   // kInterrupted: the target is partly patched; its journal restores it
    kInUse,     // kInUse: a run under way holds it, and so the target
    kSidestep,  // kOtherFile: left alone; this run's journal goes under the spare name
    kInTheWay,  // kKept, kDamaged, kNotAFile, kNotAJournal: left alone, and no journal goes there
};
LeftoverAct ActOn(JournalState state);

// Whether a file's bytes are empty or begin as every journal begins (header and the start of
// its description), whole or cut short: what a run that stopped before its seal leaves.
bool BegunAsJournal(CVELK_IFile& file);

// Looks at `journalPath` without changing it, and through a pointer there at the journal it
// names.
FoundJournal FindJournal(CFileEffects& files, const char16_t* journalPath);

// What a run left for `target`: what is at its journal name `journalPath` (JournalPathFor, in the
// form the caller opens it); when nothing is (or another file's journal is), the journal of an
// interrupted run that another journal name in the same folder holds (or points to) and whose
// seal names this file, as after the target was renamed or is reached through another hard link.
// The scan reads only the seal (and pointer) of each name, whatever is planted there.
FoundJournal FindJournalOf(CFileEffects& files, const char16_t* target,
                           const char16_t* journalPath);

// Removes what FindJournal found that restores nothing (kIncomplete, kFinished, kStalePointer,
// kSpent: the committed journal, and the pointer that named it):
// the file judged (never what a pointer names), while its name still reaches it: kOk when its name
// is free, else kNotRemoved.
JournalResult RemoveLeftover(CFileEffects& files, const FoundJournal& found);

}  // namespace druv
