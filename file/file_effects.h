// The engine's file effects behind one interface: the system's by default, a test's own to fail,
// swap or rewrite a file at any call.
#pragma once

#include <cstdint>
#include <memory>

#include "file/velk_file.h"

// Every open, removal and rename the engine makes goes through one of these; what it does with
// an open file (positioned reads and writes, resizes, flushes) goes through the CVELK_IFile it
// was given. Failures leave the system's code in GetLastError().
class CFileEffects {
  public:
    virtual ~CFileEffects() = default;
    // Opens `path` by CVELK_File's mode and share codes; null when it cannot.
    virtual std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) = 0;
    virtual bool Remove(const char16_t* path) = 0;
    // Moves `from` over `to`, replacing a file there.
    virtual bool Rename(const char16_t* from, const char16_t* to) = 0;
    // The bytes this process may still write on the volume that holds the file named `path`
    // (which need not exist yet: its folder is asked); false when the system cannot tell.
    virtual bool FreeSpace(const char16_t* path, std::uint64_t* bytes);
};

// The system's file effects, through CVELK_File.
CFileEffects& SystemFileEffects();
