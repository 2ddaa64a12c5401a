// What an earlier apply left beside a target: found, worded, and removed where it proves nothing.
#pragma once

#include <string>

#include "patch/druv_journal.h"

namespace cli {

// What a run left for `target` (druv::FindJournalOf at its journal name).
druv::FoundJournal LeftFor(const std::string& target);

// Whether what a run left for `target` (`found`, from LeftFor) stands in the way: a journal of a
// run that did not finish, a kept or damaged one, one in use, or no journal at all (a folder).
// `note` then says what it is and what to do. A journal that proves the target is the original
// or the result (an incomplete one, or one of a run that finished) is removed, with a line saying
// so.
// `verify` changes nothing: what apply would remove is named in `note` instead.
bool LeftoverJournal(const std::string& target, const druv::FoundJournal& found, std::string* note,
                     bool verify = false);
}  // namespace cli
