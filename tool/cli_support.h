// Helpers the druv commands share: messages, option parsing, progress, safe outputs, patch bases.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CVELK_File;
class CVELK_IFile;

namespace cli {

// "druv: <file>: <cause>" on stderr; returns `code`.
int Fail(int code, const std::string& file, const std::string& cause);
// The problem and the usage text on stderr; returns kExitUsage.
int UsageError(const std::string& problem);
void PrintUsage(std::FILE* stream);

std::u16string U16(const std::string& utf8);

// Splits a command's arguments into positionals and options. `valued` lists options that take
// a value. False (after printing a usage error) on an unknown or incomplete option.
struct Parsed {
    std::vector<std::string> Files;
    std::vector<std::pair<std::string, std::string>> Options;  // name, value ("" for flags)
    bool Has(const std::string& name) const;
    const std::string* Value(const std::string& name) const;
};
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
               const std::vector<std::string>& valued, Parsed* parsed, int* exitCode);

bool ParseOffset(const std::string& text, std::int64_t* value);

// A progress bar with throughput on stderr, drawn only when stderr is a terminal.
class Progress {
  public:
    Progress(const char* label, std::uint64_t total);
    ~Progress() { Done(); }
    void Update(std::uint64_t done);
    void Done();  // clears the bar

  private:
    void Draw(std::uint64_t done);
    const char* Label;
    std::uint64_t Total;
    bool Active;
    std::chrono::steady_clock::time_point Start;
    std::chrono::steady_clock::time_point LastDraw;
};

bool StderrIsTerminal();

// An output file written under a temporary name beside its final one and renamed into place by
// Commit; dropped without a trace otherwise.
class SafeOutput {
  public:
    explicit SafeOutput(const std::string& path);
    ~SafeOutput();
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;

    bool Open();  // creates the temporary
    CVELK_File& File() { return *Out; }
    bool Commit();  // closes and renames; false leaves nothing behind

  private:
    std::string Path;
    std::string Temp;
    CVELK_File* Out;
    bool Committed = false;
};

// CRC32 of the whole file, with a progress bar. False when it cannot be read.
bool FileCrc32(CVELK_File& file, std::uint32_t* crc);

// Where the patch starts in `path`: `explicitBase` when given, 0 for a bare patch, else the base
// recorded in a patch program. False with a cause when none is found.
bool FindBase(const std::string& path, const std::string* explicitBase, std::int64_t* base,
              std::string* cause);
// The same for a file that is already open (it is read from its start).
bool FindBase(CVELK_IFile& file, const std::string* explicitBase, std::int64_t* base,
              std::string* cause);

// Whether an apply that did not finish left its undo journal beside `target`; `note` then says
// what it means and how to restore the original.
bool LeftoverJournal(const std::string& target, std::string* note);

std::string Hex32(std::uint32_t value);
std::string Thousands(std::uint64_t value);

}  // namespace cli
