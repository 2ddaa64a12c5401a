// druv pack and druv extract: the self-applying patch program and the patch inside it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"
#include "patch/druv_pack.h"
#include "platform/utf16.h"
#include "platform/win.h"
#include "tool/cli.h"
#include "tool/cli_support.h"

namespace cli {

namespace {

// The 32-bit patch program installed beside this tool, under the names its builds give it.
bool DefaultStub(std::string* stub) {
    char16_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, AsWide(self), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::string dir = Utf16ToUtf8(std::u16string(self, n));
    const std::size_t cut = dir.find_last_of("\\/");
    dir = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
    for (const char* name : {"druv_patch_x86.exe", "druv_patch.exe"}) {
        CVELK_File probe;
        if (probe.Open(U16(dir + name).c_str(), kModeRead, kShareRead)) {
            *stub = dir + name;
            return true;
        }
    }
    return false;
}

}  // namespace

int Pack(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(args, {}, {"-o", "--stub"}, &p, &code)) return code;
    if (p.Files.size() != 1) return UsageError("pack needs one PATCH");
    const std::string* output = p.Value("-o");
    if (output == nullptr) return UsageError("pack needs -o PROGRAM.exe");
    const std::string& patchPath = p.Files[0];
    std::string stub;
    if (const std::string* given = p.Value("--stub")) {
        stub = *given;
    } else if (!DefaultStub(&stub)) {
        return Fail(
            kExitFailed, "",
            "no patch program image (druv_patch_x86.exe) beside this tool; give --stub IMAGE.exe");
    }

    // Only a whole patch goes into a program: the program cannot tell its user much about damage.
    CVELK_File patch;
    if (!patch.Open(U16(patchPath).c_str(), kModeRead, kShareRead))
        return Fail(kExitFailed, patchPath, "cannot be opened");
    druv::Header header{};
    druv::HeaderStatus headerStatus{};
    druv::RecordSummary summary;
    if (druv::SummarizeRecords(patch, 0, &header, &headerStatus, &summary) !=
        druv::WalkStatus::kOk) {
        return Fail(kExitFailed, patchPath, "not a whole DRUV 3.0 patch (druv info tells more)");
    }
    druv::Trailer trailer;
    if (druv::CheckTrailer(patch, 0, &trailer) == druv::TrailerStatus::kDamaged)
        return Fail(kExitFailed, patchPath, "the patch is damaged (its trailer does not match it)");
    patch.Close();

    const druv::PackResult result = druv::PackProgram(U16(stub), U16(patchPath), U16(*output));
    switch (result) {
        case druv::PackResult::kOk:
            break;
        case druv::PackResult::kStubNotRead:
        case druv::PackResult::kNoSlot:
        case druv::PackResult::kManySlots:
        case druv::PackResult::kBadSlot:
            return Fail(kExitFailed, stub, druv::PackResultText(result));
        case druv::PackResult::kPatchNotRead:
            return Fail(kExitFailed, patchPath, druv::PackResultText(result));
        default:
            return Fail(kExitFailed, *output, druv::PackResultText(result));
    }
    std::int64_t base = 0;
    druv::FindPatchBase(U16(*output), &base);
    std::printf("%s: patch program, image %s bytes + patch of %s records\n", output->c_str(),
                Thousands(static_cast<std::uint64_t>(base)).c_str(),
                Thousands(summary.Records).c_str());
    return kExitOk;
}

int Extract(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(args, {}, {"-o"}, &p, &code)) return code;
    if (p.Files.size() != 1) return UsageError("extract needs one PROGRAM.exe");
    const std::string* output = p.Value("-o");
    if (output == nullptr) return UsageError("extract needs -o PATCH");
    const std::string& programPath = p.Files[0];
    std::int64_t base = 0;
    const druv::PackResult found = druv::FindPatchBase(U16(programPath), &base);
    if (found != druv::PackResult::kOk)
        return Fail(kExitFailed, programPath, druv::PackResultText(found));

    CVELK_File program;
    if (!program.Open(U16(programPath).c_str(), kModeRead, kShareRead)) {
        return Fail(kExitFailed, programPath, "cannot be opened");
    }
    const std::int64_t size = program.GetFileSize();
    if (size < base || !program.Seek(base)) return Fail(kExitFailed, programPath, "cannot be read");
    SafeOutput out(*output);
    if (!out.Open()) return Fail(kExitFailed, *output, "cannot be created");
    std::vector<unsigned char> chunk(1 << 20);
    for (std::int64_t left = size - base; left > 0;) {
        const auto n = static_cast<std::uint32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), left));
        if (program.Read(chunk.data(), n) != n)
            return Fail(kExitFailed, programPath, "cannot be read");
        if (out.File().Write(chunk.data(), n) != n)
            return Fail(kExitFailed, *output, "cannot be written");
        left -= n;
    }
    if (!out.Commit()) return Fail(kExitFailed, *output, "cannot be renamed into place");
    std::printf("%s: %s bytes of patch from byte %s of %s\n", output->c_str(),
                Thousands(static_cast<std::uint64_t>(size - base)).c_str(),
                Thousands(static_cast<std::uint64_t>(base)).c_str(), programPath.c_str());
    return kExitOk;
}

}  // namespace cli
