// druv info and druv verify: what a patch holds, and where a target stands against it.
#include <cstdio>
#include <memory>
#include <string>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_check.h"
#include "patch/druv_format.h"
#include "patch/druv_info.h"
#include "patch/druv_inspect.h"
#include "patch/druv_make.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "tool/arguments.h"
#include "tool/cli.h"
#include "tool/files.h"
#include "tool/leftovers.h"
#include "tool/patch_file.h"
#include "tool/progress.h"
#include "tool/text.h"
#include "tool/usage.h"
#include "tool/wording.h"

namespace cli {

namespace {

std::string WalkProblem(const druv::CheckResult& walk, const druv::RecordSummary& summary) {
    if (walk.Status == druv::CheckStatus::kBadRecordOffset)
        return "the record stream does not start inside the patch";
    if (walk.Status == druv::CheckStatus::kBadHeader) return "DRUV header is damaged";
    if (walk.Status == druv::CheckStatus::kNoMemory) return "not enough memory";
    if (walk.Status == druv::CheckStatus::kNotRead)
        return SystemCause("cannot be read", walk.SystemError);
    return StreamProblem(summary.End) + " after " + GroupThousandsUtf8(summary.Records) +
           " records";
}

std::string ProcessorName(std::uint16_t machine) {
    if (machine == druv::kMachineX86) return "x86 (32-bit)";
    if (machine == druv::kMachineX64) return "x86-64 (64-bit)";
    char text[48];
    std::snprintf(text, sizeof text, "other (machine 0x%04X)", static_cast<unsigned>(machine));
    return text;
}

// Whether a patch program carries a certificate table (a signature, which is not verified here),
// and whether it is one that follows the patch: only such a table is looked past for the trailer.
std::string CertificateText(const druv::ProgramHeader& program, const druv::LocatedTrailer& located,
                            std::int64_t streamEnd) {
    if (program.CertificateSize == 0) return "none";
    const std::string size = GroupThousandsUtf8(program.CertificateSize) + " bytes";
    if (located.CertificateTable >= 0 && !druv::TrailerPastStream(located, streamEnd)) {
        return "the header names a certificate table of " + size + " at byte " +
               GroupThousandsUtf8(program.CertificateAt) +
               ", after a copy of a trailer inside the record stream (the patch is refused)";
    }
    if (located.CertificateTable >= 0)
        return "a certificate table of " + size + " after the patch (signed; not verified)";
    return "the header names a certificate table of " + size + " at byte " +
           GroupThousandsUtf8(program.CertificateAt) +
           ", which does not follow the patch (ignored)";
}

// Finds the base of the patch in the open `file` and loads the header and description the way
// the patch program does; on failure a cause for the user, from what the opener found.
bool OpenInfo(CVELK_File* file, const std::string* explicitBase, std::int64_t* base,
              CWD_DruvInfo* info, std::string* cause) {
    if (!FindBase(*file, explicitBase, base, cause)) return false;
    druv::OpenedPatch opened;
    const druv::OpenResult read = info->Load(*file, *base, &opened);
    if (read) return true;
    *cause = read.SystemError != 0 ? SystemCause("cannot be read", read.SystemError)
                                   : HeaderStatusText(opened.HeaderRead, opened.Fields.VersionText);
    return false;
}

// The verdict of verify, printed; the exit code that goes with it. `check` has checked the patch
// whole, and `comparison` holds what its walk found of the target.
int VerifyTarget(const std::string& path, const druv::PatchCheck& check,
                 const druv::TargetComparison& comparison, const CWD_DruvInfo& info,
                 const std::string& targetPath, CVELK_File& target) {
    std::uint32_t crc = 0;
    bool haveCrc = false;
    if (!comparison.Compared) {
        // The whole result's CRC32, which the trailer records: stray bytes anywhere in the target
        // count.
        const druv::Trailer& trailer = check.TrailerFields;
        if (!FileCrc32(target, &crc))
            return Fail(kExitFailed, targetPath, SystemCause("cannot be read"));
        haveCrc = true;
        if (target.GetFileSize() == static_cast<std::int64_t>(trailer.ResultSize) &&
            crc == trailer.ResultCrc32) {
            std::printf("%s: already patched (CRC32 %s)\n", Shown(targetPath).c_str(),
                        Hex32(crc).c_str());
            return kExitPatched;
        }
    } else {
        // Already patched is told first: a patch that changes nothing leaves a target that is
        // both.
        switch (comparison.Result) {
            case druv::PatchedCheck::kPatched:
                std::printf("%s: already patched\n", Shown(targetPath).c_str());
                return kExitPatched;
            case druv::PatchedCheck::kPatchDamaged:
                return Fail(kExitFailed, path, "the record stream is damaged");
            case druv::PatchedCheck::kTargetNotRead:
                return Fail(kExitFailed, targetPath,
                            SystemCause("cannot be read", comparison.SystemError));
            case druv::PatchedCheck::kNoMemory:
                return Fail(kExitFailed, targetPath, "not enough memory");
            case druv::PatchedCheck::kSizeDiffers:
            case druv::PatchedCheck::kBytesDiffer:
                break;
        }
    }
    if (info.ExpectedCrc32 == 0) {
        std::printf(
            "%s: not patched; the patch names no CRC32, so the original cannot be confirmed\n",
            Shown(targetPath).c_str());
        return kExitNeither;
    }
    if (!haveCrc && !FileCrc32(target, &crc))
        return Fail(kExitFailed, targetPath, SystemCause("cannot be read"));
    if (crc == info.ExpectedCrc32) {
        std::printf("%s: the expected original (CRC32 %s)\n", Shown(targetPath).c_str(),
                    Hex32(crc).c_str());
        return kExitOk;
    }
    std::printf("%s: neither the original nor patched (CRC32 %s, the patch expects %s)\n",
                Shown(targetPath).c_str(), Hex32(crc).c_str(), Hex32(info.ExpectedCrc32).c_str());
    return kExitNeither;
}

}  // namespace

int Info(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(*FindCommand("info"), args, &p, &code)) return code;
    if (p.Files.size() != 1) return FileCountError(p, "one FILE");
    const std::string& path = p.Files[0];
    std::int64_t base = 0;
    if (!BaseOption(p, &base, &code)) return code;
    CVELK_File file;
    if (!OpenInput(file, path, nullptr)) return kExitFailed;
    std::string cause;
    auto info = std::make_unique<CWD_DruvInfo>();
    if (!OpenInfo(&file, p.Value("--base"), &base, info.get(), &cause))
        return Fail(kExitFailed, path, cause);

    druv::Header header{};
    druv::HeaderStatus headerStatus{};
    druv::RecordSummary summary;
    const druv::CheckResult walk =
        druv::SummarizeRecords(file, base, &header, &headerStatus, &summary);

    // A patch program's image says what it is built for and whether it is signed.
    druv::ProgramHeader program;
    druv::ProgramResult programRead{druv::ProgramStatus::kNotProgram};
    if (base != 0) programRead = druv::ReadProgramHeader(file, base, &program);
    if (programRead.Status == druv::ProgramStatus::kNotRead)
        return Fail(kExitFailed, path, SystemCause("cannot be read", programRead.SystemError));

    std::printf("file:            %s\n", Shown(path).c_str());
    if (base != 0)
        std::printf("patch at:        byte %s (patch program)\n",
                    GroupThousandsUtf8(static_cast<std::uint64_t>(base)).c_str());
    if (programRead) std::printf("processor:       %s\n", ProcessorName(program.Machine).c_str());
    std::printf("format:          %s\n", Shown(info->VersionText).c_str());
    std::printf("expected CRC32:  %s\n",
                info->ExpectedCrc32 == 0 ? "none" : Hex32(info->ExpectedCrc32).c_str());
    std::printf("result size:     %s bytes\n",
                GroupThousandsUtf8(static_cast<std::uint64_t>(info->ResultSize)).c_str());
    std::printf("records:         %s\n", GroupThousandsUtf8(summary.Records).c_str());
    std::printf("data bytes:      %s\n", GroupThousandsUtf8(summary.DataBytes).c_str());
    if (summary.Records > 0) {
        std::printf("lowest position: %s\n", GroupThousandsUtf8(summary.Lowest).c_str());
        std::printf("highest written: %s\n", GroupThousandsUtf8(summary.Highest).c_str());
    }
    druv::LocatedTrailer located;
    const druv::TrailerStatus trailerStatus =
        druv::CheckTrailer(file, base, summary.StreamEnd, &located);
    const druv::Trailer& trailer = located.Fields;
    switch (trailerStatus) {
        case druv::TrailerStatus::kNone:
            std::printf("trailer:         none\n");
            break;
        case druv::TrailerStatus::kFound:
            std::printf(
                "trailer:         patch CRC32 %s (matches), result CRC32 %s, result size %s\n",
                Hex32(trailer.PatchCrc32).c_str(),
                trailer.ResultCrc32 == 0 ? "not recorded" : Hex32(trailer.ResultCrc32).c_str(),
                GroupThousandsUtf8(trailer.ResultSize).c_str());
            break;
        case druv::TrailerStatus::kNotRead:
            std::printf("trailer:         cannot be read\n");
            break;
        case druv::TrailerStatus::kDamaged:
            std::printf("trailer:         DAMAGED (patch CRC32 %s does not match)\n",
                        Hex32(trailer.PatchCrc32).c_str());
            break;
    }
    if (programRead) {
        std::printf("certificates:    %s\n",
                    CertificateText(program, located, summary.StreamEnd).c_str());
    }
    std::printf("description:\n%s", ShownLines(info->Description, "  ").c_str());
    if (!walk) return Fail(kExitFailed, path, WalkProblem(walk, summary));
    if (trailerStatus == druv::TrailerStatus::kNotRead)
        return Fail(kExitFailed, path, SystemCause("cannot be read", located.SystemError));
    if (trailerStatus == druv::TrailerStatus::kDamaged)
        return Fail(kExitFailed, path, "the patch is damaged (its trailer does not match it)");
    return kExitOk;
}

int Verify(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(*FindCommand("verify"), args, &p, &code)) return code;
    if (p.Files.size() != 2) return FileCountError(p, "FILE and TARGET");
    const std::string& path = p.Files[0];
    const std::string& targetPath = p.Files[1];
    std::int64_t base = 0;
    if (!BaseOption(p, &base, &code)) return code;
    CVELK_File patch;
    if (!OpenInput(patch, path, nullptr)) return kExitFailed;
    CVELK_File target;
    if (!OpenInput(target, targetPath, nullptr)) return kExitFailed;
    std::string cause;
    auto info = std::make_unique<CWD_DruvInfo>();
    if (!OpenInfo(&patch, p.Value("--base"), &base, info.get(), &cause))
        return Fail(kExitFailed, path, cause);
    // One reading of the patch: the check walks it whole, comparing the target with each record
    // on the way where the trailer cannot tell "already patched". A damaged patch tells nothing
    // about the target, whatever its CRC32.
    druv::PatchCheck check(patch, base);
    druv::TargetComparison comparison;
    druv::CheckResult status = check.ReadHeader();
    if (status) status = druv::WalkComparing(check, target, &comparison);
    if (!status) {
        ReportCheckFailure(check, status, path);
        return kExitFailed;
    }
    const int verdict = VerifyTarget(path, check, comparison, *info, targetPath, target);
    if (verdict == kExitFailed) return verdict;
    // The look an apply starts with, told and not acted on.
    const std::string note = LeftoverLook(targetPath, LeftFor(targetPath));
    if (!note.empty()) std::printf("%s: %s\n", Shown(targetPath).c_str(), Shown(note).c_str());
    return verdict;
}

}  // namespace cli
