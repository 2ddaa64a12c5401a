// Call counters of the POSIX stand-in, so tests can see how often the engine reached the system.
#pragma once

#ifndef _WIN32

struct PosixWinCounters {
    int CreateFile = 0;
    int GetShortPathName = 0;
    int GetFileAttributes = 0;
    int ReadFile = 0;
    int WriteFile = 0;
    int SetFilePointer = 0;  // every move or query of the position, through either call
    int SetEndOfFile = 0;
    int FlushFileBuffers = 0;
};

// The counts since the last reset, for the calling thread's process.
PosixWinCounters& PosixWinCalls();

// Faults to inject, so tests can fail a chosen call the way a full or failing disk would. Each
// field is the number of the call, as counted in PosixWinCalls() since its last reset, that fails
// with Error; 0 fails none. A failing write delivers the first half of its bytes first, as a
// write cut short by a full disk does.
struct PosixWinFaults {
    int WriteFile = 0;
    int SetFilePointer = 0;
    int SetEndOfFile = 0;
    int FlushFileBuffers = 0;
    unsigned Error = 112;  // ERROR_DISK_FULL
    bool Persist = false;  // every call from the chosen one on fails, as a dead disk does
};

PosixWinFaults& PosixWinFailures();

#endif
