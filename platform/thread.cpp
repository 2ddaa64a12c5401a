// Threads, locks and waits: slim reader/writer locks, condition variables and CreateThread on
// Windows (all there from Vista on), POSIX threads elsewhere.
#include "platform/thread.h"

#include <new>

namespace {

// What a new thread runs; the thread frees it.
struct Start {
    CThread::Entry Entry;
    void* Context;
};

}  // namespace

#ifdef _WIN32

void CLock::Lock() {
    AcquireSRWLockExclusive(&Native);
}
void CLock::Unlock() {
    ReleaseSRWLockExclusive(&Native);
}

void CCondition::WaitOnce(CLockHold& hold) {
    // The call lets go of the held lock and takes it again before returning, so the caller's
    // CLockHold still owns it afterwards. It can also return without a wake, which is why Wait
    // tests its condition in a loop.
    SleepConditionVariableSRW(&Native, &hold.Held.Native, INFINITE, 0);
}
void CCondition::WakeAll() {
    WakeAllConditionVariable(&Native);
}

namespace {
DWORD WINAPI RunStart(LPVOID parameter) {
    // Copied to this thread's stack so the heap block can be freed before Entry runs, however long
    // that takes.
    const Start start = *static_cast<Start*>(parameter);
    delete static_cast<Start*>(parameter);
    start.Entry(start.Context);
    return 0;
}
}  // namespace

bool CThread::Start(Entry entry, void* context) {
    // Native has room for one thread, so an earlier one is waited for before its handle is
    // overwritten.
    Join();
    auto* start = new (std::nothrow)::Start{entry, context};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    Native = CreateThread(nullptr, 0, RunStart, start, 0, nullptr);
    if (Native == nullptr) {
        // Saved around the delete, which may itself change the last error that the caller is to
        // read.
        const DWORD error = GetLastError();
        delete start;
        SetLastError(error);
        return false;
    }
    Running = true;
    return true;
}

void CThread::Join() {
    if (!Running) return;
    WaitForSingleObject(Native, INFINITE);
    Detach();
}

void CThread::Detach() {
    if (!Running) return;
    CloseHandle(Native);
    Native = nullptr;
    Running = false;
}

#else

void CLock::Lock() {
    pthread_mutex_lock(&Native);
}
void CLock::Unlock() {
    pthread_mutex_unlock(&Native);
}

void CCondition::WaitOnce(CLockHold& hold) {
    pthread_cond_wait(&Native, &hold.Held.Native);
}
void CCondition::WakeAll() {
    pthread_cond_broadcast(&Native);
}

namespace {
extern "C" void* RunStart(void* parameter) {
    const Start start = *static_cast<Start*>(parameter);
    delete static_cast<Start*>(parameter);
    start.Entry(start.Context);
    return nullptr;
}
}  // namespace

bool CThread::Start(Entry entry, void* context) {
    Join();
    auto* start = new (std::nothrow)::Start{entry, context};
    // A null `start` ends the test before pthread_create, and deleting null does nothing, so both
    // failures share this branch.
    if (start == nullptr || pthread_create(&Native, nullptr, RunStart, start) != 0) {
        delete start;
        // The stand-in's code for a system out of threads or memory, as Windows gives it.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    Running = true;
    return true;
}

void CThread::Join() {
    if (!Running) return;
    pthread_join(Native, nullptr);
    // A joined thread must not be joined or detached again; clearing this makes the destructor's
    // Detach do nothing.
    Running = false;
}

void CThread::Detach() {
    if (!Running) return;
    pthread_detach(Native);
    Running = false;
}

#endif
