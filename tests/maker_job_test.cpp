// The maker's run without its window: the program it writes, every refusal's words and file, and
// that a refused or stopped run leaves the folder as it was.
#include "maker/make_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file/file_facts.h"
#include "patch/druv_make.h"
#include "patch/druv_pack.h"
#include "platform/utf16.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

// A fake patch program image: "MZ", a PE header for `machine`, and the base slot.
Bytes Image(std::uint16_t machine = druv::kMachineX86) {
    Bytes image = RandomBytes(4000, 11);
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x80;
    image[0x3D] = image[0x3E] = image[0x3F] = 0;
    image[0x80] = 'P';
    image[0x81] = 'E';
    image[0x82] = image[0x83] = 0;
    image[0x84] = static_cast<unsigned char>(machine);
    image[0x85] = static_cast<unsigned char>(machine >> 8);
    std::copy(std::begin(druv::kSlotMarker), std::end(druv::kSlotMarker), image.begin() + 200);
    std::fill(image.begin() + 216, image.begin() + 224, 0xFF);
    return image;
}

class MakerJobTest : public testing::Test {
  protected:
    MakerJobTest() {
        Original = RandomBytes(100000, 1);
        Modified = Original;
        Modified[500] ^= 1;
        Modified[501] ^= 1;
        Modified.push_back(3);
        WriteFileBytes(Dir.Path(u"a.bin"), Original);
        WriteFileBytes(Dir.Path(u"b.bin"), Modified);
        WriteFileBytes(Dir.Path(u"druv_patch_x86.exe"), Image());
        Request.Original = Dir.Path(u"a.bin");
        Request.Modified = Dir.Path(u"b.bin");
        Request.Stub = Dir.Path(u"druv_patch_x86.exe");
        Request.Output = Dir.Path(u"out.exe");
        Request.Description = u"line\nline 2";
    }

    std::set<std::string> Names() const {
        std::u16string root = Dir.Path();
#ifdef _WIN32
        const fs::path folder(std::wstring(root.begin(), root.end()));
#else
        std::replace(root.begin(), root.end(), u'\\', u'/');
        const fs::path folder(std::string(root.begin(), root.end()));
#endif
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    ScratchDir Dir;
    Bytes Original;
    Bytes Modified;
    maker::MakeRequest Request;
};

TEST_F(MakerJobTest, MakesThePackedPatch) {
    const maker::MakeOutcome outcome = maker::RunMake(Request, {});
    ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kMade) << Utf16ToUtf8(outcome.Message);
    druv::WriteOptions options;
    options.Description = u"line\r\nline 2";
    druv::WriteStats stats;
    ASSERT_TRUE(WritePatchFile(Dir.Path(u"p.druv"), Original, Modified, options, &stats));
    Bytes expected;
    ASSERT_EQ(druv::PackImage(Image(), ReadFileBytes(Dir.Path(u"p.druv")), &expected),
              druv::PackResult::kOk);
    EXPECT_EQ(ReadFileBytes(Request.Output), expected);
    EXPECT_EQ(outcome.ProgramSize, expected.size());
    EXPECT_EQ(outcome.Stats.ChangedBytes, 3u);
}

TEST_F(MakerJobTest, RefusalsNameTheFileAndWriteNothing) {
    WriteFileBytes(Dir.Path(u"same.bin"), Original);
    Dir.MakeDir(u"folder");
    const std::u16string missing = Dir.Path(u"missing.bin");
    const struct {
        const char* What;
        void (*Change)(maker::MakeRequest&, const ScratchDir&);
        std::u16string Start;
    } cases[] = {
        {"missing original", [](auto& r, auto& d) { r.Original = d.Path(u"missing.bin"); },
         u"原文件打开失败\n" + missing + u"\n"},
        {"missing modified", [](auto& r, auto& d) { r.Modified = d.Path(u"missing.bin"); },
         u"修改后的文件打开失败\n" + missing + u"\n"},
        {"one file as both", [](auto& r, auto&) { r.Modified = r.Original; },
         u"原文件和修改后的文件是同一个文件\n" + Dir.Path(u"a.bin")},
        {"output is the original", [](auto& r, auto&) { r.Output = r.Original; },
         u"输出文件是输入的文件之一，不能覆盖它\n" + Dir.Path(u"a.bin")},
        {"output is the image", [](auto& r, auto&) { r.Output = r.Stub; },
         u"输出文件是输入的文件之一，不能覆盖它\n" + Dir.Path(u"druv_patch_x86.exe")},
        {"output is a folder", [](auto& r, auto& d) { r.Output = d.Path(u"folder"); },
         u"输出路径是一个文件夹\n" + Dir.Path(u"folder")},
        {"no slot in the image", [](auto& r, auto&) { r.Stub = r.Modified; },
         u"不是可用的补丁程序映像\n" + Dir.Path(u"b.bin")},
        {"description too long",
         [](auto& r, auto&) { r.Description = std::u16string(16384, u'\n'); },
         u"补丁说明超过32767个字符"},
    };
    const std::set<std::string> before = Names();
    for (const auto& c : cases) {
        maker::MakeRequest request = Request;
        c.Change(request, Dir);
        const maker::MakeOutcome outcome = maker::RunMake(request, {});
        EXPECT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed) << c.What;
        EXPECT_EQ(outcome.Message.substr(0, c.Start.size()), c.Start)
            << c.What << ": " << Utf16ToUtf8(outcome.Message);
        EXPECT_EQ(Names(), before) << c.What;
    }

    maker::MakeRequest identical = Request;
    identical.Modified = Dir.Path(u"same.bin");
    EXPECT_EQ(maker::RunMake(identical, {}).Result, maker::MakeOutcome::Kind::kIdentical);
    EXPECT_EQ(Names(), before) << "identical files make nothing";
}

#ifndef _WIN32
TEST_F(MakerJobTest, AFifoIsRefusedUnread) {
    std::u16string fifo = Dir.Path(u"fifo");
    std::string host(fifo.begin(), fifo.end());
    std::replace(host.begin(), host.end(), '\\', '/');
    ASSERT_EQ(mkfifo(host.c_str(), 0666), 0);
    maker::MakeRequest request = Request;
    request.Original = fifo;
    const maker::MakeOutcome outcome = maker::RunMake(request, {});
    EXPECT_EQ(outcome.Message, u"原文件不是普通文件\n" + fifo);
}

// Files the system makes up as they are read (/proc) report a size of 0 whatever they hold: each
// input is refused as the tool refuses it, rather than read as empty, and nothing is written.
TEST_F(MakerJobTest, AnInputThatReportsSize0ButHoldsDataIsRefused) {
    const std::u16string made =
        u"它的大小显示为0却含有数据(读取时由系统生成的文件)，请先把它复制为普通文件";
    const struct {
        const char* What;
        void (*Change)(maker::MakeRequest&);
        std::u16string Message;
    } cases[] = {
        {"original", [](auto& r) { r.Original = u"/proc/self/stat"; },
         u"原文件不是普通文件\n/proc/self/stat\n" + made},
        {"modified", [](auto& r) { r.Modified = u"/proc/self/status"; },
         u"修改后的文件不是普通文件\n/proc/self/status\n" + made},
        {"image", [](auto& r) { r.Stub = u"/proc/self/cmdline"; },
         u"补丁程序映像不是普通文件\n/proc/self/cmdline\n" + made},
    };
    const std::set<std::string> before = Names();
    for (const auto& c : cases) {
        maker::MakeRequest request = Request;
        c.Change(request);
        const maker::MakeOutcome outcome = maker::RunMake(request, {});
        EXPECT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed) << c.What;
        EXPECT_EQ(outcome.Message, c.Message) << c.What << ": " << Utf16ToUtf8(outcome.Message);
        EXPECT_EQ(Names(), before) << c.What;
    }
    std::u16string text;
    std::u16string message;
    EXPECT_FALSE(maker::LoadDescription(u"/proc/self/cmdline", &text, &message));
    EXPECT_EQ(message, u"说明文件不是普通文件\n/proc/self/cmdline\n" + made);
}
#endif

// Stopped in the image's copy, in the compare or at the writing, up to the rename: nothing is
// left, not even the temporary, and an output that was there stays as it was. Once the program
// is in place the run reports it and no longer asks whether to stop.
TEST_F(MakerJobTest, StoppingLeavesNothingUntilTheRename) {
    const Bytes old = {'o', 'l', 'd'};
    WriteFileBytes(Request.Output, old);
    const std::set<std::string> before = Names();
    for (const maker::Stage at :
         {maker::Stage::kImage, maker::Stage::kCompare, maker::Stage::kWrite}) {
        maker::Stage stage = maker::Stage::kImage;
        int committed = 0;
        maker::MakeHooks hooks;
        hooks.Progress = [&stage](maker::Stage now, std::uint64_t, std::uint64_t) { stage = now; };
        hooks.Stop = [&stage, at] { return stage == at; };
        hooks.Committed = [&committed] { ++committed; };
        EXPECT_EQ(maker::RunMake(Request, hooks).Result, maker::MakeOutcome::Kind::kStopped)
            << static_cast<int>(at);
        EXPECT_EQ(Names(), before);
        EXPECT_EQ(ReadFileBytes(Request.Output), old);
        EXPECT_EQ(committed, 0);
    }

    std::vector<maker::Stage> seen;
    bool committed = false;
    int stopAsked = 0;
    maker::MakeHooks hooks;
    hooks.Progress = [&](maker::Stage now, std::uint64_t, std::uint64_t) {
        EXPECT_FALSE(committed);
        if (seen.empty() || seen.back() != now) seen.push_back(now);
    };
    hooks.Stop = [&] {
        ++stopAsked;
        EXPECT_FALSE(committed) << "asked to stop after the rename";
        return false;
    };
    hooks.Committed = [&] {
        committed = true;
        EXPECT_NE(ReadFileBytes(Request.Output), old) << "reported before the rename";
    };
    EXPECT_EQ(maker::RunMake(Request, hooks).Result, maker::MakeOutcome::Kind::kMade);
    EXPECT_TRUE(committed);
    EXPECT_GT(stopAsked, 0);
    EXPECT_EQ(seen, (std::vector<maker::Stage>{maker::Stage::kImage, maker::Stage::kCompare,
                                               maker::Stage::kWrite}));
}

// Only temporaries of this output that hold a maker's program image (whole or cut short past its
// slot) go; whatever else bears such a name stays, and so does what a link there points to.
TEST_F(MakerJobTest, RemovesOnlyItsOwnLeftovers) {
    Bytes written;
    ASSERT_EQ(druv::PackImage(Image(), {}, &written), druv::PackResult::kOk);
    Bytes withPatch = written;
    withPatch.insert(withPatch.end(), 5000, 7);
    const std::size_t slotEnd = 200 + druv::kSlotSize;
    Dir.MakeDir(u"elsewhere");
    const std::u16string pointedAt = Dir.Path(u"elsewhere\\mine.exe");
    WriteFileBytes(pointedAt, withPatch);
    const struct {
        const char16_t* Name;
        Bytes Content;  // empty with Folder or Link
        bool Removed;
        bool Folder = false;
        bool Link = false;
    } cases[] = {
        {u"out.exe.0123456789ab.druv-tmp", withPatch, true},
        {u"out.exe.0123456789ac.druv-tmp", Bytes(written.begin(), written.begin() + slotEnd), true},
        {u"out.exe.0123456789ad.druv-tmp", Bytes(written.begin(), written.begin() + 100), false},
        {u"out.exe.0123456789ae.druv-tmp", {'u', 's', 'e', 'r'}, false},
        {u"out.exe.0123456789af.druv-tmp", {}, false},
        {u"out.exe.012345678900.druv-tmp", Image(), false},  // the slot not set as written
        {u"out.exe.012345678901.druv-tmp", {}, false, true},
        {u"out.exe.01234567ABCD.druv-tmp", withPatch, false},  // not a name it makes
        {u"other.exe.0123456789ab.druv-tmp", withPatch, false},
#ifndef _WIN32
        {u"out.exe.012345678902.druv-tmp", {}, false, false, true},
#endif
    };
    for (const auto& c : cases) {
        if (c.Folder) {
            Dir.MakeDir(c.Name);
        } else if (c.Link) {
#ifndef _WIN32
            ASSERT_EQ(symlink(ToFsPath(pointedAt).c_str(), ToFsPath(Dir.Path(c.Name)).c_str()), 0);
#endif
        } else {
            WriteFileBytes(Dir.Path(c.Name), c.Content);
        }
    }
    // Where names are compared ignoring case, another spelling of the output finds the same.
#ifdef _WIN32
    const std::u16string output = Dir.Path(u"OUT.EXE");
#else
    const std::u16string output = Dir.Path(u"out.exe");
#endif
    EXPECT_EQ(maker::RemoveLeftovers(output, Dir.Path(u"")), 2);
    for (const auto& c : cases) {
        const std::string name = Utf16ToUtf8(c.Name);
        EXPECT_EQ(Names().count(name) == 0, c.Removed) << name;
    }
    EXPECT_EQ(ReadFileBytes(pointedAt), withPatch);
}

TEST(MakerJob, AbsoluteOutput) {
    ScratchDir dir;
    const std::u16string modified = dir.Path(u"b.bin");
    EXPECT_EQ(maker::AbsoluteOutput(u"out.exe", modified),
              FullPathOf(dir.Path(u"out.exe").c_str()));
    EXPECT_EQ(maker::AbsoluteOutput(u"sub\\out.exe", modified),
              FullPathOf(dir.Path(u"sub\\out.exe").c_str()));
    const std::u16string elsewhere = dir.Path(u"x.exe");
    EXPECT_EQ(maker::AbsoluteOutput(elsewhere, modified), FullPathOf(elsewhere.c_str()));
}

TEST_F(MakerJobTest, FindsTheImageForEachProcessor) {
    std::u16string path;
    std::u16string message;
    ASSERT_TRUE(maker::FindStub(Dir.Path(u""), druv::kMachineX86, &path, &message));
    EXPECT_EQ(path, Dir.Path(u"druv_patch_x86.exe"));
    EXPECT_FALSE(maker::FindStub(Dir.Path(u""), druv::kMachineX64, &path, &message))
        << "the 32-bit image is not taken for 64-bit";
    EXPECT_EQ(message, u"找不到64位补丁程序映像\n" + Dir.Path(u"druv_patch.exe"));
    // A build folder has only druv_patch.exe: it serves whichever processor it is built for.
    WriteFileBytes(Dir.Path(u"druv_patch.exe"), Image(druv::kMachineX64));
    ASSERT_TRUE(maker::FindStub(Dir.Path(u""), druv::kMachineX64, &path, &message));
    EXPECT_EQ(path, Dir.Path(u"druv_patch.exe"));
}

TEST(MakerJob, DefaultOutputAndDescriptions) {
    EXPECT_EQ(maker::DefaultOutput(u"C:\\g\\game.v2.iso"), u"C:\\g\\game.v2_patch.exe");
    EXPECT_EQ(maker::DefaultOutput(u"C:\\g\\rom"), u"C:\\g\\rom_patch.exe");
    EXPECT_EQ(maker::DefaultOutput(u"C:\\g.d\\.cfg"), u"C:\\g.d\\.cfg_patch.exe");
    EXPECT_EQ(maker::DefaultOutput(u""), u"");
    std::u16string text;
    std::u16string message;
    ASSERT_TRUE(maker::DescriptionForPatch(u"a\nb\r\nc\r", &text, &message));
    EXPECT_EQ(text, u"a\r\nb\r\nc\r");
    EXPECT_TRUE(maker::DescriptionForPatch(std::u16string(druv::kMaxDescriptionUnits, u'x'), &text,
                                           &message));
}

}  // namespace
