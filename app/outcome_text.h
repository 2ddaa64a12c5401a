// The patch program's wording of an apply's outcome for its message box.
#pragma once

#include <cstdint>
#include <string>

namespace druv {
struct ApplyOutcome;
}

// The box text for `outcome`, empty when the run ends with nothing to say (declined, or
// cancelled before anything changed). A success begins 打补丁成功, a journal left behind after it
// a note; a failure gives the applier's text (CDruvPatcher::OutcomeText) or the program's own,
// then the system's cause where there is one, then what became of the target and of the journal
// (ApplyOutcome's fates). `target` is named where the target could not be read or cut. Cut to
// 1,023 units, as the applier's message buffer holds.
std::u16string OutcomeBoxText(const druv::ApplyOutcome& outcome, const std::u16string& target);

// The questions whether to go on without a journal: none can be made at `journal`, or there is
// no room for it (`needed` and `free` bytes).
std::u16string NoJournalQuestion(const std::u16string& journal);
std::u16string NoRoomQuestion(std::uint64_t needed, std::uint64_t free,
                              const std::u16string& journal);
