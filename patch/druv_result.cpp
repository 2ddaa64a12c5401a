// The result's CRC32 before the first write: two folds of raw registers, or a replay on pages.
#include "patch/druv_result.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "patch/druv_records.h"

namespace druv {

namespace {

// Zeros fed through the kernel cost less than the shift's multiplications up to about a page.
constexpr std::uint64_t kFedZeros = 4096;
const unsigned char kZeros[kFedZeros] = {};

std::uint32_t Skip(std::uint32_t reg, std::uint64_t zeros) {
    if (zeros == 0) return reg;
    if (zeros <= kFedZeros) return Crc32UpdateRegister(reg, kZeros, static_cast<std::size_t>(zeros));
    return Crc32ShiftRegister(reg, zeros);
}

}  // namespace

void ResultPredictor::Fold::Feed(std::uint64_t position, const unsigned char* bytes,
                                 std::size_t count) {
    Register = Crc32UpdateRegister(Skip(Register, position - At), bytes, count);
    At = position + count;
}

std::uint32_t ResultPredictor::Fold::To(std::uint64_t end) const {
    return Skip(Register, end - At);
}

ResultPredictor::ResultPredictor(std::uint64_t original, std::uint64_t result,
                                 std::uint32_t prefixCrc)
    : Original(original),
      Result(result),
      Kept(std::min(original, result)),
      PrefixCrc(prefixCrc) {}

ResultPredictor::~ResultPredictor() = default;

void ResultPredictor::Gather(CVELK_IFile& target) {
    Gathering.reset(new (std::nothrow) SpanWriter(target));
    if (!Gathering) return Lose();
    Gathering->SetWrites(false);
    Gathering->SetOriginals(TakeSpan, this);
}

bool ResultPredictor::TakeSpan(void* context, std::uint64_t position, const unsigned char* bytes,
                               std::uint32_t count, const SpanRun* runs, std::size_t runCount) {
    static_cast<ResultPredictor*>(context)->Originals(position, bytes, count, runs, runCount);
    return true;
}

void ResultPredictor::Record(std::uint64_t position, const unsigned char* data,
                             std::uint16_t length) {
    if (Lost || !Ascends) return;
    if (position < Data.At) {
        Ascends = false;
        return;
    }
    Data.Feed(position, data, length);
    // Past the original the base is zeros: nothing under the record to read.
    if (Gathering && position < Kept && Gathering->Add(position, nullptr, length) != SpanStatus::kOk)
        Lose();
}

void ResultPredictor::Originals(std::uint64_t position, const unsigned char* bytes,
                                std::uint32_t /*count*/, const SpanRun* runs,
                                std::size_t runCount) {
    if (Lost || !Ascends) return;
    for (std::size_t i = 0; i < runCount; ++i) {
        const std::uint64_t begin = position + runs[i].Begin;
        if (begin >= Kept) break;
        // The base holds the original only below Kept: the cut or the growth zeros the rest.
        const std::uint64_t end = std::min<std::uint64_t>(position + runs[i].End, Kept);
        if (begin < Under.At) {
            Ascends = false;
            return;
        }
        Under.Feed(begin, bytes + runs[i].Begin, static_cast<std::size_t>(end - begin));
    }
}

bool ResultPredictor::Replay(CVELK_IFile& stream, CVELK_IFile& target, unsigned char* buffer) {
    Pages.clear();
    RecordReader reader(stream, buffer);
    for (;;) {
        druv::Record record{};
        const RecordStatus status = reader.Next(&record);
        if (status == RecordStatus::kEnd) break;
        if (status != RecordStatus::kRecord || IsUnseekable(record.Position)) return false;
        for (std::uint32_t done = 0; done < record.Length;) {
            const std::uint64_t at = record.Position + done;
            const std::uint64_t number = at / kPageSize;
            std::unique_ptr<Page>& page = Pages[number];
            if (!page) {
                if (Pages.size() > kMaxPages) return false;
                page.reset(new (std::nothrow) Page);
                if (!page) return false;
                // The base's bytes: the original's below Kept, zeros from there.
                const std::uint64_t start = number * kPageSize;
                std::memset(page->Base, 0, kPageSize);
                if (start < Kept) {
                    const auto count =
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(kPageSize, Kept - start));
                    if (target.ReadAt(static_cast<std::int64_t>(start), page->Base, count) != count)
                        return false;
                }
                std::memcpy(page->Now, page->Base, kPageSize);
            }
            const auto offset = static_cast<std::uint32_t>(at % kPageSize);
            const std::uint32_t n = std::min<std::uint32_t>(kPageSize - offset, record.Length - done);
            std::memcpy(page->Now + offset, buffer + done, n);
            done += n;
        }
    }
    Replayed = true;
    return true;
}

bool ResultPredictor::Finish(std::uint64_t recordsEnd, std::uint32_t* crc, std::uint64_t* size) {
    if (Gathering && !Lost && Gathering->Flush() != SpanStatus::kOk) Lose();
    Gathering.reset();
    if (Lost || (!Ascends && !Replayed)) return false;
    const std::uint64_t end = std::max(Result, recordsEnd);
    std::uint32_t changes = 0;
    if (Replayed) {
        Fold diff;
        unsigned char bytes[kPageSize];
        for (const auto& [number, page] : Pages) {
            for (std::uint32_t i = 0; i < kPageSize; ++i) bytes[i] = page->Base[i] ^ page->Now[i];
            // A page's tail past the file's end changes nothing: nothing was written there.
            const std::uint64_t start = number * kPageSize;
            diff.Feed(start, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, end - start)));
        }
        changes = diff.To(end);
    } else {
        changes = Data.To(end) ^ Under.To(end);
    }
    // The base: the kept prefix, carried over the zeros up to the end.
    const std::uint32_t base = Skip(PrefixCrc ^ 0xFFFFFFFFu, end - Kept) ^ 0xFFFFFFFFu;
    *crc = base ^ changes;
    *size = end;
    return true;
}

}  // namespace druv
