// druv pack and druv extract: the self-applying patch program and the patch inside it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/buffered_file.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"
#include "patch/druv_pack.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "tool/arguments.h"
#include "tool/cli.h"
#include "tool/files.h"
#include "tool/patch_file.h"
#include "tool/text.h"
#include "tool/usage.h"
#include "tool/wording.h"

namespace cli {

namespace {

// The folder a path names its file in, with its separator; "" when it names none.
std::string FolderOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

bool DefaultProgramImage(std::string* image) {
    char16_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, AsWide(self), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    // The tool's own path is resolved (no links, no "..") so its folder's parent is a prefix:
    // an installed tool in PREFIX/bin finds the images in PREFIX/share/druv.
    const std::string dir = FolderOf(NameOf(std::u16string_view(self, n)));
    const std::string parent =
        dir.empty() ? std::string() : FolderOf(dir.substr(0, dir.size() - 1));
    const std::string shared = parent.empty() ? std::string() : parent + "share/druv/";
    for (const char* name : {"druv_patch_x86.exe", "druv_patch.exe"}) {
        for (const std::string& folder : {dir, shared}) {
            if (folder.empty()) continue;
            CVELK_File probe;
            if (probe.Open(U16(folder + name).c_str(), kModeRead, kShareRead)) {
                *image = folder + name;
                return true;
            }
        }
    }
    return false;
}

namespace {

// Whether the file starts as a Windows program ("MZ"); false after the message.
bool StartsAsProgram(CVELK_File& file, const std::string& path, const char* what) {
    // A file shorter than two bytes gives a short read and is refused like one with other leading
    // bytes. On success the read position is left after these two bytes, so a caller that reads on
    // has to seek first.
    char magic[2] = {};
    if (!file.Seek(0) || file.Read(magic, 2) != 2 || magic[0] != 'M' || magic[1] != 'Z') {
        Fail(kExitFailed, path, std::string("does not start as a Windows program; ") + what);
        return false;
    }
    return true;
}

}  // namespace

int Pack(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(*FindCommand("pack"), args, &p, &code)) return code;
    const std::string* output = nullptr;
    if (!FilesAndOutput(p, 1, "one PATCH", "PROGRAM.exe", &output, &code)) return code;
    const std::string& patchPath = p.Files[0];
    std::string stub;
    if (const std::string* given = p.Value("--stub")) {
        stub = *given;
    } else if (!DefaultProgramImage(&stub)) {
        return Fail(kExitFailed, "",
                    "no patch program image (druv_patch_x86.exe) beside this tool or in "
                    "../share/druv; give --stub IMAGE.exe");
    }

    // Only a whole patch goes into a program: the program cannot tell its user much about damage.
    std::vector<FileId> inputs;
    CVELK_File patch;
    if (!OpenInput(patch, patchPath, &inputs)) return kExitFailed;
    if (!CheckWholePatch(patch, 0, patchPath)) return kExitFailed;
    CVELK_File image;
    if (!OpenInput(image, stub, &inputs)) return kExitFailed;
    if (!StartsAsProgram(image, stub, "not a patch program image")) return kExitFailed;

    COutputFile out;
    if (!OpenOutput(out, *output, inputs)) return kExitFailed;
    const druv::PackResult packed = druv::PackProgram(image, patch, out.File());
    const std::uint32_t error = packed.SystemError;
    switch (packed.Status) {
        case druv::PackStatus::kOk:
            break;
        case druv::PackStatus::kStubNotRead:
            return Fail(kExitFailed, stub, SystemCause("cannot be read", error));
        case druv::PackStatus::kNoSlot:
        case druv::PackStatus::kManySlots:
        case druv::PackStatus::kBadSlot:
            return Fail(kExitFailed, stub, PackStatusText(packed.Status));
        case druv::PackStatus::kPatchNotRead:
            return Fail(kExitFailed, patchPath, SystemCause("cannot be read", error));
        case druv::PackStatus::kNoMemory:  // worded as any other exhausted memory is
            return Fail(kExitFailed, "", "out of memory");
        default:
            return Fail(kExitFailed, *output, SystemCause("cannot be written", error));
    }
    if (!CommitOutput(out, *output)) return kExitFailed;
    std::int64_t base = 0;  // the image's length: where the patch now starts
    druv::FindPatchBase(U16(*output), &base);
    druv::RecordSummary summary;
    {
        druv::Header header{};
        druv::HeaderStatus headerStatus{};
        CBufferedReadFile buffered(patch);
        druv::SummarizeRecords(buffered, 0, &header, &headerStatus, &summary);
    }
    std::printf("%s: patch program, image %s bytes + patch of %s records\n", Shown(*output).c_str(),
                GroupThousandsUtf8(static_cast<std::uint64_t>(base)).c_str(),
                GroupThousandsUtf8(summary.Records).c_str());
    return kExitOk;
}

int Extract(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(*FindCommand("extract"), args, &p, &code)) return code;
    const std::string* output = nullptr;
    if (!FilesAndOutput(p, 1, "one PROGRAM.exe", "PATCH", &output, &code)) return code;
    const std::string& programPath = p.Files[0];
    std::vector<FileId> inputs;
    CVELK_File program;
    if (!OpenInput(program, programPath, &inputs)) return kExitFailed;
    // Like the other commands, only a Windows program is searched for a slot.
    if (!StartsAsProgram(program, programPath, "not a patch program")) return kExitFailed;
    std::int64_t base = 0;
    const druv::PackResult found = druv::FindPatchBase(program, &base);
    if (found.Status == druv::PackStatus::kStubNotRead)
        return Fail(kExitFailed, programPath, SystemCause("cannot be read", found.SystemError));
    if (found.Status == druv::PackStatus::kNoMemory) return Fail(kExitFailed, "", "out of memory");
    if (found.Status != druv::PackStatus::kOk)
        return Fail(kExitFailed, programPath, PackStatusText(found.Status));
    // The bytes from the base on are what the output receives: they must be a whole patch.
    if (!CheckWholePatch(program, base, programPath)) return kExitFailed;

    // The patch ends in its trailer where it has one: what follows (a signature) stays behind.
    druv::LocatedTrailer located;
    std::int64_t size = program.GetFileSize();
    if (size < 0) return Fail(kExitFailed, programPath, SystemCause("cannot be read"));
    if (druv::LocateTrailer(program, base, &located) == druv::TrailerStatus::kFound)
        size = located.Offset + druv::kTrailerSize;
    if (size < base || !program.Seek(base))
        return Fail(kExitFailed, programPath, SystemCause("cannot be read"));
    COutputFile out;
    if (!OpenOutput(out, *output, inputs)) return kExitFailed;
    std::vector<unsigned char> chunk(1 << 20);
    for (std::int64_t left = size - base; left > 0;) {
        const auto n = static_cast<std::uint32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), left));
        if (program.Read(chunk.data(), n) != n)
            return Fail(kExitFailed, programPath, SystemCause("cannot be read"));
        if (out.File().Write(chunk.data(), n) != n)
            return Fail(kExitFailed, *output, SystemCause("cannot be written"));
        left -= n;
    }
    if (!CommitOutput(out, *output)) return kExitFailed;
    std::printf("%s: %s bytes of patch from byte %s of %s\n", Shown(*output).c_str(),
                GroupThousandsUtf8(static_cast<std::uint64_t>(size - base)).c_str(),
                GroupThousandsUtf8(static_cast<std::uint64_t>(base)).c_str(),
                Shown(programPath).c_str());
    return kExitOk;
}

}  // namespace cli
