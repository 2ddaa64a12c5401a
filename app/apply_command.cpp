// The apply command: choose the target, then on a thread of its own look at what an earlier run
// left, check, journal and write, while the dialog asks the run's questions, shows the stage and
// can cancel.
#include "app/app_state.h"
#include "app/outcome_text.h"
#include "app/resource.h"
#include "file/file_effects.h"
#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_journal.h"
#include "platform/thread.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "ui/progress_post.h"
#include "ui/velk_file_dialog.h"

#include <commctrl.h>

#ifdef DRUV_PATCH_PAUSING
#include "app/slow_files.h"
#include "ui/test_event_name.h"
#include "ui/test_pause.h"
#endif

#include <atomic>
#include <memory>
#include <string>

namespace {

// From the run's thread to the dialog: the stage (wParam) and its progress in thousandths.
constexpr UINT kProgressMessage = WM_APP + 1;
// Sent, so the run waits for the answer, asked on the dialog's thread: which question wParam says.
// The reply is the answer to this question alone: 1 for 是, 0 for 否 and for a question never
// shown (one that came after 取消 or a confirmed exit).
constexpr UINT kAskMessage = WM_APP + 2;
enum Question : WPARAM { kAskCrc, kAskRoom, kAskNoJournal, kAskRestore };
// The run numbered wParam is over; its outcome waits in gRun.
constexpr UINT kDoneMessage = WM_APP + 3;
// Sent at the run's last chance to stop (ApplyEvents::LastStop): 取消 is withdrawn on the
// dialog's thread, where it is pressed, and the reply says whether it was pressed before that.
constexpr UINT kLastStopMessage = WM_APP + 4;

constexpr int kPermille = 1000;

const char16_t kCrcQuestion[] = u"目标文件没有通过CRC32验证，要继续打补丁吗?";
const char16_t kRecoverQuestion[] = u"上次打补丁没有完成,目标文件只改了一部分。\n要先恢复原文件吗?";
// After a kill that followed the last record: every byte is written, only the end was left.
const char16_t kRecoverWrittenQuestion[] =
    u"上次打补丁没有完成,但目标文件已经全部改好。\n要先恢复原文件吗?";
const char16_t kNotStarted[] = u"无法开始打补丁\n%s";

const char16_t* const kStageTexts[] = {u"正在校验CRC32…", u"正在保存撤销文件…", u"正在打补丁…",
                                       u"正在恢复原文件…"};

int Box(HWND dialog, const std::u16string& text, UINT buttons = MB_OK) {
    return MessageBoxW(dialog, AsWide(text.c_str()), AsWide(gCaption), buttons);
}

// One run: everything its thread needs, copied from the dialog's strings before it starts.
struct Run {
    HWND Dialog = nullptr;
    WPARAM Number = 0;  // tells its end from an earlier run's
    std::u16string Program;
    std::int64_t Base = 0;
    std::u16string Target;  // as the user chose it
    bool NoJournal = false;
    std::atomic<bool> CancelAsked{false};
    // Set on the dialog's thread at the run's last chance to stop: 取消 stays withdrawn.
    bool StopsOver = false;
    bool Declined = false;     // a question was answered 否: the run ends with nothing to say
    std::uint64_t Needed = 0;  // what the room question says
    std::uint64_t Free = 0;
    std::u16string Journal;  // the journal a question names, as the user knows it
    bool Written = false;    // the restore question's target holds the whole result already
    CProgressPost Posted;    // the last progress posted
#ifdef DRUV_PATCH_PAUSING
    int PauseStage = -1;  // the stage TestPauseInStage counts thirds of, and how many it passed
    int PauseThirds = 0;
    std::uint64_t PauseDone = 0;
#endif
    druv::ApplyOutcome Outcome;
    std::unique_ptr<unsigned char[]> RecordBuffer =
        std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
};

std::unique_ptr<Run> gRun;
CThread gThread;
bool gCloseWhenDone = false;
WPARAM gRuns = 0;
// From the command to the end of its run; the chooser has no owner window, so the main dialog
// stays usable while it is open and its apply button can arrive again: that command is ignored.
bool gBusy = false;

#ifdef DRUV_PATCH_PAUSING
// The test build holds the run at its pause points while a driver asks it to (ui/test_pause.h):
// "druv-e2e" inside each stage, "druv-e2e-ask" before each question, "druv-e2e-end" at the last
// chance to stop. Inside a stage, at its first report past a third and past two thirds of it: two
// pauses a stage however often the stage reports.
void TestPauseInStage(Run* run, druv::ApplyStage stage, std::uint64_t done, std::uint64_t total) {
    if (static_cast<int>(stage) != run->PauseStage || done < run->PauseDone) {
        run->PauseStage = static_cast<int>(stage);
        run->PauseThirds = 0;
    }
    run->PauseDone = done;
    if (done == 0 || done >= total) return;
    const int thirds = static_cast<int>(done * 3 / total);
    if (thirds <= run->PauseThirds) return;
    run->PauseThirds = thirds;
    TestPause(u"druv-e2e");
}
#endif

void Report(Run* run, druv::ApplyStage stage, std::uint64_t done, std::uint64_t total) {
    const int permille = CProgressPost::Thousandths(done, total);
    if (run->Posted.Changed(static_cast<int>(stage), permille))
        PostMessageW(run->Dialog, kProgressMessage, static_cast<WPARAM>(stage), permille);
#ifdef DRUV_PATCH_PAUSING
    TestPauseInStage(run, stage, done, total);
#endif
}

// The program's part in the run: each question shown by the dialog while the run waits, the
// stage and its progress posted, and the cancel button's wish.
class RunEvents final : public druv::ApplyEvents {
  public:
    explicit RunEvents(Run& run) : R(run) {}

    // A mismatch (a target that cannot be read counts as CRC32 0) asks whether to go on.
    bool GoOnAfterMismatch(const druv::CrcVerdict&) override { return Ask(kAskCrc); }
    bool GoOnWithoutJournal(const druv::JournalVerdict& verdict) override {
        R.Needed = verdict.Needed;
        R.Free = verdict.Free;
        R.Journal = ShownPathForm(verdict.JournalPath);
        return Ask(verdict.Why == druv::JournalWant::kNoRoom ? kAskRoom : kAskNoJournal);
    }
    bool RestoreFirst(const druv::FoundJournal& left) override {
        R.Written = left.TargetWritten;
        return Ask(kAskRestore);
    }
    void Progress(druv::ApplyStage stage, std::uint64_t done, std::uint64_t total) override {
        Report(&R, stage, done, total);
    }
    bool Stop() override { return R.CancelAsked.load(); }
    bool LastStop() override {
#ifdef DRUV_PATCH_PAUSING
        TestPause(u"druv-e2e-end");
#endif
        return SendMessageW(R.Dialog, kLastStopMessage, 0, 0) != 0;
    }

  private:
    // The dialog decides, on its own thread, where 取消 is pressed: a question that comes after
    // it is never shown and counts as 否, and the run ends with nothing written and nothing more
    // to say.
    bool Ask(Question question) {
#ifdef DRUV_PATCH_PAUSING
        TestPause(u"druv-e2e-ask");
#endif
        const bool yes = SendMessageW(R.Dialog, kAskMessage, question, 0) != 0;
        if (!yes) R.Declined = true;
        return yes;
    }
    Run& R;
};

void RunThread(void* parameter) {
    Run& run = *static_cast<Run*>(parameter);
    // The system's own form of each path, past MAX_PATH too.
    const std::u16string target = SystemPathForm(run.Target);
    const std::u16string journal = SystemPathForm(druv::JournalPathFor(run.Target.c_str()));
    const std::u16string spare = SystemPathForm(druv::SpareJournalPathFor(run.Target.c_str()));
    druv::ApplyJob job;
    job.PatchPath = run.Program.c_str();
    job.Base = run.Base;
    job.TargetPath = target.c_str();
    job.JournalPath = journal.c_str();
    job.SparePath = spare.c_str();
    job.CheckCrc = true;
    job.JournalDescription = druv::JournalDescriptionFor(run.Target.c_str());
    RunEvents events(run);
#ifdef DRUV_PATCH_PAUSING
    CFileEffects& files = CSlowFiles::ForRun();
#else
    CFileEffects& files = SystemFileEffects();
#endif
    run.Outcome = druv::ApplyToTarget(files, job, &events, run.RecordBuffer.get());
    PostMessageW(run.Dialog, kDoneMessage, run.Number, 0);
}

// ---- the run's row ----

// Dialog units, as the template counts them: the row below the template's bottom edge (114).
constexpr int kRowHeight = 20;
const struct {
    int Id;
    const wchar_t* Class;
    DWORD Style;
    RECT Place;  // left, top, right, bottom
} kRowControls[] = {
    {IDC_RUN_STAGE, L"Static", SS_LEFT | SS_CENTERIMAGE, {7, 117, 86, 129}},
    {IDC_RUN_PROGRESS, PROGRESS_CLASSW, 0, {88, 117, 164, 129}},
    {IDC_RUN_CANCEL, L"Button", WS_TABSTOP | BS_PUSHBUTTON, {168, 116, 218, 130}},
};

int RowPixels(HWND dialog) {
    RECT row = {0, 0, 0, kRowHeight};
    MapDialogRect(dialog, &row);
    return row.bottom;
}

void ShowRow(HWND dialog, bool shown) {
    RECT frame;
    GetWindowRect(dialog, &frame);
    const int grow = shown ? RowPixels(dialog) : -RowPixels(dialog);
    SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + grow,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (const auto& control : kRowControls)
        ShowWindow(GetDlgItem(dialog, control.Id), shown ? SW_SHOW : SW_HIDE);
}

void SetRunning(HWND dialog, bool running) {
    EnableWindow(GetDlgItem(dialog, IDC_INFO), running ? FALSE : TRUE);
    EnableWindow(GetDlgItem(dialog, IDC_APPLY), running ? FALSE : TRUE);
    EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), running ? TRUE : FALSE);
    SetDlgItemTextW(dialog, IDC_RUN_STAGE, L"");
    SendDlgItemMessageW(dialog, IDC_RUN_PROGRESS, PBM_SETPOS, 0, 0);
    if (running) {
        ShowRow(dialog, true);
        SetFocus(GetDlgItem(dialog, IDC_RUN_CANCEL));
    } else {
        SetFocus(GetDlgItem(dialog, IDC_APPLY));
        ShowRow(dialog, false);
    }
}

void ShowProgress(HWND dialog, WPARAM stage, LPARAM permille) {
    if (!gRun || stage >= sizeof kStageTexts / sizeof kStageTexts[0]) return;
    const auto which = static_cast<druv::ApplyStage>(stage);
    // Without a journal the walk only reads the patch: the writing follows it with no way back.
    const char16_t* text = which == druv::ApplyStage::kSavingJournal && gRun->NoJournal
                               ? kStageTexts[static_cast<int>(druv::ApplyStage::kWriting)]
                               : kStageTexts[stage];
    SetDlgItemTextW(dialog, IDC_RUN_STAGE, AsWide(text));
    SendDlgItemMessageW(dialog, IDC_RUN_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(permille), 0);
    // A restore, and writing without a journal, run to their end; past the last chance to stop,
    // a report still on its way brings 取消 back no more.
    const bool endless = which == druv::ApplyStage::kRestoring ||
                         (which == druv::ApplyStage::kWriting && gRun->NoJournal);
    EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL),
                 endless || gRun->CancelAsked || gRun->StopsOver ? FALSE : TRUE);
}

// The box an ended run shows; empty: none (a question answered 否, and what the outcome itself
// leaves unsaid). A journal left by another run under way stops this one as the target itself
// would: "目标文件打开失败".
std::u16string OutcomeText(const Run& run) {
    if (run.Declined) return u"";
    druv::ApplyOutcome outcome = run.Outcome;
    outcome.JournalPath = ShownPathForm(outcome.JournalPath);
    return OutcomeBoxText(outcome, run.Target);
}

void Finished(HWND dialog) {
    if (!gRun) return;
    gThread.Join();
    const std::unique_ptr<Run> run = std::move(gRun);
    SetRunning(dialog, false);
    gBusy = false;
    const std::u16string text = OutcomeText(*run);
    if (!text.empty()) Box(dialog, text);
    if (gCloseWhenDone) EndDialog(dialog, IDCANCEL);
}

bool StartThread(Run* run) {
#ifdef DRUV_PATCH_PAUSING
    // The test build fails to start the run while a driver holds this event, as a system out of
    // threads or memory would.
    if (const HANDLE refuse =
            OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName(u"druv-e2e-nothread").c_str()))) {
        CloseHandle(refuse);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
#endif
    return gThread.Start(RunThread, run);
}

void StartRun(HWND dialog, std::unique_ptr<Run> run) {
    run->Number = ++gRuns;
    gRun = std::move(run);
    if (!StartThread(gRun.get())) {
        const DWORD error = GetLastError();
        gRun.reset();
        gBusy = false;
        // Nothing was shown for the run yet: the dialog is as it was before the command.
        Box(dialog, FormatU16(kNotStarted, Utf8ToUtf16(SystemErrorText(error)).c_str()));
        return;
    }
    SetRunning(dialog, true);
}

// Built at the first command and registered for destruction at exit then; if building it
// throws, the next command tries again. It lives on so that it offers the last choice again.
CVELKFileDialog_Open& Chooser() {
    static CVELKFileDialog_Open chooser(u"要打补丁的文件|*.*||", nullptr);
    return chooser;
}

}  // namespace

void CreateRunRow(HWND dialog) {
    const auto font = SendMessageW(dialog, WM_GETFONT, 0, 0);
    for (const auto& control : kRowControls) {
        RECT place = control.Place;
        MapDialogRect(dialog, &place);
        const HWND made = CreateWindowExW(
            0, control.Class, control.Id == IDC_RUN_CANCEL ? L"取消" : L"",
            WS_CHILD | control.Style, place.left, place.top, place.right - place.left,
            place.bottom - place.top, dialog,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.Id)), gInstance, nullptr);
        SendMessageW(made, WM_SETFONT, static_cast<WPARAM>(font), FALSE);
    }
    SendDlgItemMessageW(dialog, IDC_RUN_PROGRESS, PBM_SETRANGE32, 0, kPermille);
    EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), FALSE);
}

bool RunActive() {
    return gRun != nullptr;
}

void CancelRunThenClose(HWND dialog) {
    gCloseWhenDone = true;
    // Past its last chance to stop, the run ends as it goes; the dialog closes after its box.
    if (!gRun || gRun->StopsOver) return;
    gRun->CancelAsked = true;
    EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), FALSE);
}

namespace {

std::u16string QuestionText(const Run& run, WPARAM question) {
    switch (question) {
        case kAskRoom:
            return NoRoomQuestion(run.Needed, run.Free, run.Journal);
        case kAskNoJournal:
            return NoJournalQuestion(run.Journal);
        case kAskRestore:
            return run.Written ? kRecoverWrittenQuestion : kRecoverQuestion;
        default:
            return kCrcQuestion;
    }
}

}  // namespace

bool RunMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kProgressMessage:
            ShowProgress(dialog, wParam, lParam);
            return true;
        case kAskMessage: {
            if (!gRun) {
                ReplyMessage(0);
                return true;
            }
            // Never shown after 取消 or a confirmed exit; 取消 taken while it was shown (a click
            // that came through its loop) turns its 是 into 否 too.
            const bool yes = !gRun->CancelAsked &&
                             Box(dialog, QuestionText(*gRun, wParam), MB_YESNO) == IDYES &&
                             !gRun->CancelAsked;
            if (yes) {
                // Set here, while the run waits: the stage texts read it on this thread.
                if (wParam == kAskRoom || wParam == kAskNoJournal) gRun->NoJournal = true;
                // The restore that follows runs to its end.
                if (wParam == kAskRestore) EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), FALSE);
            }
            ReplyMessage(yes ? 1 : 0);
            // Declined, the run only lets go of its files: it is over before this thread takes
            // its next message, as when the question was asked here in one piece.
            if (!yes) Finished(dialog);
            return true;
        }
        case kLastStopMessage: {
            const bool stop = gRun && gRun->CancelAsked;
            if (gRun) gRun->StopsOver = true;
            EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), FALSE);
            ReplyMessage(stop ? 1 : 0);
            return true;
        }
        case kDoneMessage:
            if (gRun && gRun->Number == wParam) Finished(dialog);
            return true;
        case WM_COMMAND:
            if (LOWORD(wParam) != IDC_RUN_CANCEL) return false;
            if (gRun && !gRun->StopsOver && IsWindowEnabled(GetDlgItem(dialog, IDC_RUN_CANCEL))) {
                gRun->CancelAsked = true;
                EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), FALSE);
            }
            return true;
        default:
            return false;
    }
}

void ApplyCommand(HWND dialog) {
    if (gBusy) return;
    gBusy = true;
    struct Idle {
        ~Idle() {
            if (!gRun) gBusy = false;
        }
    } const idle;

    CVELKFileDialog_Open& chooser = Chooser();
    if (chooser.DoModal() != IDOK) return;

    auto run = std::make_unique<Run>();
    run->Dialog = dialog;
    run->Program = gProgramPath.GetString();
    run->Base = PatchBaseOffset();
    run->Target = chooser.GetPathName().GetString();
    // What an earlier run left beside the target is looked at by the run, on its thread.
    StartRun(dialog, std::move(run));
}
