// MakeShortPath and MakeShortFolderPath on real folders: results, failures and the 259-unit bound.
#include <algorithm>

#include <gtest/gtest.h>

#include "file/file_facts.h"
#include "file/short_path.h"
#include "file/velk_file.h"
#include "tests/test_util.h"
#ifndef _WIN32
#include "platform/posix_win_counters.h"
#endif

namespace {

constexpr std::size_t kBuffer = 260;

std::u16string ShortPath(const std::u16string& path, int* result) {
    char16_t out[kBuffer];
    out[0] = u'?';
    *result = MakeShortPath(path.c_str(), out);
    return out;
}

std::u16string ShortFolderPath(const std::u16string& path, int* result) {
    char16_t out[kBuffer];
    out[0] = u'?';
    *result = MakeShortFolderPath(path.c_str(), out);
    return out;
}

std::u16string ShortOf(const std::u16string& path) {
    int ok = 0;
    std::u16string s = ShortPath(path, &ok);
    EXPECT_EQ(ok, 1) << "no short form";
    return s;
}

class ShortPathTest : public ::testing::Test {
  protected:
    ScratchDir Dir;
    void SetUp() override {
        Dir.MakeDir(u"Long Folder Name");
        WriteFileBytes(Dir.Path(u"Long Folder Name\\Long File Name.data"), Bytes{1, 2, 3});
    }
};

TEST_F(ShortPathTest, ExistingFileAndFolder) {
    const std::u16string file = Dir.Path(u"Long Folder Name\\Long File Name.data");
    const std::u16string shortFile = ShortOf(file);
    // The short form names the same file: opening it gives the same bytes.
    EXPECT_EQ(ReadFileBytes(shortFile), (Bytes{1, 2, 3}));
#ifdef _WIN32
    EXPECT_NE(shortFile.find(u'~'), std::u16string::npos) << "long names have 8.3 aliases here";
    EXPECT_LT(shortFile.size(), file.size());
#else
    EXPECT_EQ(shortFile, file) << "POSIX names are their own short form";
#endif
    const std::u16string shortFolder = ShortOf(Dir.Path(u"Long Folder Name"));
    int ok = 0;
    EXPECT_EQ(ShortFolderPath(file, &ok), shortFolder + u"\\");
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(shortFile.substr(0, shortFolder.size() + 1), shortFolder + u"\\");
}

TEST_F(ShortPathTest, FolderEndingsAndLastComponents) {
    const std::u16string folder = Dir.Path(u"Long Folder Name");
    const std::u16string shortFolder = ShortOf(folder);
    const std::u16string shortRoot = ShortOf(Dir.Path());
    int ok = 0;
    // A trailing backslash is dropped by MakeShortPath and kept by MakeShortFolderPath.
    EXPECT_EQ(ShortPath(folder + u"\\", &ok), shortFolder);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(ShortFolderPath(folder + u"\\", &ok), shortFolder + u"\\");
    EXPECT_EQ(ok, 1);
    // A last component that is a folder stays long in the folder form.
    EXPECT_EQ(ShortFolderPath(folder, &ok), shortRoot + u"\\Long Folder Name\\");
    EXPECT_EQ(ok, 1);
}

TEST_F(ShortPathTest, MissingComponentsFailWithEmptyOutput) {
    const std::u16string cases[] = {
        Dir.Path(u"Long Folder Name\\missing.data"),
        Dir.Path(u"missing folder\\Long File Name.data"),
        u"",
    };
    for (const std::u16string& path : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(path.begin(), path.end())));
        int ok = -1;
        EXPECT_EQ(ShortPath(path, &ok), u"");
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(ShortFolderPath(path, &ok), u"");
        EXPECT_EQ(ok, 0);
    }
}

// After a shortened prefix of 250 units a component of 8 units fits (250 + 8 + 1 = 259) and one
// of 9 units does not, as a folder and as the last component.
TEST_F(ShortPathTest, ComponentBoundAt259Units) {
    // Build folders of 8.3-safe names until the short prefix, with its backslash, is 250 units.
    std::u16string longPath = Dir.Path();
    std::size_t length = ShortOf(longPath).size() + 1;
    ASSERT_LT(length, 240u);
    while (length < 250) {
        // Never leave a single unit, which no component can fill (a name and its backslash).
        const std::size_t left = 250 - length;
        const std::size_t take = left >= 10 ? std::min<std::size_t>(8, left - 3) : left - 1;
        ASSERT_GE(take, 1u);
        longPath += u"\\" + std::u16string(take, u'D');
        Dir.MakeDir(longPath.substr(Dir.Path().size() + 1));
        length += take + 1;
    }
    ASSERT_EQ(ShortOf(longPath).size() + 1, 250u);
    const std::u16string prefix = longPath + u"\\";
    WriteFileBytes(prefix + u"FILE8CHR", Bytes{1});
    Dir.MakeDir(prefix.substr(Dir.Path().size() + 1) + u"FOLDER08");
    WriteFileBytes(prefix + u"FILE9CHRS", Bytes{1});

    int ok = 0;
    EXPECT_EQ(ShortPath(prefix + u"FILE8CHR", &ok).size(), 258u);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(ShortFolderPath(prefix + u"FOLDER08", &ok).size(), 259u);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(ShortPath(prefix + u"FILE9CHRS", &ok), u"");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(ShortFolderPath(prefix + u"FILE9CHRS", &ok), u"");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(ShortPath(prefix + u"FILE9CHRS\\x", &ok), u"") << "the same bound holds for a folder";
    EXPECT_EQ(ok, 0);
}

#ifndef _WIN32
// One shortening call per backslash-separated component: a forward slash does not split.
TEST_F(ShortPathTest, OnlyBackslashesSeparateComponents) {
    const std::u16string withBackslash = Dir.Path(u"Long Folder Name\\Long File Name.data");
    std::u16string withSlash = withBackslash;
    withSlash[withSlash.rfind(u'\\')] = u'/';
    int ok = 0;
    PosixWinCalls() = {};
    ShortPath(withBackslash, &ok);
    const int perBackslash = PosixWinCalls().GetShortPathName;
    PosixWinCalls() = {};
    ShortPath(withSlash, &ok);
    EXPECT_EQ(PosixWinCalls().GetShortPathName, perBackslash - 1);
}
#endif

}  // namespace

namespace {

// The long-path forms the file layer gives every front end: a path the system would refuse past
// MAX_PATH goes as `\\?\` (a share as `\\?\UNC\`), anything else as it is, and the shown form
// takes the prefix off again.
TEST(PathForms, LongFullPathsGetTheSystemsFormAndBack) {
    const std::u16string tail(300, u'a');
    const struct {
        std::u16string Path;
        std::u16string System;
    } cases[] = {
        {u"C:\\d\\t.img", u"C:\\d\\t.img"},
        {u"C:\\" + tail, u"\\\\?\\C:\\" + tail},
        {u"\\\\srv\\share\\" + tail, u"\\\\?\\UNC\\srv\\share\\" + tail},
        {u"\\\\?\\C:\\" + tail, u"\\\\?\\C:\\" + tail},
        {u"d\\" + tail, u"d\\" + tail},
        {std::u16string(MAX_PATH - 1 - 3, u'b').insert(0, u"C:\\"),
         std::u16string(MAX_PATH - 1 - 3, u'b').insert(0, u"C:\\")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemPathForm(c.Path), c.System);
        // A path given in the system's form already is shown without its prefix.
        const bool prefixed = c.Path.rfind(u"\\\\?\\", 0) == 0;
        EXPECT_EQ(ShownPathForm(SystemPathForm(c.Path)), prefixed ? c.Path.substr(4) : c.Path);
    }
}

}  // namespace
