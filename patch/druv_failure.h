// What an apply's failure is, told once for every front end: the apply's status of a check's, and
// which file a failure is about.
#pragma once

#include "patch/druv_apply.h"
#include "patch/druv_check.h"

namespace druv {

// The apply's status for a check that ended with `status` (kNotRead is the patch's read).
ApplyStatus ApplyStatusOf(CheckStatus status);

}  // namespace druv
