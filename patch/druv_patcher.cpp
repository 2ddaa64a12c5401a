// The applier: header check, a full walk of the record stream, then resize and write in place.
#include "patch/druv_patcher.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"

namespace {

// The fixed outcome texts, and the code that turns a run's typed result into one of them. Apply
// copies the object's settings into a job, hands it to druv::ApplyPatch and gets back one
// ApplyOutcome. MessageOf and OutcomeText map that outcome to a text, which SetMessage puts into
// Message. ApplyRecords takes the same way back but calls druv::WriteRecords directly. Several
// statuses share a text, so Message says less than the status it came from. These texts are passed
// on as format strings, so none may hold a bare percent sign.
const char16_t kNegativeBase[] = u"基础地址不能小于0";
const char16_t kPatchOpenFailed[] = u"补丁文件打开失败";
const char16_t kTargetOpenFailed[] = u"目标文件打开失败";
const char16_t kNotDruv[] = u"非法的DRUV补丁文件";
const char16_t kOldVersion[] = u"暂不支持老版本的DRUV补丁文件";
const char16_t kUnknownVersion[] = u"未知版本的DRUV补丁文件";
// The number tells which step failed: 1 to 3 are the header's fields, 4 the record offset, 5 a
// record's opcode, 6.1 and 6.2 its delta and position, 7 its length and 8 its data.
const char16_t kDamaged1[] = u"补丁文件已损坏(1)";
const char16_t kDamaged2[] = u"补丁文件已损坏(2)";
const char16_t kDamaged3[] = u"补丁文件已损坏(3)";
const char16_t kDamaged4[] = u"补丁文件已损坏(4)";
const char16_t kResizeFailed[] = u"改变文件大小失败,可能是磁盘容量不足";
const char16_t kStreamSeekFailed[] = u"设置文件指针错误(1)";
const char16_t kDamaged5[] = u"打补丁失败\n补丁文件已损坏(5)";
const char16_t kDamaged61[] = u"打补丁失败\n补丁文件已损坏(6.1)";
const char16_t kDamaged62[] = u"打补丁失败\n补丁文件已损坏(6.2)";
const char16_t kBadOpcode[] = u"非法的DRUV补丁文件(2)";
const char16_t kDamaged7[] = u"打补丁失败\n补丁文件已损坏(7)";
const char16_t kDamaged8[] = u"打补丁失败\n补丁文件已损坏(8)";
const char16_t kTargetSeekFailed[] = u"打补丁失败\n设置ROM文件位置失败";
const char16_t kWriteFailed[] = u"打补丁失败\n写数据失败失败";
const char16_t kSucceeded[] = u"补丁成功";
// What Apply leaves for a failure its own texts do not cover (a journal's, the room, a damaged
// trailer): the first line those texts share, so that the message is never empty and names no cause
// the applier did not meet.
const char16_t kPatchingFailed[] = u"打补丁失败";

// Null means that the header has no failure to report; OutcomeText then puts its own default in
// place.
const char16_t* HeaderMessage(druv::HeaderStatus status) {
    switch (status) {
        case druv::HeaderStatus::kVersionNotRead:
        case druv::HeaderStatus::kNotDruv:
            return kNotDruv;
        case druv::HeaderStatus::kOldVersion:
            return kOldVersion;
        case druv::HeaderStatus::kUnknownVersion:
            return kUnknownVersion;
        case druv::HeaderStatus::kResultSizeNotRead:
            return kDamaged1;
        case druv::HeaderStatus::kCrcNotRead:
            return kDamaged2;
        case druv::HeaderStatus::kRecordOffsetNotRead:
            return kDamaged3;
        case druv::HeaderStatus::kOk:
            break;
    }
    return nullptr;
}

// Null for kRecord and kEnd, which are not failures.
const char16_t* RecordMessage(druv::RecordStatus status) {
    switch (status) {
        case druv::RecordStatus::kOpcodeNotRead:
            return kDamaged5;
        case druv::RecordStatus::kDeltaNotRead:
            return kDamaged61;
        case druv::RecordStatus::kPositionNotRead:
            return kDamaged62;
        case druv::RecordStatus::kBadOpcode:
            return kBadOpcode;
        case druv::RecordStatus::kLengthNotRead:
            return kDamaged7;
        case druv::RecordStatus::kDataNotRead:
            return kDamaged8;
        case druv::RecordStatus::kRecord:
        case druv::RecordStatus::kEnd:
            break;
    }
    return nullptr;
}

// What Apply and ApplyRecords leave in Message for an outcome.
const char16_t* MessageOf(const druv::ApplyOutcome& outcome) {
    // Only a null text is replaced. kDeclined has a text of its own, so a declined run does not
    // get the general line.
    const char16_t* text = CDruvPatcher::OutcomeText(outcome);
    return text != nullptr ? text : kPatchingFailed;
}

}  // namespace

void CDruvPatcher::SetMessage(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The text is formatted whole before Message is touched, so an argument may point into Message
    // itself.
    const std::u16string text = FormatU16V(format, args);
    va_end(args);
    // One unit is kept for the NUL: of a 2,000-unit text 1,023 units are copied, and the NUL goes
    // to Message[1023].
    const std::size_t n =
        std::min<std::size_t>(text.size(), sizeof Message / sizeof Message[0] - 1);
    std::memcpy(Message, text.data(), n * sizeof(char16_t));
    Message[n] = 0;
}

const char16_t* CDruvPatcher::OutcomeText(const druv::ApplyOutcome& outcome) {
    using druv::ApplyStatus;
    switch (outcome.Status) {
        case ApplyStatus::kOk:
            return kSucceeded;
        case ApplyStatus::kDeclined:
            return u"";
        case ApplyStatus::kNegativeBase:
            return kNegativeBase;
        case ApplyStatus::kPatchNotOpened:
        case ApplyStatus::kPatchNotRegular:
        case ApplyStatus::kPatchNotLocated:
            return kPatchOpenFailed;
        case ApplyStatus::kTargetNotOpened:
        case ApplyStatus::kTargetNotRegular:
        case ApplyStatus::kTargetIsPatch:
        case ApplyStatus::kNotJournalsTarget:
        case ApplyStatus::kJournalFinished:
        case ApplyStatus::kNotCommittedTarget:
        case ApplyStatus::kLeftover:
            return kTargetOpenFailed;
        case ApplyStatus::kBadHeader: {
            const char16_t* text = HeaderMessage(outcome.Header);
            return text != nullptr ? text : kNotDruv;
        }
        case ApplyStatus::kBadRecordOffset:
            return kDamaged4;
        case ApplyStatus::kStreamNotSought:
            return kStreamSeekFailed;
        case ApplyStatus::kPatchNotRead:
            // A read that failed gets the text of the step it failed in, as a short read does.
            if (outcome.Header != druv::HeaderStatus::kOk) {
                const char16_t* text = HeaderMessage(outcome.Header);
                return text != nullptr ? text : kNotDruv;
            }
            [[fallthrough]];
        case ApplyStatus::kBadRecord: {
            const char16_t* text = RecordMessage(outcome.Record);
            return text != nullptr ? text : kDamaged8;
        }
        case ApplyStatus::kSizeRefused:
        case ApplyStatus::kResizeFailed:
        case ApplyStatus::kCutFailed:
            return kResizeFailed;
        case ApplyStatus::kUnseekable:
            return kTargetSeekFailed;
        case ApplyStatus::kWriteFailed:
        case ApplyStatus::kFlushFailed:
            return kWriteFailed;
        case ApplyStatus::kDamagedTrailer:
        case ApplyStatus::kPatchChanged:
        case ApplyStatus::kJournalCommitted:
        case ApplyStatus::kJournalExists:
        case ApplyStatus::kJournalNotWritten:
        case ApplyStatus::kJournalNotRemoved:
        case ApplyStatus::kTargetNotRead:
        case ApplyStatus::kNoMemory:
        case ApplyStatus::kNoRoom:
        case ApplyStatus::kCancelled:
            break;
    }
    return nullptr;
}

int CDruvPatcher::Apply(const char16_t* patchPath, const char16_t* targetPath,
                        std::int64_t baseOffset) {
    druv::ApplyJob job;
    job.PatchPath = patchPath;
    job.Base = baseOffset;
    job.TargetPath = targetPath;
    job.JournalPath = JournalPath;
    job.KeepJournal = KeepJournal;
    job.Journal = Journal;
    job.CheckCrc = CrcMismatch != nullptr;
    // The patcher's two callbacks, as the run asks and tells.
    class Events final : public druv::ApplyEvents {
      public:
        explicit Events(CDruvPatcher& patcher) : Patcher(patcher) {}
        bool GoOnAfterMismatch(const druv::CrcVerdict&) override {
            return Patcher.CrcMismatch(Patcher.CrcMismatchContext) != 0;
        }
        void Progress(druv::ApplyStage stage, std::uint64_t done, std::uint64_t) override {
            if (Patcher.Progress != nullptr && stage == druv::ApplyStage::kWriting)
                Patcher.Progress(Patcher.ProgressContext, static_cast<std::int64_t>(done));
        }

      private:
        CDruvPatcher& Patcher;
    } events(*this);
    const druv::ApplyOutcome outcome =
        druv::Apply(Files != nullptr ? *Files : SystemFileEffects(), job, &events, RecordBuffer);
    SystemError = outcome.SystemError;
    SetMessage(MessageOf(outcome));
    return outcome.Status == druv::ApplyStatus::kOk ? 1 : 0;
}

int CDruvPatcher::ApplyRecords(CVELK_IFile& patch, CVELK_IFile& target) {
    // The bare record loop: no file is opened, and its position reports go to Progress.
    class Events final : public druv::ApplyEvents {
      public:
        explicit Events(CDruvPatcher& patcher) : Patcher(patcher) {}
        void Progress(druv::ApplyStage, std::uint64_t done, std::uint64_t) override {
            if (Patcher.Progress != nullptr)
                Patcher.Progress(Patcher.ProgressContext, static_cast<std::int64_t>(done));
        }

      private:
        CDruvPatcher& Patcher;
    } events(*this);
    druv::ApplyJob job;
    job.RecordsPatch = &patch;
    job.RecordsTarget = &target;
    const druv::ApplyOutcome outcome =
        druv::Apply(Files != nullptr ? *Files : SystemFileEffects(), job, &events, RecordBuffer);
    if (outcome.Status == druv::ApplyStatus::kOk) return 1;
    SystemError = outcome.SystemError;
    SetMessage(MessageOf(outcome));
    return 0;
}
