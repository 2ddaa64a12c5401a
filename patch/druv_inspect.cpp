// Record walks for inspecting patches: statistics and the comparison with a patched target.
#include "patch/druv_inspect.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_check.h"

namespace druv {

namespace {

// Positions `patch` at the record stream after checking the header and the stream's offset.
CheckStatus OpenStream(CVELK_IFile& patch, std::int64_t base, Header* header,
                       HeaderStatus* headerStatus, std::uint32_t* systemError = nullptr) {
    OpenedPatch opened;
    const OpenResult read = OpenPatch(patch, base, StreamBound::kPatch, &opened);
    const OpenStatus status = read.Status;
    *headerStatus = opened.HeaderRead;
    *header = opened.Fields;
    if (systemError != nullptr) *systemError = read.SystemError;
    if (status == OpenStatus::kNotRead) return CheckStatus::kNotRead;
    if (status == OpenStatus::kBadHeader) return CheckStatus::kBadHeader;
    if (status != OpenStatus::kOk || !patch.Seek(opened.StreamStart))
        return CheckStatus::kBadRecordOffset;
    return CheckStatus::kOk;
}

// What the walk's record callback needs to compare the target with each record.
class Comparing final : public WalkEvents {
  public:
    Comparing(CVELK_IFile& target, std::uint64_t size, const unsigned char* data,
              unsigned char* held, TargetComparison* out)
        : Target(target), Size(size), Data(data), Held(held), Out(out) {}

    bool Same = true;
    bool Failed = false;

    void Record(std::uint64_t position, const unsigned char* /*data*/,
                std::uint16_t length) override {
        // Once an answer is known the rest of the walk only checks the patch.
        if (!Same || Failed) return;
        // A record that reaches past the result size would have grown the file.
        if (position + length > Size) {
            Same = false;
            return;
        }
        if (!Target.Seek(static_cast<std::int64_t>(position)) ||
            Target.Read(Held, length) != length) {
            Failed = true;
            Out->SystemError = GetLastError();
            return;
        }
        Same = std::memcmp(Held, Data, length) == 0;
    }
    bool Tick(std::uint64_t /*done*/, std::uint64_t /*total*/) override { return true; }

  private:
    CVELK_IFile& Target;
    std::uint64_t Size;         // the target's, which is the result size
    const unsigned char* Data;  // the record's bytes, as the walk read them
    unsigned char* Held;        // the target's bytes at the record
    TargetComparison* Out;
};

}  // namespace

CheckResult SummarizeRecords(CVELK_IFile& patch, std::int64_t base, Header* header,
                             HeaderStatus* headerStatus, RecordSummary* summary) {
    *summary = RecordSummary{};
    std::uint32_t error = 0;
    const CheckStatus opened = OpenStream(patch, base, header, headerStatus, &error);
    if (opened != CheckStatus::kOk) return {opened, error};
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!data) return {CheckStatus::kNoMemory};
    CBufferedReadFile buffered(patch, 1 << 20);
    RecordReader reader(buffered, data.get());
    Record record{};
    for (;;) {
        summary->StreamEnd = buffered.Tell();
        summary->End = reader.Next(&record);
        if (summary->End == RecordStatus::kEnd) summary->StreamEnd = buffered.Tell();
        if (summary->End != RecordStatus::kRecord) break;
        const std::uint64_t last = record.Position + record.Length - 1;
        if (summary->Records == 0 || record.Position < summary->Lowest)
            summary->Lowest = record.Position;
        if (summary->Records == 0 || last > summary->Highest) summary->Highest = last;
        ++summary->Records;
        summary->DataBytes += record.Length;
    }
    if (reader.SystemError() != 0) return {CheckStatus::kNotRead, reader.SystemError()};
    return {summary->End == RecordStatus::kEnd ? CheckStatus::kOk : CheckStatus::kBadRecord};
}

PatchedCheck CheckPatched(CVELK_IFile& patch, std::int64_t base, CVELK_IFile& target) {
    Header header{};
    HeaderStatus headerStatus{};
    if (OpenStream(patch, base, &header, &headerStatus) != CheckStatus::kOk)
        return PatchedCheck::kPatchDamaged;
    const std::int64_t targetSize = target.GetFileSize();
    if (targetSize < 0) return PatchedCheck::kTargetNotRead;
    if (targetSize != header.ResultSize) return PatchedCheck::kSizeDiffers;

    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[kMaxRecordLength]);
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!data || !held) return PatchedCheck::kNoMemory;
    CBufferedReadFile buffered(patch, 1 << 20);
    RecordReader reader(buffered, data.get());
    Record record{};
    bool same = true;
    for (;;) {
        const RecordStatus status = reader.Next(&record);
        if (status == RecordStatus::kEnd) break;
        if (status != RecordStatus::kRecord) return PatchedCheck::kPatchDamaged;
        if (!same) continue;  // the stream is still walked to the end, to tell damage apart
        // A record that reaches past the result size would have grown the file.
        if (IsUnseekable(record.Position) ||
            record.Position + record.Length > static_cast<std::uint64_t>(targetSize)) {
            same = false;
            continue;
        }
        if (!target.Seek(static_cast<std::int64_t>(record.Position)))
            return PatchedCheck::kTargetNotRead;
        if (target.Read(held.get(), record.Length) != record.Length)
            return PatchedCheck::kTargetNotRead;
        same = std::memcmp(held.get(), data.get(), record.Length) == 0;
    }
    return same ? PatchedCheck::kPatched : PatchedCheck::kBytesDiffer;
}

CheckResult WalkComparing(PatchCheck& check, CVELK_IFile& target, TargetComparison* comparison) {
    *comparison = TargetComparison{};
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[kMaxRecordLength]);
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!data || !held) return {CheckStatus::kNoMemory};
    // A trailer found here is checked by the walk: whole when the walk succeeds.
    if (check.Locate() == TrailerStatus::kFound && check.Located().Fields.ResultCrc32 != 0)
        return check.Walk(data.get());
    comparison->Compared = true;
    const std::int64_t targetSize = target.GetFileSize();
    if (targetSize < 0) {
        comparison->Result = PatchedCheck::kTargetNotRead;
        comparison->SystemError = GetLastError();
        return check.Walk(data.get());
    }
    if (targetSize != check.Opened().Fields.ResultSize) {
        comparison->Result = PatchedCheck::kSizeDiffers;
        return check.Walk(data.get());
    }
    Comparing comparing(target, static_cast<std::uint64_t>(targetSize), data.get(), held.get(),
                        comparison);
    const CheckResult walked = check.Walk(data.get(), &comparing);
    comparison->Result = comparing.Failed ? PatchedCheck::kTargetNotRead
                         : comparing.Same ? PatchedCheck::kPatched
                                          : PatchedCheck::kBytesDiffer;
    return walked;
}

}  // namespace druv
