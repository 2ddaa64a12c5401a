// The apply's statuses of a check and the file each failure is about, as tables: the patch
// program carries both, and a table of bytes costs it less than a switch.
#include "patch/druv_failure.h"

#include <cstdint>

namespace druv {
namespace {

// A byte per entry: the tables are the patch program's too.
constexpr std::uint8_t Byte(ApplyStatus status) {
    return static_cast<std::uint8_t>(status);
}

// In CheckStatus's order.
constexpr std::uint8_t kApplyStatusOf[] = {
    Byte(ApplyStatus::kOk),
    Byte(ApplyStatus::kNoMemory),
    Byte(ApplyStatus::kBadHeader),
    Byte(ApplyStatus::kBadRecordOffset),
    Byte(ApplyStatus::kStreamNotSought),
    Byte(ApplyStatus::kBadRecord),
    Byte(ApplyStatus::kUnseekable),
    Byte(ApplyStatus::kDamagedTrailer),
    Byte(ApplyStatus::kPatchNotRead),
    Byte(ApplyStatus::kCancelled),
};
static_assert(sizeof kApplyStatusOf / sizeof kApplyStatusOf[0] ==
                  static_cast<std::size_t>(CheckStatus::kCancelled) + 1,
              "one apply status for each check status");

constexpr auto P = FailedFile::kPatch;
constexpr auto T = FailedFile::kTarget;
constexpr auto J = FailedFile::kJournal;
// In ApplyStatus's order: the patch for a patch that cannot be had or is not one to apply, the
// journal for one in the way or not written or removed, the target for the rest.
constexpr FailedFile kFileOf[] = {
    T,  // kOk
    T,  // kDeclined
    P,  // kNegativeBase
    P,  // kPatchNotOpened
    P,  // kPatchNotRegular
    P,  // kPatchNotLocated
    T,  // kTargetNotOpened
    T,  // kTargetNotRegular
    T,  // kTargetIsPatch
    P,  // kBadHeader
    P,  // kBadRecordOffset
    P,  // kStreamNotSought
    P,  // kDamagedTrailer
    P,  // kBadRecord
    T,  // kTargetNotRead
    J,  // kJournalExists
    J,  // kJournalNotWritten
    T,  // kNoMemory
    T,  // kSizeRefused
    T,  // kResizeFailed
    T,  // kUnseekable
    T,  // kWriteFailed
    T,  // kFlushFailed
    P,  // kPatchChanged
    P,  // kPatchNotRead
    T,  // kCancelled
    T,  // kNotJournalsTarget
    P,  // kJournalFinished
    J,  // kNoRoom
    P,  // kJournalCommitted
    T,  // kCutFailed
    T,  // kNotCommittedTarget
    T,  // kLeftover
    J,  // kJournalNotRemoved
};
static_assert(sizeof kFileOf / sizeof kFileOf[0] ==
                  static_cast<std::size_t>(ApplyStatus::kJournalNotRemoved) + 1,
              "one file for each apply status");

}  // namespace

ApplyStatus ApplyStatusOf(CheckStatus status) {
    return static_cast<ApplyStatus>(kApplyStatusOf[static_cast<std::size_t>(status)]);
}

FailedFile FileOfFailure(const ApplyOutcome& outcome) {
    return kFileOf[static_cast<std::size_t>(outcome.Status)];
}

}  // namespace druv
