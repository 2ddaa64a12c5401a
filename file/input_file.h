// Opening a file that is read as an input: a regular file whose size can be trusted, nothing else.
#pragma once

#include <cstdint>

#include "file/file_facts.h"
#include "file/result.h"
#include "file/velk_file.h"

enum class InputStatus {
    kOk,
    kNotOpened,      // the system refused the open
    kNotDescribed,   // its kind could not be asked
    kNotRegular,     // a folder, FIFO, device or other (facts->Kind): closed without a read
    kSizeUntrusted,  // reports a size of 0 but holds data: closed
    kNotProbed,      // a size of 0 that could not be checked by a read: closed
};

// The check's status and, for kNotOpened, kNotDescribed and kNotProbed, the system's code as the
// call that failed left it.
using InputResult = druv::Result<InputStatus>;

// Opens `path` for reading (mode 1, share 3) and checks it as CheckInputFile does.
InputResult OpenInputFile(CVELK_File& file, const char16_t* path, FileFacts* facts);

// Checks an input that is already open: anything but a regular file is refused without reading
// from it or waiting on it, and so is a file that reports a size of 0 but holds data (one the
// system makes up as it is read, under /proc), whose size no reader could trust. `facts` receives
// its kind and identity, for the output checks. The file is left at position 0.
InputResult CheckInputFile(CVELK_IFile& file, FileFacts* facts);
