// POSIX stand-in for the Windows file calls the engine makes, with Windows error codes and share
// modes.
//
// Paths arrive as UTF-16 with backslash separators and are handed to POSIX as their bytes with
// slashes: UTF-8, and each lone surrogate U+DC80 to U+DCFF as the byte it stands for, so that a
// name that is not UTF-8 reaches the file system unchanged. A path that no bytes spell exactly is
// refused with ERROR_INVALID_NAME rather than replaced.
// Share modes hold between handles of this process and, through open file description locks,
// between processes: a second program that opens a file against them is refused as on Windows.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cache_hints.h"
#include "platform/posix_path.h"
#include "platform/posix_win_counters.h"
#include "platform/thread.h"
#include "platform/utf16.h"
#include "platform/win.h"

bool PosixPath(const char16_t* path, std::string* host) {
    const bool exact = Utf16ToBytes(path, host);
    for (char& c : *host) {
        if (c == '\\') c = '/';
    }
    return exact;
}

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;
// The errno behind the last code ErrorFromErrno gave, so that FormatMessageW can use the
// system's own words for it.
thread_local int gLastErrno = 0;
thread_local DWORD gLastErrnoCode = ERROR_SUCCESS;
thread_local PosixWinCounters gCalls;

struct PosixHandle {
    int fd;
    dev_t dev;
    ino_t ino;
    DWORD access;
    DWORD share;
    int lockFd;        // holds the share-mode locks: fd, a read-only twin, or -1 for none
    bool created;      // this open made the file, so a flush also makes its name durable
    std::string path;  // as opened, for the folder of a created file
};

CLock gOpenMutex;
std::vector<PosixHandle*> gOpenHandles;  // guarded by gOpenMutex

// False with ERROR_INVALID_NAME set when no host path names `path` exactly.
bool ToPosixPath(LPCWSTR path, std::string* host) {
    if (PosixPath(path, host)) return true;
    gLastError = ERROR_INVALID_NAME;
    return false;
}

DWORD CodeFromErrno(int err, const std::string& path);

// An errno without a Windows counterpart travels as a code of its own: Windows leaves the codes
// with bit 29 set to applications, and FormatMessageW gives the errno's words for them whenever
// they are asked for, not only right after the call that failed.
constexpr DWORD kHostErrorBase = 0x20000000;
constexpr DWORD kHostErrorMask = 0xFFFF;

DWORD ErrorFromErrno(int err, const std::string& path) {
    gLastErrno = err;
    gLastErrnoCode = CodeFromErrno(err, path);
    return gLastErrnoCode;
}

DWORD CodeFromErrno(int err, const std::string& path) {
    switch (err) {
        case ENOENT: {
            // Windows tells a missing file from a missing folder on the way to it.
            const std::size_t slash = path.find_last_of('/');
            if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
            const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
            struct stat st {};
            if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return ERROR_FILE_NOT_FOUND;
            return ERROR_PATH_NOT_FOUND;
        }
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case EBADF:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return kHostErrorBase | (static_cast<DWORD>(err) & kHostErrorMask);
    }
}

BOOL Fail(DWORD error) {
    gLastError = error;
    return FALSE;
}

PosixHandle* FromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    return static_cast<PosixHandle*>(h);
}

// Whether an open with `access`/`share` may coexist with an existing handle, as Windows decides it.
bool SharingAllows(const PosixHandle& held, DWORD access, DWORD share) {
    if ((access & GENERIC_READ) && !(held.share & FILE_SHARE_READ)) return false;
    if ((access & GENERIC_WRITE) && !(held.share & FILE_SHARE_WRITE)) return false;
    if ((held.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
    if ((held.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    return true;
}

// Positioned transfers (an OVERLAPPED offset): one pread/pwrite loop, the file pointer untouched.
std::int64_t OverlappedOffset(const OVERLAPPED& at) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(at.OffsetHigh) << 32 | at.Offset);
}

BOOL ReadAt(const PosixHandle& h, unsigned char* out, DWORD count, LPDWORD read,
            std::int64_t offset) {
    DWORD done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(h.fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read != nullptr) *read = done;
            return Fail(ErrorFromErrno(errno, ""));
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    // As Windows reports a synchronous positioned read that starts at or past the end.
    if (done == 0 && count > 0) return Fail(ERROR_HANDLE_EOF);
    return TRUE;
}

BOOL WriteAt(const PosixHandle& h, const unsigned char* in, DWORD count, LPDWORD written,
             std::int64_t offset) {
    DWORD done = 0;
    while (done < count) {
        const ssize_t n =
            ::pwrite(h.fd, in + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written != nullptr) *written = done;
            return Fail(ErrorFromErrno(errno, ""));
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

// --- Share modes between processes, flushes and deletes --------------------
//
// Each handle takes shared open-file-description locks on four bytes far beyond any real data:
// one says "opened for reading", one "for writing", one "denies readers", one "denies writers".
// An open takes its own locks first and then looks for the other side's: two racing opens may
// both be refused, but two that exclude each other never both succeed. The locks go with the
// open file description, so they hold between processes and between handles of one process,
// and the system drops them when the last descriptor closes, even when a process is killed.
constexpr off_t kShareLockBase = INT64_MAX - 8;
enum ShareSlot : off_t { kReading = 0, kWriting = 1, kDeniesRead = 2, kDeniesWrite = 3 };

bool LockSlot(int fd, ShareSlot slot) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kShareLockBase + slot;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description holds the slot.
bool SlotHeld(int fd, ShareSlot slot) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kShareLockBase + slot;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

// Takes the handle's share-mode locks; false when another opener's access or share mode
// conflicts. Locks need a readable descriptor: a write-only handle gets a read-only twin, and
// a file that cannot be read at all goes without (only this process's own check applies then).
bool TakeShareLocks(PosixHandle* h) {
    h->lockFd = h->fd;
    // A handle without data access takes no part in sharing, as on Windows.
    if (!(h->access & (GENERIC_READ | GENERIC_WRITE))) return true;
    if (!(h->access & GENERIC_READ)) {
        const std::string self = "/proc/self/fd/" + std::to_string(h->fd);
        h->lockFd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (h->lockFd < 0) return true;
    }
    const bool reads = (h->access & GENERIC_READ) != 0;
    const bool writes = (h->access & GENERIC_WRITE) != 0;
    const bool deniesRead = !(h->share & FILE_SHARE_READ);
    const bool deniesWrite = !(h->share & FILE_SHARE_WRITE);
    const std::pair<bool, ShareSlot> mine[] = {{reads, kReading},
                                               {writes, kWriting},
                                               {deniesRead, kDeniesRead},
                                               {deniesWrite, kDeniesWrite}};
    for (const auto& [take, slot] : mine) {
        // A file system without locks (some network mounts) gets this process's check only.
        if (take && !LockSlot(h->lockFd, slot)) return true;
    }
    const std::pair<bool, ShareSlot> theirs[] = {{reads, kDeniesRead},
                                                 {writes, kDeniesWrite},
                                                 {deniesRead, kReading},
                                                 {deniesWrite, kWriting}};
    for (const auto& [check, slot] : theirs) {
        if (check && SlotHeld(h->lockFd, slot)) return false;
    }
    return true;
}

void CloseDescriptors(PosixHandle* h) {
    if (h->lockFd >= 0 && h->lockFd != h->fd) ::close(h->lockFd);
    ::close(h->fd);
}

}  // namespace

PosixWinCounters& PosixWinCalls() {
    return gCalls;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
    ++gCalls.CreateFile;
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        gLastError = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!ToPosixPath(lpFileName, &path)) return INVALID_HANDLE_VALUE;

    // Non-blocking so that a FIFO or device is opened without waiting for its other end; the
    // flag is cleared again once open. No access at all only looks at the file, as on Windows.
    int flags = O_CLOEXEC | O_NONBLOCK;
    const bool linkItself = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    if (dwDesiredAccess == 0) {
        flags = O_CLOEXEC | O_PATH | (linkItself ? O_NOFOLLOW : 0);
    } else if ((dwDesiredAccess & GENERIC_READ) && (dwDesiredAccess & GENERIC_WRITE)) {
        flags |= O_RDWR | (linkItself ? O_NOFOLLOW : 0);
    } else if (dwDesiredAccess & GENERIC_WRITE) {
        flags |= O_WRONLY | (linkItself ? O_NOFOLLOW : 0);
    } else {
        flags |= O_RDONLY | (linkItself ? O_NOFOLLOW : 0);
    }
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL | O_NOFOLLOW;  // never through a link, as Windows
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT;
            break;  // truncated below, after the share check
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            break;
        default:
            gLastError = ERROR_INVALID_PARAMETER;
            return INVALID_HANDLE_VALUE;
    }

    const CLockHold lock(gOpenMutex);
    struct stat st {};
    if ((linkItself ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0) {
        if (S_ISDIR(st.st_mode) && dwDesiredAccess != 0) {
            gLastError = ErrorFromErrno(EISDIR, path);  // a folder is not opened as a file
            return INVALID_HANDLE_VALUE;
        }
        for (const PosixHandle* held : gOpenHandles) {
            if (held->dev == st.st_dev && held->ino == st.st_ino &&
                !SharingAllows(*held, dwDesiredAccess, dwShareMode)) {
                gLastError = ERROR_SHARING_VIOLATION;
                return INVALID_HANDLE_VALUE;
            }
        }
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        gLastError = ErrorFromErrno(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    const bool existed =
        (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS) &&
        st.st_ino != 0;
    if (::fstat(fd, &st) != 0 || ((flags & O_NONBLOCK) != 0 &&
                                  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        gLastError = ErrorFromErrno(errno, path);
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    const bool created = dwCreationDisposition == CREATE_NEW ||
                         (dwCreationDisposition != OPEN_EXISTING &&
                          dwCreationDisposition != TRUNCATE_EXISTING && !existed);
    auto* h =
        new PosixHandle{fd, st.st_dev, st.st_ino, dwDesiredAccess, dwShareMode, -1, created, path};
    // Other processes' share modes are checked before the file is cut, as Windows does.
    if (!TakeShareLocks(h)) {
        CloseDescriptors(h);
        delete h;
        gLastError = ERROR_SHARING_VIOLATION;
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
        if (::ftruncate(fd, 0) != 0) {
            gLastError = ErrorFromErrno(errno, path);
            CloseDescriptors(h);
            delete h;
            return INVALID_HANDLE_VALUE;
        }
    }
    gOpenHandles.push_back(h);
    // Windows reports an existing file behind CREATE_ALWAYS/OPEN_ALWAYS this way on success.
    gLastError = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
}

BOOL CloseHandle(HANDLE hObject) {
    PosixHandle* h = FromHandle(hObject);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    {
        const CLockHold lock(gOpenMutex);
        for (auto it = gOpenHandles.begin(); it != gOpenHandles.end(); ++it) {
            if (*it == h) {
                gOpenHandles.erase(it);
                break;
            }
        }
    }
    CloseDescriptors(h);
    delete h;
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) {
    ++gCalls.ReadFile;
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    auto* out = static_cast<unsigned char*>(lpBuffer);
    if (lpOverlapped != nullptr) {
        return ReadAt(*h, out, nNumberOfBytesToRead, lpNumberOfBytesRead,
                      OverlappedOffset(*lpOverlapped));
    }
    DWORD done = 0;
    // A Windows read of a disk file delivers everything up to the end of the file in one call.
    while (done < nNumberOfBytesToRead) {
        const ssize_t n = ::read(h->fd, out + done, nNumberOfBytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
            return Fail(ErrorFromErrno(errno, ""));
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) {
    ++gCalls.WriteFile;
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    const auto* in = static_cast<const unsigned char*>(lpBuffer);
    DWORD done = 0;
    DWORD count = nNumberOfBytesToWrite;
    if (lpOverlapped != nullptr)
        return WriteAt(*h, in, count, lpNumberOfBytesWritten, OverlappedOffset(*lpOverlapped));
    while (done < count) {
        const ssize_t n = ::write(h->fd, in + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return Fail(ErrorFromErrno(errno, ""));
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    ++gCalls.SetFilePointer;
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    int whence = SEEK_SET;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    // Windows refuses a move before the start with its own code; lseek says only EINVAL.
    if (whence == SEEK_SET && liDistanceToMove.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
    const off_t pos = ::lseek(h->fd, static_cast<off_t>(liDistanceToMove.QuadPart), whence);
    if (pos < 0) {
        return Fail(errno == EINVAL && liDistanceToMove.QuadPart < 0 ? ERROR_NEGATIVE_SEEK
                                                                     : ErrorFromErrno(errno, ""));
    }
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    if (lpDistanceToMoveHigh == nullptr) {
        distance.QuadPart = lDistanceToMove;  // a lone 32-bit distance is signed
    } else {
        distance.QuadPart = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<std::uint32_t>(lDistanceToMove));
    }
    LARGE_INTEGER moved;
    if (!SetFilePointerEx(hFile, distance, &moved, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = moved.u.HighPart;
    gLastError = ERROR_SUCCESS;
    return moved.u.LowPart;
}

// Growing a file allocates the new part, as SetEndOfFile does on Windows, so that a disk without
// room fails here rather than at a later write. glibc's posix_fallocate writes into each new block
// itself where the file system cannot allocate; either way a failure puts the old size back.
BOOL SetEndOfFile(HANDLE hFile) {
    ++gCalls.SetEndOfFile;
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    const off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
    if (pos < 0) return Fail(ErrorFromErrno(errno, ""));
    struct stat st {};
    if (::fstat(h->fd, &st) != 0) return Fail(ErrorFromErrno(errno, ""));
    if (pos > st.st_size) {
        const int err = ::posix_fallocate(h->fd, st.st_size, pos - st.st_size);
        if (err != 0) {
            (void)::ftruncate(h->fd, st.st_size);
            return Fail(err == EINVAL ? ERROR_DISK_FULL : ErrorFromErrno(err, ""));
        }
        return TRUE;
    }
    if (::ftruncate(h->fd, pos) != 0) {
        return Fail(errno == EINVAL ? ERROR_DISK_FULL : ErrorFromErrno(errno, ""));
    }
    return TRUE;
}

void StartWriteBack(HANDLE hFile, std::int64_t offset, std::int64_t length) {
    const PosixHandle* h = FromHandle(hFile);
    if (h == nullptr || offset < 0 || length <= 0) return;
    ::sync_file_range(h->fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

void StartReadAhead(HANDLE hFile, std::int64_t offset, std::int64_t length) {
    const PosixHandle* h = FromHandle(hFile);
    if (h == nullptr || offset < 0 || length <= 0) return;
    ::posix_fadvise(h->fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_WILLNEED);
}

// The file's data to the disk; a file that this handle created also gets its name made durable
// through its folder, which Windows' journalled file systems do on their own.
BOOL FlushFileBuffers(HANDLE hFile) {
    ++gCalls.FlushFileBuffers;
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (::fsync(h->fd) != 0)
        return Fail(errno == EIO ? ERROR_WRITE_FAULT : ErrorFromErrno(errno, ""));
    if (h->created) {
        const std::size_t slash = h->path.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : h->path.substr(0, slash));
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        h->created = false;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    struct stat st {};
    if (::fstat(h->fd, &st) != 0) return Fail(ErrorFromErrno(errno, ""));
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetLastError() {
    return gLastError;
}

void SetLastError(DWORD dwErrCode) {
    gLastError = dwErrCode;
    gLastErrno = 0;
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
    ++gCalls.GetShortPathName;
    if (lpszLongPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!ToPosixPath(lpszLongPath, &path)) return 0;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return Fail(path.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, path));
    }
    // POSIX file systems keep no 8.3 aliases: every name is its own short form, as on a
    // Windows volume with short names turned off.
    const std::size_t n = U16Length(lpszLongPath);
    if (n + 1 > cchBuffer) return static_cast<DWORD>(n + 1);
    if (lpszShortPath != lpszLongPath) {
        for (std::size_t i = 0; i <= n; ++i) lpszShortPath[i] = lpszLongPath[i];
    }
    return static_cast<DWORD>(n);
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    ++gCalls.GetFileAttributes;
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        gLastError = ERROR_PATH_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path;
    if (!ToPosixPath(lpFileName, &path)) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        gLastError = ErrorFromErrno(errno, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (hModule != nullptr) return Fail(ERROR_INVALID_HANDLE);  // only the program itself
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Fail(ErrorFromErrno(errno, ""));
    const std::u16string path = BytesToUtf16(std::string_view(buf, static_cast<std::size_t>(n)));
    if (nSize == 0) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // As Windows does: a path that does not fit is cut to nSize - 1 units, and nSize is returned.
    if (path.size() >= nSize) {
        std::memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(char16_t));
        lpFilename[nSize - 1] = 0;
        gLastError = ERROR_INSUFFICIENT_BUFFER;
        return nSize;
    }
    std::memcpy(lpFilename, path.data(), path.size() * sizeof(char16_t));
    lpFilename[path.size()] = 0;
    gLastError = ERROR_SUCCESS;
    return static_cast<DWORD>(path.size());
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart) {
    if (lpFilePart != nullptr) *lpFilePart = nullptr;
    if (lpFileName == nullptr || lpFileName[0] == 0) return Fail(ERROR_INVALID_NAME);
    std::u16string path(lpFileName);
    if (path[0] != u'/' && path[0] != u'\\') {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrorFromErrno(errno, ""));
        std::u16string cwd = BytesToUtf16(buf);
        if (cwd.back() != u'/') cwd += u'/';
        path = cwd + path;
    }
    if (path.size() >= nBufferLength) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(lpBuffer, path.data(), path.size() * sizeof(char16_t));
    lpBuffer[path.size()] = 0;
    gLastError = ERROR_SUCCESS;
    return static_cast<DWORD>(path.size());
}

namespace {

struct FindHandle {
    DIR* dir;
    std::string folder;  // host path, for the kind of each entry
};

// The next entry of `find` into `data`; false at the end (ERROR_NO_MORE_FILES) or on an error.
BOOL NextEntry(FindHandle& find, WIN32_FIND_DATAW* data) {
    errno = 0;
    for (const dirent* entry; (entry = ::readdir(find.dir)) != nullptr;) {
        const std::u16string name = BytesToUtf16(entry->d_name);
        if (name.size() >= MAX_PATH) continue;  // no Windows program could name it
        struct stat st {};
        const bool folder =
            ::fstatat(::dirfd(find.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode);
        data->dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        std::memcpy(data->cFileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        return TRUE;
    }
    return Fail(errno != 0 ? ErrorFromErrno(errno, find.folder) : ERROR_NO_MORE_FILES);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData) {
    std::u16string pattern = lpFileName != nullptr ? lpFileName : u"";
    if (pattern.size() < 2 || pattern.back() != u'*' ||
        (pattern[pattern.size() - 2] != u'\\' && pattern[pattern.size() - 2] != u'/')) {
        gLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    pattern.resize(pattern.size() - 1);
    std::string folder;
    if (!ToPosixPath(pattern.c_str(), &folder)) return INVALID_HANDLE_VALUE;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        gLastError = ErrorFromErrno(errno, folder);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new FindHandle{dir, folder};
    if (!NextEntry(*find, lpFindFileData)) {
        const DWORD error = gLastError;
        ::closedir(dir);
        delete find;
        gLastError = error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error;
        return INVALID_HANDLE_VALUE;
    }
    return find;
}

BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
    if (hFindFile == nullptr || hFindFile == INVALID_HANDLE_VALUE)
        return Fail(ERROR_INVALID_HANDLE);
    return NextEntry(*static_cast<FindHandle*>(hFindFile), lpFindFileData);
}

BOOL FindClose(HANDLE hFindFile) {
    if (hFindFile == nullptr || hFindFile == INVALID_HANDLE_VALUE)
        return Fail(ERROR_INVALID_HANDLE);
    auto* find = static_cast<FindHandle*>(hFindFile);
    ::closedir(find->dir);
    delete find;
    return TRUE;
}

// ---- Output files: renames, deletes, file identity and type, and the system's text for an error.

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string from;
    std::string to;
    if (!ToPosixPath(lpExistingFileName, &from) || !ToPosixPath(lpNewFileName, &to)) return FALSE;
    if ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0) {
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrorFromErrno(errno, to));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr || lpFileName[0] == 0) return Fail(ERROR_PATH_NOT_FOUND);
    std::string path;
    if (!ToPosixPath(lpFileName, &path)) return FALSE;
    if (::unlink(path.c_str()) != 0) return Fail(ErrorFromErrno(errno, path));
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    if (lpDirectoryName == nullptr || lpDirectoryName[0] == 0) return Fail(ERROR_PATH_NOT_FOUND);
    std::string path;
    if (!ToPosixPath(lpDirectoryName, &path)) return FALSE;
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return Fail(ErrorFromErrno(errno, path));
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    if (lpFreeBytesAvailableToCaller != nullptr)
        lpFreeBytesAvailableToCaller->QuadPart = unit * vfs.f_bavail;
    if (lpTotalNumberOfBytes != nullptr) lpTotalNumberOfBytes->QuadPart = unit * vfs.f_blocks;
    if (lpTotalNumberOfFreeBytes != nullptr)
        lpTotalNumberOfFreeBytes->QuadPart = unit * vfs.f_bfree;
    gLastError = ERROR_SUCCESS;
    return TRUE;
}

namespace {

FILETIME FileTimeOf(const struct timespec& t) {
    // 100-nanosecond steps since 1601, the Windows epoch.
    const auto ticks = static_cast<std::uint64_t>(t.tv_sec + 11644473600LL) * 10000000u +
                       static_cast<std::uint64_t>(t.tv_nsec / 100);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr || lpFileInformation == nullptr) return Fail(ERROR_INVALID_HANDLE);
    struct stat st {};
    if (::fstat(h->fd, &st) != 0) return Fail(ErrorFromErrno(errno, ""));
    BY_HANDLE_FILE_INFORMATION& info = *lpFileInformation;
    info.dwFileAttributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                            : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL
                            : S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                                  : FILE_ATTRIBUTE_DEVICE;
    // The birth time where the file system keeps one; the change time (st_ctim) moves with every
    // write, so it is no creation time. None is 0.
    struct statx sx {};
    info.ftCreationTime = FILETIME{0, 0};
    if (::statx(h->fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0)
        info.ftCreationTime = FileTimeOf(timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
    info.ftLastAccessTime = FileTimeOf(st.st_atim);
    info.ftLastWriteTime = FileTimeOf(st.st_mtim);
    // The device number stands in for the volume serial, the inode for the file index.
    const auto dev = static_cast<std::uint64_t>(st.st_dev);
    info.dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    const auto ino = static_cast<std::uint64_t>(st.st_ino);
    info.nFileIndexHigh = static_cast<DWORD>(ino >> 32);
    info.nFileIndexLow = static_cast<DWORD>(ino);
    return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                  LPVOID lpFileInformation, DWORD dwBufferSize) {
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (FileInformationClass != FileBasicInfo || lpFileInformation == nullptr ||
        dwBufferSize < sizeof(FILE_BASIC_INFO)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    struct stat st {};
    if (::fstat(h->fd, &st) != 0) return Fail(ErrorFromErrno(errno, ""));
    auto ticks = [](const struct timespec& t) {
        const FILETIME f = FileTimeOf(t);
        LARGE_INTEGER v{};
        v.QuadPart = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
        return v;
    };
    auto& info = *static_cast<FILE_BASIC_INFO*>(lpFileInformation);
    info = FILE_BASIC_INFO{};
    info.LastAccessTime = ticks(st.st_atim);
    info.LastWriteTime = ticks(st.st_mtim);
    info.ChangeTime = ticks(st.st_ctim);
    info.FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD dwBufferSize) {
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (FileInformationClass != FileDispositionInfo || lpFileInformation == nullptr ||
        dwBufferSize < sizeof(FILE_DISPOSITION_INFO) ||
        !static_cast<FILE_DISPOSITION_INFO*>(lpFileInformation)->DeleteFile) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((h->access & DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
    // The name is removed only while it still reaches the handle's file (the entry itself, a link
    // not followed): one renamed over it in the meantime stays. Linux removes names, not open
    // files, so the look and the unlink are two calls, in the one folder held between them.
    const std::size_t cut = h->path.find_last_of('/');
    const std::string folder = cut == std::string::npos ? "."
                               : cut == 0               ? "/"
                                                        : h->path.substr(0, cut);
    const std::string name = cut == std::string::npos ? h->path : h->path.substr(cut + 1);
    struct stat held {};
    if (::fstat(h->fd, &held) != 0) return Fail(ErrorFromErrno(errno, h->path));
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Fail(ErrorFromErrno(errno, h->path));
    struct stat named {};
    const bool looked = ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    const bool same = looked && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    DWORD error = ERROR_SUCCESS;
    if (looked && !same) {
        error = ERROR_FILE_NOT_FOUND;
    } else if (!looked || ::unlinkat(dir, name.c_str(), 0) != 0) {
        error = ErrorFromErrno(errno, h->path);
    }
    ::close(dir);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

DWORD GetFileType(HANDLE hFile) {
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) {
        gLastError = ERROR_INVALID_HANDLE;
        return FILE_TYPE_UNKNOWN;
    }
    struct stat st {};
    if (::fstat(h->fd, &st) != 0) {
        gLastError = ErrorFromErrno(errno, "");
        return FILE_TYPE_UNKNOWN;
    }
    gLastError = ERROR_SUCCESS;
    // A block device has no counterpart among the files Windows programs open by name.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

namespace {

// The errno whose text stands for a Windows code; 0 for the codes the stand-in words itself.
int ErrnoForCode(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
            return ENOMEM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_WRITE_FAULT:
            return EIO;
        case ERROR_INVALID_NAME:
            return EILSEQ;  // a name that no bytes spell exactly
        default:
            if ((code & ~kHostErrorMask) == kHostErrorBase)
                return static_cast<int>(code & kHostErrorMask);
            return 0;
    }
}

// Windows' own words for the codes that have no errno behind them.
const char* OwnText(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "Success";
        case ERROR_SHARING_VIOLATION:
            return "The process cannot access the file because it is being used by another "
                   "process";
        case ERROR_HANDLE_EOF:
            return "Reached the end of the file";
        case ERROR_INSUFFICIENT_BUFFER:
            return "The data area passed to a system call is too small";
        case ERROR_NEGATIVE_SEEK:
            return "An attempt was made to move the file pointer before the beginning of the file";
        case ERROR_MR_MID_NOT_FOUND:
            return "The system cannot find message text for the message number";
        default:
            return nullptr;
    }
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId, DWORD /*dwLanguageId*/,
                     LPWSTR lpBuffer, DWORD nSize, void* /*Arguments*/) {
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The system's own words for the error it gave last; the stand-in's words for the rest.
    const int err =
        dwMessageId == gLastErrnoCode && gLastErrno != 0 ? gLastErrno : ErrnoForCode(dwMessageId);
    char buffer[256];
    const char* text = err != 0 ? ::strerror_r(err, buffer, sizeof buffer) : OwnText(dwMessageId);
    if (text == nullptr) return Fail(ERROR_MR_MID_NOT_FOUND);
    // Windows ends its messages with a line break; callers that want one line drop it.
    const std::u16string wide = Utf8ToUtf16(std::string(text) + "\r\n");
    if (wide.size() + 1 > nSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpBuffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(wide.size());
}

// ---- end of output files

#endif  // !_WIN32
