// Command dispatch for the druv tool.
#include "tool/cli.h"

#include <cstdio>
#include <exception>
#include <new>

#include "file/file_effects.h"
#include "tool/text.h"
#include "tool/usage.h"

#ifndef DRUV_VERSION
#error "DRUV_VERSION (the project's version) must be defined by the build"
#endif

namespace cli {

namespace {

int Dispatch(const std::string& command, const Args& rest, CFileEffects& files) {
    if (command == "create") return Create(rest);
    if (command == "apply") return Apply(rest, files);
    if (command == "info") return Info(rest);
    if (command == "verify") return Verify(rest);
    if (command == "pack") return Pack(rest);
    if (command == "extract") return Extract(rest);
    return UsageError("", "unknown command " + command);
}

}  // namespace

int Run(const std::vector<std::string>& argv) {
    return Run(argv, SystemFileEffects());
}

int Run(const std::vector<std::string>& argv, CFileEffects& files) {
    if (argv.size() < 2) return UsageError("", "no command given");
    const std::string& command = argv[1];
    const Args rest(argv.begin() + 2, argv.end());
    if (command == "--help" || command == "-h" || command == "help") {
        if (rest.empty()) {
            PrintUsage(stdout);
            return kExitOk;
        }
        if (rest.size() == 1 && PrintCommandUsage(rest[0])) return kExitOk;
        return UsageError(
            "", rest.size() == 1 ? "unknown command " + rest[0] : "help takes one COMMAND");
    }
    if (command == "--version" || command == "-V") {
        std::printf("druv %s\n", DRUV_VERSION);
        return kExitOk;
    }
    // Outputs are discarded on the way out by their destructors; what is left is one line.
    try {
        return Dispatch(command, rest, files);
    } catch (const std::bad_alloc&) {
        return Fail(kExitFailed, "", "out of memory");
    } catch (const std::exception& e) {
        return Fail(kExitFailed, "", e.what());
    }
}

}  // namespace cli
