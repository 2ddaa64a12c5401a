// The few choices the Windows API (platform/win.h) leaves to a front end: which system it runs on,
// for the shell its printed commands are pasted into, and whether its errors go to a terminal.
#pragma once

enum class Host {
    kWindows,  // cmd.exe takes the commands; the API is the system's own
    kPosix,    // a POSIX shell takes them; the API is the POSIX stand-in (platform/posix_win.cpp)
};

#ifdef _WIN32
constexpr Host kHost = Host::kWindows;
#else
constexpr Host kHost = Host::kPosix;
#endif

// True when the standard error stream is a terminal (on Windows, a console or another character
// device), where a progress bar may be drawn.
bool StderrIsTerminal();
