// The patch maker's entry point and dialog: the file boxes, choosers and drops, and the run on a
// thread of its own so that the window keeps answering and can stop it.
#include "platform/win.h"

#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "file/file_facts.h"
#include "file/output_file.h"
#include "maker/make_job.h"
#include "maker/maker_resource.h"
#include "patch/druv_description.h"
#include "patch/druv_make.h"
#include "platform/thread.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "ui/progress_post.h"
#include "ui/test_pause.h"
#include "ui/velk_file_dialog.h"

namespace {

HINSTANCE gInstance = nullptr;
char16_t gCaption[100] = {};

// From the making thread to the dialog: Job::Latest has changed. At most one is queued, so the
// window never shows a stage the work has long left behind, and a 取消 pressed meanwhile is not
// queued behind a backlog of them.
constexpr UINT kProgressMessage = WM_APP + 1;
// The run is over; lParam owns its MakeOutcome.
constexpr UINT kDoneMessage = WM_APP + 2;
// The program has been renamed into place: the run can no longer be stopped.
constexpr UINT kCommittedMessage = WM_APP + 3;

// What the making thread works on. The request holds plain strings, not the dialog's
// reference-counted ones, which belong to the dialog's thread.
struct Job {
    maker::MakeRequest Request;
    HWND Dialog = nullptr;
    HANDLE StopEvent = nullptr;  // set by 取消 or by closing the window
    ULONGLONG Started = 0;
    CProgressPost Reported;           // the making thread's last progress
    std::atomic<int> Latest{0};       // the same, for the dialog to show
    std::atomic<bool> Queued{false};  // a kProgressMessage is on its way
};

std::unique_ptr<Job> gJob;
CThread gThread;
bool gCloseWhenDone = false;
// The output paths the maker filled in itself; each follows the modified file until edited.
std::u16string gAutoOutput;
std::u16string gAutoUnpatchOutput;

int Box(HWND dialog, const std::u16string& text, UINT buttons = MB_OK) {
    return MessageBoxW(dialog, AsWide(text.c_str()), AsWide(gCaption), buttons);
}

std::u16string ItemText(HWND dialog, int id) {
    const int length = GetWindowTextLengthW(GetDlgItem(dialog, id));
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    const int got = GetDlgItemTextW(dialog, id, AsWide(text.data()), length + 1);
    text.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
    return text;
}

void SetItemText(HWND dialog, int id, const std::u16string& text) {
    SetDlgItemTextW(dialog, id, AsWide(text.c_str()));
}

// The folder this program runs from, ending in a separator; the patch program images sit there.
std::u16string OwnFolder() {
    char16_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, AsWide(self), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return u"";
    std::u16string path(self, n);
    return path.substr(0, path.find_last_of(u"\\/") + 1);
}

// Each box remembers its own last choice.
CVELKFileDialog_Open& Chooser(int box) {
    static CVELKFileDialog_Open original(u"所有文件|*.*||", nullptr);
    static CVELKFileDialog_Open modified(u"所有文件|*.*||", nullptr);
    static CVELKFileDialog_Open description(u"文本文件 (*.txt)|*.txt|所有文件|*.*||", nullptr);
    if (box == IDC_ORIGINAL) return original;
    if (box == IDC_MODIFIED) return modified;
    return description;
}

constexpr char16_t kDescriptionTooLong[] = u"补丁说明超过32767个字符";

WNDPROC gDescriptionProc = nullptr;

// Units of text on the clipboard; 0 when it holds none.
std::size_t ClipboardUnits(HWND owner) {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(owner)) return 0;
    std::size_t units = 0;
    if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
            units = std::wcslen(text);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return units;
}

// The description box refuses a paste that would take it past what a patch holds, whole, rather
// than keep its start as the box's limit alone would.
LRESULT CALLBACK DescriptionProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PASTE) {
        DWORD from = 0;
        DWORD to = 0;
        SendMessageW(box, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                     reinterpret_cast<LPARAM>(&to));
        const std::size_t kept = static_cast<std::size_t>(GetWindowTextLengthW(box)) - (to - from);
        if (kept + ClipboardUnits(box) > druv::kMaxDescriptionUnits) {
            Box(GetParent(box), kDescriptionTooLong);
            return 0;
        }
    }
    return CallWindowProcW(gDescriptionProc, box, message, wParam, lParam);
}

void LoadDescriptionFrom(HWND dialog, const std::u16string& path) {
    std::u16string text;
    std::u16string message;
    if (!maker::LoadDescription(path, &text, &message)) {
        Box(dialog, message);
        return;
    }
    SetItemText(dialog, IDC_MAKER_DESCRIPTION, text);
}

void ChooseInput(HWND dialog, int box) {
    CVELKFileDialog_Open& chooser = Chooser(box);
    if (chooser.DoModal() != IDOK) return;
    const CWideString path = chooser.GetPathName();
    if (box == IDC_MAKER_DESCRIPTION) {
        LoadDescriptionFrom(dialog, path.GetString());
    } else {
        SetItemText(dialog, box, path.GetString());
    }
}

void ChooseOutput(HWND dialog, int box) {
    const std::u16string current = ItemText(dialog, box);
    // The maker asks before replacing a file itself, so the chooser does not ask as well.
    CVELKFileDialog chooser(FALSE, u"exe", current.c_str(), kOfnHideReadOnly,
                            u"程序 (*.exe)|*.exe|所有文件|*.*||", dialog, 0);
    if (chooser.DoModal() != IDOK) return;
    SetItemText(dialog, box, chooser.GetPathName().GetString());
}

// A new modified file moves an output the maker chose itself; one the user gave stays.
void FollowModified(HWND dialog, int box, std::u16string* automatic,
                    std::u16string (*beside)(const std::u16string&)) {
    const std::u16string output = ItemText(dialog, box);
    if (!output.empty() && output != *automatic) return;
    *automatic = beside(ItemText(dialog, IDC_MODIFIED));
    SetItemText(dialog, box, *automatic);
}

void ModifiedChanged(HWND dialog) {
    FollowModified(dialog, IDC_OUTPUT, &gAutoOutput, maker::DefaultOutput);
    FollowModified(dialog, IDC_UNPATCH_OUTPUT, &gAutoUnpatchOutput, maker::DefaultUnpatchOutput);
}

bool WithUnpatch(HWND dialog) {
    return IsDlgButtonChecked(dialog, IDC_MAKE_UNPATCH) == BST_CHECKED;
}

// The unpatch program's box counts only while its check box is ticked.
void ShowUnpatchChoice(HWND dialog) {
    const BOOL on = WithUnpatch(dialog) ? TRUE : FALSE;
    EnableWindow(GetDlgItem(dialog, IDC_UNPATCH_OUTPUT), on);
    EnableWindow(GetDlgItem(dialog, IDC_UNPATCH_BROWSE), on);
}

ULONGLONG LastWritten(const std::u16string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(AsWide(path.c_str()), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

// One file fills the box it was dropped on (the description box loads it); two fill both, the
// one modified earlier as the original.
void Dropped(HWND dialog, HDROP drop) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    POINT at = {};
    DragQueryPoint(drop, &at);
    std::vector<std::u16string> files;
    for (UINT i = 0; i < count && i < 2; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        std::u16string name(length + 1, u'\0');
        DragQueryFileW(drop, i, AsWide(name.data()), length + 1);
        name.resize(length);
        files.push_back(name);
    }
    DragFinish(drop);
    if (gJob) return;
    if (count > 2) {
        Box(dialog, u"一次最多拖入两个文件: 原文件和修改后的文件");
        return;
    }
    if (count == 2) {
        const bool firstIsOlder = LastWritten(files[0]) <= LastWritten(files[1]);
        SetItemText(dialog, IDC_ORIGINAL, files[firstIsOlder ? 0 : 1]);
        SetItemText(dialog, IDC_MODIFIED, files[firstIsOlder ? 1 : 0]);
        return;
    }
    if (count != 1) return;
    const HWND under = ChildWindowFromPointEx(dialog, at, CWP_SKIPINVISIBLE);
    switch (under == nullptr ? 0 : GetDlgCtrlID(under)) {
        case IDC_ORIGINAL:
        case IDC_ORIGINAL_BROWSE:
            SetItemText(dialog, IDC_ORIGINAL, files[0]);
            break;
        case IDC_MAKER_DESCRIPTION:
        case IDC_LOAD_DESCRIPTION:
            LoadDescriptionFrom(dialog, files[0]);
            break;
        case IDC_OUTPUT:
        case IDC_OUTPUT_BROWSE:
            SetItemText(dialog, IDC_OUTPUT, files[0]);
            break;
        case IDC_UNPATCH_OUTPUT:
        case IDC_UNPATCH_BROWSE:
            if (WithUnpatch(dialog)) SetItemText(dialog, IDC_UNPATCH_OUTPUT, files[0]);
            break;
        case IDC_MODIFIED:
        case IDC_MODIFIED_BROWSE:
            SetItemText(dialog, IDC_MODIFIED, files[0]);
            break;
        default:
            // Anywhere else: the first file box still empty.
            SetItemText(dialog,
                        ItemText(dialog, IDC_ORIGINAL).empty() ? IDC_ORIGINAL : IDC_MODIFIED,
                        files[0]);
            break;
    }
}

const int kFields[] = {IDC_ORIGINAL,
                       IDC_ORIGINAL_BROWSE,
                       IDC_MODIFIED,
                       IDC_MODIFIED_BROWSE,
                       IDC_MAKER_DESCRIPTION,
                       IDC_LOAD_DESCRIPTION,
                       IDC_CHECK_CRC,
                       IDC_X86,
                       IDC_X64,
                       IDC_OUTPUT,
                       IDC_OUTPUT_BROWSE,
                       IDC_MAKE_UNPATCH,
                       IDC_UNPATCH_OUTPUT,
                       IDC_UNPATCH_BROWSE,
                       IDC_MAKE};

void SetRunning(HWND dialog, bool running) {
    for (int id : kFields) EnableWindow(GetDlgItem(dialog, id), running ? FALSE : TRUE);
    EnableWindow(GetDlgItem(dialog, IDC_STOP), running ? TRUE : FALSE);
    if (running) {
        SetFocus(GetDlgItem(dialog, IDC_STOP));
    } else {
        ShowUnpatchChoice(dialog);
        SetItemText(dialog, IDC_STAGE, u"");
        SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS, 0, 0);
        SendMessageW(dialog, DM_SETDEFID, IDC_MAKE, 0);
        SetFocus(GetDlgItem(dialog, IDC_MAKE));
    }
}

void MakeThread(void* parameter) {
    Job* job = static_cast<Job*>(parameter);
    maker::MakeHooks hooks;
    hooks.Stop = [job] { return WaitForSingleObject(job->StopEvent, 0) == WAIT_OBJECT_0; };
    hooks.Progress = [job](maker::Stage stage, std::uint64_t done, std::uint64_t total) {
        const int thousandths =
            stage == maker::Stage::kWrite ? 1000 : CProgressPost::Thousandths(done, total);
        if (job->Reported.Changed(static_cast<int>(stage), thousandths)) {
            job->Latest = job->Reported.Last();
            if (!job->Queued.exchange(true)) PostMessageW(job->Dialog, kProgressMessage, 0, 0);
        }
#ifdef DRUV_MAKER_PAUSE_IN_COMPARE
        // The test build holds the run at each report of the compare, at the writing and once
        // the program is in place, while a driver asks it to (ui/test_pause.h), or until 取消.
        if ((stage == maker::Stage::kCompare && done > 0) || stage == maker::Stage::kWrite)
            TestPause(u"druv-maker-e2e", job->StopEvent);
#endif
    };
    hooks.Committed = [job] {
        PostMessageW(job->Dialog, kCommittedMessage, 0, 0);
#ifdef DRUV_MAKER_PAUSE_IN_COMPARE
        TestPause(u"druv-maker-e2e", job->StopEvent);
#endif
    };
    auto outcome = std::make_unique<maker::MakeOutcome>(maker::RunMake(job->Request, hooks));
    PostMessageW(job->Dialog, kDoneMessage, 0, reinterpret_cast<LPARAM>(outcome.release()));
}

void StartMake(HWND dialog) {
    if (gJob) return;
    auto job = std::make_unique<Job>();
    maker::MakeRequest& request = job->Request;
    request.Original = ItemText(dialog, IDC_ORIGINAL);
    request.Modified = ItemText(dialog, IDC_MODIFIED);
    request.Output = ItemText(dialog, IDC_OUTPUT);
    request.Description = ItemText(dialog, IDC_MAKER_DESCRIPTION);
    request.WithCrc = IsDlgButtonChecked(dialog, IDC_CHECK_CRC) == BST_CHECKED;
    if (request.Original.empty()) {
        Box(dialog, u"请选择原文件");
        return;
    }
    if (request.Modified.empty()) {
        Box(dialog, u"请选择修改后的文件");
        return;
    }
    if (request.Output.empty()) {
        Box(dialog, u"请指定输出文件");
        return;
    }
    const std::uint16_t machine =
        IsDlgButtonChecked(dialog, IDC_X64) == BST_CHECKED ? druv::kMachineX64 : druv::kMachineX86;
    // A bare name would otherwise land wherever the last chooser left the current folder.
    request.Output = maker::AbsoluteOutput(request.Output, request.Modified);
    if (request.Output.empty()) {
        Box(dialog, u"输出路径无效\n" + ItemText(dialog, IDC_OUTPUT) + u"\n" +
                        Utf8ToUtf16(SystemErrorText(GetLastError())));
        return;
    }
    if (request.Output != ItemText(dialog, IDC_OUTPUT))
        SetItemText(dialog, IDC_OUTPUT, request.Output);
    if (WithUnpatch(dialog)) {
        const std::u16string given = ItemText(dialog, IDC_UNPATCH_OUTPUT);
        if (given.empty()) {
            Box(dialog, u"请指定还原程序的输出文件");
            return;
        }
        request.UnpatchOutput = maker::AbsoluteOutput(given, request.Modified);
        if (request.UnpatchOutput.empty()) {
            Box(dialog,
                u"输出路径无效\n" + given + u"\n" + Utf8ToUtf16(SystemErrorText(GetLastError())));
            return;
        }
        if (request.UnpatchOutput != given)
            SetItemText(dialog, IDC_UNPATCH_OUTPUT, request.UnpatchOutput);
    }
    std::u16string message;
    if (!maker::FindStub(OwnFolder(), machine, &request.Stub, &message)) {
        Box(dialog, message);
        return;
    }
    // What an earlier maker ended while writing these outputs left is put right first, whatever
    // the answers below, and named.
    maker::Recovered recovered;
    maker::RecoverOutput(request.Output, OwnFolder(), SystemFileEffects(), &recovered);
    if (!request.UnpatchOutput.empty())
        maker::RecoverOutput(request.UnpatchOutput, OwnFolder(), SystemFileEffects(), &recovered);
    const std::u16string recoveredText = maker::RecoveredText(recovered);
    if (!recoveredText.empty()) Box(dialog, recoveredText);
    // An existing output is replaced only when the user says so; an input is never asked about
    // (the run refuses it), nor the unpatch program named as the patch program (refused too).
    const auto mayReplace = [&](const std::u16string& output) {
        FileFacts facts;
        return !QueryFile(output.c_str(), &facts) || facts.Kind != FileKind::kRegular ||
               maker::OutputIsAnInput(output, request.Original, request.Modified) ||
               Box(dialog, u"输出文件已存在，要替换它吗?\n" + output, MB_YESNO) == IDYES;
    };
    if (!mayReplace(request.Output)) return;
    if (!request.UnpatchOutput.empty() && !SameFullPath(request.UnpatchOutput, request.Output) &&
        !mayReplace(request.UnpatchOutput)) {
        return;
    }

    job->Dialog = dialog;
    job->StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    job->Started = GetTickCount64();
    if (job->StopEvent == nullptr) {
        Box(dialog, u"无法开始制作\n" + Utf8ToUtf16(SystemErrorText(GetLastError())));
        return;
    }
    if (!gThread.Start(MakeThread, job.get())) {
        const DWORD cause = GetLastError();
        CloseHandle(job->StopEvent);
        Box(dialog, u"无法开始制作\n" + Utf8ToUtf16(SystemErrorText(cause)));
        return;
    }
    gJob = std::move(job);
    SetRunning(dialog, true);
    SetItemText(dialog, IDC_STAGE, u"正在准备…");
}

void StopMake() {
    if (gJob) SetEvent(gJob->StopEvent);
}

void ShowProgress(HWND dialog) {
    if (!gJob) return;
    // Cleared before reading, so that a report made meanwhile posts a message of its own.
    gJob->Queued = false;
    const int latest = gJob->Latest;
    const auto which = static_cast<maker::Stage>(CProgressPost::StageOf(latest));
    const int thousandths = CProgressPost::ThousandthsOf(latest);
    std::u16string text;
    switch (which) {
        case maker::Stage::kImage:
            text = u"正在写入补丁程序映像…";
            break;
        case maker::Stage::kCompare:
            text = u"正在比较文件… " + Utf8ToUtf16(std::to_string(thousandths / 10)) + u"%";
            break;
        case maker::Stage::kWrite:
            text = u"正在写入补丁程序…";
            break;
    }
    SetItemText(dialog, IDC_STAGE, text);
    SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(thousandths), 0);
}

std::u16string Seconds(ULONGLONG milliseconds) {
    const ULONGLONG tenths = (milliseconds + 50) / 100;
    return Utf8ToUtf16(std::to_string(tenths / 10) + "." + std::to_string(tenths % 10));
}

void Finished(HWND dialog, maker::MakeOutcome* done) {
    const std::unique_ptr<maker::MakeOutcome> outcome(done);
    gThread.Join();
    const std::unique_ptr<Job> job = std::move(gJob);
    CloseHandle(job->StopEvent);
    SetRunning(dialog, false);
    if (gCloseWhenDone) {
        EndDialog(dialog, IDCANCEL);
        return;
    }
    const std::u16string elapsed = Seconds(GetTickCount64() - job->Started);
    const druv::WriteStats& stats = outcome->Stats;
    switch (outcome->Result) {
        case maker::MakeOutcome::Kind::kMade: {
            std::u16string text = u"补丁程序制作完成\n" + job->Request.Output + u"\n记录数: " +
                                  GroupThousands(stats.Records) + u"\n改变的字节数: " +
                                  GroupThousands(stats.ChangedBytes) + u"\n补丁程序大小: " +
                                  GroupThousands(outcome->ProgramSize) + u" 字节";
            if (!job->Request.UnpatchOutput.empty()) {
                text += u"\n还原程序: " + job->Request.UnpatchOutput + u"\n还原程序大小: " +
                        GroupThousands(outcome->UnpatchSize) + u" 字节";
            }
            if (!outcome->Message.empty()) text += u"\n" + outcome->Message;
            Box(dialog, text + u"\n用时: " + elapsed + u" 秒");
            break;
        }
        case maker::MakeOutcome::Kind::kIdentical:
            Box(dialog, u"两个文件完全相同，没有制作补丁程序\n用时: " + elapsed + u" 秒");
            break;
        case maker::MakeOutcome::Kind::kStopped:
            Box(dialog, u"制作已取消，没有写入补丁程序");
            break;
        case maker::MakeOutcome::Kind::kFailed:
            Box(dialog, outcome->Message);
            break;
    }
}

INT_PTR InitDialog(HWND dialog) {
    // LoadIcon hands out one shared icon per resource; it is never destroyed.
    const auto icon = reinterpret_cast<LPARAM>(LoadIconW(gInstance, MAKEINTRESOURCEW(IDI_MAKER)));
    SendMessageW(dialog, WM_SETICON, ICON_BIG, icon);
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, icon);
    SetWindowTextW(dialog, AsWide(gCaption));
    CheckDlgButton(dialog, IDC_CHECK_CRC, BST_CHECKED);
    CheckRadioButton(dialog, IDC_X86, IDC_X64, IDC_X86);
    const HWND description = GetDlgItem(dialog, IDC_MAKER_DESCRIPTION);
    SendMessageW(description, EM_SETLIMITTEXT, druv::kMaxDescriptionUnits, 0);
    gDescriptionProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(description, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DescriptionProc)));
    SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETRANGE32, 0, 1000);
    DragAcceptFiles(dialog, TRUE);
    return TRUE;
}

INT_PTR CALLBACK MakerDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return InitDialog(dialog);
        case WM_DROPFILES:
            Dropped(dialog, reinterpret_cast<HDROP>(wParam));
            return TRUE;
        case kProgressMessage:
            ShowProgress(dialog);
            return TRUE;
        case kCommittedMessage:
            EnableWindow(GetDlgItem(dialog, IDC_STOP), FALSE);
            SetFocus(GetDlgItem(dialog, IDCANCEL));
            return TRUE;
        case kDoneMessage:
            Finished(dialog, reinterpret_cast<maker::MakeOutcome*>(lParam));
            return TRUE;
        case WM_COMMAND:
            break;
        default:
            return FALSE;
    }
    switch (LOWORD(wParam)) {
        case IDC_ORIGINAL_BROWSE:
            ChooseInput(dialog, IDC_ORIGINAL);
            break;
        case IDC_MODIFIED_BROWSE:
            ChooseInput(dialog, IDC_MODIFIED);
            break;
        case IDC_LOAD_DESCRIPTION:
            ChooseInput(dialog, IDC_MAKER_DESCRIPTION);
            break;
        case IDC_OUTPUT_BROWSE:
            ChooseOutput(dialog, IDC_OUTPUT);
            break;
        case IDC_UNPATCH_BROWSE:
            ChooseOutput(dialog, IDC_UNPATCH_OUTPUT);
            break;
        case IDC_MAKE_UNPATCH:
            ShowUnpatchChoice(dialog);
            break;
        case IDC_MODIFIED:
            if (HIWORD(wParam) == EN_CHANGE) ModifiedChanged(dialog);
            break;
        case IDC_MAKER_DESCRIPTION:
            // Typing at the limit: the box takes nothing more, and says why.
            if (HIWORD(wParam) == EN_MAXTEXT) Box(dialog, kDescriptionTooLong);
            break;
        case IDC_MAKE:
            StartMake(dialog);
            break;
        case IDC_STOP:
            StopMake();
            break;
        case IDCANCEL:
            // Closing while making stops the run first; the window goes once it has cleaned up.
            if (gJob) {
                gCloseWhenDone = true;
                StopMake();
            } else {
                EndDialog(dialog, IDCANCEL);
            }
            break;
        default:
            return FALSE;
    }
    return TRUE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPWSTR /*commandLine*/,
                    int /*show*/) {
    gInstance = instance;
    LoadStringW(instance, IDS_MAKER_CAPTION, AsWide(gCaption), 100);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    return static_cast<int>(
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAKER), nullptr, MakerDlgProc, 0));
}
