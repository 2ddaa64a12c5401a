// A small printf for UTF-16 text, so that messages format alike under glibc and both MinGW
// runtimes.
#include "platform/u16_format.h"

#include <cstddef>
#include <cstdint>

namespace {

// The argument type a conversion reads. Several spellings share a value: ll, I64 and j give
// kLongLong, z and t give kSizeT, and I32 is the same as no size at all.
enum class Size { kDefault, kChar, kShort, kLong, kLongLong, kSizeT };

struct Spec {
    bool Left = false, Plus = false, Space = false, Alt = false, Zero = false;
    int Width = 0;
    // Negative means that no precision was given, which differs from 0. A negative value taken
    // through '*' therefore counts as none too.
    int Precision = -1;
    Size Length = Size::kDefault;
};

void Pad(std::u16string& out, std::size_t count, char16_t c) {
    out.append(count, c);
}

// Lays out a converted number: sign/prefix, precision zeros, width padding.
void EmitNumber(std::u16string& out, const Spec& s, const std::u16string& digitsIn,
                const char16_t* prefix) {
    std::u16string digits = digitsIn;
    // With an explicit precision of 0 the value zero has no digits, so "%.0d" of 0 leaves only the
    // sign, if there is one, and the padding.
    if (s.Precision == 0 && digits == u"0") digits.clear();
    if (s.Precision > 0 && digits.size() < static_cast<std::size_t>(s.Precision)) {
        digits.insert(0, static_cast<std::size_t>(s.Precision) - digits.size(), u'0');
    }
    std::u16string pre = prefix;
    const std::size_t body = pre.size() + digits.size();
    const std::size_t width = s.Width > 0 ? static_cast<std::size_t>(s.Width) : 0;
    const std::size_t pad = width > body ? width - body : 0;
    if (s.Left) {
        out += pre;
        out += digits;
        // Zero padding goes between sign and digits: "%05d" of -42 has a body of 3 and a pad of 2,
        // giving "-0042". A precision turns it off, so "%05.3d" of 42 is padded with spaces to "
        // 042".
        Pad(out, pad, u' ');
    } else if (s.Zero && s.Precision < 0) {
        out += pre;
        Pad(out, pad, u'0');
        out += digits;
    } else {
        Pad(out, pad, u' ');
        out += pre;
        out += digits;
    }
}

std::u16string ToDigits(std::uint64_t v, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Filled from the end, since the lowest digit comes out first. 64 units would hold even a base
    // 2 value; octal, the longest used here, needs 22. The do loop makes zero come out as "0" and
    // not as empty text.
    char16_t buf[64];
    int i = 64;
    do {
        buf[--i] = static_cast<char16_t>(set[v % base]);
        v /= base;
    } while (v != 0);
    return std::u16string(buf + i, buf + 64);
}

void EmitText(std::u16string& out, const Spec& s, const std::u16string& text) {
    std::size_t n = text.size();
    // For text the precision is an upper limit in UTF-16 units, and the width then pads what is
    // left: "%5.2s" of "abc" gives three spaces and "ab".
    if (s.Precision >= 0 && n > static_cast<std::size_t>(s.Precision))
        n = static_cast<std::size_t>(s.Precision);
    const std::size_t width = s.Width > 0 ? static_cast<std::size_t>(s.Width) : 0;
    const std::size_t pad = width > n ? width - n : 0;
    if (!s.Left) Pad(out, pad, u' ');
    out.append(text, 0, n);
    if (s.Left) Pad(out, pad, u' ');
}

// The arguments being taken, handed on by reference: a va_list parameter may be an array that
// decays to a pointer, whose address is then no va_list*.
struct Arguments {
    std::va_list List;
};

// The flags, width, precision and size after a '%', `p` left at the conversion.
Spec ReadSpec(const char16_t*& p, Arguments& args) {
    Spec s;
    // Flags may come in any order and may repeat. A '0' is a flag only before the width begins, so
    // "%010d" sets Zero and then reads a width of 10.
    for (;; ++p) {
        if (*p == u'-')
            s.Left = true;
        else if (*p == u'+')
            s.Plus = true;
        else if (*p == u' ')
            s.Space = true;
        else if (*p == u'#')
            s.Alt = true;
        else if (*p == u'0')
            s.Zero = true;
        else
            break;
    }
    if (*p == u'*') {
        s.Width = va_arg(args.List, int);
        // A negative width from the arguments means left alignment: -6 becomes Left with a width
        // of 6.
        if (s.Width < 0) s.Left = true, s.Width = -s.Width;
        ++p;
    } else {
        while (*p >= u'0' && *p <= u'9') s.Width = s.Width * 10 + (*p++ - u'0');
    }
    if (*p == u'.') {
        ++p;
        // A '.' with no digits after it means a precision of 0, not a missing one.
        s.Precision = 0;
        if (*p == u'*') {
            s.Precision = va_arg(args.List, int);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') s.Precision = s.Precision * 10 + (*p++ - u'0');
        }
    }
    // The longer spellings are tested first; otherwise "hh" would match as "h" and leave the
    // second h to be taken as the conversion. Each && stops at the first mismatch, so the look
    // ahead does not pass the terminating zero.
    if (p[0] == u'h' && p[1] == u'h')
        s.Length = Size::kChar, p += 2;
    else if (p[0] == u'h')
        s.Length = Size::kShort, p += 1;
    else if (p[0] == u'l' && p[1] == u'l')
        s.Length = Size::kLongLong, p += 2;
    else if (p[0] == u'l')
        s.Length = Size::kLong, p += 1;
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4')
        s.Length = Size::kLongLong, p += 3;
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2')
        s.Length = Size::kDefault, p += 3;
    else if (p[0] == u'z' || p[0] == u't' || p[0] == u'j') {
        s.Length = p[0] == u'j' ? Size::kLongLong : Size::kSizeT;
        ++p;
    }
    return s;
}

// va_arg must name the type that was passed, or this argument and those after it may be misread.
// Types narrower than int arrive promoted to int, so they are read as int and then cut down: "%hd"
// of 65535 prints -1.
std::int64_t SignedArgument(Size length, Arguments& args) {
    switch (length) {
        case Size::kLongLong:
            return va_arg(args.List, long long);
        case Size::kLong:
            return va_arg(args.List, long);
        case Size::kSizeT:
            return static_cast<std::int64_t>(va_arg(args.List, std::ptrdiff_t));
        case Size::kShort:
            return static_cast<short>(va_arg(args.List, int));
        // For 0xFF the XOR gives 0x7F, and 127 - 128 is -1; for 0x7F it gives 0xFF, and 255 - 128
        // is 127.
        case Size::kChar:
            // %hhd: the low byte, sign-extended.
            return static_cast<std::int64_t>(static_cast<std::uint8_t>(va_arg(args.List, int)) ^
                                             0x80u) -
                   0x80;
        default:
            return va_arg(args.List, int);
    }
}

std::uint64_t UnsignedArgument(Size length, Arguments& args) {
    switch (length) {
        case Size::kLongLong:
            return va_arg(args.List, unsigned long long);
        // size_t is unsigned long only on some targets.
        case Size::kLong:  // NOLINT(bugprone-branch-clone)
            return va_arg(args.List, unsigned long);
        case Size::kSizeT:
            return va_arg(args.List, std::size_t);
        case Size::kShort:
            return static_cast<unsigned short>(va_arg(args.List, unsigned));
        case Size::kChar:
            return static_cast<unsigned char>(va_arg(args.List, unsigned));
        default:
            return va_arg(args.List, unsigned);
    }
}

// One conversion, its argument taken; false for a conversion this printf does not know.
bool Convert(std::u16string& out, char16_t conv, const Spec& s, Arguments& args) {
    switch (conv) {
        case u'd':
        case u'i': {
            const std::int64_t v = SignedArgument(s.Length, args);
            // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in
            // the signed type and negating it there would overflow.
            const std::uint64_t mag =
                v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            const char16_t* sign = v < 0 ? u"-" : s.Plus ? u"+" : s.Space ? u" " : u"";
            EmitNumber(out, s, ToDigits(mag, 10, false), sign);
            return true;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            const std::uint64_t v = UnsignedArgument(s.Length, args);
            const unsigned base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
            const char16_t* prefix = u"";
            // Zero gets no prefix, so "%#x" of 0 prints "0" while 255 prints "0xff".
            if (s.Alt && v != 0)
                prefix = conv == u'x' ? u"0x" : conv == u'X' ? u"0X" : conv == u'o' ? u"0" : u"";
            EmitNumber(out, s, ToDigits(v, base, conv == u'X'), prefix);
            return true;
        }
        case u'p': {
            const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args.List, void*));
            Spec ps = s;
            // Two hex digits for each byte of a pointer, replacing any precision in the format: 16
            // digits where pointers have 8 bytes. As a precision is now set, the 0 flag has no
            // effect and a larger width pads with spaces.
            ps.Precision = static_cast<int>(sizeof(void*) * 2);
            EmitNumber(out, ps, ToDigits(v, 16, true), u"");
            return true;
        }
        case u'c': {
            const int c = va_arg(args.List, int);
            // With h only the low byte is kept; otherwise the low 16 bits become one unit, so a
            // character beyond U+FFFF needs two conversions.
            const char16_t unit = s.Length == Size::kShort
                                      ? static_cast<char16_t>(static_cast<unsigned char>(c))
                                      : static_cast<char16_t>(c);
            EmitText(out, s, std::u16string(1, unit));
            return true;
        }
        case u's': {
            std::u16string text;
            // Only a single h selects 8-bit text. Every other size, hh included, reads a UTF-16
            // pointer, so the caller's argument has to match.
            if (s.Length == Size::kShort) {
                const char* narrow = va_arg(args.List, const char*);
                if (narrow == nullptr) narrow = "(null)";
                // 8-bit text is widened unit by unit: the texts formatted here are ASCII.
                for (; *narrow != 0; ++narrow)
                    text += static_cast<char16_t>(static_cast<unsigned char>(*narrow));
            } else {
                const char16_t* wide = va_arg(args.List, const char16_t*);
                text = wide != nullptr ? std::u16string(wide) : std::u16string(u"(null)");
            }
            EmitText(out, s, text);
            return true;
        }
        // Nothing has been appended and no value taken here, though a '*' in the specification has
        // already used up its argument.
        default:
            return false;
    }
}

}  // namespace

std::u16string FormatU16V(const char16_t* format, std::va_list args) {
    std::u16string out;
    if (format == nullptr) return out;
    Arguments taken;
    // The copy gives the helpers a real va_list to advance by reference, and leaves `args` where
    // the caller had it. It needs its own va_end, so the loop below leaves by break and not by
    // return.
    va_copy(taken.List, args);
    const char16_t* p = format;
    while (*p != 0) {
        if (*p != u'%') {
            out += *p++;
            continue;
        }
        // Kept so that the whole specification, from its '%', can be copied out if it turns out to
        // be unusable.
        const char16_t* start = p++;
        if (*p == u'%') {
            out += u'%';
            ++p;
            continue;
        }
        const Spec s = ReadSpec(p, taken);
        const char16_t conv = *p;
        // The format ended inside a specification: the tail is copied, so "50%" stays "50%".
        // Stopping here also keeps `p` from stepping past the terminating zero.
        if (conv == 0) {
            out.append(start, p);
            break;
        }
        ++p;
        // An unknown conversion is copied as it stands.
        if (!Convert(out, conv, s, taken)) out.append(start, p);
    }
    va_end(taken.List);
    return out;
}

std::u16string FormatU16(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::u16string out = FormatU16V(format, args);
    va_end(args);
    return out;
}

std::string GroupThousandsUtf8(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Working from the right keeps the positions still to come valid: 1234567 has 7 digits, so
    // commas go in at 4 and then at 1. Stopping at 0 avoids a leading comma for 123456, and the
    // signed index lets short numbers start below zero and skip the loop.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), 1, ',');
    return digits;
}

std::u16string GroupThousands(std::uint64_t value) {
    const std::string digits = GroupThousandsUtf8(value);
    // Digits and commas are ASCII, so each byte widens to exactly one UTF-16 unit.
    return std::u16string(digits.begin(), digits.end());
}
