// The POSIX stand-in's file effects that keep an image safe: share modes between processes,
// allocation when a file grows, flushes, deletes and the faults tests inject.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file/file_facts.h"
#include "file/velk_file.h"
#include "platform/posix_win_counters.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "tests/test_util.h"

namespace {

class PosixWinTest : public ::testing::Test {
  protected:
    ScratchDir Dir;
    std::u16string Path = Dir.Path(u"file.bin");
    // The folder as the host names it.
    std::string PosixRoot() const {
        std::string root;
        Utf16ToBytes(Dir.Path(), &root);
        for (char& c : root) {
            if (c == '\\') c = '/';
        }
        return root;
    }
    void TearDown() override { PosixWinCalls() = {}; }
};

// Runs `open` in a child process that keeps the file open until the parent has tried its own.
class HeldByOtherProcess {
  public:
    HeldByOtherProcess(const std::u16string& path, int mode, int share) {
        int ready[2];
        int release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        Child = ::fork();
        if (Child == 0) {
            ::close(ready[0]);
            ::close(release[1]);  // else the child's own copy keeps its read from ending
            CVELK_File f;
            const char ok = f.Open(path.c_str(), mode, share) ? 1 : 0;
            (void)::write(ready[1], &ok, 1);
            char c = 0;
            (void)::read(release[0], &c, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        Release = release[1];
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        Opened = ok == 1;
    }
    ~HeldByOtherProcess() {
        ::close(Release);
        int status = 0;
        ::waitpid(Child, &status, 0);
    }
    HeldByOtherProcess(const HeldByOtherProcess&) = delete;
    HeldByOtherProcess& operator=(const HeldByOtherProcess&) = delete;
    bool Opened = false;

  private:
    pid_t Child = -1;
    int Release = -1;
};

TEST_F(PosixWinTest, ShareModesHoldBetweenProcesses) {
    struct Case {
        const char* Name;
        int HeldMode, HeldShare, Mode, Share;
        bool Allowed;
    } const cases[] = {
        // The applier holds the target read/write and lets others only read.
        {"second writer refused", kModeReadWrite, kShareRead, kModeReadWrite, kShareRead, false},
        {"reader allowed", kModeReadWrite, kShareRead, kModeRead, kShareReadWrite, true},
        {"reader that denies writers refused", kModeReadWrite, kShareRead, kModeRead, kShareRead,
         false},
        {"truncating writer refused", kModeReadWrite, kShareRead, kModeCreate, kShareReadWrite,
         false},
        // A reader that denies writers keeps them out; other readers are welcome.
        {"writer after a denying reader", kModeRead, kShareRead, kModeWrite, kShareReadWrite,
         false},
        {"two denying readers", kModeRead, kShareRead, kModeRead, kShareRead, true},
        {"writer after a sharing reader", kModeRead, kShareReadWrite, kModeReadWrite,
         kShareReadWrite, true},
        {"write-only holder denies readers", kModeWrite, kShareWrite, kModeRead, kShareReadWrite,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(Path, Bytes(64, 5));
        {
            HeldByOtherProcess held(Path, c.HeldMode, c.HeldShare);
            ASSERT_TRUE(held.Opened);
            CVELK_File f;
            EXPECT_EQ(f.Open(Path.c_str(), c.Mode, c.Share), c.Allowed);
            if (!c.Allowed) {
                EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
                EXPECT_EQ(FileSizeOf(Path), 64) << "a refused open never cuts the file";
            }
        }
        // The other process has exited: its locks went with it.
        CVELK_File after;
        EXPECT_TRUE(after.Open(Path.c_str(), c.Mode, c.Share));
    }
}

TEST_F(PosixWinTest, GrowingAFileAllocatesItsNewPart) {
    WriteFileBytes(Path, Bytes(10, 1));
    CVELK_File f;
    ASSERT_TRUE(f.Open(Path.c_str(), kModeReadWrite, kShareRead));
    ASSERT_TRUE(f.SetFileSize(4 << 20));
    struct stat st {};
    std::string posixPath = Utf16ToUtf8(Path);
    for (char& c : posixPath) {
        if (c == '\\') c = '/';
    }
    ASSERT_EQ(::stat(posixPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_GE(static_cast<std::int64_t>(st.st_blocks) * 512, 4 << 20) << "not sparse";
    ASSERT_TRUE(f.SetFileSize(3));
    EXPECT_EQ(f.GetFileSize(), 3);
    // A size the file system cannot hold fails (at the seek or the resize) and changes nothing.
    EXPECT_FALSE(f.SetFileSize((1LL << 62) + 201));
    EXPECT_EQ(f.GetFileSize(), 3);
}

TEST_F(PosixWinTest, DeleteRemovesAFileAndRefusesAFolder) {
    WriteFileBytes(Path, Bytes(3, 1));
    EXPECT_TRUE(DeleteVelkFile(Path.c_str()));
    EXPECT_FALSE(FileExists(Path));
    EXPECT_FALSE(DeleteVelkFile(Path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteVelkFile(Dir.Path().c_str()));
}

TEST_F(PosixWinTest, NamesReachTheFileSystemAsTheirBytes) {
    const std::string root = PosixRoot();
    // U+DCFF and U+DCFE stand for the bytes 0xFF and 0xFE, which are not UTF-8.
    WriteFileBytes(Dir.Path(u"t\xDCFF\xDCFE"), Bytes{1, 2});
    struct stat st {};
    EXPECT_EQ(::stat((root + "/t\xFF\xFE").c_str(), &st), 0) << "not under its own bytes";
    EXPECT_EQ(st.st_size, 2);
    EXPECT_NE(::stat((root + "/t\xEF\xBF\xBD\xEF\xBF\xBD").c_str(), &st), 0);
    EXPECT_NE(GetFileAttributesW(Dir.Path(u"t\xDCFF\xDCFE").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(MoveFileExW(Dir.Path(u"t\xDCFF\xDCFE").c_str(), Dir.Path(u"\xDC80").c_str(), 0));
    EXPECT_EQ(::stat((root + "/\x80").c_str(), &st), 0);
}

TEST_F(PosixWinTest, ANameNoBytesSpellIsRefusedNotReplaced) {
    WriteFileBytes(Dir.Path(u"kept"), Bytes{7});
    // A lone lead surrogate; escaped bytes that would read back as UTF-8 ("é").
    for (const std::u16string& name :
         {std::u16string(u"t\xD800"), std::u16string(u"\xDCC3\xDCA9")}) {
        const std::u16string path = Dir.Path(name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_FALSE(MoveFileExW(Dir.Path(u"kept").c_str(), path.c_str(), 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        char16_t shortPath[MAX_PATH];
        EXPECT_EQ(GetShortPathNameW(path.c_str(), shortPath, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    EXPECT_EQ(ReadFileBytes(Dir.Path(u"kept")), Bytes{7});
    EXPECT_FALSE(FileExists(Dir.Path(u"\xE9")));
    EXPECT_EQ(SystemErrorText(ERROR_INVALID_NAME),
              "Invalid or incomplete multibyte or wide character");
}

// Every code the stand-in returns has words, and an errno without a Windows code keeps its own
// words after later calls have failed otherwise.
TEST_F(PosixWinTest, EveryErrorHasTheSystemsWords) {
    for (const DWORD code : {ERROR_SUCCESS,           ERROR_FILE_NOT_FOUND,
                             ERROR_PATH_NOT_FOUND,    ERROR_TOO_MANY_OPEN_FILES,
                             ERROR_ACCESS_DENIED,     ERROR_INVALID_HANDLE,
                             ERROR_NOT_ENOUGH_MEMORY, ERROR_WRITE_FAULT,
                             ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF,
                             ERROR_FILE_EXISTS,       ERROR_INVALID_PARAMETER,
                             ERROR_DISK_FULL,         ERROR_INSUFFICIENT_BUFFER,
                             ERROR_INVALID_NAME,      ERROR_NEGATIVE_SEEK,
                             ERROR_ALREADY_EXISTS,    ERROR_FILENAME_EXCED_RANGE,
                             ERROR_FILE_TOO_LARGE,    ERROR_MR_MID_NOT_FOUND}) {
        const std::string text = SystemErrorText(code);
        EXPECT_EQ(text.find("system error"), std::string::npos) << code;
        EXPECT_FALSE(text.empty()) << code;
    }
    EXPECT_EQ(SystemErrorText(ERROR_FILE_EXISTS), "File exists");
    EXPECT_EQ(SystemErrorText(ERROR_FILENAME_EXCED_RANGE), "File name too long");
    EXPECT_EQ(SystemErrorText(ERROR_WRITE_FAULT), "Input/output error");

    // A loop of links: ELOOP has no Windows code of its own.
    ASSERT_EQ(::symlink("loop", (PosixRoot() + "/loop").c_str()), 0);
    ASSERT_EQ(CreateFileW(Dir.Path(u"loop").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    const DWORD loop = GetLastError();
    EXPECT_NE(loop, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FileExists(Dir.Path(u"missing")));  // another failure in between
    EXPECT_EQ(SystemErrorText(loop), "Too many levels of symbolic links");
}

}  // namespace

#endif  // !_WIN32
