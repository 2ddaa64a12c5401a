// Inside the engine: the steps Apply is made of, for the recovery's story to call in its order.
#pragma once

#include <cstdint>
#include <memory>

#include "patch/druv_apply.h"

class CFileEffects;
class CVELK_IFile;

namespace druv {

// The target as a whole story holds it from the look on: opened once, for writing where it can
// be (share code 3), else only for reading (Error: why not for writing); File null when it cannot
// be opened at all. Every step of the story reads, proves and writes the target through it, so
// that a name renamed or replaced meanwhile changes nothing.
struct HeldTarget {
    std::shared_ptr<CVELK_IFile> File;
    bool Writable = false;
    std::uint32_t Error = 0;
};
HeldTarget HoldTarget(CFileEffects& files, const char16_t* target);

// The run alone (Apply with kRefuse), on the target as `held` holds it (null: opened by the run).
ApplyOutcome RunTransaction(CFileEffects& files, const ApplyJob& job, ApplyEvents& events,
                            unsigned char* recordBuffer, const HeldTarget* held);

// The bare record loop (Apply with RecordsPatch and RecordsTarget).
ApplyOutcome RunRecords(CVELK_IFile& patch, CVELK_IFile& target, ApplyEvents& events,
                        unsigned char* recordBuffer);

// A target's whole story (Apply with kRecover): patch/druv_recovery.cpp.
ApplyOutcome RunStory(CFileEffects& files, const ApplyJob& job, ApplyEvents& events,
                      unsigned char* recordBuffer);

}  // namespace druv
