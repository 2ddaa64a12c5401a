// Flag, filter and selection handling of the common file dialog, kept free of Windows calls.
#include "ui/file_selection.h"

#include <initializer_list>
#include <utility>

namespace {

// Component limits of a Windows path, without the terminator (_MAX_DRIVE etc. minus one).
constexpr int kMaxDrive = 2;
constexpr int kMaxDir = 255;
constexpr int kMaxFname = 255;
constexpr int kMaxExt = 255;
// A path joined from a multiple selection, as the C runtime's _wmakepath_s makes it.
constexpr int kMaxPath = 259;

[[noreturn]] void ThrowInvalidArg() {
    throw CAtlException{kEInvalidArg};
}

// Each pointer refers into the string that was split, and the pieces are not NUL-terminated. That
// string must outlive the parts, and each pointer must be used together with its length.
struct PathParts {
    const char16_t* Drive;
    int DriveLength;
    const char16_t* Dir;
    int DirLength;
    const char16_t* Name;
    int NameLength;
    const char16_t* Ext;
    int ExtLength;
};

bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Splits like the C runtime's _wsplitpath_s, refusing a component longer than its buffer.
PathParts SplitPath(const CWideString& path) {
    const char16_t* p = path.GetString();
    const int n = path.GetLength();
    PathParts parts{p, 0, p, 0, p, 0, p, 0};
    int at = 0;
    if (n >= 2 && IsLetter(p[0]) && p[1] == u':') {
        parts.DriveLength = 2;
        at = 2;
    }
    int lastSlash = -1;
    int lastDot = -1;
    for (int i = at; i < n; ++i) {
        if (p[i] == u'\\' || p[i] == u'/') {
            lastSlash = i;
        } else if (p[i] == u'.') {
            lastDot = i;
        }
    }
    parts.Dir = p + at;
    parts.DirLength = lastSlash >= 0 ? lastSlash + 1 - at : 0;
    const int nameStart = at + parts.DirLength;
    // The last dot starts an extension only when it stands after the last slash.
    // "C:\dir.x\file.txt" splits into "C:", "\dir.x\", "file" and ".txt", of 2, 7, 4 and 4 units,
    // while "a.b\c" has the name "c" and no extension.
    const int extStart = lastDot > lastSlash && lastDot >= nameStart ? lastDot : n;
    parts.Name = p + nameStart;
    parts.NameLength = extStart - nameStart;
    parts.Ext = p + extStart;
    parts.ExtLength = n - extStart;
    if (parts.DriveLength > kMaxDrive || parts.DirLength > kMaxDir ||
        parts.NameLength > kMaxFname || parts.ExtLength > kMaxExt) {
        ThrowInvalidArg();
    }
    return parts;
}

}  // namespace

std::uint32_t DialogFlags(std::uint32_t callerFlags) {
    std::uint32_t flags = callerFlags | kOfnExplorer;
    // A caller's 0x800040 becomes 0x880040 with the explorer bit added, and 0x80040 once sizing is
    // taken out.
    if ((callerFlags & kOfnEnableTemplate) != 0) flags &= ~kOfnEnableSizing;
    return flags;
}

CWideString FilterToList(const char16_t* filter) {
    if (filter == nullptr) return CWideString();
    CWideString list(filter);
    const int n = list.GetLength();
    if (n == 0) return list;
    char16_t* units = list.GetBuffer(n);
    // The loop runs by length because the text gains NULs on the way. "a|b|" becomes "a", NUL,
    // "b", NUL, and the string's terminator then supplies the second NUL that ends a filter list.
    for (int i = 0; i < n; ++i) {
        if (units[i] == u'|') units[i] = 0;
    }
    list.ReleaseBuffer(n);  // the NULs are content now, not the end
    return list;
}

void CopyInitialFileName(const char16_t* name, char16_t* buffer) {
    int i = 0;
    for (; i < kFileNameUnits - 1 && name[i] != 0; ++i) buffer[i] = name[i];
    buffer[i] = 0;
}

// Only `position` carries state between calls; the folder at the front of the buffer is read again
// for each entry. In the explorer form, "C:\dir", NUL, "a.txt", NUL, "b.txt", NUL, NUL gives
// "C:\dir\a.txt" and then "C:\dir\b.txt".
CWideString NextSelectedPath(const char16_t* buffer, std::size_t capacity, std::uint32_t flags,
                             const char16_t*& position) {
    const bool explorer = (flags & kOfnExplorer) != 0;
    const char16_t separator = explorer ? u'\0' : u' ';
    // A selection the dialog wrote is always terminated inside the buffer; a damaged one must
    // still not lead the walk out of it.
    const char16_t* const end = buffer + capacity;
    auto unitAt = [end](const char16_t* p) -> char16_t { return p < end ? *p : u'\0'; };
    auto bufferText = [&]() {
        std::size_t n = 0;
        while (unitAt(buffer + n) != 0) ++n;
        return CWideString(buffer, static_cast<int>(n));
    };

    const char16_t* at = position;
    if (at == buffer) {
        if ((flags & kOfnAllowMultiSelect) == 0) {
            position = nullptr;
            return bufferText();
        }
        while (unitAt(at) != separator && unitAt(at) != 0) ++at;
        ++at;
        // Nothing after the first piece means that one file was chosen, so the buffer holds its
        // full path and not a folder.
        if (unitAt(at) == 0) {
            position = nullptr;
            return bufferText();
        }
    }

    CWideString baseFolder = bufferText();
    // In the old form the whole list is one NUL-terminated text, so the folder has to be cut off
    // at the first space.
    if (!explorer) {
        int firstSpace = 0;
        while (firstSpace < baseFolder.GetLength() && baseFolder.GetString()[firstSpace] != u' ') {
            ++firstSpace;
        }
        baseFolder = CWideString(baseFolder.GetString(), firstSpace);
    }

    const char16_t* entryStart = at;
    while (unitAt(at) != separator && unitAt(at) != 0) ++at;
    const CWideString entry(entryStart, static_cast<int>(at - entryStart));

    // In the old form a NUL ends the list and must not be stepped over. In the explorer form it
    // ends only the entry, and a second NUL right after it ends the list.
    if (!explorer && unitAt(at) == 0) {
        position = nullptr;
    } else {
        ++at;
        position = unitAt(at) == 0 ? nullptr : at;
    }

    const PathParts parts = SplitPath(entry);
    // An entry with a drive or folder of its own is returned without the base folder. `position`
    // has already moved on, so a caller that catches an error from here on can continue with the
    // next entry.
    if (parts.DriveLength > 0 || parts.DirLength > 0) {
        if (entry.GetLength() > kMaxPath) ThrowInvalidArg();
        return entry;
    }
    // Without this backslash SplitPath would take "dir" in "C:\dir" for a file name, and the
    // joining below, which leaves out the base's name, would lose it.
    baseFolder += u"\\";
    const PathParts base = SplitPath(baseFolder);
    const int total = base.DriveLength + base.DirLength + parts.NameLength + parts.ExtLength;
    if (total > kMaxPath) ThrowInvalidArg();
    CWideString path;
    char16_t* out = path.GetBuffer(total);
    int k = 0;
    for (const auto& [text, length] :
         {std::pair{base.Drive, base.DriveLength}, std::pair{base.Dir, base.DirLength},
          std::pair{parts.Name, parts.NameLength}, std::pair{parts.Ext, parts.ExtLength}}) {
        for (int i = 0; i < length; ++i) out[k++] = text[i];
    }
    path.ReleaseBuffer(total);
    return path;
}
