// Runs the common file dialog and reads its selection back; the chooser that remembers the last
// file.
#include "ui/velk_file_dialog.h"

#include <dlgs.h>
#include <shlwapi.h>

#include <cstring>
#include <string>
#include <vector>

// Caller errors that have no runtime error path: stop in the debugger in debug builds.
#ifdef NDEBUG
#define VELK_ASSERT(condition) ((void)0)
#else
#define VELK_ASSERT(condition)          \
    do {                                \
        if (!(condition)) DebugBreak(); \
    } while (0)
#endif

static_assert(kOfnEnableHook == OFN_ENABLEHOOK && kOfnEnableTemplate == OFN_ENABLETEMPLATE &&
              kOfnAllowMultiSelect == OFN_ALLOWMULTISELECT && kOfnExplorer == OFN_EXPLORER &&
              kOfnEnableSizing == OFN_ENABLESIZING && kOfnOverwritePrompt == OFN_OVERWRITEPROMPT &&
              kOfnHideReadOnly == OFN_HIDEREADONLY);

CVELKFileDialog::CVELKFileDialog(BOOL open, const char16_t* defaultExt,
                                 const char16_t* initialFileName, DWORD flags,
                                 const char16_t* filter, HWND owner, DWORD size)
    : Block(nullptr), Open(open) {
    if (size == 0) size = sizeof(OPENFILENAMEW);
    VELK_ASSERT(size >= sizeof(OPENFILENAMEW));
    // Never smaller than the members written below, even after a caller error.
    const SIZE_T allocated = size > sizeof(OPENFILENAMEW) ? size : sizeof(OPENFILENAMEW);
    // Zeroed memory leaves the members not set below, such as the hook, the title and the initial
    // folder, null or 0.
    Block = static_cast<OPENFILENAMEW*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, allocated));
    if (Block == nullptr) throw CAtlException{kEOutOfMemory};
    FileTitle[0] = 0;
    FileName[0] = 0;

    Block->lStructSize = size;
    Block->hwndOwner = owner;
    Block->lpstrFile = AsWide(FileName);
    Block->nMaxFile = kFileNameUnits;
    Block->lpstrFileTitle = AsWide(FileTitle);
    Block->nMaxFileTitle = kFileTitleUnits;
    Block->Flags = DialogFlags(flags);
    Block->lpstrDefExt = AsWide(defaultExt);

    try {
        if (initialFileName != nullptr) CopyInitialFileName(initialFileName, FileName);
        if (filter != nullptr) {
            // The list is kept in a member because the block holds only its address, and the text
            // has to last until the dialog has run.
            Filter = FilterToList(filter);
            Block->lpstrFilter = AsWide(Filter.GetString());
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the block must be
        // freed here.
        HeapFree(GetProcessHeap(), 0, Block);
        throw;
    }
}

CVELKFileDialog::~CVELKFileDialog() {
    HeapFree(GetProcessHeap(), 0, Block);
}

namespace {

// The common dialog of some systems (Wine's among them) joins the folder and the name the user
// confirmed in buffers of MAX_PATH units of its own, and runs over them for a longer path. The
// dialog's window is watched while it runs: a confirmed name that makes a path of MAX_PATH units
// or more never reaches the dialog; the chooser takes it itself, and the dialog is closed as by
// its cancel button. Dialogs that handle long paths themselves never get such a name this way.
struct LongChoiceWatch {
    CVELKFileDialog* Dialog = nullptr;  // the run being watched, on this thread
    HHOOK Hook = nullptr;
    HWND Window = nullptr;  // the dialog's window, once it is shown
    WNDPROC Original = nullptr;
    bool Taken = false;
};
LongChoiceWatch gWatch;

// The name box of the dialog: the edit edt1, or the edit inside the combo box cmb13 (which
// Wine nests in a ComboBoxEx32, the edit carrying the combo's id).
HWND NameBox(HWND dialog) {
    struct Search {
        HWND Found = nullptr;
    } search;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM found) CALLBACK -> BOOL {
            wchar_t name[8] = {};
            GetClassNameW(child, name, 8);
            const int id = GetDlgCtrlID(child);
            if (std::wstring(name) != L"Edit" || (id != edt1 && id != cmb13)) return TRUE;
            reinterpret_cast<Search*>(found)->Found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

bool IsAbsolute(const std::u16string& path) {
    return (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) ||
           path.rfind(u"\\\\", 0) == 0;
}

// The full path the confirmed name makes, when it is too long for the dialog; empty otherwise.
std::u16string LongChoice(HWND dialog) {
    HWND box = NameBox(dialog);
    if (box == nullptr) return u"";
    const int length = GetWindowTextLengthW(box);
    if (length <= 0 || length >= kFileNameUnits) return u"";
    std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1);
    GetWindowTextW(box, text.data(), length + 1);
    std::u16string name(AsU16(text.data()));
    if (name.size() >= 2 && name.front() == u'"' && name.back() == u'"')
        name = name.substr(1, name.size() - 2);
    if (name.empty()) return u"";
    std::u16string joined = name;
    if (!IsAbsolute(name)) {
        // The dialog gives its folder in at most MAX_PATH units; a longer one reads as none.
        wchar_t folder[MAX_PATH] = {};
        const LRESULT got =
            SendMessageW(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(folder));
        if (got <= 0 || got > MAX_PATH) return u"";
        joined = std::u16string(AsU16(folder));
        if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
        joined += name;
    }
    if (joined.size() < MAX_PATH) return u"";
    std::vector<wchar_t> full(kFileNameUnits);
    const DWORD made =
        GetFullPathNameW(AsWide(joined.c_str()), kFileNameUnits, full.data(), nullptr);
    if (made == 0 || made >= kFileNameUnits) return u"";
    return std::u16string(AsU16(full.data()));
}

LRESULT CALLBACK WatchedDialog(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const WNDPROC original = gWatch.Original;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK && gWatch.Dialog != nullptr) {
        const std::u16string path = LongChoice(window);
        if (!path.empty() && gWatch.Dialog->TakeLongChoice(path)) {
            gWatch.Taken = true;
            return CallWindowProcW(original, window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                                   0);
        }
    }
    return CallWindowProcW(original, window, message, wParam, lParam);
}

// Finds the dialog's window as it is first activated: the dialog of this run, with a name box.
LRESULT CALLBACK WatchHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && gWatch.Window == nullptr) {
        const auto window = reinterpret_cast<HWND>(wParam);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::wstring(name) == L"#32770" &&
            (GetDlgItem(window, edt1) != nullptr || GetDlgItem(window, cmb13) != nullptr)) {
            gWatch.Window = window;
            gWatch.Original = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchedDialog)));
        }
    }
    return CallNextHookEx(gWatch.Hook, code, wParam, lParam);
}

}  // namespace

bool CVELKFileDialog::TakeLongChoice(const std::u16string& path) {
    if (path.size() >= static_cast<std::size_t>(kFileNameUnits)) return false;
    std::copy(path.begin(), path.end(), FileName);
    FileName[path.size()] = 0;
    const std::size_t cut = path.find_last_of(u"\\/");
    const std::u16string title = cut == std::u16string::npos ? path : path.substr(cut + 1);
    const std::size_t kept = std::min<std::size_t>(title.size(), kFileTitleUnits - 1);
    std::copy(title.begin(), title.begin() + static_cast<std::ptrdiff_t>(kept), FileTitle);
    FileTitle[kept] = 0;
    return true;
}

int CVELKFileDialog::DoModal() {
    VELK_ASSERT((Block->Flags & OFN_ENABLEHOOK) == 0);
    VELK_ASSERT(Block->lpfnHook == nullptr);
    gWatch = LongChoiceWatch{};
    gWatch.Dialog = this;
    gWatch.Hook = SetWindowsHookExW(WH_CBT, WatchHook, nullptr, GetCurrentThreadId());
    BOOL chosen = Open ? GetOpenFileNameW(Block) : GetSaveFileNameW(Block);
    if (gWatch.Hook != nullptr) UnhookWindowsHookEx(gWatch.Hook);
    chosen = chosen || gWatch.Taken;
    gWatch = LongChoiceWatch{};
    if (!chosen) return IDCANCEL;

    const char16_t* position = GetStartPosition();
    FolderPath = GetNextPathName(position);
    const int length = FolderPath.GetLength();
    char16_t* folder = FolderPath.GetBuffer(length > MAX_PATH ? length : MAX_PATH);
    PathRemoveFileSpecW(AsWide(folder));
    FolderPath.ReleaseBuffer();
    return IDOK;
}

CWideString CVELKFileDialog::GetPathName() const {
    // The bound keeps the scan inside the array even when it holds no NUL.
    std::size_t n = 0;
    while (n < kFileNameUnits && FileName[n] != 0) ++n;
    return CWideString(FileName, static_cast<int>(n));
}

CWideString CVELKFileDialog::GetFileName() const {
    std::size_t n = 0;
    while (n < kFileTitleUnits && FileTitle[n] != 0) ++n;
    return CWideString(FileTitle, static_cast<int>(n));
}

CWideString CVELKFileDialog::GetFolderPath() const {
    return FolderPath;
}

CWideString CVELKFileDialog::GetNextPathName(const char16_t*& position) const {
    return NextSelectedPath(FileName, kFileNameUnits, Block->Flags, position);
}

// Both arguments become strings of this object here, so a caller's text need not outlive the call,
// and a resource id is loaded at this point and not at each run.
CVELKFileDialog_Open::CVELKFileDialog_Open(const char16_t* filter, const char16_t* initialFileName)
    : Filter(filter), FileName(initialFileName) {}

CVELKFileDialog_Open::~CVELKFileDialog_Open() = default;

int CVELKFileDialog_Open::DoModal() {
    // The dialog has no owner, so the program's own commands still run inside its message loop
    // and may reach this chooser again. A nested run would destroy the dialog object that the
    // outer run is still inside; it is refused as a cancel instead.
    if (Running) return IDCANCEL;
    struct RunningFlag {
        bool& Flag;
        explicit RunningFlag(bool& flag) : Flag(flag) { Flag = true; }
        ~RunningFlag() { Flag = false; }
    } running(Running);

    Dialog.reset();
    Dialog = std::make_unique<CVELKFileDialog>(TRUE, nullptr, FileName.GetString(),
                                               OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY,
                                               Filter.GetString(), nullptr, 0);
    OPENFILENAMEW* block = Dialog->GetBlock();
    if (!Title.IsEmpty()) block->lpstrTitle = AsWide(Title.GetString());
    // A folder the dialog cannot hold whole is offered by its short form, or not at all.
    std::u16string initial(Folder.GetString(), static_cast<std::size_t>(Folder.GetLength()));
    if (initial.size() >= MAX_PATH) {
        const std::u16string system =
            (IsAbsolute(initial) && initial[1] == u':' ? u"\\\\?\\" : u"") + initial;
        std::vector<wchar_t> shortForm(kFileNameUnits);
        const DWORD made =
            GetShortPathNameW(AsWide(system.c_str()), shortForm.data(), kFileNameUnits);
        initial =
            made == 0 || made >= kFileNameUnits ? u"" : std::u16string(AsU16(shortForm.data()));
        if (initial.rfind(u"\\\\?\\", 0) == 0) initial = initial.substr(4);
        if (initial.size() >= MAX_PATH) initial.clear();
    }
    if (!initial.empty()) block->lpstrInitialDir = AsWide(initial.c_str());

    const int result = Dialog->DoModal();
    if (result != IDOK) return result;
    FileName = Dialog->GetFileName();
    Folder = Dialog->GetFolderPath();
    return IDOK;
}

CWideString CVELKFileDialog_Open::GetPathName() const {
    return Dialog ? Dialog->GetPathName() : CWideString();
}
