// Writing the undo journal in one pass over the record stream, and sealing a kept one.
#include "patch/druv_journal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"
#include "patch/druv_spans.h"

namespace druv {

namespace {

// Collects the journal's bytes into large writes and keeps the CRC32 of all of them.
class JournalOut {
  public:
    explicit JournalOut(CVELK_IFile& file) : File(file) { Buffer.reserve(kBlock); }

    void Put(const void* bytes, std::size_t count) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        Crc.Update(p, count);
        Total += count;
        while (count > 0) {
            const std::size_t take = std::min(count, kBlock - Buffer.size());
            Buffer.insert(Buffer.end(), p, p + take);
            p += take;
            count -= take;
            if (Buffer.size() == kBlock) Drain();
        }
    }
    bool Finish() {
        Drain();
        return Ok;
    }
    const CCrc32& Sum() const { return Crc; }
    std::uint64_t Size() const { return Total; }

  private:
    static constexpr std::size_t kBlock = 1 << 20;
    void Drain() {
        if (Ok && !Buffer.empty()) {
            const auto n = static_cast<std::uint32_t>(Buffer.size());
            Ok = File.Write(Buffer.data(), n) == n;
        }
        Buffer.clear();
    }
    CVELK_IFile& File;
    std::vector<unsigned char> Buffer;
    CCrc32 Crc;
    std::uint64_t Total = 0;
    bool Ok = true;
};

}  // namespace

std::u16string JournalPathFor(const char16_t* target) {
    return std::u16string(target) + kJournalSuffix;
}

JournalStatus WriteJournal(CVELK_IFile& stream, CVELK_IFile& target, std::int64_t newSize,
                           const std::u16string& description, CVELK_IFile& journal,
                           JournalStats* stats) {
    *stats = JournalStats{};
    const std::int64_t original = target.GetFileSize();
    if (original < 0) return JournalStatus::kTargetNotRead;
    stats->OriginalSize = original;
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[kMaxRecordLength]);
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!data || !held) return JournalStatus::kNoMemory;

    const std::size_t units = std::min<std::size_t>(description.size(), kDescriptionBytes / 2 - 1);
    Header header{};
    std::memcpy(header.VersionText, kVersionText30, sizeof kVersionText30);
    header.ResultSize = original;
    header.ExpectedCrc32 = 0;
    header.DescriptionOffset = kHeaderSize;
    header.RecordOffset = static_cast<std::uint32_t>(kHeaderSize + 2 * (units + 1));
    unsigned char head[kHeaderSize];
    EncodeHeader(header, head);
    JournalOut out(journal);
    out.Put(head, kHeaderSize);
    for (std::size_t i = 0; i <= units; ++i) {
        const char16_t unit = i < units ? description[i] : 0;
        const unsigned char le[2] = {static_cast<unsigned char>(unit & 0xFF),
                                     static_cast<unsigned char>(unit >> 8)};
        out.Put(le, 2);
    }

    // One undo record per range; deltas count from the previous record as the format has it.
    std::uint64_t previous = 0;
    auto put = [&](std::uint64_t position, const unsigned char* bytes, std::uint32_t length) {
        unsigned char recordHead[kMaxRecordHeader];
        const bool forward = position >= previous && position - previous <= 0xFFFFFFFFu;
        const std::uint32_t n = EncodeRecord(forward ? kOpAdvance : kOpPosition,
                                             forward ? position - previous : position,
                                             static_cast<std::uint16_t>(length), recordHead);
        out.Put(recordHead, n);
        out.Put(bytes, length);
        previous = position;
        ++stats->Records;
        stats->DataBytes += length;
    };
    auto keep = [&](std::uint64_t position, std::uint32_t length) {
        if (!target.Seek(static_cast<std::int64_t>(position)) ||
            target.Read(held.get(), length) != length) {
            return false;
        }
        put(position, held.get(), length);
        return true;
    };

    // The original bytes come from the spans the applier writes, one read each: every span's
    // extent inside the original size, its gaps included (they are original bytes too), in
    // records of at most the longest record length.
    const auto size = static_cast<std::uint64_t>(original);
    struct Gather {
        std::uint64_t Size;
        decltype(put)* Put;
    } gather{size, &put};
    SpanWriter spans(target);
    spans.SetWrites(false);
    spans.SetOriginals(
        [](void* context, std::uint64_t position, const unsigned char* bytes, std::uint32_t count) {
            const auto* g = static_cast<Gather*>(context);
            if (position >= g->Size) return true;  // beyond the original: cut off by its size
            count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, g->Size - position));
            for (std::uint32_t at = 0; at < count;) {
                const std::uint32_t n = std::min(count - at, kMaxRecordLength);
                (*g->Put)(position + at, bytes + at, n);
                at += n;
            }
            return true;
        },
        &gather);
    RecordReader reader(stream, data.get());
    for (;;) {
        Record record{};
        const RecordStatus status = reader.Next(&record);
        SpanStatus gathered = SpanStatus::kOk;
        if (status == RecordStatus::kRecord) {
            gathered = spans.Add(record.Position, data.get(), record.Length);
        } else {
            gathered = spans.Flush();
        }
        if (gathered == SpanStatus::kOriginalsMissing) return JournalStatus::kTargetNotRead;
        if (gathered != SpanStatus::kOk) return JournalStatus::kStreamDamaged;
        if (status == RecordStatus::kEnd) break;
        if (status != RecordStatus::kRecord) return JournalStatus::kStreamDamaged;
    }
    // A shrinking result cuts off the tail; the journal keeps it.
    for (std::int64_t at = std::max<std::int64_t>(newSize, 0); at < original;) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::int64_t>(original - at, kMaxRecordLength));
        if (!keep(static_cast<std::uint64_t>(at), length)) return JournalStatus::kTargetNotRead;
        at += length;
    }
    const unsigned char end = kOpEnd;
    out.Put(&end, 1);
    Trailer trailer;
    unsigned char tail[kTrailerSize];
    EncodeTrailer(size, 0, out.Sum().Value(), &trailer, tail);
    out.Put(tail, kTrailerSize);
    stats->Size = out.Size();
    return out.Finish() ? JournalStatus::kOk : JournalStatus::kNotWritten;
}

bool SealJournal(CVELK_IFile& journal, std::uint32_t patchedCrc) {
    const std::int64_t size = journal.GetFileSize();
    if (size < std::int64_t{kHeaderSize} + kTrailerSize) return false;
    unsigned char field[4];
    StoreLE(patchedCrc, 4, field);
    // The trailer's CRC32 covers the header: it is summed with the new field in place first, so
    // that the journal is never left with one of the two changed.
    constexpr std::uint32_t kBlock = 1 << 20;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlock]);
    if (!block || !journal.Seek(0)) return false;
    CCrc32 crc;
    const std::int64_t covered = size - kTrailerSize + kTrailerPatchCrcAt;
    for (std::int64_t at = 0; at < covered;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(covered - at, kBlock));
        if (journal.Read(block.get(), n) != n) return false;
        if (at == 0) std::memcpy(block.get() + kCrcAt, field, 4);
        crc.Update(block.get(), n);
        at += n;
    }
    unsigned char sum[4];
    StoreLE(crc.Value(), 4, sum);
    return journal.Seek(kCrcAt) && journal.Write(field, 4) == 4 &&
           journal.Seek(size - kTrailerSize + kTrailerPatchCrcAt) && journal.Write(sum, 4) == 4 &&
           journal.Flush();
}

}  // namespace druv
