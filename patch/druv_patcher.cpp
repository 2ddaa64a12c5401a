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

const char16_t kNegativeBase[] = u"基础地址不能小于0";
const char16_t kPatchOpenFailed[] = u"补丁文件打开失败";
const char16_t kTargetOpenFailed[] = u"目标文件打开失败";
const char16_t kNotDruv[] = u"非法的DRUV补丁文件";
const char16_t kOldVersion[] = u"暂不支持老版本的DRUV补丁文件";
const char16_t kUnknownVersion[] = u"未知版本的DRUV补丁文件";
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
const char16_t kCancelled[] = u"已取消打补丁";
// Safe apply: a damaged trailer, the journal, and what became of the target after a failure.
const char16_t kDamaged9[] = u"补丁文件已损坏(9)";
const char16_t kJournalLeft[] = u"目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:\n%s";
const char16_t kJournalFailed[] = u"撤销文件写入失败:\n%s\n目标文件未改变";
const char16_t kTargetUnchanged[] = u"%s\n目标文件未改变";
const char16_t kRollbackFailed[] = u"%s\n恢复原文件失败,撤销文件保留在:\n%s";
// Room for the journal, the target read for it, and the cut after a committed run.
const char16_t kNoRoom[] =
    u"磁盘容量不足,无法保存撤销文件(需要 %s 字节,可用 %s 字节):\n%s\n目标文件未改变";
const char16_t kTargetNotRead[] = u"读取目标文件失败:\n%s\n%s\n目标文件未改变";
const char16_t kNoMemory[] = u"内存不足\n目标文件未改变";
const char16_t kCutFailed[] =
    u"%s\n补丁已全部写入,只差把目标文件改到补丁后的大小:\n%s\n再对它打一次补丁即可完成";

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

// One text for each outcome, as the applier has always worded it.
const char16_t* OutcomeText(const druv::ApplyOutcome& outcome) {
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
        case ApplyStatus::kBadHeader:
            return HeaderMessage(outcome.Header);
        case ApplyStatus::kBadRecordOffset:
            return kDamaged4;
        case ApplyStatus::kStreamNotSought:
            return kStreamSeekFailed;
        case ApplyStatus::kDamagedTrailer:
        case ApplyStatus::kPatchChanged:
        case ApplyStatus::kJournalCommitted:
            return kDamaged9;
        case ApplyStatus::kBadRecord:
        case ApplyStatus::kPatchNotRead: {
            const char16_t* text = RecordMessage(outcome.Record);
            return text != nullptr ? text : kDamaged8;
        }
        case ApplyStatus::kJournalExists:
            return kJournalLeft;
        case ApplyStatus::kJournalNotWritten:
        case ApplyStatus::kJournalNotRemoved:
            return kJournalFailed;
        case ApplyStatus::kTargetNotRead:
            return kTargetNotRead;
        case ApplyStatus::kNoMemory:
            return kNoMemory;
        case ApplyStatus::kNoRoom:
            return kNoRoom;
        case ApplyStatus::kSizeRefused:
        case ApplyStatus::kResizeFailed:
        case ApplyStatus::kCutFailed:
            return kResizeFailed;
        case ApplyStatus::kUnseekable:
            return kTargetSeekFailed;
        case ApplyStatus::kWriteFailed:
        case ApplyStatus::kFlushFailed:
            return kWriteFailed;
        case ApplyStatus::kCancelled:
            return kCancelled;
    }
    return kWriteFailed;
}

}  // namespace

void CDruvPatcher::SetMessage(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::u16string text = FormatU16V(format, args);
    va_end(args);
    const std::size_t n =
        std::min<std::size_t>(text.size(), sizeof Message / sizeof Message[0] - 1);
    std::memcpy(Message, text.data(), n * sizeof(char16_t));
    Message[n] = 0;
}

void CDruvPatcher::SetOutcomeMessage(const druv::ApplyOutcome& outcome) {
    const char16_t* text = OutcomeText(outcome);
    const char16_t* journal = outcome.JournalPath.c_str();
    switch (outcome.Status) {
        case druv::ApplyStatus::kJournalExists:
        case druv::ApplyStatus::kJournalNotWritten:
        case druv::ApplyStatus::kJournalNotRemoved:
            SetMessage(text, journal);
            return;
        case druv::ApplyStatus::kNoMemory:
            SetMessage(u"%s", text);
            return;
        case druv::ApplyStatus::kTargetNotRead:
            SetMessage(text, TargetPath.c_str(),
                       Utf8ToUtf16(SystemErrorText(outcome.SystemError)).c_str());
            return;
        case druv::ApplyStatus::kNoRoom:
            SetMessage(text, GroupThousands(outcome.Needed).c_str(),
                       GroupThousands(outcome.Free).c_str(), journal);
            return;
        case druv::ApplyStatus::kCutFailed:
            SetMessage(kCutFailed, text, journal);
            return;
        default:
            break;
    }
    switch (outcome.After) {
        case druv::TargetAfter::kRestored:
            SetMessage(kTargetUnchanged, text);
            return;
        case druv::TargetAfter::kRestoreFailed:
            SetMessage(kRollbackFailed, text, journal);
            return;
        case druv::TargetAfter::kUntouched:
            // Refused at the first change (a size the volume would not give): said as a rollback
            // would say it.
            if (outcome.Status == druv::ApplyStatus::kResizeFailed ||
                outcome.Status == druv::ApplyStatus::kWriteFailed ||
                outcome.Status == druv::ApplyStatus::kFlushFailed) {
                SetMessage(kTargetUnchanged, text);
                return;
            }
            break;
        case druv::TargetAfter::kPartlyPatched:
        case druv::TargetAfter::kCommitted:
            break;
    }
    SetMessage(u"%s", text);
}

int CDruvPatcher::Apply(const char16_t* patchPath, const char16_t* targetPath,
                        std::int64_t baseOffset) {
    druv::ApplyJob job;
    job.PatchPath = patchPath;
    job.Base = baseOffset;
    job.TargetPath = targetPath;
    TargetPath = targetPath;
    job.JournalPath = JournalPath;
    job.KeepJournal = KeepJournal;
    job.NoJournal = NoJournal;
    job.JournalDescription = druv::JournalDescriptionFor(targetPath);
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
    const druv::ApplyOutcome outcome = druv::ApplyPatch(
        Files != nullptr ? *Files : SystemFileEffects(), job, &events, RecordBuffer);
    SystemError = outcome.SystemError;
    SetOutcomeMessage(outcome);
    return outcome.Status == druv::ApplyStatus::kOk ? 1 : 0;
}

int CDruvPatcher::ApplyRecords(CVELK_IFile& patch, CVELK_IFile& target) {
    const druv::ApplyOutcome outcome =
        druv::WriteRecords(patch, target, RecordBuffer, Progress, ProgressContext);
    if (outcome.Status == druv::ApplyStatus::kOk) return 1;
    SystemError = outcome.SystemError;
    SetOutcomeMessage(outcome);
    return 0;
}
