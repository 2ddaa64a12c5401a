// Finding a patch in a patch or patch program, and checking it whole before anything is done.
#include "tool/patch_file.h"

#include <memory>

#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_check.h"
#include "patch/druv_failure.h"
#include "patch/druv_format.h"
#include "patch/druv_pack.h"
#include "tool/arguments.h"
#include "tool/cli.h"
#include "tool/text.h"
#include "tool/wording.h"

namespace cli {

bool CheckWholePatch(CVELK_File& file, std::int64_t base, const std::string& path,
                     const char* consequence) {
    // The check apply makes before it changes anything, worded the same way.
    druv::PatchCheck check(file, base);
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    druv::CheckResult status = check.ReadHeader();
    if (status) status = check.Walk(buffer.get());
    if (status) return true;
    ReportCheckFailure(check, status, path, consequence);
    return false;
}

void ReportCheckFailure(const druv::PatchCheck& check, const druv::CheckResult& status,
                        const std::string& path, const char* consequence) {
    druv::ApplyOutcome outcome;
    outcome.Status = druv::ApplyStatusOf(status.Status);
    outcome.Header = check.HeaderRead;
    outcome.Version = check.Opened().Fields.VersionText;
    outcome.Record = check.Record;
    outcome.RecordNumber = check.RecordNumber;
    outcome.Position = check.Position;
    outcome.SystemError = status.SystemError;
    Fail(kExitFailed, path, DescribeApplyFailure(outcome, path, false).Cause + consequence);
}

bool FindBase(CVELK_IFile& file, const std::string* explicitBase, std::int64_t* base,
              std::string* cause) {
    if (explicitBase != nullptr) {
        if (!ParseOffset(*explicitBase, base) || *base < 0) {
            *cause = "--base needs a byte offset of 0 or more";
            return false;
        }
        return true;
    }
    char text[druv::kVersionTextSize + 1] = {};
    if (!file.Seek(0)) {
        *cause = SystemCause("cannot be read");
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    const bool whole = file.Read(text, druv::kVersionTextSize) == druv::kVersionTextSize;
    if (!whole && ShortReadError() != 0) {
        *cause = SystemCause("cannot be read", ShortReadError());
        return false;
    }
    if (whole && druv::ParseVersion(text) != druv::Version::kNotDruv) {
        *base = 0;
        return true;
    }
    // Only a Windows program can carry a patch; anything else (a disc image given by mistake)
    // is refused here rather than read in search of a slot.
    if (!whole || text[0] != 'M' || text[1] != 'Z') {
        *cause = "neither a DRUV patch nor a patch program";
        return false;
    }
    const druv::PackResult result = druv::FindPatchBase(file, base);
    const druv::PackStatus found = result.Status;
    if (found == druv::PackStatus::kOk) return true;
    if (found == druv::PackStatus::kStubNotRead && result.SystemError != 0) {
        *cause = SystemCause("cannot be read", result.SystemError);
        return false;
    }
    *cause = found == druv::PackStatus::kNoSlot || found == druv::PackStatus::kStubNotRead
                 ? "neither a DRUV patch nor a patch program"
                 : PackStatusText(found);
    return false;
}

}  // namespace cli
