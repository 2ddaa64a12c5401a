// The system's file effects: CVELK_File opens, DeleteFileW and MoveFileExW, and the removal of a
// held file by a name that still reaches it.
#include "file/file_effects.h"

#include "platform/interrupt.h"

bool CFileEffects::SameFile(const char16_t* a, const char16_t* b) {
    FileFacts first;
    FileFacts second;
    return QueryFile(a, &first) && QueryFile(b, &second) && first.Kind == FileKind::kRegular &&
           second.Kind == FileKind::kRegular && first.Id == second.Id;
}

bool CFileEffects::ArmRemoveOnInterrupt(const char16_t* path) {
    return ::ArmRemoveOnInterrupt(path);
}

void CFileEffects::DisarmRemoveOnInterrupt() {
    ::DisarmRemoveOnInterrupt();
}

bool CFileEffects::RemoveHeld(CVELK_IFile& file, const char16_t* path) {
    FileFacts held;
    FileFacts named;
    const bool described = file.Describe(&held);
    const bool queried = described && QueryName(path, &named);
    const DWORD error = described && !queried ? GetLastError() : 0;
    const bool same = queried && held.Kind == FileKind::kRegular &&
                      named.Kind == FileKind::kRegular && held.Id == named.Id;
    // Closed before the removal: Windows removes no name of a file held without shared delete.
    file.Close();
    if (!same) {
        SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return false;
    }
    return Remove(path);
}

namespace {

class CSystemFileEffects final : public CFileEffects {
  public:
    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override {
        auto file = std::make_unique<CVELK_File>();
        if (!file->Open(path, mode, share)) return nullptr;
        return file;
    }
    bool Remove(const char16_t* path) override { return DeleteVelkFile(path); }
    bool Rename(const char16_t* from, const char16_t* to) override {
        return from != nullptr && to != nullptr &&
               MoveFileExW(AsWide(from), AsWide(to), MOVEFILE_REPLACE_EXISTING) != 0;
    }
    // A file held with the right to remove it goes through its handle: on Windows, nobody can
    // move another file onto a name whose file is held without shared delete, so the name judged
    // is the one removed (on Wine, the file the handle resolves to, which is why that must be the
    // name's own). The POSIX stand-in of the call compares the name with the handle's file
    // again just before unlinking it; a file moved there in between is lost (see the README).
    bool RemoveHeld(CVELK_IFile& file, const char16_t* path) override {
        auto* held = dynamic_cast<CVELK_File*>(&file);
        if (held == nullptr || !held->CanDelete()) return CFileEffects::RemoveHeld(file, path);
        FileFacts facts;
        FileFacts named;
        // Where the system shows a link as its target, the ids agree and the removal through the
        // handle would take the target: the handle's own resolved path must be the name's.
        const bool described = held->Describe(&facts);
        const bool queried = described && QueryName(path, &named);
        const DWORD error = described && !queried ? GetLastError() : 0;
        const bool same = queried && facts.Kind == FileKind::kRegular &&
                          named.Kind == FileKind::kRegular && facts.Id == named.Id &&
                          HandleIsEntry(held->Native(), path) != EntryCheck::kElsewhere;
        if (!same) {
            held->Close();
            SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
            return false;
        }
        FILE_DISPOSITION_INFO dispose{TRUE};
        const bool removed = SetFileInformationByHandle(held->Native(), FileDispositionInfo,
                                                        &dispose, sizeof dispose) != 0;
        const DWORD cause = GetLastError();
        // Windows takes the name away at this close.
        held->Close();
        SetLastError(cause);
        return removed;
    }
};

}  // namespace

CFileEffects& SystemFileEffects() {
    static CSystemFileEffects effects;
    return effects;
}
