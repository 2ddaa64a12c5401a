// The system's file effects: CVELK_File opens, DeleteFileW, MoveFileExW and the volume's free
// space.
#include "file/file_effects.h"

#include <string>

bool CFileEffects::FreeSpace(const char16_t* path, std::uint64_t* bytes) {
    if (path == nullptr || bytes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The folder with its separator (a share's root needs one), or the current folder.
    std::u16string folder(path);
    const std::size_t cut = folder.find_last_of(u"\\/");
    folder = cut == std::u16string::npos ? std::u16string(u".\\") : folder.substr(0, cut + 1);
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(AsWide(folder.c_str()), &free, nullptr, nullptr)) return false;
    *bytes = free.QuadPart;
    return true;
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
};

}  // namespace

CFileEffects& SystemFileEffects() {
    static CSystemFileEffects effects;
    return effects;
}
