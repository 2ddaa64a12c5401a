// POSIX stand-in for the Windows file calls the engine makes, with Windows error codes and share
// modes.
//
// Paths arrive as UTF-16 with backslash separators and are handed to POSIX as UTF-8 with slashes.
// Share modes are enforced between handles of this process only: enough for the engine's own
// opens to meet each other as they would on Windows.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix_win_counters.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;
PosixWinCounters gCalls;

struct PosixHandle {
    int fd;
    dev_t dev;
    ino_t ino;
    DWORD access;
    DWORD share;
};

std::mutex gOpenMutex;
std::vector<PosixHandle*> gOpenHandles;  // guarded by gOpenMutex

std::string ToPosixPath(LPCWSTR path) {
    std::string out = Utf16ToUtf8(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

DWORD ErrorFromErrno(int err, const std::string& path) {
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
            return ERROR_INVALID_PARAMETER;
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

}  // namespace

PosixWinCounters& PosixWinCalls() {
    return gCalls;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
    ++gCalls.CreateFile;
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        gLastError = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = ToPosixPath(lpFileName);

    int flags = O_CLOEXEC;
    if ((dwDesiredAccess & GENERIC_READ) && (dwDesiredAccess & GENERIC_WRITE)) {
        flags |= O_RDWR;
    } else if (dwDesiredAccess & GENERIC_WRITE) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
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

    std::lock_guard<std::mutex> lock(gOpenMutex);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            gLastError = ERROR_ACCESS_DENIED;  // a folder is not opened as a file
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
    if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
        if (::ftruncate(fd, 0) != 0) {
            gLastError = ErrorFromErrno(errno, path);
            ::close(fd);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (::fstat(fd, &st) != 0) {
        gLastError = ErrorFromErrno(errno, path);
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    auto* h = new PosixHandle{fd, st.st_dev, st.st_ino, dwDesiredAccess, dwShareMode};
    gOpenHandles.push_back(h);
    // Windows reports an existing file behind CREATE_ALWAYS/OPEN_ALWAYS this way on success.
    gLastError = existed ? 183 /* ERROR_ALREADY_EXISTS */ : ERROR_SUCCESS;
    return h;
}

BOOL CloseHandle(HANDLE hObject) {
    PosixHandle* h = FromHandle(hObject);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> lock(gOpenMutex);
        for (auto it = gOpenHandles.begin(); it != gOpenHandles.end(); ++it) {
            if (*it == h) {
                gOpenHandles.erase(it);
                break;
            }
        }
    }
    ::close(h->fd);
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
    if (lpOverlapped != nullptr) {
        return WriteAt(*h, in, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                       OverlappedOffset(*lpOverlapped));
    }
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        const ssize_t n = ::write(h->fd, in + done, nNumberOfBytesToWrite - done);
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

BOOL SetEndOfFile(HANDLE hFile) {
    PosixHandle* h = FromHandle(hFile);
    if (h == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    const off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
    if (pos < 0) return Fail(ErrorFromErrno(errno, ""));
    if (::ftruncate(h->fd, pos) != 0) {
        return Fail(errno == EINVAL || errno == EFBIG ? ERROR_DISK_FULL
                                                      : ErrorFromErrno(errno, ""));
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
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
    ++gCalls.GetShortPathName;
    if (lpszLongPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::string path = ToPosixPath(lpszLongPath);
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
    const std::string path = ToPosixPath(lpFileName);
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
    const std::u16string path = Utf8ToUtf16(std::string_view(buf, static_cast<std::size_t>(n)));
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

#endif  // !_WIN32
