// Drives the real patch maker as a user would: fills its boxes (typing and through its choosers),
// presses 制作 and 取消, reads its boxes, then drives the patch program it made; compares what it
// writes with what the druv tool writes from the same files.
#include <windows.h>

#include <commctrl.h>
#include <dlgs.h>

#include <algorithm>
#include <cstring>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/resource.h"
#include "maker/maker_resource.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "tests/e2e/window_driver.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::u16string kVersion = Utf8ToUtf16(DRUV_TEST_VERSION);
const std::u16string kMakerCaption = u"DRUV补丁制作程序 " + kVersion;
const std::u16string kProgramCaption = u"DRUV补丁程序 " + kVersion;

// ---- files ----

bool HasTemporary(const std::u16string& folder) {
    for (const std::u16string& name : Names(folder)) {
        if (name.size() > 9 && name.substr(name.size() - 9) == u".druv-tmp") return true;
    }
    return false;
}

// Bytes of `modified` that differ from `original`, read as zeros past its end.
std::uint64_t ChangedBytes(const Bytes& original, const Bytes& modified) {
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < modified.size(); ++i) {
        if (modified[i] != (i < original.size() ? original[i] : 0)) ++changed;
    }
    return changed;
}

std::u16string Thousands(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return Utf8ToUtf16(grouped);
}

// Runs a console program to its end; its exit code.
DWORD RunTool(const std::u16string& commandLine) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::u16string line = commandLine;
    if (!CreateProcessW(nullptr, AsWide(line.data()), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
        Fail("cannot start " + U8(commandLine));
    }
    WaitForSingleObject(pi.hProcess, kTimeoutMs);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// ---- windows ----

// The maker's dialog, the patch program's main dialog, the file chooser and message boxes.
struct MakerWindows {
    enum class Kind { kMaker, kPatchProgram, kChooser, kBox };
    static Kind KindOf(HWND h) {
        if (GetDlgItem(h, IDC_MAKE) != nullptr) return Kind::kMaker;
        if (GetDlgItem(h, IDC_DESCRIPTION) != nullptr && GetDlgItem(h, IDC_APPLY) != nullptr)
            return Kind::kPatchProgram;
        if (GetDlgItem(h, cmb13) != nullptr || GetDlgItem(h, edt1) != nullptr)
            return Kind::kChooser;
        return Kind::kBox;
    }
    static bool SeenHidden(Kind) { return false; }
};
using Program = BasicProgram<MakerWindows>;
using Kind = MakerWindows::Kind;

// Waits for a message box with this caption and owner; returns its text after answering it.
std::u16string AnswerBox(const Program& p, HWND owner, const std::u16string& caption, int button,
                         const std::string& what) {
    HWND box = p.WaitFor(Kind::kBox, "box " + what);
    CheckText(TextOf(box), caption, what + ": title");
    Check(GetWindow(box, GW_OWNER) == owner, what + ": owner");
    const std::u16string text = BoxText(box);
    Check(GetDlgItem(box, button) != nullptr, what + ": has the button " + std::to_string(button));
    Press(box, button);
    p.WaitGone(box, what);
    return text;
}

void ExpectBox(const Program& p, HWND owner, const std::u16string& text, const std::string& what,
               const std::u16string& caption = kMakerCaption) {
    CheckText(AnswerBox(p, owner, caption, IDOK, what), text, what + ": text");
}

// A box whose text starts with `start`; what follows it (the system's words, a time) varies.
std::u16string ExpectBoxStarting(const Program& p, HWND owner, const std::u16string& start,
                                 const std::string& what) {
    const std::u16string text = AnswerBox(p, owner, kMakerCaption, IDOK, what);
    if (text.rfind(start, 0) != 0)
        Fail(what + ": got \"" + U8(text) + "\", expected it to start with \"" + U8(start) + "\"");
    Say("  ok: " + what + " = \"" + U8(text) + "\"");
    return text.substr(start.size());
}

void ChooseThrough(const Program& p, HWND owner, int button, const std::u16string& path) {
    Press(owner, button);
    HWND chooser = p.WaitFor(Kind::kChooser, "the file chooser");
    Type(ChooserNameBox(chooser), path);
    Press(chooser, IDOK);
    p.WaitGone(chooser, "the file chooser");
}

// The pausing test build of the maker holds a run at each report of its compare, at its writing
// and once its program is in place (or until 取消).
const char16_t* const kEventStem = u"druv-maker-e2e";

DWORD_PTR BarPosition(HWND maker) {
    DWORD_PTR position = 0;
    SendPatiently(GetDlgItem(maker, IDC_PROGRESS), PBM_GETPOS, 0, 0, &position);
    return position;
}

bool StageStarts(HWND maker, const std::u16string& start) {
    return TextOf(GetDlgItem(maker, IDC_STAGE)).rfind(start, 0) == 0;
}

// The names of this folder's temporaries.
std::vector<std::u16string> Temporaries(const std::u16string& folder) {
    std::vector<std::u16string> found;
    for (const std::u16string& name : Names(folder)) {
        if (name.size() > 9 && name.substr(name.size() - 9) == u".druv-tmp") found.push_back(name);
    }
    return found;
}

// The system's words for an error, as the maker's boxes give them: one line, no final stop.
std::u16string SystemWords(DWORD code) {
    wchar_t buffer[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, 512, nullptr);
    std::u16string text = AsU16(std::wstring(buffer, n).c_str());
    for (char16_t& c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
    }
    while (!text.empty() && (text.back() == u' ' || text.back() == u'.')) text.pop_back();
    return text;
}

// Puts text on the clipboard, as copying it elsewhere would.
void CopyText(const std::u16string& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) Fail("cannot allocate the clipboard's text");
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    if (!OpenClipboard(nullptr) || !EmptyClipboard() ||
        SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        CloseClipboard();
        Fail("cannot put text on the clipboard");
    }
    CloseClipboard();
}

// Ctrl+V in a box: the character it types, which an edit box takes as a paste.
void PasteInto(HWND box) {
    PostMessageW(box, WM_CHAR, 0x16, 1);
}

// ---- the kit: the maker with the patch program images beside it, as the release has them ----

struct Kit {
    const Scratch& Dir;
    std::u16string Maker;  // the copy in the scratch folder
    std::u16string Image;  // the patch program image for this build's processor
    std::u16string Druv;   // the druv tool of this build
    // The maker's command line after its name: the suffix of its events for the pausing build,
    // nothing for the maker users get.
    std::u16string Arguments;
};

bool Is64Bit() {
    return sizeof(void*) == 8;
}

Kit MakeKit(const Scratch& dir, const std::u16string& maker, const std::u16string& image,
            const std::u16string& druv, bool pausing) {
    Kit kit{dir, dir.Path(u"druv_maker.exe"),
            dir.Path(Is64Bit() ? u"druv_patch.exe" : u"druv_patch_x86.exe"), druv,
            pausing ? EventSuffix() : u""};
    if (!CopyFileW(AsWide(maker.c_str()), AsWide(kit.Maker.c_str()), FALSE) ||
        !CopyFileW(AsWide(image.c_str()), AsWide(kit.Image.c_str()), FALSE)) {
        Fail("cannot copy the maker and the image");
    }
    return kit;
}

// Fills the maker's boxes by typing; picks the processor of this build.
void Fill(HWND maker, const std::u16string& original, const std::u16string& modified,
          const std::u16string* output = nullptr) {
    Type(GetDlgItem(maker, IDC_ORIGINAL), original);
    Type(GetDlgItem(maker, IDC_MODIFIED), modified);
    if (output != nullptr) Type(GetDlgItem(maker, IDC_OUTPUT), *output);
    if (Is64Bit()) {
        DWORD_PTR done = 0;
        SendPatiently(GetDlgItem(maker, IDC_X64), BM_CLICK, 0, 0, &done);
    }
}

void CloseMaker(const Program& p, HWND maker) {
    Press(maker, IDCANCEL);
    const DWORD code = p.WaitExit();
    Check(code == IDCANCEL, "the maker ends on 关闭 (exit code " + std::to_string(code) + ")");
}

// A symbolic link at `at` to `to`, made on the Linux side: Wine makes none itself, and shows one
// as the file it points to.
void MakeLink(const std::u16string& to, const std::u16string& at) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) Fail("not under Wine: no link can be made here");
    const std::string from = unixName(AsWide(to.c_str()));
    const std::string name = unixName(AsWide(at.c_str()));
    Say("  ln -s " + from + " " + name);
    // Unquoted: the scratch folder's name has no spaces. Wine does not wait for a program of the
    // host's to end, so the link is waited for.
    RunTool(u"/bin/ln -s " + Utf8ToUtf16(from) + u" " + Utf8ToUtf16(name));
    Check(Eventually([&] { return Exists(at); }), "the link at " + U8(at));
}

void TickUnpatch(HWND maker) {
    DWORD_PTR done = 0;
    SendPatiently(GetDlgItem(maker, IDC_MAKE_UNPATCH), BM_CLICK, 0, 0, &done);
    Check(Eventually([&] { return IsWindowEnabled(GetDlgItem(maker, IDC_UNPATCH_OUTPUT)) != 0; }),
          "同时制作还原程序 ticked");
}

// ---- scenarios ----

// The program the druv tool makes of two files with this kit's image; it leaves no file behind.
Bytes ToolProgram(const Kit& kit, const std::u16string& original, const std::u16string& modified) {
    const std::u16string q = u"\"";
    const std::u16string patch = kit.Dir.Path(u"tool.druv");
    const std::u16string program = kit.Dir.Path(u"tool.exe");
    Check(RunTool(q + kit.Druv + q + u" create " + q + original + q + u" " + q + modified + q +
                  u" -o " + q + patch + q) == 0 &&
              RunTool(q + kit.Druv + q + u" pack " + q + patch + q + u" -o " + q + program + q +
                      u" --stub " + q + kit.Image + q) == 0,
          "the tool makes a program");
    const Bytes made = ReadBytes(program);
    DeleteFileW(AsWide(patch.c_str()));
    DeleteFileW(AsWide(program.c_str()));
    return made;
}

// Two files in, a program out that equals the tool's, then that program patches the original.
void RoundTrip(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(300000, 1);
    Bytes modified = original;
    for (std::size_t i = 1000; i < 1100; ++i) modified[i] ^= 0x5A;
    modified[150000] ^= 1;
    modified.insert(modified.end(), 4000, 0x33);
    const std::u16string originalPath = dir.Path(u"game.bin");
    const std::u16string modifiedPath = dir.Path(u"game-new.bin");
    const std::u16string descriptionPath = dir.Path(u"notes.txt");
    WriteBytes(originalPath, original);
    WriteBytes(modifiedPath, modified);
    const std::string description = "汉化补丁 v1\n第二行\r\nthird line\n";
    WriteBytes(descriptionPath, Bytes(description.begin(), description.end()));

    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    CheckText(TextOf(maker), kMakerCaption, "caption");
    DWORD_PTR state = 0;
    SendPatiently(GetDlgItem(maker, IDC_CHECK_CRC), BM_GETCHECK, 0, 0, &state);
    Check(state == BST_CHECKED, "校验原文件的CRC32 is on at first");
    SendPatiently(GetDlgItem(maker, IDC_X86), BM_GETCHECK, 0, 0, &state);
    Check(state == BST_CHECKED, "32位 is chosen at first");
    CheckText(TextOf(GetDlgItem(maker, IDC_STOP)), u"取消", "the stop button");
    Check(!IsWindowEnabled(GetDlgItem(maker, IDC_STOP)), "取消 is off while nothing runs");

    ChooseThrough(p, maker, IDC_ORIGINAL_BROWSE, originalPath);
    CheckText(TextOf(GetDlgItem(maker, IDC_ORIGINAL)), originalPath, "the chosen original");
    ChooseThrough(p, maker, IDC_MODIFIED_BROWSE, modifiedPath);
    const std::u16string output = dir.Path(u"game-new_patch.exe");
    CheckText(TextOf(GetDlgItem(maker, IDC_OUTPUT)), output, "the output offered");
    ChooseThrough(p, maker, IDC_LOAD_DESCRIPTION, descriptionPath);
    CheckText(TextOf(GetDlgItem(maker, IDC_MAKER_DESCRIPTION)),
              u"汉化补丁 v1\r\n第二行\r\nthird line\r\n", "the loaded description");
    Fill(maker, originalPath, modifiedPath);

    Press(maker, IDC_MAKE);
    const std::u16string rest =
        ExpectBoxStarting(p, maker, u"补丁程序制作完成\n" + output + u"\n记录数: ", "the result");
    const Bytes made = ReadBytes(output);
    const std::u16string counts = u"\n改变的字节数: " +
                                  Thousands(ChangedBytes(original, modified)) +
                                  u"\n补丁程序大小: " + Thousands(made.size()) + u" 字节\n用时: ";
    Check(rest.find(counts) != std::u16string::npos && rest.find(counts) > 0 &&
              rest.substr(rest.size() - 2) == u" 秒",
          "the result names the changed bytes, the program's size and the time");
    Check(!HasTemporary(dir.RootPath()), "no temporary left");

    // The same from the command line.
    const std::u16string q = u"\"";
    Check(RunTool(q + kit.Druv + q + u" create " + q + originalPath + q + u" " + q + modifiedPath +
                  q + u" -o " + q + dir.Path(u"p.druv") + q + u" --description " + q +
                  descriptionPath + q) == 0,
          "druv create");
    Check(RunTool(q + kit.Druv + q + u" pack " + q + dir.Path(u"p.druv") + q + u" -o " + q +
                  dir.Path(u"tool.exe") + q + u" --stub " + q + kit.Image + q) == 0,
          "druv pack");
    Check(ReadBytes(dir.Path(u"tool.exe")) == made, "the program equals the tool's byte for byte");

    // Making it again asks before replacing the program; No leaves it.
    Press(maker, IDC_MAKE);
    CheckText(AnswerBox(p, maker, kMakerCaption, IDNO, "replace question"),
              u"输出文件已存在，要替换它吗?\n" + output, "replace question: text");
    Check(ReadBytes(output) == made, "No leaves the program as it was");
    CloseMaker(p, maker);

    // The program made patches a copy of the original into the modified file.
    const std::u16string target = dir.Path(u"copy.bin");
    WriteBytes(target, original);
    Program program(output);
    HWND main = program.WaitFor(Kind::kPatchProgram, "the patch program");
    CheckText(TextOf(GetDlgItem(main, IDC_DESCRIPTION)), u"汉化补丁 v1\r\n第二行\r\nthird line\r\n",
              "the program's description");
    ChooseThrough(program, main, IDC_APPLY, target);
    ExpectBox(program, main, u"打补丁成功", "the program's outcome", kProgramCaption);
    Check(ReadBytes(target) == modified, "the patched copy equals the modified file");
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    CheckText(AnswerBox(program, main, kProgramCaption, IDOK, "exit question"), u"要退出?",
              "exit question: text");
    program.WaitExit();
}

// 取消 during the compare: no program and no temporary, and a temporary an earlier maker left
// for the same output is gone too (one of another output stays). Closing the window during the
// compare ends the maker the same way.
void Cancel(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(100000, 2);
    Bytes modified = original;
    modified[5] ^= 1;
    WriteBytes(dir.Path(u"a.bin"), original);
    WriteBytes(dir.Path(u"b.bin"), modified);
    const std::u16string output = dir.Path(u"out.exe");
    // What an earlier maker ended while writing leaves: a program as the tool packs it.
    const Bytes program = ToolProgram(kit, dir.Path(u"a.bin"), dir.Path(u"b.bin"));
    WriteBytes(dir.Path(u"out.exe.0123456789ab.druv-tmp"), program);
    WriteBytes(dir.Path(u"keep.exe.0123456789ab.druv-tmp"), program);

    const Pauses pauses(kEventStem);
    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Fill(maker, dir.Path(u"a.bin"), dir.Path(u"b.bin"), &output);
    Press(maker, IDC_MAKE);
    ExpectBox(p, maker,
              u"上次制作没有完成\n已删除上次制作留下的文件: " +
                  dir.Path(u"out.exe.0123456789ab.druv-tmp"),
              "the earlier maker's temporary, named as it goes");
    pauses.WaitPaused("in the compare");
    Check(Eventually([&] { return StageStarts(maker, u"正在比较文件…"); }),
          "the stage shows the compare");
    Check(IsWindowEnabled(GetDlgItem(maker, IDC_STOP)) &&
              !IsWindowEnabled(GetDlgItem(maker, IDC_MAKE)),
          "取消 is on and 制作 off while making");
    const DWORD_PTR position = BarPosition(maker);
    Check(position == 1000,
          "the bar shows the one block compared (" + std::to_string(position) + " of 1000)");
    const std::vector<std::u16string> during = Names(dir.RootPath());
    Check(std::count(during.begin(), during.end(), u"out.exe.0123456789ab.druv-tmp") == 0 &&
              HasTemporary(dir.RootPath()),
          "the earlier maker's temporary is gone, this run's is there");
    Press(maker, IDC_STOP);
    ExpectBox(p, maker, u"制作已取消，没有写入补丁程序", "after 取消");
    const std::vector<std::u16string> after = Names(dir.RootPath());
    Check(std::count(after.begin(), after.end(), u"out.exe") == 0, "no program");
    Check(std::count(after.begin(), after.end(), u"keep.exe.0123456789ab.druv-tmp") == 1 &&
              after.size() == 5,
          "no temporary of its own left; another output's stays");

    // Closing the window while making stops the run and ends the maker, again leaving nothing.
    Press(maker, IDC_MAKE);
    pauses.WaitPaused("in the compare again");
    Check(Eventually([&] { return StageStarts(maker, u"正在比较文件…"); }),
          "the compare runs again");
    Check(HasTemporary(dir.RootPath()), "with its temporary");
    CloseMaker(p, maker);
    Check(Names(dir.RootPath()) == after, "closed while making: no program, no temporary");
}

// Each refusal is its own box naming the file, and nothing is written.
void Refusals(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(5000, 3);
    Bytes modified = original;
    modified[100] ^= 1;
    const std::u16string a = dir.Path(u"a.bin");
    const std::u16string b = dir.Path(u"b.bin");
    const std::u16string same = dir.Path(u"same.bin");
    const std::u16string missing = dir.Path(u"missing.bin");
    const std::u16string out = dir.Path(u"out.exe");
    WriteBytes(a, original);
    WriteBytes(b, modified);
    WriteBytes(same, original);
    // Nobody may create files in the system's own folder of kernel objects, not even root.
    const std::u16string unwritable = u"Z:\\sys\\out.exe";
    const struct {
        const char* What;
        std::u16string Original, Modified, Output;
        std::u16string Start;  // the box's text up to the system's words, when it has them
        bool WithCause;
    } cases[] = {
        {"a missing original", missing, b, out, u"原文件打开失败\n" + missing + u"\n", true},
        {"a missing modified file", a, missing, out, u"修改后的文件打开失败\n" + missing + u"\n",
         true},
        {"one file as both", a, a, out, u"原文件和修改后的文件是同一个文件\n" + a, false},
        {"the output is the original", a, b, a, u"输出文件是输入的文件之一，不能覆盖它\n" + a,
         false},
        {"the output is the modified file", a, b, b, u"输出文件是输入的文件之一，不能覆盖它\n" + b,
         false},
        {"a folder without write rights", a, b, unwritable,
         u"补丁程序无法创建\n" + unwritable + u"\n", true},
        {"identical files", a, same, out, u"两个文件完全相同，没有制作补丁程序\n用时: ", true},
    };
    const std::vector<std::u16string> before = Names(dir.RootPath());
    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    for (const auto& c : cases) {
        Say(std::string("case: ") + c.What);
        Fill(maker, c.Original, c.Modified, &c.Output);
        Press(maker, IDC_MAKE);
        const std::u16string rest = ExpectBoxStarting(p, maker, c.Start, c.What);
        Check(rest.empty() != c.WithCause, std::string(c.What) + ": the cause follows or not");
        Check(Names(dir.RootPath()) == before, std::string(c.What) + ": nothing written");
        Check(IsWindowEnabled(GetDlgItem(maker, IDC_MAKE)), "制作 is on again");
    }
    Check(ReadBytes(a) == original && ReadBytes(b) == modified, "the inputs are as they were");
    CloseMaker(p, maker);
}

// 取消 counts until the program is renamed into place: at the writing it leaves the output that
// was there as it was; once the program is in place 取消 is off and the run ends as made.
void CancelAtWriting(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(100000, 4);
    Bytes modified = original;
    modified[7] ^= 1;
    WriteBytes(dir.Path(u"a.bin"), original);
    WriteBytes(dir.Path(u"b.bin"), modified);
    const std::u16string output = dir.Path(u"prog.exe");
    const Bytes old = Pattern(5000, 5);
    WriteBytes(output, old);

    const Pauses pauses(kEventStem);
    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Fill(maker, dir.Path(u"a.bin"), dir.Path(u"b.bin"), &output);
    // Until the writing: the compare, then the writing stage with the whole bar.
    const auto toWriting = [&](const std::string& run) {
        Press(maker, IDC_MAKE);
        CheckText(AnswerBox(p, maker, kMakerCaption, IDYES, run + ": replace question"),
                  u"输出文件已存在，要替换它吗?\n" + output, run + ": replace question");
        pauses.WaitPaused(run + ": in the compare");
        Check(Eventually([&] { return StageStarts(maker, u"正在比较文件… 100%"); }),
              run + ": the stage shows the compare done");
        pauses.Resume();
        pauses.WaitPaused(run + ": at the writing");
        Check(Eventually(
                  [&] { return TextOf(GetDlgItem(maker, IDC_STAGE)) == u"正在写入补丁程序…"; }),
              run + ": the stage says the program is being written");
        Check(BarPosition(maker) == 1000, run + ": the bar is full");
        Check(IsWindowEnabled(GetDlgItem(maker, IDC_STOP)) != 0, run + ": 取消 is on");
        Check(ReadBytes(output) == old, run + ": the old output is still there");
    };

    toWriting("first run");
    Press(maker, IDC_STOP);
    ExpectBox(p, maker, u"制作已取消，没有写入补丁程序", "取消 at the writing");
    Check(ReadBytes(output) == old, "取消 at the writing leaves the old output as it was");
    Check(Temporaries(dir.RootPath()).empty(), "and no temporary");

    toWriting("second run");
    pauses.Resume();
    pauses.WaitPaused("once the program is in place");
    Check(Eventually([&] { return IsWindowEnabled(GetDlgItem(maker, IDC_STOP)) == 0; }),
          "取消 is off once the program is in place");
    Check(ReadBytes(output) != old, "the program is in place");
    pauses.Resume();
    ExpectBoxStarting(p, maker, u"补丁程序制作完成\n" + output + u"\n", "the result");
    Check(Temporaries(dir.RootPath()).empty(), "no temporary left");
    CloseMaker(p, maker);
}

// A maker killed while writing leaves its temporary: the next maker removes it, whatever spelling
// its output is given and even when the user then keeps the old output. What is not a maker's
// program under such a name, and a link there, stay, and so does what the link points to.
void Leftovers(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(100000, 6);
    Bytes modified = original;
    modified[9] ^= 1;
    WriteBytes(dir.Path(u"a.bin"), original);
    WriteBytes(dir.Path(u"b.bin"), modified);
    const std::u16string output = dir.Path(u"prog.exe");
    const Bytes old = Pattern(5000, 7);
    WriteBytes(output, old);

    {
        const Pauses pauses(kEventStem);
        Program p(kit.Maker, u"", kit.Arguments);
        HWND maker = p.WaitFor(Kind::kMaker, "the maker");
        Fill(maker, dir.Path(u"a.bin"), dir.Path(u"b.bin"), &output);
        Press(maker, IDC_MAKE);
        AnswerBox(p, maker, kMakerCaption, IDYES, "replace question");
        pauses.WaitPaused("in the compare");
        p.Kill();
    }
    const std::vector<std::u16string> killed = Temporaries(dir.RootPath());
    Check(killed.size() == 1, "the killed maker left its temporary");
    Check(ReadBytes(output) == old, "and the old output");

    const Bytes notes = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's'};
    const std::u16string users = u"prog.exe.0123456789ab.druv-tmp";
    WriteBytes(dir.Path(users), notes);
    dir.Dir(u"elsewhere");
    const std::u16string precious = dir.Path(u"elsewhere\\precious.bin");
    // Wine shows a link as the file it points to, so only what it points to tells it apart here.
    const Bytes kept = Pattern(400000, 12);
    WriteBytes(precious, kept);
    const std::u16string link = u"prog.exe.0123456789ac.druv-tmp";
    MakeLink(precious, dir.Path(link));
    Check(ReadBytes(dir.Path(link)) == kept, "a link beside the output, to a file elsewhere");

    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    const std::u16string spelled = dir.Path(u"PROG.EXE");
    Fill(maker, dir.Path(u"a.bin"), dir.Path(u"b.bin"), &spelled);
    Press(maker, IDC_MAKE);
    // What the killed maker left is named before anything is asked: its temporary removed, the
    // user's file and the link left.
    const std::u16string found = AnswerBox(p, maker, kMakerCaption, IDOK, "what was left");
    CheckText(found.substr(0, found.find(u'\n')), u"上次制作没有完成", "what was left: first line");
    for (const std::u16string& line :
         {u"\n已删除上次制作留下的文件: " + dir.Path(killed[0]),
          u"\n没有删除(不能确认是上次制作留下的): " + dir.Path(users),
          u"\n没有删除(不能确认是上次制作留下的): " + dir.Path(link)}) {
        Check(found.find(line) != std::u16string::npos, "what was left names" + U8(line));
    }
    CheckText(AnswerBox(p, maker, kMakerCaption, IDNO, "replace question"),
              u"输出文件已存在，要替换它吗?\n" + spelled, "replace question: text");
    const std::vector<std::u16string> left = Temporaries(dir.RootPath());
    Check(std::count(left.begin(), left.end(), killed[0]) == 0,
          "the killed maker's temporary is gone, after 否 to the output spelled otherwise");
    Check(std::count(left.begin(), left.end(), users) == 1 && ReadBytes(dir.Path(users)) == notes,
          "a file of the user's under such a name stays as it was");
    Check(std::count(left.begin(), left.end(), link) == 1, "the link stays");
    Check(ReadBytes(precious) == kept, "what it points to stays");
    Check(ReadBytes(output) == old, "the old output stays");
    CloseMaker(p, maker);
}

// 补丁说明 holds what a patch holds: a paste or typing past 32,767 units is refused with a box,
// whole, and a paste that fits is taken.
void LongDescription(const Kit& kit) {
    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    const HWND box = GetDlgItem(maker, IDC_MAKER_DESCRIPTION);
    DWORD_PTR limit = 0;
    SendPatiently(box, EM_GETLIMITTEXT, 0, 0, &limit);
    Check(limit == 32767, "the box's limit is 32,767 units (" + std::to_string(limit) + ")");
    const auto caretToEnd = [&] {
        DWORD_PTR done = 0;
        SendPatiently(box, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF, &done);
    };

    Type(box, u"第一行\r\n");
    caretToEnd();
    std::u16string pasted;
    while (pasted.size() < 40400) pasted += u"这是一行很长的补丁说明 line of text\r\n";
    pasted.resize(40400);
    CopyText(pasted);
    PasteInto(box);
    ExpectBox(p, maker, u"补丁说明超过32767个字符", "a paste past the limit");
    CheckText(TextOf(box), u"第一行\r\n", "the paste is refused whole");

    CopyText(u"第二行");
    PasteInto(box);
    Check(Eventually([&] { return TextOf(box) == u"第一行\r\n第二行"; }),
          "a paste that fits is taken");

    // Lines, as a description has them (one line that long takes Wine's box minutes to lay out).
    std::u16string full;
    while (full.size() < 32767)
        full +=
            u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n";
    full.resize(32767);
    Type(box, full);
    caretToEnd();
    PostMessageW(box, WM_CHAR, u'y', 1);
    ExpectBox(p, maker, u"补丁说明超过32767个字符", "typing past the limit");
    Check(TextOf(box) == full, "the typed character is not taken");
    CloseMaker(p, maker);
}

// A bare output name goes beside the modified file, and the boxes name it in full.
void RelativeOutput(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(20000, 8);
    Bytes modified = original;
    modified[11] ^= 1;
    const std::u16string originalPath = dir.Dir(u"old") + u"\\a.bin";
    const std::u16string modifiedPath = dir.Dir(u"new") + u"\\b.bin";
    WriteBytes(originalPath, original);
    WriteBytes(modifiedPath, modified);
    const std::u16string name = u"rel.exe";
    const std::u16string full = dir.Path(u"new\\rel.exe");

    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Fill(maker, originalPath, modifiedPath, &name);
    Press(maker, IDC_MAKE);
    ExpectBoxStarting(p, maker, u"补丁程序制作完成\n" + full + u"\n",
                      "the result names the full path");
    Check(Exists(full) && !Exists(dir.Path(name)) && !Exists(dir.Path(u"old\\rel.exe")),
          "the program is beside the modified file");
    CheckText(TextOf(GetDlgItem(maker, IDC_OUTPUT)), full, "the output box shows the full path");
    CloseMaker(p, maker);
}

// Output to a disk too full to hold the program: the box names the cause in the system's words,
// and the output that was there, and the disk, are as they were.
void FullDisk(const Kit& kit, const std::u16string& fullFolder) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(300000, 9);
    const Bytes modified = Pattern(300000, 10);
    WriteBytes(dir.Path(u"a.bin"), original);
    WriteBytes(dir.Path(u"b.bin"), modified);
    const std::u16string output = fullFolder + u"\\prog.exe";
    const Bytes old = Pattern(1000, 11);
    WriteBytes(output, old);

    Program p(kit.Maker, u"", kit.Arguments);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Fill(maker, dir.Path(u"a.bin"), dir.Path(u"b.bin"), &output);
    Press(maker, IDC_MAKE);
    AnswerBox(p, maker, kMakerCaption, IDYES, "replace question");
    ExpectBox(p, maker, u"补丁程序写入失败\n" + output + u"\n" + SystemWords(ERROR_DISK_FULL),
              "the full disk");
    Check(ReadBytes(output) == old, "the old output is as it was");
    Check(Names(fullFolder) == std::vector<std::u16string>{u"prog.exe"}, "no temporary is left");
    CloseMaker(p, maker);
}

// 同时制作还原程序: its box follows the modified file, replacing a file there asks, and one run
// makes both programs, each equal to the tool's; the unpatch program turns the patched file back
// into the original.
void Unpatch(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const Bytes original = Pattern(200000, 13);
    Bytes modified(original.begin(), original.begin() + 150000);
    for (std::size_t i = 2000; i < 2300; ++i) modified[i] ^= 0xA5;
    modified[90000] ^= 1;
    const std::u16string originalPath = dir.Path(u"game.bin");
    const std::u16string modifiedPath = dir.Path(u"game-new.bin");
    WriteBytes(originalPath, original);
    WriteBytes(modifiedPath, modified);
    const std::u16string description = u"汉化补丁 v2\r\n第二行";
    const std::u16string unpatchDescription =
        u"这个程序把打过补丁的文件还原为原文件。\r\n" + description;
    const std::u16string unpatch = dir.Path(u"game-new_unpatch.exe");
    const Bytes old = Pattern(3000, 14);
    WriteBytes(unpatch, old);

    Program p(kit.Maker);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    DWORD_PTR state = 0;
    SendPatiently(GetDlgItem(maker, IDC_MAKE_UNPATCH), BM_GETCHECK, 0, 0, &state);
    Check(state == BST_UNCHECKED, "同时制作还原程序 is off at first");
    Check(!IsWindowEnabled(GetDlgItem(maker, IDC_UNPATCH_OUTPUT)),
          "the unpatch program's box is off with it");
    Fill(maker, originalPath, dir.Path(u"other.bin"));
    CheckText(TextOf(GetDlgItem(maker, IDC_UNPATCH_OUTPUT)), dir.Path(u"other_unpatch.exe"),
              "the unpatch program offered beside the modified file");
    Type(GetDlgItem(maker, IDC_MODIFIED), modifiedPath);
    CheckText(TextOf(GetDlgItem(maker, IDC_UNPATCH_OUTPUT)), unpatch,
              "the unpatch program follows the modified file");
    Type(GetDlgItem(maker, IDC_MAKER_DESCRIPTION), description);
    DWORD_PTR done = 0;
    SendPatiently(GetDlgItem(maker, IDC_MAKE_UNPATCH), BM_CLICK, 0, 0, &done);
    Check(Eventually([&] { return IsWindowEnabled(GetDlgItem(maker, IDC_UNPATCH_OUTPUT)) != 0; }),
          "ticked, its box is on");

    Press(maker, IDC_MAKE);
    CheckText(AnswerBox(p, maker, kMakerCaption, IDYES, "replace question"),
              u"输出文件已存在，要替换它吗?\n" + unpatch, "replace question: the unpatch program");
    const std::u16string output = dir.Path(u"game-new_patch.exe");
    const std::u16string rest =
        ExpectBoxStarting(p, maker, u"补丁程序制作完成\n" + output + u"\n记录数: ", "the result");
    const Bytes made = ReadBytes(output);
    const Bytes madeBack = ReadBytes(unpatch);
    const std::u16string both = u"\n补丁程序大小: " + Thousands(made.size()) +
                                u" 字节\n还原程序: " + unpatch + u"\n还原程序大小: " +
                                Thousands(madeBack.size()) + u" 字节\n用时: ";
    Check(rest.find(both) != std::u16string::npos, "the result names both programs");
    Check(Temporaries(dir.RootPath()).empty(), "no temporary left");
    Check(Names(dir.RootPath()).size() == 6, "nothing else left beside the two programs");
    CloseMaker(p, maker);

    // The same from the command line: the files the other way round, the line before the
    // description.
    const std::u16string q = u"\"";
    const auto tool = [&](const std::u16string& from, const std::u16string& to,
                          const std::u16string& text) {
        const std::u16string notes = dir.Path(u"notes.txt");
        const std::string utf8 = Utf16ToUtf8(text);
        WriteBytes(notes, Bytes(utf8.begin(), utf8.end()));
        Check(RunTool(q + kit.Druv + q + u" create " + q + from + q + u" " + q + to + q + u" -o " +
                      q + dir.Path(u"p.druv") + q + u" --description " + q + notes + q) == 0 &&
                  RunTool(q + kit.Druv + q + u" pack " + q + dir.Path(u"p.druv") + q + u" -o " + q +
                          dir.Path(u"tool.exe") + q + u" --stub " + q + kit.Image + q) == 0,
              "druv create and pack");
        const Bytes program = ReadBytes(dir.Path(u"tool.exe"));
        DeleteFileW(AsWide(dir.Path(u"p.druv").c_str()));
        DeleteFileW(AsWide(dir.Path(u"tool.exe").c_str()));
        DeleteFileW(AsWide(notes.c_str()));
        return program;
    };
    Check(tool(originalPath, modifiedPath, description) == made,
          "the patch program equals the tool's");
    Check(tool(modifiedPath, originalPath, unpatchDescription) == madeBack,
          "the unpatch program equals the tool's with the files swapped");

    // Patched, then unpatched: the original again, byte for byte.
    const std::u16string target = dir.Path(u"copy.bin");
    WriteBytes(target, original);
    const auto apply = [&](const std::u16string& program, const std::u16string& text,
                           const std::string& what) {
        Program run(program);
        HWND main = run.WaitFor(Kind::kPatchProgram, what);
        CheckText(TextOf(GetDlgItem(main, IDC_DESCRIPTION)), text, what + ": description");
        ChooseThrough(run, main, IDC_APPLY, target);
        ExpectBox(run, main, u"打补丁成功", what + ": outcome", kProgramCaption);
        PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
        AnswerBox(run, main, kProgramCaption, IDOK, what + ": exit question");
        run.WaitExit();
    };
    apply(output, description, "the patch program");
    Check(ReadBytes(target) == modified, "the patched copy equals the modified file");
    apply(unpatch, unpatchDescription, "the unpatch program");
    Check(ReadBytes(target) == original, "the unpatched copy equals the original");
}

// With 同时制作还原程序 ticked, links at both outputs and at a temporary's name, into another
// folder of the user's (one to a program a maker made, which the temporary's contents would
// prove): 制作 names the link at the temporary's name and leaves it, replaces the links at the
// outputs with the new programs, and every file the links name stays byte for byte.
void Links(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const std::u16string mk = dir.Dir(u"mk");
    const std::u16string other = dir.Dir(u"other");
    const Bytes original = Pattern(100000, 15);
    Bytes modified = original;
    modified[77] ^= 1;
    const std::u16string a = mk + u"\\a.bin";
    const std::u16string b = mk + u"\\b.bin";
    WriteBytes(a, original);
    WriteBytes(b, modified);
    const std::u16string output = mk + u"\\b_patch.exe";
    const std::u16string unpatch = mk + u"\\b_unpatch.exe";
    const std::u16string temporary = output + u".0123456789ab.druv-tmp";
    const Bytes forward = ToolProgram(kit, a, b);
    const struct {
        std::u16string Linked;
        Bytes Content;
        std::u16string At;
    } links[] = {{other + u"\\mine.exe", Pattern(7000, 16), output},
                 {other + u"\\mine_unpatch.exe", Pattern(8000, 17), unpatch},
                 {other + u"\\release-1.0_patch.exe", ToolProgram(kit, b, a), temporary}};
    for (const auto& link : links) {
        WriteBytes(link.Linked, link.Content);
        MakeLink(link.Linked, link.At);
    }

    Program p(kit.Maker);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Fill(maker, a, b);
    TickUnpatch(maker);
    CheckText(TextOf(GetDlgItem(maker, IDC_OUTPUT)), output, "the patch program's default name");
    CheckText(TextOf(GetDlgItem(maker, IDC_UNPATCH_OUTPUT)), unpatch,
              "the unpatch program's default name");
    Press(maker, IDC_MAKE);
    ExpectBox(p, maker, u"上次制作没有完成\n没有删除(不能确认是上次制作留下的): " + temporary,
              "the link at the temporary's name, named");
    CheckText(AnswerBox(p, maker, kMakerCaption, IDYES, "replace question"),
              u"输出文件已存在，要替换它吗?\n" + output, "replace question: the patch program");
    CheckText(AnswerBox(p, maker, kMakerCaption, IDYES, "replace question"),
              u"输出文件已存在，要替换它吗?\n" + unpatch, "replace question: the unpatch program");
    const std::u16string rest =
        ExpectBoxStarting(p, maker, u"补丁程序制作完成\n" + output + u"\n记录数: ", "the result");
    Check(rest.find(u"原来的文件保留为") == std::u16string::npos, "nothing kept aside");
    for (const auto& link : links)
        Check(ReadBytes(link.Linked) == link.Content, "byte for byte: " + U8(link.Linked));
    Check(Names(other).size() == 3, "nothing else in the other folder");
    Check(ReadBytes(output) == forward, "the new patch program in place of the link");
    Check(ReadBytes(temporary) == links[2].Content, "the link at the temporary's name stays");
    std::vector<std::u16string> names = Names(mk);
    std::sort(names.begin(), names.end());
    Check(names == std::vector<std::u16string>{u"a.bin", u"b.bin", u"b_patch.exe",
                                               u"b_patch.exe.0123456789ab.druv-tmp",
                                               u"b_unpatch.exe"},
          "beside the outputs nothing else, nothing set aside");
    CloseMaker(p, maker);
}

// What a maker killed between setting the old programs aside and putting the new ones in leaves:
// both outputs missing, the old programs under their aside names, the new ones as temporaries.
// The next 制作 puts the old programs back, removes the new ones (a maker's programs) and names
// all of it; 否 to replacing then keeps the old programs as they were.
void KilledCommit(const Kit& kit) {
    const Scratch& dir = kit.Dir;
    const std::u16string mk = dir.Dir(u"mk");
    const Bytes original = Pattern(100000, 18);
    Bytes modified = original;
    modified[500] ^= 1;
    const std::u16string a = mk + u"\\a.bin";
    const std::u16string b = mk + u"\\b.bin";
    WriteBytes(a, original);
    WriteBytes(b, modified);
    const std::u16string output = mk + u"\\b_patch.exe";
    const std::u16string unpatch = mk + u"\\b_unpatch.exe";
    const Bytes oldProgram = Pattern(6000, 19);
    const Bytes oldUnpatch = Pattern(6500, 20);
    WriteBytes(output + u".00000000cafe.druv-old", oldProgram);
    WriteBytes(unpatch + u".00000000beef.druv-old", oldUnpatch);
    const std::u16string newProgram = output + u".0123456789ab.druv-tmp";
    const std::u16string newUnpatch = unpatch + u".0123456789ab.druv-tmp";
    WriteBytes(newProgram, ToolProgram(kit, a, b));
    WriteBytes(newUnpatch, ToolProgram(kit, b, a));

    Program p(kit.Maker);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Fill(maker, a, b);
    TickUnpatch(maker);
    Press(maker, IDC_MAKE);
    ExpectBox(p, maker,
              u"上次制作没有完成\n已放回原来的文件: " + output + u"\n已放回原来的文件: " + unpatch +
                  u"\n已删除上次制作留下的文件: " + newProgram + u"\n已删除上次制作留下的文件: " +
                  newUnpatch,
              "what the killed maker left, put right");
    CheckText(AnswerBox(p, maker, kMakerCaption, IDNO, "replace question"),
              u"输出文件已存在，要替换它吗?\n" + output, "replace question: the old program back");
    Check(ReadBytes(output) == oldProgram, "the old patch program back, byte for byte");
    Check(ReadBytes(unpatch) == oldUnpatch, "the old unpatch program back, byte for byte");
    std::vector<std::u16string> names = Names(mk);
    std::sort(names.begin(), names.end());
    Check(
        names == std::vector<std::u16string>{u"a.bin", u"b.bin", u"b_patch.exe", u"b_unpatch.exe"},
        "nothing else left");
    CloseMaker(p, maker);
}

const struct {
    const char* Name;
    void (*Run)(const Kit&);
    bool Pausing;  // runs the test build that holds the compare until it is stopped
} kScenarios[] = {
    {"round_trip", RoundTrip, false},
    {"cancel", Cancel, true},
    {"refusals", Refusals, false},
    {"cancel_at_writing", CancelAtWriting, true},
    {"leftovers", Leftovers, true},
    {"long_description", LongDescription, false},
    {"relative_output", RelativeOutput, false},
    {"unpatch", Unpatch, false},
    {"links", Links, false},
    {"killed_commit", KilledCommit, false},
};

// For the release-package test and the screenshot: MAKER (with its images beside it) makes OUTPUT
// from ORIGINAL and MODIFIED with the description from DESCRIPTION, as a user would, on its own
// defaults (32位, the CRC32 check on). With `show`, the filled dialog stays until the maker is
// ended from outside instead of making anything.
int MakeWith(bool show, const std::u16string& makerPath, const std::u16string& original,
             const std::u16string& modified, const std::u16string& description,
             const std::u16string& output) {
    Program p(makerPath);
    HWND maker = p.WaitFor(Kind::kMaker, "the maker");
    Type(GetDlgItem(maker, IDC_ORIGINAL), original);
    Type(GetDlgItem(maker, IDC_MODIFIED), modified);
    ChooseThrough(p, maker, IDC_LOAD_DESCRIPTION, description);
    Type(GetDlgItem(maker, IDC_OUTPUT), output);
    if (show) {
        Say("filled");
        p.WaitExit();
        return 0;
    }
    Press(maker, IDC_MAKE);
    const std::u16string text = AnswerBox(p, maker, kMakerCaption, IDOK, "the result");
    Say("result:\n" + U8(text));
    CloseMaker(p, maker);
    return text.rfind(u"补丁程序制作完成\n", 0) == 0 ? 0 : 1;
}

std::u16string WindowsPath(std::u16string path) {
    if (!path.empty() && path[0] == u'/') path = u"Z:" + path;
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';
    }
    return path;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 6) {
        Say("usage: maker_driver SCENARIO MAKER PAUSING-MAKER PATCH-PROGRAM DRUV\n"
            "       maker_driver make|show MAKER ORIGINAL MODIFIED DESCRIPTION OUTPUT");
        return 2;
    }
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
        Say("skipped: no DISPLAY for Wine's windows");
        return kSkipped;
    }
    const std::string scenario = U8(AsU16(argv[1]));
    try {
        if ((scenario == "make" || scenario == "show") && argc >= 7) {
            std::u16string paths[5];
            for (int i = 0; i < 5; ++i) paths[i] = WindowsPath(AsU16(argv[i + 2]));
            return MakeWith(scenario == "show", paths[0], paths[1], paths[2], paths[3], paths[4]);
        }
        if (scenario == "full_disk" && argc >= 7) {
            const Scratch dir(u"druv-maker-");
            Say("scenario full_disk");
            const Kit kit = MakeKit(dir, WindowsPath(AsU16(argv[2])), WindowsPath(AsU16(argv[4])),
                                    WindowsPath(AsU16(argv[5])), false);
            FullDisk(kit, WindowsPath(AsU16(argv[6])));
            Say("passed");
            return 0;
        }
        for (const auto& s : kScenarios) {
            if (scenario != s.Name) continue;
            const Scratch dir(u"druv-maker-");
            Say("scenario " + scenario);
            const Kit kit =
                MakeKit(dir, WindowsPath(AsU16(argv[s.Pausing ? 3 : 2])),
                        WindowsPath(AsU16(argv[4])), WindowsPath(AsU16(argv[5])), s.Pausing);
            s.Run(kit);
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
