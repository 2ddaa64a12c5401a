// A command's arguments as getopt_long takes them: file names, options, byte offsets, --base.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// What an option takes after it: nothing, a file name, or a number (checked by the command).
enum class OptionKind { kFlag, kPath, kNumber };

// One option a command accepts, with the words its help and the man page give it.
struct OptionDef {
    const char* Long;  // "--output"
    char Short;        // 'o', or 0 when it has no short form
    OptionKind Kind;
    const char* Value;  // the value's name in the help ("PATCH"); "" for a flag
    const char* Help;   // what it does, lines without their indent
};

// One command: its name, its synopsis after the name, what it does, its options, and the exit
// codes it can end with besides 0, 1 and 2 (lines of the help's table).
struct CommandDef {
    const char* Name;
    const char* Synopsis;
    const char* Summary;
    std::vector<OptionDef> Options;
    const char* ExitCodes;
};

// Splits a command's arguments the way getopt_long does: "-o F", "-oF", "--output F" and
// "--output=F" are one option; "--" ends the options; options and file names may come in any
// order. Each option may be given once (under either of its names). --help and -h print the
// command's help. False, with the exit code in `exitCode`, on a usage error (after its line),
// after the help, on an empty file name, or on a name the system cannot be given exactly.
struct Parsed {
    std::string Command;
    std::vector<std::string> Files;
    std::vector<std::pair<std::string, std::string>> Options;  // long name, value ("" for flags)
    bool Has(const std::string& name) const;
    const std::string* Value(const std::string& name) const;
};
bool ParseArgs(const CommandDef& command, const std::vector<std::string>& args, Parsed* parsed,
               int* exitCode);

// A byte offset: decimal digits, or hexadecimal ones after 0x; a leading 0 is still decimal.
bool ParseOffset(const std::string& text, std::int64_t* value);

// Checks --base, when given, before any file is touched: false with the usage error's exit code
// in `code` when it is not a byte offset of 0 or more. FindBase takes its value.
bool BaseOption(const Parsed& parsed, std::int64_t* base, int* code);

}  // namespace cli
