// The maker's run without its window: the program it writes, every refusal's words and file, and
// that a refused or stopped run leaves the folder as it was.
#include "maker/make_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file/file_facts.h"
#include "patch/druv_description.h"
#include "patch/druv_make.h"
#include "patch/druv_pack.h"
#include "platform/utf16.h"
#include "tests/scripted_files.h"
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
              druv::PackStatus::kOk);
    EXPECT_EQ(ReadFileBytes(Request.Output), expected);
    EXPECT_EQ(outcome.ProgramSize, expected.size());
    EXPECT_EQ(outcome.Stats.ChangedBytes, 3u);
}

// The unpatch program's description, as an author gives it to the tool in a file of its own.
const std::u16string kUnpatchDescription =
    u"这个程序把打过补丁的文件还原为原文件。\r\nline\r\nline 2";

// What `druv create` and `druv pack --stub` make of `from` and `to` with the fake image.
Bytes ToolProgram(const ScratchDir& dir, const Bytes& from, const Bytes& to,
                  const std::u16string& description, bool withCrc) {
    druv::WriteOptions options;
    options.Description = description;
    options.WithCrc = withCrc;
    druv::WriteStats stats;
    EXPECT_TRUE(WritePatchFile(dir.Path(u"tool.druv"), from, to, options, &stats));
    Bytes program;
    EXPECT_EQ(druv::PackImage(Image(), ReadFileBytes(dir.Path(u"tool.druv")), &program),
              druv::PackStatus::kOk);
    RemoveFile(dir.Path(u"tool.druv"));
    return program;
}

// One run makes both programs, each byte for byte what the tool makes of its pair (the unpatch
// program's the files the other way round), with the CRC32 check on and off.
TEST_F(MakerJobTest, MakesTheUnpatchProgramAsTheToolDoes) {
    for (const bool withCrc : {true, false}) {
        maker::MakeRequest request = Request;
        request.WithCrc = withCrc;
        request.UnpatchOutput = Dir.Path(u"back.exe");
        const maker::MakeOutcome outcome = maker::RunMake(request, {});
        ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kMade) << Utf16ToUtf8(outcome.Message);
        const Bytes forward = ToolProgram(Dir, Original, Modified, u"line\r\nline 2", withCrc);
        const Bytes backward = ToolProgram(Dir, Modified, Original, kUnpatchDescription, withCrc);
        EXPECT_EQ(ReadFileBytes(request.Output), forward) << withCrc;
        EXPECT_EQ(ReadFileBytes(request.UnpatchOutput), backward) << withCrc;
        EXPECT_EQ(outcome.ProgramSize, forward.size());
        EXPECT_EQ(outcome.UnpatchSize, backward.size());
        EXPECT_EQ(outcome.UnpatchStats.ChangedBytes, 2u) << "the appended byte is cut, not changed";
        EXPECT_TRUE(outcome.Message.empty());
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"a.bin", "b.bin", "druv_patch_x86.exe", "out.exe",
                                              "back.exe"}));
}

// Refusals that concern the unpatch program name it, and nothing is written, not even the
// patch program.
TEST_F(MakerJobTest, UnpatchRefusalsNameItAndWriteNothing) {
    Dir.MakeDir(u"folder");
    const std::u16string back = Dir.Path(u"back.exe");
    // Fits the patch program, not the line the unpatch program adds.
    const std::u16string longest(druv::kMaxDescriptionUnits, u'x');
    const struct {
        const char* What;
        std::u16string Unpatch;
        std::u16string Description;
        std::u16string Message;
    } cases[] = {
        {"its description too long", back, longest, u"还原程序的补丁说明超过32767个字符\n" + back},
        {"its description one unit too long", back,
         std::u16string(druv::kMaxDescriptionUnits - 20, u'x'),
         u"还原程序的补丁说明超过32767个字符\n" + back},
        {"the patch program's name", Request.Output, u"",
         u"还原程序和补丁程序不能是同一个文件\n" + Request.Output},
        {"a folder", Dir.Path(u"folder"), u"", u"输出路径是一个文件夹\n" + Dir.Path(u"folder")},
        {"the modified file", Request.Modified, u"",
         u"输出文件是输入的文件之一，不能覆盖它\n" + Request.Modified},
    };
    const std::set<std::string> before = Names();
    for (const auto& c : cases) {
        maker::MakeRequest request = Request;
        request.UnpatchOutput = c.Unpatch;
        request.Description = c.Description;
        const maker::MakeOutcome outcome = maker::RunMake(request, {});
        EXPECT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed) << c.What;
        EXPECT_EQ(outcome.Message, c.Message) << c.What << ": " << Utf16ToUtf8(outcome.Message);
        EXPECT_EQ(Names(), before) << c.What;
    }
    // The longest description that still fits the unpatch program makes both.
    maker::MakeRequest fits = Request;
    fits.UnpatchOutput = back;
    fits.Description = std::u16string(druv::kMaxDescriptionUnits - 21, u'x');
    EXPECT_EQ(maker::RunMake(fits, {}).Result, maker::MakeOutcome::Kind::kMade);
}

// Fails every file effect of a run that makes both programs, one at a time, with outputs there
// before and without: a failed run leaves each output as it was and nothing else; one that
// carries on despite the failure made both programs whole.
TEST_F(MakerJobTest, AFailureAtAnyEffectLeavesBothOutputsAsTheyWere) {
    const Bytes oldProgram = {'o', 'l', 'd'};
    const Bytes oldUnpatch = {'o', 'l', 'd', '2'};
    maker::MakeRequest request = Request;
    request.UnpatchOutput = Dir.Path(u"back.exe");
    const Bytes forward = ToolProgram(Dir, Original, Modified, u"line\r\nline 2", true);
    const Bytes backward = ToolProgram(Dir, Modified, Original, kUnpatchDescription, true);

    for (const bool existed : {true, false}) {
        const auto setUp = [&] {
            RemoveFile(request.Output);
            RemoveFile(request.UnpatchOutput);
            if (existed) {
                WriteFileBytes(request.Output, oldProgram);
                WriteFileBytes(request.UnpatchOutput, oldUnpatch);
            }
        };
        setUp();
        const std::set<std::string> before = Names();
        CScriptedFiles counting;
        ASSERT_EQ(maker::RunMake(request, {}, counting).Result, maker::MakeOutcome::Kind::kMade);
        EXPECT_EQ(counting.Calls(Effect::kRename), existed ? 4 : 2)
            << "old outputs aside, new ones in";
        for (const Effect kind : {Effect::kOpen, Effect::kRead, Effect::kWrite, Effect::kFlush,
                                  Effect::kSeek, Effect::kRemove, Effect::kRename}) {
            for (int n = 1; n <= counting.Calls(kind); ++n) {
                const std::string what = std::string(existed ? "outputs there" : "no outputs") +
                                         ", effect " + std::to_string(static_cast<int>(kind)) +
                                         " call " + std::to_string(n);
                setUp();
                CScriptedFiles files;
                files.FailAt(kind, n, ERROR_DISK_FULL);
                const maker::MakeOutcome outcome = maker::RunMake(request, {}, files);
                if (outcome.Result == maker::MakeOutcome::Kind::kFailed) {
                    EXPECT_EQ(Names(), before) << what << ": " << Utf16ToUtf8(outcome.Message);
                    if (existed) {
                        EXPECT_EQ(ReadFileBytes(request.Output), oldProgram) << what;
                        EXPECT_EQ(ReadFileBytes(request.UnpatchOutput), oldUnpatch) << what;
                    }
                    continue;
                }
                ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kMade) << what;
                EXPECT_EQ(ReadFileBytes(request.Output), forward) << what;
                EXPECT_EQ(ReadFileBytes(request.UnpatchOutput), backward) << what;
                // Only the removal of an old output, once both are in place, may fail and the run
                // still count as made: the old file stays under the name the result gives.
                std::set<std::string> extra;
                for (const std::string& name : Names())
                    if (before.count(name) == 0) extra.insert(name);
                if (kind == Effect::kRemove && existed) {
                    ASSERT_EQ(extra.size(), 1u) << what;
                    const std::u16string kept = Dir.Path(Utf8ToUtf16(*extra.begin()));
                    EXPECT_EQ(outcome.Message, u"原来的文件保留为: " + kept) << what;
                    const Bytes keptBytes = ReadFileBytes(kept);
                    EXPECT_TRUE(keptBytes == oldProgram || keptBytes == oldUnpatch) << what;
                    RemoveFile(kept);
                } else {
                    ADD_FAILURE() << what << ": made despite the failure";
                }
            }
        }
    }
}

// A disk that fails every rename from the first new program's on: neither old output can go back,
// and the result says where each is kept, whole.
TEST_F(MakerJobTest, OldOutputsThatCannotGoBackAreNamed) {
    maker::MakeRequest request = Request;
    request.UnpatchOutput = Dir.Path(u"back.exe");
    const Bytes oldProgram = {'o', 'l', 'd'};
    const Bytes oldUnpatch = {'o', 'l', 'd', '2'};
    WriteFileBytes(request.Output, oldProgram);
    WriteFileBytes(request.UnpatchOutput, oldUnpatch);
    CScriptedFiles files;
    files.FailAt(RenameOnto(request.Output), ERROR_ACCESS_DENIED, true);
    const maker::MakeOutcome outcome = maker::RunMake(request, {}, files);
    ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed);
    const std::u16string start = u"补丁程序无法保存到输出位置\n" + request.Output + u"\n";
    EXPECT_EQ(outcome.Message.substr(0, start.size()), start) << Utf16ToUtf8(outcome.Message);
    std::vector<Bytes> kept;
    for (const std::string& name : Names()) {
        if (name.find(".druv-old") == std::string::npos) continue;
        const std::u16string path = Dir.Path(Utf8ToUtf16(name));
        EXPECT_NE(outcome.Message.find(u"\n原来的文件保留为: " + path), std::u16string::npos)
            << name;
        kept.push_back(ReadFileBytes(path));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<Bytes>{oldProgram, oldUnpatch}));
    EXPECT_FALSE(FileExists(request.Output));
    EXPECT_FALSE(FileExists(request.UnpatchOutput));
}

// 取消 after any file effect of a run that makes both programs, up to the last chance before the
// renames: both outputs stay as they were and nothing else is left.
TEST_F(MakerJobTest, StoppingAfterAnyEffectLeavesBothOutputs) {
    maker::MakeRequest request = Request;
    request.UnpatchOutput = Dir.Path(u"back.exe");
    const Bytes oldProgram = {'o', 'l', 'd'};
    const Bytes oldUnpatch = {'o', 'l', 'd', '2'};
    const auto setUp = [&] {
        WriteFileBytes(request.Output, oldProgram);
        WriteFileBytes(request.UnpatchOutput, oldUnpatch);
    };
    setUp();
    const std::set<std::string> before = Names();
    CScriptedFiles counting;
    ASSERT_EQ(maker::RunMake(request, {}, counting).Result, maker::MakeOutcome::Kind::kMade);
    int stopped = 0;
    for (const Effect kind :
         {Effect::kOpen, Effect::kRead, Effect::kWrite, Effect::kFlush, Effect::kSeek}) {
        for (int n = 1; n <= counting.Calls(kind); ++n) {
            setUp();
            bool stop = false;
            CScriptedFiles files;
            files.At(kind, n, [&stop] { stop = true; });
            maker::MakeHooks hooks;
            hooks.Stop = [&stop] { return stop; };
            const maker::MakeOutcome outcome = maker::RunMake(request, hooks, files);
            const std::string what =
                "effect " + std::to_string(static_cast<int>(kind)) + " call " + std::to_string(n);
            // The flushes come last before the renames: a stop there is still heard.
            ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kStopped) << what;
            ++stopped;
            EXPECT_EQ(Names(), before) << what;
            EXPECT_EQ(ReadFileBytes(request.Output), oldProgram) << what;
            EXPECT_EQ(ReadFileBytes(request.UnpatchOutput), oldUnpatch) << what;
        }
    }
    EXPECT_GT(stopped, 10);
}

#ifndef _WIN32
// Another program rewrites a byte of the modified file in place before each of the run's reads in
// turn (on Windows the maker's share mode keeps writers out). Before the byte's first reading the
// program patches to the file as changed; between that and its reading again the run fails, names
// the file and leaves the old output; after both, the program is as if nothing had happened.
TEST_F(MakerJobTest, AModifiedFileRewrittenWhileItIsReadIsNamedAndNothingIsWritten) {
    // A stretch where the plans never agree, longer than the writer holds, so that its end is
    // read again once both files were read.
    const std::size_t size = std::size_t{3} << 20;
    Original.assign(size, 0);
    Modified.assign(size, 0);
    Bytes bytes = RandomBytes(size, 12);
    for (std::size_t i = 0; i < size; ++i)
        Modified[i] = i % 501 == 500 ? 0 : static_cast<unsigned char>(1 | bytes[i]);
    const std::size_t at = size - 1000;
    Bytes rewritten = Modified;
    rewritten[at] ^= 0x5A;
    const Bytes asRead = ToolProgram(Dir, Original, Modified, u"line\r\nline 2", true);
    const Bytes asRewritten = ToolProgram(Dir, Original, rewritten, u"line\r\nline 2", true);
    const Bytes oldProgram = {'o', 'l', 'd'};
    const auto setUp = [&] {
        WriteFileBytes(Request.Original, Original);
        WriteFileBytes(Request.Modified, Modified);
        WriteFileBytes(Request.Output, oldProgram);
    };
    setUp();
    CScriptedFiles counting;
    ASSERT_EQ(maker::RunMake(Request, {}, counting).Result, maker::MakeOutcome::Kind::kMade);
    const std::set<std::string> before = Names();
    int refused = 0;
    for (int n = 1; n <= counting.Calls(Effect::kRead); ++n) {
        const std::string what = "read " + std::to_string(n);
        setUp();
        CScriptedFiles files;
        files.At(Effect::kRead, n, [&] {
            std::fstream file(ToFsPath(Request.Modified),
                              std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(at));
            file.put(static_cast<char>(rewritten[at]));
        });
        const maker::MakeOutcome outcome = maker::RunMake(Request, {}, files);
        if (outcome.Result == maker::MakeOutcome::Kind::kFailed) {
            EXPECT_EQ(outcome.Message, u"修改后的文件在读取时被改动\n" + Request.Modified) << what;
            EXPECT_EQ(Names(), before) << what;
            EXPECT_EQ(ReadFileBytes(Request.Output), oldProgram) << what;
            ++refused;
            continue;
        }
        ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kMade) << what;
        const Bytes made = ReadFileBytes(Request.Output);
        EXPECT_TRUE(made == asRead || made == asRewritten) << what;
    }
    EXPECT_GT(refused, 0);
}
#endif

#ifndef _WIN32
// Another program cuts an input short before each of the run's reads in turn: once the writer
// has begun reading, the run fails naming that file as changed while it was read (never as one
// that cannot be read) and leaves the old output; before that, the program is made from the file
// as cut, and after its reading from the file as it was.
TEST_F(MakerJobTest, AnInputCutShortWhileItIsReadIsNamedAsChanged) {
    const std::size_t size = std::size_t{1} << 20;
    Original = RandomBytes(size, 31);
    Modified = Original;
    for (std::size_t i = 0; i < size; i += 4099) Modified[i] ^= 0x5A;
    const Bytes oldProgram = {'o', 'l', 'd'};
    for (const bool original : {false, true}) {
        const std::u16string& path = original ? Request.Original : Request.Modified;
        const std::u16string said =
            (original ? u"原文件在读取时被改动\n" : u"修改后的文件在读取时被改动\n") + path;
        const auto setUp = [&] {
            WriteFileBytes(Request.Original, Original);
            WriteFileBytes(Request.Modified, Modified);
            WriteFileBytes(Request.Output, oldProgram);
        };
        const Bytes cut(original ? Original.begin() : Modified.begin(),
                        (original ? Original.begin() : Modified.begin()) + size / 2);
        const Bytes asCut = ToolProgram(Dir, original ? cut : Original, original ? Modified : cut,
                                        u"line\r\nline 2", true);
        const Bytes asWhole = ToolProgram(Dir, Original, Modified, u"line\r\nline 2", true);
        setUp();
        CScriptedFiles counting;
        ASSERT_EQ(maker::RunMake(Request, {}, counting).Result, maker::MakeOutcome::Kind::kMade);
        int refused = 0;
        for (int n = 1; n <= counting.Calls(Effect::kRead); ++n) {
            const std::string what =
                std::string(original ? "original" : "modified") + ", read " + std::to_string(n);
            setUp();
            CScriptedFiles files;
            files.At(Effect::kRead, n, [&] { fs::resize_file(ToFsPath(path), size / 2); });
            const maker::MakeOutcome outcome = maker::RunMake(Request, {}, files);
            if (outcome.Result == maker::MakeOutcome::Kind::kMade) {
                const Bytes made = ReadFileBytes(Request.Output);
                EXPECT_TRUE(made == asCut || made == asWhole) << what;
                continue;
            }
            ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed) << what;
            EXPECT_EQ(outcome.Message, said) << what;
            EXPECT_EQ(ReadFileBytes(Request.Output), oldProgram) << what;
            ++refused;
        }
        EXPECT_GT(refused, 0);
    }
}
#endif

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
    ASSERT_EQ(druv::PackImage(Image(), {}, &written), druv::PackStatus::kOk);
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

// A process ended at the Nth change of the disk (a rename or removal): from then on nothing
// reaches the disk, as for a maker that was killed there. Reads and queries before it pass.
class CKilledAt final : public CFileEffects {
  public:
    explicit CKilledAt(int n) : KillAt(n) {}
    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override {
        if (Killed) return Dead(), nullptr;
        return SystemFileEffects().Open(path, mode, share);
    }
    bool Remove(const char16_t* path) override {
        return Change() && SystemFileEffects().Remove(path);
    }
    bool Rename(const char16_t* from, const char16_t* to) override {
        return Change() && SystemFileEffects().Rename(from, to);
    }
    bool RemoveHeld(CVELK_IFile& file, const char16_t* path) override {
        if (!Change()) {
            file.Close();
            return false;
        }
        return SystemFileEffects().RemoveHeld(file, path);
    }
    int Changes() const { return Count; }
    bool WasKilled() const { return Killed; }

  private:
    bool Dead() {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    bool Change() {
        if (!Killed && ++Count == KillAt) Killed = true;
        return !Killed || Dead();
    }
    int KillAt;
    int Count = 0;
    bool Killed = false;
};

// A maker killed at each change of its commit of both programs over old ones (the old ones set
// aside, the new ones put in, the old ones removed), then started again: the next 制作 puts each
// old program back where its output is missing, removes the new ones left as temporaries and the
// old ones whose output holds its new program (all a maker's), and says so. No output is ever
// left missing, and nothing but the two outputs stays.
TEST_F(MakerJobTest, AKilledCommitIsPutRightByTheNextRun) {
    maker::MakeRequest request = Request;
    request.UnpatchOutput = Dir.Path(u"back.exe");
    // Old programs a maker made of other files.
    Bytes other = Original;
    other[7] ^= 1;
    const Bytes oldProgram = ToolProgram(Dir, Original, other, u"old", true);
    const Bytes oldUnpatch = ToolProgram(Dir, other, Original, u"old back", true);
    const Bytes forward = ToolProgram(Dir, Original, Modified, u"line\r\nline 2", true);
    const Bytes backward = ToolProgram(Dir, Modified, Original, kUnpatchDescription, true);
    const auto setUp = [&] {
        for (const std::string& name : Names()) {
            if (name.find(".druv-") != std::string::npos) RemoveFile(Dir.Path(Utf8ToUtf16(name)));
        }
        WriteFileBytes(request.Output, oldProgram);
        WriteFileBytes(request.UnpatchOutput, oldUnpatch);
    };
    setUp();
    const std::set<std::string> before = Names();
    CKilledAt counting(0);
    ASSERT_EQ(maker::RunMake(request, {}, counting).Result, maker::MakeOutcome::Kind::kMade);
    ASSERT_EQ(counting.Changes(), 6) << "two set aside, two put in, two removed";
    const struct {
        int KillAt;
        bool NewInPlace[2];  // the output holds its new program after the kill
        int Restored;
    } cases[] = {
        {1, {false, false}, 0},  // before anything is set aside
        {2, {false, false}, 1},  // the patch program aside
        {3, {false, false}, 2},  // both aside, neither in place
        {4, {true, false}, 1},   // the new patch program in, the unpatch program's missing
        {5, {true, true}, 0},    // both in, the old ones not yet removed
        {6, {true, true}, 0},
    };
    for (const auto& c : cases) {
        const std::string what = "killed at change " + std::to_string(c.KillAt);
        setUp();
        {
            CKilledAt killed(c.KillAt);
            // Killed once both are in, the run itself would count as made; it never returns.
            const maker::MakeOutcome outcome = maker::RunMake(request, {}, killed);
            if (c.KillAt <= 4) {
                EXPECT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed) << what;
            }
            ASSERT_TRUE(killed.WasKilled()) << what;
        }
        const bool missing = c.Restored > 0;
        EXPECT_EQ(!FileExists(request.Output) || !FileExists(request.UnpatchOutput), missing)
            << what << ": the kill leaves an output missing";
        maker::Recovered done;
        CScriptedFiles files;
        maker::RecoverOutput(request.Output, Dir.Path(u""), files, &done);
        maker::RecoverOutput(request.UnpatchOutput, Dir.Path(u""), files, &done);
        EXPECT_EQ(done.Restored.size(), static_cast<std::size_t>(c.Restored)) << what;
        EXPECT_TRUE(done.Left.empty()) << what;
        EXPECT_EQ(Names(), before) << what << ": only the outputs stay";
        EXPECT_EQ(ReadFileBytes(request.Output), c.NewInPlace[0] ? forward : oldProgram) << what;
        EXPECT_EQ(ReadFileBytes(request.UnpatchOutput), c.NewInPlace[1] ? backward : oldUnpatch)
            << what;
        const std::u16string text = maker::RecoveredText(done);
        EXPECT_EQ(text.rfind(u"上次制作没有完成\n", 0), 0u) << what;
        for (const std::u16string& path : done.Restored)
            EXPECT_NE(text.find(u"\n已放回原来的文件: " + path), std::u16string::npos) << what;
        for (const std::u16string& path : done.Removed)
            EXPECT_NE(text.find(u"\n已删除上次制作留下的文件: " + path), std::u16string::npos)
                << what;
        // A second look finds nothing more to do.
        maker::Recovered again;
        maker::RecoverOutput(request.Output, Dir.Path(u""), files, &again);
        EXPECT_EQ(maker::RecoveredText(again), u"") << what;
    }
}

// What the next run finds beside an output and is not proven a maker's stays where it is, named:
// an old file that is no maker's program, several old files for one missing output (which was
// last is not known), and where the system can make one, a link at such a name, whatever it
// points to.
TEST_F(MakerJobTest, WhatRecoveryCannotProveStaysAndIsNamed) {
    const Bytes program = ToolProgram(Dir, Original, Modified, u"x", true);
    const Bytes users = {'m', 'i', 'n', 'e'};
    Dir.MakeDir(u"elsewhere");
    const std::u16string pointedAt = Dir.Path(u"elsewhere\\release_patch.exe");
    WriteFileBytes(pointedAt, program);
    const struct {
        const char* What;
        std::vector<std::pair<const char16_t*, Bytes>> Files;  // empty bytes: a link to pointedAt
        bool OutputThere;
        std::vector<const char16_t*> Removed;
        bool Restored;
    } cases[] = {
        {"an old file of the user's beside the output",
         {{u"out.exe.00000000000a.druv-old", users}},
         true,
         {},
         false},
        {"a maker's old program beside the output",
         {{u"out.exe.00000000000a.druv-old", program}},
         true,
         {u"out.exe.00000000000a.druv-old"},
         false},
        {"two old files for a missing output",
         {{u"out.exe.00000000000a.druv-old", program}, {u"out.exe.00000000000b.druv-old", users}},
         false,
         {},
         false},
        {"one old file of the user's for a missing output",
         {{u"out.exe.00000000000a.druv-old", users}},
         false,
         {},
         true},
#ifndef _WIN32
        {"a link at a temporary's name", {{u"out.exe.00000000000c.druv-tmp", {}}}, true, {}, false},
        {"a link at an old file's name", {{u"out.exe.00000000000d.druv-old", {}}}, true, {}, false},
#endif
    };
    for (const auto& c : cases) {
        for (const std::string& name : Names()) {
            if (name.find("out.exe") != std::string::npos) RemoveFile(Dir.Path(Utf8ToUtf16(name)));
        }
        if (c.OutputThere) WriteFileBytes(Request.Output, program);
        std::size_t left = 0;
        for (const auto& [name, bytes] : c.Files) {
            if (bytes.empty()) {
#ifndef _WIN32
                ASSERT_EQ(symlink(ToFsPath(pointedAt).c_str(), ToFsPath(Dir.Path(name)).c_str()),
                          0);
#endif
            } else {
                WriteFileBytes(Dir.Path(name), bytes);
            }
        }
        maker::Recovered done;
        CScriptedFiles files;
        maker::RecoverOutput(Request.Output, Dir.Path(u""), files, &done);
        EXPECT_EQ(done.Restored.size(), c.Restored ? 1u : 0u) << c.What;
        if (c.Restored) {
            EXPECT_EQ(ReadFileBytes(Request.Output), users) << c.What;
        }
        for (const auto& [name, bytes] : c.Files) {
            const bool removed = std::find_if(c.Removed.begin(), c.Removed.end(), [&](auto r) {
                                     return std::u16string(r) == name;
                                 }) != c.Removed.end();
            if (removed || c.Restored) {
                EXPECT_FALSE(FileExists(Dir.Path(name))) << c.What;
                continue;
            }
            ++left;
            EXPECT_NE(maker::RecoveredText(done).find(u"\n没有删除(不能确认是上次制作留下的): " +
                                                      Dir.Path(name)),
                      std::u16string::npos)
                << c.What;
            if (!bytes.empty()) {
                EXPECT_EQ(ReadFileBytes(Dir.Path(name)), bytes) << c.What;
            }
        }
        EXPECT_EQ(done.Left.size(), left) << c.What;
        EXPECT_EQ(done.Removed.size(), c.Removed.size()) << c.What;
        EXPECT_EQ(ReadFileBytes(pointedAt), program) << c.What;
    }
}

#ifndef _WIN32
// Links at both outputs, into another folder: the new programs replace the links themselves,
// neither link is set aside, and the files they point to stay byte for byte.
TEST_F(MakerJobTest, LinksAtTheOutputsAreReplacedNeverFollowed) {
    maker::MakeRequest request = Request;
    request.UnpatchOutput = Dir.Path(u"back.exe");
    Dir.MakeDir(u"elsewhere");
    const Bytes mine = {'m', 'i', 'n', 'e'};
    const Bytes mineBack = {'b', 'a', 'c', 'k'};
    const std::u16string first = Dir.Path(u"elsewhere\\mine.exe");
    const std::u16string second = Dir.Path(u"elsewhere\\mine_back.exe");
    for (const bool failSecond : {false, true}) {
        RemoveFile(request.Output);
        RemoveFile(request.UnpatchOutput);
        WriteFileBytes(first, mine);
        WriteFileBytes(second, mineBack);
        ASSERT_EQ(symlink(ToFsPath(first).c_str(), ToFsPath(request.Output).c_str()), 0);
        ASSERT_EQ(symlink(ToFsPath(second).c_str(), ToFsPath(request.UnpatchOutput).c_str()), 0);
        const std::set<std::string> before = Names();
        CScriptedFiles files;
        if (failSecond) files.FailAt(RenameOnto(request.UnpatchOutput), ERROR_ACCESS_DENIED);
        const maker::MakeOutcome outcome = maker::RunMake(request, {}, files);
        EXPECT_EQ(files.Calls(Effect::kRename), 2) << "nothing set aside";
        EXPECT_EQ(ReadFileBytes(first), mine) << failSecond;
        EXPECT_EQ(ReadFileBytes(second), mineBack) << failSecond;
        if (failSecond) {
            EXPECT_EQ(outcome.Result, maker::MakeOutcome::Kind::kFailed);
            struct stat st {};
            EXPECT_EQ(lstat(ToFsPath(request.UnpatchOutput).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link not yet replaced stays";
            continue;
        }
        ASSERT_EQ(outcome.Result, maker::MakeOutcome::Kind::kMade) << Utf16ToUtf8(outcome.Message);
        EXPECT_EQ(Names(), before);
        for (const std::u16string& path : {request.Output, request.UnpatchOutput}) {
            struct stat st {};
            ASSERT_EQ(lstat(ToFsPath(path).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself replaced";
        }
        EXPECT_EQ(ReadFileBytes(request.Output),
                  ToolProgram(Dir, Original, Modified, u"line\r\nline 2", true));
    }
}
#endif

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
    EXPECT_EQ(maker::DefaultUnpatchOutput(u"C:\\g\\game.v2.iso"), u"C:\\g\\game.v2_unpatch.exe");
    EXPECT_EQ(maker::DefaultUnpatchOutput(u""), u"");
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
