// Short (8.3) forms of a long path, built one component at a time; the retry path of
// CVELK_File::Open.
#pragma once

// Both take a NUL-terminated UTF-16 path with backslash separators and a caller's buffer of at
// least MAX_PATH (260) units. They return 1 and fill `shortPath` on success; on failure they
// return 0 and leave `shortPath` empty. Neither touches the heap or any file.

// One walk for both forms, each keeping its own rule for the last component.
enum class ShortForm {
    // The short form of a whole existing path (file or folder). A final backslash is dropped.
    kPath,
    // The short form of the folder part of an existing path, ending in a backslash. A last
    // component that is a folder is kept in its long form and followed by a backslash; a file is
    // left out.
    kFolder,
};
int MakeShortForm(const char16_t* longPath, char16_t* shortPath, ShortForm form);

inline int MakeShortPath(const char16_t* longPath, char16_t* shortPath) {
    return MakeShortForm(longPath, shortPath, ShortForm::kPath);
}
inline int MakeShortFolderPath(const char16_t* longPath, char16_t* shortPath) {
    return MakeShortForm(longPath, shortPath, ShortForm::kFolder);
}
