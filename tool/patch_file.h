// A patch as the commands take it: where it starts in its file, and the check of it as a whole.
#pragma once

#include <cstdint>
#include <string>

#include "patch/druv_check.h"

class CVELK_IFile;
class CVELK_File;

namespace cli {

// Where the patch starts in the open `file` (read from its start): `explicitBase` when given, 0
// for a bare patch, else the base recorded in a patch program. False with a cause when none is
// found.
bool FindBase(CVELK_IFile& file, const std::string* explicitBase, std::int64_t* base,
              std::string* cause);

// Checks the patch at `base` in `file` as a whole DRUV 3.0 patch, whose trailer matches where it
// has one; false after the one-line error, which ends with `consequence`.
bool CheckWholePatch(CVELK_File& file, std::int64_t base, const std::string& path,
                     const char* consequence = "");
// The one-line error of a whole-patch check that ended with `status`, worded as CheckWholePatch
// words it.
void ReportCheckFailure(const druv::PatchCheck& check, const druv::CheckResult& status,
                        const std::string& path, const char* consequence = "");
}  // namespace cli
