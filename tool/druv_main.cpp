// druv: creates, packs, inspects, verifies and applies DRUV patches on Linux and Windows.
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "platform/win.h"
#include "tool/cli.h"

#ifdef _WIN32
namespace {

// Ctrl-C and Ctrl-Break end the tool with 130, as a POSIX shell reports Ctrl-C, rather than with
// the system's 0xC000013A. Asked last: the handlers that remove an output being written, or stop
// an apply the safe way, come first.
BOOL WINAPI EndOnControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ExitProcess(130);
    return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCtrlHandler(EndOnControl, TRUE);
    std::vector<std::string> args;
    // Names keep every unit, lone surrogates included (NTFS allows them), as the commands' U16
    // gives them back.
    for (int i = 0; i < argc; ++i) {
        std::string arg;
        NameFromUtf16(AsU16(argv[i]), &arg);
        args.push_back(arg);
    }
    return cli::Run(args);
}
#else
int main(int argc, char** argv) {
    return cli::Run(std::vector<std::string>(argv, argv + argc));
}
#endif
