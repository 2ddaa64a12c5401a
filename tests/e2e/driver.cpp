// Drives the real patch program as a user would: starts it, reads its windows, presses buttons,
// types into the file chooser, and checks the target files and every text it shows.
#include <windows.h>

#include <commctrl.h>
#include <dlgs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/resource.h"
#include "file/crc32.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_pack.h"
#include "patch/druv_recovery.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "tests/e2e/window_driver.h"
#include "tests/patch_builder.h"

namespace {

const std::u16string kCaption = u"DRUV补丁程序 3.0.2010.11250";
const std::u16string kRecoverQuestion =
    u"上次打补丁没有完成,目标文件只改了一部分。\n要先恢复原文件吗?";

// ---- patches ----

std::uint32_t Crc32(const Bytes& bytes) {
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size());
    return crc.Value();
}

struct Record {
    std::uint64_t Position;
    Bytes Data;
};

// A DRUV 3.0 patch as the program carries it: header, records by absolute position, end opcode,
// description. `truncateAt` cuts the record stream that many bytes after its start (0: whole).
Bytes MakePatch(std::int64_t resultSize, std::uint32_t crc, const std::vector<Record>& records,
                const std::u16string& description, std::size_t truncateAt = 0) {
    PatchBuilder patch;
    patch.Header(resultSize, crc);
    for (const Record& r : records) patch.Position(r.Position, r.Data);
    patch.End();
    if (truncateAt != 0) {
        patch.Data.resize(druv::kHeaderSize + truncateAt);
    } else {
        patch.DescriptionHere().Description(description);
    }
    return patch.Data;
}

// What the applier makes of `original`: resized, then each record written in order.
Bytes Patched(Bytes original, std::int64_t resultSize, const std::vector<Record>& records) {
    original.resize(static_cast<std::size_t>(resultSize));
    for (const Record& r : records) {
        if (original.size() < r.Position + r.Data.size())
            original.resize(r.Position + r.Data.size());
        std::copy(r.Data.begin(), r.Data.end(),
                  original.begin() + static_cast<std::ptrdiff_t>(r.Position));
    }
    return original;
}

// ---- windows of the program ----

// The patch program's dialogs: its main dialog (which counts while hidden too), the file chooser
// and message boxes.
struct ProgramWindows {
    enum class Kind { kMain, kChooser, kBox };
    static Kind KindOf(HWND h) {
        if (GetDlgItem(h, IDC_DESCRIPTION) != nullptr && GetDlgItem(h, IDC_APPLY) != nullptr)
            return Kind::kMain;
        if (GetDlgItem(h, cmb13) != nullptr || GetDlgItem(h, edt1) != nullptr)
            return Kind::kChooser;
        return Kind::kBox;
    }
    static bool SeenHidden(Kind kind) { return kind == Kind::kMain; }
};
using Kind = ProgramWindows::Kind;

// A packed pausing build, started with the suffix of the events it waits on.
struct PausingProgram {
    std::u16string Path;
};

class Program : public BasicProgram<ProgramWindows> {
  public:
    explicit Program(const std::u16string& path, const std::u16string& folder = u"")
        : BasicProgram(path, folder) {}
    explicit Program(const PausingProgram& pausing)
        : BasicProgram(pausing.Path, u"", EventSuffix()) {}
};

// Waits for a message box, checks its title, owner and text, and answers with `button`.
void ExpectBox(const Program& p, HWND owner, const std::u16string& text, int button,
               const std::string& what) {
    HWND box = p.WaitFor(Kind::kBox, "box " + what);
    CheckText(TextOf(box), kCaption, what + ": title");
    Check(GetWindow(box, GW_OWNER) == owner, what + ": owner");
    CheckText(BoxText(box), text, what + ": text");
    Check(GetDlgItem(box, button) != nullptr, what + ": has the button " + std::to_string(button));
    Press(box, button);
    p.WaitGone(box, what);
}

// The box of a target that cannot be opened, with the system's cause.
std::u16string OpenFailed(DWORD cause) {
    return u"目标文件打开失败\n" + Utf8ToUtf16(SystemErrorText(cause));
}

// Presses the apply button and waits for the chooser; returns it with its name box's text.
HWND OpenChooser(const Program& p, HWND main, std::u16string* offeredName) {
    Press(main, IDC_APPLY);
    HWND chooser = p.WaitFor(Kind::kChooser, "the file chooser");
    if (offeredName != nullptr) *offeredName = TextOf(ChooserNameBox(chooser));
    return chooser;
}

void ChooseFile(const Program& p, HWND chooser, const std::u16string* typed) {
    if (typed != nullptr) {
        DWORD_PTR done = 0;
        if (!SendPatiently(ChooserNameBox(chooser), WM_SETTEXT, 0,
                           reinterpret_cast<LPARAM>(typed->c_str()), &done)) {
            Fail("the chooser did not take the file name");
        }
    }
    Press(chooser, IDOK);
    p.WaitGone(chooser, "the file chooser");
}

void CancelChooser(const Program& p, HWND chooser) {
    Press(chooser, IDCANCEL);
    p.WaitGone(chooser, "the file chooser");
}

// Ends the program through the exit question and checks the exit code.
void QuitConfirmed(const Program& p, HWND main) {
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    ExpectBox(p, main, u"要退出?", IDOK, "exit question");
    const DWORD code = p.WaitExit();
    Check(code == 2, "exit code after a confirmed exit is 2 (got " + std::to_string(code) + ")");
}

std::u16string InfoText(const char* crcHex, std::int64_t resultSize) {
    return u"补丁版本: VELK-PATCH3.0\r\n目标文件的CRC32验证: " + Utf8ToUtf16(crcHex) +
           u"\r\n打补丁后的文件大小: " + Utf8ToUtf16(std::to_string(resultSize));
}

// ---- scenarios ----

struct Setup {
    const Scratch& Dir;
    std::u16string Stub;     // the program as built, without a patch
    std::u16string Pausing;  // its pausing test build
    std::u16string Extra;    // a folder the caller prepared, for the scenarios that need one

    std::u16string Pack(const Bytes& patch, const std::u16string& name) const {
        return PackInto(Stub, patch, name);
    }
    PausingProgram PackPausing(const Bytes& patch, const std::u16string& name) const {
        if (Pausing.empty()) Fail("no pausing build given");
        return {PackInto(Pausing, patch, name + u"-pausing")};
    }
    std::u16string PackInto(const std::u16string& stub, const Bytes& patch,
                            const std::u16string& name) const {
        const std::u16string patchPath = Dir.Path(name + u".druv");
        WriteBytes(patchPath, patch);
        const std::u16string program = Dir.Path(name + u".exe");
        const druv::PackResult r = druv::PackProgram(stub, patchPath, program);
        if (r.Status != druv::PackStatus::kOk) {
            Fail("packing failed: status " + std::to_string(static_cast<int>(r.Status)) +
                 ", system error " + std::to_string(r.SystemError));
        }
        return program;
    }
};

const std::u16string kDescription =
    u"这是一个测试补丁。\r\n第二行: records at 16 and 100.\r\nThird line, long enough to wrap "
    u"inside the box at its "
    u"width, so that the description box has to break it.";

const std::vector<Record> kRecords = {
    {16, {0xDE, 0xAD, 0xBE, 0xEF}}, {100, {1, 2, 3}}, {4090, {9, 9, 9, 9, 9, 9}}};

// Start-up: caption, description, selection, buttons, information box, close-button box, exit.
void StartAndInformation(const Setup& s) {
    const std::u16string program =
        s.Pack(MakePatch(4096, 0x0ABCDEF1, kRecords, kDescription), u"info");
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    CheckText(TextOf(main), kCaption, "dialog caption");
    HWND description = GetDlgItem(main, IDC_DESCRIPTION);
    CheckText(TextOf(description), kDescription, "description box");
    // The program posts its EM_SETSEL; a sent EM_GETSEL may overtake it, so ask until it landed.
    Check(Eventually([&] {
              DWORD_PTR selection = 1;
              SendPatiently(description, EM_GETSEL, 0, 0, &selection);
              return selection == 0;
          }),
          "nothing selected, caret before the first character");
    Check((GetWindowLongW(description, GWL_STYLE) & ES_READONLY) != 0,
          "description box is read-only");
    CheckText(TextOf(GetDlgItem(main, IDC_INFO)), u"补丁信息", "information button");
    CheckText(TextOf(GetDlgItem(main, IDC_APPLY)), u"打补丁", "apply button");
    Check(!IsWindowVisible(GetDlgItem(main, IDC_CLOSE)), "close button hidden");

    Press(main, IDC_INFO);
    ExpectBox(p, main, InfoText("0ABCDEF1", 4096), IDOK, "information");

    Press(main, IDC_CLOSE);
    ExpectBox(p, nullptr, kCaption, IDOK, "close-button box");

    QuitConfirmed(p, main);
}

// A patch without an expected CRC32: "无" in the information, no prompt, target patched.
void ApplyWithoutCrc(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"nocrc");
    const Bytes original = Pattern(5000, 1);  // longer than the result: truncated
    const std::u16string target = s.Dir.Path(u"disc.bin");
    WriteBytes(target, original);

    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    Press(main, IDC_INFO);
    ExpectBox(p, main, InfoText("无", 4096), IDOK, "information without CRC32");

    std::u16string offered;
    HWND chooser = OpenChooser(p, main, &offered);
    CheckText(offered, u"", "first run offers no file name");
    ChooseFile(p, chooser, &target);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome");
    Check(ReadBytes(target) == Patched(original, 4096, kRecords), "target patched byte for byte");

    Press(main, IDC_INFO);
    ExpectBox(p, main, InfoText("无", 4096), IDOK, "information unchanged after patching");
    QuitConfirmed(p, main);
}

// Expected CRC32 equal: no prompt. Different: No leaves the target, Yes patches it.
void ApplyWithCrc(const Setup& s) {
    const Bytes original = Pattern(3000, 2);  // shorter than the result: grown
    const std::u16string program =
        s.Pack(MakePatch(4096, Crc32(original), kRecords, kDescription), u"crc");
    const std::u16string good = s.Dir.Path(u"good.bin");
    const std::u16string other = s.Dir.Path(u"other.bin");
    const Bytes otherBytes = Pattern(3000, 3);
    WriteBytes(good, original);
    WriteBytes(other, otherBytes);

    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");

    ChooseFile(p, OpenChooser(p, main, nullptr), &good);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome with matching CRC32");
    Check(ReadBytes(good) == Patched(original, 4096, kRecords),
          "matching target patched byte for byte");

    ChooseFile(p, OpenChooser(p, main, nullptr), &other);
    ExpectBox(p, main, u"目标文件没有通过CRC32验证，要继续打补丁吗?", IDNO,
              "CRC32 prompt answered No");
    Check(p.Windows(Kind::kBox).empty(), "nothing more after No");
    Check(ReadBytes(other) == otherBytes, "target unchanged after No");

    ChooseFile(p, OpenChooser(p, main, nullptr), &other);
    ExpectBox(p, main, u"目标文件没有通过CRC32验证，要继续打补丁吗?", IDYES,
              "CRC32 prompt answered Yes");
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome after Yes");
    Check(ReadBytes(other) == Patched(otherBytes, 4096, kRecords), "target patched after Yes");

    // The patched file no longer has the expected CRC32, so patching it again asks first.
    ChooseFile(p, OpenChooser(p, main, nullptr), &good);
    ExpectBox(p, main, u"目标文件没有通过CRC32验证，要继续打补丁吗?", IDNO,
              "second patching of the same file");
    QuitConfirmed(p, main);
}

// A cancelled chooser shows nothing and changes nothing; a second apply command meanwhile is
// ignored while the main dialog stays usable.
void CancelledChooser(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"cancel");
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    HWND chooser = OpenChooser(p, main, nullptr);

    // Posted messages arrive in order: once the information box is up, the second apply
    // command has been handled.
    Press(main, IDC_APPLY);
    Press(main, IDC_INFO);
    HWND info = p.WaitFor(Kind::kBox, "information while choosing");
    Check(p.Windows(Kind::kChooser).size() == 1, "a second apply command opens no second chooser");
    Press(info, IDOK);
    p.WaitGone(info, "information");

    CancelChooser(p, chooser);
    Check(p.Windows(Kind::kBox).empty() && p.Windows(Kind::kChooser).empty(),
          "nothing shown after cancel");
    std::u16string offered;
    CancelChooser(p, OpenChooser(p, main, &offered));
    CheckText(offered, u"", "a cancelled run leaves no file name to offer");
    QuitConfirmed(p, main);
}

// The target does not exist: with an expected CRC32 the prompt comes first, then the
// applier cannot open it; without one the message comes at once. No file is created.
void MissingTarget(const Setup& s) {
    const std::u16string missing = s.Dir.Path(u"no-such-file.bin");
    {
        const std::u16string program =
            s.Pack(MakePatch(4096, 0x12345678, kRecords, kDescription), u"miss1");
        Program p(program);
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &missing);
        ExpectBox(p, main, u"目标文件没有通过CRC32验证，要继续打补丁吗?", IDYES,
                  "prompt for a missing file");
        ExpectBox(p, main, OpenFailed(ERROR_FILE_NOT_FOUND), IDOK, "missing target");
        Check(!Exists(missing), "no file created");
        QuitConfirmed(p, main);
    }
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"miss2");
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &missing);
    ExpectBox(p, main, OpenFailed(ERROR_FILE_NOT_FOUND), IDOK, "missing target without CRC32");
    Check(!Exists(missing), "no file created");
    QuitConfirmed(p, main);
}

// A patch cut inside a record's data reports the stage and leaves the target as it was.
void DamagedPatch(const Setup& s) {
    // Record 1 is 1+8+2+4 = 15 bytes; record 2 starts at 15, its data at 26; cut inside it.
    const std::u16string program =
        s.Pack(MakePatch(4096, 0, kRecords, kDescription, 27), u"damaged");
    const std::u16string target = s.Dir.Path(u"target.bin");
    const Bytes original = Pattern(3000, 4);
    WriteBytes(target, original);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    CheckText(TextOf(GetDlgItem(main, IDC_DESCRIPTION)), u"", "no description");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"打补丁失败\n补丁文件已损坏(8)", IDOK, "damaged patch");
    Check(ReadBytes(target) == original, "target untouched");
    QuitConfirmed(p, main);
}

// The next run offers the folder and name of the last confirmed choice: confirming the offered
// name as it stands patches the same file, although the program runs in another folder.
void RemembersLastChoice(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"remember");
    const std::u16string target = s.Dir.Dir(u"images") + u"\\disc.iso";
    const Bytes original = Pattern(4096, 5);
    WriteBytes(target, original);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"打补丁成功", IDOK, "first outcome");

    WriteBytes(target, original);
    std::u16string offered;
    HWND chooser = OpenChooser(p, main, &offered);
    CheckText(offered, u"disc.iso", "second run offers the last file name");
    ChooseFile(p, chooser, nullptr);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome in the remembered folder");
    Check(ReadBytes(target) == Patched(original, 4096, kRecords),
          "the remembered file was patched");
    QuitConfirmed(p, main);
}

// Esc asks first: Cancel keeps the dialog, OK ends the program with exit code 2.
void EscapeKey(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"esc");
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    HWND description = GetDlgItem(main, IDC_DESCRIPTION);
    // Enter in the description box starts nothing.
    PostMessageW(description, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(description, WM_KEYUP, VK_RETURN, 0);
    PostMessageW(description, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(description, WM_KEYUP, VK_ESCAPE, 0);
    ExpectBox(p, main, u"要退出?", IDCANCEL, "exit question on Esc, Cancel");
    Check(p.Running() && IsWindowVisible(main), "the dialog stays after Cancel");
    CheckText(TextOf(description), kDescription, "Enter and Esc left the description as it was");
    PostMessageW(description, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(description, WM_KEYUP, VK_ESCAPE, 0);
    ExpectBox(p, main, u"要退出?", IDOK, "exit question on Esc, OK");
    const DWORD code = p.WaitExit();
    Check(code == 2, "exit code 2 (got " + std::to_string(code) + ")");
}

// The program as built carries no patch: one box, and the dialog is never shown.
void WithoutPatch(const Setup& s) {
    const std::u16string copy = s.Dir.Path(u"bare.exe");
    if (!CopyFileW(AsWide(s.Stub.c_str()), AsWide(copy.c_str()), FALSE))
        Fail("cannot copy the program");
    Program p(copy);
    HWND box = p.WaitFor(Kind::kBox, "the failure box");
    for (HWND main : p.Windows(Kind::kMain)) Check(!IsWindowVisible(main), "main dialog not shown");
    CheckText(TextOf(box), kCaption, "failure box title");
    CheckText(BoxText(box), u"初始化失败", "failure box text");
    Press(box, IDOK);
    const DWORD code = p.WaitExit();
    Check(code == 1,
          "the program ends after the box, exit code 1 (got " + std::to_string(code) + ")");
}

// A copy of the program at a path of exactly `length` units: a folder padded to fit.
std::u16string CopyAtPathLength(const Setup& s, const std::u16string& program, std::size_t length) {
    const std::u16string name = u"\\p.exe";
    const std::size_t fixed = s.Dir.RootPath().size() + 1 + name.size();
    if (length <= fixed || length - fixed > 255) Fail("cannot make a path of that length here");
    const std::u16string folder = s.Dir.Dir(std::u16string(length - fixed, u'x'));
    const std::u16string copy = folder + name;
    if (copy.size() != length) Fail("path length arithmetic");
    if (!CopyFileW(AsWide(program.c_str()), AsWide(copy.c_str()), FALSE))
        Fail("cannot copy to a long path");
    return copy;
}

// The program's own path fits the 260-unit buffer with 259 units. (With 260 units Wine, like
// Windows without long-path support, refuses to start the program at all, so the failure branch
// for a path that does not fit cannot be reached from here.)
void LongProgramPath(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"long");
    Program p(CopyAtPathLength(s, program, 259), s.Dir.RootPath());
    HWND main = p.WaitFor(Kind::kMain, "the main dialog of a program at a 259-unit path");
    CheckText(TextOf(GetDlgItem(main, IDC_DESCRIPTION)), kDescription,
              "description at a 259-unit path");
    Press(main, IDC_INFO);
    ExpectBox(p, main, InfoText("无", 4096), IDOK, "information at a 259-unit path");
    QuitConfirmed(p, main);
}

// `count` bytes of `path` at `position`, read through a 64-bit file position.
Bytes ReadAt(const std::u16string& path, std::uint64_t position, std::size_t count) {
    HANDLE h = CreateFileW(AsWide(path.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot read " + U8(path));
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(position);
    Bytes out(count);
    DWORD done = 0;
    const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                    ReadFile(h, out.data(), static_cast<DWORD>(count), &done, nullptr);
    CloseHandle(h);
    if (!ok || done != count) Fail("short read of " + U8(path) + " at " + std::to_string(position));
    return out;
}

std::int64_t SizeOf(const std::u16string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(AsWide(path.c_str()), GetFileExInfoStandard, &data))
        Fail("cannot stat " + U8(path));
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A small image grown past 4 GiB, with records beyond it: the program's positions, the size it
// shows and the size it sets are 64-bit also in the 32-bit build. Without an expected CRC32 the
// program never reads the (sparse) gigabytes, so this stays quick under emulation.
void BeyondFourGiB(const Setup& s) {
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    constexpr std::int64_t kResultSize = static_cast<std::int64_t>(k4GiB) + 8192;
    const std::vector<Record> records = {
        {16, {0xDE, 0xAD}}, {k4GiB - 2, {1, 2, 3, 4}}, {k4GiB + 4000, {7, 7, 7}}};
    const std::u16string program = s.Pack(MakePatch(kResultSize, 0, records, u"far"), u"far");
    const Bytes original = Pattern(3000, 6);
    const std::u16string target = s.Dir.Path(u"big.img");
    WriteBytes(target, original);

    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    Press(main, 1003);
    ExpectBox(p, main, InfoText("无", kResultSize), IDOK, "information with a size past 4 GiB");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome");
    Check(SizeOf(target) == kResultSize, "the target grew to 4 GiB + 8192 bytes");
    Bytes head = original;
    std::copy(records[0].Data.begin(), records[0].Data.end(), head.begin() + 16);
    Check(ReadAt(target, 0, original.size()) == head, "the first 3000 bytes, patched at 16");
    Check(ReadAt(target, k4GiB - 4, 8) == Bytes({0, 0, 1, 2, 3, 4, 0, 0}),
          "the record across the 4 GiB line");
    Check(ReadAt(target, k4GiB + 3999, 5) == Bytes({0, 7, 7, 7, 0}), "the record past 4 GiB");
    QuitConfirmed(p, main);
}

// ---- runs on their own thread: progress, cancel, recovery ----

// The pausing test build of the program holds a run at each report inside a stage.
const char16_t* const kEventStem = u"druv-e2e";

// A patch of many short records far apart, so that every stage reports several times (every
// 4,096 records; the CRC32 every 4 MiB of the target) and its journal has as many records.
constexpr std::size_t kManyRecords = 10000;
constexpr std::size_t kBigTarget = 9u << 20;

std::vector<Record> ManyRecords() {
    std::vector<Record> records;
    for (std::size_t i = 0; i < kManyRecords; ++i) {
        records.push_back({i * 64 + 5, {static_cast<unsigned char>(i ^ 0x5A)}});
    }
    return records;
}

struct BigRun {
    Bytes Original = Pattern(kBigTarget, 7);
    std::vector<Record> Records = ManyRecords();
    Bytes Result() const {
        return Patched(Original, static_cast<std::int64_t>(kBigTarget), Records);
    }
    Bytes Patch() const {
        return MakePatch(static_cast<std::int64_t>(kBigTarget), Crc32(Original), Records,
                         u"many records");
    }
};

DWORD_PTR ProgressPosition(HWND main) {
    DWORD_PTR position = 0;
    SendPatiently(GetDlgItem(main, IDC_RUN_PROGRESS), PBM_GETPOS, 0, 0, &position);
    return position;
}

// While paused: the stage shown, the bar past `*position` (then updated), the buttons, and the
// window answering at once (a hung one would not).
void LookWhilePaused(HWND main, const std::u16string& stage, DWORD_PTR* position,
                     bool cancelEnabled, const std::string& what) {
    Check(Eventually([&] { return TextOf(GetDlgItem(main, IDC_RUN_STAGE)) == stage; }),
          what + ": the stage reads " + U8(stage));
    Check(Eventually([&] { return ProgressPosition(main) > *position; }),
          what + ": the bar is past " + std::to_string(*position));
    *position = ProgressPosition(main);
    DWORD_PTR answer = 0;
    Check(SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &answer) != 0,
          what + ": the window answers");
    Check(!IsWindowEnabled(GetDlgItem(main, IDC_APPLY)) &&
              !IsWindowEnabled(GetDlgItem(main, IDC_INFO)),
          what + ": the apply and information buttons are disabled");
    Check((IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)) != 0) == cancelEnabled,
          what + (cancelEnabled ? ": 取消 can be pressed" : ": 取消 is disabled"));
}

// The run is over once the apply button is back; the information box then comes as the next box.
void ExpectNoBoxAfterRun(const Program& p, HWND main, const std::string& what) {
    Check(Eventually([&] { return IsWindowEnabled(GetDlgItem(main, IDC_APPLY)) != 0; }),
          what + ": the apply button is back");
    Press(main, IDC_INFO);
    HWND box = p.WaitFor(Kind::kBox, "information after " + what);
    Check(BoxText(box).rfind(u"补丁版本", 0) == 0, what + ": no box of its own");
    Press(box, IDOK);
    p.WaitGone(box, "information");
}

struct Stage {
    const char* Name;
    std::u16string Text;
};
const Stage kStages[] = {
    {"check", u"正在校验CRC32…"}, {"journal", u"正在保存撤销文件…"}, {"writing", u"正在打补丁…"}};
constexpr int kPausesPerStage = 2;

// The bar rises through each stage and the window answers while the run is held there.
void ProgressAndAnswers(const Setup& s) {
    const BigRun big;
    const PausingProgram program = s.PackPausing(big.Patch(), u"progress");
    const std::u16string target = s.Dir.Path(u"image.bin");
    WriteBytes(target, big.Original);
    const Pauses pauses(kEventStem);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    Check(!IsWindowVisible(GetDlgItem(main, IDC_RUN_PROGRESS)), "no progress bar before a run");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    for (const Stage& stage : kStages) {
        DWORD_PTR position = 0;
        for (int i = 1; i <= kPausesPerStage; ++i) {
            const std::string what = std::string(stage.Name) + " pause " + std::to_string(i);
            pauses.WaitPaused(what);
            Check(ClassOf(GetDlgItem(main, IDC_RUN_PROGRESS)) == u"msctls_progress32",
                  what + ": a standard progress bar");
            LookWhilePaused(main, stage.Text, &position, true, what);
            pauses.Resume();
        }
    }
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome");
    Check(ReadBytes(target) == big.Result(), "the target patched byte for byte");
    Check(!Exists(target + u".druv-undo"), "no journal left");
    Check(!IsWindowVisible(GetDlgItem(main, IDC_RUN_PROGRESS)), "the run's row gone after it");
    QuitConfirmed(p, main);
}

// The rollback after a stop during the writing: its own stage and moving bar, 取消 disabled.
void StepThroughRollback(const Pauses& pauses, HWND main, const std::string& what) {
    DWORD_PTR position = 0;
    for (int i = 1; i <= kPausesPerStage; ++i) {
        const std::string where = what + ": rollback pause " + std::to_string(i);
        pauses.WaitPaused(where);
        LookWhilePaused(main, u"正在恢复原文件…", &position, false, where);
        pauses.Resume();
    }
}

// 取消 in each stage: before the writing nothing changed and nothing is said; during it the
// original is put back, with its own moving bar, and the box says so.
void CancelInEachStage(const Setup& s) {
    const BigRun big;
    const PausingProgram program = s.PackPausing(big.Patch(), u"cancelrun");
    const Pauses pauses(kEventStem);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    int n = 0;
    for (const Stage& stage : kStages) {
        const std::string what = std::string("cancel during ") + stage.Name;
        const std::u16string target = s.Dir.Path(u"image" + Utf8ToUtf16(std::to_string(++n)));
        WriteBytes(target, big.Original);
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        // Every stage before this one runs through.
        for (const Stage& before : kStages) {
            if (&before == &stage) break;
            for (int i = 0; i < kPausesPerStage; ++i) {
                pauses.WaitPaused(what);
                pauses.Resume();
            }
        }
        pauses.WaitPaused(what);
        DWORD_PTR position = 0;
        LookWhilePaused(main, stage.Text, &position, true, what);
        Press(main, IDC_RUN_CANCEL);
        Check(Eventually([&] { return !IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)); }),
              what + ": 取消 taken");
        pauses.Resume();
        if (std::string(stage.Name) == "writing") {
            StepThroughRollback(pauses, main, what);
            ExpectBox(p, main, u"已取消打补丁\n目标文件未改变", IDOK, what);
        } else {
            ExpectNoBoxAfterRun(p, main, what);
        }
        Check(ReadBytes(target) == big.Original, what + ": the target as it was, byte for byte");
        Check(!Exists(target + u".druv-undo"), what + ": no journal left");
    }
    QuitConfirmed(p, main);
}

// Closing the window during a run asks 要退出? as always; OK cancels as 取消 would (the writing
// rolled back, and said so), then the program ends.
void CloseInEachStage(const Setup& s) {
    const BigRun big;
    const PausingProgram program = s.PackPausing(big.Patch(), u"closerun");
    int n = 0;
    for (const Stage& stage : kStages) {
        const std::string what = std::string("close during ") + stage.Name;
        const std::u16string target = s.Dir.Path(u"closed" + Utf8ToUtf16(std::to_string(++n)));
        WriteBytes(target, big.Original);
        const Pauses pauses(kEventStem);
        Program p(program);
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        for (const Stage& before : kStages) {
            if (&before == &stage) break;
            for (int i = 0; i < kPausesPerStage; ++i) {
                pauses.WaitPaused(what);
                pauses.Resume();
            }
        }
        pauses.WaitPaused(what);
        PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
        ExpectBox(p, main, u"要退出?", IDOK, what + ": exit question");
        Check(Eventually([&] { return !IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)); }),
              what + ": the run is asked to stop");
        pauses.Resume();
        if (std::string(stage.Name) == "writing") {
            StepThroughRollback(pauses, main, what);
            ExpectBox(p, main, u"已取消打补丁\n目标文件未改变", IDOK, what + ": outcome");
        }
        const DWORD code = p.WaitExit();
        Check(code == 2, what + ": exit code 2 (got " + std::to_string(code) + ")");
        Check(ReadBytes(target) == big.Original, what + ": the target as it was, byte for byte");
        Check(!Exists(target + u".druv-undo"), what + ": no journal left");
    }
}

// Holds a run in a stage at its last report and ends the program there, as a crash or
// a forced end would: a partly patched target and its whole journal stay.
void KillInStage(const Setup& s, const BigRun& big, const std::u16string& target,
                 const std::string& stageName) {
    const PausingProgram program = s.PackPausing(big.Patch(), u"killed");
    const Pauses pauses(kEventStem);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    for (const Stage& stage : kStages) {
        for (int i = 0; i < kPausesPerStage; ++i) {
            pauses.WaitPaused("before the kill");
            if (stageName == stage.Name && i == kPausesPerStage - 1) {
                p.Kill();
                return;
            }
            pauses.Resume();
        }
    }
}

// Killed during the writing, started again on the same target: the restore question; 否 leaves
// everything; 是 restores (with progress, 取消 disabled), checks and patches to the exact result.
void RecoverInterruptedRun(const Setup& s) {
    const BigRun big;
    const std::u16string target = s.Dir.Path(u"image.bin");
    const std::u16string journal = target + u".druv-undo";
    WriteBytes(target, big.Original);
    KillInStage(s, big, target, "writing");
    Check(Exists(journal), "the journal of the interrupted run is there");
    const Bytes partly = ReadBytes(target);
    const Bytes journalBytes = ReadBytes(journal);
    Check(partly != big.Original && partly != big.Result(), "the target is partly patched");

    {
        Program p(s.Pack(big.Patch(), u"again"));
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        ExpectBox(p, main, kRecoverQuestion, IDNO, "restore question answered 否");
        ExpectNoBoxAfterRun(p, main, "否");
        Check(ReadBytes(target) == partly, "否: the target as it was");
        Check(ReadBytes(journal) == journalBytes, "否: the journal as it was");
        QuitConfirmed(p, main);
    }
    {
        // Another program holds the target and lets others only read it: the restore cannot
        // write it, and its box says why; nothing changes.
        const HANDLE reader = CreateFileW(AsWide(target.c_str()), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        Check(reader != INVALID_HANDLE_VALUE, "the target held, others may only read");
        Program p(s.Pack(big.Patch(), u"held"));
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        ExpectBox(p, main, kRecoverQuestion, IDYES, "restore question, the target held");
        ExpectBox(p, main,
                  u"恢复原文件失败,撤销文件保留在:\n" + journal + u"\n" +
                      Utf8ToUtf16(SystemErrorText(ERROR_SHARING_VIOLATION)),
                  IDOK, "a restore that cannot write the target");
        CloseHandle(reader);
        Check(ReadBytes(target) == partly, "held: the target as it was");
        Check(ReadBytes(journal) == journalBytes, "held: the journal as it was");
        QuitConfirmed(p, main);
    }
    const Pauses pauses(kEventStem);
    Program p(s.PackPausing(big.Patch(), u"restore"));
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, kRecoverQuestion, IDYES, "restore question answered 是");
    DWORD_PTR position = 0;
    for (int i = 1; i <= kPausesPerStage; ++i) {
        const std::string what = "restore pause " + std::to_string(i);
        pauses.WaitPaused(what);
        LookWhilePaused(main, u"正在恢复原文件…", &position, false, what);
        pauses.Resume();
    }
    // Then as for a fresh target: the check (which the restored original passes), then the patch.
    pauses.WaitPaused("check after the restore");
    position = 0;
    LookWhilePaused(main, u"正在校验CRC32…", &position, true, "check after the restore");
    pauses.Release();
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome after the restore");
    Check(ReadBytes(target) == big.Result(), "restored, then patched byte for byte");
    Check(!Exists(journal), "no journal left");
    QuitConfirmed(p, main);
}

// A run of the program on `target`, which an interrupted run left partly patched: the restore
// question answered 是, then the patch, to the exact result.
void RestoreThenPatch(const Setup& s, const BigRun& big, const std::u16string& target) {
    Program p(s.Pack(big.Patch(), u"restore-then-patch"));
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, kRecoverQuestion, IDYES, "restore question answered 是");
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome after the restore");
    Check(ReadBytes(target) == big.Result(), "restored, then patched byte for byte");
    QuitConfirmed(p, main);
}

// A run that kept its journal elsewhere (druv apply --undo FILE) and was ended part way left a
// pointer to that journal at the target's journal name: the program restores from the journal it
// names on 是, removes both, then patches.
void RecoverThroughPointer(const Setup& s) {
    const BigRun big;
    const std::u16string target = s.Dir.Path(u"image.bin");
    const std::u16string pointer = target + u".druv-undo";
    const std::u16string elsewhere = s.Dir.Dir(u"kept") + u"\\image.undo";
    WriteBytes(target, big.Original);
    KillInStage(s, big, target, "writing");
    Check(ReadBytes(target) != big.Original, "the target is partly patched");
    if (!MoveFileW(AsWide(pointer.c_str()), AsWide(elsewhere.c_str())))
        Fail("cannot move the journal elsewhere");
    {
        CVELK_File file;
        if (!file.Open(pointer.c_str(), kModeCreateNew, kShareRead) ||
            !druv::WriteJournalPointer(file, elsewhere)) {
            Fail("cannot write the pointer");
        }
    }
    RestoreThenPatch(s, big, target);
    Check(!Exists(elsewhere), "the journal elsewhere removed");
    Check(!Exists(pointer), "the pointer removed");
}

// The target renamed after an interrupted run: the journal under its old name is found by the file
// id in its seal, restored from on 是 and removed.
void RecoverRenamedTarget(const Setup& s) {
    const BigRun big;
    const std::u16string old = s.Dir.Path(u"image.bin");
    const std::u16string journal = old + u".druv-undo";
    const std::u16string target = s.Dir.Path(u"renamed.bin");
    WriteBytes(old, big.Original);
    KillInStage(s, big, old, "writing");
    if (!MoveFileW(AsWide(old.c_str()), AsWide(target.c_str()))) Fail("cannot rename the target");
    Check(Exists(journal), "the journal under the old name");
    RestoreThenPatch(s, big, target);
    Check(!Exists(journal), "the journal under the old name removed");
}

// Killed during the writing, then a fresh copy of the original put in place of the target (a new
// file): the old journal names another file and stays as it was, named in the end box; the copy is
// patched without a question, its own journal made under the spare name and removed after.
void FreshCopyBesideOldJournal(const Setup& s) {
    const BigRun big;
    const std::u16string target = s.Dir.Path(u"image.bin");
    const std::u16string journal = target + u".druv-undo";
    const std::u16string spare = druv::SpareJournalPathFor(target.c_str());
    const std::u16string copy = s.Dir.Path(u"copy.bin");
    WriteBytes(target, big.Original);
    KillInStage(s, big, target, "writing");
    Check(Exists(journal), "the journal of the interrupted run is there");
    const Bytes journalBytes = ReadBytes(journal);
    // Made while the old file still exists, so that the copy cannot be given its file id.
    WriteBytes(copy, big.Original);
    if (!MoveFileExW(AsWide(copy.c_str()), AsWide(target.c_str()), MOVEFILE_REPLACE_EXISTING))
        Fail("cannot put the fresh copy in place");
    Program p(s.Pack(big.Patch(), u"fresh-copy"));
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    // The other file's journal, left alone, is named in the same box.
    ExpectBox(p, main, u"打补丁成功\n另一个文件的撤销文件未动,保留在:\n" + journal, IDOK,
              "outcome on the fresh copy");
    Check(ReadBytes(target) == big.Result(), "the fresh copy patched byte for byte");
    Check(ReadBytes(journal) == journalBytes, "the other file's journal as it was");
    Check(!Exists(spare), "the copy's own journal removed");
    QuitConfirmed(p, main);
}

// A journal cut short (the program ended while saving it, before the target changed) is removed
// without a word, and the run goes on.
void IncompleteJournal(const Setup& s) {
    const BigRun big;
    const std::u16string target = s.Dir.Path(u"image.bin");
    const std::u16string journal = target + u".druv-undo";
    WriteBytes(target, big.Original);
    KillInStage(s, big, target, "journal");
    Check(Exists(journal), "the cut journal is there");
    Check(ReadBytes(target) == big.Original, "the target untouched");
    Program p(s.Pack(big.Patch(), u"again"));
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome");
    Check(ReadBytes(target) == big.Result(), "patched byte for byte");
    Check(!Exists(journal), "no journal left");
    QuitConfirmed(p, main);
}

// A journal that cannot be removed after success (read-only for the moment): the box still begins
// 打补丁成功 and names it, and the next run removes it without a word instead of offering to
// restore from it.
void JournalNotRemoved(const Setup& s) {
    const BigRun big;
    const std::u16string target = s.Dir.Path(u"image.bin");
    const std::u16string journal = target + u".druv-undo";
    WriteBytes(target, big.Original);
    {
        const Pauses pauses(kEventStem);
        Program p(s.PackPausing(big.Patch(), u"held"));
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        for (int i = 0; i < 2 * kPausesPerStage + 1; ++i) {
            pauses.WaitPaused("before the writing");
            if (i < 2 * kPausesPerStage) pauses.Resume();
        }
        // The run holds its journal with the right to remove it, and lets nobody else open it
        // without sharing that: made read-only meanwhile (which asks for no share), it refuses.
        if (!SetFileAttributesW(AsWide(journal.c_str()), FILE_ATTRIBUTE_READONLY))
            Fail("cannot make the journal read-only");
        pauses.Release();
        // The journal that stays is a note on the success, with the system's cause.
        ExpectBox(p, main,
                  u"打补丁成功\n撤销文件已经没有用了,但无法删除:\n" + journal + u"\n" +
                      Utf8ToUtf16(SystemErrorText(ERROR_ACCESS_DENIED)),
                  IDOK, "outcome while the journal is read-only");
        if (!SetFileAttributesW(AsWide(journal.c_str()), FILE_ATTRIBUTE_NORMAL))
            Fail("cannot make the journal writable again");
        Check(ReadBytes(target) == big.Result(), "patched byte for byte");
        Check(Exists(journal), "the journal could not be removed");
        QuitConfirmed(p, main);
    }
    Program p(s.Pack(big.Patch(), u"after"));
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    // The patched image no longer has the original's CRC32: the usual question, no restore one.
    ExpectBox(p, main, u"目标文件没有通过CRC32验证，要继续打补丁吗?", IDNO, "the next run");
    Check(!Exists(journal), "the finished journal removed without a word");
    Check(ReadBytes(target) == big.Result(), "the target stays patched");
    QuitConfirmed(p, main);
}

// Where no journal can be made (a folder holds its name): the question; 否 writes nothing, 是
// patches without one.
void NoJournalPossible(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"nojournal");
    const std::u16string target = s.Dir.Path(u"disc.bin");
    const std::u16string journal = s.Dir.Dir(u"disc.bin.druv-undo");
    const Bytes original = Pattern(5000, 8);
    WriteBytes(target, original);
    const std::u16string question = u"无法在目标文件旁创建撤销文件:\n" + journal +
                                    u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, question, IDNO, "no-journal question answered 否");
    ExpectNoBoxAfterRun(p, main, "否");
    Check(ReadBytes(target) == original, "否: the target as it was");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, question, IDYES, "no-journal question answered 是");
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome without a journal");
    Check(ReadBytes(target) == Patched(original, 4096, kRecords), "patched byte for byte");
    Check(GetFileAttributesW(AsWide(journal.c_str())) & FILE_ATTRIBUTE_DIRECTORY,
          "the folder at the journal's name stays");
    QuitConfirmed(p, main);
}

// A 1 GiB image in a folder that takes no new files (a volume whose every inode is used, which
// no_new_files.sh mounts): the no-journal question comes once, whatever the program's bitness;
// 否 writes nothing and shows nothing more, 是 patches without a journal, with no second question.
void NoNewFiles(const Setup& s) {
    if (s.Extra.empty()) Fail("the folder that takes no new files is not given");
    constexpr std::int64_t kSize = std::int64_t{1} << 30;
    const std::u16string target = s.Extra + u"\\big.img";
    const std::u16string journal = target + u".druv-undo";
    const std::u16string question = u"无法在目标文件旁创建撤销文件:\n" + journal +
                                    u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
    Check(SizeOf(target) == kSize, "a 1 GiB image");
    const std::u16string program = s.Pack(MakePatch(kSize, 0, kRecords, kDescription), u"nonew");
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, question, IDNO, "no-journal question answered 否");
    ExpectNoBoxAfterRun(p, main, "否");
    for (const Record& r : kRecords) {
        Check(ReadAt(target, r.Position, r.Data.size()) == Bytes(r.Data.size(), 0),
              "否: nothing written at " + std::to_string(r.Position));
    }
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, question, IDYES, "no-journal question answered 是");
    ExpectBox(p, main, u"打补丁成功", IDOK, "the outcome, with no second question");
    Check(SizeOf(target) == kSize, "the size kept");
    for (const Record& r : kRecords) {
        Check(ReadAt(target, r.Position, r.Data.size()) == r.Data,
              "是: the record at " + std::to_string(r.Position));
    }
    Check(!Exists(journal), "no journal");
    QuitConfirmed(p, main);
}

// The folder of a small volume that the test's fixture mounts beside this driver (a 1 MiB tmpfs,
// seen through Wine's Z: drive); empty when there is none, as when the tests do not run as root.
std::u16string SmallVolume() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return u"";
    std::u16string folder(AsU16(self));
    folder = folder.substr(0, folder.find_last_of(u'\\')) + u"\\small-volume";
    ULARGE_INTEGER free{};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(AsWide(folder.c_str()), &free, &total, nullptr) ||
        total.QuadPart > (4u << 20)) {
        return u"";
    }
    return folder;
}

// The room question's text, checked in its fixed parts and its figures: the free room as the
// volume reports it, and a need of at least the target's growth.
void ExpectRoomQuestion(const Program& p, HWND main, const std::u16string& journal,
                        std::uint64_t growth, int button, const std::string& what) {
    HWND box = p.WaitFor(Kind::kBox, "box " + what);
    CheckText(TextOf(box), kCaption, what + ": title");
    Check(GetWindow(box, GW_OWNER) == main, what + ": owner");
    const std::u16string text = BoxText(box);
    const std::u16string head = u"磁盘容量不足,无法保存撤销文件(需要 ";
    const std::u16string tail =
        u" 字节):\n" + journal + u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
    const std::size_t middle = text.find(u" 字节,可用 ");
    Check(text.starts_with(head) && text.ends_with(tail) && middle != std::u16string::npos,
          what + ": text " + U8(text));
    auto number = [](std::u16string digits) {
        std::uint64_t value = 0;
        for (const char16_t c : digits) {
            if (c >= u'0' && c <= u'9')
                value = value * 10 + static_cast<std::uint64_t>(c - u'0');
            else if (c != u',')
                Fail("not a grouped number: " + U8(digits));
        }
        return value;
    };
    const std::uint64_t needed = number(text.substr(head.size(), middle - head.size()));
    const std::size_t freeAt = middle + std::u16string(u" 字节,可用 ").size();
    const std::uint64_t free = number(text.substr(freeAt, text.size() - tail.size() - freeAt));
    ULARGE_INTEGER reported{};
    const std::u16string folder = journal.substr(0, journal.find_last_of(u'\\'));
    Check(GetDiskFreeSpaceExW(AsWide(folder.c_str()), &reported, nullptr, nullptr) != 0,
          what + ": the volume's free room");
    Check(free == reported.QuadPart, what + ": the free room is the volume's");
    Check(needed > free && needed >= growth, what + ": the need covers the growth");
    Check(GetDlgItem(box, button) != nullptr, what + ": has the button " + std::to_string(button));
    Press(box, button);
    p.WaitGone(box, what);
}

// A journal (with the target's growth) that cannot fit on the target's volume, though the growth
// alone does: the question with both figures after the CRC32 check; 否 writes nothing and shows
// nothing more, 是 patches without a journal. A growth past the whole volume is refused before any
// write, never offered.
void NoRoomForJournal(const Setup& s) {
    const std::u16string volume = SmallVolume();
    if (volume.empty()) {
        Say("skipped: no small volume beside the driver (the fixture mounts one as root)");
        std::exit(kSkipped);
    }
    // Every byte of a 600,000-byte original rewritten, which the journal must keep, and 50,000
    // bytes more: the growth fits the volume's 1 MiB, the journal beside it does not.
    const std::int64_t resultSize = 650000;
    const Bytes original = Pattern(600000, 12);
    std::vector<Record> records;
    for (std::uint64_t at = 0; at < original.size(); at += 60000)
        records.push_back({at, Pattern(60000, static_cast<std::uint32_t>(at / 60000 + 40))});
    const std::u16string program =
        s.Pack(MakePatch(resultSize, Crc32(original), records, kDescription), u"noroom");
    const std::u16string target = volume + u"\\disc.bin";
    const std::u16string journal = target + u".druv-undo";
    WriteBytes(target, original);
    const std::uint64_t growth = static_cast<std::uint64_t>(resultSize) - original.size();
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectRoomQuestion(p, main, journal, growth, IDNO, "room question answered 否");
    ExpectNoBoxAfterRun(p, main, "否");
    Check(ReadBytes(target) == original, "否: the target as it was");
    Check(!Exists(journal), "否: no journal left");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectRoomQuestion(p, main, journal, growth, IDYES, "room question answered 是");
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome without a journal");
    Check(ReadBytes(target) == Patched(original, resultSize, records), "patched byte for byte");
    Check(!Exists(journal), "是: no journal left");
    DeleteFileW(AsWide(target.c_str()));

    // Grown past the volume's 1 MiB: no question, the resize's refusal, the target as it was.
    QuitConfirmed(p, main);
    const Bytes small = Pattern(100000, 13);
    WriteBytes(target, small);
    Program grown(s.Pack(MakePatch(2 << 20, Crc32(small), kRecords, kDescription), u"toobig"));
    main = grown.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(grown, OpenChooser(grown, main, nullptr), &target);
    ExpectBox(grown, main,
              u"改变文件大小失败,可能是磁盘容量不足\n" +
                  Utf8ToUtf16(SystemErrorText(ERROR_DISK_FULL)) + u"\n目标文件未改变",
              IDOK, "a growth the volume cannot give");
    Check(ReadBytes(target) == small, "the target as it was");
    Check(!Exists(journal), "no journal left");
    DeleteFileW(AsWide(target.c_str()));
    QuitConfirmed(grown, main);
}

// ---- short patches on a slow disk ----

// A patch of a few hundred records (4 KiB each, 12 KiB apart) for a 4 MiB image, the same size or
// shrunk to 3.75 MiB (no record past the result: the committing order). Run by the pausing build
// with the disk slowed (the event druv-e2e-slow), each stage takes a while, as on a slow disk.
constexpr std::size_t kShortTarget = 4u << 20;
constexpr std::size_t kShortRecords = 200;

struct ShortRun {
    bool Shrink = false;
    Bytes Original = Pattern(kShortTarget, 15);
    std::vector<Record> Records;
    explicit ShortRun(bool shrink) : Shrink(shrink) {
        for (std::size_t i = 0; i < kShortRecords; ++i)
            Records.push_back({i * 12288 + 100, Pattern(4096, static_cast<unsigned>(i) + 100)});
    }
    std::int64_t ResultSize() const {
        return static_cast<std::int64_t>(Shrink ? kShortTarget - (256u << 10) : kShortTarget);
    }
    Bytes Result() const { return Patched(Original, ResultSize(), Records); }
    Bytes Patch() const {
        return MakePatch(ResultSize(), Crc32(Original), Records, u"a short patch");
    }
};

// What a user sees of a run from the moment it starts until the apply button is back: each stage
// text in the order shown, and whether its bar was seen between empty and full.
struct Seen {
    std::vector<std::u16string> Stages;
    std::vector<bool> Moving;
};

Seen WatchRun(HWND main) {
    Seen seen;
    Check(Eventually([&] { return IsWindowEnabled(GetDlgItem(main, IDC_APPLY)) == 0; }),
          "the run started");
    const DWORD start = GetTickCount();
    while (IsWindowEnabled(GetDlgItem(main, IDC_APPLY)) == 0) {
        if (GetTickCount() - start > kTimeoutMs) Fail("the run did not end");
        const std::u16string stage = TextOf(GetDlgItem(main, IDC_RUN_STAGE));
        const DWORD_PTR position = ProgressPosition(main);
        if (!stage.empty() && (seen.Stages.empty() || seen.Stages.back() != stage)) {
            seen.Stages.push_back(stage);
            seen.Moving.push_back(false);
        }
        if (!seen.Stages.empty() && position > 0 && position < 1000) seen.Moving.back() = true;
        Sleep(5);
    }
    return seen;
}

// The slowed run's stages as a user sees them: the journal's saving, then the writing, each
// with a moving bar (the CRC32 check of a 4 MiB image may pass too quickly to be seen first).
void CheckStagesSeen(const Seen& seen, const std::string& what) {
    std::string shown;
    for (const std::u16string& stage : seen.Stages) shown += " " + U8(stage);
    std::vector<std::u16string> stages = seen.Stages;
    std::vector<bool> moving = seen.Moving;
    if (!stages.empty() && stages.front() == u"正在校验CRC32…") {
        stages.erase(stages.begin());
        moving.erase(moving.begin());
    }
    Check(stages == std::vector<std::u16string>{u"正在保存撤销文件…", u"正在打补丁…"},
          what + ": the stages shown in order:" + shown);
    Check(moving[0] && moving[1], what + ": the bar moves in each");
}

// 取消 and a confirmed exit work however short the patch, as long as 取消 can be pressed: in the
// journal's saving and in the writing, and after the last record, where the target can still go
// back. Each is a table row over a same-size and a shrinking patch on a slowed disk; the stops in
// a stage wait at the pausing build's pauses inside it (druv-e2e), the ones after the last
// record at its last chance to stop (druv-e2e-end).
void ShortPatchOnSlowDisk(const Setup& s) {
    enum class Act { kNone, kCancel, kClose };
    const struct {
        const char* What;
        bool Shrink;
        const char* Stage;  // where the run is held: "journal", "writing", "end"; null: nowhere
        Act Act;
    } rows[] = {
        {"same size, run through", false, nullptr, Act::kNone},
        {"shrinking, run through", true, nullptr, Act::kNone},
        {"取消 while the journal is saved", false, "journal", Act::kCancel},
        {"取消 while a shrink is written", true, "writing", Act::kCancel},
        {"取消 after the last record", false, "end", Act::kCancel},
        {"exit after the last record of a shrink", true, "end", Act::kClose},
    };
    const HANDLE slow =
        CreateEventW(nullptr, TRUE, FALSE, AsWide(EventName(u"druv-e2e-slow").c_str()));
    if (slow == nullptr) Fail("cannot make the slow-disk event");
    int n = 0;
    for (const auto& row : rows) {
        Say(row.What);
        const std::string what = row.What;
        const ShortRun run(row.Shrink);
        const PausingProgram program =
            s.PackPausing(run.Patch(), row.Shrink ? u"short-shrink" : u"short");
        const std::u16string target = s.Dir.Path(u"short" + Utf8ToUtf16(std::to_string(++n)));
        const std::u16string journal = target + u".druv-undo";
        WriteBytes(target, run.Original);
        const bool atEnd = row.Stage != nullptr && std::string(row.Stage) == "end";
        const bool inStage = row.Stage != nullptr && !atEnd;
        const Pauses pauses(atEnd ? u"druv-e2e-end" : inStage ? kEventStem : u"druv-e2e-unused");
        Program p(program);
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        if (row.Stage == nullptr) {
            CheckStagesSeen(WatchRun(main), what);
            ExpectBox(p, main, u"打补丁成功", IDOK, what + ": outcome");
            Check(ReadBytes(target) == run.Result(), what + ": patched byte for byte");
            Check(!Exists(journal), what + ": no journal left");
            QuitConfirmed(p, main);
            continue;
        }
        DWORD_PTR position = 0;
        if (inStage) {
            const bool writing = std::string(row.Stage) == "writing";
            if (writing) {
                for (int i = 0; i < kPausesPerStage; ++i) {
                    pauses.WaitPaused(what + ": the journal");
                    pauses.Resume();
                }
            }
            pauses.WaitPaused(what);
            LookWhilePaused(main, writing ? u"正在打补丁…" : u"正在保存撤销文件…", &position, true,
                            what);
        } else {
            pauses.WaitPaused(what);
            Check(Eventually([&] {
                      return TextOf(GetDlgItem(main, IDC_RUN_STAGE)) == u"正在打补丁…" &&
                             ProgressPosition(main) > 900;
                  }),
                  what + ": the writing shown, its bar at its end");
            Check(IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)) != 0,
                  what + ": 取消 can be pressed");
        }
        if (row.Act == Act::kClose) {
            PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
            ExpectBox(p, main, u"要退出?", IDOK, what + ": exit question");
        } else {
            Press(main, IDC_RUN_CANCEL);
        }
        Check(Eventually([&] { return !IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)); }),
              what + ": 取消 taken");
        pauses.Resume();
        const bool changed = std::string(row.Stage) != "journal";
        if (changed) {
            if (inStage) StepThroughRollback(pauses, main, what);
            ExpectBox(p, main, u"已取消打补丁\n目标文件未改变", IDOK, what + ": outcome");
        } else {
            ExpectNoBoxAfterRun(p, main, what);
        }
        Check(ReadBytes(target) == run.Original, what + ": the target as it was, byte for byte");
        Check(!Exists(journal), what + ": no journal left");
        if (row.Act == Act::kClose) {
            const DWORD code = p.WaitExit();
            Check(code == 2, what + ": exit code 2 (got " + std::to_string(code) + ")");
        } else {
            QuitConfirmed(p, main);
        }
    }
    CloseHandle(slow);
}

// A question that comes after 取消 is never shown and counts as 否, whatever the question before
// it was answered: the restore question answered 是, then 取消 pressed just before the CRC32
// question that the restored original brings (the pausing build waits before each question,
// druv-e2e-ask). The target stays as the restore left it, the original, and nothing is written.
void QuestionAfterCancel(const Setup& s) {
    const ShortRun run(false);
    // The patch expects another image's CRC32: every run on the original asks first.
    const Bytes patch = MakePatch(run.ResultSize(), Crc32(run.Original) ^ 1, run.Records, u"q");
    const std::u16string target = s.Dir.Path(u"image.bin");
    const std::u16string journal = target + u".druv-undo";
    const std::u16string crcQuestion = u"目标文件没有通过CRC32验证，要继续打补丁吗?";
    WriteBytes(target, run.Original);
    {
        // Killed half way through its writing: the target partly patched, its journal kept.
        const Pauses pauses(kEventStem);
        Program p(s.PackPausing(patch, u"killed"));
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        ExpectBox(p, main, crcQuestion, IDYES, "the first run's CRC32 question");
        for (int i = 0; i <= kPausesPerStage; ++i) {
            pauses.WaitPaused("before the kill");
            if (i < kPausesPerStage) pauses.Resume();
        }
        p.Kill();
    }
    Check(ReadBytes(target) != run.Original && Exists(journal), "partly patched, journal kept");
    const Pauses asks(u"druv-e2e-ask");
    Program p(s.PackPausing(patch, u"asked"));
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    asks.WaitPaused("before the restore question");
    asks.Resume();
    ExpectBox(p, main, kRecoverQuestion, IDYES, "restore question answered 是");
    asks.WaitPaused("before the CRC32 question");
    Check(Eventually([&] { return IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)) != 0; }),
          "取消 can be pressed after the restore");
    Press(main, IDC_RUN_CANCEL);
    Check(Eventually([&] { return !IsWindowEnabled(GetDlgItem(main, IDC_RUN_CANCEL)); }),
          "取消 taken");
    asks.Resume();
    ExpectNoBoxAfterRun(p, main, "the question after 取消");
    Check(ReadBytes(target) == run.Original, "the target restored and not written, byte for byte");
    Check(!Exists(journal), "the journal restored from is gone");
    QuitConfirmed(p, main);
}

// A run whose thread cannot be started (the test build refuses while the driver holds an event)
// says so with the system's words, and the dialog stays usable: the next run patches.
void ThreadNotStarted(const Setup& s) {
    const PausingProgram program =
        s.PackPausing(MakePatch(4096, 0, kRecords, kDescription), u"nothread");
    const std::u16string target = s.Dir.Path(u"disc.bin");
    const Bytes original = Pattern(5000, 13);
    WriteBytes(target, original);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    HANDLE refuse =
        CreateEventW(nullptr, TRUE, FALSE, AsWide(EventName(u"druv-e2e-nothread").c_str()));
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"无法开始打补丁\n" + Utf8ToUtf16(SystemErrorText(ERROR_NOT_ENOUGH_MEMORY)),
              IDOK, "a run that cannot start");
    CloseHandle(refuse);
    Check(ReadBytes(target) == original, "nothing written");
    Check(
        IsWindowEnabled(GetDlgItem(main, IDC_APPLY)) && IsWindowEnabled(GetDlgItem(main, IDC_INFO)),
        "the dialog's buttons usable");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"打补丁成功", IDOK, "the next run");
    Check(ReadBytes(target) == Patched(original, 4096, kRecords), "patched byte for byte");
    QuitConfirmed(p, main);
}

// A target the run cannot open for writing is refused for that before any question about its
// journal: one another program holds (as a read-only one is; Wine lets root write those) where
// no journal can be made either, and one whose journal another run holds.
void TargetRefusedFirst(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"first");
    const std::u16string target = s.Dir.Path(u"disc.bin");
    const Bytes original = Pattern(5000, 14);
    WriteBytes(target, original);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");

    const std::u16string folder = s.Dir.Dir(u"disc.bin.druv-undo");
    const HANDLE reader = CreateFileW(AsWide(target.c_str()), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    Check(reader != INVALID_HANDLE_VALUE, "the target held for reading, others may only read");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, OpenFailed(ERROR_SHARING_VIOLATION), IDOK,
              "a target not writable, no journal possible");
    CloseHandle(reader);
    RemoveDirectoryW(AsWide(folder.c_str()));
    Check(ReadBytes(target) == original, "the held target as it was");

    // A run under way holds its journal for writing and lets others only read it.
    const std::u16string journal = target + u".druv-undo";
    const HANDLE held = CreateFileW(AsWide(journal.c_str()), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    Check(held != INVALID_HANDLE_VALUE, "the journal's name held");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, OpenFailed(ERROR_SHARING_VIOLATION), IDOK, "a journal held by another run");
    CloseHandle(held);
    DeleteFileW(AsWide(journal.c_str()));
    Check(ReadBytes(target) == original, "the target as it was");
    QuitConfirmed(p, main);
}

// A file of the user's at the journal's name, a text file or a symbolic link into another folder,
// is never removed or followed: the no-journal question names it; 否 writes nothing, 是 patches
// without a journal, and the file (and the one the link points to) stays as it was. Wine makes no
// symbolic links itself: the link row's folder comes from the caller (users_link.sh), its link
// made on the Linux side.
void UsersFileAtJournalName(const Setup& s) {
    if (s.Extra.empty()) Fail("the folder with the link is not given");
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"users");
    const Bytes notes = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\r', '\n'};
    const struct {
        const char* What;
        std::u16string Folder;
        bool Link;
    } rows[] = {{"a text file", s.Dir.Dir(u"text"), false}, {"a symbolic link", s.Extra, true}};
    for (const auto& row : rows) {
        Say(row.What);
        const std::u16string target = row.Folder + u"\\disc.bin";
        const std::u16string journal = target + u".druv-undo";
        const std::u16string linked = row.Folder + u"\\other\\notes.txt";
        const std::u16string question = u"无法在目标文件旁创建撤销文件:\n" + journal +
                                        u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
        const Bytes original = Pattern(5000, row.Link ? 11 : 10);
        WriteBytes(target, original);
        if (!row.Link) {
            CreateDirectoryW(AsWide((row.Folder + u"\\other").c_str()), nullptr);
            WriteBytes(linked, notes);
            WriteBytes(journal, notes);
        }
        const auto unchanged = [&](const char* when) {
            Check(ReadBytes(linked) == notes, std::string(when) + ": the linked file stays");
            Check(ReadBytes(journal) == notes, std::string(when) + ": the name still reaches it");
        };
        unchanged("before");
        Program p(program);
        HWND main = p.WaitFor(Kind::kMain, "the main dialog");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        ExpectBox(p, main, question, IDNO, "no-journal question answered 否");
        ExpectNoBoxAfterRun(p, main, "否");
        Check(ReadBytes(target) == original, "否: the target as it was");
        unchanged("否");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        ExpectBox(p, main, question, IDYES, "no-journal question answered 是");
        ExpectBox(p, main, u"打补丁成功", IDOK, "outcome without a journal");
        Check(ReadBytes(target) == Patched(original, 4096, kRecords), "patched byte for byte");
        unchanged("是");
        QuitConfirmed(p, main);
    }
}

// A target at a 255-unit path gets its journal past MAX_PATH and is patched; one at 270 units is
// chosen and patched too.
void LongTargetPath(const Setup& s) {
    const std::u16string program = s.Pack(MakePatch(4096, 0, kRecords, kDescription), u"longt");
    const std::u16string folder = s.Dir.Dir(u"images");
    const std::size_t fixed = folder.size() + 1;
    const std::u16string target = folder + u"\\" + std::u16string(255 - fixed, u't');
    if (target.size() != 255) Fail("path length arithmetic");
    const Bytes original = Pattern(5000, 9);
    WriteBytes(target, original);
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome at a 255-unit path");
    Check(ReadBytes(target) == Patched(original, 4096, kRecords), "patched byte for byte");
    Check(!Exists(u"\\\\?\\" + target + u".druv-undo"), "no journal left");

    // A name of 250 units leaves no room for the suffix: the journal gets a shorter name.
    const std::u16string root =
        u"C:\\j" + Utf8ToUtf16(std::to_string(GetCurrentProcessId() % 1000));
    CreateDirectoryW(AsWide(root.c_str()), nullptr);
    const std::u16string named = root + u"\\" + std::u16string(250, u'n');
    const std::u16string journal = druv::JournalPathFor(named.c_str());
    Check(journal.size() - root.size() - 1 == 255,
          "the journal's name is as long as a name can be");
    WriteBytes(named, original);
    ChooseFile(p, OpenChooser(p, main, nullptr), &named);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome for a 250-unit name");
    Check(ReadBytes(named) == Patched(original, 4096, kRecords), "patched byte for byte");
    Check(!Exists(u"\\\\?\\" + journal), "no journal left");
    DeleteFileW(AsWide(named.c_str()));
    Check(RemoveDirectoryW(AsWide(root.c_str())) != 0, "nothing else left in the folder");

    // A target past MAX_PATH (270 units), typed into the chooser as a user would: the chooser
    // takes it whole, the run patches it, and the next run offers its name again.
    const std::u16string deep = s.Dir.RootPath() + u"\\" + std::u16string(120, u'd');
    const std::u16string longPath = deep + u"\\" + std::u16string(270 - deep.size() - 1, u'f');
    if (longPath.size() != 270 || longPath.size() - deep.size() - 1 > 255)
        Fail("path length arithmetic");
    const std::u16string longSystem = u"\\\\?\\" + longPath;
    CreateDirectoryW(AsWide((u"\\\\?\\" + deep).c_str()), nullptr);
    WriteBytes(longSystem, original);
    ChooseFile(p, OpenChooser(p, main, nullptr), &longPath);
    ExpectBox(p, main, u"打补丁成功", IDOK, "outcome at a 270-unit path");
    Check(ReadBytes(longSystem) == Patched(original, 4096, kRecords), "patched byte for byte");
    Check(!Exists(longSystem + u".druv-undo"), "no journal left");
    std::u16string offered;
    CancelChooser(p, OpenChooser(p, main, &offered));
    CheckText(offered, longPath.substr(deep.size() + 1),
              "the next run offers the long path's name");
    DeleteFileW(AsWide(longSystem.c_str()));
    RemoveDirectoryW(AsWide((u"\\\\?\\" + deep).c_str()));
    QuitConfirmed(p, main);
}

// Runs `line` with the Unix shell in `folder` (as Wine runs a program that is not a Windows one)
// and checks that it succeeded, showing what it printed when not. Wine starts such a program
// without a handle to wait on, so the line leaves its exit status in a file that is renamed into
// place once written.
void RunUnix(const std::u16string& folder, const std::string& line, const std::string& what) {
    const std::u16string status = folder + u"\\unix-status";
    DeleteFileW(AsWide(status.c_str()));
    std::u16string command = u"/bin/sh -c \"(" + Utf8ToUtf16(line) +
                             u") >unix.log 2>&1; echo $? >unix-status.part; "
                             u"mv unix-status.part unix-status\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", AsWide(command.data()), nullptr, nullptr, FALSE, 0, nullptr,
                        AsWide(folder.c_str()), &startup, &process)) {
        Fail("cannot start the shell for: " + line);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!Eventually([&] { return Exists(status); })) Fail("no end of: " + line);
    const Bytes code = ReadBytes(status);
    const Bytes log = ReadBytes(folder + u"\\unix.log");
    if (std::string(code.begin(), code.end()) != "0\n")
        Fail(what + ": " + line + " failed; it printed: " + std::string(log.begin(), log.end()));
    Say("  ok: " + what);
}

// Links at the journal's name into another folder, made on the Linux side, which Wine shows as
// the files they point to: to an empty file (what a run killed right after making its journal
// leaves), and to a journal cut short that a killed run left there for a target of its own. Each
// is judged as the entry at that name, never removed nor followed: the no-journal question names
// it; 否 writes nothing, 是 patches without a journal; every file they name stays byte for byte,
// and so do the links.
void JournalLinks(const Setup& s) {
    const BigRun big;
    const std::u16string other = s.Dir.Dir(u"other");
    const std::u16string mine = s.Dir.Dir(u"mine");
    const std::u16string cutTarget = other + u"\\image.bin";
    const std::u16string cut = cutTarget + u".druv-undo";
    WriteBytes(cutTarget, big.Original);
    KillInStage(s, big, cutTarget, "journal");
    Check(Exists(cut), "a journal cut short in the other folder");
    const std::u16string empty = other + u"\\empty.lock";
    WriteBytes(empty, {});
    RunUnix(s.Dir.RootPath(),
            "ln -s ../other/empty.lock mine/empty.bin.druv-undo && "
            "ln -s ../other/image.bin.druv-undo mine/image.bin.druv-undo",
            "links at two journal names");
    const std::u16string program = s.Pack(big.Patch(), u"links");
    const struct {
        const char* What;
        std::u16string Target;
        std::u16string Linked;
    } rows[] = {{"a link to an empty file", mine + u"\\empty.bin", empty},
                {"a link to a journal cut short", mine + u"\\image.bin", cut}};
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    for (const auto& row : rows) {
        Say(row.What);
        const Bytes linked = ReadBytes(row.Linked);
        const std::u16string journal = row.Target + u".druv-undo";
        const std::u16string question = u"无法在目标文件旁创建撤销文件:\n" + journal +
                                        u"\n打补丁中途失败时将无法恢复原文件。要继续打补丁吗?";
        WriteBytes(row.Target, big.Original);
        const auto unchanged = [&](const char* when) {
            Check(ReadBytes(row.Linked) == linked, std::string(when) + ": the linked file stays");
            Check(Exists(journal) && ReadBytes(journal) == linked,
                  std::string(when) + ": the name still reaches it");
        };
        ChooseFile(p, OpenChooser(p, main, nullptr), &row.Target);
        ExpectBox(p, main, question, IDNO, "no-journal question answered 否");
        ExpectNoBoxAfterRun(p, main, "否");
        Check(ReadBytes(row.Target) == big.Original, "否: the target as it was");
        unchanged("否");
        ChooseFile(p, OpenChooser(p, main, nullptr), &row.Target);
        ExpectBox(p, main, question, IDYES, "no-journal question answered 是");
        ExpectBox(p, main, u"打补丁成功", IDOK, "outcome without a journal");
        Check(ReadBytes(row.Target) == big.Result(), "patched byte for byte");
        unchanged("是");
    }
    QuitConfirmed(p, main);
    RunUnix(s.Dir.RootPath(),
            "test -L mine/empty.bin.druv-undo && test -L mine/image.bin.druv-undo",
            "both links stay links");
}

// An author signs the patch program (here with a throwaway certificate that openssl makes, and
// osslsigncode): the signed program shows its information and patches byte for byte through its
// window, and a changed byte of its patch is still refused, the signature after it
// notwithstanding.
void SignedProgram(const Setup& s) {
    for (const char16_t* tool : {u"Z:\\usr\\bin\\openssl", u"Z:\\usr\\bin\\osslsigncode"}) {
        if (!Exists(tool)) Fail(U8(tool) + " is needed (scripts/setup.sh installs it)");
    }
    const Bytes original = Pattern(3000, 10);
    const std::u16string packed =
        s.Pack(MakePatch(4096, Crc32(original), kRecords, kDescription), u"unsigned");
    RunUnix(s.Dir.RootPath(),
            "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=druv-e2e "
            "-keyout key.pem -out cert.pem",
            "a throwaway certificate made");
    RunUnix(s.Dir.RootPath(),
            "/usr/bin/osslsigncode sign -certs cert.pem -key key.pem -in unsigned.exe "
            "-out signed.exe",
            "the program signed");
    const std::u16string program = s.Dir.Path(u"signed.exe");
    const Bytes unsignedBytes = ReadBytes(packed);
    const Bytes signedBytes = ReadBytes(program);
    std::int64_t base = 0;
    if (druv::FindPatchBase(program, &base).Status != druv::PackStatus::kOk) Fail("no patch base");
    Check(signedBytes.size() > unsignedBytes.size() + 8 &&
              std::equal(unsignedBytes.begin() + base, unsignedBytes.end(),
                         signedBytes.begin() + base),
          "the signature follows the patch, which is as packed");
    druv::ProgramHeader header;
    CVELK_File file;
    Check(file.Open(program.c_str(), kModeRead, kShareRead) &&
              druv::ReadProgramHeader(file, base, &header) && header.CertificateSize != 0 &&
              header.CertificateAt + std::uint64_t{header.CertificateSize} == signedBytes.size(),
          "the program's header names the certificate table at its end");
    file.Close();

    const std::u16string target = s.Dir.Path(u"disc.bin");
    WriteBytes(target, original);
    {
        Program p(program);
        HWND main = p.WaitFor(Kind::kMain, "the signed program's dialog");
        CheckText(TextOf(GetDlgItem(main, IDC_DESCRIPTION)), kDescription, "description");
        Press(main, IDC_INFO);
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(Crc32(original)));
        ExpectBox(p, main, InfoText(crc, 4096), IDOK, "information");
        ChooseFile(p, OpenChooser(p, main, nullptr), &target);
        ExpectBox(p, main, u"打补丁成功", IDOK, "outcome");
        Check(ReadBytes(target) == Patched(original, 4096, kRecords),
              "the target patched byte for byte");
        QuitConfirmed(p, main);
    }

    // The result size changed by one bit: the layout takes it, the trailer does not.
    Bytes damaged = signedBytes;
    damaged[static_cast<std::size_t>(base) + druv::kResultSizeAt] ^= 1;
    const std::u16string damagedProgram = s.Dir.Path(u"damaged.exe");
    WriteBytes(damagedProgram, damaged);
    WriteBytes(target, original);
    Program p(damagedProgram);
    HWND main = p.WaitFor(Kind::kMain, "the damaged program's dialog");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    ExpectBox(p, main, u"补丁文件已损坏(9)", IDOK, "a damaged signed program");
    Check(ReadBytes(target) == original, "the target untouched");
    Check(!Exists(target + u".druv-undo"), "no journal left");
    QuitConfirmed(p, main);
}

// For the demo: patch `target` with the program and print what the user would see.
int Demo(const std::u16string& program, const std::u16string& target) {
    Program p(program);
    HWND main = p.WaitFor(Kind::kMain, "the main dialog");
    Say("dialog: " + U8(TextOf(main)));
    Say("description:\n" + U8(TextOf(GetDlgItem(main, IDC_DESCRIPTION))));
    Press(main, IDC_INFO);
    HWND info = p.WaitFor(Kind::kBox, "information");
    Say("information:\n" + U8(BoxText(info)));
    Press(info, IDOK);
    p.WaitGone(info, "information");
    ChooseFile(p, OpenChooser(p, main, nullptr), &target);
    HWND box = p.WaitFor(Kind::kBox, "the outcome");
    std::u16string text = BoxText(box);
    if (text == u"目标文件没有通过CRC32验证，要继续打补丁吗?") {
        Say("prompt: " + U8(text) + " -> No");
        Press(box, IDNO);
        p.WaitGone(box, "prompt");
    } else {
        Say("outcome: " + U8(text));
        Press(box, IDOK);
        p.WaitGone(box, "outcome");
    }
    QuitConfirmed(p, main);
    return text == u"打补丁成功" ? 0 : 1;
}

// Paths from the Linux side arrive as /x/y; Wine shows the root file system as drive Z:.
std::u16string WindowsPath(std::u16string path) {
    if (!path.empty() && path[0] == u'/') path = u"Z:" + path;
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';
    }
    return path;
}

const struct {
    const char* Name;
    void (*Run)(const Setup&);
} kScenarios[] = {
    {"start", StartAndInformation},
    {"apply_no_crc", ApplyWithoutCrc},
    {"apply_crc", ApplyWithCrc},
    {"cancel", CancelledChooser},
    {"missing_target", MissingTarget},
    {"damaged_patch", DamagedPatch},
    {"remember", RemembersLastChoice},
    {"escape", EscapeKey},
    {"long_path", LongProgramPath},
    {"no_patch", WithoutPatch},
    {"beyond_4gib", BeyondFourGiB},
    {"progress", ProgressAndAnswers},
    {"cancel_run", CancelInEachStage},
    {"close_run", CloseInEachStage},
    {"recover", RecoverInterruptedRun},
    {"recover_elsewhere", RecoverThroughPointer},
    {"recover_renamed", RecoverRenamedTarget},
    {"fresh_copy", FreshCopyBesideOldJournal},
    {"incomplete_journal", IncompleteJournal},
    {"no_journal", NoJournalPossible},
    {"users_file", UsersFileAtJournalName},
    {"journal_links", JournalLinks},
    {"journal_not_removed", JournalNotRemoved},
    {"long_target", LongTargetPath},
    {"no_room", NoRoomForJournal},
    {"thread_not_started", ThreadNotStarted},
    {"target_refused_first", TargetRefusedFirst},
    {"signed", SignedProgram},
    {"short_patch", ShortPatchOnSlowDisk},
    {"no_new_files", NoNewFiles},
    {"question_after_cancel", QuestionAfterCancel},
};

// Wine closes a session's desktop about a second after the last process that uses it ends, and the
// next window starts a new desktop process, which keeps that test's output pipes open until it
// closes in turn: ctest then counts the test as running for minutes. The holder (started detached
// by start_wine.sh) uses the desktop from before the first test until `release`, or an hour.
int DesktopHolder(bool hold) {
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"druv-e2e-desktop-release");
    if (release == nullptr) return 1;
    if (!hold) {
        SetEvent(release);
        CloseHandle(release);
        return 0;
    }
    ResetEvent(release);
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"druv-e2e-desktop-held");
    if (held == nullptr || GetDesktopWindow() == nullptr) return 1;
    SetEvent(held);
    WaitForSingleObject(release, 3600 * 1000);
    CloseHandle(held);
    CloseHandle(release);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::string mode = argc >= 2 ? U8(AsU16(argv[1])) : "";
    if (mode == "hold" || mode == "release") return DesktopHolder(mode == "hold");
    if (argc < 2 || (argc < 3 && mode != "warmup")) {
        Say("usage: e2e_driver SCENARIO PROGRAM | e2e_driver demo PACKED-PROGRAM TARGET");
        return 2;
    }
    if (mode == "warmup") {
        // Wine starts its desktop process for the first window of a session; see start_wine.sh.
        // The holder, started just before, says when it uses the desktop.
        const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"druv-e2e-desktop-held");
        const bool ok = GetDesktopWindow() != nullptr && held != nullptr &&
                        WaitForSingleObject(held, kTimeoutMs) == WAIT_OBJECT_0;
        if (held != nullptr) CloseHandle(held);
        return ok ? 0 : 1;
    }
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
        Say("skipped: no DISPLAY for Wine's windows");
        return kSkipped;
    }
    const std::string scenario = U8(AsU16(argv[1]));
    try {
        if (scenario == "demo" && argc >= 4)
            return Demo(WindowsPath(AsU16(argv[2])), WindowsPath(AsU16(argv[3])));
        for (const auto& s : kScenarios) {
            if (scenario != s.Name) continue;
            const Scratch dir(u"druv-e2e-");
            Say("scenario " + scenario);
            s.Run(Setup{dir, WindowsPath(AsU16(argv[2])),
                        argc >= 4 ? WindowsPath(AsU16(argv[3])) : std::u16string(),
                        argc >= 5 ? WindowsPath(AsU16(argv[4])) : std::u16string()});
            Say("passed");
            return 0;
        }
        Say("unknown scenario " + scenario);
        return 2;
    } catch (const Failure& f) {
        Say("FAILED: " + f.What);
        return 1;
    }
}
