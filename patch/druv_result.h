// The result's CRC32 worked out before the first write, from the original's CRC32, the target's
// bytes under the records and the records' own bytes, without reading the target again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "patch/druv_spans.h"

class CVELK_IFile;

namespace druv {

// CRC-32 is affine: the file the records leave is the original's first min(original, result)
// bytes, zeros up to where the records end, with each record's bytes laid in; its CRC-32 is the
// CRC-32 of that base carried over the zeros, plus (in GF(2)) the raw registers of the records'
// bytes and of the base's bytes under them, each carried to the file's end. For a stream whose
// records ascend (each starts at or after the end of the one before, as create writes them)
// both registers fold in stream order with nothing kept; the base's bytes come from the spans
// the journal reads anyway, or from a gathering of its own. A stream that goes back over what it
// wrote is replayed on the pages it touches, a bounded number of them; past that bound the
// result is not known.
class ResultPredictor {
  public:
    // `original`: the target's size; `result`: the size the run cuts it to; `prefixCrc`: the
    // CRC-32 of the target's first min(original, result) bytes.
    ResultPredictor(std::uint64_t original, std::uint64_t result, std::uint32_t prefixCrc);
    ~ResultPredictor();
    ResultPredictor(const ResultPredictor&) = delete;
    ResultPredictor& operator=(const ResultPredictor&) = delete;

    // The prefix's CRC-32, where the pass that sums it runs alongside the walk.
    void Prefix(std::uint32_t crc) { PrefixCrc = crc; }
    // Reads the target's bytes under the records itself, where no journal hands them over.
    void Gather(CVELK_IFile& target);
    // Each record the walk reads, in stream order, with its bytes.
    void Record(std::uint64_t position, const unsigned char* data, std::uint16_t length);
    // The target's bytes over a span of the records and the span's runs, as SpanWriter's
    // originals callback gives them (the journal's, or the own gathering's).
    void Originals(std::uint64_t position, const unsigned char* bytes, std::uint32_t count,
                   const SpanRun* runs, std::size_t runCount);
    // Originals as a SpanWriter callback (JournalWriter::Share), `context` the predictor.
    static bool TakeSpan(void* context, std::uint64_t position, const unsigned char* bytes,
                         std::uint32_t count, const SpanRun* runs, std::size_t runCount);
    // The spans' source went away before the stream's end: nothing is known.
    void Lose() { Lost = true; }

    // Whether the stream went back over bytes it had passed, which the fold cannot take.
    bool NeedsReplay() const { return !Ascends && !Lost; }
    // For such a stream: its records again from `stream` (positioned at the first), laid on the
    // target's pages they touch; false when a read fails or the pages would take too much
    // memory, and nothing is known then.
    bool Replay(CVELK_IFile& stream, CVELK_IFile& target, unsigned char* buffer);

    // Once the stream is read (and replayed where it had to be), with `recordsEnd` the end of
    // the highest byte a record writes: the CRC-32 and size of the file the run leaves; false
    // when it is not known.
    bool Finish(std::uint64_t recordsEnd, std::uint32_t* crc, std::uint64_t* size);

    // The most pages a replay keeps (two copies of 4 KiB each).
    static constexpr std::size_t kMaxPages = 512;
    static constexpr std::uint32_t kPageSize = 4096;

    // A raw register folded over pieces at ascending positions, zeros between them.
    struct Fold {
        std::uint32_t Register = 0;
        std::uint64_t At = 0;
        void Feed(std::uint64_t position, const unsigned char* bytes, std::size_t count);
        std::uint32_t To(std::uint64_t end) const;
    };

  private:
    struct Page {
        std::uint64_t Number;
        unsigned char Base[kPageSize];
        unsigned char Now[kPageSize];
    };

    std::uint64_t Original;
    std::uint64_t Result;
    std::uint64_t Kept;  // min(original, result): the base's bytes that are the original's
    std::uint32_t PrefixCrc;
    // The changes the records make to the base: where it holds the original, their bytes against
    // it (span by span, as the target's bytes come); past that, their bytes.
    Fold Changes;
    Fold Past;
    std::uint64_t End = 0;  // of the last record
    static constexpr std::size_t kMaxHeld = 4 << 20;
    std::vector<std::pair<std::uint64_t, std::uint16_t>> Waiting;  // records awaiting their span
    std::vector<unsigned char> Held;                               // their bytes
    std::vector<unsigned char> Diff;                               // a span's changes
    bool Ascends = true;
    bool Lost = false;
    bool Replayed = false;
    std::unique_ptr<SpanWriter> Gathering;
    // A replay's, ascending by page number: a sorted vector, as there are at most kMaxPages (and
    // a map would bring the library's tree code into the Windows program).
    std::vector<std::unique_ptr<Page>> Pages;
};

}  // namespace druv
