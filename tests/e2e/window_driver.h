// What the drivers of the patch program and of the maker share: reporting, scratch files, and
// starting a program, finding its windows and working them as a user would.
#pragma once

#include <windows.h>

#include <dlgs.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "platform/win.h"

// Only a hung program or a broken scenario ever waits this long; no check depends on speed.
constexpr DWORD kTimeoutMs = 120000;
constexpr DWORD kPollMs = 50;
constexpr int kSkipped = 77;

// ---- reporting ----

struct Failure {
    std::string What;
};

inline void Say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline std::string U8(const std::u16string& s) {
    return Utf16ToUtf8(s);
}

// Shows line feeds and carriage returns, so a mismatch in line breaks can be seen.
inline std::string Shown(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c == u'\n') {
            out += "\\n";
        } else if (c == u'\r') {
            out += "\\r";
        } else {
            out += U8(std::u16string(1, c));
        }
    }
    return "\"" + out + "\"";
}

[[noreturn]] inline void Fail(const std::string& what) {
    throw Failure{what};
}

inline void Check(bool ok, const std::string& what) {
    if (!ok) Fail(what);
    Say("  ok: " + what);
}

inline void CheckText(const std::u16string& actual, const std::u16string& expected,
                      const std::string& what) {
    if (actual != expected) Fail(what + ": got " + Shown(actual) + ", expected " + Shown(expected));
    Say("  ok: " + what + " = " + Shown(actual));
}

// ---- files ----

inline void WriteBytes(const std::u16string& path, const std::vector<unsigned char>& bytes) {
    HANDLE h = CreateFileW(AsWide(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    const bool ok = h != INVALID_HANDLE_VALUE &&
                    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                    done == bytes.size();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) Fail("cannot write " + U8(path));
}

inline bool Exists(const std::u16string& path) {
    return GetFileAttributesW(AsWide(path.c_str())) != INVALID_FILE_ATTRIBUTES;
}

inline std::vector<unsigned char> ReadBytes(const std::u16string& path) {
    HANDLE h = CreateFileW(AsWide(path.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot read " + U8(path));
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    std::vector<unsigned char> out(static_cast<std::size_t>(size.QuadPart));
    DWORD done = 0;
    if (!out.empty()) ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
    CloseHandle(h);
    if (done != out.size()) Fail("short read of " + U8(path));
    return out;
}

// The names in a folder, as the system lists them.
inline std::vector<std::u16string> Names(const std::u16string& folder) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(AsWide((folder + u"\\*").c_str()), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::u16string name = AsU16(found.cFileName);
        if (name != u"." && name != u"..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

// Bytes that look random, the same for the same seed.
inline std::vector<unsigned char> Pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return out;
}

// A fresh folder under the temporary folder, removed with everything in it.
class Scratch {
  public:
    explicit Scratch(const std::u16string& prefix) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        Root = std::u16string(AsU16(temp)) + prefix +
               Utf8ToUtf16(std::to_string(GetCurrentProcessId())) + u"-" +
               Utf8ToUtf16(std::to_string(GetTickCount()));
        CreateDirectoryW(AsWide(Root.c_str()), nullptr);
    }
    ~Scratch() { RemoveTree(Root); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::u16string Path(const std::u16string& name) const { return Root + u"\\" + name; }
    const std::u16string& RootPath() const { return Root; }
    std::u16string Dir(const std::u16string& name) const {
        CreateDirectoryW(AsWide(Path(name).c_str()), nullptr);
        return Path(name);
    }

  private:
    static void RemoveTree(const std::u16string& dir) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW(AsWide((dir + u"\\*").c_str()), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string name = AsU16(found.cFileName);
                if (name == u"." || name == u"..") continue;
                const std::u16string path = dir + u"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    RemoveTree(path);
                } else {
                    DeleteFileW(AsWide(path.c_str()));
                }
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        RemoveDirectoryW(AsWide(dir.c_str()));
    }
    std::u16string Root;
};

// ---- windows ----

// Sends a message to a program's window; false when no answer came within the timeout. Under
// emulation a program can be busy for seconds (Windows then counts it as hung), so one refused
// send is asked again rather than taken for an answer.
inline bool SendPatiently(HWND h, UINT message, WPARAM w, LPARAM l, DWORD_PTR* result) {
    const DWORD start = GetTickCount();
    while (!SendMessageTimeoutW(h, message, w, l, SMTO_ABORTIFHUNG, 10000, result)) {
        if (!IsWindow(h) || GetTickCount() - start >= kTimeoutMs) return false;
        Sleep(kPollMs);
    }
    return true;
}

inline std::u16string TextOf(HWND h) {
    std::vector<wchar_t> buffer(40000);
    DWORD_PTR length = 0;
    if (!SendPatiently(h, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                       &length)) {
        return u"<no answer>";
    }
    return AsU16(buffer.data());
}

inline void Type(HWND box, const std::u16string& text) {
    DWORD_PTR done = 0;
    if (!SendPatiently(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), &done))
        Fail("a box did not take its text");
}

inline std::u16string ClassOf(HWND h) {
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return AsU16(name);
}

inline std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> out;
    EnumChildWindows(
        parent,
        [](HWND h, LPARAM p) CALLBACK -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// True once `condition` holds; false only after the timeout.
inline bool Eventually(const std::function<bool()>& condition) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kTimeoutMs) {
        if (condition()) return true;
        Sleep(kPollMs);
    }
    return false;
}

// Posted, as a click would arrive: a command that opens a nested loop must not block the driver.
inline void Press(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// The message of a message box: its non-empty static texts.
inline std::u16string BoxText(HWND box) {
    std::u16string text;
    for (HWND child : Children(box)) {
        if (ClassOf(child) != u"Static") continue;
        const std::u16string t = TextOf(child);
        if (!t.empty()) text += t;
    }
    return text;
}

// The file chooser's name box: an edit edt1 (0x480), or the edit inside the combo box cmb13
// (0x47C), which Wine nests in a ComboBoxEx32.
inline HWND ChooserNameBox(HWND chooser) {
    for (HWND child : Children(chooser)) {
        const int id = GetDlgCtrlID(child);
        if (ClassOf(child) == u"Edit" && (id == edt1 || id == cmb13)) return child;
    }
    std::string seen;
    for (HWND child : Children(chooser)) {
        seen.append(1, ' ')
            .append(U8(ClassOf(child)))
            .append(1, '#')
            .append(std::to_string(GetDlgCtrlID(child)));
    }
    Fail("the chooser has no file name box; its controls:" + seen);
}

// A program started for a scenario, ended when the scenario is over. `Kinds` tells the kinds
// of its dialogs apart: a type with `enum class Kind`, `static Kind KindOf(HWND)` and
// `static bool SeenHidden(Kind)` (whether a window of that kind counts while hidden).
template <typename Kinds>
class BasicProgram {
  public:
    using Kind = typename Kinds::Kind;

    // Runs in the program's folder, or in `folder` when one is given; `arguments` follow its name
    // on the command line (only test builds read them).
    explicit BasicProgram(const std::u16string& path, const std::u16string& folder = u"",
                          const std::u16string& arguments = u"") {
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        std::u16string commandLine = u"\"" + path + u"\"";
        if (!arguments.empty()) commandLine += u" " + arguments;
        const std::u16string dir =
            folder.empty() ? path.substr(0, path.find_last_of(u'\\')) : folder;
        if (!CreateProcessW(nullptr, AsWide(commandLine.data()), nullptr, nullptr, FALSE, 0,
                            nullptr, AsWide(dir.c_str()), &si, &Info)) {
            const DWORD error = GetLastError();
            Fail("cannot start " + U8(path) + ", error " + std::to_string(error));
        }
        Say("  started " + U8(path));
    }
    ~BasicProgram() {
        if (Running()) {
            TerminateProcess(Info.hProcess, 99);
            WaitForSingleObject(Info.hProcess, kTimeoutMs);
        }
        CloseHandle(Info.hThread);
        CloseHandle(Info.hProcess);
    }
    BasicProgram(const BasicProgram&) = delete;
    BasicProgram& operator=(const BasicProgram&) = delete;

    bool Running() const { return WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT; }

    // Ends the program at once, as a crash or a forced end would.
    void Kill() const {
        TerminateProcess(Info.hProcess, 99);
        if (WaitForSingleObject(Info.hProcess, kTimeoutMs) != WAIT_OBJECT_0)
            Fail("the program did not end when killed");
        Say("  killed the program");
    }

    // The dialog-class windows of this process of one kind.
    std::vector<HWND> Windows(Kind kind) const {
        struct Search {
            DWORD Pid;
            std::vector<HWND> Found;
        } search{Info.dwProcessId, {}};
        EnumWindows(
            [](HWND h, LPARAM p) CALLBACK -> BOOL {
                auto* s = reinterpret_cast<Search*>(p);
                DWORD pid = 0;
                GetWindowThreadProcessId(h, &pid);
                if (pid == s->Pid && ClassOf(h) == u"#32770") s->Found.push_back(h);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        std::vector<HWND> out;
        for (HWND h : search.Found) {
            if (Kinds::KindOf(h) == kind && (Kinds::SeenHidden(kind) || IsWindowVisible(h)))
                out.push_back(h);
        }
        return out;
    }

    // Waits until exactly one visible window of the kind is there.
    HWND WaitFor(Kind kind, const std::string& what) const {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < kTimeoutMs) {
            const std::vector<HWND> found = Windows(kind);
            if (found.size() == 1 && IsWindowVisible(found[0])) return found[0];
            if (!Running()) Fail("the program ended while waiting for " + what);
            Sleep(kPollMs);
        }
        Fail("timed out waiting for " + what);
    }

    void WaitGone(HWND h, const std::string& what) const {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < kTimeoutMs) {
            if (!IsWindow(h) || !IsWindowVisible(h)) return;
            Sleep(kPollMs);
        }
        Fail("timed out waiting for " + what + " to close");
    }

    DWORD WaitExit() const {
        if (WaitForSingleObject(Info.hProcess, kTimeoutMs) != WAIT_OBJECT_0)
            Fail("the program did not end");
        DWORD code = 0;
        GetExitCodeProcess(Info.hProcess, &code);
        return code;
    }

  private:
    PROCESS_INFORMATION Info = {};
};

// ---- the pausing test builds ----

// The pausing builds' events end in this driver's process id, which it starts them with: drivers
// running at once in one Wine session never hold or release each other's runs.
inline std::u16string EventSuffix() {
    return u"-" + Utf8ToUtf16(std::to_string(GetCurrentProcessId()));
}

inline std::u16string EventName(const std::u16string& stem) {
    return stem + EventSuffix();
}

// A pausing build holds its run at each of its pause points while these events exist and `free`
// is not set (named from `stem`: STEM-free, STEM-paused, STEM-go and this driver's suffix); it
// sets `paused` and waits for `go`.
class Pauses {
  public:
    explicit Pauses(const std::u16string& stem) {
        Free = CreateEventW(nullptr, TRUE, FALSE, AsWide(EventName(stem + u"-free").c_str()));
        Paused = CreateEventW(nullptr, FALSE, FALSE, AsWide(EventName(stem + u"-paused").c_str()));
        Go = CreateEventW(nullptr, FALSE, FALSE, AsWide(EventName(stem + u"-go").c_str()));
        if (Free == nullptr || Paused == nullptr || Go == nullptr) Fail("cannot make the events");
    }
    ~Pauses() {
        SetEvent(Free);
        CloseHandle(Go);
        CloseHandle(Paused);
        CloseHandle(Free);
    }
    Pauses(const Pauses&) = delete;
    Pauses& operator=(const Pauses&) = delete;

    void WaitPaused(const std::string& what) const {
        if (WaitForSingleObject(Paused, kTimeoutMs) != WAIT_OBJECT_0)
            Fail("the run did not pause " + what);
        Say("  paused " + what);
    }
    void Resume() const { SetEvent(Go); }
    // Lets the run go on without pausing again.
    void Release() const { SetEvent(Free); }

  private:
    HANDLE Free = nullptr;
    HANDLE Paused = nullptr;
    HANDLE Go = nullptr;
};
