// CVELK_File: Windows file handle with mode/share codes, short-path retry and whole-file CRC-32.
#include "file/velk_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "file/crc32.h"
#include "file/short_path.h"
#include "platform/cache_hints.h"

// Gives the byte-file interface its default transfers, sums file ranges, and carries the interface
// out over a Windows handle. The defaults build on the virtual Seek, Read and Write, which the
// handle file replaces with single positioned calls for ReadAt and WriteAt. Open turns the mode
// and share codes into CreateFileW arguments and sets the handle and access mask that the other
// methods rely on until Close clears both. GetCRC32 runs through RangeCrc32, which reads through
// the virtual ReadAt and so sums other implementations of the interface too.
bool CVELK_IFile::WriteString(const char16_t* text) {
    if (text == nullptr) return false;
    std::uint64_t n = 0;
    while (text[n] != 0) {
        // The limit keeps the byte count within 32 bits: 0x7FFFFFFF units make 0xFFFFFFFE bytes,
        // while one unit more would make 2^32 and wrap to 0 in the cast below.
        if (++n > 0x7FFFFFFF) return false;
    }
    const auto bytes = static_cast<std::uint32_t>(2 * n);
    // Units go out as they lie in memory, which is low byte first on every target we build.
    static_assert(std::endian::native == std::endian::little);
    return Write(text, bytes) == bytes;
}

std::uint32_t CVELK_IFile::ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) {
    if (offset < 0 || !Seek(offset)) return 0;
    return Read(buffer, count);
}

std::uint32_t CVELK_IFile::WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) {
    if (offset < 0 || !Seek(offset)) return 0;
    return Write(buffer, count);
}

bool CVELK_IFile::Describe(FileFacts* /*facts*/) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

namespace {

SumResult SumRange(CVELK_IFile& file, std::int64_t begin, std::int64_t end, std::int64_t split,
                   std::uint32_t* splitCrc, std::uint32_t* crc, CrcProgressFn progress,
                   void* context, std::uint32_t block) {
    const std::int64_t step = block == 0 ? 1 : block;
    const std::int64_t length = end - begin;
    if (begin < 0 || length < 0) return {SumStatus::kNotRead, ERROR_NEGATIVE_SEEK};
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(std::min(step, length) + 1)]);
    if (!buffer) return {SumStatus::kNotRead, ERROR_NOT_ENOUGH_MEMORY};
    CCrc32 sum;
    for (std::int64_t at = begin; at < end;) {
        const auto n = static_cast<std::uint32_t>(std::min(step, end - at));
        SetLastError(ERROR_SUCCESS);
        if (file.ReadAt(at, buffer.get(), n) != n) {
            // A file that simply ends early names no error of its own.
            const DWORD error = GetLastError();
            return {SumStatus::kNotRead, error == ERROR_SUCCESS ? ERROR_HANDLE_EOF : error};
        }
        std::uint32_t before = 0;
        if (splitCrc != nullptr && split >= at && split < at + n) {
            before = static_cast<std::uint32_t>(split - at);
            sum.Update(buffer.get(), before);
            *splitCrc = sum.Value();
        }
        sum.Update(buffer.get() + before, n - before);
        at += n;
        if (progress != nullptr && !progress(context, static_cast<std::uint64_t>(at - begin)))
            return {SumStatus::kStopped, 0};
    }
    if (splitCrc != nullptr && split >= end) *splitCrc = sum.Value();
    *crc = sum.Value();
    return {};
}

bool TickOf(void* context, std::uint64_t done) {
    return static_cast<CrcTicks*>(context)->Done(done);
}

}  // namespace

SumResult RangeCrc32(CVELK_IFile& file, std::int64_t begin, std::int64_t end, std::uint32_t* crc,
                     CrcProgressFn progress, void* context, std::uint32_t block) {
    return SumRange(file, begin, end, 0, nullptr, crc, progress, context, block);
}

SumResult RangeCrc32Split(CVELK_IFile& file, std::int64_t begin, std::int64_t end,
                          std::int64_t split, std::uint32_t* splitCrc, std::uint32_t* crc,
                          CrcTicks& ticks, std::uint32_t block) {
    return SumRange(file, begin, end, split, splitCrc, crc, TickOf, &ticks, block);
}

// Passes the object through the callback form's context pointer. The lambda captures nothing, as
// it must to convert to a plain function pointer, and `ticks` is used only during the call.
SumResult RangeCrc32(CVELK_IFile& file, std::int64_t begin, std::int64_t end, std::uint32_t* crc,
                     CrcTicks& ticks, std::uint32_t block) {
    return RangeCrc32(
        file, begin, end, crc,
        [](void* context, std::uint64_t done) {
            return static_cast<CrcTicks*>(context)->Done(done);
        },
        &ticks, block);
}

namespace {

struct ModeCodes {
    DWORD Access;
    DWORD Disposition;
    DWORD Flags = 0;
};

// Leaves `codes` untouched for a mode it refuses. Entries that name no flags get 0 from the
// member's default.
bool TranslateMode(int mode, ModeCodes* codes) {
    switch (mode) {
        case kModeRead:
            *codes = {GENERIC_READ, OPEN_EXISTING};
            return true;
        case kModeWrite:
            *codes = {GENERIC_WRITE, OPEN_EXISTING};
            return true;
        case kModeReadWrite:
            *codes = {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING};
            return true;
        case kModeCreate:
            *codes = {GENERIC_WRITE, CREATE_ALWAYS};
            return true;
        case kModeAppendCreate:
            *codes = {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS};
            return true;
        case kModeCreateNew:
            *codes = {GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW};
            return true;
        case kModeReadHeld:
            *codes = {GENERIC_READ | DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT};
            return true;
        default:
            return false;
    }
}

DWORD TranslateShare(int share) {
    switch (share) {
        case kShareReadWrite:
            return FILE_SHARE_READ | FILE_SHARE_WRITE;
        case kShareWrite:
            return FILE_SHARE_WRITE;
        case kShareRead:
            return FILE_SHARE_READ;
        case kShareReadDelete:
            return FILE_SHARE_READ | FILE_SHARE_DELETE;
        default:
            return 0;
    }
}

// The retry path for CREATE_ALWAYS/OPEN_ALWAYS: the short folder followed by the long file name.
bool MakeShortCreatePath(const char16_t* path, char16_t* retry) {
    if (!MakeShortFolderPath(path, retry)) return false;
    const char16_t* name = nullptr;
    // Ends with `name` just behind the last backslash; it stays null when the path has none, and
    // then there is no folder to put before the name.
    for (const char16_t* p = path; *p != 0; ++p) {
        if (*p == u'\\') name = p + 1;
    }
    if (name == nullptr) return false;
    std::size_t used = 0;
    while (retry[used] != 0) ++used;
    std::size_t nameLength = 0;
    while (name[nameLength] != 0) ++nameLength;
    // Leaves room for the terminator: a folder of 200 units takes a name of at most 59.
    if (used + nameLength > MAX_PATH - 1) return false;  // never past the 260-unit buffer
    std::memcpy(retry + used, name, (nameLength + 1) * sizeof(char16_t));
    return true;
}

}  // namespace

bool DeleteVelkFile(const char16_t* path) {
    return path != nullptr && DeleteFileW(AsWide(path)) != 0;
}

std::uint32_t ShortReadError() {
    // A positioned read that starts at the end fails with ERROR_HANDLE_EOF: an end, not a fault.
    const DWORD error = GetLastError();
    return error == ERROR_HANDLE_EOF ? 0 : error;
}

bool CVELK_File::Open(const char16_t* path, int mode, int share) {
    // Comes before the mode check, so even a refused mode leaves the earlier file closed.
    Close();
    ModeCodes codes{};
    if (!TranslateMode(mode, &codes)) return false;
    AccessMask = codes.Access;
    const DWORD shareMode = TranslateShare(share);

    char16_t retry[MAX_PATH];
    const char16_t* tryPath = path;
    for (;;) {
        HANDLE h = CreateFileW(AsWide(tryPath), codes.Access, shareMode, nullptr, codes.Disposition,
                               codes.Flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            Handle = h;
            SetFilePointer(h, 0, nullptr, mode == kModeAppendCreate ? FILE_END : FILE_BEGIN);
            return true;
        }
        Handle = nullptr;
        // Comparing pointers tells the second attempt from the first, which limits the loop to one
        // retry.
        if (tryPath == retry) return false;
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        // Modes that need an existing file shorten the whole path; the creating modes shorten the
        // folder only and keep the file name as given.
        const bool made = codes.Disposition == OPEN_EXISTING ? MakeShortPath(path, retry) != 0
                                                             : MakeShortCreatePath(path, retry);
        if (!made) return false;
        tryPath = retry;
    }
}

std::uint32_t CVELK_File::Read(void* buffer, std::uint32_t count) {
    if (Handle == nullptr) return 0;
    DWORD read = 0;
    if (!ReadFile(Handle, buffer, count, &read, nullptr)) return 0;
    return read;
}

// A write the system cuts short without an error (Wine does, on a disk that fills up) is carried
// on, so that a short count always comes with the system's cause of the write that failed.
std::uint32_t CVELK_File::Write(const void* buffer, std::uint32_t count) {
    if (Handle == nullptr) return 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        DWORD written = 0;
        if (!WriteFile(Handle, bytes + done, count - done, &written, nullptr)) return done;
        // Without progress the loop would never end, so it returns the count reached so far.
        if (written == 0) break;
        done += written;
    }
    return done;
}

namespace {

// Splits the offset into the two 32-bit halves the system expects: 0x123456789 becomes Offset
// 0x23456789 and OffsetHigh 1.
OVERLAPPED AtOffset(std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

}  // namespace

std::uint32_t CVELK_File::ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) {
    if (Handle == nullptr || offset < 0) return 0;
    OVERLAPPED at = AtOffset(offset);
    DWORD read = 0;
    // A positioned read that starts at or past the end fails with ERROR_HANDLE_EOF where a plain
    // read reports 0 bytes; both mean the same here.
    if (!ReadFile(Handle, buffer, count, &read, &at)) return 0;
    return read;
}

std::uint32_t CVELK_File::WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) {
    // A negative offset must not get through: -1 would fill both halves with 0xFFFFFFFF, which
    // WriteFile takes as a request to append.
    if (Handle == nullptr || offset < 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        // Rebuilt on each pass, because a continued write must start behind the bytes already
        // written: after 6 of 10 bytes at offset 100, the next goes to 106.
        OVERLAPPED at = AtOffset(offset + done);
        DWORD written = 0;
        if (!WriteFile(Handle, bytes + done, count - done, &written, &at)) return done;
        if (written == 0) break;
        done += written;
    }
    return done;
}

void CVELK_File::Close() {
    if (Handle != nullptr) {
        CloseHandle(Handle);
        Handle = nullptr;
    }
    // With the mask at 0, CanRead, CanWrite and CanDelete all answer false after closing.
    AccessMask = 0;
}

void CVELK_File::StartWriteBack(std::int64_t offset, std::int64_t length) {
    if (Handle != nullptr) ::StartWriteBack(Handle, offset, length);
}

void CVELK_File::StartReadAhead(std::int64_t offset, std::int64_t length) {
    if (Handle != nullptr) ::StartReadAhead(Handle, offset, length);
}

bool CVELK_File::Describe(FileFacts* facts) {
    if (Handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return DescribeHandle(Handle, facts);
}

std::int64_t CVELK_File::GetFileSize() {
    if (Handle == nullptr) return -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(Handle, &size)) return -1;
    return size.QuadPart;
}

bool CVELK_File::SetFileSize(std::int64_t size) {
    // SetEndOfFile cuts or extends at the current position, so the seek has to come first; it also
    // refuses a closed file or a negative size. The position stays at the new end.
    if (!Seek(size)) return false;
    return SetEndOfFile(Handle) != 0;
}

std::int64_t CVELK_File::Tell() {
    if (Handle == nullptr) return -1;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER position;
    // Moving by zero from the current position changes nothing and reports where it is.
    if (!SetFilePointerEx(Handle, zero, &position, FILE_CURRENT)) return -1;
    return position.QuadPart;
}

bool CVELK_File::Seek(std::int64_t offset) {
    if (Handle == nullptr || offset < 0) return false;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return SetFilePointerEx(Handle, distance, nullptr, FILE_BEGIN) != 0;
}

std::uint32_t CVELK_File::GetCRC32() {
    if (Handle == nullptr) return 0;
    // Positioned reads move the position of a synchronous handle, so it is kept here and put back
    // after the sum, whether that succeeded or not.
    const std::int64_t saved = Tell();
    const std::int64_t size = GetFileSize();
    if (saved < 0 || size < 0) return 0;
    std::uint32_t crc = 0;
    const SumResult sum = RangeCrc32(*this, 0, size, &crc, nullptr, nullptr, kCrcChunk);
    Seek(saved);
    if (sum) return crc;
    // Set after the Seek above, which could otherwise replace the code.
    SetLastError(sum.SystemError);  // the interface's way: 0, and the cause in GetLastError()
    return 0;
}
