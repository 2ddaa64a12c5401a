// The patch program's entry point and main dialog.
#include <cstdint>

#include "app/app_state.h"

#include <commctrl.h>
#include "app/resource.h"
#include "patch/druv_pack.h"

HINSTANCE gInstance = nullptr;
char16_t gCaption[100] = {};

// Constructed in this order, so destroyed at exit in the reverse one (after the chooser, which
// is built later, at the first apply command).
CWideString gInfoText;
CWideString gProgramPath;
CWD_DruvInfo gDruvInfo;

namespace {

// The packer finds this slot by its marker and writes the image length into it. Volatile, so
// the compiler reads the value from the data section instead of folding the unpacked -1.
volatile druv::PatchSlot gPatchSlot = {{DRUV_SLOT_MARKER_BYTES}, druv::kNoPatchBase};

// The dialog's result after a failed initialisation (the process exit code); a confirmed exit
// gives 2.
constexpr INT_PTR kInitFailedResult = 1;

INT_PTR InitFailed(HWND dialog) {
    MessageBoxW(dialog, AsWide(u"初始化失败"), AsWide(gCaption), MB_OK);
    EndDialog(dialog, kInitFailedResult);
    return TRUE;
}

INT_PTR InitDialog(HWND dialog) {
    // LoadIcon hands out one shared icon per resource; it is never destroyed.
    SendMessageW(dialog, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(LoadIconW(gInstance, MAKEINTRESOURCEW(IDI_MAIN))));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(LoadIconW(gInstance, MAKEINTRESOURCEW(IDI_MAIN))));
    SetWindowTextW(dialog, AsWide(gCaption));

    char16_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, AsWide(path), MAX_PATH);
    if (length == 0 || length == MAX_PATH) return InitFailed(dialog);
    if (!gDruvInfo.Load(path, PatchBaseOffset())) return InitFailed(dialog);
    gProgramPath = path;

    const auto resultSize = static_cast<long long>(gDruvInfo.ResultSize);
    if (gDruvInfo.ExpectedCrc32 != 0) {
        gInfoText.Format(u"补丁版本: %hs\r\n目标文件的CRC32验证: %08X\r\n打补丁后的文件大小: %lld",
                         gDruvInfo.VersionText, static_cast<unsigned>(gDruvInfo.ExpectedCrc32),
                         resultSize);
    } else {
        gInfoText.Format(u"补丁版本: %hs\r\n目标文件的CRC32验证: 无\r\n打补丁后的文件大小: %lld",
                         gDruvInfo.VersionText, resultSize);
    }
    SetDlgItemTextW(dialog, IDC_DESCRIPTION, AsWide(gDruvInfo.Description));
    // Posted, so it arrives after the dialog manager has focused the box and selected all of it.
    PostMessageW(GetDlgItem(dialog, IDC_DESCRIPTION), EM_SETSEL, 0, 0);
    CreateRunRow(dialog);
    return TRUE;
}

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return InitDialog(dialog);
    if (RunMessage(dialog, message, wParam, lParam)) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wParam)) {
        case IDC_INFO:
            MessageBoxW(dialog, AsWide(gInfoText.GetString()), AsWide(gCaption), MB_OK);
            return FALSE;
        case IDCANCEL:
            if (MessageBoxW(dialog, AsWide(u"要退出?"), AsWide(gCaption), MB_OKCANCEL) == IDOK) {
                // A run is cancelled where it can be and ends first; its outcome is shown.
                if (RunActive()) {
                    CancelRunThenClose(dialog);
                    return TRUE;
                }
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        case IDC_CLOSE:
            MessageBoxW(nullptr, AsWide(gCaption), AsWide(gCaption), MB_OK);
            return FALSE;
        case IDC_APPLY:
            ApplyCommand(dialog);
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

std::int64_t PatchBaseOffset() {
    return gPatchSlot.BaseOffset;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPWSTR /*commandLine*/,
                    int /*show*/) {
    gInstance = instance;
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    LoadStringW(instance, IDS_CAPTION, AsWide(gCaption), 100);
    return static_cast<int>(
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDlgProc, 0));
}
