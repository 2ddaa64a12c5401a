// The apply command: choose the target, check its CRC32, write the embedded patch, report.
#include "app/app_state.h"
#include "file/velk_file.h"
#include "patch/druv_patcher.h"
#include "ui/velk_file_dialog.h"

#include <memory>

namespace {

// The chooser has no owner window, so the main dialog stays usable while it is open and its
// apply button can arrive again inside the chooser's loop; that second command is ignored.
bool gApplyRunning = false;

struct ApplyRunning {
    ApplyRunning() { gApplyRunning = true; }
    ~ApplyRunning() { gApplyRunning = false; }
    ApplyRunning(const ApplyRunning&) = delete;
    ApplyRunning& operator=(const ApplyRunning&) = delete;
};

// Built at the first command and registered for destruction at exit then; if building it
// throws, the next command tries again. It lives on so that it offers the last choice again.
CVELKFileDialog_Open& Chooser() {
    static CVELKFileDialog_Open chooser(u"要打补丁的文件|*.*||", nullptr);
    return chooser;
}

}  // namespace

void ApplyCommand(HWND dialog) {
    if (gApplyRunning) return;
    const ApplyRunning running;

    CVELKFileDialog_Open& chooser = Chooser();
    if (chooser.DoModal() != IDOK) return;
    const CWideString target = chooser.GetPathName();

    if (gDruvInfo.ExpectedCrc32 != 0) {
        CVELK_File check;
        check.Open(target.GetString(), kModeRead, kShareRead);
        // A target that cannot be opened counts as CRC32 0, so it meets the prompt too.
        if (check.GetCRC32() != gDruvInfo.ExpectedCrc32 &&
            MessageBoxW(dialog, AsWide(u"目标文件没有通过CRC32验证，要继续打补丁吗?"),
                        AsWide(gCaption), MB_YESNO) != IDYES) {
            return;
        }
        // Closed before the applier opens the target for writing.
    }

    // 64 KiB of record buffer: on the heap, not on the dialog thread's stack.
    const auto patcher = std::make_unique<CDruvPatcher>();
    patcher->Message[0] = 0;
    const int ok = patcher->Apply(gProgramPath.GetString(), target.GetString(), PatchBaseOffset());
    MessageBoxW(dialog, AsWide(ok ? u"打补丁成功" : patcher->Message), AsWide(gCaption), MB_OK);
}
