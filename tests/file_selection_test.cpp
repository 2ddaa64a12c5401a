// Proves the dialog's flags, filter list, initial name cut and the walk over a selection, on any
// platform.
#include "ui/file_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string Text(const CWideString& s) {
    // The length is passed because the filter list holds NULs between its entries; built from the
    // pointer alone, the string would end at the first one.
    return std::u16string(s.GetString(), s.GetLength());
}

// Bit 0x80000 is set in each result, and 0x800000 is dropped only when 0x40 is there too: 0x800040
// gives 0x80040, while 0x800000 alone keeps its bit and gives 0x880000.
TEST(FileSelection, DialogFlagsAddExplorerAndDropSizingWithATemplate) {
    const struct {
        std::uint32_t In, Out;
    } cases[] = {
        {6, 0x80006}, {0x800040, 0x80040},       {0x800000, 0x880000},
        {0, 0x80000}, {0x80000 | 0x40, 0x80040},
    };
    for (const auto& c : cases) EXPECT_EQ(DialogFlags(c.In), c.Out) << std::hex << c.In;
}

TEST(FileSelection, FilterBarsBecomeNulsAndTheListEndsWithTheTerminator) {
    const CWideString list = FilterToList(u"要打补丁的文件|*.*||");
    // 13 units: seven for the label, a NUL, three for the pattern, then one NUL for each of the
    // two closing bars. The count is explicit so that the literal isn't cut at its first NUL.
    const std::u16string expected(u"要打补丁的文件\0*.*\0\0", 13);
    ASSERT_EQ(list.GetLength(), 13);
    EXPECT_EQ(Text(list), expected);
    EXPECT_EQ(list.GetString()[13], 0);  // the terminator closes the list after the empty entry
    EXPECT_TRUE(FilterToList(nullptr).IsEmpty());
    EXPECT_EQ(Text(FilterToList(u"a|b|c|d|")), std::u16string(u"a\0b\0c\0d\0", 8));
}

// Paths past MAX_PATH are kept whole; only the buffer's own end cuts.
TEST(FileSelection, InitialFileNameIsCutAt32767Units) {
    // The lengths sit on both sides of two edges: 259 and 260 around MAX_PATH, where nothing may
    // change, and 32,767 and 32,768 around the cut.
    for (const std::size_t length : {0u, 1u, 259u, 260u, 300u, 32767u, 32768u, 40000u}) {
        const std::u16string name(length, u'n');
        // The filler is not zero, so a copy that forgot its terminator would show up as a name
        // with '#' after it.
        std::vector<char16_t> buffer(kFileNameUnits, u'#');
        // The call gets no size, so the buffer must have room for 32,767 units and the NUL.
        CopyInitialFileName(name.c_str(), buffer.data());
        const std::size_t kept = length < 32767 ? length : 32767;
        EXPECT_EQ(std::u16string(buffer.data()), name.substr(0, kept)) << length;
    }
}

struct WalkCase {
    const char* What;
    std::u16string Buffer;  // the dialog's file name buffer content, NULs included
    std::uint32_t Flags;
    // One call is made per path, and Positions is read at the same index, so both lists need the
    // same length.
    std::vector<std::u16string> Paths;
    std::vector<int> Positions;  // offset after each call, -1 for null
};

const std::uint32_t kMulti = kOfnAllowMultiSelect | kOfnExplorer;
const std::uint32_t kSpaces = kOfnAllowMultiSelect;

TEST(FileSelection, NextSelectedPathWalksEveryFormOfSelection) {
    const WalkCase cases[] = {
        {"single choice without multiselect",
         std::u16string(u"C:\\dir\\a.txt\0", 13),
         kOfnExplorer,
         {u"C:\\dir\\a.txt"},
         {-1}},
        {"multiselect buffer read without multiselect",
         std::u16string(u"C:\\dir\0a.txt\0\0", 14),
         kOfnExplorer,
         {u"C:\\dir"},
         {-1}},
        {"explorer form, two files",
         std::u16string(u"C:\\dir\0a.txt\0b.txt\0\0", 20),
         kMulti,
         {u"C:\\dir\\a.txt", u"C:\\dir\\b.txt"},
         {13, -1}},
        {"explorer form, one file",
         std::u16string(u"C:\\dir\\a.txt\0\0", 14),
         kMulti,
         {u"C:\\dir\\a.txt"},
         {-1}},
        {"space form, two files",
         std::u16string(u"C:\\dir a.txt b.txt\0", 19),
         kSpaces,
         {u"C:\\dir\\a.txt", u"C:\\dir\\b.txt"},
         {13, -1}},
        {"explorer form in a drive root",
         std::u16string(u"C:\\\0a.txt\0b.txt\0\0", 17),
         kMulti,
         {u"C:\\\\a.txt", u"C:\\\\b.txt"},
         {10, -1}},
        {"entry with its own folder",
         std::u16string(u"C:\\dir\0D:\\x\\y.txt\0b\0\0", 21),
         kMulti,
         {u"D:\\x\\y.txt", u"C:\\dir\\b"},
         {18, -1}},
        {"entry with a relative folder",
         std::u16string(u"C:\\dir\0sub/y.txt\0z\0\0", 20),
         kMulti,
         {u"sub/y.txt", u"C:\\dir\\z"},
         {17, -1}},
        {"space form, one file with multiselect",
         std::u16string(u"C:\\dir\\a.txt\0\0", 14),
         kSpaces,
         {u"C:\\dir\\a.txt"},
         {-1}},
        {"names with several dots",
         std::u16string(u"E:\\p\0x.tar.gz\0.cfg\0\0", 20),
         kMulti,
         {u"E:\\p\\x.tar.gz", u"E:\\p\\.cfg"},
         {14, -1}},
    };
    for (const auto& c : cases) {
        // The zeros after the copied content end the list, also for rows that spell out a single
        // closing NUL.
        std::vector<char16_t> buffer(kFileNameUnits, 0);
        std::copy(c.Buffer.begin(), c.Buffer.end(), buffer.begin());
        const char16_t* position = buffer.data();
        for (std::size_t i = 0; i < c.Paths.size(); ++i) {
            // A null position means the walk ended too early; the assertion leaves the test before
            // another call is made with it.
            ASSERT_NE(position, nullptr) << c.What << " call " << i;
            EXPECT_EQ(Text(NextSelectedPath(buffer.data(), buffer.size(), c.Flags, position)),
                      c.Paths[i])
                << c.What << " call " << i;
            const int offset =
                position == nullptr ? -1 : static_cast<int>(position - buffer.data());
            EXPECT_EQ(offset, c.Positions[i]) << c.What << " call " << i;
        }
    }
}

TEST(FileSelection, NextSelectedPathStaysInsideAnUnterminatedBuffer) {
    const std::u16string text(u"C:\\dir a.txt");
    // The vector holds just the 12 units of the text, so the size passed below is the only thing
    // that ends the last name.
    std::vector<char16_t> buffer(text.begin(), text.end());  // no NUL anywhere
    const char16_t* position = buffer.data();
    EXPECT_EQ(Text(NextSelectedPath(buffer.data(), buffer.size(), kSpaces, position)),
              u"C:\\dir\\a.txt");
    EXPECT_EQ(position, nullptr);
}

// A literal with its inner NULs (without the closing one).
template <std::size_t N>
std::u16string Units(const char16_t (&literal)[N]) {
    // N counts the closing NUL, so "C:\0" yields three units, the last being the NUL that parts
    // folder and name.
    return std::u16string(literal, N - 1);
}

// A component may have 255 units and a joined path 259. The 256-unit name makes a path of 2 + 1 +
// 256 = 259, so only the component limit can refuse it. An extension counts its dot: the dot and
// 254 letters fit, but that path comes to 260.
TEST(FileSelection, ComponentsAndPathsTooLongRaiseEInvalidArg) {
    const std::u16string n256(256, u'n');
    const std::u16string n255(255, u'n');
    const std::u16string d250(250, u'd');
    const struct {
        const char* What;
        std::u16string Buffer;
        bool Throws;
    } cases[] = {
        {"name of 255 units fits", Units(u"C:\0") + n255 + u'\0', false},
        {"name of 256 units", Units(u"C:\0") + n256 + u'\0', true},
        {"extension of 256 units", Units(u"C:\0a.") + n255 + u'\0', true},
        {"extension of 255 units, but the path gets too long",
         Units(u"C:\\\0a.") + n255.substr(1) + u'\0', true},
        {"joined path of 259 units fits", u"C:\\" + d250 + u'\0' + u"abcde" + u'\0', false},
        {"joined path of 260 units", u"C:\\" + d250 + u'\0' + u"abcdef" + u'\0', true},
        {"entry with a folder of 256 units", Units(u"C:\0\\") + n255 + u"\\x" + u'\0', true},
        {"base folder of 256 units", u"\\" + n255 + u'\0' + u"x" + u'\0', true},
    };
    for (const auto& c : cases) {
        std::vector<char16_t> buffer(600, 0);
        std::copy(c.Buffer.begin(), c.Buffer.end(), buffer.begin());
        const char16_t* position = buffer.data();
        // Stays 0 when nothing is thrown, which is what the fitting rows expect.
        std::int32_t error = 0;
        try {
            NextSelectedPath(buffer.data(), buffer.size(), kMulti, position);
        } catch (const CAtlException& e) {
            error = e.m_hr;
        }
        EXPECT_EQ(error, c.Throws ? kEInvalidArg : 0) << c.What;
    }
}

}  // namespace
