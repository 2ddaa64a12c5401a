// The common open/save dialog as an object, and the open-file chooser that remembers its last
// choice.
#pragma once

#ifdef _WIN32

#include "platform/win.h"

#include <commdlg.h>

#include <memory>

#include "ui/file_selection.h"
#include "ui/wide_string.h"

// One run of GetOpenFileNameW or GetSaveFileNameW. The parameter block points into the object
// itself, so the object is neither copied nor moved. Between construction and DoModal the owner
// may set further members through GetBlock() (title, initial folder); texts the block points at
// must outlive DoModal.
class CVELKFileDialog {
  public:
    // `defaultExt` is kept as a pointer, `initialFileName` is copied (cut at 32,767 units),
    // `filter` is "description|pattern|...|" text, `size` 0 means sizeof(OPENFILENAMEW).
    CVELKFileDialog(BOOL open, const char16_t* defaultExt, const char16_t* initialFileName,
                    DWORD flags, const char16_t* filter, HWND owner, DWORD size);
    virtual ~CVELKFileDialog();
    CVELKFileDialog(const CVELKFileDialog&) = delete;
    CVELKFileDialog& operator=(const CVELKFileDialog&) = delete;

    // IDOK when the user confirmed a choice; IDCANCEL on cancel and on any failure of the dialog.
    int DoModal();

    // The file name buffer up to its first NUL: the chosen path, or the folder of an
    // explorer-form multiple selection.
    CWideString GetPathName() const;
    // The chosen file's name and extension, as the dialog wrote it into the title buffer.
    CWideString GetFileName() const;
    // Folder of the first selected path once DoModal returned IDOK; empty before.
    CWideString GetFolderPath() const;
    // Walks the selection: start with GetStartPosition(); null when exhausted. Raises
    // CAtlException(E_INVALIDARG) for a path or component too long.
    CWideString GetNextPathName(const char16_t*& position) const;
    const char16_t* GetStartPosition() const { return FileName; }

    OPENFILENAMEW* GetBlock() { return Block; }
    const OPENFILENAMEW* GetBlock() const { return Block; }

    // Takes a name the user confirmed that makes a path too long for the dialog itself (see
    // DoModal): `path` whole, its last part as the title. False when it does not fit either.
    bool TakeLongChoice(const std::u16string& path);

  private:
    CWideString FolderPath;
    OPENFILENAMEW* Block;  // raw block of the requested size, owned
    BOOL Open;
    CWideString Filter;
    char16_t FileTitle[kFileTitleUnits];
    char16_t FileName[kFileNameUnits];
};

// Asks for one file to open, starting each run in the folder of the last confirmed choice with
// that file's name filled in. The dialog has no owner window, so the program's windows stay
// usable while it runs.
class CVELKFileDialog_Open {
  public:
    // Each argument is text, null, or a string-resource id in place of the pointer.
    CVELKFileDialog_Open(const char16_t* filter, const char16_t* initialFileName);
    virtual ~CVELKFileDialog_Open();
    CVELKFileDialog_Open(const CVELKFileDialog_Open&) = delete;
    CVELKFileDialog_Open& operator=(const CVELKFileDialog_Open&) = delete;

    // IDOK when a file was chosen, IDCANCEL otherwise.
    int DoModal();
    // Path chosen in the latest run; empty before the first run.
    CWideString GetPathName() const;

    // What the next run starts with, for callers and tests that inspect the memory.
    const CWideString& GetRememberedFolder() const { return Folder; }
    const CWideString& GetRememberedFileName() const { return FileName; }
    // The latest run's dialog, or null before the first run.
    const CVELKFileDialog* GetDialog() const { return Dialog.get(); }

  private:
    CWideString Folder;
    CWideString Filter;
    CWideString FileName;
    CWideString Title;
    std::unique_ptr<CVELKFileDialog> Dialog;
    bool Running = false;
};

#endif  // _WIN32
