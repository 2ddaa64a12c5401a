// The pausing test build's file-effect seam: a disk that is slow on every call, while a driver
// asks.
#pragma once

#include <memory>
#include <string>

#include "file/file_effects.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "ui/test_event_name.h"

// Every transfer, resize and flush of a file the run opens waits kSlowMs first, as on a slow or
// busy disk, when the driver held the event "druv-e2e-slow" as the run began: a short patch then
// takes long enough for a driver to watch its stages go by and act in each.
class CSlowFiles final : public CFileEffects {
  public:
    static constexpr DWORD kSlowMs = 3;

    explicit CSlowFiles(CFileEffects& under) : Under(under) {}

    // The system's effects, slowed while the driver asks for it.
    static CFileEffects& ForRun() {
        static CSlowFiles slow(SystemFileEffects());
        const HANDLE asked =
            OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName(u"druv-e2e-slow").c_str()));
        if (asked == nullptr) return SystemFileEffects();
        CloseHandle(asked);
        return slow;
    }

    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override {
        std::unique_ptr<CVELK_IFile> file = Under.Open(path, mode, share);
        if (!file) return nullptr;
        return std::make_unique<File>(std::move(file));
    }
    bool Remove(const char16_t* path) override { return Under.Remove(path); }
    bool Rename(const char16_t* from, const char16_t* to) override {
        return Under.Rename(from, to);
    }
    bool QueryFile(const char16_t* path, FileFacts* facts) override {
        return Under.QueryFile(path, facts);
    }
    bool QueryName(const char16_t* path, FileFacts* facts) override {
        return Under.QueryName(path, facts);
    }
    bool ListFolder(const std::u16string& folder, std::vector<std::u16string>* names) override {
        return Under.ListFolder(folder, names);
    }
    std::u16string FullPath(const char16_t* path) override { return Under.FullPath(path); }
    bool FreeSpace(const char16_t* path, std::uint64_t* bytes) override {
        return Under.FreeSpace(path, bytes);
    }
    // The file held is the one beneath, which the system removes through its handle.
    bool RemoveHeld(CVELK_IFile& file, const char16_t* path) override {
        auto* slowed = dynamic_cast<File*>(&file);
        return Under.RemoveHeld(slowed != nullptr ? *slowed->Inner : file, path);
    }

  private:
    class File final : public CVELK_IFile {
      public:
        explicit File(std::unique_ptr<CVELK_IFile> inner) : Inner(std::move(inner)) {}
        std::uint32_t Read(void* buffer, std::uint32_t count) override {
            Sleep(kSlowMs);
            return Inner->Read(buffer, count);
        }
        std::uint32_t Write(const void* buffer, std::uint32_t count) override {
            Sleep(kSlowMs);
            return Inner->Write(buffer, count);
        }
        std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
            Sleep(kSlowMs);
            return Inner->ReadAt(offset, buffer, count);
        }
        std::uint32_t WriteAt(std::int64_t offset, const void* buffer,
                              std::uint32_t count) override {
            Sleep(kSlowMs);
            return Inner->WriteAt(offset, buffer, count);
        }
        void Close() override { Inner->Close(); }
        std::int64_t GetFileSize() override { return Inner->GetFileSize(); }
        bool SetFileSize(std::int64_t size) override {
            Sleep(kSlowMs);
            return Inner->SetFileSize(size);
        }
        std::int64_t Tell() override { return Inner->Tell(); }
        bool Seek(std::int64_t offset) override { return Inner->Seek(offset); }
        std::uint32_t GetCRC32() override { return Inner->GetCRC32(); }
        bool IsOpen() override { return Inner->IsOpen(); }
        bool CanRead() override { return Inner->CanRead(); }
        bool CanWrite() override { return Inner->CanWrite(); }
        bool Flush() override {
            Sleep(kSlowMs);
            return Inner->Flush();
        }
        bool Describe(FileFacts* facts) override { return Inner->Describe(facts); }

        std::unique_ptr<CVELK_IFile> Inner;
    };

    CFileEffects& Under;
};
