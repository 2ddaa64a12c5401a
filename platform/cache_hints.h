// Hints to the system's file cache: reading ahead of a reader, writing back behind a writer.
#pragma once

#include <cstdint>

#include "platform/win.h"

#ifdef _WIN32
// Windows' cache manager reads ahead of a sequential reader and writes a file's changes behind on
// its own, and has no call that starts either for a range: there is nothing to ask for.
constexpr bool kStartsWriteBack = false;
inline void StartWriteBack(HANDLE /*file*/, std::int64_t /*offset*/, std::int64_t /*length*/) {}
inline void StartReadAhead(HANDLE /*file*/, std::int64_t /*offset*/, std::int64_t /*length*/) {}
#else
constexpr bool kStartsWriteBack = true;
// Starts the system writing the changed bytes of [offset, offset + length) of the open file to the
// disk and returns without waiting for them (sync_file_range, SYNC_FILE_RANGE_WRITE), so that the
// flush that follows has less left to do. A hint that changes nothing a reader sees and promises
// nothing: only the flush says what is on the disk, so nothing is reported.
void StartWriteBack(HANDLE file, std::int64_t offset, std::int64_t length);
// Starts the system reading [offset, offset + length) of the open file into its cache and returns
// without waiting (posix_fadvise, POSIX_FADV_WILLNEED), so that a reader going forward finds the
// bytes there: the disk then reads the next blocks while the reader works on the last ones. A
// hint: nothing is reported, and reads deliver what the file holds when they are made.
void StartReadAhead(HANDLE file, std::int64_t offset, std::int64_t length);
#endif
