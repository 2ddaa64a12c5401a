// The engine's byte-file interface (64-bit positions, 32-bit transfers) and its Windows-handle
// file.
#pragma once

#include <cstdint>

#include "file/file_facts.h"
#include "file/result.h"
#include "platform/win.h"

// Open mode codes of CVELK_File::Open. The codes from 100 on are the file layer's own additions:
// the classic codes around them (5 to 8, 10 and above below 100) stay refused.
enum : int {
    kModeRead = 1,          // GENERIC_READ, existing file
    kModeWrite = 2,         // GENERIC_WRITE, existing file
    kModeReadWrite = 3,     // both, existing file
    kModeCreate = 4,        // GENERIC_WRITE, created or truncated
    kModeAppendCreate = 9,  // both, created when missing, positioned at the end
    // both, and removal through the handle (CFileEffects::RemoveHeld); a new file only: never an
    // existing name or a link
    kModeCreateNew = 100,
    // GENERIC_READ and removal through the handle; existing; the entry itself, a link not followed
    kModeReadHeld = 101,
};

// Share codes of CVELK_File::Open: what other openers of the file may do meanwhile. Any code not
// listed means no sharing; 100 is the file layer's own addition.
enum : int {
    kShareReadWrite = 1,
    kShareWrite = 2,
    kShareRead = 3,          // others may only read
    kShareReadDelete = 100,  // others may read, and delete or rename the file
};

// Failures are results (0, false or -1); nothing here throws or shows a message.
class CVELK_IFile {
  public:
    virtual ~CVELK_IFile() = default;
    // Bytes delivered; fewer than asked at the end of the file, 0 on failure.
    virtual std::uint32_t Read(void* buffer, std::uint32_t count) = 0;
    virtual std::uint32_t Write(const void* buffer, std::uint32_t count) = 0;
    virtual void Close() = 0;
    // Writes the text's UTF-16 units, low byte first, without terminator or byte-order mark.
    virtual bool WriteString(const char16_t* text);
    virtual std::int64_t GetFileSize() = 0;  // -1 on failure
    virtual bool SetFileSize(std::int64_t size) = 0;
    virtual std::int64_t Tell() = 0;  // -1 on failure
    virtual bool Seek(std::int64_t offset) = 0;
    virtual std::uint32_t GetCRC32() = 0;  // of the whole file; 0 on failure
    virtual bool IsOpen() = 0;
    virtual bool CanRead() = 0;
    virtual bool CanWrite() = 0;

    // Positioned transfers: `count` bytes at `offset` from the start, whatever the current
    // position; the position afterwards is unspecified. Same results as Read and Write (fewer
    // bytes than asked at the end of the file, 0 on failure); a negative offset transfers
    // nothing. This default seeks and then reads or writes: two calls where a file with its own
    // positioned calls needs one.
    virtual std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count);
    virtual std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count);
    // Puts what was written on the disk before returning; a file in memory has nothing to do.
    virtual bool Flush() { return true; }
    // Starts putting what was written to [offset, offset + length) on the disk without waiting
    // (platform/cache_hints.h): a hint for a later Flush, which changes nothing a reader sees and
    // may come from another thread than the writer's. A file in memory has nothing to do.
    virtual void StartWriteBack(std::int64_t /*offset*/, std::int64_t /*length*/) {}
    // Starts reading [offset, offset + length) into the system's cache without waiting
    // (platform/cache_hints.h): a hint for a reader going forward, which changes nothing it reads.
    // A file in memory has nothing to do.
    virtual void StartReadAhead(std::int64_t /*offset*/, std::int64_t /*length*/) {}
    // The open file's kind and identity; false (with the system's code in GetLastError()) when
    // it cannot be asked. A file that is not the system's has none to give.
    virtual bool Describe(FileFacts* facts);
};

// How a CRC32 sum over part of a file ended. A stop asked for by the caller is a status of its
// own, never a system error.
enum class SumStatus {
    kOk,
    kNotRead,  // the file delivered fewer bytes, or no buffer could be had: SystemError says why
    kStopped,  // the progress callback asked to stop
};
// kNotRead's SystemError: ERROR_HANDLE_EOF for a file that simply ends early, ERROR_NEGATIVE_SEEK
// for a range that is not one, ERROR_NOT_ENOUGH_MEMORY without a buffer.
using SumResult = druv::Result<SumStatus>;

// CRC32 of the bytes [begin, end) of `file`, read with positioned reads of at most `block`; after
// each read `progress` (when given) learns how many bytes are done, and stops the sum by
// returning false. `crc` is set only when the sum is whole.
using CrcProgressFn = bool (*)(void* context, std::uint64_t done);
SumResult RangeCrc32(CVELK_IFile& file, std::int64_t begin, std::int64_t end, std::uint32_t* crc,
                     CrcProgressFn progress = nullptr, void* context = nullptr,
                     std::uint32_t block = 4 << 20);

// Learns how far a CRC32 sum is, for a caller that keeps its own state.
class CrcTicks {
  public:
    virtual ~CrcTicks() = default;
    // The bytes done so far; false stops the sum.
    virtual bool Done(std::uint64_t done) = 0;
};
SumResult RangeCrc32(CVELK_IFile& file, std::int64_t begin, std::int64_t end, std::uint32_t* crc,
                     CrcTicks& ticks, std::uint32_t block = 4 << 20);
// The same pass, also keeping the CRC32 of the bytes before `split` (within the range) in
// `splitCrc`: the same blocks and reports as without it.
SumResult RangeCrc32Split(CVELK_IFile& file, std::int64_t begin, std::int64_t end,
                          std::int64_t split, std::uint32_t* splitCrc, std::uint32_t* crc,
                          CrcTicks& ticks, std::uint32_t block = 4 << 20);

// Removes the file at `path`; false when the system refuses.
bool DeleteVelkFile(const char16_t* path);

// After a read that delivered fewer bytes than asked, made with the last error cleared
// (SetLastError(ERROR_SUCCESS)) before it: the system's code when the read failed, 0 when the file
// simply ended there. Readers that tell a cut-off file from a failing disk ask this.
std::uint32_t ShortReadError();

class CVELK_File : public CVELK_IFile {
  public:
    CVELK_File() = default;
    ~CVELK_File() override { CVELK_File::Close(); }
    CVELK_File(const CVELK_File&) = delete;
    CVELK_File& operator=(const CVELK_File&) = delete;

    // Opens `path` by mode and share code; retries once with the short form of the path when
    // the system reports ERROR_FILE_NOT_FOUND. Whatever was open before is closed first.
    bool Open(const char16_t* path, int mode, int share);
    // Takes over a handle the system opened with `access` (closing what was open before), for
    // opens the mode codes do not cover; Native() gives it back for calls of the system's own.
    void Adopt(HANDLE handle, DWORD access) {
        Close();
        Handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
        AccessMask = Handle == nullptr ? 0 : access;
    }
    HANDLE Native() const { return Handle; }

    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Write(const void* buffer, std::uint32_t count) override;
    void Close() override;
    std::int64_t GetFileSize() override;
    bool SetFileSize(std::int64_t size) override;
    std::int64_t Tell() override;
    bool Seek(std::int64_t offset) override;
    std::uint32_t GetCRC32() override;
    bool IsOpen() override { return Handle != nullptr; }
    bool CanRead() override { return (AccessMask & GENERIC_READ) != 0; }
    bool CanWrite() override { return (AccessMask & GENERIC_WRITE) != 0; }
    bool CanDelete() const { return (AccessMask & DELETE) != 0; }
    // ReadFile/WriteFile with the offset in an OVERLAPPED (the handle is synchronous).
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override;
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override;
    bool Flush() override { return Handle != nullptr && FlushFileBuffers(Handle) != 0; }
    void StartWriteBack(std::int64_t offset, std::int64_t length) override;
    void StartReadAhead(std::int64_t offset, std::int64_t length) override;

    bool Describe(FileFacts* facts) override;

    // Bytes per read of GetCRC32; also its buffer size for files at least this large.
    static constexpr std::uint32_t kCrcChunk = 0x2000000;

  private:
    HANDLE Handle = nullptr;  // never INVALID_HANDLE_VALUE
    DWORD AccessMask = 0;
};
