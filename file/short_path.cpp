// Short-path conversion: each component is added in long form and the prefix so far is shortened.
#include "file/short_path.h"

#include <cstddef>
#include <cstring>

#include "platform/win.h"

namespace {

constexpr std::size_t kPathUnits = MAX_PATH;  // 260, terminator included

// The prefix converted so far and the buffer GetShortPathNameW answers into.
struct WorkPath {
    char16_t Text[kPathUnits] = {};
    std::size_t Length = 0;
    char16_t Answer[kPathUnits] = {};

    // A component of m units (separator not counted) fits when L + m + 1 <= 259.
    bool Fits(std::size_t m) const { return Length + m + 1 <= kPathUnits - 1; }

    void Append(const char16_t* units, std::size_t count) {
        std::memcpy(Text + Length, units, count * sizeof(char16_t));
        Length += count;
        Text[Length] = 0;
    }

    // Replaces the prefix by its short form; false when there is none or it would not fit.
    bool Shorten() {
        const DWORD n = GetShortPathNameW(AsWide(Text), AsWide(Answer), kPathUnits);
        if (n == 0 || n >= kPathUnits) return false;
        std::memcpy(Text, Answer, n * sizeof(char16_t));
        Length = n;
        Text[Length] = 0;
        return true;
    }

    // Attributes of the prefix followed by `rest` (m units), built in the answer buffer.
    DWORD AttributesWith(const char16_t* rest, std::size_t m) {
        std::memcpy(Answer, Text, Length * sizeof(char16_t));
        std::memcpy(Answer + Length, rest, m * sizeof(char16_t));
        Answer[Length + m] = 0;
        return GetFileAttributesW(AsWide(Answer));
    }

    int CopyTo(char16_t* out) const {
        std::memcpy(out, Text, (Length + 1) * sizeof(char16_t));
        return 1;
    }
};

// Units before the next backslash, or -1 when the rest holds none.
std::ptrdiff_t FindBackslash(const char16_t* rest) {
    for (std::ptrdiff_t i = 0; rest[i] != 0; ++i) {
        if (rest[i] == u'\\') return i;
    }
    return -1;
}

std::size_t Length(const char16_t* s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

int MakeShortPath(const char16_t* longPath, char16_t* shortPath) {
    shortPath[0] = 0;
    WorkPath work;
    const char16_t* rest = longPath;
    for (std::ptrdiff_t m; (m = FindBackslash(rest)) >= 0;) {
        const auto count = static_cast<std::size_t>(m);
        if (!work.Fits(count)) return 0;
        work.Append(rest, count);
        if (rest[count + 1] != 0) work.Append(u"\\", 1);
        rest += count + 1;
        if (!work.Shorten()) return 0;
    }
    if (rest[0] != 0) {
        const std::size_t m = Length(rest);
        if (!work.Fits(m)) return 0;
        work.Append(rest, m);
        if (!work.Shorten()) return 0;
    }
    if (GetFileAttributesW(AsWide(work.Text)) == INVALID_FILE_ATTRIBUTES) return 0;
    return work.CopyTo(shortPath);
}

int MakeShortFolderPath(const char16_t* longPath, char16_t* shortPath) {
    shortPath[0] = 0;
    WorkPath work;
    const char16_t* rest = longPath;
    for (std::ptrdiff_t m; (m = FindBackslash(rest)) >= 0;) {
        const auto count = static_cast<std::size_t>(m);
        if (!work.Fits(count)) return 0;
        if (rest[count + 1] == 0) {
            // A final "name\": kept only when it names a folder.
            const DWORD attributes = work.AttributesWith(rest, count + 1);
            if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                rest += count + 1;
                break;
            }
        }
        work.Append(rest, count + 1);
        rest += count + 1;
        if (!work.Shorten()) return 0;
    }
    if (rest[0] != 0) {
        const std::size_t m = Length(rest);
        if (!work.Fits(m)) return 0;
        const DWORD attributes = work.AttributesWith(rest, m);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            work.Append(rest, m);
            work.Append(u"\\", 1);
        }
    }
    if (GetFileAttributesW(AsWide(work.Text)) == INVALID_FILE_ATTRIBUTES) return 0;
    return work.CopyTo(shortPath);
}
