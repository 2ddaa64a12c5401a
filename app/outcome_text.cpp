// The patch program's outcome texts beyond the applier's: the journal, the room, a damaged
// trailer, a cancel, and whether the target is still the original.
#include "app/outcome_text.h"

#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_patcher.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"

namespace {

const char16_t kDamaged9[] = u"补丁文件已损坏(9)";
const char16_t kCancelled[] = u"已取消打补丁";
const char16_t kJournalLeft[] = u"目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:\n%s";
const char16_t kJournalFailed[] = u"撤销文件写入失败:\n%s\n目标文件未改变";
const char16_t kTargetUnchanged[] = u"%s\n目标文件未改变";
const char16_t kSucceeded[] = u"打补丁成功";
const char16_t kRestoreFailed[] = u"恢复原文件失败,撤销文件保留在:\n%s";
const char16_t kNoRoom[] = u"磁盘容量不足,无法保存撤销文件(需要 %s 字节,可用 %s 字节):\n%s\n";
const char16_t kUnchanged[] = u"目标文件未改变";
const char16_t kNoJournal[] = u"无法在目标文件旁创建撤销文件:\n%s\n";
const char16_t kGoOnWithout[] = u"打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
const char16_t kTargetNotRead[] = u"读取目标文件失败:\n%s\n%s\n目标文件未改变";
const char16_t kNoMemory[] = u"内存不足\n目标文件未改变";
const char16_t kEarlierRemoved[] = u"\n已删除上次打补丁留下的无用撤销文件:\n%s";
const char16_t kEarlierLeftAlone[] = u"\n另一个文件的撤销文件未动,保留在:\n%s";
const char16_t kChanged[] = u"%s\n目标文件已改变,无法恢复原文件";
const char16_t kCutFailed[] =
    u"%s\n补丁已全部写入,只差把目标文件改到补丁后的大小:\n%s\n再对它打一次补丁即可完成";

// The box has always shown at most what the applier's buffer holds.
constexpr std::size_t kMaxUnits = 1023;

// The outcome's first line: the applier's text, or the program's where the applier has none.
const char16_t* Headline(const druv::ApplyOutcome& outcome) {
    if (const char16_t* text = CDruvPatcher::OutcomeText(outcome)) return text;
    return outcome.Status == druv::ApplyStatus::kCancelled ? kCancelled : kDamaged9;
}

std::u16string Worded(const druv::ApplyOutcome& outcome, const std::u16string& target) {
    const char16_t* journal = outcome.JournalPath.c_str();
    switch (outcome.Status) {
        case druv::ApplyStatus::kJournalExists:
            return FormatU16(kJournalLeft, journal);
        case druv::ApplyStatus::kJournalNotWritten:
        case druv::ApplyStatus::kJournalNotRemoved:
            return FormatU16(kJournalFailed, journal);
        case druv::ApplyStatus::kNoMemory:
            return kNoMemory;
        case druv::ApplyStatus::kTargetNotRead:
            return FormatU16(kTargetNotRead, target.c_str(),
                             Utf8ToUtf16(SystemErrorText(outcome.SystemError)).c_str());
        case druv::ApplyStatus::kNoRoom:
            return FormatU16(kNoRoom, GroupThousands(outcome.Needed).c_str(),
                             GroupThousands(outcome.Free).c_str(), journal) +
                   kUnchanged;
        case druv::ApplyStatus::kCutFailed:
            return FormatU16(kCutFailed, Headline(outcome), journal);
        default:
            break;
    }
    const char16_t* text = Headline(outcome);
    switch (outcome.After) {
        case druv::TargetAfter::kRestored:
            return FormatU16(kTargetUnchanged, text);
        case druv::TargetAfter::kRestoreFailed:
            return std::u16string(text) + u"\n" + FormatU16(kRestoreFailed, journal);
        case druv::TargetAfter::kUntouched:
            // Refused at the first change (a size the volume would not give): said as a rollback
            // would say it.
            if (outcome.Status == druv::ApplyStatus::kResizeFailed ||
                outcome.Status == druv::ApplyStatus::kWriteFailed ||
                outcome.Status == druv::ApplyStatus::kFlushFailed) {
                return FormatU16(kTargetUnchanged, text);
            }
            break;
        case druv::TargetAfter::kPartlyPatched:
            // Gone on without a journal: nothing can put the original back.
            return FormatU16(kChanged, text);
        case druv::TargetAfter::kCommitted:
            break;
    }
    return text;
}

// What the program says before the applier's words, if anything: success, nothing, or the
// journal that an earlier run left and that stays.
bool OwnWords(const druv::ApplyOutcome& outcome, std::u16string* text) {
    switch (outcome.Status) {
        case druv::ApplyStatus::kOk:
            *text = kSucceeded;
            return true;
        case druv::ApplyStatus::kDeclined:
            text->clear();
            return true;
        case druv::ApplyStatus::kCancelled:
            if (outcome.After == druv::TargetAfter::kUntouched) {
                text->clear();
                return true;
            }
            if (outcome.After == druv::TargetAfter::kRestoreFailed) {
                *text = FormatU16(kRestoreFailed, outcome.JournalPath.c_str());
                return true;
            }
            break;
        default:
            break;
    }
    // A restore from an earlier run's journal that failed, or whose journal could not be
    // removed, and an earlier run's journal that could not be removed once it was finished.
    if (outcome.Part == druv::ApplyPart::kRestore ||
        (outcome.Part == druv::ApplyPart::kFinish &&
         outcome.Status == druv::ApplyStatus::kJournalNotRemoved)) {
        *text = FormatU16(kRestoreFailed, outcome.JournalPath.c_str());
        return true;
    }
    return false;
}

}  // namespace

std::u16string OutcomeBoxText(const druv::ApplyOutcome& outcome, const std::u16string& target) {
    std::u16string text;
    if (!OwnWords(outcome, &text)) text = Worded(outcome, target);
    // What an earlier run left and this one removed or left alone, named in the same box.
    if (!outcome.EarlierRemoved.empty())
        text += FormatU16(kEarlierRemoved, outcome.EarlierRemoved.c_str());
    if (!outcome.EarlierLeftAlone.empty())
        text += FormatU16(kEarlierLeftAlone, outcome.EarlierLeftAlone.c_str());
    if (!text.empty() && text[0] == u'\n') text.erase(0, 1);
    if (text.size() > kMaxUnits) text.resize(kMaxUnits);
    return text;
}

std::u16string NoJournalQuestion(const std::u16string& journal) {
    return FormatU16(kNoJournal, journal.c_str()) + kGoOnWithout;
}

std::u16string NoRoomQuestion(std::uint64_t needed, std::uint64_t free,
                              const std::u16string& journal) {
    return FormatU16(kNoRoom, GroupThousands(needed).c_str(), GroupThousands(free).c_str(),
                     journal.c_str()) +
           kGoOnWithout;
}
