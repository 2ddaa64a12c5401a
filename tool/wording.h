// The tool's words for a damaged patch and for a failed apply, the same in every command.
#pragma once

#include <cstdint>
#include <string>

namespace druv {
struct ApplyOutcome;
struct CrcVerdict;
enum class HeaderStatus;
enum class PackStatus;
enum class RecordStatus;
}  // namespace druv

namespace cli {

// The tool's words for a damaged header or record stream, the same in every command: "unknown
// DRUV version (VELK-PATCH3.1)", "record 2: a record's data is cut off or empty".
std::string HeaderStatusText(druv::HeaderStatus status, const char* versionText);
std::string StreamProblem(druv::RecordStatus status);
std::string RecordStatusText(druv::RecordStatus status, std::uint64_t record);

// A failed apply in one line: its cause, said of the file druv::FileOfFailure names. What became
// of the target ends the cause.
struct ApplyFailure {
    std::string Cause;
};
// Without `withTarget`, only the patch's or the file's problem, not what became of the target.
ApplyFailure DescribeApplyFailure(const druv::ApplyOutcome& outcome, const std::string& target,
                                  bool withTarget = true);

// What became of the target and of the journal after a failed run, as the end of its line:
// "target left untouched", "restoring the original failed too: the journal ... is kept, ...".
std::string FateText(const druv::ApplyOutcome& outcome, const std::string& target);

// What druv apply says of a run's outcome: its exit code, its line on stdout when the run did
// what was asked ("t.img: patched", "t.img: restored the original"), and its lines on stderr
// (the failure, or a note on the success such as a journal left behind), each as Shown.
struct ApplyReport {
    int Exit = 0;
    std::string Out;
    std::string Err;
};
struct ApplyNames {
    std::string Patch;                           // as given
    std::string Target;                          // as given
    std::string LocateCause;                     // kPatchNotLocated: why no patch was found
    const druv::CrcVerdict* Mismatch = nullptr;  // kDeclined: the verdict that stopped the run
};
ApplyReport ReportApply(const druv::ApplyOutcome& outcome, const ApplyNames& names);

// The tool's words for a packing step that failed without a system error of its own: "the
// program image has no patch base slot".
const char* PackStatusText(druv::PackStatus status);
}  // namespace cli
