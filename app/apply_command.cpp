// The apply command: choose the target, check its CRC32, write the embedded patch, report.
#include "app/app_state.h"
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

    // 64 KiB of record buffer: on the heap, not on the dialog thread's stack. The target's CRC32
    // is checked inside the run, on the handle it is written through; a mismatch (a target that
    // cannot be read counts as CRC32 0) asks whether to go on.
    const auto patcher = std::make_unique<CDruvPatcher>();
    patcher->Message[0] = 0;
    patcher->CrcMismatchContext = dialog;
    patcher->CrcMismatch = [](void* context) {
        return static_cast<int>(MessageBoxW(static_cast<HWND>(context),
                                            AsWide(u"目标文件没有通过CRC32验证，要继续打补丁吗?"),
                                            AsWide(gCaption), MB_YESNO) == IDYES);
    };
    const int ok = patcher->Apply(gProgramPath.GetString(), target.GetString(), PatchBaseOffset());
    if (!ok && patcher->Message[0] == 0) return;  // the user chose not to go on
    MessageBoxW(dialog, AsWide(ok ? u"打补丁成功" : patcher->Message), AsWide(gCaption), MB_OK);
}
