// A file system held in memory behind the file-effect seam: names, files with ids and creation
// times, links, sharing as Windows checks it, a volume that fills up, and a kill that stops every
// later effect from reaching it, so that leftovers, kill points and races run as tables.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/crc32.h"
#include "file/file_effects.h"
#include "tests/test_util.h"

class CMemoryFiles : public CFileEffects {
  public:
    // One file (or link, or folder): what its names reach.
    struct Node {
        FileKind Kind = FileKind::kRegular;
        Bytes Data;
        FileId Id;
        std::uint64_t Created = 0;
        std::u16string LinkTo;  // kLink: the name it reaches
        struct Holder {
            const void* Handle;
            bool Reads;
            bool Writes;
            int Share;  // the CVELK_File share code
        };
        std::vector<Holder> Holders;
    };
    using NodePtr = std::shared_ptr<Node>;

    // Whether files get creation times (as NTFS, or ext4 through statx); ids are never reused.
    explicit CMemoryFiles(bool keepsCreation = true) : KeepsCreation(keepsCreation) {}

    // ---- the test's own hands on the disk, never through the seam's counts or the kill ----
    NodePtr Put(const std::u16string& path, Bytes data) {
        auto node = NewNode(FileKind::kRegular);
        node->Data = std::move(data);
        Names[path] = node;
        return node;
    }
    void PutFolder(const std::u16string& path) { Names[path] = NewNode(FileKind::kFolder); }
    void PutLink(const std::u16string& path, const std::u16string& to) {
        auto node = NewNode(FileKind::kLink);
        node->Id = {};
        node->LinkTo = to;
        Names[path] = node;
    }
    // A fresh copy of `bytes` put in place of `path`: another file with the same contents.
    void Replace(const std::u16string& path, Bytes bytes) { Put(path, std::move(bytes)); }
    void Move(const std::u16string& from, const std::u16string& to) {
        Names[to] = Names.at(from);
        Names.erase(from);
    }
    NodePtr At(const std::u16string& path) const {
        const auto it = Names.find(path);
        return it == Names.end() ? nullptr : it->second;
    }
    // Every regular file's name and bytes, as a test compares the disk before and after.
    std::map<std::u16string, Bytes> Snapshot() const {
        std::map<std::u16string, Bytes> files;
        for (const auto& [name, node] : Names) {
            if (node->Kind == FileKind::kRegular) files[name] = node->Data;
        }
        return files;
    }
    // The bytes every file takes together may not pass this (a volume that fills up).
    std::uint64_t Capacity = UINT64_MAX;
    std::uint64_t Used() const {
        std::uint64_t used = 0;
        std::vector<const Node*> counted;
        for (const auto& entry : Names) {
            const Node* node = entry.second.get();
            if (std::find(counted.begin(), counted.end(), node) != counted.end()) continue;
            counted.push_back(node);
            used += node->Data.size();
        }
        return used;
    }
    // From now on nothing reaches the disk: every effect fails, as for a process that was ended.
    void Kill() { Killed = true; }
    // A new process: the disk as the kill left it, every handle of the old one gone.
    void Restart() { Killed = false; }
    bool IsKilled() const { return Killed; }

    // ---- the seam ----
    // The removal a signal would make: recorded, never armed on the process (whose handler would
    // unlink the name on the real disk).
    bool ArmRemoveOnInterrupt(const char16_t* path) override {
        Armed = path;
        ArmedPaths.emplace_back(path);
        return true;
    }
    void DisarmRemoveOnInterrupt() override { Armed.clear(); }
    std::u16string Armed;                    // empty: nothing armed
    std::vector<std::u16string> ArmedPaths;  // every path armed, in order
    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override;
    bool Remove(const char16_t* path) override {
        if (Dead()) return false;
        const auto it = Names.find(path);
        if (it == Names.end()) return Fail(ERROR_FILE_NOT_FOUND);
        for (const Node::Holder& h : it->second->Holders) {
            if (h.Share != kShareReadDelete) return Fail(ERROR_SHARING_VIOLATION);
        }
        Names.erase(it);
        return true;
    }
    bool Rename(const char16_t* from, const char16_t* to) override {
        if (Dead()) return false;
        const auto it = Names.find(from);
        if (it == Names.end()) return Fail(ERROR_FILE_NOT_FOUND);
        NodePtr node = it->second;
        Names.erase(it);
        Names[to] = node;
        return true;
    }
    bool QueryFile(const char16_t* path, FileFacts* facts) override {
        return Query(Follow(path), facts);
    }
    bool QueryName(const char16_t* path, FileFacts* facts) override {
        return Query(At(path), facts);
    }
    bool ListFolder(const std::u16string& folder, std::vector<std::u16string>* names) override {
        names->clear();
        if (Dead()) return false;
        for (const auto& [name, node] : Names) {
            const std::size_t cut = name.find_last_of(u"\\/");
            if (cut != std::u16string::npos && name.compare(0, cut, folder) == 0 &&
                cut == folder.size() && node->Kind != FileKind::kFolder) {
                names->push_back(name.substr(cut + 1));
            }
        }
        return true;
    }
    std::u16string FullPath(const char16_t* path) override { return path; }
    bool FreeSpace(const char16_t* /*path*/, std::uint64_t* bytes) override {
        if (Dead()) return false;
        *bytes = Capacity == UINT64_MAX ? Capacity : Capacity - std::min(Capacity, Used());
        return true;
    }

    bool Fail(DWORD error) {
        SetLastError(error);
        return false;
    }
    // After the kill every effect fails; the process would never have seen its result.
    bool Dead() { return Killed && !Fail(ERROR_OPERATION_ABORTED); }

  private:
    NodePtr NewNode(FileKind kind) {
        auto node = std::make_shared<Node>();
        node->Kind = kind;
        ++LastIndex;
        node->Id = FileId{0x5EED, 0, LastIndex};
        // Ticks that never match another file's, and never 0.
        node->Created = KeepsCreation ? 0x01D0000000000000ull + LastIndex : 0;
        return node;
    }
    NodePtr Follow(const char16_t* path) const {
        NodePtr node = At(path);
        for (int hops = 0; node && node->Kind == FileKind::kLink && hops < 8; ++hops)
            node = At(node->LinkTo);
        return node && node->Kind == FileKind::kLink ? nullptr : node;
    }
    bool Query(const NodePtr& node, FileFacts* facts) {
        *facts = FileFacts{};
        if (Dead()) return false;
        if (!node) return true;
        facts->Kind = node->Kind;
        if (node->Kind == FileKind::kRegular || node->Kind == FileKind::kFolder) {
            facts->Id = node->Id;
            facts->Created = node->Created;
        }
        return true;
    }

    std::map<std::u16string, NodePtr> Names;
    bool KeepsCreation;
    DWORD LastIndex = 0;
    // Set by a kill staged on the thread that writes the records, read by the one reading the
    // patch meanwhile.
    std::atomic<bool> Killed{false};
};

// An open file of the in-memory system.
class CMemoryHandle final : public CVELK_IFile {
  public:
    CMemoryHandle(CMemoryFiles& disk, CMemoryFiles::NodePtr node, bool reads, bool writes,
                  int share)
        : Disk(disk), File(std::move(node)), Reads(reads), Writes(writes) {
        File->Holders.push_back({this, reads, writes, share});
    }
    ~CMemoryHandle() override { CMemoryHandle::Close(); }

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        const std::uint32_t n = ReadAt(static_cast<std::int64_t>(Pos), buffer, count);
        Pos += n;
        return n;
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        const std::uint32_t n = WriteAt(static_cast<std::int64_t>(Pos), buffer, count);
        Pos += n;
        return n;
    }
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        if (!File || !Reads || offset < 0 || Disk.Dead()) return 0;
        const auto at = static_cast<std::uint64_t>(offset);
        if (at >= File->Data.size()) return 0;
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(count, File->Data.size() - at));
        std::memcpy(buffer, File->Data.data() + at, n);
        return n;
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        if (!File || !Writes || offset < 0 || Disk.Dead()) return 0;
        const auto at = static_cast<std::uint64_t>(offset);
        const std::uint64_t end = at + count;
        std::uint64_t n = count;
        if (end > File->Data.size()) {
            // Only growth takes room: what fits goes in, as a write cut short by a full disk.
            const std::uint64_t free = Disk.Capacity == UINT64_MAX
                                           ? UINT64_MAX
                                           : Disk.Capacity - std::min(Disk.Capacity, Disk.Used());
            const std::uint64_t grown = std::min<std::uint64_t>(end - File->Data.size(), free);
            n = std::max<std::uint64_t>(File->Data.size() + grown, at) - at;
            File->Data.resize(std::max<std::uint64_t>(File->Data.size(), at + n));
        }
        std::memcpy(File->Data.data() + at, buffer, n);
        if (n < count) Disk.Fail(ERROR_DISK_FULL);
        return static_cast<std::uint32_t>(n);
    }
    void Close() override {
        if (!File) return;
        auto& holders = File->Holders;
        holders.erase(std::remove_if(holders.begin(), holders.end(),
                                     [this](const auto& h) { return h.Handle == this; }),
                      holders.end());
        File.reset();
    }
    std::int64_t GetFileSize() override {
        if (!File || Disk.Dead()) return -1;
        return static_cast<std::int64_t>(File->Data.size());
    }
    bool SetFileSize(std::int64_t size) override {
        if (!File || !Writes || size < 0 || Disk.Dead()) return false;
        const auto wanted = static_cast<std::uint64_t>(size);
        if (wanted > File->Data.size() && Disk.Capacity != UINT64_MAX &&
            wanted - File->Data.size() > Disk.Capacity - std::min(Disk.Capacity, Disk.Used()))
            return Disk.Fail(ERROR_DISK_FULL);
        File->Data.resize(wanted);
        return true;
    }
    std::int64_t Tell() override { return static_cast<std::int64_t>(Pos); }
    bool Seek(std::int64_t offset) override {
        if (offset < 0 || Disk.Dead()) return false;
        Pos = static_cast<std::uint64_t>(offset);
        return true;
    }
    std::uint32_t GetCRC32() override {
        CCrc32 crc;
        if (!File || Disk.Dead()) return 0;
        crc.Update(File->Data.data(), File->Data.size());
        return crc.Value();
    }
    bool IsOpen() override { return File != nullptr; }
    bool CanRead() override { return Reads; }
    bool CanWrite() override { return Writes; }
    bool Flush() override { return File && !Disk.Dead(); }
    bool Describe(FileFacts* facts) override {
        if (!File || Disk.Dead()) return false;
        *facts = FileFacts{File->Kind, File->Id, File->Created};
        return true;
    }

  private:
    CMemoryFiles& Disk;
    CMemoryFiles::NodePtr File;
    bool Reads;
    bool Writes;
    std::uint64_t Pos = 0;
};

inline std::unique_ptr<CVELK_IFile> CMemoryFiles::Open(const char16_t* path, int mode, int share) {
    if (Dead()) return nullptr;
    bool reads = false;
    bool writes = false;
    switch (mode) {
        case kModeRead:
        case kModeReadHeld:
            reads = true;
            break;
        case kModeWrite:
        case kModeCreate:
            writes = true;
            break;
        case kModeReadWrite:
        case kModeAppendCreate:
        case kModeCreateNew:
            reads = writes = true;
            break;
        default:
            Fail(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
    NodePtr node = mode == kModeCreateNew || mode == kModeReadHeld ? At(path) : Follow(path);
    if (mode == kModeCreateNew && node) {
        Fail(ERROR_FILE_EXISTS);
        return nullptr;
    }
    if (!node) {
        if (mode != kModeCreate && mode != kModeAppendCreate && mode != kModeCreateNew) {
            Fail(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        node = NewNode(FileKind::kRegular);
        Names[path] = node;
    }
    if (node->Kind != FileKind::kRegular) {
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Windows's rule: each side's access must be one the other side shares.
    const auto allows = [](int code, bool r, bool w) {
        const bool shareRead =
            code == kShareReadWrite || code == kShareRead || code == kShareReadDelete;
        const bool shareWrite = code == kShareReadWrite || code == kShareWrite;
        return (!r || shareRead) && (!w || shareWrite);
    };
    for (const Node::Holder& h : node->Holders) {
        if (!allows(h.Share, reads, writes) || !allows(share, h.Reads, h.Writes)) {
            Fail(ERROR_SHARING_VIOLATION);
            return nullptr;
        }
    }
    if (mode == kModeCreate) node->Data.clear();
    auto file = std::make_unique<CMemoryHandle>(*this, node, reads, writes, share);
    if (mode == kModeAppendCreate) file->Seek(static_cast<std::int64_t>(node->Data.size()));
    return file;
}
