// What an apply's failure is, told once for every front end: the apply's status of a check's, and
// which file a failure is about.
#pragma once

#include <cstdint>

#include "patch/druv_apply.h"
#include "patch/druv_check.h"

namespace druv {

// The apply's status for a check that ended with `status` (kNotRead is the patch's read).
ApplyStatus ApplyStatusOf(CheckStatus status);

// The file a failed apply is about, the one its message names: the patch for a patch that cannot
// be had or is not one to apply, the journal for one that stands in the way or cannot be written
// or removed, the target for everything else (what became of the target is said besides).
enum class FailedFile : std::uint8_t { kTarget, kPatch, kJournal };
FailedFile FileOfFailure(const ApplyOutcome& outcome);

}  // namespace druv
