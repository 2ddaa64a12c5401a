// The engine's file effects behind one interface: the system's by default, a test's own to fail,
// swap or rewrite a file at any call, or a file system held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_facts.h"
#include "file/velk_file.h"

// Every call the engine makes to the file system goes through one of these: opens, queries by
// name, folder listings, full paths, free space, removals and renames. What it does with an open
// file (positioned reads and writes, resizes, flushes, its facts) goes through the CVELK_IFile it
// was given. Every call reports a failure as its result (false, or null) and leaves the system's
// code in GetLastError(), as CVELK_IFile does.
class CFileEffects {
  public:
    virtual ~CFileEffects() = default;
    // Opens `path` by CVELK_File's mode and share codes; null when it cannot.
    virtual std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) = 0;
    virtual bool Remove(const char16_t* path) = 0;
    // Moves `from` over `to`, replacing a file there.
    virtual bool Rename(const char16_t* from, const char16_t* to) = 0;

    // As QueryFile and QueryName (file/file_facts.h): what `path` reaches, and what the entry
    // `path` names is itself, a link not followed.
    virtual bool QueryFile(const char16_t* path, FileFacts* facts) {
        return ::QueryFile(path, facts);
    }
    virtual bool QueryName(const char16_t* path, FileFacts* facts) {
        return ::QueryName(path, facts);
    }
    // As FileNamesIn, FullPathOf and FreeSpaceOf.
    virtual bool ListFolder(const std::u16string& folder, std::vector<std::u16string>* names) {
        return FileNamesIn(folder, names);
    }
    virtual std::u16string FullPath(const char16_t* path) { return FullPathOf(path); }
    virtual bool FreeSpace(const char16_t* path, std::uint64_t* bytes) {
        return FreeSpaceOf(path, bytes);
    }
    // Whether two names reach one regular file (a hard link or another spelling counts).
    bool SameFile(const char16_t* a, const char16_t* b);
    // Closes `file` and removes `path` only while that name still reaches the file held (looked
    // at without following a link, also where the system shows a link as its target), so that a
    // file put at the name meanwhile stays and a file a link there reaches is never removed.
    // False, with ERROR_FILE_NOT_FOUND when the name reaches another file, a link or none.
    virtual bool RemoveHeld(CVELK_IFile& file, const char16_t* path);
    // The one removal a signal that ends the process makes (platform/interrupt.h): `path`, a file
    // the run made that proves nothing yet, armed until disarmed; false when it cannot be armed.
    // Decided here, with every other removal; the handler keeps its single prepared unlink.
    virtual bool ArmRemoveOnInterrupt(const char16_t* path);
    virtual void DisarmRemoveOnInterrupt();
};

// The system's file effects, through CVELK_File.
CFileEffects& SystemFileEffects();
