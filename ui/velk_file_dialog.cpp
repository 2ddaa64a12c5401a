// Runs the common file dialog and reads its selection back; the chooser that remembers the last
// file.
#include "ui/velk_file_dialog.h"

#include <shlwapi.h>

#include <cstring>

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
            Filter = FilterToList(filter);
            Block->lpstrFilter = AsWide(Filter.GetString());
        }
    } catch (...) {
        HeapFree(GetProcessHeap(), 0, Block);
        throw;
    }
}

CVELKFileDialog::~CVELKFileDialog() {
    HeapFree(GetProcessHeap(), 0, Block);
}

int CVELKFileDialog::DoModal() {
    VELK_ASSERT((Block->Flags & OFN_ENABLEHOOK) == 0);
    VELK_ASSERT(Block->lpfnHook == nullptr);
    const BOOL chosen = Open ? GetOpenFileNameW(Block) : GetSaveFileNameW(Block);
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
    if (!Folder.IsEmpty()) block->lpstrInitialDir = AsWide(Folder.GetString());

    const int result = Dialog->DoModal();
    if (result != IDOK) return result;
    FileName = Dialog->GetFileName();
    Folder = Dialog->GetFolderPath();
    return IDOK;
}

CWideString CVELKFileDialog_Open::GetPathName() const {
    return Dialog ? Dialog->GetPathName() : CWideString();
}
