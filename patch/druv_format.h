// The DRUV 3.0 patch layout: header fields, records, the version rule, their encoders and the
// opener.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/result.h"

class CVELK_IFile;

namespace druv {

// Header, 40 bytes at the base, little-endian: the version text, padded with NULs, then these
// fields at these offsets from the base.
constexpr std::uint32_t kVersionTextSize = 16;
constexpr std::uint32_t kResultSizeAt = 16;         // u64: the target's size afterwards
constexpr std::uint32_t kCrcAt = 24;                // u32: the original's CRC32, 0 for none
constexpr std::uint32_t kRecordOffsetAt = 28;       // u32: the record stream, from the base
constexpr std::uint32_t kDescriptionOffsetAt = 32;  // u64: the description, from the base; 0: none
constexpr std::uint32_t kHeaderSize = 40;
constexpr char kVersionText30[kVersionTextSize + 1] = "VELK-PATCH3.0";

// Record stream opcodes.
constexpr std::uint8_t kOpAdvance = 1;   // u32 delta added to the running offset
constexpr std::uint8_t kOpPosition = 2;  // u64 absolute running offset
constexpr std::uint8_t kOpEnd = 255;
constexpr std::uint32_t kMaxRecordLength = 0xFFFF;

// Bytes of a record's head: opcode and length, plus the position operand; the data follows.
constexpr std::uint64_t kDeltaRecordHeader = 1 + 4 + 2;
constexpr std::uint64_t kPositionRecordHeader = 1 + 8 + 2;
constexpr std::uint32_t kMaxRecordHeader = kPositionRecordHeader;

// Trailer: kTrailerSize bytes that end the patches this project writes, after every part that
// the layout above defines, so that every reader of the layout passes over them (a description
// ends at its NUL unit, a record stream at its end opcode). It lets a reader tell a damaged
// patch from a whole one before it changes anything:
//   0  8  the marker
//   8  8  u64: the result size, as in the header
//   16 4  u32: CRC32 of the whole result, 0 when not recorded
//   20 4  u32: CRC32 of the patch from its base up to here (header to result CRC32 above)
//   24 8  the marker again
// Bytes may follow a trailer: padding added in transfer, or the certificate table that signing
// appends to a patch program. So the trailer is found from the file's tail without reading
// anything it protects (LocateTrailer has the exact rule): right before a certificate table that
// follows the patch, else as the last copy of the marker in the file's last kTrailerScanBytes
// that stands where a trailer can. A patch has a trailer when either copy of the marker is there;
// a trailer that is not whole (the other copy of the marker or the CRC32 does not match) means a
// damaged patch.
constexpr std::uint32_t kTrailerSize = 32;
constexpr std::uint32_t kTrailerMarkerSize = 8;
constexpr unsigned char kTrailerMarker[kTrailerMarkerSize] = {'D', 'R', 'U', 'V',
                                                              '-', 'T', 'R', 'L'};
constexpr std::uint32_t kTrailerResultSizeAt = 8;
constexpr std::uint32_t kTrailerResultCrcAt = 16;
constexpr std::uint32_t kTrailerPatchCrcAt = 20;
constexpr std::uint32_t kTrailerEndMarkerAt = 24;
// How far before the end of the file a trailer may end where no certificate table follows it: far
// more than any padding added on the way, and little enough to read in one go.
constexpr std::uint32_t kTrailerScanBytes = 64 * 1024;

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
    std::uint64_t DescriptionOffset;  // filled in by OpenPatch, not by ReadHeader
};

// `size` bytes (at most 8) at `p` as a little-endian unsigned integer, and the reverse.
std::uint64_t LoadLE(const unsigned char* p, unsigned size);
void StoreLE(std::uint64_t value, unsigned size, unsigned char* p);

// The kHeaderSize bytes of `header`, its version text padded with NULs.
void EncodeHeader(const Header& header, unsigned char* out);

// The head of a record (opcode, operand, length) into `out`, which holds kMaxRecordHeader bytes;
// returns its size. The record's `length` data bytes follow it in the stream.
std::uint32_t EncodeRecord(std::uint8_t opcode, std::uint64_t operand, std::uint16_t length,
                           unsigned char* out);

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

// What OpenPatch found wrong first.
enum class OpenStatus {
    kOk,
    kBadHeader,                 // the base cannot be sought, or ReadHeader refused the header
    kBadRecordOffset,           // the record stream does not start inside its bound
    kDescriptionOffsetNotRead,  // the header's last field is cut off
    // A read of the patch failed (the result's code), which is no fault of its bytes; HeaderRead
    // still names the field that could not be had.
    kNotRead,
};
using OpenResult = Result<OpenStatus>;

// What the record stream must start before: the end of the patch (what follows the base), or the
// end of the whole file, which is what the information reader has always checked against.
enum class StreamBound { kPatch, kWholeFile };

struct OpenedPatch {
    HeaderStatus HeaderRead = HeaderStatus::kVersionNotRead;  // how far ReadHeader got
    Header Fields{};
    std::int64_t StreamStart = 0;  // file offset of the record stream: base + RecordOffset
};

// The one reading of a patch's header: seeks `file` to `base`, reads the header, checks that the
// record stream starts at or after the header and before `bound`, then reads the description
// offset. The first failure is returned; `opened` holds what was read up to it. A field cut off by
// a read that failed, rather than by the end of the file, is kNotRead. The file is left after the
// header; callers seek to StreamStart themselves.
OpenResult OpenPatch(CVELK_IFile& file, std::int64_t base, StreamBound bound, OpenedPatch* opened);

// The description the header points at, into `text` (kDescriptionBytes / 2 + 1 units), always
// NUL-terminated; an odd last byte counts as a unit with a high half of 0. Empty when the patch
// has none or its place cannot be sought.
void ReadDescription(CVELK_IFile& file, std::int64_t base, const Header& header, char16_t* text);

struct Trailer {
    std::uint64_t ResultSize = 0;
    std::uint32_t ResultCrc32 = 0;  // 0: not recorded
    std::uint32_t PatchCrc32 = 0;
};

// The trailer's kTrailerSize bytes into `out`. `crcBefore` is the CRC32 of the patch's bytes from
// its base up to the trailer and `bytesBefore` their count; the trailer's own first bytes are
// added to it here, and the result is also left in trailer->PatchCrc32.
void EncodeTrailer(std::uint64_t resultSize, std::uint32_t resultCrc32, std::uint32_t crcBefore,
                   Trailer* trailer, unsigned char* out);

// What became of a look for the trailer: LocateTrailer's finding, and CheckTrailer's verdict.
enum class TrailerStatus {
    kNone,  // no copy of the marker that belongs to a trailer: the patch carries none, and is
            // checked as it always was
    // Both copies of the marker in place after the header; LocateTrailer has not checked the
    // patch yet, CheckTrailer found the CRC32 of the patch matching
    kFound,
    kDamaged,  // a copy of the marker without the other one in its place, or a CRC32 that differs
    kNotRead,  // the file's size or tail, or the patch, could not be read
};

struct LocatedTrailer {
    std::int64_t Offset = -1;  // file offset of the trailer's first byte; -1 when none was found
    Trailer Fields;            // as stored, also for a damaged trailer where its place is known
    // Where the certificate table that follows the trailer starts (a signed patch program); -1
    // when none does.
    std::int64_t CertificateTable = -1;
    // kNotRead: the system's code of the read that failed (0 when none was given).
    std::uint32_t SystemError = 0;

    // Where the trailer's CRC32 of the patch ends: it covers [base, CoveredEnd()).
    std::int64_t CoveredEnd() const { return Offset + kTrailerPatchCrcAt; }
};

// Finds the trailer of the patch at `base` from the file's tail alone. Reads at most the
// program's header before the base, the certificate table's entry heads and kTrailerScanBytes;
// the patch itself is not checked, and no byte of the program's header can hide a trailer. The
// file's position is left anywhere. The rule:
// - A certificate table follows the patch when the program's header (before the base) names a
//   table that ends the file, starts at a multiple of 8 (where signing puts it) after the patch's
//   header and room for a trailer, holds well-formed entries (WIN_CERTIFICATE: a length of at
//   least 8 that stays inside the table, revision 1.0 or 2.0, type 1 to 4, each entry at the
//   next multiple of 8 after the last), and has a copy of the marker where a trailer ending in
//   the 7 bytes before it would have one. The trailer is then there: kFound with both copies,
//   kDamaged with one.
// - Otherwise the trailer is the last copy of the marker in the file's last kTrailerScanBytes
//   that belongs to one: whose partner's place (24 bytes on, or back) holds the marker, kFound
//   when it is the second copy of a whole trailer, kDamaged when its partner has up to half its
//   bytes changed; or that stands where a trailer ending the file has a copy, kDamaged (Offset
//   -1). Any other copy of the marker is data and passed over; none that belongs is kNone.
TrailerStatus LocateTrailer(CVELK_IFile& file, std::int64_t base, LocatedTrailer* located);

// What a Windows program's PE header says that a patch program's readers need: the processor it
// is built for and the certificate table's entry, where signing names its signature.
struct ProgramHeader {
    std::uint16_t Machine = 0;
    std::int64_t CertificateEntryAt = -1;  // file offset of the 8-byte entry; -1: the header has
                                           // no such entry
    std::uint32_t CertificateAt = 0;       // the entry: the table's file offset and size; 0 and 0
    std::uint32_t CertificateSize = 0;     // when the program carries none
};

// The certificate table's entry: the table's file offset and its size, u32 each.
constexpr std::uint32_t kCertificateEntrySize = 8;

enum class ProgramStatus { kOk, kNotProgram, kNotRead };
// kNotRead comes with the system's code of the read that failed.
using ProgramResult = Result<ProgramStatus>;

// Reads the PE header of a Windows program from the file's first `limit` bytes only (a patch
// program's image, before its patch): kNotProgram when those do not start as a Windows program
// ("MZ", the PE signature where the DOS header says, its machine field). The certificate entry is
// filled in where the optional header holds it. The file's position is left anywhere.
ProgramResult ReadProgramHeader(CVELK_IFile& file, std::int64_t limit, ProgramHeader* header);
// The same from an image in memory.
ProgramResult ReadProgramHeader(const unsigned char* image, std::size_t size,
                                ProgramHeader* header);

// Whether a trailer that LocateTrailer found can be the patch's, now that a walk of the record
// stream knows where the stream ends (`streamEnd`: the file offset past its end opcode, or of the
// record the walk could not read). The tail alone cannot tell a trailer from a copy of one in a
// record's data, and a program's header can name a certificate table anywhere: one found right
// before such a table counts only where it starts at or after `streamEnd`, so that no record
// after it goes unchecked. Signing appends its table after the whole patch; a table named over
// the stream is no signature, and the patch is damaged (not taken as one without a trailer,
// which damage that misleads the walk could then make it).
bool TrailerPastStream(const LocatedTrailer& located, std::int64_t streamEnd);

// LocateTrailer, then the CRC32 of the patch from `base` up to the trailer's own CRC32 field,
// read once in large blocks, against that field. `located` (or `trailer`) holds what was found,
// damaged or not. The file's position is left anywhere. With `streamEnd` (see TrailerPastStream)
// a trailer before a certificate table that the stream reaches past is kDamaged.
TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, LocatedTrailer* located);
TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, std::int64_t streamEnd,
                           LocatedTrailer* located);
TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, Trailer* trailer);

}  // namespace druv
