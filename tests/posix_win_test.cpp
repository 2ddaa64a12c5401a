// The POSIX stand-in's file effects that keep an image safe: share modes between processes,
// allocation when a file grows, flushes, deletes and the faults tests inject.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

#endif  // !_WIN32
