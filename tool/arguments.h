// A command's arguments: file names and options, byte offsets and the --base option.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// Splits a command's arguments into positionals, which are file names, and options: `flags`
// take no value, `paths` a file name and `numbers` a number (checked by the command). False
// (after printing a usage error) on an unknown, incomplete or repeated option, an empty file
// name, or a name the system cannot be given exactly.
struct Parsed {
    std::vector<std::string> Files;
    std::vector<std::pair<std::string, std::string>> Options;  // name, value ("" for flags)
    bool Has(const std::string& name) const;
    const std::string* Value(const std::string& name) const;
};
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
               const std::vector<std::string>& paths, const std::vector<std::string>& numbers,
               Parsed* parsed, int* exitCode);

// A byte offset: decimal digits, or hexadecimal ones after 0x; a leading 0 is still decimal.
bool ParseOffset(const std::string& text, std::int64_t* value);

// Checks --base, when given, before any file is touched: false with the usage error's exit code
// in `code` when it is not a byte offset of 0 or more. FindBase takes its value.
bool BaseOption(const Parsed& parsed, std::int64_t* base, int* code);

}  // namespace cli
