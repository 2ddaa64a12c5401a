// The patch program's wording of an outcome: the applier's texts and the program's own for the
// journal, the room, a damaged trailer and a cancel, then the system's cause, then what became of
// the target and of the journal as the engine says it.
#include "app/outcome_text.h"

#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_failure.h"
#include "patch/druv_journal.h"
#include "patch/druv_patcher.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"

namespace {

const char16_t kDamaged9[] = u"补丁文件已损坏(9)";
const char16_t kCancelled[] = u"已取消打补丁";
const char16_t kJournalLeft[] = u"目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:\n%s";
const char16_t kJournalFailed[] = u"撤销文件写入失败:\n%s";
const char16_t kSucceeded[] = u"打补丁成功";
const char16_t kRestored[] = u"已恢复原文件";
const char16_t kRestoreFailed[] = u"恢复原文件失败,撤销文件保留在:\n%s";
const char16_t kNoRoom[] = u"磁盘容量不足,无法保存撤销文件(需要 %s 字节,可用 %s 字节):\n%s\n";
const char16_t kUnchanged[] = u"目标文件未改变";
const char16_t kNoJournal[] = u"无法在目标文件旁创建撤销文件:\n%s\n";
const char16_t kGoOnWithout[] = u"打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
const char16_t kTargetNotRead[] = u"读取目标文件失败:\n%s";
const char16_t kNoMemory[] = u"内存不足";
const char16_t kNotCut[] =
    u"补丁已全部写入,只差把目标文件改到补丁后的大小:\n%s\n再对它打一次补丁即可完成";
const char16_t kChanged[] = u"目标文件已改变,无法恢复原文件";
const char16_t kEarlierFinished[] = u"上次打补丁已经完成,目标文件已打好补丁";
const char16_t kRestoredOnly[] = u"已恢复原文件,这次没有打补丁";
const char16_t kLeftBehind[] = u"撤销文件已经没有用了,但无法删除:\n%s";
const char16_t kEarlierRemoved[] = u"已删除上次打补丁留下的无用撤销文件:\n%s";
const char16_t kEarlierLeftAlone[] = u"另一个文件的撤销文件未动,保留在:\n%s";

// The box has always shown at most what the applier's buffer holds.
constexpr std::size_t kMaxUnits = 1023;

std::u16string Cause(std::uint32_t code) {
    return Utf8ToUtf16(SystemErrorText(code));
}

// The failure's first lines: the applier's text, or the program's where the applier has none.
// The program's own texts name the file the failure is about (the applier's name none).
std::u16string Headline(const druv::ApplyOutcome& outcome, const std::u16string& target) {
    const char16_t* named = druv::FileOfFailure(outcome) == druv::FailedFile::kJournal
                                ? outcome.JournalPath.c_str()
                                : target.c_str();
    switch (outcome.Status) {
        case druv::ApplyStatus::kJournalExists:
            return FormatU16(kJournalLeft, named);
        case druv::ApplyStatus::kJournalNotWritten:
            return FormatU16(kJournalFailed, named);
        case druv::ApplyStatus::kNoMemory:
            return kNoMemory;
        case druv::ApplyStatus::kTargetNotRead:
            return FormatU16(kTargetNotRead, named);
        case druv::ApplyStatus::kNoRoom: {
            std::u16string text = FormatU16(kNoRoom, GroupThousands(outcome.Needed).c_str(),
                                            GroupThousands(outcome.Free).c_str(), named);
            text.pop_back();
            return text;
        }
        case druv::ApplyStatus::kCancelled:
            return kCancelled;
        default:
            break;
    }
    const char16_t* text = CDruvPatcher::OutcomeText(outcome);
    return text != nullptr ? text : kDamaged9;
}

// The system's words for why the run failed, where it gave any: a journal held by a run under way
// stops this one as a file another program holds would.
std::uint32_t CauseCode(const druv::ApplyOutcome& outcome) {
    if (outcome.SystemError != 0) return outcome.SystemError;
    if (outcome.Status == druv::ApplyStatus::kLeftover &&
        outcome.Left.State == druv::JournalState::kInUse)
        return ERROR_SHARING_VIOLATION;
    return 0;
}

// Whether a failure that left the target untouched says so: those that could have changed it.
bool SaysUntouched(druv::ApplyStatus status) {
    switch (status) {
        case druv::ApplyStatus::kResizeFailed:
        case druv::ApplyStatus::kWriteFailed:
        case druv::ApplyStatus::kFlushFailed:
        case druv::ApplyStatus::kJournalNotWritten:
        case druv::ApplyStatus::kNoMemory:
        case druv::ApplyStatus::kTargetNotRead:
        case druv::ApplyStatus::kNoRoom:
            return true;
        default:
            return false;
    }
}

void AddLine(std::u16string* text, const std::u16string& line) {
    if (!text->empty()) *text += u"\n";
    *text += line;
}

// A journal that stays though nothing needs it: a note, with the system's cause.
void AddLeftBehind(const druv::ApplyOutcome& outcome, std::u16string* text) {
    if (outcome.Journal != druv::JournalFate::kLeftBehind) return;
    AddLine(text, FormatU16(kLeftBehind, outcome.JournalPath.c_str()));
    if (outcome.JournalError != 0) AddLine(text, Cause(outcome.JournalError));
}

std::u16string Worded(const druv::ApplyOutcome& outcome, const std::u16string& target) {
    using druv::TargetFate;
    std::u16string text;
    switch (outcome.Status) {
        case druv::ApplyStatus::kDeclined:
            return text;
        case druv::ApplyStatus::kOk:
            // A journal left behind after a good run is a note on the success.
            text = outcome.Target == TargetFate::kOriginal ? kRestored : kSucceeded;
            AddLeftBehind(outcome, &text);
            return text;
        case druv::ApplyStatus::kJournalNotRemoved:
            // What an earlier run left did its work, and this run's own apply did not follow.
            text = outcome.Part == druv::ApplyPart::kFinish ? kEarlierFinished : kRestoredOnly;
            AddLeftBehind(outcome, &text);
            return text;
        case druv::ApplyStatus::kCancelled:
            // Stopped before anything changed: nothing to say.
            if (outcome.Target == TargetFate::kUntouched &&
                outcome.Journal != druv::JournalFate::kLeftBehind)
                return text;
            break;
        default:
            break;
    }
    const std::uint32_t cause = CauseCode(outcome);
    if (outcome.Part == druv::ApplyPart::kRestore && outcome.Journal == druv::JournalFate::kKept) {
        // The restore of an earlier run's journal is what failed; the journal stays.
        text = FormatU16(kRestoreFailed, outcome.JournalPath.c_str());
        AddLine(&text, cause != 0 ? Cause(cause) : Headline(outcome, target));
        return text;
    }
    text = Headline(outcome, target);
    if (cause != 0) AddLine(&text, Cause(cause));
    switch (outcome.Target) {
        case TargetFate::kUntouched:
            if (SaysUntouched(outcome.Status)) AddLine(&text, kUnchanged);
            break;
        case TargetFate::kOriginal:
            AddLine(&text, kUnchanged);
            break;
        case TargetFate::kPartlyPatched:
            AddLine(&text, outcome.Journal == druv::JournalFate::kKept
                               ? FormatU16(kRestoreFailed, outcome.JournalPath.c_str())
                               : std::u16string(kChanged));
            break;
        case TargetFate::kNotCut:
            AddLine(&text, FormatU16(kNotCut, target.c_str()));
            break;
        case TargetFate::kPatched:
            break;
    }
    AddLeftBehind(outcome, &text);
    return text;
}

}  // namespace

std::u16string OutcomeBoxText(const druv::ApplyOutcome& outcome, const std::u16string& target) {
    std::u16string text = Worded(outcome, target);
    // What an earlier run left and this one removed or left alone, named in the same box.
    if (!outcome.EarlierRemoved.empty())
        AddLine(&text, FormatU16(kEarlierRemoved, outcome.EarlierRemoved.c_str()));
    if (!outcome.EarlierLeftAlone.empty())
        AddLine(&text, FormatU16(kEarlierLeftAlone, outcome.EarlierLeftAlone.c_str()));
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
