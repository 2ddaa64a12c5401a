// File kinds and identities through GetFileType/GetFileInformationByHandle; error texts through
// FormatMessageW.
#include "file/file_facts.h"

#include "platform/utf16.h"

const char* FileKindText(FileKind kind) {
    switch (kind) {
        case FileKind::kMissing:
            return "a missing file";
        case FileKind::kRegular:
            return "a regular file";
        case FileKind::kFolder:
            return "a folder";
        case FileKind::kDevice:
            return "a device";
        case FileKind::kPipe:
            return "a FIFO or pipe";
        case FileKind::kOther:
            return "a special file";
        case FileKind::kLink:
            return "a link";
    }
    return "not a regular file";
}

bool DescribeHandle(HANDLE handle, FileFacts* facts) {
    *facts = FileFacts{};
    SetLastError(ERROR_SUCCESS);
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_CHAR:
            facts->Kind = FileKind::kDevice;
            return true;
        case FILE_TYPE_PIPE:
            facts->Kind = FileKind::kPipe;
            return true;
        default:
            if (GetLastError() != ERROR_SUCCESS) return false;
            facts->Kind = FileKind::kOther;
            return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts->Kind = FileKind::kFolder;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        facts->Kind = FileKind::kOther;
        return true;
    } else {
        facts->Kind = FileKind::kRegular;
    }
    facts->Id = FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    if (facts->Kind == FileKind::kRegular) {
        facts->Size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        FILE_BASIC_INFO basic{};
        facts->Changed =
            GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0
                ? static_cast<std::uint64_t>(basic.ChangeTime.QuadPart)
                : ticks(info.ftLastWriteTime);
        SetLastError(ERROR_SUCCESS);
    }
#ifdef _WIN32
    // A creation time equal to the last write's, to the tick, is what a system that keeps none
    // reports (Wine on a Linux file system stands the last write in for it, which every write
    // moves): it says nothing. A file made and never written since loses nothing by that.
    if (ticks(info.ftCreationTime) == ticks(info.ftLastWriteTime)) return true;
#endif
    facts->Created = ticks(info.ftCreationTime);
    return true;
}

namespace {

#ifdef _WIN32
// The path the system resolves `handle` to, links followed; empty when it cannot say.
std::u16string ResolvedPath(HANDLE handle, DWORD volume) {
    std::u16string path(MAX_PATH, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n =
            GetFinalPathNameByHandleW(handle, AsWide(path.data()), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | volume);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);  // the size it needs, with the terminator
    }
    return {};
}
#endif

}  // namespace

EntryCheck HandleIsEntry(HANDLE handle, const char16_t* path) {
#ifdef _WIN32
    const std::u16string name(path);
    const std::size_t cut = name.find_last_of(u"\\/");
    // The folder keeps its separator where it is a root ("\\", "C:\\").
    const std::u16string folder =
        cut == std::u16string::npos
            ? u"."
            : name.substr(0, cut == 0 || name[cut - 1] == u':' ? cut + 1 : cut);
    // The entry's name as the folder lists it: its long form where `path` gave a short alias.
    std::u16string entry = cut == std::u16string::npos ? name : name.substr(cut + 1);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(AsWide(path), &found);
    if (search != INVALID_HANDLE_VALUE) {
        entry = AsU16(found.cFileName);
        FindClose(search);
    }
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE parent = CreateFileW(AsWide(folder.c_str()), 0, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent == INVALID_HANDLE_VALUE) return EntryCheck::kUnknown;
    EntryCheck result = EntryCheck::kUnknown;
    // Drive letters first; a volume without one is compared by its device names.
    for (const DWORD volume : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_NT}}) {
        const std::u16string file = ResolvedPath(handle, volume);
        std::u16string expected = ResolvedPath(parent, volume);
        if (file.empty() || expected.empty()) continue;
        if (expected.back() != u'\\') expected += u'\\';
        result =
            SameFullPath(file, expected + entry) ? EntryCheck::kItself : EntryCheck::kElsewhere;
        break;
    }
    CloseHandle(parent);
    return result;
#else
    (void)handle;
    (void)path;
    return EntryCheck::kItself;
#endif
}

namespace {

bool Query(const char16_t* path, DWORD linkFlag, FileFacts* facts) {
    *facts = FileFacts{};
    // No access rights: only attributes are asked for, which needs no permission to read the
    // file and opens a FIFO or device without touching it. Backup semantics let a folder open.
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
#ifdef _WIN32
    constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS;
#else
    constexpr DWORD kFlags = 0;
#endif
    HANDLE h =
        CreateFileW(AsWide(path), 0, kShareAll, nullptr, OPEN_EXISTING, kFlags | linkFlag, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    bool ok = DescribeHandle(h, facts);
    // Only a handle opened on the link itself carries this; other reparse points (deduplicated or
    // cloud files) are no links when opened through, so a handle's kind never says so.
    BY_HANDLE_FILE_INFORMATION info{};
    if (ok && linkFlag != 0 && facts->Kind != FileKind::kDevice && facts->Kind != FileKind::kPipe) {
        ok = GetFileInformationByHandle(h, &info) != 0;
        if (ok && ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                   (facts->Kind == FileKind::kRegular &&
                    HandleIsEntry(h, path) == EntryCheck::kElsewhere))) {
            *facts = FileFacts{FileKind::kLink, {}};
        }
    }
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!ok) SetLastError(code);
    return ok;
}

}  // namespace

bool QueryFile(const char16_t* path, FileFacts* facts) {
    return Query(path, 0, facts);
}

bool QueryName(const char16_t* path, FileFacts* facts) {
    return Query(path, FILE_FLAG_OPEN_REPARSE_POINT, facts);
}

std::u16string FullPathOf(const char16_t* path) {
    std::u16string full(MAX_PATH, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFullPathNameW(AsWide(path), static_cast<DWORD>(full.size()),
                                         AsWide(full.data()), nullptr);
        if (n == 0) return {};
        if (n < full.size()) {
            full.resize(n);
            return full;
        }
        full.resize(n);  // the size it needs, with the terminator
    }
    return {};
}

bool FileNamesIn(const std::u16string& folder, std::vector<std::u16string>* names) {
    names->clear();
    WIN32_FIND_DATAW found;
    const std::u16string pattern = folder + (folder.empty() ? u".\\*" : u"\\*");
    HANDLE h = FindFirstFileW(AsWide(pattern.c_str()), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names->push_back(AsU16(found.cFileName));
    } while (FindNextFileW(h, &found));
    const DWORD error = GetLastError();
    FindClose(h);
    SetLastError(error);
    return error == ERROR_NO_MORE_FILES;
}

std::u16string SystemPathForm(const std::u16string& path) {
    if (path.size() < MAX_PATH) return path;
    if (path.size() > 2 && path[1] == u':' && path[2] == u'\\') return u"\\\\?\\" + path;
    if (path.rfind(u"\\\\", 0) == 0 && path.rfind(u"\\\\?\\", 0) != 0)
        return u"\\\\?\\UNC\\" + path.substr(2);
    return path;
}

std::u16string ShownPathForm(const std::u16string& path) {
    if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + path.substr(8);
    if (path.rfind(u"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

bool SameFullPath(const std::u16string& a, const std::u16string& b) {
#ifdef _WIN32
    return CompareStringOrdinal(AsWide(a.c_str()), static_cast<int>(a.size()), AsWide(b.c_str()),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
}

bool FreeSpaceOf(const char16_t* path, std::uint64_t* bytes) {
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(AsWide(path), &available, nullptr, nullptr)) {
        *bytes = available.QuadPart;
        return true;
    }
    // Windows asks a folder only: a file's own folder then, the root keeping its separator.
    const std::u16string name(path);
    const std::size_t cut = name.find_last_of(u"\\/");
    const std::u16string folder =
        cut == std::u16string::npos
            ? u"."
            : name.substr(0, cut == 0 || name[cut - 1] == u':' ? cut + 1 : cut);
    if (!GetDiskFreeSpaceExW(AsWide(folder.c_str()), &available, nullptr, nullptr)) return false;
    *bytes = available.QuadPart;
    return true;
}

std::string SystemErrorText(DWORD code) {
    char16_t buffer[512];
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       AsWide(buffer), sizeof buffer / sizeof buffer[0], nullptr);
    if (n == 0) return "system error " + std::to_string(code);
    std::string text = Utf16ToUtf8(std::u16string_view(buffer, n));
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
}
