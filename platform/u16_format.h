// printf-style formatting into UTF-16 with one convention on every target.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Conversions: d i u o x X c s p and %%, with flags (- + space # 0), width and precision (number
// or *), and the sizes h, hh, l, ll, I64, I32, z, j, t. As in Windows' wide printf family, %s and
// %ls take UTF-16 text (const char16_t*), %hs 8-bit text (const char*, widened byte by byte),
// %c and %lc a UTF-16 unit, %hc an 8-bit character. A null text prints "(null)". An unknown
// conversion is copied as it stands.
// FormatU16V takes `args` as vsnprintf does: the caller ends it and does not use it again.
std::u16string FormatU16V(const char16_t* format, std::va_list args);
std::u16string FormatU16(const char16_t* format, ...);

// `value` in decimal with a comma between each group of three digits: 1,234,567.
std::u16string GroupThousands(std::uint64_t value);
// The same as 8-bit text, for output written as UTF-8.
std::string GroupThousandsUtf8(std::uint64_t value);
