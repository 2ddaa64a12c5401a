// The patch program's box text for each kind of outcome: the applier's texts where it has them,
// the program's own for the journal, the room, a damaged trailer, a cancel and the target's state.
#include "app/outcome_text.h"

#include <gtest/gtest.h>

#include <string>

#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "platform/utf16.h"

namespace {

using druv::ApplyStatus;
using druv::TargetAfter;

// The target's path is the front part of the journal's, so finding kTarget in a box would also
// succeed where only the journal is named. Finding kJournal proves that the journal itself is
// named.
const std::u16string kJournal = u"C:\\images\\disc.iso.druv-undo";
const std::u16string kTarget = u"C:\\images\\disc.iso";

// An outcome with the fates the engine gives it: the journal kept where the target needs it,
// removed after a rollback.
druv::ApplyOutcome Outcome(ApplyStatus status, TargetAfter after = TargetAfter::kUntouched) {
    // Only the fields that follow from the status and the target's state are filled here. Part,
    // Record, Needed, Free and the error codes keep their defaults, and a test that needs them
    // sets them afterwards.
    druv::ApplyOutcome outcome;
    outcome.Status = status;
    outcome.After = after;
    outcome.JournalPath = kJournal;
    // Success has to be decided before `after` is looked at: Outcome(kOk) leaves `after` at
    // kUntouched, and a fate taken from that would contradict a patched target.
    outcome.Target = status == ApplyStatus::kOk ? druv::TargetFate::kPatched : druv::FateOf(after);
    if (after == TargetAfter::kRestoreFailed || after == TargetAfter::kCommitted)
        outcome.Journal = druv::JournalFate::kKept;
    // kUntouched and kPartlyPatched meet neither condition, so the journal's fate stays at the
    // struct's default for them.
    if (after == TargetAfter::kRestored) outcome.Journal = druv::JournalFate::kRemoved;
    return outcome;
}

// Outcomes that need more than the helper gives are built first, then every box is compared whole,
// so the order of the lines and the line breaks count as much as the words.
TEST(OutcomeBoxText, WordsEachOutcome) {
    druv::ApplyOutcome badOpcode = Outcome(ApplyStatus::kBadRecord);
    badOpcode.Record = druv::RecordStatus::kBadOpcode;
    druv::ApplyOutcome unread = Outcome(ApplyStatus::kTargetNotRead);
    unread.SystemError = ERROR_WRITE_FAULT;
    // Both numbers are long enough to need grouping: 1234567 must come out as 1,234,567 and 1000
    // as 1,000.
    druv::ApplyOutcome noRoom = Outcome(ApplyStatus::kNoRoom);
    noRoom.Needed = 1234567;
    noRoom.Free = 1000;
    // After stays kUntouched here, so the part and both fates are set by hand. The part changes
    // the order of the lines: with kRestore the failed restore opens the box, while a rollback
    // that fails in the run itself is named last.
    druv::ApplyOutcome restoreFailed = Outcome(ApplyStatus::kWriteFailed);
    restoreFailed.Part = druv::ApplyPart::kRestore;
    restoreFailed.Target = druv::TargetFate::kPartlyPatched;
    restoreFailed.Journal = druv::JournalFate::kKept;
    // This and restoredKept share one status. Only the part and the fates tell a finished patch
    // from a restored original, and the first line of the box has to follow them.
    druv::ApplyOutcome finishedKept = Outcome(ApplyStatus::kJournalNotRemoved);
    finishedKept.Part = druv::ApplyPart::kFinish;
    finishedKept.Target = druv::TargetFate::kPatched;
    finishedKept.Journal = druv::JournalFate::kLeftBehind;
    druv::ApplyOutcome restoredKept = Outcome(ApplyStatus::kJournalNotRemoved);
    restoredKept.Part = druv::ApplyPart::kRestore;
    restoredKept.Target = druv::TargetFate::kOriginal;
    restoredKept.Journal = druv::JournalFate::kLeftBehind;
    druv::ApplyOutcome okKept = Outcome(ApplyStatus::kOk);
    okKept.Journal = druv::JournalFate::kLeftBehind;
    // Against okKept only the journal's fate and error differ, which must swap the note about a
    // useless journal for the one about another file at its name. The error adds no words to the
    // expected box.
    druv::ApplyOutcome okMoved = Outcome(ApplyStatus::kOk);
    okMoved.Journal = druv::JournalFate::kDisplaced;
    okMoved.JournalError = ERROR_FILE_NOT_FOUND;
    druv::ApplyOutcome restoredMoved = restoredKept;
    restoredMoved.Journal = druv::JournalFate::kDisplaced;
    restoredMoved.JournalError = ERROR_FILE_NOT_FOUND;
    const struct {
        const char* Name;
        druv::ApplyOutcome Given;
        std::u16string Box;
    } cases[] = {
        {"success", Outcome(ApplyStatus::kOk), u"打补丁成功"},
        {"declined", Outcome(ApplyStatus::kDeclined), u""},
        {"cancelled before anything changed", Outcome(ApplyStatus::kCancelled), u""},
        {"cancelled, the rollback failed",
         Outcome(ApplyStatus::kCancelled, TargetAfter::kRestoreFailed),
         u"已取消打补丁\n恢复原文件失败,撤销文件保留在:\n" + kJournal},
        {"a restore from an earlier run's journal that failed", restoreFailed,
         u"恢复原文件失败,撤销文件保留在:\n" + kJournal + u"\n打补丁失败\n写数据失败失败"},
        // A journal left behind by what did its work is a note, never a failed restore.
        {"a finished run's journal not removed", finishedKept,
         u"上次打补丁已经完成,目标文件已打好补丁\n撤销文件已经没有用了,但无法删除:\n" + kJournal},
        {"a restored run's journal not removed", restoredKept,
         u"已恢复原文件,这次没有打补丁\n撤销文件已经没有用了,但无法删除:\n" + kJournal},
        {"success, the journal not removed", okKept,
         u"打补丁成功\n撤销文件已经没有用了,但无法删除:\n" + kJournal},
        // One moved off its name meanwhile: what is there now is named as not the journal.
        {"success, the journal moved off its name", okMoved,
         u"打补丁成功\n撤销文件已不在原处,这个名称下现在的文件不是它,没有动:\n" + kJournal},
        {"a restored run's journal moved off its name", restoredMoved,
         u"已恢复原文件,这次没有打补丁\n撤销文件已不在原处,这个名称下现在的文件不是它,没有动:\n" +
             kJournal},
        {"the applier's text alone", badOpcode, u"非法的DRUV补丁文件(2)"},
        {"the applier's text, the target restored",
         Outcome(ApplyStatus::kUnseekable, TargetAfter::kRestored),
         u"打补丁失败\n设置ROM文件位置失败\n目标文件未改变"},
        {"a resize refused at the first change", Outcome(ApplyStatus::kResizeFailed),
         u"改变文件大小失败,可能是磁盘容量不足\n目标文件未改变"},
        {"a size no file can have", Outcome(ApplyStatus::kSizeRefused),
         u"改变文件大小失败,可能是磁盘容量不足"},
        {"a write without a journal",
         Outcome(ApplyStatus::kWriteFailed, TargetAfter::kPartlyPatched),
         u"打补丁失败\n写数据失败失败\n目标文件已改变,无法恢复原文件"},
        {"a failed rollback", Outcome(ApplyStatus::kWriteFailed, TargetAfter::kRestoreFailed),
         u"打补丁失败\n写数据失败失败\n恢复原文件失败,撤销文件保留在:\n" + kJournal},
        {"a damaged trailer", Outcome(ApplyStatus::kDamagedTrailer), u"补丁文件已损坏(9)"},
        {"the patch changed during the run",
         Outcome(ApplyStatus::kPatchChanged, TargetAfter::kRestored),
         u"补丁文件已损坏(9)\n目标文件未改变"},
        {"cancelled while writing", Outcome(ApplyStatus::kCancelled, TargetAfter::kRestored),
         u"已取消打补丁\n目标文件未改变"},
        {"a journal left", Outcome(ApplyStatus::kJournalExists),
         u"目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:\n" + kJournal},
        {"the journal not written", Outcome(ApplyStatus::kJournalNotWritten),
         u"撤销文件写入失败:\n" + kJournal + u"\n目标文件未改变"},
        {"the target not read", unread,
         u"读取目标文件失败:\n" + kTarget + u"\n" +
             Utf8ToUtf16(SystemErrorText(ERROR_WRITE_FAULT)) + u"\n目标文件未改变"},
        {"no memory", Outcome(ApplyStatus::kNoMemory), u"内存不足\n目标文件未改变"},
        {"no room", noRoom,
         u"磁盘容量不足,无法保存撤销文件(需要 1,234,567 字节,可用 1,000 字节):\n" + kJournal +
             u"\n目标文件未改变"},
        {"the cut after the committed mark",
         Outcome(ApplyStatus::kCutFailed, TargetAfter::kCommitted),
         u"改变文件大小失败,可能是磁盘容量不足\n补丁已全部写入,只差把目标文件改到补丁后的大小:\n" +
             kTarget + u"\n再对它打一次补丁即可完成"},
    };
    // EXPECT lets the loop go on after a mismatch, and the case's name tells which box was wrong.
    // The target's path is passed in separately, while the journal's comes from the outcome.
    for (const auto& c : cases) {
        EXPECT_EQ(OutcomeBoxText(c.Given, kTarget), c.Box) << c.Name;
    }
}

TEST(OutcomeBoxText, AsksWhetherToGoOnWithoutAJournal) {
    EXPECT_EQ(NoJournalQuestion(kJournal),
              u"无法在目标文件旁创建撤销文件:\n" + kJournal +
                  u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?");
    // The bytes needed come before the bytes free. Swapped arguments would still compile, but
    // would show 1,000 as needed.
    EXPECT_EQ(NoRoomQuestion(1234567, 1000, kJournal),
              u"磁盘容量不足,无法保存撤销文件(需要 1,234,567 字节,可用 1,000 字节):\n" + kJournal +
                  u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?");
}

TEST(OutcomeBoxText, IsCutAt1023Units) {
    // This status puts the journal's path last in its box, so an overlong path is what gets cut
    // and the sentence before it survives.
    druv::ApplyOutcome outcome = Outcome(ApplyStatus::kJournalExists);
    // The path alone has 3 + 2000 = 2003 units, well past the limit whatever text stands before
    // it.
    outcome.JournalPath = u"C:\\" + std::u16string(2000, u'j');
    const std::u16string box = OutcomeBoxText(outcome, kTarget);
    // size() counts UTF-16 units, not characters or bytes.
    EXPECT_EQ(box.size(), 1023u);
    EXPECT_EQ(box.substr(0, 20), u"目标文件有上次未完成的补丁留下的撤销文件");
}

}  // namespace

namespace {

// What an earlier run left and this run removed or left alone is named in the same box; a run
// that went on without a journal and failed says that the target changed.
TEST(OutcomeBoxText, NamesWhatAnEarlierRunLeftAndATargetThatChanged) {
    druv::ApplyOutcome removed = Outcome(ApplyStatus::kOk);
    // A plain success names no journal, so the path can reach the box only through this field,
    // although JournalPath holds the same text.
    removed.EarlierRemoved = kJournal;
    const std::u16string ok = OutcomeBoxText(removed, kTarget);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // success line must come before the note on the removal.
    EXPECT_EQ(ok.rfind(u"打补丁成功", 0), 0u) << Utf16ToUtf8(ok);
    EXPECT_NE(ok.find(u"已删除上次打补丁留下的无用撤销文件:\n" + kJournal), std::u16string::npos);
    druv::ApplyOutcome alone = Outcome(ApplyStatus::kOk);
    alone.EarlierLeftAlone = kJournal;
    EXPECT_NE(OutcomeBoxText(alone, kTarget).find(kJournal), std::u16string::npos);
    // Declined after the removal: the box names the removal alone.
    druv::ApplyOutcome declined = Outcome(ApplyStatus::kDeclined);
    declined.EarlierRemoved = kJournal;
    EXPECT_EQ(OutcomeBoxText(declined, kTarget).rfind(u"已删除", 0), 0u);
    // The two checks belong together: finding that the target changed would not rule out a later
    // line saying that it did not.
    const std::u16string changed =
        OutcomeBoxText(Outcome(ApplyStatus::kWriteFailed, TargetAfter::kPartlyPatched), kTarget);
    EXPECT_NE(changed.find(u"目标文件已改变"), std::u16string::npos) << Utf16ToUtf8(changed);
    EXPECT_EQ(changed.find(u"未改变"), std::u16string::npos) << Utf16ToUtf8(changed);
}

}  // namespace
