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

    // The next component (`count` units), a backslash after it when `separator`, then the prefix
    // so far replaced by its short form; false when there is none or it would not fit.
    bool AddShortened(const char16_t* units, std::size_t count, bool separator) {
        Append(units, count);
        if (separator) Append(u"\\", 1);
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

// What a walk does after a component.
enum class Next { kFail, kStop, kGo };

// MakeShortPath's rule: every component shortened, a final backslash dropped.
Next PathStep(WorkPath& work, const char16_t* units, std::size_t count, bool separator, bool last) {
    return work.AddShortened(units, count, separator && !last) ? Next::kGo : Next::kFail;
}

// MakeShortFolderPath's rule: the folders shortened; the last component, a folder kept in its
// long form with a backslash after it, a file left out.
Next FolderStep(WorkPath& work, const char16_t* units, std::size_t count, bool separator,
                bool last) {
    if (separator) {
        if (last) {
            // A final "name\": kept only when it names a folder.
            const DWORD attributes = work.AttributesWith(units, count + 1);
            if (attributes == INVALID_FILE_ATTRIBUTES) return Next::kFail;
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Next::kStop;
        }
        return work.AddShortened(units, count, true) ? Next::kGo : Next::kFail;
    }
    const DWORD attributes = work.AttributesWith(units, count);
    if (attributes == INVALID_FILE_ATTRIBUTES) return Next::kFail;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        work.Append(units, count);
        work.Append(u"\\", 1);
    }
    return Next::kStop;
}

}  // namespace

// Walks `longPath` one component at a time: `count` units at `units`, `separator` when a
// backslash follows it, `last` for the final one. Each is tested to fit, with a backslash after
// it, before the form's rule takes it; then the path built is tested to exist and copied out.
int MakeShortForm(const char16_t* longPath, char16_t* shortPath, ShortForm form) {
    shortPath[0] = 0;
    WorkPath work;
    const char16_t* rest = longPath;
    while (rest[0] != 0) {
        const std::ptrdiff_t at = FindBackslash(rest);
        const bool separator = at >= 0;
        const std::size_t count = separator ? static_cast<std::size_t>(at) : Length(rest);
        const bool last = !separator || rest[count + 1] == 0;
        if (!work.Fits(count)) return 0;
        const Next next = form == ShortForm::kFolder
                              ? FolderStep(work, rest, count, separator, last)
                              : PathStep(work, rest, count, separator, last);
        if (next == Next::kFail) return 0;
        if (next == Next::kStop) break;
        rest += count + (separator ? 1 : 0);
    }
    if (GetFileAttributesW(AsWide(work.Text)) == INVALID_FILE_ATTRIBUTES) return 0;
    return work.CopyTo(shortPath);
}
