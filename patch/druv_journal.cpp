// The undo journal's bytes: writing it from the applier's walk of the record stream, its seal, and
// the pointer to one kept elsewhere.
#include "patch/druv_journal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"
#include "patch/druv_spans.h"
#include "patch/druv_stream.h"

namespace druv {

std::u16string JournalDescriptionFor(const char16_t* target) {
    return std::u16string(u"撤销文件:应用到目标文件即恢复打补丁前的内容\r\n") + target;
}

JournalWriter::JournalWriter(CVELK_IFile& target, CVELK_IFile& journal)
    : Target(target), Journal(journal) {}

JournalWriter::~JournalWriter() = default;

void JournalWriter::Fail(JournalStatus status) {
    if (Status != JournalStatus::kOk) return;
    Status = status;
    if (status == JournalStatus::kTargetNotRead) Error = GetLastError();
}

void JournalWriter::Begin(const std::u16string& description) {
    Output.reset(new (std::nothrow) PatchStream(Journal));
    if (!Output || !Output->Ready()) return Fail(JournalStatus::kNoMemory);
    Records.reset(new (std::nothrow) RecordEncoder(*Output));
    if (!Records) return Fail(JournalStatus::kNoMemory);
    const std::int64_t original = Target.GetFileSize();
    if (original < 0) return Fail(JournalStatus::kTargetNotRead);
    OriginalSize = static_cast<std::uint64_t>(original);
    // The spans the applier will write, gathered without writing: one positioned read each.
    Spans.reset(new (std::nothrow) SpanWriter(Target));
    if (!Spans) return Fail(JournalStatus::kNoMemory);
    Spans->SetWrites(false);
    Spans->SetOriginals(TakeSpan, this);

    const std::size_t units = std::min<std::size_t>(description.size(), kDescriptionBytes / 2 - 1);
    Header header{};
    std::memcpy(header.VersionText, kVersionText30, sizeof kVersionText30);
    header.ResultSize = original;
    header.ExpectedCrc32 = 0;
    header.DescriptionOffset = kHeaderSize;
    header.RecordOffset = static_cast<std::uint32_t>(kHeaderSize + 2 * (units + 1));
    unsigned char head[kHeaderSize];
    EncodeHeader(header, head);
    Output->Put(head, kHeaderSize);
    PutDescription(*Output, std::u16string_view(description).substr(0, units));
}

void JournalWriter::Add(std::uint64_t position, std::uint16_t length) {
    // A record wholly past the original's end has nothing under it to keep (the new part of a
    // grown image): it is not even read as zeros.
    if (Status != JournalStatus::kOk || position >= OriginalSize) return;
    if (Spans->Add(position, nullptr, length).Status == SpanStatus::kOriginalsMissing)
        Fail(JournalStatus::kTargetNotRead);
}

// One undo record per range, cut at the longest record length.
void JournalWriter::Put(std::uint64_t position, const unsigned char* bytes, std::uint32_t length) {
    if (length != 0) Lowest = std::min(Lowest, position);
    for (std::uint32_t at = 0; at < length;) {
        const std::uint32_t n = std::min(length - at, kMaxRecordLength);
        Records->Put(position + at, bytes + at, n);
        at += n;
    }
}

bool JournalWriter::TakeSpan(void* context, std::uint64_t position, const unsigned char* bytes,
                             std::uint32_t count, const SpanRun* runs, std::size_t runCount) {
    auto* self = static_cast<JournalWriter*>(context);
    if (self->Listener != nullptr)
        self->Listener(self->ListenerContext, position, bytes, count, runs, runCount);
    // Beyond the original there is nothing to keep: the journal's size cuts it off.
    const std::uint64_t size = self->OriginalSize;
    const std::uint64_t kept =
        position >= size ? 0 : std::min<std::uint64_t>(count, size - position);
    std::size_t i = 0;
    while (i < runCount && runs[i].Begin < kept) {
        const std::uint32_t begin = runs[i].Begin;
        std::uint32_t end = runs[i].End;
        while (++i < runCount && runs[i].Begin - end <= kDeltaRecordHeader) end = runs[i].End;
        end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kept));
        self->Put(position + begin, bytes + begin, end - begin);
    }
    return true;
}

JournalResult JournalWriter::Finish(std::int64_t newSize) {
    if (Status == JournalStatus::kOk && Spans->Flush().Status == SpanStatus::kOriginalsMissing)
        Fail(JournalStatus::kTargetNotRead);
    if (Status != JournalStatus::kOk) return {Status, Error};
    // A shrinking result cuts off the tail; the journal keeps it.
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!held) return {JournalStatus::kNoMemory, 0};
    const auto original = static_cast<std::int64_t>(OriginalSize);
    for (std::int64_t at = std::max<std::int64_t>(newSize, 0); at < original;) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::int64_t>(original - at, kMaxRecordLength));
        if (Target.ReadAt(at, held.get(), length) != length) {
            Fail(JournalStatus::kTargetNotRead);
            return {Status, Error};
        }
        Put(static_cast<std::uint64_t>(at), held.get(), length);
        at += length;
    }
    const unsigned char end = kOpEnd;
    Output->Put(&end, 1);
    Trailer trailer;
    unsigned char tail[kTrailerSize];
    EncodeTrailer(OriginalSize, 0, Output->Sum(), &trailer, tail);
    Output->Put(tail, kTrailerSize);
    if (!Output->Flush()) {
        Status = JournalStatus::kNotWritten;
        Error = Output->SystemError();
    }
    return {Status, Error};
}

namespace {

constexpr unsigned char kPointerMagic[8] = {'D', 'R', 'U', 'V', '-', 'P', 'T', 'R'};
constexpr unsigned char kSealMagic[8] = {'D', 'R', 'U', 'V', '-', 'J', 'S', 'L'};
constexpr std::uint32_t kSealChecked = kJournalSealSize - 4;  // the bytes its CRC32 covers

void EncodeSeal(const JournalSeal& seal, unsigned char* out) {
    std::memset(out, 0, kJournalSealSize);
    std::memcpy(out, kSealMagic, sizeof kSealMagic);
    StoreLE(static_cast<std::uint32_t>(seal.Mark), 4, out + 8);
    StoreLE(seal.Mark == JournalMark::kComplete ? seal.ProbeCrc32 : seal.PatchedCrc32, 4, out + 12);
    StoreLE(seal.OriginalSize, 8, out + 16);
    StoreLE(seal.ReservedSize, 8, out + 24);
    StoreLE(seal.Target.Volume, 4, out + 32);
    StoreLE(seal.Target.IndexHigh, 4, out + 36);
    StoreLE(seal.Target.IndexLow, 4, out + 40);
    StoreLE(seal.HasTarget ? 1 : 0, 4, out + 44);
    StoreLE(seal.BodySize, 8, out + 48);
    StoreLE(seal.TargetCreated, 8, out + 56);
    StoreLE(seal.ProbeSize, 4, out + 64);
    CCrc32 crc;
    crc.Update(out, kSealChecked);
    StoreLE(crc.Value(), 4, out + kSealChecked);
}

}  // namespace

namespace {

JournalResult NotWritten() {
    return {JournalStatus::kNotWritten, GetLastError()};
}

}  // namespace

JournalResult WriteJournalSeal(CVELK_IFile& journal, const JournalSeal& seal, bool flush) {
    unsigned char block[kJournalSealSize];
    EncodeSeal(seal, block);
    if (journal.WriteAt(static_cast<std::int64_t>(seal.BodySize), block, kJournalSealSize) !=
            kJournalSealSize ||
        (flush && !journal.Flush())) {
        return NotWritten();
    }
    return {};
}

JournalResult CommitJournal(CVELK_IFile& journal, JournalSeal* seal) {
    if (seal->BodySize < kTrailerSize) return {JournalStatus::kNotWritten, 0};
    unsigned char block[kTrailerSize + kJournalSealSize];
    const auto trailerAt = static_cast<std::int64_t>(seal->BodySize - kTrailerSize);
    if (journal.ReadAt(trailerAt, block, kTrailerSize) != kTrailerSize) return NotWritten();
    // Readers that know no committed mark take the journal for a damaged patch, never for one
    // that restores: they see no seal, then a trailer whose CRC32 does not match.
    const std::uint64_t spoilt = ~LoadLE(block + kTrailerPatchCrcAt, 4) & 0xFFFFFFFFu;
    StoreLE(spoilt, 4, block + kTrailerPatchCrcAt);
    unsigned char before[kTrailerSize + kJournalSealSize];
    std::memcpy(before, block, kTrailerSize);
    EncodeSeal(*seal, before + kTrailerSize);
    seal->Mark = JournalMark::kCommitted;
    EncodeSeal(*seal, block + kTrailerSize);
    constexpr std::uint32_t kSize = sizeof block;
    if (journal.WriteAt(trailerAt, block, kSize) == kSize && journal.Flush()) return {};
    // A write cut short may have left neither block whole: the complete one is put back, so that
    // the journal still restores what the caller's rollback may fail to.
    const JournalResult failed = NotWritten();
    if (journal.WriteAt(trailerAt, before, kSize) == kSize) journal.Flush();
    return failed;
}

bool ReadJournalSeal(CVELK_IFile& journal, JournalSeal* seal) {
    const std::int64_t size = journal.GetFileSize();
    if (size < std::int64_t{kHeaderSize} + kTrailerSize + kJournalSealSize) return false;
    unsigned char block[kJournalSealSize];
    const std::int64_t at = size - kJournalSealSize;
    if (journal.ReadAt(at, block, kJournalSealSize) != kJournalSealSize) return false;
    CCrc32 crc;
    crc.Update(block, kSealChecked);
    if (std::memcmp(block, kSealMagic, sizeof kSealMagic) != 0 ||
        LoadLE(block + kSealChecked, 4) != crc.Value() ||
        LoadLE(block + 48, 8) != static_cast<std::uint64_t>(at)) {
        return false;
    }
    const auto mark = static_cast<std::uint32_t>(LoadLE(block + 8, 4));
    if (mark < 1 || mark > 4) return false;
    seal->Mark = static_cast<JournalMark>(mark);
    seal->PatchedCrc32 = static_cast<std::uint32_t>(LoadLE(block + 12, 4));
    seal->ProbeCrc32 = seal->Mark == JournalMark::kComplete ? seal->PatchedCrc32 : 0;
    if (seal->Mark == JournalMark::kComplete) seal->PatchedCrc32 = 0;
    seal->ProbeSize = static_cast<std::uint32_t>(LoadLE(block + 64, 4));
    seal->OriginalSize = LoadLE(block + 16, 8);
    seal->ReservedSize = LoadLE(block + 24, 8);
    seal->Target.Volume = static_cast<DWORD>(LoadLE(block + 32, 4));
    seal->Target.IndexHigh = static_cast<DWORD>(LoadLE(block + 36, 4));
    seal->Target.IndexLow = static_cast<DWORD>(LoadLE(block + 40, 4));
    seal->HasTarget = LoadLE(block + 44, 4) == 1;
    seal->TargetCreated = LoadLE(block + 56, 8);
    seal->BodySize = static_cast<std::uint64_t>(at);
    return true;
}

namespace {

constexpr std::uint32_t kPointerHead = 12;
constexpr std::uint32_t kMaxPointerUnits = 32767;  // the longest path the system takes

}  // namespace

JournalResult WriteJournalPointer(CVELK_IFile& pointer, const std::u16string& journalPath) {
    if (journalPath.empty() || journalPath.size() > kMaxPointerUnits)
        return {JournalStatus::kNotWritten, 0};
    const auto units = static_cast<std::uint32_t>(journalPath.size());
    std::vector<unsigned char> bytes(kPointerHead + 2 * units + 4);
    std::memcpy(bytes.data(), kPointerMagic, sizeof kPointerMagic);
    StoreLE(units, 4, bytes.data() + 8);
    for (std::size_t i = 0; i < units; ++i)
        StoreLE(journalPath[i], 2, bytes.data() + kPointerHead + 2 * i);
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size() - 4);
    StoreLE(crc.Value(), 4, bytes.data() + bytes.size() - 4);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    if (pointer.WriteAt(0, bytes.data(), size) != size || !pointer.Flush()) return NotWritten();
    return {};
}

bool ReadJournalPointer(CVELK_IFile& pointer, std::u16string* journalPath) {
    const std::int64_t size = pointer.GetFileSize();
    unsigned char head[kPointerHead];
    if (size < kPointerHead + 2 + 4 || pointer.ReadAt(0, head, kPointerHead) != kPointerHead ||
        std::memcmp(head, kPointerMagic, sizeof kPointerMagic) != 0) {
        return false;
    }
    const auto units = static_cast<std::uint32_t>(LoadLE(head + 8, 4));
    if (units == 0 || units > kMaxPointerUnits ||
        size != kPointerHead + 2 * std::int64_t{units} + 4)
        return false;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    const auto n = static_cast<std::uint32_t>(size);
    if (pointer.ReadAt(0, bytes.data(), n) != n) return false;
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size() - 4);
    if (LoadLE(bytes.data() + bytes.size() - 4, 4) != crc.Value()) return false;
    journalPath->resize(units);
    for (std::size_t i = 0; i < units; ++i)
        (*journalPath)[i] = static_cast<char16_t>(LoadLE(bytes.data() + kPointerHead + 2 * i, 2));
    return true;
}

bool BegunAsJournal(CVELK_IFile& file) {
    // The bytes every journal begins with, and which of them are fixed: the version text, no
    // expected CRC32, the description right after the header, and its first line.
    constexpr std::u16string_view kFirstLine = u"撤销文件:应用到目标文件即恢复打补丁前的内容\r\n";
    constexpr std::uint32_t kPrefix = kHeaderSize + 2 * kFirstLine.size();
    unsigned char expected[kPrefix] = {};
    bool fixed[kPrefix] = {};
    std::memcpy(expected, kVersionText30, sizeof kVersionText30 - 1);
    for (std::uint32_t i = 0; i < kVersionTextSize; ++i) fixed[i] = true;
    for (std::uint32_t i = kCrcAt; i < kCrcAt + 4; ++i) fixed[i] = true;
    StoreLE(kHeaderSize, 8, expected + kDescriptionOffsetAt);
    for (std::uint32_t i = kDescriptionOffsetAt; i < kHeaderSize; ++i) fixed[i] = true;
    for (std::size_t i = 0; i < kFirstLine.size(); ++i)
        StoreLE(kFirstLine[i], 2, expected + kHeaderSize + 2 * i);
    for (std::uint32_t i = kHeaderSize; i < kPrefix; ++i) fixed[i] = true;

    const std::int64_t size = file.GetFileSize();
    if (size < 0) return false;
    unsigned char head[kPrefix];
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(size, kPrefix));
    if (file.ReadAt(0, head, n) != n) return false;
    // A pointer cut short is as much a run's own.
    if (std::memcmp(head, kPointerMagic, std::min<std::uint32_t>(n, sizeof kPointerMagic)) == 0)
        return true;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (fixed[i] && head[i] != expected[i]) return false;
    }
    return true;
}

std::uint32_t ProbeSizeFor(std::uint64_t originalSize, std::uint64_t lowestKept) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>({kMaxProbe, originalSize, lowestKept}));
}

}  // namespace druv
