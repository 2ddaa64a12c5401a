// The apply command: choose the target, recover what an interrupted run left, then check, journal
// and write on a thread of its own while the dialog shows the stage and can cancel.
#include "app/app_state.h"
#include "app/resource.h"
#include "file/file_effects.h"
#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_journal.h"
#include "patch/druv_patcher.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "ui/test_event_name.h"
#include "ui/velk_file_dialog.h"

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

// From the run's thread to the dialog: the stage (wParam) and its progress in thousandths.
constexpr UINT kProgressMessage = WM_APP + 1;
// Sent, so the run waits for the answer: the CRC32 question (wParam 0) or the question whether to
// go on without a journal for want of room (wParam 1), asked on the dialog's thread.
constexpr UINT kAskMessage = WM_APP + 2;
// The run numbered wParam is over; its outcome waits in gRun.
constexpr UINT kDoneMessage = WM_APP + 3;

constexpr int kPermille = 1000;

const char16_t kCrcQuestion[] = u"目标文件没有通过CRC32验证，要继续打补丁吗?";
const char16_t kRecoverQuestion[] = u"上次打补丁没有完成,目标文件只改了一部分。\n要先恢复原文件吗?";
const char16_t kNoJournalQuestion[] =
    u"无法在目标文件旁创建撤销文件:\n%s\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
const char16_t kRestoreFailed[] = u"恢复原文件失败,撤销文件保留在:\n%s";
const char16_t kNoRoomQuestion[] =
    u"磁盘容量不足,无法保存撤销文件(需要 %s 字节,可用 %s 字节):\n%s\n"
    u"打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
const char16_t kTargetOpenFailed[] = u"目标文件打开失败";
const char16_t kNotStarted[] = u"无法开始打补丁\n%s";

const char16_t* const kStageTexts[] = {u"正在校验CRC32…", u"正在保存撤销文件…", u"正在打补丁…",
                                       u"正在恢复原文件…"};

int Box(HWND dialog, const std::u16string& text, UINT buttons = MB_OK) {
    return MessageBoxW(dialog, AsWide(text.c_str()), AsWide(gCaption), buttons);
}

// A path the system takes past MAX_PATH: the `\\?\` form of a full path that needs it.
std::u16string SystemForm(const std::u16string& path) {
    if (path.size() < MAX_PATH) return path;
    if (path.size() > 2 && path[1] == u':' && path[2] == u'\\') return u"\\\\?\\" + path;
    if (path.rfind(u"\\\\", 0) == 0 && path.rfind(u"\\\\?\\", 0) != 0)
        return u"\\\\?\\UNC\\" + path.substr(2);
    return path;
}

// A path as the user knows it: SystemForm's `\\?\` prefix taken off again.
std::u16string ShownForm(const std::u16string& path) {
    if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + path.substr(8);
    if (path.rfind(u"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

// What is at the journal's name when a run begins, as the program acts on it.
enum class LeftJournal {
    kNone,         // nothing: a journal can be made there
    kInterrupted,  // the whole journal of a run that did not end: the target is partly patched
    kRemovable,    // one cut short before the target changed, or of a run that succeeded
    // not ours to remove: kept on purpose, damaged, not a file or not a journal (a user's),
    // another file's, unreadable
    kKept,
    kCommitted,  // every record is in; the cut to the result size is left: finished forward
    kInUse,      // held by a run under way: the target is in use as well
};

LeftJournal ClassifyJournal(const druv::FoundJournal& found) {
    switch (found.State) {
        case druv::JournalState::kNone:
            return LeftJournal::kNone;
        case druv::JournalState::kInterrupted:
            return LeftJournal::kInterrupted;
        case druv::JournalState::kCommitted:
            return LeftJournal::kCommitted;
        case druv::JournalState::kInUse:
            return LeftJournal::kInUse;
        case druv::JournalState::kIncomplete:
        case druv::JournalState::kFinished:
        case druv::JournalState::kStalePointer:
            return LeftJournal::kRemovable;
        case druv::JournalState::kKept:
        case druv::JournalState::kDamaged:
        case druv::JournalState::kNotAFile:
        case druv::JournalState::kNotRead:
        case druv::JournalState::kNotAJournal:
        case druv::JournalState::kOtherFile:
            break;
    }
    return LeftJournal::kKept;
}

// Whether a journal can be made at `journal`: made and dropped again at once.
bool JournalCanBeMade(const std::u16string& journal) {
    const HANDLE probe = CreateFileW(AsWide(journal.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
}

// Whether the target can be opened for writing as the run opens it (others may read).
bool TargetWritable(const std::u16string& target) {
    const HANDLE probe = CreateFileW(AsWide(target.c_str()), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
}

// One run: everything its thread needs, copied from the dialog's strings before it starts.
struct Run {
    HWND Dialog = nullptr;
    WPARAM Number = 0;  // tells its end from an earlier run's
    std::u16string Program;
    std::int64_t Base = 0;
    std::u16string Target;
    std::u16string Journal;       // as the system takes it
    std::u16string JournalShown;  // as the user chose the target
    // The journal an interrupted run left (at Journal, under another journal name in the
    // target's folder, or where a pointer at either names) as the system takes it and as it is
    // shown, and where it was found (the journal, or the pointer to it).
    std::u16string RestoreFrom;
    std::u16string RestoreShown;
    std::u16string RestoreFound;
    bool RestoreFirst = false;
    bool NoJournal = false;
    bool Restoring = false;
    std::atomic<bool> CancelAsked{false};
    bool Answer = false;     // the last question's
    druv::RoomVerdict Room;  // what the room question says
    std::u16string RoomJournal;
    int Posted = -1;  // the last progress posted: stage * 10000 + thousandths
    // The outcome.
    bool RestoreFailed = false;
    druv::ApplyOutcome Outcome;
    std::unique_ptr<CDruvPatcher> Patcher = std::make_unique<CDruvPatcher>();
};

std::unique_ptr<Run> gRun;
HANDLE gThread = nullptr;
bool gCloseWhenDone = false;
WPARAM gRuns = 0;
// From the command to the end of its run; the chooser has no owner window, so the main dialog
// stays usable while it is open and its apply button can arrive again: that command is ignored.
bool gBusy = false;

#ifdef DRUV_PATCH_PAUSING
// The test build holds the run at each report inside a stage while a driver asks it to (named
// events it made), so that the driver can look at the window and act without depending on speed.
void TestPause(std::uint64_t done, std::uint64_t total) {
    if (done == 0 || done >= total) return;
    const HANDLE free =
        OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName(u"druv-e2e-free").c_str()));
    if (free == nullptr) return;
    const HANDLE paused =
        OpenEventW(EVENT_MODIFY_STATE, FALSE, AsWide(TestEventName(u"druv-e2e-paused").c_str()));
    const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName(u"druv-e2e-go").c_str()));
    if (paused != nullptr && go != nullptr && WaitForSingleObject(free, 0) == WAIT_TIMEOUT) {
        SetEvent(paused);
        const HANDLE either[] = {go, free};
        WaitForMultipleObjects(2, either, FALSE, INFINITE);
    }
    if (go != nullptr) CloseHandle(go);
    if (paused != nullptr) CloseHandle(paused);
    CloseHandle(free);
}
#endif

void Report(void* context, druv::ApplyStage stage, std::uint64_t done, std::uint64_t total) {
    auto* run = static_cast<Run*>(context);
    if (run->Restoring) {
        // The walk of the journal is quick; the bar follows its writing.
        if (stage != druv::ApplyStage::kWriting) return;
        stage = druv::ApplyStage::kRestoring;
    }
    const int permille = total == 0 ? 0 : static_cast<int>(done * kPermille / total);
    const int posted = static_cast<int>(stage) * 10000 + permille;
    if (posted != run->Posted) {
        run->Posted = posted;
        PostMessageW(run->Dialog, kProgressMessage, static_cast<WPARAM>(stage), permille);
    }
#ifdef DRUV_PATCH_PAUSING
    TestPause(done, total);
#endif
}

// Puts the original back from the journal of an interrupted run, which is a patch (expecting no
// CRC32) to the partly patched target, then removes it.
bool RestoreFromJournal(Run& run) {
    run.Restoring = true;
    PostMessageW(run.Dialog, kProgressMessage, static_cast<WPARAM>(druv::ApplyStage::kRestoring),
                 0);
    druv::ApplyJob job;
    job.PatchPath = run.RestoreFrom.c_str();
    job.TargetPath = run.Target.c_str();
    job.NoJournal = true;
    druv::ApplyHooks hooks;
    hooks.Context = &run;
    hooks.Progress = Report;
    const druv::ApplyOutcome restored =
        druv::ApplyPatch(SystemFileEffects(), job, hooks, run.Patcher->RecordBuffer);
    run.Restoring = false;
    if (restored.Status != druv::ApplyStatus::kOk) return false;
    // The journal, then the pointer to it, if that is what was found.
    return SystemFileEffects().Remove(run.RestoreFrom.c_str()) &&
           (run.RestoreFound == run.RestoreFrom ||
            SystemFileEffects().Remove(run.RestoreFound.c_str()));
}

DWORD WINAPI RunThread(LPVOID parameter) {
    Run& run = *static_cast<Run*>(parameter);
    if (run.RestoreFirst && !RestoreFromJournal(run)) {
        run.RestoreFailed = true;
        PostMessageW(run.Dialog, kDoneMessage, run.Number, 0);
        return 0;
    }
    druv::ApplyJob job;
    job.PatchPath = run.Program.c_str();
    job.Base = run.Base;
    job.TargetPath = run.Target.c_str();
    job.JournalPath = run.Journal.c_str();
    job.NoJournal = run.NoJournal;
    job.JournalDescription = druv::JournalDescriptionFor(run.Target.c_str());
    druv::ApplyHooks hooks;
    hooks.Context = &run;
    // A mismatch (a target that cannot be read counts as CRC32 0) asks whether to go on.
    hooks.Decide = [](void* context, const druv::CrcVerdict&) {
        auto* self = static_cast<Run*>(context);
        // After 取消 or a confirmed exit nothing more is asked.
        if (self->CancelAsked) return false;
        SendMessageW(self->Dialog, kAskMessage, 0, 0);
        return self->Answer;
    };
    hooks.NoRoom = [](void* context, const druv::RoomVerdict& verdict) {
        auto* self = static_cast<Run*>(context);
        if (self->CancelAsked) return false;
        self->Room = verdict;
        SendMessageW(self->Dialog, kAskMessage, 1, 0);
        return self->Answer;
    };
    hooks.Progress = Report;
    hooks.Cancel = [](void* context) { return static_cast<Run*>(context)->CancelAsked.load(); };
    run.Outcome = druv::ApplyPatch(SystemFileEffects(), job, hooks, run.Patcher->RecordBuffer);
    PostMessageW(run.Dialog, kDoneMessage, run.Number, 0);
    return 0;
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
    // A restore, and writing without a journal, run to their end.
    const bool endless = which == druv::ApplyStage::kRestoring ||
                         (which == druv::ApplyStage::kWriting && gRun->NoJournal);
    EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), endless || gRun->CancelAsked ? FALSE : TRUE);
}

// The box an ended run shows; empty: none (declined, or cancelled before anything changed).
std::u16string OutcomeText(Run& run) {
    if (run.RestoreFailed) return FormatU16(kRestoreFailed, run.RestoreShown.c_str());
    druv::ApplyOutcome outcome = run.Outcome;
    if (!outcome.JournalPath.empty()) outcome.JournalPath = run.JournalShown;
    switch (outcome.Status) {
        case druv::ApplyStatus::kOk:
            return u"打补丁成功";
        case druv::ApplyStatus::kDeclined:
        case druv::ApplyStatus::kNoRoom:  // 否 to the room question: nothing written
            return u"";
        case druv::ApplyStatus::kCancelled:
            if (outcome.After == druv::TargetAfter::kUntouched) return u"";
            if (outcome.After == druv::TargetAfter::kRestoreFailed)
                return FormatU16(kRestoreFailed, outcome.JournalPath.c_str());
            break;
        default:
            break;
    }
    run.Patcher->SetOutcomeMessage(outcome);
    return run.Patcher->Message;
}

void Finished(HWND dialog) {
    if (!gRun) return;
    WaitForSingleObject(gThread, INFINITE);
    CloseHandle(gThread);
    gThread = nullptr;
    const std::unique_ptr<Run> run = std::move(gRun);
    SetRunning(dialog, false);
    gBusy = false;
    const std::u16string text = OutcomeText(*run);
    if (!text.empty()) Box(dialog, text);
    if (gCloseWhenDone) EndDialog(dialog, IDCANCEL);
}

HANDLE StartThread(Run* run) {
#ifdef DRUV_PATCH_PAUSING
    // The test build fails to start the run while a driver holds this event, as a system out of
    // threads or memory would.
    if (const HANDLE refuse =
            OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName(u"druv-e2e-nothread").c_str()))) {
        CloseHandle(refuse);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
#endif
    return CreateThread(nullptr, 0, RunThread, run, 0, nullptr);
}

void StartRun(HWND dialog, std::unique_ptr<Run> run) {
    run->Number = ++gRuns;
    gRun = std::move(run);
    gThread = StartThread(gRun.get());
    if (gThread == nullptr) {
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
    if (!gRun) return;
    gRun->CancelAsked = true;
    EnableWindow(GetDlgItem(dialog, IDC_RUN_CANCEL), FALSE);
}

bool RunMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kProgressMessage:
            ShowProgress(dialog, wParam, lParam);
            return true;
        case kAskMessage:
            if (!gRun) return true;
            if (!gRun->CancelAsked) {
                const std::u16string question =
                    wParam == 1
                        ? FormatU16(kNoRoomQuestion, GroupThousands(gRun->Room.Needed).c_str(),
                                    GroupThousands(gRun->Room.Free).c_str(),
                                    gRun->JournalShown.c_str())
                        : std::u16string(kCrcQuestion);
                gRun->Answer = Box(dialog, question, MB_YESNO) == IDYES;
                // Set here, while the run waits: the stage texts read it on this thread.
                if (wParam == 1 && gRun->Answer) gRun->NoJournal = true;
            }
            if (!gRun->Answer) {
                // Declined, the run only lets go of its files: it is over before this thread
                // takes its next message, as when the question was asked here in one piece.
                ReplyMessage(0);
                Finished(dialog);
            }
            return true;
        case kDoneMessage:
            if (gRun && gRun->Number == wParam) Finished(dialog);
            return true;
        case WM_COMMAND:
            if (LOWORD(wParam) != IDC_RUN_CANCEL) return false;
            if (gRun && IsWindowEnabled(GetDlgItem(dialog, IDC_RUN_CANCEL))) {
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
    run->JournalShown = druv::JournalPathFor(run->Target.c_str());
    run->Journal = SystemForm(run->JournalShown);
    run->Patcher->Message[0] = 0;

    // What an earlier run left beside the target comes first, before the CRC32 check.
    const druv::FoundJournal found = druv::FindJournalOf(
        SystemFileEffects(), SystemForm(run->Target).c_str(), run->Journal.c_str());
    switch (ClassifyJournal(found)) {
        case LeftJournal::kInUse:
            // Another run holds it, and so holds the target: refused as the target itself is.
            Box(dialog, kTargetOpenFailed);
            return;
        case LeftJournal::kCommitted: {
            // An earlier run wrote every record and stopped before the cut: finished forward,
            // with no question, as nothing is to be decided.
            const druv::ApplyOutcome finished =
                druv::FinishCommitted(SystemFileEffects(), SystemForm(run->Target).c_str(), found);
            if (finished.Status != druv::ApplyStatus::kOk) {
                druv::ApplyOutcome shown = finished;
                shown.JournalPath = ShownForm(found.Journal());
                if (shown.Status == druv::ApplyStatus::kJournalNotWritten) {
                    Box(dialog, FormatU16(kRestoreFailed, shown.JournalPath.c_str()));
                    return;
                }
                run->Patcher->TargetPath = run->Target;
                run->Patcher->SetOutcomeMessage(shown);
                Box(dialog, run->Patcher->Message);
                return;
            }
            break;
        }
        case LeftJournal::kInterrupted:
            if (Box(dialog, kRecoverQuestion, MB_YESNO) != IDYES) return;
            run->RestoreFirst = true;
            run->RestoreShown = ShownForm(found.Journal());
            run->RestoreFrom = SystemForm(run->RestoreShown);
            run->RestoreFound = SystemForm(ShownForm(found.Name));
            break;
        case LeftJournal::kRemovable:
            // Each says the target is the original or the result: nothing to restore. One that
            // cannot be removed leaves no room for a journal, which the question below says.
            druv::RemoveLeftover(SystemFileEffects(), found);
            break;
        case LeftJournal::kKept:
            // Another file's journal at this target's journal name stays as it is (a fresh copy
            // put in place of the file it was made for): this run's goes under the spare name.
            if (found.State == druv::JournalState::kOtherFile) {
                run->JournalShown = druv::SpareJournalPathFor(run->Target.c_str());
                run->Journal = SystemForm(run->JournalShown);
            }
            break;
        case LeftJournal::kNone:
            break;
    }
    // A target that is not there, or cannot be written, is named by the run itself: no question
    // about a journal comes before that refusal.
    if (!run->RestoreFirst && TargetWritable(run->Target) && !JournalCanBeMade(run->Journal)) {
        if (Box(dialog, FormatU16(kNoJournalQuestion, run->JournalShown.c_str()), MB_YESNO) !=
            IDYES) {
            return;
        }
        run->NoJournal = true;
    }
    StartRun(dialog, std::move(run));
}
