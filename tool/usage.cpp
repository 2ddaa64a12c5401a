// The druv commands' options and help texts, and the usage error that points at them.
#include "tool/usage.h"

#include "tool/cli.h"
#include "tool/text.h"

namespace cli {

namespace {

constexpr OptionKind kFlag = OptionKind::kFlag;
constexpr OptionKind kPath = OptionKind::kPath;
constexpr OptionKind kNumber = OptionKind::kNumber;

const OptionDef kBase = {"--base", 0, kNumber, "N",
                         "where in FILE the patch starts, in bytes (decimal, or hexadecimal "
                         "after 0x);\nfound by itself when not given"};

const char kInterrupted[] =
    "  130, 143  ended by Ctrl-C or SIGTERM; no output is written and nothing is\n"
    "            left behind\n";

const std::vector<CommandDef> kCommands = {
    {"create",
     "ORIGINAL MODIFIED -o PATCH [--description FILE] [--no-crc]",
     "Writes the smallest DRUV 3.0 patch that turns ORIGINAL into MODIFIED. The patch\n"
     "expects the original's CRC32 unless --no-crc is given. Two identical files give a\n"
     "patch that changes nothing, and druv says so.",
     {{"--output", 'o', kPath, "PATCH", "the patch to write"},
      {"--description", 0, kPath, "FILE",
       "the text the patch program shows: UTF-8, or UTF-16 with a byte-order mark;\n"
       "at most 32,767 UTF-16 units once line feeds become CR LF"},
      {"--no-crc", 0, kFlag, "", "write no CRC32 of the original: any target is patched"}},
     kInterrupted},
    {"pack",
     "PATCH -o PROGRAM.exe [--stub IMAGE.exe]",
     "Writes the self-applying patch program: the Windows program image followed by PATCH.\n"
     "A signature of the image does not hold for the program: sign the program last.",
     {{"--output", 'o', kPath, "PROGRAM.exe", "the patch program to write"},
      {"--stub", 0, kPath, "IMAGE.exe",
       "the program image; by default the 32-bit druv_patch_x86.exe (or the\n"
       "64-bit druv_patch.exe) beside this tool or in ../share/druv"}},
     kInterrupted},
    {"extract",
     "PROGRAM.exe -o PATCH",
     "Copies the patch that a patch program carries, byte for byte, once it has been\n"
     "checked as a whole patch.",
     {{"--output", 'o', kPath, "PATCH", "the patch to write"}},
     kInterrupted},
    {"info",
     "FILE [--base N]",
     "Shows the format, header, description and record statistics of FILE, a patch or a\n"
     "patch program; of a program also its processor and whether it carries a certificate\n"
     "table.",
     {kBase},
     ""},
    {"verify",
     "FILE TARGET [--base N]",
     "Tells whether TARGET is the original that the patch in FILE (a patch or a patch\n"
     "program) expects, already patched, or neither. It changes nothing.",
     {kBase},
     "  4         TARGET is already patched\n"
     "  5         TARGET is neither the original nor patched\n"},
    {"apply",
     "FILE TARGET [--base N] [--force] [--undo JOURNAL | --no-undo]",
     "Writes the patch in FILE (a patch or a patch program) into TARGET in place. What the\n"
     "patch overwrites is first saved in a journal, TARGET.druv-undo, which puts TARGET\n"
     "back if anything fails and is removed afterwards. After an interrupted apply,\n"
     "druv apply TARGET.druv-undo TARGET restores the original.",
     {kBase,
      {"--force", 0, kFlag, "", "patch a target whose CRC32 is not the one the patch expects"},
      {"--undo", 0, kPath, "JOURNAL",
       "keep the journal at JOURNAL: a patch that undoes this one (on another volume,\n"
       "where the target's has no room)"},
      {"--no-undo", 0, kFlag, "", "write no journal: a failure part way cannot be undone"}},
     "  3         TARGET's CRC32 is not the expected one; TARGET left untouched\n"
     "  4         TARGET is already patched; nothing written\n"
     "  130, 143  stopped by Ctrl-C or SIGTERM (129: SIGHUP; on Windows Ctrl-C and\n"
     "            Ctrl-Break give 130): TARGET untouched, or the original put back\n"},
};

// Lines of `text`, each after `indent`.
std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = text.find('\n', at);
        out += indent + text.substr(at, end == std::string::npos ? std::string::npos : end - at) +
               "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

std::string OptionNames(const OptionDef& option) {
    std::string names = option.Short != 0 ? std::string("-") + option.Short + ", " : "    ";
    names += option.Long;
    if (option.Kind != OptionKind::kFlag) names += std::string(" ") + option.Value;
    return names;
}

}  // namespace

const std::vector<CommandDef>& Commands() {
    return kCommands;
}

const CommandDef* FindCommand(const std::string& name) {
    for (const CommandDef& command : kCommands) {
        if (name == command.Name) return &command;
    }
    return nullptr;
}

void PrintUsage(std::FILE* stream) {
    std::fputs("usage: druv COMMAND [OPTION]... FILE...\n       druv --version\n\ncommands:\n",
               stream);
    for (const CommandDef& command : kCommands)
        std::fprintf(stream, "  druv %s %s\n", command.Name, command.Synopsis);
    std::fputs(
        "\n"
        "'druv COMMAND --help' shows what a command does and its options. An option that\n"
        "takes a value may be written -o F, -oF, --output F or --output=F; each option may be\n"
        "given once; -- ends the options.\n"
        "\n"
        "exit codes:\n"
        "  0         success; verify: TARGET is the expected original\n"
        "  1         failure: a file cannot be read or written, the patch is damaged, or\n"
        "            applying failed\n"
        "  2         usage error\n"
        "  3         apply: TARGET's CRC32 is not the expected one; TARGET left untouched\n"
        "  4         verify, apply: TARGET is already patched (apply writes nothing)\n"
        "  5         verify: TARGET is neither the original nor patched\n"
        "  130, 143  ended by Ctrl-C or SIGTERM (apply: TARGET untouched or put back)\n",
        stream);
}

bool PrintCommandUsage(const std::string& name) {
    const CommandDef* command = FindCommand(name);
    if (command == nullptr) return false;
    std::string text = std::string("usage: druv ") + command->Name + " " + command->Synopsis +
                       "\n\n" + Indented(command->Summary, "") + "\noptions:\n";
    for (const OptionDef& option : command->Options) {
        text += Indented(OptionNames(option), "  ");
        text += Indented(option.Help, "        ");
    }
    text += "  -h, --help\n        show this help\n";
    if (name == "pack") {
        std::string image;
        text += DefaultProgramImage(&image) ? "\nthe default image here: " + Shown(image) + "\n"
                                            : "\nno default image here: give --stub IMAGE.exe\n";
    }
    text += std::string("\nexit codes:\n  0         success") +
            (name == "verify" ? ": TARGET is the expected original" : "") +
            "\n  1         failure\n  2         usage error\n" + command->ExitCodes;
    std::fputs(text.c_str(), stdout);
    return true;
}

int UsageError(const std::string& command, const std::string& problem) {
    std::fprintf(stderr, "druv: %s\ntry 'druv %s--help'\n", Shown(problem).c_str(),
                 command.empty() ? "" : (Shown(command) + " ").c_str());
    return kExitUsage;
}

int FileCountError(const Parsed& parsed, const std::string& needs) {
    const std::size_t n = parsed.Files.size();
    const std::string given = n == 0   ? "none is given"
                              : n == 1 ? "not 1 file name"
                                       : "not " + std::to_string(n) + " file names";
    return UsageError(parsed.Command, parsed.Command + " needs " + needs + ", " + given);
}

bool FilesAndOutput(const Parsed& parsed, std::size_t files, const std::string& needs,
                    const std::string& value, const std::string** output, int* code) {
    *output = parsed.Value("--output");
    const std::string& command = parsed.Command;
    if (*output == nullptr && parsed.Files.size() == files + 1) {
        const std::string& last = parsed.Files.back();
        *code = UsageError(
            command, command + " needs -o " + value + ": to write " + last + ", give -o " + last);
        return false;
    }
    if (parsed.Files.size() != files) {
        *code = FileCountError(parsed, needs);
        return false;
    }
    if (*output == nullptr) {
        *code = UsageError(command, command + " needs -o " + value);
        return false;
    }
    return true;
}

}  // namespace cli
