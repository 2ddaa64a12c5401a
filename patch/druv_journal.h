// The undo journal: a DRUV 3.0 patch, written before a target changes, that puts the target back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file/file_facts.h"
#include "file/result.h"
#include "patch/druv_spans.h"

class CVELK_IFile;

namespace druv {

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
using JournalResult = Result<JournalStatus>;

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

// The most of a target's first bytes a probe covers, and the size of `seal`'s probe for a target
// of `originalSize` whose journal keeps nothing below `lowestKept`.
constexpr std::uint32_t kMaxProbe = 64 * 1024;
std::uint32_t ProbeSizeFor(std::uint64_t originalSize, std::uint64_t lowestKept);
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

// Whether a file's bytes are empty or begin as every journal begins (header and the start of
// its description), whole or cut short: what a run that stopped before its seal leaves.
bool BegunAsJournal(CVELK_IFile& file);

}  // namespace druv
