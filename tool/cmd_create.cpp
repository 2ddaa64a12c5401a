// druv create: writes the smallest DRUV patch between two files.
#include <cstdio>
#include <string>
#include <vector>

#include "file/output_file.h"
#include "file/velk_file.h"
#include "patch/druv_description.h"
#include "patch/druv_writer.h"
#include "platform/u16_format.h"
#include "platform/win.h"
#include "tool/arguments.h"
#include "tool/cli.h"
#include "tool/files.h"
#include "tool/progress.h"
#include "tool/text.h"
#include "tool/usage.h"

namespace cli {

namespace {

// Reads a description file whole (druv::ReadDescription) and words a refusal.
bool ReadDescription(CVELK_File& file, std::u16string* text, std::string* cause) {
    // Offset of the first byte that broke the decoding, filled in by druv::ReadDescription; only
    // the two encoding refusals below print it.
    std::size_t badAt = 0;
    const druv::DescriptionResult read = druv::ReadDescription(file, text, &badAt);
    switch (read.Status) {
        case druv::DescriptionStatus::kOk:
            return true;
        case druv::DescriptionStatus::kTooLong:
            *cause = "description longer than 32,767 UTF-16 units";
            return false;
        case druv::DescriptionStatus::kHasNul:
            *cause = "description contains a NUL character, which would end it early";
            return false;
        case druv::DescriptionStatus::kNotUtf8:
            *cause = "description is not UTF-8 at byte " + GroupThousandsUtf8(badAt) +
                     " (counting from 0); save it as UTF-8, or as UTF-16 with a byte-order mark";
            return false;
        case druv::DescriptionStatus::kNotUtf16:
            *cause = "description is not well-formed UTF-16 at byte " + GroupThousandsUtf8(badAt) +
                     " (counting from 0)";
            return false;
        case druv::DescriptionStatus::kNotRead:
            *cause = SystemCause("cannot be read", read.SystemError);
            return false;
    }
    // Every status listed above returns from the switch, so this is reached only by a value
    // outside them, and *cause then stays as the caller passed it.
    return false;
}

// An input that changed while it was read, with what can still be told of it: its size now, where
// that is no longer the size its reading began with (a file cut short, or grown).
std::string ChangedCause(CVELK_File& file, std::uint64_t sizeBefore) {
    std::string cause = "changed while it was read";
    const std::int64_t now = file.GetFileSize();
    if (now >= 0 && static_cast<std::uint64_t>(now) != sizeBefore) {
        cause += " (" + GroupThousandsUtf8(sizeBefore) + " bytes when its reading began, " +
                 GroupThousandsUtf8(static_cast<std::uint64_t>(now)) + " now)";
    }
    return cause;
}

}  // namespace

int Create(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(*FindCommand("create"), args, &p, &code)) return code;
    const std::string* output = nullptr;
    if (!FilesAndOutput(p, 2, "ORIGINAL and MODIFIED", "PATCH", &output, &code)) return code;
    const std::string& originalPath = p.Files[0];
    const std::string& modifiedPath = p.Files[1];

    druv::WriteOptions options;
    options.WithCrc = !p.Has("--no-crc");
    std::vector<FileId> inputs;
    if (const std::string* description = p.Value("--description")) {
        CVELK_File file;
        if (!OpenInput(file, *description, &inputs)) return kExitFailed;
        std::string cause;
        if (!ReadDescription(file, &options.Description, &cause)) {
            return Fail(kExitFailed, *description, cause);
        }
    }

    CVELK_File original;
    if (!OpenInput(original, originalPath, &inputs)) return kExitFailed;
    CVELK_File modified;
    if (!OpenInput(modified, modifiedPath, &inputs)) return kExitFailed;
    COutputFile out;
    if (!OpenOutput(out, *output, inputs)) return kExitFailed;

    const std::int64_t na = original.GetFileSize();
    const std::int64_t nb = modified.GetFileSize();
    const std::uint64_t total =
        (na < 0 || nb < 0) ? 0
                           : static_cast<std::uint64_t>(options.WithCrc ? na : std::min(na, nb)) +
                                 static_cast<std::uint64_t>(nb);
    Progress progress("create", total);
    options.Progress = [&progress](std::uint64_t done, std::uint64_t) { progress.Update(done); };
    druv::WriteStats stats;
    const druv::WriteResult written =
        druv::WritePatch(original, modified, out.File(), options, &stats);
    const std::uint32_t error = written.SystemError;
    progress.Done();
    switch (written.Status) {
        case druv::WriteStatus::kOk:
            break;
        case druv::WriteStatus::kOriginalNotRead:
            return Fail(kExitFailed, originalPath, SystemCause("cannot be read", error));
        case druv::WriteStatus::kModifiedNotRead:
            return Fail(kExitFailed, modifiedPath, SystemCause("cannot be read", error));
        case druv::WriteStatus::kOriginalChanged:
            return Fail(kExitFailed, originalPath, ChangedCause(original, stats.OriginalSize));
        case druv::WriteStatus::kModifiedChanged:
            return Fail(kExitFailed, modifiedPath, ChangedCause(modified, stats.ModifiedSize));
        case druv::WriteStatus::kPatchNotWritten:
        case druv::WriteStatus::kReverseNotWritten:  // WritePatchPair's only
            return Fail(kExitFailed, *output, SystemCause("cannot be written", error));
        case druv::WriteStatus::kNoMemory:
            return Fail(kExitFailed, *output, "out of memory");
        case druv::WriteStatus::kStopped:  // the tool sets no Stop hook
            return Fail(kExitFailed, *output, "stopped");
    }
    if (!CommitOutput(out, *output)) return kExitFailed;
    std::printf("%s: %s records, %s data bytes, %s bytes; result size %s, expected CRC32 %s\n",
                Shown(*output).c_str(), GroupThousandsUtf8(stats.Records).c_str(),
                GroupThousandsUtf8(stats.DataBytes).c_str(),
                GroupThousandsUtf8(stats.PatchSize).c_str(),
                GroupThousandsUtf8(stats.ModifiedSize).c_str(),
                options.WithCrc ? Hex32(stats.Crc32).c_str() : "none");
    if (stats.Records == 0 && na >= 0 && static_cast<std::uint64_t>(na) == stats.ModifiedSize) {
        std::printf("%s: the patch changes nothing: %s and %s are identical\n",
                    Shown(*output).c_str(), Shown(originalPath).c_str(),
                    Shown(modifiedPath).c_str());
    }
    if (options.WithCrc && stats.Crc32 == 0) {
        std::fprintf(stderr,
                     "druv: %s: warning: the original's CRC32 is 00000000, which the format "
                     "reads as \"no check\"\n",
                     Shown(originalPath).c_str());
    }
    return kExitOk;
}

}  // namespace cli
