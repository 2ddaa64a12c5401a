// Command dispatch for the druv tool.
#include "tool/cli.h"

#include <cstdio>

#include "tool/cli_support.h"

namespace cli {

int Run(const std::vector<std::string>& argv) {
    if (argv.size() < 2) return UsageError("no command given");
    const std::string& command = argv[1];
    const Args rest(argv.begin() + 2, argv.end());
    if (command == "create") return Create(rest);
    if (command == "apply") return Apply(rest);
    if (command == "info") return Info(rest);
    if (command == "verify") return Verify(rest);
    if (command == "pack") return Pack(rest);
    if (command == "extract") return Extract(rest);
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return kExitOk;
    }
    return UsageError("unknown command " + command);
}

}  // namespace cli
