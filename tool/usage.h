// The tool's commands, their options and help, and the one-line usage error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tool/arguments.h"

namespace cli {

// Every command the tool runs, with every option it accepts: the parser, the help, and the
// tests that hold the man page and the shell completion to them all read this table.
const std::vector<CommandDef>& Commands();
// The command named so; null for an unknown name.
const CommandDef* FindCommand(const std::string& name);

// "druv: PROBLEM" (as Shown) and "try 'druv COMMAND --help'" on stderr (for no command, "try
// 'druv --help'"); returns kExitUsage.
int UsageError(const std::string& command, const std::string& problem);
// The usage error for a wrong number of file names: "info needs one FILE, not 2 file names".
int FileCountError(const Parsed& parsed, const std::string& needs);

// The output of a command that takes `files` file names and -o VALUE: false with the usage error's
// exit code in `code` when the count is wrong or -o is missing. One file name too many and no -o
// is taken for the output given without its -o, and said so.
bool FilesAndOutput(const Parsed& parsed, std::size_t files, const std::string& needs,
                    const std::string& value, const std::string** output, int* code);

// The tool's overview: its commands, where each one's help is, the exit codes.
void PrintUsage(std::FILE* stream);
// One command's help on stdout: its synopsis, what it does, its options and its exit codes; false
// for an unknown command.
bool PrintCommandUsage(const std::string& command);

}  // namespace cli
