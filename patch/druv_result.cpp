// The result's CRC32 before the first write: two folds of raw registers, or a replay on pages.
#include "patch/druv_result.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"

namespace druv {

namespace {

std::uint32_t Skip(std::uint32_t reg, std::uint64_t zeros) {
    return zeros == 0 ? reg : Crc32ShiftRegister(reg, zeros);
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
    : Original(original), Result(result), Kept(std::min(original, result)), PrefixCrc(prefixCrc) {}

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
    if (position < End) {
        Ascends = false;
        Waiting.clear();
        Held.clear();
        return;
    }
    End = position + length;
    // Past what the base keeps of the original it is zeros: the record's bytes are the change.
    if (End > Kept) {
        const std::uint64_t from = std::max(position, Kept);
        Past.Feed(from, data + (from - position), static_cast<std::size_t>(End - from));
    }
    if (position >= Kept) return;
    // The span before this record goes first (the journal's own Add has run already).
    if (Gathering && !Gathering->Add(position, nullptr, length)) return Lose();
    // Kept until the target's bytes under it come with its span; a span holds at most a few MiB.
    if (Held.size() + length > kMaxHeld) return Lose();
    Waiting.push_back({position, length});
    Held.insert(Held.end(), data, data + length);
}

void ResultPredictor::Originals(std::uint64_t position, const unsigned char* bytes,
                                std::uint32_t count, const SpanRun* /*runs*/,
                                std::size_t /*runCount*/) {
    if (Lost || !Ascends) return;
    // The records held are this span's: each one's change is its bytes against the base's, laid
    // over zeros across the span and summed in one go (a span's gaps are short: summing their
    // zeros costs less than carrying the sum over each).
    if (Waiting.empty()) return;
    const std::uint64_t first = Waiting.front().first;
    // The base holds the original only below Kept: the cut or the growth zeros the rest, which
    // Past has.
    const std::uint64_t end =
        std::min<std::uint64_t>(Waiting.back().first + Waiting.back().second, Kept);
    if (first < position || end > position + count) return Lose();
    Diff.assign(static_cast<std::size_t>(end - first), 0);
    const unsigned char* data = Held.data();
    for (const auto& [at, length] : Waiting) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, Kept - at));
        const unsigned char* under = bytes + (at - position);
        unsigned char* out = Diff.data() + (at - first);
        for (std::size_t i = 0; i < n; ++i) out[i] = data[i] ^ under[i];
        data += length;
    }
    Changes.Feed(first, Diff.data(), Diff.size());
    Waiting.clear();
    Held.clear();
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
            auto slot = std::lower_bound(
                Pages.begin(), Pages.end(), number,
                [](const std::unique_ptr<Page>& p, std::uint64_t n) { return p->Number < n; });
            if (slot == Pages.end() || (*slot)->Number != number) {
                if (Pages.size() >= kMaxPages) return false;
                std::unique_ptr<Page> fresh(new (std::nothrow) Page);
                if (!fresh) return false;
                fresh->Number = number;
                slot = Pages.insert(slot, std::move(fresh));
                Page* page = slot->get();
                // The base's bytes: the original's below Kept, zeros from there.
                const std::uint64_t start = number * kPageSize;
                std::memset(page->Base, 0, kPageSize);
                if (start < Kept) {
                    const auto count = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(kPageSize, Kept - start));
                    if (target.ReadAt(static_cast<std::int64_t>(start), page->Base, count) != count)
                        return false;
                }
                std::memcpy(page->Now, page->Base, kPageSize);
            }
            Page* page = slot->get();
            const auto offset = static_cast<std::uint32_t>(at % kPageSize);
            const std::uint32_t n =
                std::min<std::uint32_t>(kPageSize - offset, record.Length - done);
            std::memcpy(page->Now + offset, buffer + done, n);
            done += n;
        }
    }
    Replayed = true;
    return true;
}

bool ResultPredictor::Finish(std::uint64_t recordsEnd, std::uint32_t* crc, std::uint64_t* size) {
    if (Gathering && !Lost && !Gathering->Flush()) Lose();
    Gathering.reset();
    if (Lost || (!Ascends && !Replayed)) return false;
    const std::uint64_t end = std::max(Result, recordsEnd);
    std::uint32_t changes = 0;
    if (Replayed) {
        Fold diff;
        unsigned char bytes[kPageSize];
        for (const auto& page : Pages) {
            for (std::uint32_t i = 0; i < kPageSize; ++i) bytes[i] = page->Base[i] ^ page->Now[i];
            // A page's tail past the file's end changes nothing: nothing was written there.
            const std::uint64_t start = page->Number * kPageSize;
            diff.Feed(start, bytes,
                      static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, end - start)));
        }
        changes = diff.To(end);
    } else {
        if (!Waiting.empty()) return false;  // a span never handed over
        changes = Changes.To(end) ^ Past.To(end);
    }
    // The base: the kept prefix, carried over the zeros up to the end.
    const std::uint32_t base = Skip(PrefixCrc ^ 0xFFFFFFFFu, end - Kept) ^ 0xFFFFFFFFu;
    *crc = base ^ changes;
    *size = end;
    return true;
}

}  // namespace druv
