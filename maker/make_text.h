// The maker's words for what its run refuses, beside its dialog: what failed, the file it is
// about, and the system's own description of the cause, one line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/input_file.h"
#include "file/output_file.h"
#include "patch/druv_description.h"
#include "patch/druv_make.h"

namespace maker {

struct MakeRequest;

// The files a run reads or writes, each named in its refusals.
enum class RunFile { kOriginal, kModified, kStub, kDescription, kOutput, kUnpatchOutput };

// An input that cannot be opened (the system's `code`), or that its check refused.
std::u16string NotOpenedText(RunFile file, const std::u16string& path, std::uint32_t code);
std::u16string InputRefusalText(RunFile file, const InputResult& checked,
                                const std::u16string& path);
// An output that COutputFile::Open refused.
std::u16string OutputRefusalText(RunFile file, const COutputFile::Outcome& opened,
                                 const std::u16string& path);
// An output that could not be written whole, or put in its place.
std::u16string NotWrittenText(RunFile file, const std::u16string& path, std::uint32_t code);
std::u16string NotPlacedText(RunFile file, const std::u16string& path, std::uint32_t code);
// Old outputs left beside theirs under another name: a line each.
std::u16string KeptAsideText(const std::vector<std::u16string>& names);

// The make that failed (not stopped), named by the file FileOfFailure gives.
std::u16string MakeFailureText(const druv::MakeResult& made, const MakeRequest& request);

// Refusals of the run's request before any file is opened.
std::u16string SameInputsText(const std::u16string& original);
std::u16string SameOutputsText(const std::u16string& unpatchOutput);
std::u16string UnpatchDescriptionTooLongText(const std::u16string& unpatchOutput);

// A description as the box holds it that no patch can carry.
extern const char16_t kDescriptionHasNul[];
extern const char16_t kDescriptionTooLong[];
// A description file refused (`badAt`: where its text stops being well formed).
std::u16string DescriptionRefusalText(const druv::DescriptionResult& read,
                                      const std::u16string& path, std::size_t badAt);

// No patch program image for the processor beside the maker.
std::u16string StubMissingText(bool x86, const std::u16string& path);

// What RecoverOutput did: a first line, then one line per file.
std::u16string RecoveredLines(const std::vector<std::u16string>& restored,
                              const std::vector<std::u16string>& removed,
                              const std::vector<std::u16string>& left);

}  // namespace maker
