// UTF-8 <-> UTF-16 conversion used at the edges: the command line, the console and POSIX paths.
#include "platform/utf16.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// The sequence that starts at `i`: its length and value, or 0 when it is not well formed, with
// `skip` (when given) then the length of what it stands for: the lead byte and the continuation
// bytes after it that came. `surrogates` lets the three-byte forms of U+D800 to U+DFFF through, as
// WTF-8 does.
std::size_t DecodeAt(std::string_view s, std::size_t i, bool surrogates, char32_t* value,
                     std::size_t* skip = nullptr) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        *value = b0;
        return 1;
    }
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        if (skip != nullptr) *skip = 1;
        return 0;
    }
    std::size_t j = 1;
    for (; j <= extra && i + j < s.size(); ++j) {
        const auto b = static_cast<std::uint8_t>(s[i + j]);
        if ((b & 0xC0) != 0x80) break;
        c = (c << 6) | (b & 0x3F);
    }
    if (skip != nullptr) *skip = j;
    if (j <= extra || c < min || c > 0x10FFFF || (!surrogates && IsSurrogate(c))) return 0;
    *value = c;
    return j;
}

// The unit or pair at `i`: its value (a lone surrogate as itself) and how many units it took.
std::size_t UnitAt(std::u16string_view s, std::size_t i, char32_t* value) {
    const char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
        *value = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        return 2;
    }
    *value = c;
    return 1;
}

// The units as UTF-8; a lone surrogate in its three-byte form where `surrogates` lets it through,
// as WTF-8 does, else as U+FFFD.
std::string EncodeUtf8(std::u16string_view text, bool surrogates) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += UnitAt(text, i, &c);
        AppendUtf8(out, !surrogates && IsSurrogate(c) ? kReplacement : c);
    }
    return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        std::size_t skip = 0;
        const std::size_t n = DecodeAt(utf8, i, false, &c, &skip);
        if (n == 0) {
            // One replacement for the lead byte and the continuation bytes that were well formed.
            out += static_cast<char16_t>(kReplacement);
            i += skip;
            continue;
        }
        AppendUtf16(out, c);
        i += n;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    return EncodeUtf8(utf16, false);
}

std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t i, char32_t* value) {
    return DecodeAt(bytes, i, false, value);
}

std::size_t Utf8ErrorAt(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t n = DecodeAt(bytes, i, false, &c);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::u16string BytesToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t n = DecodeAt(bytes, i, false, &c);
        if (n == 0) {
            out += static_cast<char16_t>(0xDC00 + static_cast<std::uint8_t>(bytes[i]));
            ++i;
            continue;
        }
        AppendUtf16(out, c);
        i += n;
    }
    return out;
}

bool Utf16ToBytes(std::u16string_view text, std::string* bytes) {
    bytes->clear();
    bytes->reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += UnitAt(text, i, &c);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            *bytes += static_cast<char>(c - 0xDC00);
        } else {
            AppendUtf8(*bytes, c);  // a lone surrogate in its three-byte form: not exact
        }
    }
    // Exact when the bytes decode to the same units: this also refuses escaped bytes that
    // would join into UTF-8 (U+DCC3 U+DCA9 spells "é").
    return BytesToUtf16(*bytes) == text;
}

std::string Utf16ToWtf8(std::u16string_view text) {
    return EncodeUtf8(text, true);
}

bool Wtf8ToUtf16(std::string_view bytes, std::u16string* text) {
    text->clear();
    text->reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t n = DecodeAt(bytes, i, true, &c);
        if (n == 0) return false;
        AppendUtf16(*text, c);
        i += n;
    }
    // A lead surrogate's bytes followed by a trail's are not WTF-8: they would read as a pair,
    // which is written in four bytes.
    return Utf16ToWtf8(*text) == bytes;
}

bool NameToUtf16(std::string_view name, std::u16string* text) {
#ifdef _WIN32
    return Wtf8ToUtf16(name, text);
#else
    *text = BytesToUtf16(name);
    return true;
#endif
}

bool NameFromUtf16(std::u16string_view text, std::string* name) {
#ifdef _WIN32
    *name = Utf16ToWtf8(text);
    return true;
#else
    return Utf16ToBytes(text, name);
#endif
}
