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

// The calls the calling thread made since its last reset: counted per thread, so that the tool's
// reading thread never races a count (the tests count what one thread does).
PosixWinCounters& PosixWinCalls();

#endif
