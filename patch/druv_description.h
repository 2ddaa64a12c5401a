// Patch descriptions from text files: UTF-8 or UTF-16 in, CR LF out, malformed text refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "file/result.h"

class CVELK_IFile;

namespace druv {

// The description's longest text: its NUL unit must still fit in the 32,768 units readers take.
constexpr std::size_t kMaxDescriptionUnits = 32767;

enum class DescriptionStatus { kOk, kTooLong, kHasNul, kNotUtf8, kNotUtf16, kNotRead };

// A description read from a file: its status and, for kNotRead, the system's code as the call that
// failed left it.
using DescriptionResult = Result<DescriptionStatus>;

// A description from a text file's bytes: UTF-16 when they start with its byte-order mark (FF FE
// little-endian, FE FF big-endian), else UTF-8, whose byte-order mark is dropped. A line feed not
// already after a carriage return becomes CR LF. Text that is not well formed (a malformed UTF-8
// sequence; an unpaired surrogate or odd last byte in UTF-16) is refused, never replaced:
// `badAt`, when given, gets the offset in `bytes` where it starts.
DescriptionStatus MakeDescription(std::string_view bytes, std::u16string* text,
                                  std::size_t* badAt = nullptr);

// A description read whole from `file` (from its start) as MakeDescription takes it. A file too
// large to give at most kMaxDescriptionUnits units is refused before it is read.
DescriptionResult ReadDescription(CVELK_IFile& file, std::u16string* text,
                                  std::size_t* badAt = nullptr);

}  // namespace druv
