// Shared pieces of the druv commands: messages, arguments, progress bars, outputs, patch bases.
#include "tool/cli_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "file/buffered_file.h"
#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_check.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"
#include "patch/druv_journal.h"
#include "patch/druv_pack.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "tool/cli.h"

namespace cli {

namespace {

// One entry serves both the full usage, which prints Text as it stands, and a single command's
// help, which drops the two leading spaces.
struct CommandUsage {
    const char* Name;
    const char* Text;  // starts with two spaces and the command's name
};

// Printed in this order by PrintUsage and searched by PrintCommandUsage. The names must match
// those Dispatch compares, since Run passes a command on to Dispatch when its --help finds no
// entry here.
const CommandUsage kCommands[] = {
    {"create",
     "  create ORIGINAL MODIFIED -o PATCH [--description FILE] [--no-crc]\n"
     "      writes the smallest DRUV 3.0 patch that turns ORIGINAL into MODIFIED. It expects the\n"
     "      original's CRC32 unless --no-crc is given. FILE is UTF-8 text, or UTF-16 with a\n"
     "      byte-order mark (at most 32,767 UTF-16 units once line feeds become CR LF).\n"},
    {"pack",
     "  pack PATCH -o PROGRAM.exe [--stub IMAGE.exe]\n"
     "      writes the self-applying patch program: the Windows program image (by default the\n"
     "      32-bit druv_patch_x86.exe or druv_patch.exe beside this tool) followed by PATCH.\n"
     "      A signature of the image does not hold for the program: sign the program last.\n"},
    {"extract",
     "  extract PROGRAM.exe -o PATCH\n"
     "      copies the patch that a patch program carries, byte for byte, once it has been\n"
     "      checked as a whole patch.\n"},
    {"info",
     "  info FILE [--base N]\n"
     "      shows a patch's or patch program's header, description and record statistics;\n"
     "      of a program also its processor and whether it carries a certificate table.\n"},
    {"verify",
     "  verify FILE TARGET [--base N]\n"
     "      tells whether TARGET is the original the patch expects, already patched, or "
     "neither.\n"},
    {"apply",
     "  apply FILE TARGET [--base N] [--force] [--undo JOURNAL | --no-undo]\n"
     "      writes the patch into TARGET in place. A target whose CRC32 is not the expected one\n"
     "      is refused unless --force is given. What the patch overwrites is first saved in a\n"
     "      journal, TARGET.druv-undo, that puts TARGET back if anything fails and is removed\n"
     "      afterwards; --undo keeps it at JOURNAL (itself a patch that undoes this one),\n"
     "      --no-undo writes none. After an interrupted apply, druv apply TARGET.druv-undo\n"
     "      TARGET restores the original.\n"},
};

// Follows the command texts in both forms of usage; the leading line feed makes the blank line
// between them. The exit codes repeat the constants in tool/cli.h, so a change to one needs the
// other.
const char kNotes[] =
    "\n"
    "  FILE is a patch or a patch program; --base N (bytes, decimal or 0x hexadecimal) says where\n"
    "  in FILE the patch starts, found by itself otherwise. Each option may be given once. Every "
    "input and TARGET must be a regular file: FIFOs, devices\n"
    "  and folders are refused. An output is written under a temporary name beside it and\n"
    "  then renamed over it; it never replaces an input or anything but a regular file.\n"
    "  Progress bars appear when stderr is a terminal.\n"
    "\n"
    "exit codes:\n"
    "  0  success; verify: TARGET is the expected original\n"
    "  1  failure: a file cannot be read or written, the patch is damaged, or applying failed\n"
    "  2  usage error\n"
    "  3  apply: TARGET's CRC32 is not the expected one; TARGET left untouched\n"
    "  4  verify, apply: TARGET is already patched (apply writes nothing)\n"
    "  5  verify: TARGET is neither the original nor patched\n";

// Picks the largest unit that the amount reaches, with KiB as the smallest: 5242880 bytes give
// "5.0 MiB" and 700 bytes give "1 KiB". It takes a double because Draw also passes it a rate.
std::string Size(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    } else if (bytes >= 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
    }
    return text;
}

// Characters that move the cursor, change what the terminal does, reorder or break the line.
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string Shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[16];
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = Utf8SequenceAt(text, i, &c);
        // A length of 0 means that no character could be decoded here. One byte is then escaped
        // and decoding tried again at the next, so a stray byte does not swallow the good text
        // after it.
        if (n == 0 || c < 0x20 || c == 0x7F) {
            const auto byte = static_cast<unsigned char>(text[i]);
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
            out += escape;
            ++i;
        } else if (IsControl(c)) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
            i += n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Splits before escaping, because Shown would turn the line feeds themselves into \x0A. With an
// indent of two spaces, "a", CR LF, "b" becomes two indented lines, both ended by a line feed.
// Empty text gives an empty string, and a final line feed adds no blank line.
std::string ShownLines(std::u16string_view text, std::string_view indent) {
    // Lone surrogates keep their three-byte form, which Shown writes as bytes.
    const std::string bytes = Utf16ToWtf8(text);
    std::string out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // The next start is fixed before end is moved, as end may step back over a CR below and
        // would then no longer mark the line feed.
        const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
        if (end == std::string::npos) end = bytes.size();
        // The CR is dropped only as part of a CR LF pair. On a last line without a line feed, end
        // equals the size, so a CR there stays and is shown as \x0D. The test against start keeps
        // end from going below the line's first byte.
        if (end > start && end != bytes.size() && bytes[end - 1] == '\r') --end;
        out.append(indent);
        out += Shown(std::string_view(bytes).substr(start, end - start));
        out += '\n';
        start = next;
    }
    return out;
}

namespace {

// Tells whether the character at this position can stand as itself in a pasted command. The length
// is set on failure too, to 1 for a byte that does not decode, so that the loops in
// PastableCommand keep moving forward.
bool Printable(std::string_view text, std::size_t at, std::size_t* length) {
    char32_t c = 0;
    *length = Utf8SequenceAt(text, at, &c);
    if (*length == 0) {
        *length = 1;
        return false;
    }
    return !IsControl(c) && !(c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

// Quotes the names for the shell of the platform and appends them to the command, which is taken
// as it is. An empty result means that some name cannot be spelled there, and CommandHint then
// words the advice differently.
std::string PastableCommand(const std::string& command, const std::vector<std::string>& names) {
    std::string line = command;
    for (const std::string& name : names) {
        line += ' ';
#ifdef _WIN32
        for (std::size_t i = 0, n = 0; i < name.size(); i += n) {
            // Inside double quotes cmd still expands %NAME%, and a quote mark would end the
            // quoting early. Such names are given up on rather than printed as a command that
            // would act on another file.
            if (!Printable(name, i, &n) || name[i] == '"' || name[i] == '%') return {};
        }
        line += '"' + name + '"';
#else
        if (!name.empty() && name.back() == '\n') return {};
        line += '\'';
        for (std::size_t i = 0, n = 0; i < name.size(); i += n) {
            if (Printable(name, i, &n)) {
                // A single quote cannot be escaped within single quotes, so the quoting is closed,
                // an escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
                line += name[i] == '\'' ? std::string("'\\''") : name.substr(i, n);
                continue;
            }
            // Closes the single quotes and lets printf produce the bytes. The double quotes around
            // the substitution keep the shell from splitting its result into words. A byte FF
            // between a and b gives 'a'"$(printf '\377')"'b'.
            line += "'\"$(printf '";
            for (std::size_t b = i; b < i + n; ++b) {
                char octal[8];
                // The cast through unsigned char matters where char is signed: a byte of FF would
                // otherwise widen to a huge value and not print as three octal digits. The fixed
                // three digits keep neighbouring escapes apart.
                std::snprintf(octal, sizeof octal, "\\%03o",
                              static_cast<unsigned>(static_cast<unsigned char>(name[b])));
                line += octal;
            }
            line += "')\"'";
        }
        line += '\'';
#endif
    }
    return line;
}

// Gives "what: command", or a sentence that tells the user to rename the file when PastableCommand
// has no spelling for it. The names in a finished command hold printable characters alone, so a
// later pass through Shown leaves it fit to paste.
std::string CommandHint(const std::string& what, const std::string& command,
                        const std::vector<std::string>& names) {
    const std::string line = PastableCommand(command, names);
    if (!line.empty()) return what + ": " + line;
    std::string files;
    // Two names are joined as "a and b". They go in raw here, and the callers that print the
    // sentence put it through Shown.
    for (const std::string& name : names) files += (files.empty() ? "" : " and ") + name;
    return what + " (" + command + "), rename it first: " + files +
           " cannot be written on a command line here";
}

// Prints one line to stderr and hands the code back, so that a command can report and return in
// one statement. An empty file name leaves out that part, as Run does for a failure tied to no
// file. Both parts are escaped here, so callers pass them unescaped.
int Fail(int code, const std::string& file, const std::string& cause) {
    if (file.empty()) {
        std::fprintf(stderr, "druv: %s\n", Shown(cause).c_str());
    } else {
        std::fprintf(stderr, "druv: %s: %s\n", Shown(file).c_str(), Shown(cause).c_str());
    }
    return code;
}

// The texts go through fputs and not a format, so a percent sign in them needs no doubling. The
// stream is stdout for requested help and stderr after a usage error.
void PrintUsage(std::FILE* stream) {
    std::fputs("usage: druv <command> ...\n       druv --version\n\n", stream);
    for (const CommandUsage& command : kCommands) std::fputs(command.Text, stream);
    std::fputs(kNotes, stream);
}

// Prints to stdout and returns true when the command is in the table. Otherwise it prints nothing,
// and Run falls back to the general usage or goes on to Dispatch.
bool PrintCommandUsage(const std::string& command) {
    for (const CommandUsage& entry : kCommands) {
        if (command != entry.Name) continue;
        // Skipping the two leading spaces joins the text to the prefix, as in "usage: druv extract
        // PROGRAM.exe -o PATCH".
        std::printf("usage: druv %s%s", entry.Text + 2, kNotes);
        return true;
    }
    return false;
}

// The problem comes first and the full usage after it, both on stderr, which keeps the output of a
// command clean when stdout is redirected. The problem often quotes an argument, hence Shown.
int UsageError(const std::string& problem) {
    std::fprintf(stderr, "druv: %s\n\n", Shown(problem).c_str());
    PrintUsage(stderr);
    return kExitUsage;
}

// A name that cannot be converted exactly becomes an empty one, so no file with a merely similar
// name is opened in its place.
std::u16string U16(const std::string& name) {
    std::u16string text;
    if (!NameToUtf16(name, &text)) text.clear();
    return text;
}

std::string NameOf(std::u16string_view name) {
    std::string text;
    NameFromUtf16(name, &text);
    return text;
}

// Looks for the exact spelling, dashes included. It answers for flags and for options with a value
// alike, since both are kept in Options.
bool Parsed::Has(const std::string& name) const {
    for (const auto& option : Options) {
        if (option.first == name) return true;
    }
    return false;
}

// Returns a pointer into Options, or null when the option is absent. It is valid while Options is
// not changed. A flag's value is "", so null and empty mean different things.
const std::string* Parsed::Value(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& option : Options) {
        if (option.first == name) found = &option.second;
    }
    return found;
}

namespace {

// Why `name` cannot be a file's name here, or "" when it can; `empty` says what an empty one is.
std::string NameProblem(const std::string& name, const std::string& empty) {
    if (name.empty()) return empty;
    std::u16string text;
    if (!NameToUtf16(name, &text)) return name + ": the system cannot be given this name exactly";
    return "";
}

}  // namespace

// Walks the arguments once, sorting them into Files and Options in the order given. The first
// problem ends the walk with the usage already printed and exitCode set; what was stored before it
// stays in the parsed output.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
               const std::vector<std::string>& paths, const std::vector<std::string>& numbers,
               Parsed* parsed, int* exitCode) {
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
        for (const auto& item : list) {
            if (item == name) return true;
        }
        return false;
    };
    bool onlyFiles = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool isPath = listed(paths, arg);
        // After "--" a name such as -o is a file. Before it, a single "-" also counts as one,
        // being too short for an option.
        if (onlyFiles || arg.size() < 2 || arg[0] != '-') {
            if (const std::string problem = NameProblem(arg, "a file name is empty");
                !problem.empty()) {
                *exitCode = UsageError(problem);
                return false;
            }
            parsed->Files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        // Looked up before the repeat check, so only known options reach Options. Options are
        // compared whole: short ones cannot be run together, nor a value attached with an equals
        // sign.
        if (!listed(flags, arg) && !isPath && !listed(numbers, arg)) {
            *exitCode = UsageError("unknown option " + arg);
            return false;
        }
        // Which of two values was meant cannot be told, so neither is taken.
        if (parsed->Has(arg)) {
            *exitCode = UsageError(arg + " is given more than once");
            return false;
        }
        if (listed(flags, arg)) {
            parsed->Options.emplace_back(arg, "");
            continue;
        }
        // Flags have already gone on to the next argument, so what arrives here needs a value, and
        // one must follow.
        if (i + 1 >= args.size()) {
            *exitCode = UsageError(arg + " needs a value");
            return false;
        }
        const std::string& value = args[++i];
        const std::string problem = NameProblem(value, arg + " is given an empty file name");
        // The name check applies to path options. A number is stored unchecked, so an empty --base
        // gets as far as BaseOption, where ParseOffset refuses it.
        if (isPath && !problem.empty()) {
            *exitCode = UsageError(problem);
            return false;
        }
        parsed->Options.emplace_back(arg, value);
    }
    return true;
}

// Accepts digits and nothing else: no sign, space or suffix. The result lies between 0 and
// INT64_MAX, and value is written only on success. "0x1F" gives 31, and "010" gives 10.
bool ParseOffset(const std::string& text, std::int64_t* value) {
    // Hexadecimal needs at least one character after the prefix. A bare "0x" is therefore read as
    // decimal and fails at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t first = hex ? 2 : 0;
    if (text.size() <= first) return false;
    const std::uint64_t radix = hex ? 16 : 10;
    std::uint64_t v = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        const char c = text[i];
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Solves v * radix + digit <= INT64_MAX for v, so that the test itself cannot overflow. In
        // hexadecimal, sixteen digits pass when the first is 7 or less, and 0x8000000000000000 is
        // refused.
        if (v > (static_cast<std::uint64_t>(INT64_MAX) - digit) / radix) return false;
        v = v * radix + digit;
    }
    *value = static_cast<std::int64_t>(v);
    return true;
}

// Progress asks this once, when it is built. Its bars go to stderr, so that is the stream that
// counts: redirecting stdout alone does not turn them off.
bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

// Whether to draw is settled here for the whole life of the bar. LastDraw copies Start, so Start
// must be declared before it in the class, as members are initialised in the order of their
// declaration.
Progress::Progress(const char* label, std::uint64_t total)
    : Label(label),
      Total(total),
      Active(StderrIsTerminal()),
      Start(std::chrono::steady_clock::now()),
      LastDraw(Start) {}

void Progress::Update(std::uint64_t done) {
    if (!Active) return;
    const auto now = std::chrono::steady_clock::now();
    // Draws at most about ten times a second, however often it is called. A call that reaches the
    // total passes regardless, so that the finished bar is seen. As LastDraw begins at Start, the
    // first tenth of a second draws nothing else.
    if (done < Total && now - LastDraw < std::chrono::milliseconds(100)) return;
    LastDraw = now;
    Draw(done);
}

void Progress::Draw(std::uint64_t done) {
    constexpr int kWidth = 30;
    // An empty job counts as complete, which avoids dividing by zero. With 5 of 20 MiB done the
    // fraction is 0.25, which fills 7 of the 30 places and shows 25%.
    const double fraction =
        Total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(Total);
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    // The carriage return draws over the previous bar in place, and the trailing spaces cover what
    // a slightly longer line left behind. There is no line feed, so the flush is what makes the
    // text appear on a buffered stream.
    std::fprintf(stderr, "\r%-7s [%s] %3d%%  %s / %s  %s/s   ", Label, bar,
                 static_cast<int>(fraction * 100), Size(static_cast<double>(done)).c_str(),
                 Size(static_cast<double>(Total)).c_str(), Size(rate).c_str());
    std::fflush(stderr);
}

// Blanks 100 columns and returns the cursor, so that the next message starts on a clean line.
// Clearing Active turns later calls of Update and Done into no-ops.
void Progress::Done() {
    if (!Active) return;
    Active = false;
    std::fprintf(stderr, "\r%-100s\r", "");
    std::fflush(stderr);
}

// Reads the calling thread's last error, so it has to be used straight after the call that failed,
// before another system call replaces the code. Where the code was saved earlier, as in
// ApplyOutcome, the other overload takes it.
std::string SystemCause(const std::string& what) {
    return SystemCause(what, GetLastError());
}

std::string SystemCause(const std::string& what, std::uint32_t code) {
    // A short read at the end of a file sets no error: the words alone say it.
    if (code == ERROR_SUCCESS) return what;
    return what + ": " + SystemErrorText(code);
}

// Prints the reason itself when it returns false, so the caller has only the exit code left to
// return. On success the file stands open for reading and has passed CheckInput.
bool OpenInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids) {
    if (!file.Open(U16(path).c_str(), kModeRead, kShareRead)) {
        Fail(kExitFailed, path, SystemCause("cannot be opened"));
        return false;
    }
    return CheckInput(file, path, ids);
}

// Accepts regular files alone, for an input that is already open. The identity is added to ids
// only after the other checks pass. Callers gather these so that OpenOutput can be told which
// files are inputs; null skips this.
bool CheckInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids) {
    FileFacts facts;
    if (!file.Describe(&facts)) {
        Fail(kExitFailed, path, SystemCause("cannot be looked at"));
        return false;
    }
    if (facts.Kind != FileKind::kRegular) {
        file.Close();
        Fail(kExitFailed, path,
             std::string("is ") + FileKindText(facts.Kind) + ", not a regular file");
        return false;
    }
    // A size of 0 is checked against one byte of content: files the system makes up as they are
    // read (/proc) say 0 whatever they hold, and every reader here goes by the size.
    if (file.GetFileSize() == 0) {
        char probe = 0;
        const std::uint32_t got = file.Read(&probe, 1);
        // A file that really is empty gives no byte. It is put back to the start, so that the
        // probe leaves no trace for the reader that follows.
        if (got != 0 || !file.Seek(0)) {
            file.Close();
            Fail(kExitFailed, path,
                 got != 0 ? "reports a size of 0 but holds data (a file the system makes up as "
                            "it is read); copy it to a regular file first"
                          : SystemCause("cannot be read"));
            return false;
        }
    }
    if (ids != nullptr) ids->push_back(facts.Id);
    return true;
}

// The inputs are compared by file identity and not by name, so another path to the same file can
// be recognised. A refusal is reported here, and the caller only has to stop.
bool OpenOutput(COutputFile& out, const std::string& path, const std::vector<FileId>& inputs) {
    const COutputFile::Status status = out.Open(U16(path), inputs);
    if (status == COutputFile::Status::kOk) return true;
    Fail(kExitFailed, path, OutputStatusText(out, status));
    return false;
}

// An output is not in place until this has returned true. Commands have to call it as their last
// step on the file and treat false as a failure, even if the writing went well.
bool CommitOutput(COutputFile& out, const std::string& path) {
    const COutputFile::Status status = out.Commit();
    if (status == COutputFile::Status::kOk) return true;
    Fail(kExitFailed, path, OutputStatusText(out, status));
    return false;
}

// Leaves base untouched when the option is absent. The range test runs only after a successful
// parse, so base is not read before it has been set.
bool BaseOption(const Parsed& parsed, std::int64_t* base, int* code) {
    const std::string* text = parsed.Value("--base");
    if (text == nullptr) return true;
    if (!ParseOffset(*text, base) || *base < 0) {
        *code = UsageError("--base needs a byte offset of 0 or more, not \"" + *text + "\"");
        return false;
    }
    return true;
}

bool FileCrc32(CVELK_File& file, std::uint32_t* crc) {
    const std::int64_t size = file.GetFileSize();
    // Checked before the cast below, where a negative size would become an enormous total. No
    // message is printed, so the caller reports the failure.
    if (size < 0) return false;
    Progress progress("CRC32", static_cast<std::uint64_t>(size));
    // Covers the file from byte 0 to its full size. The callback captures nothing and gets the bar
    // through the void pointer, so progress has to outlive this call, as a local here does.
    return RangeCrc32(
        file, 0, size, crc,
        [](void* bar, std::uint64_t done) {
            static_cast<Progress*>(bar)->Update(done);
            return true;
        },
        &progress);
}

// Reads the header and then the records from base on, and reports the first fault. The consequence
// is added straight to the cause, so it has to bring its own punctuation and spacing.
bool CheckWholePatch(CVELK_File& file, std::int64_t base, const std::string& path,
                     const char* consequence) {
    // The check apply makes before it changes anything, worded the same way.
    druv::PatchCheck check(file, base);
    // Room for the longest record, kept on the heap to spare the stack. It is passed to Walk and
    // freed on return.
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    druv::ApplyOutcome outcome;
    outcome.Status = check.ReadHeader();
    // The walk depends on what ReadHeader found, so it is skipped after a bad header, and the
    // header's own status is the one reported.
    if (outcome.Status == druv::ApplyStatus::kOk) outcome.Status = check.Walk(buffer.get());
    if (outcome.Status == druv::ApplyStatus::kOk) return true;
    // Copies what the check found into the outcome an apply would give, so that
    // DescribeApplyFailure can word both. The last argument is false because there is no target
    // here whose state could be told.
    outcome.Header = check.HeaderRead;
    outcome.Version = check.Opened().Fields.VersionText;
    outcome.Record = check.Record;
    outcome.RecordNumber = check.RecordNumber;
    outcome.Position = check.Position;
    outcome.SystemError = check.SystemError;
    Fail(kExitFailed, path, DescribeApplyFailure(outcome, path, false).Cause + consequence);
    return false;
}

// Sets base to where the patch starts, trying the explicit offset, then a patch at byte 0, then a
// slot in a Windows program. On failure it fills cause and prints nothing, unlike OpenInput. An
// explicit base is taken without a look at the file.
bool FindBase(CVELK_IFile& file, const std::string* explicitBase, std::int64_t* base,
              std::string* cause) {
    if (explicitBase != nullptr) {
        if (!ParseOffset(*explicitBase, base) || *base < 0) {
            *cause = "--base needs a byte offset of 0 or more";
            return false;
        }
        return true;
    }
    // One byte longer than the version text and zeroed, so the text is terminated for ParseVersion
    // even when the read fills it.
    char text[druv::kVersionTextSize + 1] = {};
    if (!file.Seek(0)) {
        *cause = SystemCause("cannot be read");
        return false;
    }
    const bool whole = file.Read(text, druv::kVersionTextSize) == druv::kVersionTextSize;
    // An old or unknown DRUV version counts as found too, so that reading the header can name that
    // version rather than deny that the file is a patch.
    if (whole && druv::ParseVersion(text) != druv::Version::kNotDruv) {
        *base = 0;
        return true;
    }
    // Only a Windows program can carry a patch; anything else (a disc image given by mistake)
    // is refused here rather than read in search of a slot.
    if (!whole || text[0] != 'M' || text[1] != 'Z') {
        *cause = "neither a DRUV patch nor a patch program";
        return false;
    }
    const druv::PackResult found = druv::FindPatchBase(file, base);
    if (found == druv::PackResult::kOk) return true;
    *cause = found == druv::PackResult::kNoSlot || found == druv::PackResult::kStubNotRead
                 ? "neither a DRUV patch nor a patch program"
                 : druv::PackResultText(found);
    return false;
}

// Looks at the journal name that belongs to the target and returns what was found, for
// LeftoverJournal to act on. The search is kept apart so that one result can be judged, worded
// and, where allowed, removed.
druv::FoundJournal LeftFor(const std::string& target) {
    const std::u16string target16 = U16(target);
    return druv::FindJournalOf(SystemFileEffects(), target16.c_str(),
                               druv::JournalPathFor(target16.c_str()).c_str());
}

// True means that note says something the caller must tell; false leaves note unset and nothing in
// the way that is known here. With verify set, files are only described. Without it, a leftover
// that restores nothing is removed and reported on stderr.
bool LeftoverJournal(const std::string& target, const druv::FoundJournal& found, std::string* note,
                     bool verify) {
    // Where it was found (its journal name, or another one in its folder, as after a rename), and
    // the journal meant: that one, or the one a pointer there names.
    const std::string path = NameOf(found.Name);
    const std::string journal = NameOf(found.Journal());
#ifdef _WIN32
    const char* const removeCommand = "del";
    const auto removable = [](std::string name) { return name; };
#else
    // The "--" ends rm's options, so a journal whose name begins with a dash is still taken as a
    // file.
    const char* const removeCommand = "rm --";
    // druv reads a backslash as a separator; rm takes the name as the file system spells it.
    const auto removable = [](std::string name) {
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        return name;
    };
#endif
    switch (found.State) {
        case druv::JournalState::kNone:
            return false;
        case druv::JournalState::kIncomplete:
        case druv::JournalState::kFinished:
        case druv::JournalState::kStalePointer: {
            // Each proves the target is the original or the result: nothing to restore. Only
            // what stands at the name goes: never the file a pointer names.
            const bool pointer = found.State == druv::JournalState::kStalePointer;
            const std::string what =
                pointer ? "the pointer to " + journal +
                              " left by an earlier apply, which restores "
                              "nothing"
                : found.State == druv::JournalState::kIncomplete
                    ? "the incomplete journal of an apply that stopped before changing the target"
                    : "the journal of an apply that finished";
            // A half-written journal is mentioned but not removed, as an addition to the message
            // about the leftover itself. The user gets the command to delete it by hand.
            std::string kept;
            if (found.HalfWritten) {
                kept = "; " + journal +
                       " is the start of a journal that an apply stopped while writing; it is "
                       "left alone, " +
                       CommandHint("remove it with", removeCommand, {removable(journal)});
            }
            // Verify must not change the disk, so it stops before RemoveLeftover and says what the
            // next apply will do.
            if (verify) {
                *note = path + " is " + what + "; the next apply removes it" + kept;
                return true;
            }
            // Once removed, the leftover no longer matters to the apply, so the result is false
            // and a line on stderr records it. If removal fails, the result is true and note gives
            // the system's reason.
            if (druv::RemoveLeftover(SystemFileEffects(), found)) {
                std::fprintf(stderr, "druv: %s: removed %s%s\n", Shown(path).c_str(),
                             Shown(what).c_str(), Shown(kept).c_str());
                return false;
            }
            *note = SystemCause(what + ", " + path + ", cannot be removed");
            return true;
        }
        case druv::JournalState::kInterrupted:
            *note = "an apply that did not finish left its journal " + journal + "; " +
                    CommandHint("restore the original with", "druv apply", {journal, target});
            return true;
        case druv::JournalState::kCommitted:
            *note = "an apply that wrote the whole patch stopped before cutting it to " +
                    Thousands(found.Seal.ReservedSize) + " bytes; its journal " + journal +
                    " restores nothing, and the next druv apply of the target finishes it";
            return true;
        // Uses path and not journal: this journal was kept on request, and the command offered
        // undoes a finished patch rather than repairing a broken one.
        case druv::JournalState::kKept:
            *note = "a kept journal is at " + path + "; it is never written over (" +
                    CommandHint("this undoes the patch", "druv apply", {path, target}) + ")";
            return true;
        case druv::JournalState::kDamaged:
            *note = "an apply that did not finish left its journal " + journal +
                    ", but the journal is damaged; restore the original from a backup";
            return true;
        case druv::JournalState::kInUse:
            *note = "its journal " + journal + " is in use by another process (an apply under way)";
            return true;
        case druv::JournalState::kNotAFile:
            *note = "at its journal's name " + path + " is " + FileKindText(found.Kind) +
                    ", not a journal; the journal cannot be written there";
            return true;
        case druv::JournalState::kNotAJournal:
            *note = "at its journal's name " + path +
                    " is a file that is not a journal; it is left alone, and the journal cannot "
                    "be written there (move that file away, or keep the journal elsewhere with "
                    "--undo FILE)";
            return true;
        // The name is taken by a journal that another file may still need, so it is left in place.
        // Verify reports this through note; an apply prints it, goes on, and names the spare path
        // for its own journal.
        case druv::JournalState::kOtherFile: {
            const std::string what =
                "its journal name " + path +
                " holds the journal of an apply to another file, not this one; it is left alone (" +
                CommandHint("remove it once that file needs no restore", removeCommand,
                            {removable(path)}) +
                ")";
            if (verify) {
                *note = what;
                return true;
            }
            std::fprintf(stderr, "druv: %s: %s; this apply keeps its journal at %s\n",
                         Shown(target).c_str(), Shown(what).c_str(),
                         Shown(NameOf(druv::SpareJournalPathFor(U16(target).c_str()))).c_str());
            return false;
        }
        case druv::JournalState::kNotRead:
            // Nothing can be told of it here; the apply itself names what stands in the way.
            return false;
    }
    return false;
}

// A null version text is read as empty, since building a std::string from null is undefined. A
// file too short to hold a version gets the same answer as one with foreign content: it is not a
// patch.
std::string HeaderStatusText(druv::HeaderStatus status, const char* versionText) {
    const std::string version = versionText != nullptr ? versionText : "";
    switch (status) {
        case druv::HeaderStatus::kOldVersion:
            return "old DRUV version (" + version + "), not supported";
        case druv::HeaderStatus::kUnknownVersion:
            return "unknown DRUV version (" + version + ")";
        case druv::HeaderStatus::kVersionNotRead:
        case druv::HeaderStatus::kNotDruv:
            return "not a DRUV patch";
        case druv::HeaderStatus::kResultSizeNotRead:
            return "DRUV header is damaged: cut off before its result size";
        case druv::HeaderStatus::kCrcNotRead:
            return "DRUV header is damaged: cut off before its CRC32";
        case druv::HeaderStatus::kRecordOffsetNotRead:
            return "DRUV header is damaged: cut off before its record offset";
        case druv::HeaderStatus::kOk:
            break;
    }
    return "DRUV header is damaged";
}

// The success values kRecord and kEnd share the general text at the end, as no caller should ask
// about them. Without a default label, compilers can warn when a new status is left out here.
std::string StreamProblem(druv::RecordStatus status) {
    switch (status) {
        case druv::RecordStatus::kOpcodeNotRead:
            return "the record stream ends without the end opcode";
        case druv::RecordStatus::kDeltaNotRead:
            return "a record's delta is cut off";
        case druv::RecordStatus::kPositionNotRead:
            return "a record's position is cut off";
        case druv::RecordStatus::kBadOpcode:
            return "the record stream holds an unknown opcode";
        case druv::RecordStatus::kLengthNotRead:
            return "a record's length is cut off";
        case druv::RecordStatus::kDataNotRead:
            return "a record's data is cut off or empty";
        case druv::RecordStatus::kRecord:
        case druv::RecordStatus::kEnd:
            break;
    }
    return "the record stream is damaged";
}

// Puts the record's number before the problem, as in "record 1,234: a record's length is cut off".
std::string RecordStatusText(druv::RecordStatus status, std::uint64_t record) {
    return "record " + Thousands(record) + ": " + StreamProblem(status);
}

// Turns an outcome into words and says which file they concern: InPatch for the patch, InJournal
// for the undo journal, and neither for the target or the apply as a whole. The caller picks the
// file name to print from these. It prints nothing itself.
ApplyFailure DescribeApplyFailure(const druv::ApplyOutcome& outcome, const std::string& target,
                                  bool withTarget) {
    using druv::ApplyStatus;
    ApplyFailure f;
    // The code saved in the outcome is used and not the current last error, which the restoring
    // and closing after a failure may have replaced. A code of 0 adds no system text.
    const std::uint32_t code = outcome.SystemError;
    const std::string damaged = "the patch is damaged: ";
    switch (outcome.Status) {
        case ApplyStatus::kOk:
        case ApplyStatus::kDeclined:
            f.Cause = "not applied";
            break;
        case ApplyStatus::kNegativeBase:
            f.InPatch = true;
            f.Cause = "--base needs a byte offset of 0 or more";
            break;
        case ApplyStatus::kPatchNotOpened:
            f.InPatch = true;
            f.Cause = SystemCause("cannot be opened", code);
            break;
        case ApplyStatus::kPatchNotRegular:
            f.InPatch = true;
            f.Cause = std::string("is ") + FileKindText(outcome.Kind) + ", not a regular file";
            break;
        case ApplyStatus::kPatchNotLocated:
            f.InPatch = true;
            f.Cause = "neither a DRUV patch nor a patch program";
            break;
        case ApplyStatus::kTargetNotOpened:
            // The Chinese words say that the target file failed to open, as the English after them
            // does. They are written as UTF-16 and converted, so the message is UTF-8 whatever
            // character set the compiler uses for plain strings.
            f.Cause = SystemCause(
                Utf16ToUtf8(u"目标文件打开失败") + ", cannot be opened for writing", code);
            break;
        case ApplyStatus::kTargetNotRegular:
            f.Cause = std::string("is ") + FileKindText(outcome.Kind) + ", not a regular file";
            break;
        case ApplyStatus::kTargetIsPatch:
            f.Cause = "is the patch itself";
            break;
        case ApplyStatus::kBadHeader:
            f.InPatch = true;
            f.Cause = HeaderStatusText(outcome.Header, outcome.Version.c_str());
            break;
        case ApplyStatus::kBadRecordOffset:
            f.InPatch = true;
            f.Cause = damaged + "its record stream does not start inside it";
            break;
        case ApplyStatus::kStreamNotSought:
            f.InPatch = true;
            f.Cause = SystemCause("cannot be read", code);
            break;
        case ApplyStatus::kDamagedTrailer:
            f.InPatch = true;
            f.Cause = damaged + "its trailer does not match it";
            break;
        case ApplyStatus::kBadRecord:
            f.InPatch = true;
            f.Cause = damaged + RecordStatusText(outcome.Record, outcome.RecordNumber);
            break;
        case ApplyStatus::kPatchNotRead:
            f.InPatch = true;
            f.Cause = SystemCause("cannot be read again", code);
            break;
        case ApplyStatus::kPatchChanged:
            f.InPatch = true;
            f.Cause = "changed on disk while it was being applied";
            break;
        case ApplyStatus::kTargetNotRead:
            f.Cause = SystemCause("cannot be read", code);
            break;
        case ApplyStatus::kJournalExists:
            f.InJournal = true;
            f.Cause = "already exists; the journal is never written over a file";
            break;
        case ApplyStatus::kJournalNotWritten:
            f.InJournal = true;
            f.Cause = SystemCause("the undo journal cannot be written", code);
            break;
        case ApplyStatus::kNoMemory:
            f.Cause = "not enough memory";
            break;
        case ApplyStatus::kSizeRefused:
            f.Cause = "the patch needs a size no file can have";
            break;
        case ApplyStatus::kResizeFailed:
            f.Cause = SystemCause("cannot be given its new size", code);
            break;
        case ApplyStatus::kUnseekable:
            f.Cause = "a record lies at " + std::to_string(outcome.Position) +
                      ", past any position a file can have";
            break;
        case ApplyStatus::kWriteFailed:
            f.Cause = SystemCause("cannot be written", code);
            break;
        case ApplyStatus::kFlushFailed:
            f.Cause = SystemCause("cannot be flushed to disk", code);
            break;
        case ApplyStatus::kCancelled:
            f.Cause = "the apply was interrupted";
            break;
        case ApplyStatus::kNotJournalsTarget:
            f.Cause = "is not the file this journal was made for";
            break;
        case ApplyStatus::kJournalFinished:
            f.InPatch = true;
            f.Cause = "is the journal of an apply that finished; applying it would undo the patch";
            break;
        case ApplyStatus::kJournalCommitted:
            f.InPatch = true;
            f.Cause =
                "is the journal of an apply that wrote the whole patch; it restores nothing "
                "(druv apply PATCH TARGET finishes that apply)";
            break;
        case ApplyStatus::kNoRoom:
            f.InJournal = true;
            // Both byte counts come from the outcome. The system's words follow in brackets if
            // there is a code, since running out of room can be worked out from the sizes without
            // any call failing.
            f.Cause = "the undo journal needs " + Thousands(outcome.Needed) + " bytes, " +
                      Thousands(outcome.Free) + " are free on its volume" +
                      (code != 0 ? " (" + SystemErrorText(code) + ")" : std::string()) +
                      "; put it on another volume with --undo JOURNAL, or apply without one "
                      "with --no-undo";
            break;
        case ApplyStatus::kCutFailed:
            f.Cause = SystemCause(
                "cannot be cut to its patched size of " + Thousands(outcome.ResultSize) + " bytes",
                code);
            break;
        case ApplyStatus::kNotCommittedTarget:
            f.Cause = "is not the file the journal " + NameOf(outcome.JournalPath) +
                      " was made for, or not at a size its apply left";
            break;
    }
    // What follows describes the target after the failure, which has no meaning for a check that
    // had no target, such as CheckWholePatch.
    if (!withTarget) return f;
    const std::string journal = NameOf(outcome.JournalPath);
    // Added to whatever the cause was, because the same failure can leave the target in different
    // states. A write error, for one, may end with the original restored or with a journal the
    // user still has to apply.
    switch (outcome.After) {
        case druv::TargetAfter::kUntouched:
            f.Cause += "; target left untouched";
            break;
        case druv::TargetAfter::kRestored:
            f.Cause += "; the target is unchanged (restored from its journal)";
            break;
        case druv::TargetAfter::kRestoreFailed:
            f.Cause += "; restoring the original failed too: the journal " + journal +
                       " is kept, " + CommandHint("restore with", "druv apply", {journal, target});
            break;
        case druv::TargetAfter::kPartlyPatched:
            f.Cause += "; the target is partly patched (no journal was kept)";
            break;
        // Here the journal does not restore: all records are written and only the cut to the final
        // size is missing, so the advice is to apply again.
        case druv::TargetAfter::kCommitted:
            f.Cause += "; the whole patch is written and its journal " + journal +
                       " is kept: the next druv apply of the target cuts it and finishes";
            break;
    }
    return f;
}

// Eight digits with leading zeros, so CRC32 values line up and compare by eye: 0x1F gives
// "0000001F".
std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// Inserts from the right, so the positions still to come are not shifted by commas already placed.
// 1234567 gets one at 4 and then at 1, giving "1,234,567". With three digits i starts at 0 and
// nothing is inserted, which avoids a leading comma.
std::string Thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}

}  // namespace cli
