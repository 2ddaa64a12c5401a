// Proves the file dialog's parameter block, its reading of real dialog runs, and the chooser's
// memory.
#include "ui/velk_file_dialog.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Checks CVELKFileDialog and its chooser in two ways: by reading or editing the OPENFILENAMEW
// block with no dialog shown, and by running the real common dialog. In a run the test thread
// blocks inside DoModal, so a DialogDriver built just before it finds the window from a worker
// thread, records the name field and presses a button. Capture copies the block on that worker
// while the dialog is open. The driver's destructor joins the worker, which is why drivers sit in
// inner scopes.
std::u16string Text(const CWideString& s) {
    return std::u16string(s.GetString(), s.GetLength());
}
// A null pointer becomes a visible "(null)", so a comparison fails with a message instead of
// building a string from null.
std::u16string Text(const wchar_t* s) {
    return s == nullptr ? u"(null)" : std::u16string(AsU16(s));
}

// Carries a small number in a pointer, as Win32 resource ids are passed; the result must never be
// dereferenced.
const char16_t* ResourceId(std::uintptr_t id) {
    return reinterpret_cast<const char16_t*>(id);
}

TEST(VELKFileDialog, ConstructionFillsTheParameterBlock) {
    const char16_t* ext = u"iso";
    const HWND owner = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    CVELKFileDialog dialog(TRUE, ext, u"start.bin", 6, u"要打补丁的文件|*.*||", owner, 0);
    const OPENFILENAMEW& block = *dialog.GetBlock();
    EXPECT_EQ(block.lStructSize, sizeof(OPENFILENAMEW));
    EXPECT_EQ(block.hwndOwner, owner);
    EXPECT_EQ(block.Flags, 0x80006u);
    EXPECT_EQ(block.lpstrDefExt, AsWide(ext));  // the caller's pointer, not a copy
    EXPECT_EQ(AsU16(block.lpstrFile), dialog.GetStartPosition());
    EXPECT_EQ(block.nMaxFile, 32768u);
    EXPECT_EQ(Text(block.lpstrFile), u"start.bin");
    EXPECT_EQ(Text(block.lpstrFileTitle), u"");
    EXPECT_EQ(block.nMaxFileTitle, 256u);
    EXPECT_EQ(block.lpstrInitialDir, nullptr);
    EXPECT_EQ(block.lpstrTitle, nullptr);
    EXPECT_EQ(std::u16string(AsU16(block.lpstrFilter), 14),
              std::u16string(u"要打补丁的文件\0*.*\0\0\0", 14));
    EXPECT_EQ(block.hInstance, nullptr);
    EXPECT_EQ(block.lpstrCustomFilter, nullptr);
    EXPECT_EQ(block.nMaxCustFilter, 0u);
    EXPECT_EQ(block.nFilterIndex, 0u);
    EXPECT_EQ(block.nFileOffset, 0);
    EXPECT_EQ(block.nFileExtension, 0);
    EXPECT_EQ(block.lCustData, 0);
    EXPECT_EQ(block.lpfnHook, nullptr);
    EXPECT_EQ(block.lpTemplateName, nullptr);
    EXPECT_EQ(block.pvReserved, nullptr);
    EXPECT_EQ(block.dwReserved, 0u);
    EXPECT_EQ(block.FlagsEx, 0u);
    EXPECT_TRUE(dialog.GetFolderPath().IsEmpty());
}

TEST(VELKFileDialog, FlagsFilterAndInitialNameEdgeCases) {
    CVELKFileDialog withTemplate(FALSE, nullptr, nullptr, 0x800040, nullptr, nullptr, 0);
    EXPECT_EQ(withTemplate.GetBlock()->Flags, 0x80040u);
    EXPECT_EQ(withTemplate.GetBlock()->lpstrFilter, nullptr);
    EXPECT_EQ(withTemplate.GetBlock()->lpstrFile[0], 0);

    // A path past MAX_PATH is offered whole; only one past the longest the system takes is cut.
    const std::u16string longPath(300, u'x');
    CVELKFileDialog whole(TRUE, nullptr, longPath.c_str(), 0, nullptr, nullptr, 0);
    EXPECT_EQ(Text(whole.GetBlock()->lpstrFile), longPath);
    EXPECT_EQ(Text(whole.GetPathName()), longPath);
    const std::u16string longName(40000, u'x');
    CVELKFileDialog cut(TRUE, nullptr, longName.c_str(), 0, nullptr, nullptr, 0);
    EXPECT_EQ(Text(cut.GetBlock()->lpstrFile), longName.substr(0, 32767));
    EXPECT_EQ(Text(cut.GetPathName()), longName.substr(0, 32767));

    const DWORD larger = sizeof(OPENFILENAMEW) + 16;
    CVELKFileDialog big(TRUE, nullptr, nullptr, 0, nullptr, nullptr, larger);
    EXPECT_EQ(big.GetBlock()->lStructSize, larger);
}

TEST(VELKFileDialog, GetNextPathNameWalksTheFileNameBuffer) {
    CVELKFileDialog dialog(TRUE, nullptr, nullptr, OFN_ALLOWMULTISELECT, nullptr, nullptr, 0);
    // The layout of an Explorer-style multiple selection: the folder, then bare names, each ended
    // by a NUL, with one more NUL closing the list.
    const wchar_t selection[] = L"C:\\dir\0a.txt\0b.txt\0";  // plus the literal's own NUL
    std::memcpy(dialog.GetBlock()->lpstrFile, selection, sizeof(selection));
    const char16_t* position = dialog.GetStartPosition();
    EXPECT_EQ(Text(dialog.GetNextPathName(position)), u"C:\\dir\\a.txt");
    // "C:\dir" and its NUL take 7 units and "a.txt" with its NUL 6, so the next name begins at 13.
    EXPECT_EQ(position, dialog.GetStartPosition() + 13);
    EXPECT_EQ(Text(dialog.GetNextPathName(position)), u"C:\\dir\\b.txt");
    // The position turns null together with the last name, so a caller loops until it is null.
    EXPECT_EQ(position, nullptr);
    EXPECT_EQ(Text(dialog.GetPathName()), u"C:\\dir");  // a multiple selection: the folder

    dialog.GetBlock()->Flags &= ~OFN_EXPLORER;  // the old dialog separates names by spaces
    const wchar_t spaced[] = L"C:\\dir a.txt b.txt";
    std::memcpy(dialog.GetBlock()->lpstrFile, spaced, sizeof(spaced));
    // The first walk left the position null, so it has to be fetched again before the second.
    position = dialog.GetStartPosition();
    EXPECT_EQ(Text(dialog.GetNextPathName(position)), u"C:\\dir\\a.txt");
    EXPECT_EQ(Text(dialog.GetNextPathName(position)), u"C:\\dir\\b.txt");
    EXPECT_EQ(position, nullptr);
}

TEST(VELKFileDialogOpen, BeforeAnyRunNothingIsChosen) {
    CVELKFileDialog_Open chooser(u"要打补丁的文件|*.*||", nullptr);
    EXPECT_TRUE(chooser.GetPathName().IsEmpty());
    EXPECT_EQ(chooser.GetDialog(), nullptr);
    EXPECT_TRUE(chooser.GetRememberedFolder().IsEmpty());
    EXPECT_TRUE(chooser.GetRememberedFileName().IsEmpty());
}

TEST(VELKFileDialogOpen, ResourceIdArgumentsLoadTheStringTable) {
    CVELKFileDialog_Open fromTable(ResourceId(901), ResourceId(902));  // see ui_tests.rc
    EXPECT_EQ(Text(fromTable.GetRememberedFileName()), u"disc.iso");
    CVELKFileDialog_Open missing(ResourceId(901), ResourceId(903));
    EXPECT_TRUE(missing.GetRememberedFileName().IsEmpty());
}

// ---- Real dialog runs. They need a window station with a display (under Wine: an X server,
// e.g. xvfb-run); without one the dialog cannot open and these tests are skipped.

bool CanShowWindows() {
    // STATIC is a predefined class, so nothing has to be registered. The window lacks WS_VISIBLE
    // and never shows; only whether it can be created matters.
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) return false;
    DestroyWindow(probe);
    return true;
}

// GTEST_SKIP returns from the function it is written in, so this has to be a macro used directly
// in the test body; inside a helper it would leave only the helper.
#define REQUIRE_WINDOWS() \
    if (!CanShowWindows()) GTEST_SKIP() << "no display: the common dialog cannot be shown"

// Waits on its own thread for the next common dialog of the calling thread, reads its name
// field, lets `whileOpen` act, types `typeName` when given, then presses `button`.
class DialogDriver {
  public:
    DialogDriver(int button, std::u16string typeName = {}, std::function<void()> whileOpen = {})
        : Owner(GetCurrentThreadId()),
          Button(button),
          TypeName(std::move(typeName)),
          WhileOpen(std::move(whileOpen)) {
        if (!Worker.Start([](void* self) { static_cast<DialogDriver*>(self)->Run(); }, this))
            ADD_FAILURE() << "no thread for the dialog driver";
    }
    ~DialogDriver() { Worker.Join(); }

    bool SawDialog() const { return Dialog != nullptr; }
    const std::u16string& NameField() const { return Name; }

  private:
    // Returning TRUE continues the enumeration and FALSE ends it at the first match. "#32770" is
    // the system's window class for dialogs; one that is not yet visible is passed over and met
    // again on a later poll.
    static BOOL CALLBACK FindDialog(HWND window, LPARAM self) {
        wchar_t className[16] = {};
        GetClassNameW(window, className, 16);
        if (std::wcscmp(className, L"#32770") != 0 || !IsWindowVisible(window)) return TRUE;
        reinterpret_cast<DialogDriver*>(self)->Dialog = window;
        return FALSE;
    }

    // Polls up to 6000 times with 10 ms pauses, about a minute, then gives up with Dialog still
    // null, which SawDialog reports. The order matters: the name is read before anything is typed,
    // and the button comes last because it closes the dialog.
    void Run() {
        // A safety net against a test that would hang, not a timing requirement.
        for (int i = 0; i < 6000 && Dialog == nullptr; ++i) {
            EnumThreadWindows(Owner, FindDialog, reinterpret_cast<LPARAM>(this));
            if (Dialog == nullptr) Sleep(10);
        }
        if (Dialog == nullptr) return;
        Sleep(200);  // the dialog fills its controls after it becomes visible
        int nameControl = 0;
        // The name field may be a combo box or a plain edit control, so the first id that exists
        // is used. If neither does, Name stays empty and nothing is typed.
        for (const int control : {0x47C /* cmb13 */, 0x480 /* edt1 */}) {
            if (GetDlgItem(Dialog, control) != nullptr) {
                nameControl = control;
                break;
            }
        }
        wchar_t text[MAX_PATH] = {};
        if (nameControl != 0) GetDlgItemTextW(Dialog, nameControl, text, MAX_PATH);
        Name = AsU16(text);
        // Runs on the worker while the dialog is still open, so the callback can inspect the live
        // block or hold the dialog open by not returning.
        if (WhileOpen) WhileOpen();
        if (!TypeName.empty() && nameControl != 0) {
            SetDlgItemTextW(Dialog, nameControl, AsWide(TypeName.c_str()));
        }
        // Posted rather than sent, so the worker does not wait for the dialog to handle the click.
        PostMessageW(Dialog, WM_COMMAND, MAKEWPARAM(Button, BN_CLICKED), 0);
    }

    DWORD Owner;
    int Button;
    std::u16string TypeName;
    std::function<void()> WhileOpen;
    HWND Dialog = nullptr;
    std::u16string Name;
    CThread Worker;
};

// A folder of the Windows file system that exists for the test's duration.
class TempFolder {
  public:
    TempFolder() {
        wchar_t base[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, base);
        // GetTempPathW ends its result with a backslash. Removing it keeps the joined path free of
        // a double separator, which would break the exact text comparisons.
        if (n > 0 && base[n - 1] == L'\\') base[n - 1] = 0;
        Path = AsU16(base);
        Path += u"\\velk_dialog_";
        // The process id keeps test processes running side by side apart. Two TempFolder objects
        // alive in one process would share a path.
        for (char c : std::to_string(GetCurrentProcessId())) Path += static_cast<char16_t>(c);
        CreateDirectoryW(AsWide(Path.c_str()), nullptr);
    }
    // RemoveDirectoryW removes only an empty folder; that suffices because the tests pass file
    // names inside it but create no files.
    ~TempFolder() { RemoveDirectoryW(AsWide(Path.c_str())); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::u16string Path;
};

TEST(VELKFileDialogRun, ConfirmedChoiceGivesPathNameFileNameAndFolder) {
    REQUIRE_WINDOWS();
    TempFolder folder;
    const struct {
        std::u16string Chosen, Name, Folder;
    } cases[] = {
        {folder.Path + u"\\a.txt", u"a.txt", folder.Path},
        {u"C:\\a.txt", u"a.txt", u"C:\\"},  // the root keeps its backslash
    };
    for (const auto& c : cases) {
        // The preset name is already in the field, so the driver presses OK without typing. Flags
        // of 6 do not include OFN_FILEMUSTEXIST, so a.txt may be missing.
        CVELKFileDialog dialog(TRUE, nullptr, c.Chosen.c_str(), 6, u"全部|*.*||", nullptr, 0);
        int result = 0;
        {
            DialogDriver driver(IDOK);
            result = dialog.DoModal();
            EXPECT_TRUE(driver.SawDialog());
        }
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(Text(dialog.GetPathName()), c.Chosen);
        EXPECT_EQ(Text(dialog.GetFileName()), c.Name);
        EXPECT_EQ(Text(dialog.GetFolderPath()), c.Folder);
    }
}

TEST(VELKFileDialogRun, CancelReturnsTwoAndLeavesTheFolderEmpty) {
    REQUIRE_WINDOWS();
    for (const BOOL open : {TRUE, FALSE}) {
        // The preset name contains a folder, yet GetFolderPath must stay empty: only a confirmed
        // run fills it.
        CVELKFileDialog dialog(open, nullptr, u"C:\\a.txt", 6, nullptr, nullptr, 0);
        DialogDriver driver(IDCANCEL);
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        EXPECT_TRUE(dialog.GetFolderPath().IsEmpty());
    }
}

// What the chooser's dialog block held while the dialog was on screen.
struct SeenBlock {
    // The defaults are the opposite of what the first run expects, so a capture that never ran
    // fails the checks.
    bool InitialDirNull = false, TitleNull = false, FilterNull = true;
    std::u16string InitialDir, Filter;
    DWORD Flags = 0;
};

// The closure keeps references, so the chooser and the record must outlive the driver. It may run
// only during DoModal, since GetDialog is null before any run.
std::function<void()> Capture(const CVELKFileDialog_Open& chooser, SeenBlock& seen) {
    return [&chooser, &seen] {
        const OPENFILENAMEW* block = chooser.GetDialog()->GetBlock();
        seen.InitialDirNull = block->lpstrInitialDir == nullptr;
        if (!seen.InitialDirNull) seen.InitialDir = AsU16(block->lpstrInitialDir);
        seen.TitleNull = block->lpstrTitle == nullptr;
        seen.FilterNull = block->lpstrFilter == nullptr;
        if (!seen.FilterNull) seen.Filter = AsU16(block->lpstrFilter);
        seen.Flags = block->Flags;
    };
}

TEST(VELKFileDialogOpenRun, TheNextRunStartsInTheFolderAndWithTheNameOfTheLastChoice) {
    REQUIRE_WINDOWS();
    TempFolder folder;
    CVELKFileDialog_Open chooser(nullptr, nullptr);

    SeenBlock first;
    const std::u16string chosen = folder.Path + u"\\disc.iso";  // need not exist
    {
        DialogDriver driver(IDOK, chosen, Capture(chooser, first));
        EXPECT_EQ(chooser.DoModal(), IDOK);
        EXPECT_EQ(driver.NameField(), u"");
    }
    EXPECT_TRUE(first.InitialDirNull);
    EXPECT_TRUE(first.TitleNull);
    EXPECT_FALSE(first.FilterNull);  // a null filter still gives the dialog an (empty) list
    EXPECT_EQ(first.Filter, u"");
    // Neither the file nor its folder must exist. Wine's dialog adds OFN_ENABLESIZING to the
    // caller's block while it runs, so that bit is not the chooser's.
    EXPECT_EQ(first.Flags & ~static_cast<DWORD>(OFN_ENABLESIZING), 0x80006u);
    EXPECT_EQ(Text(chooser.GetPathName()), chosen);
    EXPECT_EQ(Text(chooser.GetRememberedFolder()), folder.Path);
    EXPECT_EQ(Text(chooser.GetRememberedFileName()), u"disc.iso");

    SeenBlock second;
    {
        // Types nothing, so NameField shows what the chooser itself put there from the previous
        // choice.
        DialogDriver driver(IDCANCEL, {}, Capture(chooser, second));
        EXPECT_EQ(chooser.DoModal(), IDCANCEL);
        EXPECT_EQ(driver.NameField(), u"disc.iso");
    }
    EXPECT_EQ(second.InitialDir, folder.Path);
    EXPECT_EQ(Text(chooser.GetRememberedFolder()), folder.Path);  // a cancel forgets nothing
    EXPECT_EQ(Text(chooser.GetRememberedFileName()), u"disc.iso");

    {
        // The third run moves the memory to a drive root, which the fourth run then reads back.
        DialogDriver driver(IDOK, u"C:\\root.iso");
        EXPECT_EQ(chooser.DoModal(), IDOK);
    }
    SeenBlock fourth;
    {
        DialogDriver driver(IDCANCEL, {}, Capture(chooser, fourth));
        EXPECT_EQ(chooser.DoModal(), IDCANCEL);
        EXPECT_EQ(driver.NameField(), u"root.iso");
    }
    EXPECT_EQ(fourth.InitialDir, u"C:\\");  // a drive root keeps its backslash
}

// The program's own windows stay usable while the chooser runs, so its command can reach the
// chooser again from inside the dialog's message loop; that nested run must be refused.
CVELKFileDialog_Open* gNestedChooser = nullptr;
// Written on the test thread and polled by the driver's worker, hence atomic. 0 means no answer
// yet and differs from the expected IDCANCEL, which is 2.
std::atomic<int> gNestedResult{0};

// Windows calls this on the thread that created the window. While the outer dialog pumps messages
// there, WM_APP re-enters DoModal on the same thread.
LRESULT CALLBACK NestedCommandProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        gNestedResult = gNestedChooser->DoModal();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(VELKFileDialogOpenRun, ANestedRunIsRefusedAndTheOuterRunCompletes) {
    REQUIRE_WINDOWS();
    TempFolder folder;
    CVELKFileDialog_Open chooser(u"要打补丁的文件|*.*||", nullptr);
    gNestedChooser = &chooser;
    gNestedResult = 0;
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = NestedCommandProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"VelkNestedCommand";
    RegisterClassW(&windowClass);
    // A message-only window is never shown but still receives posted messages. It is created on
    // the test thread so that the dialog's loop dispatches to it.
    HWND commands = CreateWindowExW(0, L"VelkNestedCommand", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(commands, nullptr);

    const std::u16string chosen = folder.Path + u"\\target.bin";
    {
        DialogDriver driver(IDOK, chosen, [commands] {
            PostMessageW(commands, WM_APP, 0, 0);
            // Holds back the OK button for up to 30 seconds until the nested call has answered.
            // Otherwise the outer run could end first and the nested call would no longer be
            // nested.
            for (int i = 0; i < 3000 && gNestedResult == 0; ++i) Sleep(10);
        });
        EXPECT_EQ(chooser.DoModal(), IDOK);
    }
    // A refused run looks like a cancel to its caller.
    EXPECT_EQ(gNestedResult.load(), IDCANCEL);
    EXPECT_EQ(Text(chooser.GetPathName()), chosen);
    EXPECT_EQ(Text(chooser.GetRememberedFileName()), u"target.bin");
    DestroyWindow(commands);
}

}  // namespace
