// The usage text of the druv commands and their exit codes.
#include "tool/usage.h"

#include "tool/cli.h"
#include "tool/text.h"

namespace cli {

namespace {

// One row per command. Name is what PrintCommandUsage looks up, and Text repeats it for the
// reader, so a renamed command has to be changed in both.
struct CommandUsage {
    const char* Name;
    const char* Text;  // starts with two spaces and the command's name
};

// PrintUsage prints the rows in this order. Each text ends with a line feed, which the printing
// relies on because fputs adds none.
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

// Printed after the whole list and after a single command alike, so it must make sense for both;
// its leading line feed sets it apart from the text above. The exit codes are plain text here, so
// a change to the constants the tool returns does not reach them.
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

}  // namespace

// The caller picks the stream: UsageError sends the text to stderr, which keeps it out of output
// that is being piped.
void PrintUsage(std::FILE* stream) {
    std::fputs("usage: druv <command> ...\n       druv --version\n\n", stream);
    for (const CommandUsage& command : kCommands) std::fputs(command.Text, stream);
    std::fputs(kNotes, stream);
}

bool PrintCommandUsage(const std::string& command) {
    for (const CommandUsage& entry : kCommands) {
        // Compares contents, as one side is a std::string. The match is exact, so "Info" or "inf"
        // does not find "info".
        if (command != entry.Name) continue;
        // Adding 2 skips the two leading spaces, so "  info FILE" prints as "usage: druv info
        // FILE". A row without those spaces would lose the start of its name. The texts are passed
        // as arguments and not as the format, so a percent sign in them would do no harm.
        std::printf("usage: druv %s%s", entry.Text + 2, kNotes);
        return true;
    }
    // Nothing has been printed at this point, so the caller is free to report the unknown command
    // in its own way.
    return false;
}

int UsageError(const std::string& problem) {
    // The problem can quote what the user typed, so it is escaped first. It stands above the usage
    // text, with an empty line between.
    std::fprintf(stderr, "druv: %s\n\n", Shown(problem).c_str());
    PrintUsage(stderr);
    // Returned so that a caller can report the problem and end with the right code in one
    // statement.
    return kExitUsage;
}

}  // namespace cli
