// The UTF-16 conversions: names carried exactly as bytes (POSIX) and as WTF-8 (Windows), and
// where UTF-8 first goes wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/utf16.h"

namespace {

TEST(Utf16, BytesTravelAsUtf16AndBackExactly) {
    const struct {
        std::string Bytes;
        std::u16string Units;
    } cases[] = {
        {"abc", u"abc"},
        {"t\xFF", u"t\xDCFF"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xC3", u"\xDCC3"},                                // a lead byte with nothing after it
        {"\xE2\x82", u"\xDCE2\xDC82"},                      // cut short
        {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong '/'
        {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // a surrogate spelt in UTF-8
        {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // past U+10FFFF
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\x80\xE4\xB8\xAD", u"\xDC80\u4E2D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        EXPECT_EQ(BytesToUtf16(c.Bytes), c.Units);
        std::string back;
        EXPECT_TRUE(Utf16ToBytes(c.Units, &back));
        EXPECT_EQ(back, c.Bytes);
    }
    std::mt19937 rng(15);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(rng() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 0x80 : rng());
        std::string back;
        ASSERT_TRUE(Utf16ToBytes(BytesToUtf16(bytes), &back));
        ASSERT_EQ(back, bytes);
    }
}

TEST(Utf16, UnitsThatNoBytesSpellAreRefused) {
    const std::u16string cases[] = {
        u"\xD800",        // a lone lead surrogate
        u"a\xDBFF",       // at the end
        u"\xDC7F",        // below the escaped bytes: no byte under 0x80 is ever escaped
        u"\xDE00x",       // a trail surrogate that stands for no byte
        u"\xDCC3\xDCA9",  // escaped bytes that would read back as UTF-8 ("é")
        u"\xDCF0\xDC9F\xDC98\xDC80",
    };
    for (const auto& units : cases) {
        std::string bytes;
        EXPECT_FALSE(Utf16ToBytes(units, &bytes)) << bytes;
    }
}

TEST(Utf16, Wtf8KeepsLoneSurrogates) {
    const struct {
        std::u16string Units;
        std::string Bytes;
    } cases[] = {
        {u"a", "a"},
        {u"\xD800", "\xED\xA0\x80"},
        {u"t\xDCFF.bin", "t\xED\xB3\xBF.bin"},
        {u"\xDCFF\xD800", "\xED\xB3\xBF\xED\xA0\x80"},  // a trail then a lead: no pair
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\xFFFD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        EXPECT_EQ(Utf16ToWtf8(c.Units), c.Bytes);
        std::u16string back;
        EXPECT_TRUE(Wtf8ToUtf16(c.Bytes, &back));
        EXPECT_EQ(back, c.Units);
    }
    for (const std::string bytes : {"\xFF", "t\xC3", "\xC0\x80", "\xED\xA0\x80\xED\xB0\x80"}) {
        std::u16string units;
        EXPECT_FALSE(Wtf8ToUtf16(bytes, &units)) << bytes;
    }
    std::mt19937 rng(16);
    for (int round = 0; round < 2000; ++round) {
        std::u16string units(rng() % 8, u'\0');
        for (char16_t& u : units)
            u = static_cast<char16_t>(rng() % 2 ? 0xD800 + rng() % 0x800 : rng());
        std::u16string back;
        ASSERT_TRUE(Wtf8ToUtf16(Utf16ToWtf8(units), &back));
        ASSERT_EQ(back, units);
    }
}

// Text, unlike names, is not carried exactly: each malformed stretch becomes one U+FFFD, the lead
// byte with the continuation bytes that came after it, and a lone surrogate becomes one too.
TEST(Utf16, TextReplacesWhatIsMalformed) {
    const struct {
        std::string Bytes;
        std::u16string Units;
    } cases[] = {
        {"a\xFF!", u"a\xFFFD!"},
        {"\xC3", u"\xFFFD"},                // a lead byte with nothing after it
        {"\xE2\x82", u"\xFFFD"},            // cut short at the end
        {"\xE2\x82x", u"\xFFFDx"},          // cut short by a byte that continues nothing
        {"\xC3\xC3\xA9", u"\xFFFD\u00E9"},  // the second lead starts a sequence of its own
        {"\xC0\xAF", u"\xFFFD"},            // overlong '/'
        {"\xED\xA0\x80", u"\xFFFD"},        // a surrogate spelt in UTF-8
        {"\xF4\x90\x80\x80", u"\xFFFD"},    // past U+10FFFF
        {"\x80\x80", u"\xFFFD\xFFFD"},      // continuation bytes with no lead
        {"\xF8\x88\x80\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},  // no such lead
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u4E2D\U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.Bytes), c.Units) << c.Bytes;
    EXPECT_EQ(Utf16ToUtf8(u"a\xD800!\xDC00"), "a\xEF\xBF\xBD!\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf16, Utf8ErrorsAreFoundWhereTheyStart) {
    const struct {
        std::string Bytes;
        std::size_t At;
    } cases[] = {
        {"abc", std::string::npos},
        {"\xEF\xBB\xBF\xE4\xB8\xAD", std::string::npos},
        {"ab\xFF", 2},
        {"a\xED\xA0\x80", 1},
        {"\xE2\x82", 0},
        {"ok\xC3\xA9\xC3", 4},
        {"\xF4\x8F\xBF\xBF\xF4\x90\x80\x80", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ErrorAt(c.Bytes), c.At) << c.Bytes;
}

}  // namespace
