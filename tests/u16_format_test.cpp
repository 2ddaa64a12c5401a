// FormatU16: the printf subset the program's texts use, identical on every target.
#include <gtest/gtest.h>

#include "platform/u16_format.h"

namespace {

TEST(FormatU16Test, Conversions) {
    // The size is above 32 bits: cut to its low half, 4656070656 would print as 361103360.
    EXPECT_EQ(FormatU16(u"补丁版本: %hs\r\n目标文件的CRC32验证: %08X\r\n打补丁后的文件大小: %lld",
                        "VELK-PATCH3.0", 0xABCDu, 4656070656LL),
              u"补丁版本: VELK-PATCH3.0\r\n目标文件的CRC32验证: 0000ABCD\r\n打补丁后的文件大小: "
              u"4656070656");
    EXPECT_EQ(FormatU16(u"%s|%ls|%c|%hc", u"宽", u"w", u'字', 'n'), u"宽|w|字|n");
    EXPECT_EQ(FormatU16(u"%d %i %u %x %X %o %%", -5, 7, 4294967295u, 255u, 255u, 8u),
              u"-5 7 4294967295 ff FF 10 %");
    // The sign counts towards the width, so -42 in five places gets only two zeros.
    EXPECT_EQ(FormatU16(u"[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 3, 3),
              u"[   42][42   ][-0042][+3][ 3]");
    // The star takes its width, 4, from the arguments ahead of the value 1. Precision pads a
    // number with zeros but cuts a string short.
    EXPECT_EQ(FormatU16(u"[%.3d][%*d][%.2s][%#x]", 7, 4, 1, u"abc", 255u),
              u"[007][   1][ab][0xff]");
    // INT64_MIN has no positive counterpart in 64 bits, so plain negation before printing would
    // overflow.
    EXPECT_EQ(FormatU16(u"%lld %llu %I64d", INT64_MIN, UINT64_MAX, -1LL),
              u"-9223372036854775808 18446744073709551615 -1");
    EXPECT_EQ(FormatU16(u"%s %hs", static_cast<const char16_t*>(nullptr),
                        static_cast<const char*>(nullptr)),
              u"(null) (null)");
    // The length prefix narrows the argument first: 0x1FF keeps 0xFF, which is -1 signed and 255
    // unsigned, and 0x18000 keeps 0x8000.
    EXPECT_EQ(FormatU16(u"%hhd %hd %hhu %hu", 0x1FF, 0x18000, 0x1FF, 0x18000),
              u"-1 -32768 255 32768");
    EXPECT_EQ(FormatU16(u"no conversions"), u"no conversions");
    // A percent sign with nothing after it comes out as it stands.
    EXPECT_EQ(FormatU16(u"trailing %"), u"trailing %");
}

// The counts the tool and both programs show: the same groups in either text.
TEST(FormatU16Test, GroupThousands) {
    const struct {
        std::uint64_t Value;
        const char* Grouped;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {4656070656, "4,656,070,656"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupThousandsUtf8(c.Value), c.Grouped);
        // The expected text is plain ASCII, so widening it char by char gives the right UTF-16.
        const std::string narrow = c.Grouped;
        EXPECT_EQ(GroupThousands(c.Value), std::u16string(narrow.begin(), narrow.end()));
    }
}

}  // namespace
