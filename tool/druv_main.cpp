// druv: creates, packs, inspects, verifies and applies DRUV patches on Linux and Windows.
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "platform/win.h"
#include "tool/cli.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(Utf16ToUtf8(AsU16(argv[i])));
    return cli::Run(args);
}
#else
int main(int argc, char** argv) {
    return cli::Run(std::vector<std::string>(argv, argv + argc));
}
#endif
