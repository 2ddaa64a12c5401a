// Looking into a DRUV patch without applying it: record statistics and an "already patched" test.
#pragma once

#include <cstdint>

#include "patch/druv_check.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"

class CVELK_IFile;

namespace druv {

struct RecordSummary {
    std::uint64_t Records = 0;
    std::uint64_t DataBytes = 0;
    std::uint64_t Lowest = 0;               // lowest record position
    std::uint64_t Highest = 0;              // highest byte a record writes
    RecordStatus End = RecordStatus::kEnd;  // how the walk stopped: kEnd when the stream is whole
    // Where it stopped: the file offset past the end opcode, or of the record it could not read
    // (TrailerPastStream); -1 when the stream was not reached.
    std::int64_t StreamEnd = -1;
};

// Reads the header at `base` and walks the whole record stream once: kOk, kBadHeader (see the
// header status), kBadRecordOffset (the applier's bound), kBadRecord (a record could not be read,
// or the end opcode is missing), kNoMemory (nothing is said of the patch) or kNotRead (a read of
// the patch failed, in its header or its stream, with the system's code).
CheckResult SummarizeRecords(CVELK_IFile& patch, std::int64_t base, Header* header,
                             HeaderStatus* headerStatus, RecordSummary* summary);

enum class PatchedCheck {
    kPatched,  // the target has the result size and every record's bytes
    kSizeDiffers,
    kBytesDiffer,
    kPatchDamaged,  // the header or the record stream is not whole
    kTargetNotRead,
    kNoMemory,
};

// Whether `target` already holds what the patch at `base` writes. Records are compared one by
// one, so a patch whose later records overwrite earlier ones with other bytes never passes.
PatchedCheck CheckPatched(CVELK_IFile& patch, std::int64_t base, CVELK_IFile& target);

struct TargetComparison {
    // False when the patch's trailer records the result's CRC32, which tells "already patched"
    // better than the records do: the target was then not read.
    bool Compared = false;
    PatchedCheck Result = PatchedCheck::kBytesDiffer;  // never kPatchDamaged: the walk says so
    std::uint32_t SystemError = 0;                     // kTargetNotRead: the system's code
};

// The walk of `check` (whose header is read) as PatchCheck::Walk makes it, comparing `target` on
// the way as CheckPatched does, so that the patch is read once for both. The comparison holds
// only when the walk succeeds; kNoMemory when its buffers cannot be had.
CheckResult WalkComparing(PatchCheck& check, CVELK_IFile& target, TargetComparison* comparison);

}  // namespace druv
