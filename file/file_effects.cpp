// The system's file effects: CVELK_File opens, DeleteFileW and MoveFileExW.
#include "file/file_effects.h"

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
