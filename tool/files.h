// The files a command names: its inputs, opened and checked, and its outputs, put in place whole.
#pragma once

#include <string>
#include <vector>

#include "file/file_facts.h"

class CVELK_File;
class COutputFile;

namespace cli {

// Opens an input for reading, refusing anything but a regular file (a FIFO, device or folder)
// without reading from it or waiting on it, and a file that reports a size of 0 but holds data
// (one the system makes up as it is read, under /proc), whose size no reader could trust. Its
// identity goes into `ids` when given, for the output checks. False after printing the one-line
// error.
bool OpenInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids);
// The same checks for an input that is already open.
bool CheckInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids);

// Opens `out` to replace `path`, refusing a folder, a non-regular file and any of `inputs`.
// False after printing the one-line error; nothing is created then.
bool OpenOutput(COutputFile& out, const std::string& path, const std::vector<FileId>& inputs);
// Moves the finished output into place; false after printing the one-line error.
bool CommitOutput(COutputFile& out, const std::string& path);

}  // namespace cli
