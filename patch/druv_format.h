// The DRUV 3.0 patch layout: header fields, opcodes, the version rule and the shared header reader.
#pragma once

#include <cstdint>

class CVELK_IFile;

namespace druv {

// Header, 40 bytes at the base, little-endian.
constexpr std::uint32_t kVersionTextSize = 16;
constexpr std::uint32_t kHeaderSize = 40;
constexpr char kVersionText30[kVersionTextSize + 1] = "VELK-PATCH3.0";

// Record stream opcodes.
constexpr std::uint8_t kOpAdvance = 1;   // u32 delta added to the running offset
constexpr std::uint8_t kOpPosition = 2;  // u64 absolute running offset
constexpr std::uint8_t kOpEnd = 255;
constexpr std::uint32_t kMaxRecordLength = 0xFFFF;

// Descriptions are read up to this many bytes (32,768 UTF-16 units).
constexpr std::uint32_t kDescriptionBytes = 65536;

enum class Version { kNotDruv, kOld, kSupported, kUnknown };

// Parses "VELK-PATCH%d.%d" with scanf's rules (white space and a sign before each number,
// anything after the minor number ignored) and judges the result.
Version ParseVersion(const char* text);

struct Header {
    char VersionText[kVersionTextSize + 1];
    std::int64_t ResultSize;
    std::uint32_t ExpectedCrc32;
    std::uint32_t RecordOffset;
};

// How far ReadHeader got; each value names the first field that was missing or refused.
enum class HeaderStatus {
    kOk,
    kVersionNotRead,
    kNotDruv,
    kOldVersion,
    kUnknownVersion,
    kResultSizeNotRead,
    kCrcNotRead,
    kRecordOffsetNotRead,
};

// Reads the version text, result size, expected CRC32 and record-stream offset from the file's
// current position, one field at a time, stopping at the first that is short or refused.
// The description offset that follows is left for the caller.
HeaderStatus ReadHeader(CVELK_IFile& file, Header* header);

// Reads `size` bytes as a little-endian unsigned integer; false when the file delivers fewer.
bool ReadLE(CVELK_IFile& file, unsigned size, std::uint64_t* value);

}  // namespace druv
