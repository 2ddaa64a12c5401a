// druv: applies DRUV patches from the command line on Linux and Windows.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/velk_file.h"
#include "patch/druv_info.h"
#include "patch/druv_patcher.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCrcMismatch = 3;

const char kUsage[] =
    "usage: druv apply [--base N] [--force] PATCH TARGET\n"
    "\n"
    "  apply   writes the DRUV patch in PATCH (at byte offset N, default 0) into TARGET in place.\n"
    "          When the patch names the CRC32 the target must have, a target with another CRC32\n"
    "          is refused unless --force is given.\n"
    "\n"
    "exit codes: 0 success, 1 the patch could not be applied, 2 usage error,\n"
    "            3 the target's CRC32 is not the one the patch expects (target untouched)\n";

void PrintUtf16(std::FILE* stream, const std::u16string& text) {
    const std::string utf8 = Utf16ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fputc('\n', stream);
}

bool ParseOffset(const std::string& text, std::int64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0) return false;
    *value = v;
    return true;
}

int Usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "druv: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

int Apply(const std::vector<std::string>& args) {
    std::int64_t base = 0;
    bool force = false;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--force") {
            force = true;
        } else if (args[i] == "--base") {
            if (i + 1 >= args.size() || !ParseOffset(args[i + 1], &base)) return Usage("--base needs a byte offset");
            ++i;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return Usage(("unknown option " + args[i]).c_str());
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2) return Usage("apply needs PATCH and TARGET");
    const std::u16string patchPath = Utf8ToUtf16(files[0]);
    const std::u16string targetPath = Utf8ToUtf16(files[1]);

    auto info = std::make_unique<CWD_DruvInfo>();
    if (info->Load(patchPath.c_str(), base) && info->ExpectedCrc32 != 0) {
        CVELK_File target;
        target.Open(targetPath.c_str(), kModeRead, kShareRead);
        const std::uint32_t crc = target.GetCRC32();
        target.Close();
        if (crc != info->ExpectedCrc32 && !force) {
            std::fprintf(stderr,
                         "druv: %s: CRC32 is %08X, the patch expects %08X; target left untouched "
                         "(--force applies anyway)\n",
                         files[1].c_str(), static_cast<unsigned>(crc), static_cast<unsigned>(info->ExpectedCrc32));
            return kExitCrcMismatch;
        }
    }
    auto patcher = std::make_unique<CDruvPatcher>();
    patcher->Message[0] = 0;
    const int ok = patcher->Apply(patchPath.c_str(), targetPath.c_str(), base);
    PrintUtf16(ok ? stdout : stderr, patcher->Message);
    return ok ? kExitOk : kExitFailed;
}

int Run(const std::vector<std::string>& argv) {
    if (argv.size() < 2) return Usage(nullptr);
    const std::string& command = argv[1];
    const std::vector<std::string> rest(argv.begin() + 2, argv.end());
    if (command == "apply") return Apply(rest);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return Usage(("unknown command " + command).c_str());
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(Utf16ToUtf8(AsU16(argv[i])));
    return Run(args);
}
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv, argv + argc)); }
#endif
