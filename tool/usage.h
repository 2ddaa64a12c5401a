// The tool's usage text, whole or for one command, and the usage error that shows it.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

// The problem (as Shown) and the usage text on stderr; returns kExitUsage.
int UsageError(const std::string& problem);
void PrintUsage(std::FILE* stream);
// One command's part of the usage text on stdout; false for an unknown command.
bool PrintCommandUsage(const std::string& command);

}  // namespace cli
