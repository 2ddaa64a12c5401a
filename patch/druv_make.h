// Making a patch program from two files in one pass: the program image, then the patch after it.
#pragma once

#include <cstdint>
#include <string>

#include "patch/druv_pack.h"
#include "patch/druv_writer.h"

class CVELK_IFile;

namespace druv {

// The step of a make that failed.
enum class MakeStep {
    kNone,
    kImage,         // the program image into `out`: Image says how
    kReverseImage,  // the program image into MakeProgramPair's `reverseOut`: Image says how
    kPatch,         // the patch after the image (or both, for a pair): Patch says how
};

// How a program was made: the step that failed and that step's own result, as PackProgram or
// WritePatch (WritePatchPair) give it. A stop is the step's kStopped, and the output is then
// incomplete; a change of an input while it was read is the patch step's kOriginalChanged or
// kModifiedChanged.
struct MakeResult {
    MakeStep Failed = MakeStep::kNone;
    PackResult Image;
    WriteResult Patch;
    explicit operator bool() const { return Failed == MakeStep::kNone; }
    bool Stopped() const {
        return Image.Status == PackStatus::kStopped || Patch.Status == WriteStatus::kStopped;
    }
};
// The file a make's failure is about: kNone for a stop or a lack of memory.
enum class MadeFile { kNone, kStub, kOriginal, kModified, kOutput, kReverseOutput };
MadeFile FileOfFailure(const MakeResult& made);

// Writes to `out`, from position 0, exactly what PackProgram writes for `stub` and the patch that
// WritePatch writes for `original` and `modified` with `options`, without the patch ever being a
// file of its own: the image with its slot set, then the patch with its positions counted from
// the image's end. The patch always ends in its trailer (PackProgram would add one). `stats` are
// WritePatch's; `imageSize` is the image's length, so the program is imageSize + PatchSize
// bytes. options.Stop is asked during the image's copy as well.
MakeResult MakeProgram(CVELK_IFile& stub, CVELK_IFile& original, CVELK_IFile& modified,
                       CVELK_IFile& out, const WriteOptions& options, WriteStats* stats,
                       std::int64_t* imageSize);

// MakeProgram for `original` and `modified` into `out`, and in the same reading of both files
// MakeProgram for the pair the other way round (the program that turns `modified` back into
// `original`) into `reverseOut`, with `reverseDescription`: WritePatchPair behind the same image.
// A failure to write the reverse image is kReverseImage; of the reverse patch, the patch step's
// kReverseNotWritten.
MakeResult MakeProgramPair(CVELK_IFile& stub, CVELK_IFile& original, CVELK_IFile& modified,
                           CVELK_IFile& out, CVELK_IFile& reverseOut, const WriteOptions& options,
                           const std::u16string& reverseDescription, WriteStats* stats,
                           WriteStats* reverseStats, std::int64_t* imageSize);

// The processor a Windows program is built for, from its PE header's machine field; false when
// the file does not start as a Windows program.
constexpr std::uint16_t kMachineX86 = 0x14C;
constexpr std::uint16_t kMachineX64 = 0x8664;
bool ProgramMachine(CVELK_IFile& program, std::uint16_t* machine);

}  // namespace druv
