// CWD_DruvInfo::Load: the version rule, the header bounds and the description as read from files.
#include <gtest/gtest.h>

#include <memory>

#include "patch/druv_info.h"
#include "tests/patch_builder.h"
#include "tests/test_util.h"

namespace {

class DruvInfoTest : public ::testing::Test {
  protected:
    ScratchDir Dir;
    std::unique_ptr<CWD_DruvInfo> Info = std::make_unique<CWD_DruvInfo>();

    int LoadBytes(const Bytes& bytes, std::int64_t base = 0) {
        const std::u16string path = Dir.Path(u"patch.bin");
        WriteFileBytes(path, bytes);
        return Info->Load(path.c_str(), base);
    }
    void ExpectCleared() const {
        EXPECT_STREQ(Info->VersionText, "");
        EXPECT_EQ(Info->Description[0], 0);
        EXPECT_EQ(Info->ResultSize, 0);
        EXPECT_EQ(Info->ExpectedCrc32, 0u);
    }
    // Loads a good patch first, so that a later failure must actively clear the record.
    void Dirty() {
        ASSERT_TRUE(LoadBytes(
            PatchBuilder().Header(7, 0x1234).End().DescriptionHere().Description(u"x").Data));
    }
};

TEST_F(DruvInfoTest, LoadsHeaderAndDescription) {
    const Bytes patch = PatchBuilder()
                            .Header(4656070656LL, 0x0BADF00D)
                            .Advance(3, {1, 2})
                            .End()
                            .DescriptionHere()
                            .Description(u"说明 line one\r\nline two")
                            .Data;
    ASSERT_NE(LoadBytes(patch), 0);
    EXPECT_STREQ(Info->VersionText, "VELK-PATCH3.0");
    EXPECT_EQ(Info->ResultSize, 4656070656LL);
    EXPECT_EQ(Info->ExpectedCrc32, 0x0BADF00Du);
    EXPECT_EQ(std::u16string(Info->Description), u"说明 line one\r\nline two");
}

TEST_F(DruvInfoTest, VersionRule) {
    struct Case {
        const char* Text;
        bool Loads;
    } const cases[] = {
        {"VELK-PATCH3.0", true},
        {"VELK-PATCH 3.0", true},
        {"VELK-PATCH03.00", true},
        {"VELK-PATCH3.0-rc", true},  // all 16 bytes used, trailing text ignored
        {"VELK-PATCH+3. 0", true},
        {"VELK-PATCH3.1", false},
        {"VELK-PATCH4.0", false},
        {"VELK-PATCH0.0", false},
        {"VELK-PATCH1.0", false},
        {"VELK-PATCH2.7", false},
        {"VELK-PATCH-3.0", false},
        {"velk-patch3.0", false},
        {"VELK-PATCH", false},
        {"VELK-PATCH3", false},
        {"VELK-PATCH3 .0", false},  // no white space is skipped before the point
        {"VELK-PATCH3.x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Dirty();
        const int loaded = LoadBytes(PatchBuilder().Header(100, 0, 40, 0, c.Text).End().Data);
        EXPECT_EQ(loaded != 0, c.Loads);
        if (c.Loads) {
            EXPECT_EQ(std::string(Info->VersionText), std::string(c.Text).substr(0, 16));
        } else {
            ExpectCleared();
        }
    }
}

TEST_F(DruvInfoTest, NegativeBaseFailsWithoutOpening) {
    Dirty();
    EXPECT_EQ(Info->Load(u"no such file", -1), 0);
    ExpectCleared();
}

TEST_F(DruvInfoTest, ShortFilesFailAndStayCleared) {
    const Bytes full = PatchBuilder().Header(100, 5).End().Data;
    // Cut inside the version text, the result size, the CRC, the record offset and the
    // description offset.
    for (std::size_t cut : {0u, 15u, 16u, 23u, 27u, 31u, 39u}) {
        SCOPED_TRACE(cut);
        Dirty();
        EXPECT_EQ(LoadBytes(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut))),
                  0);
        ExpectCleared();
    }
    Dirty();
    EXPECT_EQ(LoadBytes(full, 1000), 0) << "a base beyond the end reads nothing";
    ExpectCleared();
}

TEST_F(DruvInfoTest, RecordOffsetBounds) {
    struct Case {
        std::uint32_t RecordOffset;
        bool Loads;
    } const cases[] = {{39, false}, {40, true}, {41, false}, {0, false}};  // the file is 41 bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.RecordOffset);
        EXPECT_EQ(LoadBytes(PatchBuilder().Header(1, 0, c.RecordOffset).End().Data) != 0, c.Loads);
    }
}

TEST_F(DruvInfoTest, RecordOffsetIsBoundedByTheWholeFileNotThePatch) {
    // 100 bytes before the patch: an offset past the patch's end but inside the file passes.
    Bytes file(100, 0xAA);
    PutBytes(file, PatchBuilder().Header(1, 0, 120).End().Data);  // 141 bytes in all
    EXPECT_NE(LoadBytes(file, 100), 0);
    Bytes tooFar(100, 0xAA);
    PutBytes(tooFar, PatchBuilder().Header(1, 0, 141).End().Data);
    EXPECT_EQ(LoadBytes(tooFar, 100), 0);
}

TEST_F(DruvInfoTest, DescriptionEdges) {
    // No description, one beyond the end of the file, and one whose offset overflows the base.
    for (std::uint64_t offset : {0ull, 1000ull, 0x7FFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFFFull}) {
        SCOPED_TRACE(offset);
        Dirty();
        Bytes file(16, 0x41);  // "AAAA..." would show if the description were read from the header
        PutBytes(file, PatchBuilder().Header(1, 0, 40, offset).End().Data);
        ASSERT_NE(LoadBytes(file, 16), 0);
        EXPECT_EQ(Info->Description[0], 0);
    }
}

TEST_F(DruvInfoTest, DescriptionIsCutAt32768Units) {
    std::u16string longText(40000, u'字');
    longText[32767] = u'E';
    ASSERT_NE(
        LoadBytes(PatchBuilder().Header(1).End().DescriptionHere().Description(longText).Data), 0);
    EXPECT_EQ(std::u16string(Info->Description), longText.substr(0, 32768));

    // Without a terminating NUL, and with an odd last byte whose high half becomes 0.
    Bytes odd = PatchBuilder().Header(1).End().DescriptionHere().Data;
    PutBytes(odd, {'h', 0, 'i', 0, '!'});
    ASSERT_NE(LoadBytes(odd), 0);
    EXPECT_EQ(std::u16string(Info->Description), u"hi!");
}

}  // namespace
