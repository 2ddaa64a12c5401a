// A file-effect seam for tests: counts every effect by kind and by file and, at a call picked by
// what it does (the target's first flush, the journal's write of its seal) or at the Nth call of a
// kind, fails it the way a full or failing disk would, or first runs a test's action (a rename over
// a name, a rewrite of a file, a kill) to stage a race at exactly that point. Beneath it is the
// system's file system, or another seam (one held in memory).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "file/file_effects.h"
#include "platform/thread.h"

enum class Effect { kOpen, kRead, kWrite, kResize, kFlush, kSeek, kRemove, kRename, kCount };

// One call as it reaches the seam: what a test picks a kill point or a fault by, so that the
// point stays where it is meant to when the run's order of calls changes.
struct Call {
    Effect Kind;
    const std::u16string& Path;  // the file's, as opened; the name removed, or renamed from
    std::uint32_t Size;          // a read's or write's bytes; 0 for the other kinds
    int OnFile;                  // its number among the calls of its kind on that file, from 1
    const char16_t* To;          // a rename's new name; null for the other kinds
};
using Pick = std::function<bool(const Call&)>;

// The `n`th call of `kind` on the file at `path` (from 1): the target's first flush, its last
// write (n from a run's Calls(kind, path)), the journal's removal.
inline Pick CallOn(Effect kind, std::u16string path, int n = 1) {
    return [kind, path = std::move(path), n](const Call& call) {
        return call.Kind == kind && call.OnFile == n && call.Path == path;
    };
}
// The first rename onto `to`: an output put in place.
inline Pick RenameOnto(std::u16string to) {
    return [to = std::move(to)](const Call& call) {
        return call.Kind == Effect::kRename && call.To != nullptr && call.To == to;
    };
}
// The first call of `kind` on `path` of exactly `size` bytes: the write of a block of known size
// (a journal's seal).
inline Pick SizedOn(Effect kind, std::u16string path, std::uint32_t size) {
    return [kind, path = std::move(path), size](const Call& call) {
        return call.Kind == kind && call.Size == size && call.Path == path;
    };
}

class CScriptedFiles : public CFileEffects {
  public:
    explicit CScriptedFiles(CFileEffects& under = SystemFileEffects()) : Under(under) {}

    // The call of `kind` numbered `n` (from 1) fails with `error`; with `persist` every later one
    // too, as a dead disk does. A failing write puts in the first half of its bytes first, as a
    // write cut short by a full disk does.
    void FailAt(Effect kind, int n, unsigned error, bool persist = false) {
        CLockHold hold(PassGuard);
        FailPick = nullptr;
        FailKind = kind;
        FailCall = n;
        Error = error;
        Persist = persist;
    }
    // Runs `action` just before the call of `kind` numbered `n` reaches the system.
    void At(Effect kind, int n, std::function<void()> action) {
        CLockHold hold(PassGuard);
        ActPick = nullptr;
        ActKind = kind;
        ActCall = n;
        Action = std::move(action);
    }
    // Runs `action` just before the first call that `pick` takes reaches the system.
    void At(Pick pick, std::function<void()> action) {
        CLockHold hold(PassGuard);
        ActPick = std::move(pick);
        Action = std::move(action);
    }
    // The first call that `pick` takes fails with `error`; with `persist` every later call of its
    // kind too, as a dead disk does.
    void FailAt(Pick pick, unsigned error, bool persist = false) {
        CLockHold hold(PassGuard);
        FailPick = std::move(pick);
        FailKind = Effect::kCount;
        FailCall = 0;
        Error = error;
        Persist = persist;
    }
    int Calls(Effect kind) {
        CLockHold hold(PassGuard);
        return Counts[static_cast<int>(kind)];
    }
    // The calls of `kind` on the file at `path`.
    int Calls(Effect kind, const std::u16string& path) {
        CLockHold hold(PassGuard);
        const auto it = OnFile.find({static_cast<int>(kind), path});
        return it == OnFile.end() ? 0 : it->second;
    }

    // A write-back a file was asked to start (CVELK_IFile::StartWriteBack), which may come from
    // another thread than the run's: logged apart from the counts, under a lock of its own. With
    // it, how far that file's writes had reached and whether it had been flushed by then.
    struct WriteBack {
        std::u16string Path;
        std::int64_t Offset;
        std::int64_t Length;
        std::int64_t Written;  // the end of the furthest write so far
        bool Flushed;
    };
    void Started(WriteBack entry) {
        CLockHold hold(WriteBackGuard);
        WriteBackLog.push_back(std::move(entry));
        WriteBackCame.WakeAll();
    }
    std::vector<WriteBack> WriteBacks() {
        CLockHold hold(WriteBackGuard);
        return WriteBackLog;
    }
    // Until a write-back of the file at `path` has been started, for a test that stages its race
    // after one.
    void AwaitWriteBack(const std::u16string& path) {
        CLockHold hold(WriteBackGuard);
        WriteBackCame.Wait(hold, [&] {
            return std::any_of(WriteBackLog.begin(), WriteBackLog.end(),
                               [&](const WriteBack& entry) { return entry.Path == path; });
        });
    }

    // Counts the call; false when it is to fail (the error set). Calls come from the run's thread
    // and from the one that writes its records meanwhile; an action runs outside the lock, so
    // that it may ask the seam for its counts or stage a failure.
    bool Pass(Effect kind, const std::u16string& path = {}, std::uint32_t size = 0,
              const char16_t* to = nullptr) {
        int n = 0;
        int onFile = 0;
        std::function<void()> act;
        {
            CLockHold hold(PassGuard);
            n = ++Counts[static_cast<int>(kind)];
            onFile = ++OnFile[{static_cast<int>(kind), path}];
            const Call call{kind, path, size, onFile, to};
            if (Action && (ActPick ? ActPick(call) : kind == ActKind && n == ActCall)) {
                ActPick = nullptr;
                ActKind = Effect::kCount;
                act = Action;
            }
        }
        if (act) act();
        CLockHold hold(PassGuard);
        const Call call{kind, path, size, onFile, to};
        if (FailPick && FailPick(call)) {
            FailPick = nullptr;
            FailKind = kind;
            FailCall = n;
        } else if (kind != FailKind || FailCall == 0 || n < FailCall ||
                   (n > FailCall && !Persist)) {
            return true;
        }
        SetLastError(Error);
        return false;
    }

    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override;
    bool Remove(const char16_t* path) override {
        return Pass(Effect::kRemove, path) && Under.Remove(path);
    }
    bool Rename(const char16_t* from, const char16_t* to) override {
        return Pass(Effect::kRename, from, 0, to) && Under.Rename(from, to);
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
    // A removal counts as one; beneath, the file held is the one the seam wrapped.
    bool RemoveHeld(CVELK_IFile& file, const char16_t* path) override;
    // The removal on interrupt is the disk's beneath: armed there, never on the process.
    bool ArmRemoveOnInterrupt(const char16_t* path) override {
        return Under.ArmRemoveOnInterrupt(path);
    }
    void DisarmRemoveOnInterrupt() override { Under.DisarmRemoveOnInterrupt(); }
    // Every volume reports `bytes` free from now on, as a nearly full disk would.
    void SetFreeSpace(std::uint64_t bytes) {
        FakeFree = true;
        Free = bytes;
    }
    bool FreeSpace(const char16_t* path, std::uint64_t* bytes) override {
        if (!FakeFree) return Under.FreeSpace(path, bytes);
        *bytes = Free;
        return true;
    }

  private:
    CFileEffects& Under;
    int Counts[static_cast<int>(Effect::kCount)] = {};
    std::map<std::pair<int, std::u16string>, int> OnFile;
    Pick ActPick;
    Pick FailPick;
    Effect FailKind = Effect::kCount;
    int FailCall = 0;
    unsigned Error = ERROR_DISK_FULL;
    bool Persist = false;
    Effect ActKind = Effect::kCount;
    int ActCall = 0;
    std::function<void()> Action;
    bool FakeFree = false;
    std::uint64_t Free = 0;
    CLock PassGuard;  // over the counts and the picks
    CLock WriteBackGuard;
    CCondition WriteBackCame;
    std::vector<WriteBack> WriteBackLog;
};

// A system file whose every effect passes the seam first.
class CScriptedFile : public CVELK_IFile {
  public:
    CScriptedFile(CScriptedFiles& seam, std::unique_ptr<CVELK_IFile> file, std::u16string path)
        : Seam(seam), File(std::move(file)), Path(std::move(path)) {}

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        return Seam.Pass(Effect::kRead, Path, count) ? File->Read(buffer, count) : 0;
    }
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        return Seam.Pass(Effect::kRead, Path, count) ? File->ReadAt(offset, buffer, count) : 0;
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        if (Seam.Pass(Effect::kWrite, Path, count)) {
            const std::uint32_t wrote = File->Write(buffer, count);
            if (File->Tell() > Written) Written = File->Tell();
            return wrote;
        }
        const DWORD error = GetLastError();
        File->Write(buffer, count / 2);
        SetLastError(error);
        return 0;
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        if (Seam.Pass(Effect::kWrite, Path, count)) {
            const std::uint32_t wrote = File->WriteAt(offset, buffer, count);
            if (offset + wrote > Written) Written = offset + wrote;
            return wrote;
        }
        const DWORD error = GetLastError();
        File->WriteAt(offset, buffer, count / 2);
        SetLastError(error);
        return 0;
    }
    void Close() override { File->Close(); }
    std::int64_t GetFileSize() override { return File->GetFileSize(); }
    bool SetFileSize(std::int64_t size) override {
        return Seam.Pass(Effect::kResize, Path) && File->SetFileSize(size);
    }
    std::int64_t Tell() override { return File->Tell(); }
    bool Seek(std::int64_t offset) override {
        return Seam.Pass(Effect::kSeek, Path) && File->Seek(offset);
    }
    std::uint32_t GetCRC32() override {
        return Seam.Pass(Effect::kRead, Path) ? File->GetCRC32() : 0;
    }
    bool IsOpen() override { return File->IsOpen(); }
    bool CanRead() override { return File->CanRead(); }
    bool CanWrite() override { return File->CanWrite(); }
    bool Flush() override {
        Flushed = true;
        return Seam.Pass(Effect::kFlush, Path) && File->Flush();
    }
    void StartWriteBack(std::int64_t offset, std::int64_t length) override {
        Seam.Started({Path, offset, length, Written, Flushed});
        File->StartWriteBack(offset, length);
    }
    void StartReadAhead(std::int64_t offset, std::int64_t length) override {
        File->StartReadAhead(offset, length);
    }
    bool Describe(FileFacts* facts) override { return File->Describe(facts); }
    CVELK_IFile& Inner() { return *File; }

  private:
    CScriptedFiles& Seam;
    std::unique_ptr<CVELK_IFile> File;
    std::u16string Path;
    // Written by the run's thread, read by a write-back's.
    std::atomic<std::int64_t> Written{0};
    std::atomic<bool> Flushed{false};
};

inline std::unique_ptr<CVELK_IFile> CScriptedFiles::Open(const char16_t* path, int mode,
                                                         int share) {
    if (!Pass(Effect::kOpen, path)) return nullptr;
    std::unique_ptr<CVELK_IFile> file = Under.Open(path, mode, share);
    if (!file) return nullptr;
    return std::make_unique<CScriptedFile>(*this, std::move(file), path);
}

inline bool CScriptedFiles::RemoveHeld(CVELK_IFile& file, const char16_t* path) {
    if (!Pass(Effect::kRemove, path)) {
        file.Close();
        return false;
    }
    auto* wrapped = dynamic_cast<CScriptedFile*>(&file);
    return Under.RemoveHeld(wrapped != nullptr ? wrapped->Inner() : file, path);
}
