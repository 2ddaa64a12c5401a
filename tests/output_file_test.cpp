// The file layer's output effects on real files: exclusive temporaries, rename into place,
// removal, file kinds and identities, and the system's words for errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "platform/utf16.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;

namespace {

class OutputFileTest : public testing::Test {
  protected:
    fs::path Host(const std::u16string& name) const {
        std::u16string path = Dir.Path(name);
#ifdef _WIN32
        return fs::path(std::wstring(path.begin(), path.end()));
#else
        for (char16_t& c : path) {
            if (c == u'\\') c = u'/';
        }
        return fs::path(path);
#endif
    }
    std::size_t Names() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(Host(u""))) {
            (void)entry;
            ++n;
        }
        return n;
    }
    FileId IdOf(const std::u16string& path) const {
        FileFacts facts;
        EXPECT_TRUE(QueryFile(path.c_str(), &facts)) << GetLastError();
        EXPECT_EQ(facts.Kind, FileKind::kRegular);
        return facts.Id;
    }
    ScratchDir Dir;
};

TEST_F(OutputFileTest, CommitReplacesTheOutputAndDiscardLeavesNothing) {
    const std::u16string out = Dir.Path(u"out.bin");
    WriteFileBytes(out, Bytes{9, 9});
    {
        COutputFile file;
        ASSERT_EQ(file.Open(out, {}).Status, COutputFile::Status::kOk);
        ASSERT_EQ(file.File().Write("new", 3), 3u);
        EXPECT_EQ(ReadFileBytes(out), (Bytes{9, 9}));  // untouched until the commit
        EXPECT_EQ(Names(), 2u);
        EXPECT_EQ(file.Commit().Status, COutputFile::Status::kOk);
    }
    EXPECT_EQ(ReadFileBytes(out), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(Names(), 1u);
    {
        COutputFile file;
        ASSERT_EQ(file.Open(out, {}).Status, COutputFile::Status::kOk);
        ASSERT_EQ(file.File().Write("x", 1), 1u);
    }  // dropped without a commit
    EXPECT_EQ(ReadFileBytes(out), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(Names(), 1u);
}

TEST_F(OutputFileTest, TemporaryNamesDifferAndStayInTheOutputsFolder) {
    std::set<std::u16string> names;
    for (int i = 0; i < 20; ++i) {
        COutputFile file;
        ASSERT_EQ(file.Open(Dir.Path(u"o"), {}).Status, COutputFile::Status::kOk);
        EXPECT_EQ(file.TempPath().rfind(Dir.Path(u"o."), 0), 0u);
        names.insert(file.TempPath());
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(Names(), 0u);
}

// A program ended while writing can be cleaned up after: its temporaries are recognised by name
// for their output, and nothing else is.
TEST_F(OutputFileTest, TemporaryNamesAreRecognisedForTheirOutputOnly) {
    COutputFile file;
    ASSERT_EQ(file.Open(Dir.Path(u"out.exe"), {}).Status, COutputFile::Status::kOk);
    const std::u16string temp = file.TempPath().substr(Dir.Path(u"").size());
    EXPECT_TRUE(IsTemporaryNameOf(temp, u"out.exe")) << "the name it made";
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
    EXPECT_TRUE(IsTemporaryNameOf(u"out.exe.0123456789ab.druv-tmp", u"out.exe"));
}

TEST_F(OutputFileTest, RefusesFoldersAndInputsIncludingHardLinks) {
    WriteFileBytes(Dir.Path(u"in"), Bytes{1});
    fs::create_hard_link(Host(u"in"), Host(u"in-link"));
    Dir.MakeDir(u"sub");
    EXPECT_EQ(IdOf(Dir.Path(u"in")), IdOf(Dir.Path(u"in-link")));
    WriteFileBytes(Dir.Path(u"other"), Bytes{1});
    EXPECT_FALSE(IdOf(Dir.Path(u"in")) == IdOf(Dir.Path(u"other")));

    const std::vector<FileId> inputs = {IdOf(Dir.Path(u"in"))};
    COutputFile file;
    EXPECT_EQ(file.Open(Dir.Path(u"in-link"), inputs).Status, COutputFile::Status::kSameAsInput);
    EXPECT_EQ(file.Open(Dir.Path(u"sub"), inputs).Status, COutputFile::Status::kFolder);
    const COutputFile::Outcome notCreated = file.Open(Dir.Path(u"missing\\x"), inputs);
    EXPECT_EQ(notCreated.Status, COutputFile::Status::kNotCreated);
    EXPECT_NE(notCreated.SystemError, 0u);
    EXPECT_EQ(Names(), 4u);
    EXPECT_EQ(file.Open(Dir.Path(u"other"), inputs).Status, COutputFile::Status::kOk);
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
    ASSERT_FALSE(f.Open(Dir.Path(u"").c_str(), kModeRead, kShareRead));
    EXPECT_EQ(SystemErrorText(GetLastError()), "Is a directory");
#endif
}

#ifdef _WIN32
// Starts `line` on the Linux side; Wine gives no handle to wait on for a program of the host's.
// Wine hands the line over unquoted: the scratch folder's names have no spaces.
bool StartOnHost(const char16_t* program, const std::u16string& line) {
    std::u16string command = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(AsWide(program), AsWide(command.data()), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool Reaches(const std::u16string& path) {
    return GetFileAttributesW(AsWide(path.c_str())) != INVALID_FILE_ATTRIBUTES;
}

// Waits up to 10 s for `done`.
template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        Sleep(50);
    }
    return false;
}
#endif

// Symbolic links made at names (natively as the system makes them; under Wine, which makes none
// itself, its CreateSymbolicLinkW doing nothing, by the Linux side's ln), and removed again at the
// end: Wine cannot remove a link by its name (it removes the file it points to), and shows a
// dangling one as nothing, which the scratch folder's removal would wait on for ever.
class CSymbolicLinks {
  public:
    static bool Possible() {
#ifdef _WIN32
        return UnixName() != nullptr;
#else
        return true;
#endif
    }
    ~CSymbolicLinks() {
        for (const std::u16string& at : Made) {
#ifdef _WIN32
            // Whatever stands there by now (a link, or the file that replaced it) goes.
            if (StartOnHost(u"Z:\\bin\\rm", u"/bin/rm -f " + Unix(at)))
                WaitFor([&] { return !Reaches(at); });
#else
            std::error_code error;
            fs::remove(ToFsPath(at), error);
#endif
        }
    }
    bool Make(const std::u16string& to, const std::u16string& at) {
        Made.push_back(at);
#ifdef _WIN32
        return StartOnHost(u"Z:\\bin\\ln", u"/bin/ln -s " + Unix(to) + u" " + Unix(at)) &&
               WaitFor([&] { return Reaches(at); });
#else
        std::error_code error;
        fs::create_symlink(ToFsPath(to), ToFsPath(at), error);
        return !error;
#endif
    }

  private:
#ifdef _WIN32
    using UnixNameFn = char*(CDECL*)(LPCWSTR);
    static UnixNameFn UnixName() {
        return reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    }
    static std::u16string Unix(const std::u16string& path) {
        return Utf8ToUtf16(UnixName()(AsWide(path.c_str())));
    }
#endif
    std::vector<std::u16string> Made;
};

// A symbolic link into another folder, whatever the system shows of it (Wine shows a Unix one as
// the file it points to: same attributes, same id, and a removal or rename by its name acts on
// that file): judged as the entry at that name, a link; never removed through, set aside or
// followed by the removal of a held file, the removal of a leftover or the commit of outputs; the
// file it points to stays byte for byte. A regular file and a hard link are their names' own.
TEST_F(OutputFileTest, ALinkIsJudgedAsTheEntryItselfNeverItsTarget) {
    Dir.MakeDir(u"other");
    const std::u16string victim = Dir.Path(u"other\\victim.exe");
    const Bytes precious = {'m', 'i', 'n', 'e'};
    WriteFileBytes(victim, precious);
    const std::u16string link = Dir.Path(u"out.exe");
    const std::u16string temporary = Dir.Path(u"out.exe.0123456789ab.druv-tmp");
    if (!CSymbolicLinks::Possible()) GTEST_SKIP() << "no symbolic link can be made here";
    CSymbolicLinks links;
    ASSERT_TRUE(links.Make(victim, link));
    ASSERT_TRUE(links.Make(victim, temporary));
    WriteFileBytes(Dir.Path(u"plain"), Bytes{1});
    fs::create_hard_link(Host(u"plain"), Host(u"hard"));

    FileFacts facts;
    ASSERT_TRUE(QueryName(link.c_str(), &facts)) << GetLastError();
    EXPECT_EQ(facts.Kind, FileKind::kLink);
    ASSERT_TRUE(QueryFile(link.c_str(), &facts)) << GetLastError();
    EXPECT_EQ(facts.Kind, FileKind::kRegular) << "what it reaches";
    for (const char16_t* name : {u"plain", u"hard"}) {
        ASSERT_TRUE(QueryName(Dir.Path(name).c_str(), &facts)) << GetLastError();
        EXPECT_EQ(facts.Kind, FileKind::kRegular);
    }

    CFileEffects& files = SystemFileEffects();
    {
        std::unique_ptr<CVELK_IFile> held = files.Open(link.c_str(), kModeReadHeld, 0);
        // Wine opens the file the link points to, with the same id as the name shows.
        if (held) {
#ifdef _WIN32
            auto* native = dynamic_cast<CVELK_File*>(held.get());
            ASSERT_NE(native, nullptr);
            EXPECT_EQ(HandleIsEntry(native->Native(), link.c_str()), EntryCheck::kElsewhere);
#endif
            EXPECT_FALSE(files.RemoveHeld(*held, link.c_str()));
        }
    }
    EXPECT_FALSE(RemoveIfOwn(files, temporary, [](CVELK_IFile&) { return true; }));
    EXPECT_EQ(RemoveOwnTemporaries(link, [](CVELK_IFile&) { return true; }), 0);
    {
        std::unique_ptr<CVELK_IFile> held = files.Open(Dir.Path(u"hard").c_str(), kModeReadHeld, 0);
        ASSERT_TRUE(held);
        auto* native = dynamic_cast<CVELK_File*>(held.get());
        ASSERT_NE(native, nullptr);
        EXPECT_EQ(HandleIsEntry(native->Native(), Dir.Path(u"hard").c_str()), EntryCheck::kItself);
    }

    // Committed over the link with a second output that exists: the link is replaced, not set
    // aside; the other output's old file is set aside and removed.
    WriteFileBytes(Dir.Path(u"back.exe"), Bytes{9});
    COutputFile out;
    COutputFile back;
    ASSERT_EQ(out.Open(link, {}).Status, COutputFile::Status::kOk);
    ASSERT_EQ(back.Open(Dir.Path(u"back.exe"), {}).Status, COutputFile::Status::kOk);
    ASSERT_EQ(out.File().Write("new", 3), 3u);
    ASSERT_EQ(back.File().Write("nob", 3), 3u);
    COutputFile* failed = nullptr;
    std::vector<std::u16string> kept;
    ASSERT_EQ(COutputFile::CommitAll({&out, &back}, &failed, &kept).Status,
              COutputFile::Status::kOk);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(ReadFileBytes(link), (Bytes{'n', 'e', 'w'}));
    ASSERT_TRUE(QueryName(link.c_str(), &facts)) << GetLastError();
    EXPECT_EQ(facts.Kind, FileKind::kRegular) << "the link itself replaced";
    EXPECT_EQ(ReadFileBytes(victim), precious);
    EXPECT_EQ(ReadFileBytes(temporary), precious) << "the link at the temporary's name stays";
    EXPECT_EQ(Names(), 6u) << "other, out.exe, back.exe, the link, plain, hard";
}

#ifndef _WIN32
TEST_F(OutputFileTest, KindsWithoutOpeningOrWaiting) {
    ASSERT_EQ(mkfifo(Host(u"fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink(Host(u"nowhere").c_str(), Host(u"dangling").c_str()), 0);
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
        EXPECT_TRUE(QueryFile(c.Path.c_str(), &facts)) << GetLastError();
        EXPECT_EQ(facts.Kind, c.Kind);
    }
    // The new-file mode never writes through a link, even one to a missing file.
    WriteFileBytes(Dir.Path(u"victim"), Bytes{7});
    ASSERT_EQ(symlink(Host(u"victim").c_str(), Host(u"link").c_str()), 0);
    CVELK_File f;
    EXPECT_FALSE(f.Open(Dir.Path(u"link").c_str(), kModeCreateNew, kShareRead));
    EXPECT_FALSE(f.Open(Dir.Path(u"dangling").c_str(), kModeCreateNew, kShareRead));
    EXPECT_FALSE(fs::exists(Host(u"nowhere")));
    EXPECT_EQ(ReadFileBytes(Dir.Path(u"victim")), (Bytes{7}));
}
#endif

}  // namespace
