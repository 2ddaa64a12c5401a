// druv apply: the patch program's apply command without a window.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_info.h"
#include "patch/druv_inspect.h"
#include "patch/druv_journal.h"
#include "patch/druv_patcher.h"
#include "platform/utf16.h"
#include "tool/cli.h"
#include "tool/cli_support.h"

namespace cli {

namespace {

// The system's words for the failures an apply meets most.
std::string SystemCause(std::uint32_t code) {
    switch (code) {
        case 0:
            return "";
        case ERROR_SHARING_VIOLATION:
            return " (another process is using the file)";
        case ERROR_DISK_FULL:
            return " (there is not enough space on the disk)";
        case ERROR_ACCESS_DENIED:
            return " (access is denied)";
        case ERROR_FILE_NOT_FOUND:
            return " (the file does not exist)";
        case ERROR_PATH_NOT_FOUND:
            return " (the folder does not exist)";
        case ERROR_WRITE_FAULT:
            return " (the device cannot be written)";
        default:
            return " (" + SystemErrorText(code) + ")";
    }
}

// Reports every 4,096 records to the bar; a test may ask the process to stop itself after a
// number of records, to be killed or resumed from outside while the apply is under way.
struct ApplyProgress {
    Progress* Bar;
    std::uint64_t Records = 0;
    std::uint64_t StopAfter = 0;  // 0: never
};

}  // namespace

int Apply(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(args, {"--force", "--no-undo"}, {"--undo"}, {"--base"}, &p, &code)) return code;
    if (p.Files.size() != 2) return UsageError("apply needs FILE and TARGET");
    if (p.Has("--no-undo") && p.Has("--undo"))
        return UsageError("--undo and --no-undo exclude each other");
    const std::string& patchPath = p.Files[0];
    const std::string& targetPath = p.Files[1];
    // Applying the target's own journal restores it: no journal of that, and it goes after.
    const std::string journalPath = NameOf(druv::JournalPathFor(U16(targetPath).c_str()));
    const bool restoring = patchPath == journalPath;
    if (!restoring) {
        std::string leftover;
        if (LeftoverJournal(targetPath, &leftover)) return Fail(kExitFailed, targetPath, leftover);
    }
    if (const std::string* keep = p.Value("--undo")) {
        CVELK_File probe;
        if (probe.Open(U16(*keep).c_str(), kModeRead, kShareReadWrite))
            return Fail(kExitFailed, *keep,
                        "already exists; the journal is never written over a file");
    }
    std::int64_t base = 0;
    if (!BaseOption(p, &base, &code)) return code;
    std::vector<FileId> ids;
    CVELK_File patchFile;
    if (!OpenInput(patchFile, patchPath, &ids)) return kExitFailed;
    std::string cause;
    if (!FindBase(patchFile, p.Value("--base"), &base, &cause))
        return Fail(kExitFailed, patchPath, cause);
    // A damaged patch is refused before the target is touched at all.
    if (!CheckWholePatch(patchFile, base, patchPath, "; target left untouched")) return kExitFailed;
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
                std::fprintf(stderr,
                             "druv: %s: CRC32 is %s, the patch expects %s; applying anyway\n",
                             Shown(targetPath).c_str(), Hex32(crc).c_str(),
                             Hex32(info->ExpectedCrc32).c_str());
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
    ApplyProgress report{&progress};
    if (const char* stop = std::getenv("DRUV_TEST_STOP_AFTER_RECORDS"))
        report.StopAfter = std::strtoull(stop, nullptr, 10);
    patcher->ProgressContext = &report;
    patcher->Progress = [](void* context, std::int64_t position) {
        auto* r = static_cast<ApplyProgress*>(context);
        r->Bar->Update(static_cast<std::uint64_t>(std::max<std::int64_t>(0, position)));
        r->Records += CDruvPatcher::kProgressRecords;
#ifndef _WIN32
        if (r->StopAfter != 0 && r->Records >= r->StopAfter) {
            r->StopAfter = 0;  // once: a resumed apply runs on to the end
            std::raise(SIGSTOP);
        }
#endif
    };
    std::u16string keep16;
    if (const std::string* keep = p.Value("--undo")) {
        keep16 = U16(*keep);
        patcher->JournalPath = keep16.c_str();
        patcher->KeepJournal = true;
    }
    patcher->NoJournal = p.Has("--no-undo") || restoring;
    const int ok = patcher->Apply(patch16.c_str(), target16.c_str(), base);
    progress.Done();
    // The message may name the journal: in the names' own form, for Shown.
    std::string message = NameOf(patcher->Message);
    if (ok) {
        std::printf("%s\n", Shown(message).c_str());
        if (restoring) {
            if (DeleteVelkFile(patch16.c_str())) {
                std::printf("%s: the original is back; its journal %s is removed\n",
                            Shown(targetPath).c_str(), Shown(journalPath).c_str());
            } else {
                std::printf("%s: the original is back; remove its journal %s\n",
                            Shown(targetPath).c_str(), Shown(journalPath).c_str());
            }
        }
        return kExitOk;
    }
    for (char& c : message) {
        if (c == '\n') c = ' ';
    }
    return Fail(kExitFailed, targetPath, message + SystemCause(patcher->SystemError));
}

}  // namespace cli
