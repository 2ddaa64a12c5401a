// Threads, locks and waits over the system's own: the Windows API on Windows, POSIX threads
// elsewhere. Every thread and lock of the project goes through these, so that a Windows program
// carries no POSIX-threads runtime.
#pragma once

#include "platform/win.h"

#ifndef _WIN32
#include <pthread.h>
#endif

// A lock held by one thread at a time; not recursive. Made at compile time, so that a lock of
// static storage is ready before any constructor runs; it holds no resource to give back.
class CLock {
  public:
    constexpr CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Lock();
    void Unlock();

  private:
    friend class CCondition;
#ifdef _WIN32
    SRWLOCK Native = SRWLOCK_INIT;
#else
    pthread_mutex_t Native = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds a lock for its lifetime.
class CLockHold {
  public:
    explicit CLockHold(CLock& lock) : Held(lock) { Held.Lock(); }
    ~CLockHold() { Held.Unlock(); }
    CLockHold(const CLockHold&) = delete;
    CLockHold& operator=(const CLockHold&) = delete;

  private:
    friend class CCondition;
    CLock& Held;
};

// Where threads wait, under a lock, for a change that another makes under the same lock.
class CCondition {
  public:
    constexpr CCondition() = default;
    CCondition(const CCondition&) = delete;
    CCondition& operator=(const CCondition&) = delete;

    // Until `ready()` holds; the lock is let go while waiting and held again around each test.
    template <class Ready>
    void Wait(CLockHold& hold, Ready ready) {
        while (!ready()) WaitOnce(hold);
    }
    void WakeAll();

  private:
    void WaitOnce(CLockHold& hold);
#ifdef _WIN32
    CONDITION_VARIABLE Native = CONDITION_VARIABLE_INIT;
#else
    pthread_cond_t Native = PTHREAD_COND_INITIALIZER;
#endif
};

// A thread of the process. One still running when this is destroyed runs on, unwaited for: a
// program's thread of static storage must not hold up the process's end (ExitProcess, or the
// kill a run is made to survive, ends it there), and whoever needs its work joins it first.
class CThread {
  public:
    using Entry = void (*)(void* context);

    CThread() = default;
    ~CThread() { Detach(); }
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Runs entry(context) on a new thread. False when the system gives none: the cause is then
    // in the last error (GetLastError), and nothing runs. A thread this object still runs is
    // joined first.
    bool Start(Entry entry, void* context);

    // Waits for the thread to end; nothing when none runs.
    void Join();
    bool Joinable() const { return Running; }

  private:
    void Detach();

#ifdef _WIN32
    HANDLE Native = nullptr;
#else
    pthread_t Native{};
#endif
    bool Running = false;
};
