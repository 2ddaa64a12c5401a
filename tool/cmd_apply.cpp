// druv apply: the patch program's apply command without a window.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_info.h"
#include "patch/druv_inspect.h"
#include "patch/druv_patcher.h"
#include "platform/utf16.h"
#include "tool/cli.h"
#include "tool/cli_support.h"

namespace cli {

int Apply(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(args, {"--force"}, {"--base"}, &p, &code)) return code;
    if (p.Files.size() != 2) return UsageError("apply needs FILE and TARGET");
    const std::string& patchPath = p.Files[0];
    const std::string& targetPath = p.Files[1];
    std::int64_t base = 0;
    if (!BaseOption(p, &base, &code)) return code;
    std::vector<FileId> ids;
    CVELK_File patchFile;
    if (!OpenInput(patchFile, patchPath, &ids)) return kExitFailed;
    std::string cause;
    if (!FindBase(patchFile, p.Value("--base"), &base, &cause))
        return Fail(kExitFailed, patchPath, cause);
    {
        // A damaged patch is refused before the target is touched at all.
        CBufferedReadFile buffered(patchFile);
        druv::Header header{};
        druv::HeaderStatus headerStatus{};
        druv::RecordSummary summary;
        if (druv::SummarizeRecords(buffered, base, &header, &headerStatus, &summary) !=
            druv::WalkStatus::kOk) {
            return Fail(kExitFailed, patchPath,
                        "not a whole DRUV 3.0 patch (druv info tells more); target left untouched");
        }
    }
    patchFile.Close();
    const std::u16string patch16 = U16(patchPath);
    const std::u16string target16 = U16(targetPath);

    // The CRC32 check comes first, as in the program; a target that cannot even be opened is
    // left for the applier to report.
    CVELK_File target;
    if (target.Open(target16.c_str(), kModeRead, kShareRead)) {
        if (!CheckInput(target, targetPath, &ids)) return kExitFailed;
        if (ids[1] == ids[0])
            return Fail(kExitFailed, targetPath, "is the patch itself; left untouched");
    }
    auto info = std::make_unique<CWD_DruvInfo>();
    if (target.IsOpen() && info->Load(patch16.c_str(), base) && info->ExpectedCrc32 != 0) {
        {
            std::uint32_t crc = 0;
            if (!FileCrc32(target, &crc))
                return Fail(kExitFailed, targetPath, SystemCause("cannot be read"));
            if (crc != info->ExpectedCrc32) {
                if (!p.Has("--force")) {
                    return Fail(kExitCrcMismatch, targetPath,
                                "CRC32 is " + Hex32(crc) + ", the patch expects " +
                                    Hex32(info->ExpectedCrc32) +
                                    "; target left untouched (--force applies anyway)");
                }
                std::fprintf(
                    stderr, "druv: %s: CRC32 is %s, the patch expects %s; applying anyway\n",
                    targetPath.c_str(), Hex32(crc).c_str(), Hex32(info->ExpectedCrc32).c_str());
            }
        }
    }
    target.Close();

    // The bar follows the applier through the patch file, whose records make up nearly all of it.
    CVELK_File sizer;
    sizer.Open(patch16.c_str(), kModeRead, kShareReadWrite);
    Progress progress("apply",
                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, sizer.GetFileSize())));
    sizer.Close();
    auto patcher = std::make_unique<CDruvPatcher>();
    patcher->Message[0] = 0;
    patcher->ProgressContext = &progress;
    patcher->Progress = [](void* context, std::int64_t position) {
        static_cast<Progress*>(context)->Update(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, position)));
    };
    const int ok = patcher->Apply(patch16.c_str(), target16.c_str(), base);
    progress.Done();
    std::string message = Utf16ToUtf8(patcher->Message);
    if (ok) {
        std::printf("%s\n", message.c_str());
        return kExitOk;
    }
    for (char& c : message) {
        if (c == '\n') c = ' ';
    }
    return Fail(kExitFailed, targetPath, message);
}

}  // namespace cli
