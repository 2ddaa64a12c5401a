// Making a patch program from two files in one pass: the program image, then the patch after it.
#pragma once

#include <cstdint>
#include <string>

#include "patch/druv_writer.h"

class CVELK_IFile;

namespace druv {

enum class MakeStatus {
    kOk,
    kStubNotRead,  // the program image cannot be read
    kNoSlot,       // the image has no base slot
    kManySlots,    // the image has the slot's marker more than once
    kBadSlot,      // the image's slot holds an impossible offset
    kOriginalNotRead,
    kModifiedNotRead,
    kOutputNotWritten,
    kNoMemory,
    kStopped,            // options.Stop asked for it; the output is incomplete
    kReverseNotWritten,  // MakeProgramPair's reverse output
    kOriginalChanged,    // another program wrote the input while it was read
    kModifiedChanged,
};

// How a program was made: its status and, for kStubNotRead, kOriginalNotRead, kModifiedNotRead,
// kOutputNotWritten and kReverseNotWritten, the system's code as the call that failed left it.
struct MakeResult {
    MakeStatus Status = MakeStatus::kOk;
    std::uint32_t SystemError = 0;
};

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
// A failure to write `reverseOut` is kReverseNotWritten.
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
