// UTF-16 text helpers shared by every target: lengths, UTF-8 conversion and file names.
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

// Text, not names: both conversions replace malformed input (bad UTF-8, unpaired surrogates)
// with U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// The length of the well-formed UTF-8 sequence at `i` in `bytes`, with its value; 0 when the byte
// at `i` starts none.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t i, char32_t* value);

// Where the first byte that does not start a well-formed UTF-8 sequence is (overlong forms,
// surrogates and values past U+10FFFF are not well formed); npos when all of `bytes` is UTF-8.
std::size_t Utf8ErrorAt(std::string_view bytes);

// A POSIX name is any bytes. Its UTF-16 form decodes the UTF-8 in it and turns every other byte
// into the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF), which UTF-8 never yields, so the
// bytes come back exactly. Utf16ToBytes writes the bytes in any case and is false when they would
// not give `text` back: a lone surrogate outside that range, or surrogates that would spell UTF-8.
std::u16string BytesToUtf16(std::string_view bytes);
bool Utf16ToBytes(std::u16string_view text, std::string* bytes);

// A Windows name is any 16-bit units, lone surrogates included (NTFS takes them). In bytes it is
// WTF-8: UTF-8 in which a lone surrogate takes the three-byte form of its value. Wtf8ToUtf16 is
// false for bytes that are not WTF-8 (what it writes then is not to be used).
std::string Utf16ToWtf8(std::u16string_view text);
bool Wtf8ToUtf16(std::string_view bytes, std::u16string* text);

// File names as this host's command line gives them and its file system takes them: the POSIX
// form above on Linux, WTF-8 on Windows. Both conversions are exact where they return true;
// NameFromUtf16 writes its best spelling in any case, for messages.
bool NameToUtf16(std::string_view name, std::u16string* text);
bool NameFromUtf16(std::u16string_view text, std::string* name);
