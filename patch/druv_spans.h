// Writes a record stream's records into the target in spans: nearby records merged into one
// positioned read and one positioned write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "file/result.h"
#include "platform/win.h"

class CVELK_IFile;

namespace druv {

enum class SpanStatus {
    kOk,
    kUnseekable,        // a record position the target cannot be positioned at (top bit set)
    kWriteFailed,       // a write delivered fewer bytes than asked; a prefix of the span may be in
    kOriginalsMissing,  // the target's bytes under a span could not be read for the callback
    kOriginalsRefused,  // the originals callback returned false; nothing of the span was written
};
// A span writer's result: the status and the system's code as the failing call left it.
using SpanResult = Result<SpanStatus>;

// Takes records in stream order and leaves the target exactly as writing each record at its
// position in turn would, also after a failure, in fewer calls:
//
// - A span is a run of records, each starting at or after the end of the one before, with gaps
//   shorter than kGapLimit bytes that lie below the target's end (which the writer learns once
//   and follows through its own writes). Its gaps are read in one positioned read (the hull from
//   the end of the first run of touching records to the start of the last), the records are laid
//   over them in memory, and the whole span goes out in one positioned write. A span without gaps
//   (a lone record, or records that touch) is one positioned write and no read.
// - A record that goes backwards or overlaps the one before starts a new span, so that every
//   span's bytes are its records in stream order: a write that stops part-way leaves exactly the
//   state of the plain loop stopping inside one record, with the records before it written and
//   none after it.
// - Past the target's end a span holds only records that touch: the hole that the plain loop
//   leaves between the end and a record past it is made by that record's own write, so a write
//   that stops short never leaves the target longer than the plain loop would. A span never
//   reaches beyond its last record, so the target ends where the plain loop leaves it.
// - A gap read that fails or comes up short makes the span go out run by run instead, one
//   positioned write per run of touching records: the plain loop never reads the target, so a
//   read must not fail the apply.
// - A write that fails is followed by the plain loop over the span's runs (a seek and a write
//   each), whose outcome stands: a position the target refuses gives kUnseekable, a short write
//   kWriteFailed, at the point where the plain loop meets them; bytes that the failed write put
//   in before that point are the ones the plain loop writes there.
//
// With an originals callback, each span's whole extent is read first (zeros at and past the
// target's end) and handed over with its runs before the span is written (a lone record
// included); a read that fails then stops the writer with kOriginalsMissing, since the callback
// cannot be given what it needs. Without writing (Writes off), the writer only gathers: it reads
// and hands over each span, changes nothing and never looks at the records' data.
struct SpanRun {
    std::uint32_t Begin;  // offset in the span
    std::uint32_t End;
};

// Where a span writer posts its spans to be put out (SpanWriter::PostWrites): a thread of their
// own, made by MakeSpanPost.
class SpanPost {
  public:
    virtual ~SpanPost() = default;  // once every span taken is out
    // Where the next span's bytes are gathered; it moves with every span taken.
    virtual unsigned char* Room() = 0;
    // The span gathered at Room(): `size` bytes for the target at `start`, its runs, and the
    // target's end before it (-1 when unknown). kOk, or the failure of a span taken before it
    // (the system's code in `error`); after a failure nothing more is written.
    virtual SpanStatus Put(std::uint64_t start, std::uint32_t size, const SpanRun* runs,
                           std::size_t runCount, std::int64_t end, DWORD* error) = 0;
    // Once every span taken is out: the first failure (its code in `error`), or kOk; the calls
    // made on the target are added to `calls`.
    virtual SpanStatus Done(DWORD* error, std::uint64_t* calls) = 0;
};
// Makes a post for spans of at most `capacity` bytes written to `target`, the gaps read into
// `original` (capacity bytes, the writer's own, which it no longer uses); null where the system
// gives no thread or the memory is missing.
using SpanPostMaker = std::unique_ptr<SpanPost> (*)(CVELK_IFile& target, unsigned char* original,
                                                    std::uint32_t capacity);
std::unique_ptr<SpanPost> MakeSpanPost(CVELK_IFile& target, unsigned char* original,
                                       std::uint32_t capacity);

class SpanWriter {
  public:
    // Gaps shorter than a page: such a gap holds no whole page, so it lies in pages that the
    // records around it touch anyway. Reading and rewriting it costs a copy within pages that are
    // being read and written regardless, and saves the next record's own call.
    static constexpr std::uint32_t kGapLimit = 4096;
    static constexpr std::uint32_t kDefaultCapacity = 1 << 20;  // bytes per span
    static constexpr std::uint32_t kMaxRuns = 4096;             // runs of touching records per span

    // `capacity` is at least 65,535 (the longest record); a capacity of 0 turns spans off and
    // writes each record with its own positioned write (also the fallback when the buffers
    // cannot be had).
    explicit SpanWriter(CVELK_IFile& target, std::uint32_t capacity = kDefaultCapacity,
                        std::uint32_t gapLimit = kGapLimit);

    // Called once per span with the target's bytes over the span's extent as they are just
    // before the span is written (earlier spans' writes included; zeros past the target's end),
    // in stream order, and the span's runs of touching records: the bytes the span changes, the
    // rest being gaps it writes back as they are. Returning false stops the writer before that
    // span is written.
    using OriginalsFn = bool (*)(void* context, std::uint64_t position, const unsigned char* bytes,
                                 std::uint32_t count, const SpanRun* runs, std::size_t runCount);
    void SetOriginals(OriginalsFn callback, void* context) {
        Originals = callback;
        OriginalsContext = context;
    }
    void SetWrites(bool on) { Writes = on; }
    // The spans go out on a thread of their own while the next ones are gathered: handed over
    // in batches, their gaps read and each written there, in order, so that the target sees the
    // same calls in the same order as without it, all from that thread; the caller's thread
    // then only reads the records. A failure surfaces at a later Add, or at Flush, and no span
    // after it is written; Flush (and the writer's end) waits for every span taken to be out.
    // Only for a writer that writes and has no originals callback, asked before the first Add;
    // where `make` (MakeSpanPost, or null: a program that never posts links no thread for it)
    // gives no post, the writes stay on the caller's thread. Memory: two batches of one and a
    // half spans' capacity, in place of the writer's own span.
    void PostWrites(SpanPostMaker make);
    ~SpanWriter();
    SpanWriter(const SpanWriter&) = delete;
    SpanWriter& operator=(const SpanWriter&) = delete;

    // Takes the next record (1 to 65,535 bytes at `data`, copied before the call returns; not read
    // when only gathering). It may write the span before it first. After a failure the writer
    // takes nothing more.
    SpanResult Add(std::uint64_t position, const unsigned char* data, std::uint16_t length);
    // Writes what is held. Call it at the end of the stream, and before reporting a failure of
    // the stream itself, so that the records before it are in as the plain loop would have them.
    SpanResult Flush();

    // Calls made on the target so far (reads, writes, size queries): for tests and benchmarks.
    std::uint64_t Calls() const { return CallCount; }

    // One span put out: its gaps read into `original` (at their offsets in the span) from below
    // `end`, the target's end (-1 unknown), laid between its runs, and the whole written in one
    // call; where the gaps cannot be had, each run on its own, as the plain loop would.
    static SpanStatus PutSpan(CVELK_IFile& target, std::uint64_t* calls, std::uint64_t start,
                              unsigned char* span, unsigned char* original, const SpanRun* runs,
                              std::size_t runCount, std::int64_t end);

  private:
    using Run = SpanRun;
    SpanStatus WriteSpan();
    SpanStatus Posted();  // every span posted written, and the outcome
    SpanResult Close();   // the span gathered written, or posted
    static SpanStatus WriteOut(CVELK_IFile& target, std::uint64_t* calls, std::uint64_t position,
                               const unsigned char* data, std::uint32_t length, const Run* runs,
                               std::size_t runCount);
    static void LayGaps(unsigned char* span, const unsigned char* original, const Run* runs,
                        std::size_t runCount);
    static bool ReadUnder(CVELK_IFile& target, std::uint64_t* calls, std::int64_t end,
                          std::uint64_t from, std::uint64_t to, unsigned char* out);
    bool ReadOriginals(std::uint32_t begin, std::uint32_t end);
    bool KnowEnd();
    void Wrote(std::uint64_t end);
    // The failure, with the system's code the step that failed left: every later call gives it.
    SpanResult Stop(SpanStatus status);

    CVELK_IFile& Target;
    std::uint32_t Capacity;
    std::uint32_t GapLimit;
    std::unique_ptr<unsigned char[]> Own;       // Span's buffer, when the writes are not posted
    unsigned char* Span = nullptr;              // the records laid over the originals
    std::unique_ptr<unsigned char[]> Original;  // the target's bytes under the span
    std::vector<Run> Runs;                      // of the span being gathered, in stream order
    std::uint64_t Start = 0;                    // target position of Span[0]
    std::int64_t KnownEnd = -1;                 // the target's size; -1 until asked
    bool EndUnknown = false;                    // the size query failed: nothing is read
    bool Writes = true;
    OriginalsFn Originals = nullptr;
    void* OriginalsContext = nullptr;
    SpanResult Failed;
    std::uint64_t CallCount = 0;
    std::unique_ptr<SpanPost> Post;  // the writing thread, when the writes are posted
};

}  // namespace druv
