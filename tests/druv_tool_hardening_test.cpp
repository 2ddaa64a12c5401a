// druv as a hostile or unlucky user meets it: devices, FIFOs, links, outputs that are inputs,
// damaged patches and programs, signals, full disks and huge files, names that are not UTF-8,
// repeated options and texts that would steer a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_check.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"
#include "patch/druv_pack.h"
#include "patch/druv_patcher.h"
#include "platform/utf16.h"
#include "tests/patch_builder.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"
#include "tests/tool_runner.h"
#include "tool/cli.h"
#include "tool/patch_file.h"
#include "tool/text.h"
#include "tool/wording.h"

namespace fs = std::filesystem;

namespace {

// What a folder holds, for "nothing on disk changed": each name with its kind and, for regular
// files, the bytes; for links, where they point.
using Snapshot = std::map<std::string, std::string>;

class Hardening : public testing::Test {
  protected:
    std::string P(const char* name) const { return Utf16ToUtf8(Dir.Path(Utf8ToUtf16(name))); }
    std::u16string U(const char* name) const { return Dir.Path(Utf8ToUtf16(name)); }
    fs::path Host(const char* name) const {
        std::u16string path = Dir.Path(Utf8ToUtf16(name));
#ifdef _WIN32
        return fs::path(std::wstring(path.begin(), path.end()));
#else
        std::replace(path.begin(), path.end(), u'\\', u'/');
        return fs::path(path);
#endif
    }

    // A name in the folder as the command line gives it: any bytes on Linux, WTF-8 on Windows.
    std::string Odd(const std::string& name) const {
        return P("") + name;
    }

    // Names as the folder holds them, exactly (lone surrogates and bytes that are not UTF-8).
    static std::u16string NameOf(const fs::path& path) {
#ifdef _WIN32
        const std::wstring wide = path.filename().wstring();
        return std::u16string(wide.begin(), wide.end());
#else
        return BytesToUtf16(path.filename().string());
#endif
    }

    Snapshot Take() const {
        Snapshot snap;
        for (const auto& entry : fs::directory_iterator(Host(""))) {
            const std::u16string name16 = NameOf(entry.path());
            std::string name;
            NameFromUtf16(name16, &name);
            const fs::file_status st = fs::symlink_status(entry.path());
            std::string what;
            if (fs::is_symlink(st)) {
                what = "link to " + fs::read_symlink(entry.path()).string();
            } else if (fs::is_regular_file(st)) {
                const Bytes bytes = ReadFileBytes(Dir.Path(name16));
                what = "file " + std::string(bytes.begin(), bytes.end());
            } else {
                what = "kind " + std::to_string(static_cast<int>(st.type()));
            }
            snap[name] = what;
        }
        return snap;
    }

    // A stand-in program image: "MZ", bytes around a base slot that says "no patch".
    Bytes Stub() const {
        Bytes stub = RandomBytes(3000, 9);
        stub[0] = 'M';
        stub[1] = 'Z';
        std::copy(druv::kSlotMarker, druv::kSlotMarker + druv::kSlotMarkerSize,
                  stub.begin() + 1000);
        for (unsigned i = 0; i < 8; ++i) stub[1016 + i] = 0xFF;
        return stub;
    }

    // a, b, the patch p between them, a packed program prog.exe and its image stub.exe.
    void MakeFiles() {
        const Bytes a = RandomBytes(5000, 4);
        Bytes b = a;
        for (std::size_t i = 100; i < 1500; ++i) b[i] ^= 0x33;
        WriteFileBytes(U("a"), a);
        WriteFileBytes(U("b"), b);
        WriteFileBytes(U("stub.exe"), Stub());
        ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
        ASSERT_EQ(Druv({"pack", P("p"), "-o", P("prog.exe"), "--stub", P("stub.exe")}).Code,
                  cli::kExitOk);
    }

    ScratchDir Dir;
};

bool IsRoot() {
#ifdef _WIN32
    return false;
#else
    return geteuid() == 0;
#endif
}

TEST_F(Hardening, RefusalsAreOneLineAndChangeNothingOnDisk) {
    MakeFiles();
    const Bytes patch = ReadFileBytes(U("p"));
    // The trailer and the end opcode are gone.
    WriteFileBytes(U("cut"), Bytes(patch.begin(), patch.end() - druv::kTrailerSize - 3));
    WriteFileBytes(U("notmz.exe"), Bytes(3000, 'x'));
    // A program whose slot points one byte short of its patch.
    Bytes offByOne = ReadFileBytes(U("prog.exe"));
    offByOne[1016] = static_cast<unsigned char>(offByOne[1016] - 1);
    WriteFileBytes(U("off.exe"), offByOne);
    fs::create_hard_link(Host("a"), Host("a-link"));
    fs::create_hard_link(Host("p"), Host("p-link"));
    fs::create_directory(Host("folder"));

    enum Needs { kAny, kPosix, kRoot, kWindows };
    struct Case {
        const char* What;
        Needs Requires;
        std::function<void()> Setup;
        std::vector<std::string> Args;
        int Code;
        std::string Message;  // in the error line
    };
    const std::vector<Case> cases = {
        {"output is a device node",
         kRoot,
         [&] {
#ifndef _WIN32
             ASSERT_EQ(mknod(Host("mynull").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
#endif
         },
         {"create", P("a"), P("b"), "-o", P("mynull")},
         cli::kExitFailed,
         "mynull: is a device, not a regular file"},
        {"output is a FIFO",
         kPosix,
         [&] {
#ifndef _WIN32
             ASSERT_EQ(mkfifo(Host("fifo").c_str(), 0666), 0);
#endif
         },
         {"create", P("a"), P("b"), "-o", P("fifo")},
         cli::kExitFailed,
         "fifo: is a FIFO or pipe, not a regular file"},
        {"output is the NUL device",
         kWindows,
         [] {},
         {"create", P("a"), P("b"), "-o", "NUL"},
         cli::kExitFailed,
         "NUL: is a device, not a regular file"},
        {"output is a folder",
         kAny,
         [] {},
         {"extract", P("prog.exe"), "-o", P("folder")},
         cli::kExitFailed,
         "folder: is a folder"},
        {"info of a FIFO",
         kPosix,
         [] {},
         {"info", P("fifo")},
         cli::kExitFailed,
         "fifo: is a FIFO or pipe"},
        {"verify against a FIFO",
         kPosix,
         [] {},
         {"verify", P("p"), P("fifo")},
         cli::kExitFailed,
         "fifo: is a FIFO or pipe"},
        {"apply to a FIFO",
         kPosix,
         [] {},
         {"apply", P("fifo"), P("a")},
         cli::kExitFailed,
         "fifo: is a FIFO or pipe"},
        {"create from a FIFO",
         kPosix,
         [] {},
         {"create", P("fifo"), P("b"), "-o", P("new")},
         cli::kExitFailed,
         "fifo: is a FIFO or pipe"},
        {"description from a FIFO",
         kPosix,
         [] {},
         {"create", P("a"), P("b"), "-o", P("new"), "--description", P("fifo")},
         cli::kExitFailed,
         "fifo: is a FIFO or pipe"},
        {"create from a device",
         kPosix,
         [] {},
         {"create", P("a"), "/dev/urandom", "-o", P("new")},
         cli::kExitFailed,
         "/dev/urandom: is a device, not a regular file"},
        {"apply to a device",
         kPosix,
         [] {},
         {"apply", P("p"), "/dev/null"},
         cli::kExitFailed,
         "/dev/null: is a device, not a regular file"},
        {"create over an input",
         kAny,
         [] {},
         {"create", P("a"), P("b"), "-o", P("a")},
         cli::kExitFailed,
         "a: is also an input"},
        {"create over an input's hard link",
         kAny,
         [] {},
         {"create", P("a"), P("b"), "-o", P("a-link")},
         cli::kExitFailed,
         "a-link: is also an input"},
        {"pack over its patch",
         kAny,
         [] {},
         {"pack", P("p"), "-o", P("p-link"), "--stub", P("stub.exe")},
         cli::kExitFailed,
         "p-link: is also an input"},
        {"pack over its image",
         kAny,
         [] {},
         {"pack", P("p"), "-o", P("stub.exe"), "--stub", P("stub.exe")},
         cli::kExitFailed,
         "stub.exe: is also an input"},
        {"extract over the program",
         kAny,
         [] {},
         {"extract", P("prog.exe"), "-o", P("prog.exe")},
         cli::kExitFailed,
         "prog.exe: is also an input"},
        {"apply a patch to itself",
         kAny,
         [] {},
         {"apply", P("p"), P("p-link")},
         cli::kExitFailed,
         "p-link: is the patch itself"},
        {"verify with a truncated patch",
         kAny,
         [] {},
         {"verify", P("cut"), P("a")},
         cli::kExitFailed,
         "cut: the patch is damaged: record 2: the record stream ends without the end opcode"},
        {"info of a truncated patch",
         kAny,
         [] {},
         {"info", P("cut")},
         cli::kExitFailed,
         "cut: the record stream ends without the end opcode"},
        {"apply a truncated patch",
         kAny,
         [] {},
         {"apply", P("cut"), P("a")},
         cli::kExitFailed,
         "cut: the patch is damaged: record 2: the record stream ends without the end opcode"},
        {"pack a truncated patch",
         kAny,
         [] {},
         {"pack", P("cut"), "-o", P("new.exe"), "--stub", P("stub.exe")},
         cli::kExitFailed,
         "cut: the patch is damaged: record 2: the record stream ends without the end opcode"},
        {"pack with an image that is no program",
         kAny,
         [] {},
         {"pack", P("p"), "-o", P("new.exe"), "--stub", P("notmz.exe")},
         cli::kExitFailed,
         "notmz.exe: does not start as a Windows program"},
        {"extract with a slot off by one",
         kAny,
         [] {},
         {"extract", P("off.exe"), "-o", P("new")},
         cli::kExitFailed,
         "off.exe: not a DRUV patch"},
        {"extract from no program",
         kAny,
         [] {},
         {"extract", P("a"), "-o", P("new")},
         cli::kExitFailed,
         "a: does not start as a Windows program"},
        {"a negative --base",
         kAny,
         [] {},
         {"info", P("p"), "--base", "-1"},
         cli::kExitUsage,
         "--base needs a byte offset"},
        {"a --base that is no number",
         kAny,
         [] {},
         {"verify", P("p"), P("a"), "--base", "x1"},
         cli::kExitUsage,
         "--base needs a byte offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
#ifdef _WIN32
        if (c.Requires != kAny && c.Requires != kWindows) continue;  // no FIFOs or device nodes
#else
        if (c.Requires == kWindows) continue;
#endif
        if (c.Requires == kRoot && !IsRoot()) {
            std::printf("[ SKIPPED  ] %s: making a device node needs root\n", c.What);
            continue;
        }
        c.Setup();
        const Snapshot before = Take();
        const Outcome o = Druv(c.Args);
        EXPECT_EQ(o.Code, c.Code) << o.Err;
        EXPECT_EQ(o.Err.rfind("druv: ", 0), 0u) << o.Err;
        const std::string firstLine = o.Err.substr(0, o.Err.find('\n') + 1);
        EXPECT_NE(firstLine.find(c.Message), std::string::npos) << o.Err;
        if (c.Code == cli::kExitFailed) {
            EXPECT_EQ(o.Err, firstLine) << "more than one line";
        }
        EXPECT_EQ(Take(), before);
    }
}

TEST_F(Hardening, SystemCausesAreInTheErrorLine) {
    WriteFileBytes(U("a"), Bytes{1, 2, 3});
    const Outcome missing = Druv({"create", P("a"), P("missing"), "-o", P("p")});
    EXPECT_EQ(missing.Code, cli::kExitFailed);
#ifdef _WIN32
    EXPECT_EQ(missing.Err.rfind("druv: " + P("missing") + ": cannot be opened: ", 0), 0u)
        << missing.Err;
#else
    EXPECT_EQ(missing.Err,
              "druv: " + P("missing") + ": cannot be opened: No such file or directory\n");
#endif
    const Outcome noFolder = Druv({"create", P("a"), P("a"), "-o", P("nowhere\\p")});
    EXPECT_EQ(noFolder.Code, cli::kExitFailed);
    EXPECT_NE(noFolder.Err.find("nowhere\\p: cannot be created: "), std::string::npos)
        << noFolder.Err;
}

// Whether `text` holds something a terminal would obey or cannot show: a byte that is not UTF-8,
// a control character other than the line feed, a C1 control or a bidirectional control.
bool HasRawControl(const std::string& text) {
    if (Utf8ErrorAt(text) != std::string::npos) return true;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += Utf8SequenceAt(text, i, &c);
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return true;
    }
    return false;
}

// Every name and option is taken exactly or refused: each case's exit code, the whole first line
// it prints (a failure prints only that line; a usage error follows it with where the help is), and
// an unchanged folder. A case that succeeds names a piece of what it prints on stdout instead.
TEST_F(Hardening, NamesOptionsAndTextsAreTakenExactlyOrRefused) {
    MakeFiles();
    const Bytes patch = ReadFileBytes(U("p"));
    Bytes at512 = RandomBytes(512, 12);
    PutBytes(at512, patch);
    WriteFileBytes(U("at512"), at512);
    const std::string root = P("");  // the folder, with its separator
    const std::string tooLong = [&] {
        std::string path = root;
        for (int i = 0; i < 2100; ++i) path += "x/";
        return path + "t";
    }();
    // 目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:
    const std::string journalLeft =
        "\xE7\x9B\xAE\xE6\xA0\x87\xE6\x96\x87\xE4\xBB\xB6\xE6\x9C\x89\xE4\xB8\x8A\xE6\xAC\xA1\xE6"
        "\x9C\xAA\xE5\xAE\x8C\xE6\x88\x90\xE7\x9A\x84\xE8\xA1\xA5\xE4\xB8\x81\xE7\x95\x99\xE4\xB8"
        "\x8B\xE7\x9A\x84\xE6\x92\xA4\xE9\x94\x80\xE6\x96\x87\xE4\xBB\xB6\x2C\xE8\xAF\xB7\xE5\x85"
        "\x88\xE7\x94\xA8\xE5\xAE\x83\xE6\x81\xA2\xE5\xA4\x8D\xE5\x8E\x9F\xE6\x96\x87\xE4\xBB\xB6"
        "\x3A\x20";
    const std::string notUtf8 =
        "description is not UTF-8 at byte 4 (counting from 0); save it as UTF-8, or as UTF-16 "
        "with a byte-order mark";

    enum Needs { kAny, kPosix, kWindows };
    struct Case {
        const char* What;
        Needs Requires;
        std::function<void()> Setup;
        std::vector<std::string> Args;
        int Code;
        std::string Said;  // the first line on stderr; on success, a piece of stdout
    };
    const std::vector<Case> cases = {
        // Numbers: decimal, or hexadecimal after 0x; a leading zero is not octal.
        {"--base 0512 is decimal",
         kAny,
         [] {},
         {"info", P("at512"), "--base", "0512"},
         cli::kExitOk,
         "patch at:        byte 512 "},
        {"--base 0x200 is hexadecimal",
         kAny,
         [] {},
         {"info", P("at512"), "--base", "0x200"},
         cli::kExitOk,
         "patch at:        byte 512 "},
        {"--base 0x without digits",
         kAny,
         [] {},
         {"info", P("at512"), "--base", "0x"},
         cli::kExitUsage,
         "druv: --base needs a byte offset of 0 or more, not \"0x\""},
        {"--base with a sign",
         kAny,
         [] {},
         {"info", P("at512"), "--base", "+512"},
         cli::kExitUsage,
         "druv: --base needs a byte offset of 0 or more, not \"+512\""},
        {"--base with a leading space",
         kAny,
         [] {},
         {"info", P("at512"), "--base", " 512"},
         cli::kExitUsage,
         "druv: --base needs a byte offset of 0 or more, not \" 512\""},
        {"--base past 2^63 - 1",
         kAny,
         [] {},
         {"info", P("at512"), "--base", "9223372036854775808"},
         cli::kExitUsage,
         "druv: --base needs a byte offset of 0 or more, not \"9223372036854775808\""},
        // Each option once.
        {"--base twice",
         kAny,
         [] {},
         {"verify", P("p"), P("a"), "--base", "1", "--base", "2"},
         cli::kExitUsage,
         "druv: --base is given more than once"},
        {"-o twice",
         kAny,
         [] {},
         {"create", P("a"), P("b"), "-o", P("x"), "-o", P("y")},
         cli::kExitUsage,
         "druv: -o is given more than once"},
        {"a flag twice",
         kAny,
         [] {},
         {"apply", P("p"), P("a"), "--force", "--force"},
         cli::kExitUsage,
         "druv: --force is given more than once"},
        // Empty names.
        {"--undo \"\"",
         kAny,
         [] {},
         {"apply", P("p"), P("a"), "--undo", ""},
         cli::kExitUsage,
         "druv: --undo is given an empty file name"},
        {"-o \"\"",
         kAny,
         [] {},
         {"create", P("a"), P("b"), "-o", ""},
         cli::kExitUsage,
         "druv: -o is given an empty file name"},
        {"--stub \"\"",
         kAny,
         [] {},
         {"pack", P("p"), "-o", P("x.exe"), "--stub", ""},
         cli::kExitUsage,
         "druv: --stub is given an empty file name"},
        {"an empty FILE", kAny, [] {}, {"info", ""}, cli::kExitUsage, "druv: a file name is empty"},
        // Names that would steer the terminal or break the line are shown escaped.
        {"a line feed and an escape sequence in a name",
         kAny,
         [] {},
         {"info", root + "t\nx\x1B]0;owned\x07\x7F"},
         cli::kExitFailed,
         "druv: " + root + "t\\x0Ax\\x1B]0;owned\\x07\\x7F: cannot be opened"},
        {"a carriage return, C1 control and bidirectional override in a name",
         kAny,
         [] {},
         {"verify", P("p"),
          root + "a\rb\xC2\x9B"
                 "2J\xE2\x80\xAEtxt.exe"},
         cli::kExitFailed,
         "druv: " + root + "a\\x0Db\\u009B2J\\u202Etxt.exe: cannot be opened"},
        {"a name in a usage error",
         kAny,
         [] {},
         {"create", P("a"), P("b"), "-o", P("x"), "--bogus\x1B[2J"},
         cli::kExitUsage,
         "druv: unknown option --bogus\\x1B[2J"},
        // Descriptions: UTF-8 or UTF-16 with a byte-order mark, malformed text refused.
        {"a description that is not UTF-8",
         kAny,
         [&] {
             WriteFileBytes(U("bad8"), Bytes{'b', 'a', 'd', ' ', 0xFF, 'x'});
         },
         {"create", P("a"), P("b"), "-o", P("new"), "--description", P("bad8")},
         cli::kExitFailed,
         "druv: " + P("bad8") + ": " + notUtf8},
        {"a description with a surrogate spelt in UTF-8",
         kAny,
         [&] {
             WriteFileBytes(U("surr8"), Bytes{'a', 'b', 'c', 'd', 0xED, 0xA0, 0x80});
         },
         {"create", P("a"), P("b"), "-o", P("new"), "--description", P("surr8")},
         cli::kExitFailed,
         "druv: " + P("surr8") + ": " + notUtf8},
        {"a UTF-16 description with an unpaired surrogate",
         kAny,
         [&] {
             WriteFileBytes(U("bad16"), Bytes{0xFF, 0xFE, 'h', 0, 0x00, 0xD8, 'i', 0});
         },
         {"create", P("a"), P("b"), "-o", P("new"), "--description", P("bad16")},
         cli::kExitFailed,
         "druv: " + P("bad16") + ": description is not well-formed UTF-16 at byte 4"},
        {"a UTF-16 description cut in the middle of a unit",
         kAny,
         [&] {
             WriteFileBytes(U("odd16"), Bytes{0xFE, 0xFF, 0, 'h', 0});
         },
         {"create", P("a"), P("b"), "-o", P("new"), "--description", P("odd16")},
         cli::kExitFailed,
         "druv: " + P("odd16") + ": description is not well-formed UTF-16 at byte 4"},
        {"a description that would steer the terminal prints escaped, line by line",
         kAny,
         [&] {
             const std::string text = "hello\n\x1B[2Jx\ry\r\n\xE2\x80\xAEz\xC2\x9B\n";
             WriteFileBytes(U("desc"), Bytes(text.begin(), text.end()));
             ASSERT_EQ(
                 Druv({"create", P("a"), P("b"), "-o", P("pd"), "--description", P("desc")}).Code,
                 cli::kExitOk);
         },
         {"info", P("pd")},
         cli::kExitOk,
         "description:\n  hello\n  \\x1B[2Jx\\x0Dy\n  \\u202Ez\\u009B\n"},
        {"a big-endian UTF-16 description",
         kAny,
         [&] {
             WriteFileBytes(U("be16"), Bytes{0xFE, 0xFF, 0, 'h', 0, '\n', 0x4E, 0x2D});
             ASSERT_EQ(
                 Druv({"create", P("a"), P("b"), "-o", P("pb"), "--description", P("be16")}).Code,
                 cli::kExitOk);
         },
         {"info", P("pb")},
         cli::kExitOk,
         "description:\n  h\n  \xE4\xB8\xAD\n"},
        // Names the system cannot be given exactly: on Windows, bytes that are not WTF-8.
        {"a name that is not WTF-8 on Windows",
         kWindows,
         [] {},
         {"info", root + "t\xFF.bin"},
         cli::kExitUsage,
         "druv: " + root + "t\\xFF.bin: the system cannot be given this name exactly"},
        // A name that is not UTF-8 is not replaced: the file with U+FFFD in its place stays unread.
        {"a name with a byte that is not UTF-8",
         kPosix,
         [&] { WriteFileBytes(U("t\xEF\xBF\xBD.bin"), patch); },
         {"info", root + "t\xFF.bin"},
         cli::kExitFailed,
         "druv: " + root + "t\\xFF.bin: cannot be opened: No such file or directory"},
        // Files that report size 0 but hold data.
        {"info of a file under /proc",
         kPosix,
         [] {},
         {"info", "/proc/self/status"},
         cli::kExitFailed,
         "druv: /proc/self/status: reports a size of 0 but holds data"},
        {"create from a file under /proc",
         kPosix,
         [] {},
         {"create", P("a"), "/proc/self/stat", "-o", P("new")},
         cli::kExitFailed,
         "druv: /proc/self/stat: reports a size of 0 but holds data"},
        {"a description under /proc",
         kPosix,
         [] {},
         {"create", P("a"), P("b"), "-o", P("new"), "--description", "/proc/self/cmdline"},
         cli::kExitFailed,
         "druv: /proc/self/cmdline: reports a size of 0 but holds data"},
        // The system's own words for every error.
        {"a dangling link at the journal's name",
         kPosix,
         [&] {
             WriteFileBytes(U("t"), ReadFileBytes(U("a")));
             fs::create_symlink(Host("nowhere"), Host("t.druv-undo"));
         },
         {"apply", P("p"), P("t")},
         cli::kExitFailed,
         "druv: " + P("t") + ": at its journal's name " + P("t.druv-undo") +
             " is a link, not a journal; the journal cannot be written there"},
        // Never read as a journal, so never removed as an incomplete one: the file it reaches
        // stays as it is.
        {"a link to another file at the journal's name",
         kPosix,
         [&] {
             fs::remove(Host("t.druv-undo"));
             WriteFileBytes(U("other"), Bytes{1, 2, 3});
             fs::create_symlink(Host("other"), Host("t.druv-undo"));
         },
         {"verify", P("p"), P("t")},
         cli::kExitOk,
         P("t") + ": at its journal's name " + P("t.druv-undo") +
             " is a link, not a journal; the journal cannot be written there"},
        // Only looked at: neither opened for reading (which would wait for a writer) nor removed.
        {"a FIFO at the journal's name",
         kPosix,
         [&] {
             fs::remove(Host("t.druv-undo"));
#ifndef _WIN32
             ASSERT_EQ(mkfifo(Host("t.druv-undo").c_str(), 0666), 0);
#endif
         },
         {"apply", P("p"), P("t")},
         cli::kExitFailed,
         "druv: " + P("t") + ": at its journal's name " + P("t.druv-undo") +
             " is a FIFO or pipe, not a journal; the journal cannot be written there"},
        {"a folder at the journal's name",
         kAny,
         [&] {
             WriteFileBytes(U("t"), ReadFileBytes(U("a")));
             fs::remove(Host("t.druv-undo"));
             fs::create_directory(Host("t.druv-undo"));
         },
         {"apply", P("p"), P("t")},
         cli::kExitFailed,
         "druv: " + P("t") + ": at its journal's name " + P("t.druv-undo") +
             " is a folder, not a journal; the journal cannot be written there"},
        {"a socket as the target",
         kPosix,
         [&] {
#ifndef _WIN32
             const std::string path = Host("sock").string();
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
#endif
         },
         {"apply", P("p"), P("sock")},
         cli::kExitFailed,
         "druv: " + P("sock") + ": cannot be opened for writing: No such device or address"},
        {"a path over 4,096 bytes",
         kPosix,
         [] {},
         {"apply", P("p"), tooLong},
         cli::kExitFailed,
         "druv: " + tooLong + ": cannot be opened for writing: File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
#ifdef _WIN32
        if (c.Requires == kPosix) continue;
#else
        if (c.Requires == kWindows) continue;
#endif
        c.Setup();
        const Snapshot before = Take();
        const Outcome o = Druv(c.Args);
        EXPECT_EQ(o.Code, c.Code) << o.Err;
        EXPECT_FALSE(HasRawControl(o.Out)) << o.Out;
        EXPECT_FALSE(HasRawControl(o.Err)) << o.Err;
        if (c.Code == cli::kExitOk) {
            EXPECT_NE(o.Out.find(c.Said), std::string::npos) << o.Out;
            EXPECT_EQ(o.Err, "");
        } else {
            const std::string firstLine = o.Err.substr(0, o.Err.find('\n'));
            EXPECT_EQ(firstLine.rfind(c.Said, 0), 0u) << o.Err;
            if (c.Code == cli::kExitFailed) {
                EXPECT_EQ(o.Err, firstLine + "\n") << "more than one line";
            } else {
                EXPECT_EQ(o.Err, firstLine + "\ntry 'druv " + c.Args[0] + " --help'\n");
            }
        }
        EXPECT_EQ(Take(), before);
    }
}

// A name that is not UTF-8 (Linux) or holds lone surrogates (Windows) reaches the file system
// exactly: the file it names is patched and written, and the one with U+FFFD in its place is not.
// A Windows file system that refuses such names (Wine's, which keeps names as UTF-8) must then
// see druv refuse them too, with the twin untouched.
TEST_F(Hardening, NamesThatAreNotUtf8ReachTheFileSystemExactly) {
    MakeFiles();
#ifdef _WIN32
    // Lone surrogates U+DCFF and U+DCFE in WTF-8, as druv's wmain carries them.
    const std::string odd = "t\xED\xB3\xBF.bin";
    const std::string oddOut = "\xED\xB3\xBF\xED\xB3\xBE.druv";
    const std::string shown = "t\\xED\\xB3\\xBF.bin";
    const std::string shownOut = "\\xED\\xB3\\xBF\\xED\\xB3\\xBE.druv";
#else
    const std::string odd = "t\xFF.bin";
    const std::string oddOut = "\xFF\xFE.druv";
    const std::string shown = "t\\xFF.bin";
    const std::string shownOut = "\\xFF\\xFE.druv";
#endif
    const Bytes a = ReadFileBytes(U("a"));
    const Bytes b = ReadFileBytes(U("b"));
    WriteFileBytes(U("t\xEF\xBF\xBD.bin"), a);  // U+FFFD where the odd unit or byte is
    CVELK_File probe;
    const bool taken = probe.Open(cli::U16(Odd(odd)).c_str(), kModeCreate, 0);
    const DWORD refusal = GetLastError();
    probe.Close();
    if (!taken) {
#ifndef _WIN32
        FAIL() << "a Linux file system takes any bytes but / and NUL";
#endif
        std::printf("[ NOTE     ] this file system refuses lone surrogates in names: %s\n",
                    SystemErrorText(refusal).c_str());
        const Snapshot before = Take();
        Outcome o = Druv({"apply", P("p"), Odd(odd)});
        EXPECT_EQ(o.Code, cli::kExitFailed);
        EXPECT_EQ(o.Err.rfind("druv: " + P("") + shown + ": ", 0), 0u) << o.Err;
        o = Druv({"create", P("a"), P("b"), "-o", Odd(oddOut)});
        EXPECT_EQ(o.Code, cli::kExitFailed);
        EXPECT_EQ(o.Err.rfind("druv: " + P("") + shownOut + ": ", 0), 0u) << o.Err;
        EXPECT_EQ(Take(), before);
        return;
    }
    WriteFileBytes(cli::U16(Odd(odd)), a);

    Outcome o = Druv({"apply", P("p"), Odd(odd)});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_EQ(ReadFileBytes(cli::U16(Odd(odd))), b);
    EXPECT_EQ(ReadFileBytes(U("t\xEF\xBF\xBD.bin")), a);
    o = Druv({"verify", P("p"), Odd(odd)});
    EXPECT_EQ(o.Code, cli::kExitPatched);
    CCrc32 crc;
    crc.Update(b.data(), b.size());
    EXPECT_EQ(o.Out, P("") + shown + ": already patched (CRC32 " + cli::Hex32(crc.Value()) + ")\n");

    o = Druv({"create", P("a"), P("b"), "-o", Odd(oddOut)});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_EQ(o.Out.rfind(P("") + shownOut + ": ", 0), 0u) << o.Out;
    EXPECT_EQ(ReadFileBytes(cli::U16(Odd(oddOut))), ReadFileBytes(U("p")));
    std::u16string oddOut16;
    ASSERT_TRUE(NameToUtf16(oddOut, &oddOut16));
    std::vector<std::u16string> names;
    for (const auto& entry : fs::directory_iterator(Host("")))
        names.push_back(NameOf(entry.path()));
    EXPECT_NE(std::find(names.begin(), names.end(), oddOut16), names.end());
    // a b p prog.exe stub.exe, the odd name, its U+FFFD twin, the odd output: nothing else
    EXPECT_EQ(names.size(), 8u);
}

TEST_F(Hardening, TemporaryNamesAreUnpredictableAndNeverFollowLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    MakeFiles();
    WriteFileBytes(U("victim.txt"), Bytes{'k', 'e', 'e', 'p'});
    // The names earlier versions used for their temporaries, planted as links to a victim.
    fs::create_symlink(Host("victim.txt"), Host("out.druv.druv-tmp"));
    fs::create_symlink(Host("victim.txt"), Host("prog2.exe.tmp"));
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("out.druv")}).Code, cli::kExitOk);
    ASSERT_EQ(Druv({"pack", P("p"), "-o", P("prog2.exe"), "--stub", P("stub.exe")}).Code,
              cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("victim.txt")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Host("out.druv.druv-tmp"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Host("prog2.exe.tmp"))));
    EXPECT_EQ(ReadFileBytes(U("out.druv")), ReadFileBytes(U("p")));
    // An output that is a link is replaced by the new file; what it pointed to is left alone.
    fs::create_symlink(Host("victim.txt"), Host("linked-out"));
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("linked-out")}).Code, cli::kExitOk);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(Host("linked-out"))));
    EXPECT_EQ(ReadFileBytes(U("victim.txt")), (Bytes{'k', 'e', 'e', 'p'}));
    std::size_t names = 0;
    for (const auto& entry : fs::directory_iterator(Host(""))) {
        (void)entry;
        ++names;
    }
    // a b p prog.exe stub.exe victim.txt, the two links, out.druv, prog2.exe, linked-out
    EXPECT_EQ(names, 11u);
#endif
}

TEST_F(Hardening, VersionAndCommandHelp) {
    const Outcome version = Druv({"--version"});
    EXPECT_EQ(version.Code, cli::kExitOk);
    EXPECT_EQ(version.Out, std::string("druv ") + DRUV_TEST_VERSION + "\n");
    EXPECT_EQ(Druv({"-V"}).Out, version.Out);
    const Outcome help = Druv({"pack", "--help"});
    EXPECT_EQ(help.Code, cli::kExitOk);
    EXPECT_EQ(help.Out.rfind("usage: druv pack PATCH -o PROGRAM.exe", 0), 0u) << help.Out;
    EXPECT_EQ(help.Out.find("create ORIGINAL"), std::string::npos) << "only the one command";
    EXPECT_EQ(Druv({"help", "extract"}).Out.rfind("usage: druv extract", 0), 0u);
}

#ifndef _WIN32

// Runs the built druv as a child; its exit status and peak resident memory (KiB).
struct Child {
    int Status = 0;
    long PeakKiB = 0;
};

// Its stderr goes to `errPath` when given.
Child RunDruv(const std::vector<std::string>& args, const char* shellPrefix = nullptr,
              const std::function<void(pid_t)>& whileRunning = {}, const char* errPath = nullptr) {
    std::vector<std::string> argv;
    if (shellPrefix != nullptr) {
        std::string command = std::string(shellPrefix) + " exec \"$0\" \"$@\"";
        argv = {"/bin/sh", "-c", command, DRUV_EXE};
    } else {
        argv = {DRUV_EXE};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(errPath == nullptr ? quiet : open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // As from a terminal, whatever the test runner ignores.
        for (const int signo : {SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGPIPE}) signal(signo, SIG_DFL);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    if (whileRunning) whileRunning(pid);
    Child child;
    struct rusage usage {};
    wait4(pid, &child.Status, 0, &usage);
    child.PeakKiB = usage.ru_maxrss;
    return child;
}

bool AnyTemporary(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find("tmp") != std::string::npos) return true;
    }
    return false;
}

// Where the process `pid` stands in the file `path` it has open, from the system's own account
// of its descriptors; -1 while it has no descriptor for it.
std::int64_t PositionIn(pid_t pid, const fs::path& path) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(entry.path(), ec) != path) continue;
        std::FILE* info = std::fopen(
            ("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string())
                .c_str(),
            "r");
        if (info == nullptr) continue;
        long long pos = -1;
        const int got = std::fscanf(info, "pos: %lld", &pos);
        std::fclose(info);
        if (got == 1) return pos;
    }
    return -1;
}

// The real race the input checks are for: create stopped (SIGSTOP) half way through the modified
// file while another program writes it at two places, one already read and one not, or cuts it
// short, then let go on. It fails naming the file and what changed, and leaves no patch and no
// temporary; let go on untouched, the same run makes the patch.
TEST_F(Hardening, CreateRefusesAnInputChangedWhileItWasStopped) {
    constexpr std::int64_t kSize = std::int64_t{128} << 20;  // sparse: read fast, stored small
    MakeSizedFile(U("a"), kSize);
    const fs::path modified = Host("b");
    auto poke = [&](std::int64_t at, unsigned char value) {
        const int fd = open(modified.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, &value, 1, at), 1);
        close(fd);
    };
    const std::string err = Host("err").string();
    enum class Change { kNone, kRewritten, kCutShort };
    const struct {
        const char* Name;
        Change What;
        const char* Said;
    } cases[] = {
        {"untouched", Change::kNone, ""},
        {"two places rewritten", Change::kRewritten, ": changed while it was read\n"},
        {"cut short", Change::kCutShort,
         ": changed while it was read (134,217,728 bytes when its reading began, 1,000 now)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeSizedFile(U("b"), kSize);
        poke(kSize / 2, 0x11);  // a difference, so that the patch has a record
        std::error_code ec;
        fs::remove(Host("p"), ec);
        bool stoppedHalfWay = false;
        const Child child = RunDruv(
            {"create", Host("a").string(), Host("b").string(), "-o", Host("p").string()}, nullptr,
            [&](pid_t pid) {
                for (;;) {
                    kill(pid, SIGSTOP);
                    int status = 0;
                    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return;
                    const std::int64_t at = PositionIn(pid, modified);
                    if (at > 0 && at < kSize - (std::int64_t{8} << 20)) {
                        stoppedHalfWay = true;
                        if (c.What == Change::kRewritten) {
                            poke(10, 0x22);
                            poke(kSize - 10, 0x33);
                        }
                        if (c.What == Change::kCutShort) {
                            EXPECT_EQ(truncate(modified.c_str(), 1000), 0);
                        }
                        kill(pid, SIGCONT);
                        return;
                    }
                    kill(pid, SIGCONT);
                    usleep(500);
                }
            },
            err.c_str());
        ASSERT_TRUE(stoppedHalfWay) << "create was never stopped inside the modified file";
        ASSERT_TRUE(WIFEXITED(child.Status));
        const Bytes said = ReadFileBytes(U("err"));
        const std::string text(said.begin(), said.end());
        if (c.What == Change::kNone) {
            EXPECT_EQ(WEXITSTATUS(child.Status), cli::kExitOk) << text;
            EXPECT_TRUE(fs::exists(Host("p")));
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(child.Status), cli::kExitFailed);
        EXPECT_NE(text.find(modified.string() + c.Said), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(Host("p")));
        EXPECT_FALSE(AnyTemporary(Host("")));
    }
}

TEST_F(Hardening, MemoryStaysBoundedWhateverTheFileSize) {
    // 2 GiB without a byte written: once read whole, or refused with std::bad_alloc.
    constexpr std::int64_t kHuge = std::int64_t{2} << 30;
    MakeSizedFile(U("disc.bin"), kHuge);
    MakeSizedFile(U("big.exe"), std::int64_t{1} << 30);  // starts as a program, has no slot
    {
        CVELK_File f;
        ASSERT_TRUE(f.Open(U("big.exe").c_str(), kModeReadWrite, kShareRead));
        ASSERT_EQ(f.Write("MZ", 2), 2u);
    }
    // What the tool costs when it reads almost nothing, for comparison.
    const Child baseline = RunDruv({"--version"});
    ASSERT_TRUE(WIFEXITED(baseline.Status));
    const struct {
        std::vector<std::string> Args;
    } runs[] = {
        {{"extract", Host("disc.bin").string(), "-o", Host("x").string()}},
        {{"info", Host("disc.bin").string()}},
        {{"extract", Host("big.exe").string(), "-o", Host("x").string()}},
        {{"info", Host("big.exe").string()}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.Args[0] + " " + run.Args[1]);
        const Child child = RunDruv(run.Args);
        ASSERT_TRUE(WIFEXITED(child.Status));
        EXPECT_EQ(WEXITSTATUS(child.Status), cli::kExitFailed);
        std::printf("[ MEMORY   ] %s %s: peak %ld KiB (druv --version: %ld KiB)\n",
                    run.Args[0].c_str(), fs::path(run.Args[1]).filename().c_str(), child.PeakKiB,
                    baseline.PeakKiB);
        EXPECT_LT(child.PeakKiB, baseline.PeakKiB + 4 * 1024);
    }
    EXPECT_FALSE(fs::exists(Host("x")));
}

TEST_F(Hardening, CreateStaysWithin16MiBOnStretchesOfChangesWithNoWideGap) {
    // 40 MiB changed against zeros with no gap that settles the plan: random bytes (an equal one
    // now and then), over which the plans keep differing for megabytes; and runs of 500 bytes one
    // equal byte apart, where they never agree, so that the segment reaches both of its caps
    // (16 MiB, 32768 runs) before it is settled. The planner holds a window of those bytes and
    // reads the rest again: holding them all, it peaked at 25 MiB on the second.
    MakeSizedFile(U("zeros.bin"), std::int64_t{40} << 20);
    WriteFileBytes(U("random.bin"), RandomBytes(std::size_t{40} << 20, 26));
    Bytes apart = RandomBytes(std::size_t{40} << 20, 500);
    for (std::size_t i = 0; i < apart.size(); ++i) {
        if (i % 501 == 500) apart[i] = 0;
        if (i % 501 != 500 && apart[i] == 0) apart[i] = 1;
    }
    WriteFileBytes(U("apart.bin"), apart);
    for (const char* name : {"random.bin", "apart.bin"}) {
        SCOPED_TRACE(name);
        fs::remove(Host("p.druv"));
        // A child of this process starts with its resident memory counted, so druv runs under
        // /usr/bin/time, which is small, and which writes druv's own peak (KiB).
        const std::string peakFile = Host("peak").string();
        const std::string timed =
            "/usr/bin/time -f %M -o '" + peakFile + "' \"$0\" \"$@\"; exit $?;";
        const Child child = RunDruv({"create", Host("zeros.bin").string(), Host(name).string(),
                                     "-o", Host("p.druv").string()},
                                    timed.c_str());
        ASSERT_TRUE(WIFEXITED(child.Status));
        ASSERT_EQ(WEXITSTATUS(child.Status), 0);
        long peakKiB = 0;
        std::FILE* peak = std::fopen(peakFile.c_str(), "r");
        ASSERT_NE(peak, nullptr);
        EXPECT_EQ(std::fscanf(peak, "%ld", &peakKiB), 1);
        std::fclose(peak);
        std::printf("[ MEMORY   ] create of a 40 MiB stretch (%s): peak %ld KiB\n", name, peakKiB);
        EXPECT_GT(peakKiB, 0);
        EXPECT_LE(peakKiB, 16 * 1024);
        // The records read again carry the right bytes.
        fs::copy_file(Host("zeros.bin"), Host("t.bin"), fs::copy_options::overwrite_existing);
        const Child applied =
            RunDruv({"apply", "--no-undo", Host("p.druv").string(), Host("t.bin").string()});
        ASSERT_TRUE(WIFEXITED(applied.Status));
        EXPECT_EQ(WEXITSTATUS(applied.Status), 0);
        EXPECT_TRUE(ReadFileBytes(U("t.bin")) == ReadFileBytes(U(name)));
    }
}

// Whether the process has `path` open (its target, once the run holds it and catches stops).
bool HasOpen(pid_t pid, const fs::path& path) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error) == path) return true;
    }
    return false;
}

// Ctrl-C and SIGTERM stop an apply the safe way, and it then exits as a shell reports a process
// its signal ended: 130 and 143. Here the stop comes in the target's CRC32 check, 3 GiB long.
TEST_F(Hardening, AStoppedApplyExitsWith128AndItsSignal) {
    WriteFileBytes(U("a"), Bytes(4096, 1));
    WriteFileBytes(U("b"), Bytes(4096, 2));
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    MakeSizedFile(U("t"), std::int64_t{3} << 30);
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        bool held = false;
        const Child child =
            RunDruv({"apply", Host("p").string(), Host("t").string()}, nullptr, [&](pid_t pid) {
                for (int i = 0; i < 20000 && !held; ++i) {
                    held = HasOpen(pid, Host("t"));
                    if (!held) usleep(200);
                }
                kill(pid, signo);
            });
        ASSERT_TRUE(held);
        ASSERT_TRUE(WIFEXITED(child.Status)) << "ended by signal " << WTERMSIG(child.Status);
        EXPECT_EQ(WEXITSTATUS(child.Status), 128 + signo);
        EXPECT_EQ(fs::file_size(Host("t")), std::uintmax_t{3} << 30);
        EXPECT_FALSE(fs::exists(Host("t.druv-undo")));
    }
}

TEST_F(Hardening, SignalsAndTheFileSizeLimitLeaveNoTemporary) {
    WriteFileBytes(U("a"), Bytes(4096, 1));
    MakeSizedFile(U("b"), std::int64_t{3} << 30);  // long enough to be caught at work
    {
        CVELK_File f;
        ASSERT_TRUE(f.Open(U("b").c_str(), kModeReadWrite, kShareRead));
        ASSERT_TRUE(f.Seek((std::int64_t{3} << 30) - 1));
        ASSERT_EQ(f.Write("z", 1), 1u);
    }
    const std::vector<std::string> create = {"create", Host("a").string(), Host("b").string(), "-o",
                                             Host("p").string()};
    for (const int signo : {SIGTERM, SIGINT, SIGUSR1, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(signo);
        bool seen = false;
        const Child child = RunDruv(create, nullptr, [&](pid_t pid) {
            // Signalled once its temporary exists, so the handler has something to remove.
            for (int i = 0; i < 20000 && !seen; ++i) {
                seen = AnyTemporary(Host(""));
                if (!seen) usleep(500);
            }
            kill(pid, signo);
        });
        ASSERT_TRUE(seen);
        ASSERT_TRUE(WIFSIGNALED(child.Status)) << "finished before the signal";
        EXPECT_EQ(WTERMSIG(child.Status), signo);
        EXPECT_FALSE(AnyTemporary(Host("")));
        EXPECT_FALSE(fs::exists(Host("p")));
    }
    // A 1 MiB limit on written files: the write fails (SIGXFSZ is not fatal) and is reported.
    std::vector<std::string> big = {"create",           "--no-crc", Host("a").string(),
                                    Host("b").string(), "-o",       Host("p").string()};
    WriteFileBytes(U("b"), RandomBytes(4 << 20, 5));
    const std::string err =
        (fs::temp_directory_path() / ("druv-err-" + std::to_string(getpid()))).string();
    const Child limited = RunDruv(big, "ulimit -f 1024;", {}, err.c_str());
    ASSERT_TRUE(WIFEXITED(limited.Status)) << "killed by signal " << WTERMSIG(limited.Status);
    EXPECT_EQ(WEXITSTATUS(limited.Status), cli::kExitFailed);
    const Bytes said = ReadFileBytes(Utf8ToUtf16(err));
    fs::remove(err);
    EXPECT_EQ(std::string(said.begin(), said.end()),
              "druv: " + Host("p").string() + ": cannot be written: File too large\n");
    EXPECT_FALSE(AnyTemporary(Host("")));

    // apply under the same limit: the target cannot be given its size; it is left as it was and
    // no journal stays.
    std::vector<std::string> grow = big;
    grow.back() = Host("grow").string();
    ASSERT_TRUE(WIFEXITED(RunDruv(grow).Status));
    WriteFileBytes(U("t"), Bytes(4096, 1));
    const Child applied = RunDruv({"apply", Host("grow").string(), Host("t").string()},
                                  "ulimit -f 1024;", {}, err.c_str());
    ASSERT_TRUE(WIFEXITED(applied.Status)) << "killed by signal " << WTERMSIG(applied.Status);
    EXPECT_EQ(WEXITSTATUS(applied.Status), cli::kExitFailed);
    const Bytes applySaid = ReadFileBytes(Utf8ToUtf16(err));
    fs::remove(err);
    EXPECT_NE(std::string(applySaid.begin(), applySaid.end()).find("File too large"),
              std::string::npos)
        << std::string(applySaid.begin(), applySaid.end());
    EXPECT_EQ(ReadFileBytes(U("t")), Bytes(4096, 1));
    EXPECT_FALSE(fs::exists(Host("t.druv-undo")));
    EXPECT_FALSE(fs::exists(Host("p")));
}

TEST_F(Hardening, AFullDiskIsReportedInTheSystemsWords) {
    if (!IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::create_directory(Host("full"));
    const SmallVolume volume(Host("full"), "256k");
    if (!volume.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    WriteFileBytes(U("a"), Bytes(4096, 1));
    WriteFileBytes(U("b"), RandomBytes(1 << 20, 6));
    const Outcome o = Druv({"create", P("a"), P("b"), "-o", P("full\\p")});
    const bool empty = fs::is_empty(Host("full"));
    EXPECT_EQ(o.Code, cli::kExitFailed);
    EXPECT_EQ(o.Err, "druv: " + P("full\\p") + ": cannot be written: No space left on device\n");
    EXPECT_TRUE(empty) << "the temporary was left on the full disk";
}

// A sparse target on a volume that fills while the records are written: the rollback writes only
// where the run wrote, so it needs no room the run did not take; the target is the original again
// and the run says so, with no journal left.
TEST_F(Hardening, ARollbackOnAFullVolumeOfASparseTargetSaysTheOriginalIsBack) {
    if (!IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::create_directory(Host("full"));
    const SmallVolume volume(Host("full"), "2m");
    if (!volume.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    // 32 MiB of holes; a record every 8 KiB wants 16 MiB of pages.
    constexpr std::int64_t kSize = 32 << 20;
    PatchBuilder patch;
    patch.Header(kSize).Position(0, {1});
    for (int i = 1; i < 4096; ++i) patch.Advance(8192, {1});
    WriteFileBytes(U("p"), patch.End().Data);
    const int fd = ::open((Host("full") / "t").c_str(), O_CREAT | O_WRONLY, 0644);
    const bool sized = fd >= 0 && ::ftruncate(fd, kSize) == 0;
    if (fd >= 0) ::close(fd);
    const Outcome o = Druv({"apply", P("p"), P("full\\t")});
    const Bytes after = ReadFileBytes(U("full\\t"));
    const bool journalLeft = fs::exists(Host("full") / "t.druv-undo");
    ASSERT_TRUE(sized);
    EXPECT_EQ(o.Code, cli::kExitFailed);
    EXPECT_NE(o.Err.find("No space left on device"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("; the target is unchanged (restored from its journal)"),
              std::string::npos)
        << o.Err;
    EXPECT_EQ(o.Err.find("failed too"), std::string::npos) << o.Err;
    EXPECT_TRUE(after == Bytes(kSize, 0));
    EXPECT_FALSE(journalLeft);
}

#endif  // !_WIN32

}  // namespace

namespace {

#ifdef _WIN32
constexpr DWORD kReadFault = 23;  // ERROR_CRC: what a sector that cannot be read gives
#else
constexpr DWORD kReadFault = ERROR_WRITE_FAULT;  // this system's EIO
#endif

// The system's files, with the patch's own reads (and only those) through `seam`.
class PatchThroughSeam : public CFileEffects {
  public:
    PatchThroughSeam(CScriptedFiles& seam, std::u16string patch)
        : Seam(seam), Patch(std::move(patch)) {}
    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override {
        return (path == Patch ? static_cast<CFileEffects&>(Seam) : SystemFileEffects())
            .Open(path, mode, share);
    }
    bool Remove(const char16_t* path) override { return SystemFileEffects().Remove(path); }
    bool Rename(const char16_t* from, const char16_t* to) override {
        return SystemFileEffects().Rename(from, to);
    }
    bool RemoveHeld(CVELK_IFile& file, const char16_t* path) override {
        return SystemFileEffects().RemoveHeld(file, path);
    }

  private:
    CScriptedFiles& Seam;
    std::u16string Patch;
};

}  // namespace

// A read of the patch that fails (EIO) is no fault of its bytes: at every read the check, the
// apply and the inspection make of a patch of several blocks, the engine says kPatchNotRead with
// the system's code (never a bad header, record or trailer), the tool words it "cannot be read:"
// with the system's words, the program keeps the text of the step, and the target is untouched.
TEST_F(Hardening, AFailedReadOfThePatchIsNamedAsOne) {
    // Every byte of 3 MiB changed: a patch of more than two of the check's 1 MiB blocks.
    const Bytes a = RandomBytes(3 << 20, 61);
    const Bytes b = RandomBytes(3 << 20, 62);
    WriteFileBytes(U("a"), a);
    WriteFileBytes(U("b"), b);
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    ASSERT_GT(FileSizeOf(U("p")), std::int64_t{2} << 20);
    const std::string cause = "cannot be read: " + SystemErrorText(kReadFault);
#ifndef _WIN32
    EXPECT_NE(cause.find("Input/output error"), std::string::npos) << cause;
#endif

    // The check every command makes, and the tool's words for it.
    int reads = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("check, read " + std::to_string(n));
        CScriptedFiles seam;
        seam.FailAt(Effect::kRead, n, kReadFault);
        auto patch = seam.Open(U("p").c_str(), kModeRead, kShareRead);
        ASSERT_TRUE(patch);
        druv::PatchCheck check(*patch, 0);
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        druv::CheckResult status = check.ReadHeader();
        if (status) status = check.Walk(buffer.get());
        if (status) {
            reads = n - 1;
            break;
        }
        ASSERT_EQ(status.Status, druv::CheckStatus::kNotRead);
        EXPECT_EQ(status.SystemError, kReadFault);
        testing::internal::CaptureStderr();
        cli::ReportCheckFailure(check, status, P("p"));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(cause), std::string::npos) << said;
        EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
    }
    EXPECT_GE(reads, 4) << "the header's block, two more, the tail";

    // The apply, through the tool's engine call and the program's text: every read of the patch
    // that a whole run makes, failed in turn. A look that only asks whether the patch is the
    // target's journal may pass over one; the run's own reads then meet none.
    const std::u16string target = U("t");
    const std::u16string patchPath = U("p");
    auto apply = [&](int failAt, int* patchReads) {
        WriteFileBytes(target, a);
        CScriptedFiles seam;
        if (failAt > 0) seam.FailAt(Effect::kRead, failAt, kReadFault);
        PatchThroughSeam files(seam, patchPath);
        druv::ApplyJob job;
        job.PatchPath = patchPath.c_str();
        job.TargetPath = target.c_str();
        job.CheckCrc = true;
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        const druv::ApplyOutcome out = druv::ApplyToTarget(files, job, nullptr, buffer.get());
        if (patchReads != nullptr) *patchReads = seam.Calls(Effect::kRead);
        return out;
    };
    int applyReads = 0;
    ASSERT_EQ(apply(0, &applyReads).Status, druv::ApplyStatus::kOk);
    int failed = 0;
    for (int n = 1; n <= applyReads; ++n) {
        SCOPED_TRACE("apply, read " + std::to_string(n));
        const druv::ApplyOutcome out = apply(n, nullptr);
        if (out.Status == druv::ApplyStatus::kOk) {
            EXPECT_EQ(ReadFileBytes(target), b);
            continue;
        }
        ++failed;
        ASSERT_EQ(out.Status, druv::ApplyStatus::kPatchNotRead);
        EXPECT_EQ(out.SystemError, kReadFault);
        EXPECT_EQ(ReadFileBytes(target), a);
        EXPECT_NE(cli::DescribeApplyFailure(out, P("t")).Cause.find(cause), std::string::npos);
        const std::u16string text = CDruvPatcher::OutcomeText(out);
        EXPECT_TRUE(text.find(u"补丁文件已损坏") != std::u16string::npos ||
                    text == u"非法的DRUV补丁文件")
            << Utf16ToUtf8(text);
    }
    EXPECT_GE(failed, reads) << "the writing reads the patch again";

    // The inspection's walk.
    for (int n = 1; n <= reads; ++n) {
        SCOPED_TRACE("summary, read " + std::to_string(n));
        CScriptedFiles seam;
        seam.FailAt(Effect::kRead, n, kReadFault);
        auto patch = seam.Open(U("p").c_str(), kModeRead, kShareRead);
        druv::Header header{};
        druv::HeaderStatus headerStatus{};
        druv::RecordSummary summary;
        const druv::CheckResult walk =
            druv::SummarizeRecords(*patch, 0, &header, &headerStatus, &summary);
        if (walk) break;
        EXPECT_EQ(walk.Status, druv::CheckStatus::kNotRead);
        EXPECT_EQ(walk.SystemError, kReadFault);
    }
}
