// The patch program's wording of an apply's outcome for its message box.
#pragma once

#include <string>

namespace druv {
struct ApplyOutcome;
}

// The box text for `outcome`: the applier's own text (CDruvPatcher::OutcomeText) where it has
// one, and the program's texts for the journal, the room, a damaged trailer, a cancel and what
// became of the target. `target` is named where the target could not be read. Cut to 1,023 units,
// as the applier's message buffer holds.
std::u16string OutcomeBoxText(const druv::ApplyOutcome& outcome, const std::u16string& target);
