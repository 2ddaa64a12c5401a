// The druv command-line tool's entry: commands, exit codes and the pieces they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CFileEffects;

namespace cli {

// Exit codes, also listed in the usage text.
constexpr int kExitOk = 0;      // done; for verify: the target is the expected original
constexpr int kExitFailed = 1;  // a file could not be read or written, a patch is damaged,
                                // or the applier failed
constexpr int kExitUsage = 2;
constexpr int kExitCrcMismatch =
    3;                           // apply: the target's CRC32 is not the expected one (untouched)
constexpr int kExitPatched = 4;  // verify, apply: the target is already patched
constexpr int kExitNeither = 5;  // verify: neither the original nor patched
// 128 + the signal that stopped an apply, as a shell reports a process its signal ended:
// 130 for Ctrl-C (and, on Windows, Ctrl-Break), 143 for SIGTERM, 129 for SIGHUP.
constexpr int kExitSignalBase = 128;

// Runs one command line; args[0] is the program name. An apply's run goes through `files` (the
// system's, unless a caller gives another: a file system held in memory); the words on what
// already stands at an --undo FILE still look at the system's files.
int Run(const std::vector<std::string>& args);
int Run(const std::vector<std::string>& args, CFileEffects& files);

using Args = std::vector<std::string>;
int Create(const Args& args);
int Apply(const Args& args, CFileEffects& files);
int Info(const Args& args);
int Verify(const Args& args);
int Pack(const Args& args);
int Extract(const Args& args);

// The patch program image that pack takes without --stub: the 32-bit druv_patch_x86.exe, else
// the 64-bit druv_patch.exe, beside this tool or in ../share/druv (an installed tool's). False
// when there is none.
bool DefaultProgramImage(std::string* image);

}  // namespace cli
