// A read-only CVELK_IFile that serves small reads of another file from a buffer of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "file/velk_file.h"

// Reads the underlying file in large blocks so that a stream of small fields costs one system
// call per block rather than per field. Writes are refused. The underlying file must outlive
// this object and must not be moved by anyone else while it is in use.
class CBufferedReadFile : public CVELK_IFile {
  public:
    static constexpr std::uint32_t kDefaultBlock = 256 * 1024;

    explicit CBufferedReadFile(CVELK_IFile& file, std::uint32_t block = kDefaultBlock);

    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    void Close() override;
    std::int64_t GetFileSize() override { return File.GetFileSize(); }
    bool SetFileSize(std::int64_t) override { return false; }
    std::int64_t Tell() override;
    bool Seek(std::int64_t offset) override;
    std::uint32_t GetCRC32() override;
    bool IsOpen() override { return File.IsOpen(); }
    bool CanRead() override { return File.CanRead(); }
    bool CanWrite() override { return false; }

  private:
    void Drop();  // forgets the buffered bytes, moving the file back to the logical position

    CVELK_IFile& File;
    std::unique_ptr<unsigned char[]> Buffer;
    std::uint32_t Block;
    std::uint32_t Begin = 0;        // next unread byte in Buffer
    std::uint32_t End = 0;          // bytes valid in Buffer
    std::int64_t BufferStart = -1;  // file offset of Buffer[0]; -1 while nothing is buffered
};
