// UTF-16 text helpers shared by every target: lengths and UTF-8 conversion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length in UTF-16 units of NUL-terminated text.
inline std::size_t U16Length(const char16_t* s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Both conversions replace malformed input (bad UTF-8, unpaired surrogates) with U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
