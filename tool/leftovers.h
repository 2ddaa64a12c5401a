// What an earlier apply left beside a target, as apply and verify word it.
#pragma once

#include <cstdint>
#include <string>

#include "patch/druv_recovery.h"

namespace cli {

// What a run left for `target` (druv::FindJournalOf at its journal name): the look apply starts
// with, which verify makes without acting on it.
druv::FoundJournal LeftFor(const std::string& target);

// Why what a run left for `target` stops the apply (druv::ApplyStatus::kLeftover): what it is and
// what to do; `removeError`, the system's code when what proved nothing could not be removed.
std::string LeftoverNote(const std::string& target, const druv::FoundJournal& found,
                         std::uint32_t removeError);
// What verify says of it, and what apply would do with it; empty when there is nothing to say.
std::string LeftoverLook(const std::string& target, const druv::FoundJournal& found);

// Why `keep`, asked for as --undo FILE, stops the apply: an interrupted journal of `target`
// (with the command that restores it), one cut short (with the command that removes it), or a
// file the journal is never written over.
std::string UndoFileTaken(const std::string& target, const std::string& keep);

// The lines apply prints as it clears the way: what proved nothing was removed; another file's
// journal stays, and this apply's goes to `journal`.
void TellRemoved(const druv::FoundJournal& found);
void TellLeftAlone(const std::string& target, const druv::FoundJournal& found,
                   const std::u16string& journal);
}  // namespace cli
