// What kind of file a path or handle names and which file it is, and the system's words for an
// error code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"

enum class FileKind {
    kMissing,  // nothing by that name
    kRegular,
    kFolder,
    kDevice,  // a character device (a console, NUL, /dev/null, a terminal)
    kPipe,    // a FIFO, socket or pipe
    kLink,    // a symbolic link or other reparse point, looked at itself (QueryName)
    kOther,   // anything else, such as a block device
};

// Names the kind for messages: "a folder", "a device", ...
const char* FileKindText(FileKind kind);

// Which file a handle reaches: the volume serial and file index on Windows, device and inode
// through the POSIX stand-in. Two names with the same id are one file (hard links included).
struct FileId {
    DWORD Volume = 0;
    DWORD IndexHigh = 0;
    DWORD IndexLow = 0;
    bool operator==(const FileId&) const = default;
};

struct FileFacts {
    FileKind Kind = FileKind::kMissing;
    FileId Id;  // set for kRegular and kFolder only
    // When the file was made, in 100-nanosecond steps since 1601 (kRegular and kFolder), where
    // the system keeps that apart from the last write; 0 where it does not. Ids are reused once a
    // file is gone (inodes, FAT directory entries): this tells a new file from the one before.
    std::uint64_t Created = 0;
    // kRegular: the size, and the last change of the file's bytes or facts (the change time,
    // which no program sets back; the last write's where the system gives none), in the same
    // steps; 0 where it cannot be had. A reader that finds either moved, or the id another, after
    // reading the file knows it changed meanwhile, as archivers check.
    std::int64_t Size = -1;
    std::uint64_t Changed = 0;
};

// Facts of an open handle. False, with the system's error code in GetLastError(), when the
// handle cannot be asked.
bool DescribeHandle(HANDLE handle, FileFacts* facts);

// Whether an open handle is the entry a path names itself. Some systems show a symbolic link as
// the file it points to: Wine shows a Unix one without a reparse attribute, opens its target even
// when asked for the link itself, and removes or renames that target through the link's name.
// There only the path the system resolves the open file to tells the two apart.
enum class EntryCheck {
    kItself,     // the handle's file is the one at that name
    kElsewhere,  // it is reached through a link (or other redirection) at that name
    kUnknown,    // the system could not say (no resolved path for this volume)
};
// Compares the resolved path of `handle` with the resolved path of the folder of `path` followed by
// the name of the entry there. The POSIX stand-in never follows a link it was asked not to, so
// there a handle is always the entry itself.
EntryCheck HandleIsEntry(HANDLE handle, const char16_t* path);

// Facts of whatever `path` names, following links, without reading it or waiting on it: a FIFO
// or device is only looked at. A missing file (or folder on the way) is kMissing and true; any
// other failure is false with the system's error code in GetLastError().
bool QueryFile(const char16_t* path, FileFacts* facts);

// Facts of the entry `path` names itself: a link (whatever it points to, if anything) is kLink
// and is not followed, also where the system shows it as its target (see HandleIsEntry).
// Otherwise as QueryFile.
bool QueryName(const char16_t* path, FileFacts* facts);

// `path` as the system completes it against the current folder; empty when it cannot.
std::u16string FullPathOf(const char16_t* path);
// Whether two full paths name the same place as the file system compares names (Windows:
// ignoring case).
bool SameFullPath(const std::u16string& a, const std::u16string& b);
// A path the system takes past MAX_PATH: the `\\?\` form of a full path that needs it (a drive
// path, or `\\?\UNC\` for a share); any other path as it is.
std::u16string SystemPathForm(const std::u16string& path);
// A path as the user knows it: SystemPathForm's prefix taken off again.
std::u16string ShownPathForm(const std::u16string& path);

// The names of the files in `folder` (not its subfolders, nor "." and ".."). False, with the
// system's error code in GetLastError(), when it cannot be listed.
bool FileNamesIn(const std::u16string& folder, std::vector<std::u16string>* names);

// The bytes this process may still write on the volume that holds `path` (a file or a folder).
// False, with the system's error code in GetLastError(), when it cannot be asked.
bool FreeSpaceOf(const char16_t* path, std::uint64_t* bytes);

// The system's description of an error code, on one line, without a final full stop.
std::string SystemErrorText(DWORD code);
