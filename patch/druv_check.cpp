// The whole-patch check: header, records and trailer in one reading of the patch.
#include "patch/druv_check.h"

#include <algorithm>
#include <new>

#include "file/velk_file.h"

namespace druv {

namespace {
// As the applier's writing asks (kAskRecords there): a journal saved from a slow disk is told and
// stopped every few records.
constexpr std::uint64_t kTickRecords = 16;
}  // namespace

PatchCheck::PatchCheck(CVELK_IFile& patch, std::int64_t base)
    : Patch(patch), Base(base), Checked(new (std::nothrow) CCheckedReadFile(patch, base)) {}

CheckResult PatchCheck::ReadHeader() {
    return Told(OpenHeader());
}

CheckResult PatchCheck::Walk(unsigned char* recordBuffer, WalkEvents* events) {
    return Told(WalkStream(recordBuffer, events));
}

CheckStatus PatchCheck::OpenHeader() {
    if (!Checked || !Checked->Ready()) return CheckStatus::kNoMemory;
    const OpenResult opened = OpenPatch(*Checked, Base, StreamBound::kPatch, &Header);
    switch (opened.Status) {
        case OpenStatus::kOk:
            return CheckStatus::kOk;
        case OpenStatus::kBadHeader:
            HeaderRead = Header.HeaderRead;
            return CheckStatus::kBadHeader;
        case OpenStatus::kNotRead:
            HeaderRead = Header.HeaderRead;
            SystemError = opened.SystemError;
            return CheckStatus::kNotRead;
        case OpenStatus::kBadRecordOffset:
        case OpenStatus::kDescriptionOffsetNotRead:
            break;
    }
    return CheckStatus::kBadRecordOffset;
}

CheckStatus PatchCheck::WalkStream(unsigned char* recordBuffer, WalkEvents* events) {
    if (!Checked->Seek(Header.StreamStart)) return CheckStatus::kStreamNotSought;
    const std::int64_t patchEnd = Patch.GetFileSize();
    const auto total =
        static_cast<std::uint64_t>(std::max<std::int64_t>(patchEnd - Header.StreamStart, 0));
    RecordReader records(*Checked, recordBuffer);
    for (std::uint64_t count = 1;; ++count) {
        const std::int64_t at = Checked->Tell();
        if (events != nullptr && count % kTickRecords == 0 &&
            !events->Tick(static_cast<std::uint64_t>(at - Header.StreamStart), total)) {
            return CheckStatus::kCancelled;
        }
        druv::Record record{};
        const RecordStatus status = records.Next(&record);
        if (status == RecordStatus::kEnd) break;
        if (status != RecordStatus::kRecord) {
            Record = status;
            RecordNumber = count;
            Position = static_cast<std::uint64_t>(at);
            // A read that failed says nothing of the patch's bytes: it is the cause.
            if (records.SystemError() != 0) {
                SystemError = records.SystemError();
                return CheckStatus::kNotRead;
            }
            // A trailer that does not match is the cause; the record only shows it.
            WalkEnd = at;
            const CheckStatus trailer = CheckTrailer();
            Record = status;
            if (trailer == CheckStatus::kDamagedTrailer || trailer == CheckStatus::kNotRead)
                return trailer;
            return CheckStatus::kBadRecord;
        }
        if (IsUnseekable(record.Position)) {
            Position = record.Position;
            return CheckStatus::kUnseekable;
        }
        ++Records;
        RecordsEnd = std::max(RecordsEnd, record.Position + record.Length);  // < 2^63 + 2^16
        if (events != nullptr) events->Record(record.Position, recordBuffer, record.Length);
    }
    WalkEnd = Checked->Tell();
    return CheckTrailer();
}

TrailerStatus PatchCheck::Locate() {
    if (!Looked) {
        Looked = true;
        Where = LocateTrailer(Patch, Base, &Found);
        WhereError = Where == TrailerStatus::kNotRead ? Found.SystemError : 0;
    }
    return Where;
}

// The trailer, where the patch has one, against the bytes the walk read: no second pass.
CheckStatus PatchCheck::CheckTrailer() {
    const LocatedTrailer& located = Found;
    switch (Locate()) {
        case TrailerStatus::kNone:
            return CheckStatus::kOk;
        case TrailerStatus::kNotRead:
            // A read of the patch that failed, like any other: not the seek to its stream.
            SystemError = WhereError;
            Record = RecordStatus::kDataNotRead;
            return CheckStatus::kNotRead;
        case TrailerStatus::kDamaged:
            return CheckStatus::kDamagedTrailer;
        case TrailerStatus::kFound:
            break;
    }
    // A trailer before a certificate table named over the stream leaves records unchecked.
    if (!TrailerPastStream(located, WalkEnd)) return CheckStatus::kDamagedTrailer;
    HasTrailer = true;
    TrailerFields = located.Fields;
    std::uint32_t crc = 0;
    SetLastError(ERROR_SUCCESS);
    if (!Checked->PrefixCrc32(located.CoveredEnd(), &crc)) {
        SystemError = ShortReadError();
        if (SystemError == 0) return CheckStatus::kDamagedTrailer;
        Record = RecordStatus::kDataNotRead;
        return CheckStatus::kNotRead;
    }
    if (crc != TrailerFields.PatchCrc32 ||
        TrailerFields.ResultSize != static_cast<std::uint64_t>(Header.Fields.ResultSize)) {
        return CheckStatus::kDamagedTrailer;
    }
    return CheckStatus::kOk;
}

}  // namespace druv
