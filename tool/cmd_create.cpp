// druv create: writes the smallest DRUV patch between two files.
#include <cstdio>
#include <string>

#include "file/velk_file.h"
#include "patch/druv_writer.h"
#include "tool/cli.h"
#include "tool/cli_support.h"

namespace cli {

namespace {

// Reads a description file whole; it is at most a few tens of KiB to be accepted at all.
bool ReadDescription(const std::string& path, std::u16string* text, std::string* cause) {
    CVELK_File file;
    if (!file.Open(U16(path).c_str(), kModeRead, kShareRead)) {
        *cause = "cannot be opened";
        return false;
    }
    const std::int64_t size = file.GetFileSize();
    // UTF-8 needs at least one byte per unit and CR LF adds at most one unit per byte.
    if (size > 4 * static_cast<std::int64_t>(druv::kMaxDescriptionUnits) + 3) {
        *cause = "description longer than 32,767 UTF-16 units";
        return false;
    }
    std::string bytes(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
    if (size < 0 ||
        file.Read(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != bytes.size()) {
        *cause = "cannot be read";
        return false;
    }
    switch (druv::MakeDescription(bytes, text)) {
        case druv::DescriptionStatus::kOk:
            return true;
        case druv::DescriptionStatus::kTooLong:
            *cause = "description longer than 32,767 UTF-16 units";
            return false;
        case druv::DescriptionStatus::kHasNul:
            *cause = "description contains a NUL character, which would end it early";
            return false;
    }
    return false;
}

}  // namespace

int Create(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(args, {"--no-crc"}, {"-o", "--description"}, &p, &code)) return code;
    if (p.Files.size() != 2) return UsageError("create needs ORIGINAL and MODIFIED");
    const std::string* output = p.Value("-o");
    if (output == nullptr) return UsageError("create needs -o PATCH");
    const std::string& originalPath = p.Files[0];
    const std::string& modifiedPath = p.Files[1];

    druv::WriteOptions options;
    options.WithCrc = !p.Has("--no-crc");
    if (const std::string* description = p.Value("--description")) {
        std::string cause;
        if (!ReadDescription(*description, &options.Description, &cause)) {
            return Fail(kExitFailed, *description, cause);
        }
    }

    CVELK_File original;
    if (!original.Open(U16(originalPath).c_str(), kModeRead, kShareRead)) {
        return Fail(kExitFailed, originalPath, "cannot be opened");
    }
    CVELK_File modified;
    if (!modified.Open(U16(modifiedPath).c_str(), kModeRead, kShareRead)) {
        return Fail(kExitFailed, modifiedPath, "cannot be opened");
    }
    SafeOutput out(*output);
    if (!out.Open()) return Fail(kExitFailed, *output, "cannot be created");

    const std::int64_t na = original.GetFileSize();
    const std::int64_t nb = modified.GetFileSize();
    const std::uint64_t total =
        (na < 0 || nb < 0) ? 0
                           : static_cast<std::uint64_t>(options.WithCrc ? na : std::min(na, nb)) +
                                 static_cast<std::uint64_t>(nb);
    Progress progress("create", total);
    options.Progress = [&progress](std::uint64_t done, std::uint64_t) { progress.Update(done); };
    druv::WriteStats stats;
    const druv::WriteStatus status =
        druv::WritePatch(original, modified, out.File(), options, &stats);
    progress.Done();
    switch (status) {
        case druv::WriteStatus::kOk:
            break;
        case druv::WriteStatus::kOriginalNotRead:
            return Fail(kExitFailed, originalPath, "cannot be read");
        case druv::WriteStatus::kModifiedNotRead:
            return Fail(kExitFailed, modifiedPath, "cannot be read");
        case druv::WriteStatus::kPatchNotWritten:
            return Fail(kExitFailed, *output, "cannot be written");
        case druv::WriteStatus::kNoMemory:
            return Fail(kExitFailed, *output, "out of memory");
    }
    if (!out.Commit()) return Fail(kExitFailed, *output, "cannot be renamed into place");
    std::printf("%s: %s records, %s data bytes, %s bytes; result size %s, expected CRC32 %s\n",
                output->c_str(), Thousands(stats.Records).c_str(),
                Thousands(stats.DataBytes).c_str(), Thousands(stats.PatchSize).c_str(),
                Thousands(stats.ModifiedSize).c_str(),
                options.WithCrc ? Hex32(stats.Crc32).c_str() : "none");
    if (options.WithCrc && stats.Crc32 == 0) {
        std::fprintf(stderr,
                     "druv: %s: warning: the original's CRC32 is 00000000, which the format "
                     "reads as \"no check\"\n",
                     originalPath.c_str());
    }
    return kExitOk;
}

}  // namespace cli
