// A read-only view of a file read in fixed blocks whose CRC32s are learned on the first pass and
// checked on every later one, so that bytes that changed on disk in between are never delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "file/velk_file.h"

// Blocks are counted from `origin`: block k holds [origin + k * block, origin + (k + 1) * block),
// the last one ending at the end of the file as it was when it was learned. While learning, a
// block is learned the first time it is read (every block before it first, in order, so that
// the CRC32 of any prefix is known); a block read again is checked against what was learned.
// Once Verify() is called nothing more is learned: a block that was never learned, or that no
// longer has its CRC32 and length, is not delivered, and Changed() tells it apart from a read
// that failed. Memory: one block and 8 bytes per block learned.
class CCheckedReadFile : public CVELK_IFile {
  public:
    static constexpr std::uint32_t kDefaultBlock = 1 << 20;
    // Blocks after the one being read that the disk is asked to read meanwhile
    // (CVELK_IFile::StartReadAhead), as the reads go forward.
    static constexpr std::uint32_t kReadAhead = 4;

    CCheckedReadFile(CVELK_IFile& file, std::int64_t origin, std::uint32_t block = kDefaultBlock);

    bool Ready() const { return Buffer != nullptr; }  // false when the block could not be had
    void Verify() { Verifying = true; }
    bool Changed() const { return Mismatch; }
    // CRC32 of [origin, end), learning the blocks it needs; false when they cannot all be read.
    bool PrefixCrc32(std::int64_t end, std::uint32_t* crc);

    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    void Close() override {}
    std::int64_t GetFileSize() override { return File.GetFileSize(); }
    bool SetFileSize(std::int64_t) override { return false; }
    std::int64_t Tell() override { return Position; }
    bool Seek(std::int64_t offset) override;
    std::uint32_t GetCRC32() override { return 0; }
    bool IsOpen() override { return File.IsOpen(); }
    bool CanRead() override { return File.CanRead(); }
    bool CanWrite() override { return false; }

  private:
    struct Learned {
        std::uint32_t Crc;
        std::uint32_t Length;
    };
    bool Load(std::uint64_t index);  // makes block `index` the one in the buffer

    CVELK_IFile& File;
    std::int64_t Origin;
    std::uint32_t Block;
    std::unique_ptr<unsigned char[]> Buffer;
    std::vector<Learned> Sums;
    std::uint64_t Loaded = UINT64_MAX;  // the block in Buffer
    std::uint32_t LoadedLength = 0;
    std::int64_t Position;
    std::int64_t Hinted = 0;  // the disk was asked to read ahead up to here
    bool Verifying = false;
    bool Mismatch = false;
};
