// The undo journal: a DRUV 3.0 patch, written before a target changes, that puts the target back.
#pragma once

#include <cstdint>
#include <string>

class CVELK_IFile;

namespace druv {

// Where the applier keeps the journal of a target unless told otherwise: beside it, on the same
// volume, under the target's own name with this added.
constexpr char16_t kJournalSuffix[] = u".druv-undo";
std::u16string JournalPathFor(const char16_t* target);

enum class JournalStatus {
    kOk,
    kTargetNotRead,  // the target's size or one of its ranges could not be read
    kNotWritten,     // the journal refused a write
    kStreamDamaged,  // the record stream is not whole (the applier checks it first)
    kNoMemory,
};

struct JournalStats {
    std::int64_t OriginalSize = 0;
    std::uint64_t Records = 0;
    std::uint64_t DataBytes = 0;
    std::uint64_t Size = 0;  // bytes of the journal
};

// Writes into `journal` (empty, at position 0) the undo patch of applying the record stream that
// starts at `stream`'s position to `target` as it is now, where the applier first sets the target
// to `newSize`. The undo patch's result size is the target's size now; its records hold the
// target's bytes now at every range the stream writes inside that size, in stream order, and the
// bytes from `newSize` to the end when the target shrinks. Applied to the target at any point of
// the apply (before, part way, after), it gives back the original byte for byte.
//
// Layout: header, `description`, records, end opcode, trailer (result CRC32 not recorded). Its
// expected CRC32 is 0, "no check", so that it applies to a partly patched target; SealJournal sets
// it once the patched image is whole. Reads of `target` move its position; memory is bounded.
JournalStatus WriteJournal(CVELK_IFile& stream, CVELK_IFile& target, std::int64_t newSize,
                           const std::u16string& description, CVELK_IFile& journal,
                           JournalStats* stats);

// For a journal kept after success: sets its expected CRC32 to `patchedCrc`, the CRC32 of the
// patched image it undoes, and its trailer's CRC32 to match, then flushes it.
bool SealJournal(CVELK_IFile& journal, std::uint32_t patchedCrc);

}  // namespace druv
