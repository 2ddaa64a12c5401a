// Writing DRUV 3.0 patches: the smallest record plan for a pair of files, streamed in one pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "file/result.h"
#include "patch/druv_planner.h"

class CVELK_IFile;

namespace druv {

// What WritePatch did.
struct WriteStats {
    std::uint64_t OriginalSize = 0;
    std::uint64_t ModifiedSize = 0;
    std::uint32_t Crc32 = 0;        // the expected CRC32 written into the header (0: none)
    std::uint32_t ResultCrc32 = 0;  // the modified file's, as the trailer holds it (0: no trailer)
    std::uint64_t Records = 0;
    std::uint64_t DataBytes = 0;
    std::uint64_t ChangedBytes = 0;  // bytes of the result that differ from the original's
    std::uint64_t PatchSize = 0;
    std::uint64_t EarlySettlements = 0;  // the planner's: 0 means the patch is the smallest
};

enum class WriteStatus {
    kOk,
    kOriginalNotRead,  // the original could not be sized or read
    kModifiedNotRead,  // the modified file could not be sized or read
    kPatchNotWritten,  // the output refused a write or a seek
    kNoMemory,
    kStopped,            // WriteOptions::Stop asked for it; the patch is incomplete
    kReverseNotWritten,  // WritePatchPair's reverse output refused a write or a seek
    // An input read again for a record's bytes no longer gave what it gave at first, or its id,
    // size or change time after the reading are not what they were before it (another program
    // wrote, cut or replaced it meanwhile): the patch would not make the result its checks
    // promise.
    kOriginalChanged,
    kModifiedChanged,
};

// How a write ended: its status and, for kOriginalNotRead, kModifiedNotRead, kPatchNotWritten and
// kReverseNotWritten, the system's code as the call that failed left it (0 for a file that ended
// early).
using WriteResult = Result<WriteStatus>;

struct WriteOptions {
    bool WithCrc = true;
    bool WithTrailer = true;     // end the patch with the trailer (patch/druv_format.h)
    std::u16string Description;  // without the NUL unit
    PlanLimits Limits;
    // Bytes per read of each input; two blocks of each are held, one planned, one being read. Runs
    // are cut at block edges, which can settle a tie between plans of the same cost otherwise: a
    // patch is byte for byte the same as before only with the same blocks.
    std::uint32_t BlockSize = 1 << 20;
    // Called after each block with the bytes read from both inputs so far and in all.
    std::function<void(std::uint64_t done, std::uint64_t total)> Progress;
    // Asked after each block (from the writing thread); true stops the write with kStopped, so a
    // front end can cancel without waiting for files of any size.
    std::function<bool()> Stop;
};

// Writes a DRUV 3.0 patch that turns `original` into `modified`: the header, the record stream at
// offset 40, the end opcode and the description with its NUL unit, then the trailer. Both inputs
// are read once from their current position 0, block by block; `patch` is written from position 0
// and seeked back once to fill in the header.
WriteResult WritePatch(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                       const WriteOptions& options, WriteStats* stats);

// WritePatch, and in the same reading of both files the reverse patch, which turns `modified` back
// into `original`, into `reverse` with its own description: one comparison feeds both planners,
// each with its own file's bytes (a maker writes a patch and its undoing patch in one go). Each
// output is byte for byte what WritePatch writes for its pair with `options` (for `reverse`,
// WritePatch(modified, original) with `reverseDescription`); `reverseStats` are that call's.
// Both files are read whole. A failure of the reverse output is kReverseNotWritten.
WriteResult WritePatchPair(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                           CVELK_IFile& reverse, const WriteOptions& options,
                           const std::u16string& reverseDescription, WriteStats* stats,
                           WriteStats* reverseStats);

}  // namespace druv
