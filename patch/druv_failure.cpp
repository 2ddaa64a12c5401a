// The apply's statuses of a check and the file each failure is about.
#include "patch/druv_failure.h"

namespace druv {

ApplyStatus ApplyStatusOf(CheckStatus status) {
    switch (status) {
        case CheckStatus::kOk:
            return ApplyStatus::kOk;
        case CheckStatus::kNoMemory:
            return ApplyStatus::kNoMemory;
        case CheckStatus::kBadHeader:
            return ApplyStatus::kBadHeader;
        case CheckStatus::kBadRecordOffset:
            return ApplyStatus::kBadRecordOffset;
        case CheckStatus::kStreamNotSought:
            return ApplyStatus::kStreamNotSought;
        case CheckStatus::kBadRecord:
            return ApplyStatus::kBadRecord;
        case CheckStatus::kUnseekable:
            return ApplyStatus::kUnseekable;
        case CheckStatus::kDamagedTrailer:
            return ApplyStatus::kDamagedTrailer;
        case CheckStatus::kNotRead:
            return ApplyStatus::kPatchNotRead;
        case CheckStatus::kCancelled:
            return ApplyStatus::kCancelled;
    }
    return ApplyStatus::kPatchNotRead;
}

FailedFile FileOfFailure(const ApplyOutcome& outcome) {
    switch (outcome.Status) {
        case ApplyStatus::kNegativeBase:
        case ApplyStatus::kPatchNotOpened:
        case ApplyStatus::kPatchNotRegular:
        case ApplyStatus::kPatchNotLocated:
        case ApplyStatus::kBadHeader:
        case ApplyStatus::kBadRecordOffset:
        case ApplyStatus::kStreamNotSought:
        case ApplyStatus::kDamagedTrailer:
        case ApplyStatus::kBadRecord:
        case ApplyStatus::kPatchNotRead:
        case ApplyStatus::kPatchChanged:
        case ApplyStatus::kJournalFinished:
        case ApplyStatus::kJournalCommitted:
            return FailedFile::kPatch;
        case ApplyStatus::kJournalExists:
        case ApplyStatus::kJournalNotWritten:
        case ApplyStatus::kNoRoom:
        case ApplyStatus::kJournalNotRemoved:
            return FailedFile::kJournal;
        default:
            return FailedFile::kTarget;
    }
}

}  // namespace druv
