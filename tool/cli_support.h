// Helpers the druv commands share: messages, option parsing, progress, safe outputs, patch bases.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file/file_facts.h"
#include "patch/druv_journal.h"

namespace druv {
struct ApplyOutcome;
enum class HeaderStatus;
enum class RecordStatus;
}  // namespace druv

class CVELK_File;
class COutputFile;
class CVELK_IFile;

namespace cli {

// Text as the tool shows it, on one line that a terminal only prints: every control character
// (C0 and DEL as \xNN; C1, the bidirectional controls and the line and paragraph separators as
// \uNNNN) and every byte that is not part of UTF-8 (\xNN) is written as its escape. Every name,
// description and other text from outside that the tool prints goes through here; escaping twice
// changes nothing more.
std::string Shown(std::string_view text);
// A description as lines: each of its line breaks (CR LF or LF) starts a new line, and every line
// is `indent` followed by the line as Shown. Nothing for an empty description.
std::string ShownLines(std::u16string_view text, std::string_view indent);

// A command that pastes into the shell it is printed for, each of `names` one word: POSIX in
// single quotes (' as '\'', bytes that are not printable UTF-8 as "$(printf '\ooo')"), cmd in
// double quotes. Empty when a name cannot be written so (cmd: a " or % or a character that is
// not printable; POSIX: a final line feed, which a command substitution drops): "rename it
// first" is all that can be said then. The command still goes through Shown when printed.
std::string PastableCommand(const std::string& command, const std::vector<std::string>& names);
// "<what>: <command>", or, when the command cannot be pasted, that `what` needs the files
// renamed first.
std::string CommandHint(const std::string& what, const std::string& command,
                        const std::vector<std::string>& names);

// "druv: <file>: <cause>" on stderr, both as Shown; returns `code`.
int Fail(int code, const std::string& file, const std::string& cause);
// The problem (as Shown) and the usage text on stderr; returns kExitUsage.
int UsageError(const std::string& problem);
void PrintUsage(std::FILE* stream);
// One command's part of the usage text on stdout; false for an unknown command.
bool PrintCommandUsage(const std::string& command);

// A name from the command line as the system takes it, exactly (platform/utf16.h NameToUtf16).
// ParseArgs lets through only names that convert; one that does not gives an empty name, which
// opens nothing.
std::u16string U16(const std::string& name);
// A name the system gave, in the command line's form; exact for every name U16 made.
std::string NameOf(std::u16string_view name);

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

// `what`, then the system's words for its last error when it gave one:
// "cannot be written: No space left on device".
std::string SystemCause(const std::string& what);
std::string SystemCause(const std::string& what, std::uint32_t code);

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

// Checks --base, when given, before any file is touched: false with the usage error's exit code
// in `code` when it is not a byte offset of 0 or more. FindBase takes its value.
bool BaseOption(const Parsed& parsed, std::int64_t* base, int* code);

// CRC32 of the whole file, with a progress bar. False when it cannot be read.
bool FileCrc32(CVELK_File& file, std::uint32_t* crc);

// Where the patch starts in the open `file` (read from its start): `explicitBase` when given, 0
// for a bare patch, else the base recorded in a patch program. False with a cause when none is
// found.
bool FindBase(CVELK_IFile& file, const std::string* explicitBase, std::int64_t* base,
              std::string* cause);

// Checks the patch at `base` in `file` as a whole DRUV 3.0 patch, whose trailer matches where it
// has one; false after the one-line error, which ends with `consequence`.
bool CheckWholePatch(CVELK_File& file, std::int64_t base, const std::string& path,
                     const char* consequence = "");

// What a run left for `target` (druv::FindJournalOf at its journal name).
druv::FoundJournal LeftFor(const std::string& target);

// Whether what a run left for `target` (`found`, from LeftFor) stands in the way: a journal of a
// run that did not finish, a kept or damaged one, one in use, or no journal at all (a folder).
// `note` then says what it is and what to do. A journal that proves the target is the original
// or the result (an incomplete one, or one of a run that finished) is removed, with a line saying
// so.
// `verify` changes nothing: what apply would remove is named in `note` instead.
bool LeftoverJournal(const std::string& target, const druv::FoundJournal& found, std::string* note,
                     bool verify = false);

// The tool's words for a damaged header or record stream, the same in every command: "unknown
// DRUV version (VELK-PATCH3.1)", "record 2: a record's data is cut off or empty".
std::string HeaderStatusText(druv::HeaderStatus status, const char* versionText);
std::string StreamProblem(druv::RecordStatus status);
std::string RecordStatusText(druv::RecordStatus status, std::uint64_t record);

// A failed apply in one line: its cause, and which file it names (the patch, the journal or, by
// default, the target). What became of the target ends the cause.
struct ApplyFailure {
    std::string Cause;
    bool InPatch = false;
    bool InJournal = false;
};
// Without `withTarget`, only the patch's or the file's problem, not what became of the target.
ApplyFailure DescribeApplyFailure(const druv::ApplyOutcome& outcome, const std::string& target,
                                  bool withTarget = true);

std::string Hex32(std::uint32_t value);
std::string Thousands(std::uint64_t value);

}  // namespace cli
