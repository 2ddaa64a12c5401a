// Starting a file's write-back ahead of its flush, where the system lets a program ask for it.
#pragma once

#include <cstdint>

#include "platform/win.h"

#ifdef _WIN32
// Windows' cache manager writes a file's changes behind on its own and has no call that starts it
// for a range: there is nothing to ask for.
constexpr bool kStartsWriteBack = false;
inline void StartWriteBack(HANDLE /*file*/, std::int64_t /*offset*/, std::int64_t /*length*/) {}
#else
constexpr bool kStartsWriteBack = true;
// Starts the system writing the changed bytes of [offset, offset + length) of the open file to the
// disk and returns without waiting for them (sync_file_range, SYNC_FILE_RANGE_WRITE), so that the
// flush that follows has less left to do. A hint that changes nothing a reader sees and promises
// nothing: only the flush says what is on the disk, so nothing is reported.
void StartWriteBack(HANDLE file, std::int64_t offset, std::int64_t length);
#endif
