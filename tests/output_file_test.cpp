// The file layer's output effects on real files: exclusive temporaries, rename into place,
// removal, file kinds and identities, and the system's words for errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "file/file_facts.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a scratch folder of its own. Tests count the names in it to show that no
// temporary is left behind, so every file a test makes there has to be part of the expected count.
class OutputFileTest : public testing::Test {
  protected:
    // The file layer takes UTF-16 paths with backslashes, while std::filesystem needs the host's
    // form; this converts a name in the scratch folder from one to the other.
    fs::path Host(const std::u16string& name) const {
        std::u16string path = Dir.Path(name);
#ifdef _WIN32
        // wchar_t is 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
        return fs::path(std::wstring(path.begin(), path.end()));
#else
        // POSIX separates folders only at a slash; a backslash left in would become part of a file
        // name.
        for (char16_t& c : path) {
            if (c == u'\\') c = u'/';
        }
        return fs::path(path);
#endif
    }
    // Counts direct entries only: a subfolder is one name, whatever it holds.
    std::size_t Names() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(Host(u""))) {
            (void)entry;
            ++n;
        }
        return n;
    }
    // Uses EXPECT because ASSERT's bare return does not compile in a function that returns a
    // value. A failed query therefore marks the test as failed but still returns an id.
    FileId IdOf(const std::u16string& path) const {
        FileFacts facts;
        DWORD error = 0;
        EXPECT_TRUE(QueryFile(path.c_str(), &facts, &error)) << error;
        EXPECT_EQ(facts.Kind, FileKind::kRegular);
        return facts.Id;
    }
    ScratchDir Dir;
};

TEST_F(OutputFileTest, CommitReplacesTheOutputAndDiscardLeavesNothing) {
    const std::u16string out = Dir.Path(u"out.bin");
    // An older output with other bytes, so that the checks can tell the moment it is replaced.
    WriteFileBytes(out, Bytes{9, 9});
    {
        COutputFile file;
        ASSERT_EQ(file.Open(out, {}), COutputFile::Status::kOk);
        ASSERT_EQ(file.File().Write("new", 3), 3u);
        EXPECT_EQ(ReadFileBytes(out), (Bytes{9, 9}));  // untouched until the commit
        // The old output and the temporary that holds the new bytes.
        EXPECT_EQ(Names(), 2u);
        EXPECT_EQ(file.Commit(), COutputFile::Status::kOk);
    }
    EXPECT_EQ(ReadFileBytes(out), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(Names(), 1u);
    {
        // This block ends without Commit, so the destructor has to remove the temporary and leave
        // the committed bytes alone.
        COutputFile file;
        ASSERT_EQ(file.Open(out, {}), COutputFile::Status::kOk);
        ASSERT_EQ(file.File().Write("x", 1), 1u);
    }  // dropped without a commit
    EXPECT_EQ(ReadFileBytes(out), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(Names(), 1u);
}

TEST_F(OutputFileTest, TemporaryNamesDifferAndStayInTheOutputsFolder) {
    std::set<std::u16string> names;
    // Each object goes at the end of its turn and its temporary with it, so the 20 names must
    // differ without earlier files standing in the way.
    for (int i = 0; i < 20; ++i) {
        COutputFile file;
        ASSERT_EQ(file.Open(Dir.Path(u"o"), {}), COutputFile::Status::kOk);
        // rfind from position 0 can match only at the start, which makes this a prefix test: same
        // folder, then the output's name and a dot.
        EXPECT_EQ(file.TempPath().rfind(Dir.Path(u"o."), 0), 0u);
        names.insert(file.TempPath());
    }
    EXPECT_EQ(names.size(), 20u);
    // No temporary remains, and without a commit the output itself was never made.
    EXPECT_EQ(Names(), 0u);
}

// A program ended while writing can be cleaned up after: its temporaries are recognised by name
// for their output, and nothing else is.
TEST_F(OutputFileTest, TemporaryNamesAreRecognisedForTheirOutputOnly) {
    COutputFile file;
    ASSERT_EQ(file.Open(Dir.Path(u"out.exe"), {}), COutputFile::Status::kOk);
    // Takes off the folder and its separator, since IsTemporaryNameOf compares bare names.
    const std::u16string temp = file.TempPath().substr(Dir.Path(u"").size());
    EXPECT_TRUE(IsTemporaryNameOf(temp, u"out.exe")) << "the name it made";
    // The accepted shape is the output's name, a dot, 12 lower-case hex digits and .druv-tmp. The
    // near misses break it in one place each; substr(7) skips the 7 units of out.exe, so other.exe
    // gets a genuine tail.
    const struct {
        std::u16string Name;
        const char* Why;
    } others[] = {
        {u"out.exe", "the output itself"},
        {u"other.exe" + temp.substr(7), "another output's"},
        {u"out.exe.0123456789ab.druv-tmpx", "another suffix"},
        {u"out.exe.0123456789a.druv-tmp", "11 digits"},
        {u"out.exe.0123456789aG.druv-tmp", "not a hex digit"},
        {u"out.exe.0123456789AB.druv-tmp", "upper case"},
        {u"out.exex0123456789ab.druv-tmp", "no dot after the name"},
    };
    for (const auto& other : others)
        EXPECT_FALSE(IsTemporaryNameOf(other.Name, u"out.exe")) << other.Why;
    // The digits used in the refused names pass when the rest is right, so those refusals come
    // from the changed part.
    EXPECT_TRUE(IsTemporaryNameOf(u"out.exe.0123456789ab.druv-tmp", u"out.exe"));
}

TEST_F(OutputFileTest, RefusesFoldersAndInputsIncludingHardLinks) {
    WriteFileBytes(Dir.Path(u"in"), Bytes{1});
    // A second name for the same file: comparing paths would miss it, comparing ids does not.
    fs::create_hard_link(Host(u"in"), Host(u"in-link"));
    Dir.MakeDir(u"sub");
    EXPECT_EQ(IdOf(Dir.Path(u"in")), IdOf(Dir.Path(u"in-link")));
    // Same content as the input but a different file, so the id must not depend on the bytes.
    WriteFileBytes(Dir.Path(u"other"), Bytes{1});
    EXPECT_FALSE(IdOf(Dir.Path(u"in")) == IdOf(Dir.Path(u"other")));

    const std::vector<FileId> inputs = {IdOf(Dir.Path(u"in"))};
    COutputFile file;
    EXPECT_EQ(file.Open(Dir.Path(u"in-link"), inputs), COutputFile::Status::kSameAsInput);
    EXPECT_EQ(file.Open(Dir.Path(u"sub"), inputs), COutputFile::Status::kFolder);
    // The parent folder does not exist, so no temporary can be made beside the output.
    EXPECT_EQ(file.Open(Dir.Path(u"missing\\x"), inputs), COutputFile::Status::kNotCreated);
    EXPECT_NE(file.Error(), 0u);
    // The names are in, in-link, sub and other: the three refused opens left no temporary.
    EXPECT_EQ(Names(), 4u);
    // An existing file that is not an input is a valid output, and the same object can be opened
    // again after refusals.
    EXPECT_EQ(file.Open(Dir.Path(u"other"), inputs), COutputFile::Status::kOk);
}

TEST_F(OutputFileTest, StandInCallsBehaveAsWindows) {
    const std::u16string a = Dir.Path(u"a");
    const std::u16string b = Dir.Path(u"b");
    WriteFileBytes(a, Bytes{1});
    WriteFileBytes(b, Bytes{2});
    // Without the replace flag an existing destination stops the move, and both files stay for the
    // next call.
    EXPECT_FALSE(MoveFileExW(AsWide(a.c_str()), AsWide(b.c_str()), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileExW(AsWide(a.c_str()), AsWide(b.c_str()), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadFileBytes(b), (Bytes{1}));
    EXPECT_FALSE(FileExists(a));
    EXPECT_TRUE(DeleteFileW(AsWide(b.c_str())));
    EXPECT_FALSE(DeleteFileW(AsWide(b.c_str())));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A new file only: an existing name is refused.
    WriteFileBytes(a, Bytes{1});
    CVELK_File f;
    EXPECT_FALSE(f.Open(a.c_str(), kModeCreateNew, kShareRead));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // The name b is free again after the delete above. The share mode has to include delete, or
    // Windows would refuse the DeleteFileW below while f is open.
    ASSERT_TRUE(f.Open(b.c_str(), kModeCreateNew, kShareReadDelete));
    FileFacts facts;
    ASSERT_TRUE(f.Describe(&facts));
    EXPECT_EQ(facts.Kind, FileKind::kRegular);
    // Others may delete the file while it is open for writing.
    EXPECT_TRUE(DeleteFileW(AsWide(b.c_str())));
}

// Windows usually ends its messages with a period and a line break; both must be gone for the text
// to fit inside a longer message.
TEST_F(OutputFileTest, SystemErrorTextsAreOneLine) {
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL}) {
        const std::string text = SystemErrorText(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
    }
#ifndef _WIN32
    EXPECT_EQ(SystemErrorText(ERROR_DISK_FULL), "No space left on device");
    // The errno behind the last error wins over the code's usual words.
    CVELK_File f;
    // Opening a folder as a file fails, which sets an errno with words of its own. The last error
    // is read straight after, before another call can change it.
    ASSERT_FALSE(f.Open(Dir.Path(u"").c_str(), kModeRead, kShareRead));
    EXPECT_EQ(SystemErrorText(GetLastError()), "Is a directory");
#endif
}

#ifndef _WIN32
TEST_F(OutputFileTest, KindsWithoutOpeningOrWaiting) {
    // Opening a FIFO for reading normally waits for a writer, so a query that opened the path
    // would hang here.
    ASSERT_EQ(mkfifo(Host(u"fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink(Host(u"nowhere").c_str(), Host(u"dangling").c_str()), 0);
    // Links are followed to what they name: this one counts as a device, and the dangling one as
    // missing.
    ASSERT_EQ(symlink("/dev/null", Host(u"to-null").c_str()), 0);
    struct Case {
        std::u16string Path;
        FileKind Kind;
    } const cases[] = {
        {Dir.Path(u"fifo"), FileKind::kPipe},      {u"/dev/null", FileKind::kDevice},
        {Dir.Path(u"to-null"), FileKind::kDevice}, {Dir.Path(u"dangling"), FileKind::kMissing},
        {Dir.Path(u""), FileKind::kFolder},        {Dir.Path(u"none"), FileKind::kMissing},
    };
    for (const Case& c : cases) {
        FileFacts facts;
        DWORD error = 0;
        // A missing path is an answer and not a failure: the query returns true and the kind says
        // kMissing.
        EXPECT_TRUE(QueryFile(c.Path.c_str(), &facts, &error)) << error;
        EXPECT_EQ(facts.Kind, c.Kind);
    }
    // The new-file mode never writes through a link, even one to a missing file.
    WriteFileBytes(Dir.Path(u"victim"), Bytes{7});
    // Unlike dangling, this link leads to an existing file, whose byte shows below whether the
    // refused open reached it.
    ASSERT_EQ(symlink(Host(u"victim").c_str(), Host(u"link").c_str()), 0);
    CVELK_File f;
    EXPECT_FALSE(f.Open(Dir.Path(u"link").c_str(), kModeCreateNew, kShareRead));
    EXPECT_FALSE(f.Open(Dir.Path(u"dangling").c_str(), kModeCreateNew, kShareRead));
    // Creating through the dangling link would have made its destination, so the absence of
    // nowhere shows that the link was not followed.
    EXPECT_FALSE(fs::exists(Host(u"nowhere")));
    EXPECT_EQ(ReadFileBytes(Dir.Path(u"victim")), (Bytes{7}));
}
#endif

}  // namespace
