// Removal of the armed temporary file from a signal handler (POSIX) or console control handler
// (Windows), using only what is safe there: a preallocated path and one unlink/DeleteFileW.
#include "platform/interrupt.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/win.h"

#ifdef _WIN32

namespace {

wchar_t gPath[32768];
std::atomic<bool> gArmed{false};

BOOL WINAPI OnConsoleControl(DWORD type) {
    // The handle is still open in the main thread; it was created with FILE_SHARE_DELETE, so the
    // name goes now and the file with the process.
    if (gArmed.exchange(false)) DeleteFileW(gPath);
    // Ended as a shell reports Ctrl-C on POSIX (128 + SIGINT), for Ctrl-Break too, rather than
    // with the system's 0xC000013A, which a batch file cannot tell from a crash.
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ExitProcess(130);
    return FALSE;  // on to the default handler, which ends the process
}

// Once per process, whoever asks first.
void InstallRemoval() {
    static const bool installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
    (void)installed;
}

}  // namespace

bool ArmRemoveOnInterrupt(const char16_t* path) {
    gArmed = false;
    std::size_t n = 0;
    while (path[n] != 0) ++n;
    if (n + 1 > sizeof gPath / sizeof gPath[0]) return false;
    std::memcpy(gPath, path, (n + 1) * sizeof(char16_t));
    InstallRemoval();
    gArmed = true;
    return true;
}

void DisarmRemoveOnInterrupt() {
    gArmed = false;
}

namespace {
std::atomic<bool> gStop{false};

BOOL WINAPI OnStopControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    gStop = true;
    return TRUE;  // handled: the run stops at its next check
}
}  // namespace

int StopSignal() {
    return gStop ? 2 : 0;  // SIGINT's number, for Ctrl-C and Ctrl-Break alike
}

void CatchStopRequests() {
    // Installed after the removal handler, so that it is asked first and a stop request never
    // reaches the removal.
    InstallRemoval();
    SetConsoleCtrlHandler(OnStopControl, TRUE);
}

bool StopRequested() {
    return gStop;
}

#else

#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/posix_path.h"

namespace {

char gPath[8192];
volatile sig_atomic_t gArmed = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Every catchable signal whose default course ends the process; each removes the temporary first.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE};

extern "C" void OnSignal(int signo) {
    const int saved = errno;
    if (gArmed != 0) {
        gArmed = 0;
        ::unlink(gPath);
    }
    // Ended by the same signal, so the parent sees the true cause.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::raise(signo);
    errno = saved;
}

void Install() {
    for (const int signo : kEndingSignals) {
        struct sigaction old {};
        ::sigaction(signo, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // left ignored, as whoever started us asked
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (const int other : kEndingSignals) sigaddset(&action.sa_mask, other);
        ::sigaction(signo, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);  // the write fails with EFBIG instead
}

// Once per process, whoever asks first.
void InstallOnce() {
    static const bool installed = (Install(), true);
    (void)installed;
}

}  // namespace

bool ArmRemoveOnInterrupt(const char16_t* path) {
    gArmed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::string host;
    if (!PosixPath(path, &host) || host.size() + 1 > sizeof gPath) return false;
    std::memcpy(gPath, host.c_str(), host.size() + 1);
    InstallOnce();
    // The whole path is in place before a handler can see it armed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gArmed = 1;
    return true;
}

void DisarmRemoveOnInterrupt() {
    gArmed = 0;
}

namespace {
volatile sig_atomic_t gStop = 0;

extern "C" void OnStopSignal(int signo) {
    if (gStop == 0) gStop = signo;  // the first request is the one the run answers
}
}  // namespace

int StopSignal() {
    return gStop;
}

void CatchStopRequests() {
    // The removal handlers first, for the signals that still end the process; arming later then
    // leaves these in place.
    InstallOnce();
    for (const int signo : kSignals) {
        struct sigaction old {};
        ::sigaction(signo, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signo, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool StopRequested() {
    return gStop != 0;
}

#endif
