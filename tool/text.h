// How the tool writes text: outside text escaped, names both ways, pastable commands, errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A name from the command line as the system takes it, exactly (platform/utf16.h NameToUtf16).
// ParseArgs lets through only names that convert; one that does not gives an empty name, which
// opens nothing.
std::u16string U16(const std::string& name);
// A name the system gave, in the command line's form; exact for every name U16 made.
std::string NameOf(std::u16string_view name);

// The cause behind an error code in the system's words (on Linux strerror's), or the tool's own
// where the system has none: on Linux, a file that another druv run holds is refused by the
// tool's share modes, not by Linux.
std::string CauseText(std::uint32_t code);

// `what`, then the system's words for its last error when it gave one:
// "cannot be written: No space left on device".
std::string SystemCause(const std::string& what);
std::string SystemCause(const std::string& what, std::uint32_t code);

std::string Hex32(std::uint32_t value);

}  // namespace cli
