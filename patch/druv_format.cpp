// The version rule, the little-endian fields, the encoders and the opener every reader goes
// through.
#include "patch/druv_format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "file/crc32.h"
#include "file/velk_file.h"

namespace druv {
namespace {

bool IsScanfSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// scanf's %d: optional white space, an optional sign, at least one digit. Values beyond the int
// range are clamped, which keeps them out of the known versions.
bool ScanInt(const char*& p, long long* value) {
    while (IsScanfSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v < 0x7FFFFFFFLL) v = v * 10 + (*p - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// Where a Windows program says what it is built for and where its certificate table is, in the
// PE/COFF layout: the DOS header holds the offset of the "PE\0\0" signature; the 20-byte file
// header after it starts with the machine and holds the size of the optional header that follows;
// the optional header's magic tells PE32 from PE32+, which place the count of data directories and
// the certificate table's entry (a file offset, not an address, and a size) differently.
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kPeOffsetAt = 0x3C;
constexpr unsigned char kPeSignature[4] = {'P', 'E', 0, 0};
constexpr std::uint32_t kMachineAt = 4;            // from the signature
constexpr std::uint32_t kOptionalSizeAt = 4 + 16;  // from the signature
constexpr std::uint32_t kOptionalAt = 4 + 20;
constexpr std::uint64_t kPe32Magic = 0x10B;
constexpr std::uint64_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kCertificateDirectory = 4;  // the entry's index among the data directories
struct OptionalLayout {
    std::uint32_t DirectoryCountAt;
    std::uint32_t CertificateEntryAt;
};
constexpr OptionalLayout kPe32{92, 128};
constexpr OptionalLayout kPe32Plus{108, 144};

// A certificate table's entries (WIN_CERTIFICATE): a u32 length that counts this head, a u16
// revision and a u16 type; each entry starts at a multiple of 8.
constexpr std::uint32_t kCertificateHeadSize = 8;
constexpr std::uint64_t kCertificateRevisions[] = {0x0100, 0x0200};
constexpr std::uint64_t kCertificateTypes = 4;  // X.509, PKCS#7 signed data, reserved, TS stack
constexpr std::int64_t kTableAlignment = 8;

// Reads `count` bytes at `at` into `out`; false, with the system's code in `error`, when they
// cannot all be read.
using ReadAt = bool (*)(void* source, std::int64_t at, unsigned char* out, std::uint32_t count,
                        std::uint32_t* error);

ProgramResult ParseProgramHeader(ReadAt read, void* source, std::int64_t limit,
                                 ProgramHeader* header) {
    *header = ProgramHeader{};
    if (limit < std::int64_t{kDosHeaderSize}) return {ProgramStatus::kNotProgram};
    unsigned char dos[kDosHeaderSize];
    std::uint32_t error = 0;
    if (!read(source, 0, dos, sizeof dos, &error)) return {ProgramStatus::kNotRead, error};
    if (dos[0] != 'M' || dos[1] != 'Z') return {ProgramStatus::kNotProgram};
    const auto pe = static_cast<std::int64_t>(LoadLE(dos + kPeOffsetAt, 4));
    unsigned char head[kOptionalAt + kPe32Plus.CertificateEntryAt + kCertificateEntrySize];
    const std::int64_t before = limit - pe;  // the header bytes that lie inside the limit
    if (before < std::int64_t{kMachineAt + 2}) return {ProgramStatus::kNotProgram};
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(before, sizeof head));
    if (!read(source, pe, head, n, &error)) return {ProgramStatus::kNotRead, error};
    if (std::memcmp(head, kPeSignature, sizeof kPeSignature) != 0)
        return {ProgramStatus::kNotProgram};
    header->Machine = static_cast<std::uint16_t>(LoadLE(head + kMachineAt, 2));
    if (n < kOptionalAt + 2) return {};
    const unsigned char* optional = head + kOptionalAt;
    const std::uint64_t magic = LoadLE(optional, 2);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) return {};
    const OptionalLayout& layout = magic == kPe32Magic ? kPe32 : kPe32Plus;
    const std::uint32_t entryEnd = layout.CertificateEntryAt + kCertificateEntrySize;
    if (n < kOptionalAt + entryEnd || LoadLE(head + kOptionalSizeAt, 2) < entryEnd ||
        LoadLE(optional + layout.DirectoryCountAt, 4) <= kCertificateDirectory) {
        return {};
    }
    header->CertificateEntryAt = pe + kOptionalAt + layout.CertificateEntryAt;
    header->CertificateAt =
        static_cast<std::uint32_t>(LoadLE(optional + layout.CertificateEntryAt, 4));
    header->CertificateSize =
        static_cast<std::uint32_t>(LoadLE(optional + layout.CertificateEntryAt + 4, 4));
    return {};
}

bool ReadFileAt(void* source, std::int64_t at, unsigned char* out, std::uint32_t count,
                std::uint32_t* error) {
    auto& file = *static_cast<CVELK_IFile*>(source);
    if (file.Seek(at) && file.Read(out, count) == count) return true;
    *error = GetLastError();
    return false;
}

struct Memory {
    const unsigned char* Bytes;
    std::size_t Size;
};

bool ReadMemoryAt(void* source, std::int64_t at, unsigned char* out, std::uint32_t count,
                  std::uint32_t* error) {
    const auto& memory = *static_cast<const Memory*>(source);
    if (at < 0 || static_cast<std::uint64_t>(at) + count > memory.Size) {
        *error = ERROR_HANDLE_EOF;
        return false;
    }
    std::memcpy(out, memory.Bytes + at, count);
    return true;
}

// Where the certificate table that the program's header (before the base) names starts, when
// it could be one that signing appended after the patch: it ends the file, starts at a multiple
// of 8 after the patch's header and room for a trailer, and its entries are well formed and fill
// it. Whether a trailer ends right before it is left to the caller. -1: none; -2: the header or
// an entry cannot be read (`error`: the system's code).
std::int64_t CertificateTableAfter(CVELK_IFile& file, std::int64_t base, std::int64_t size,
                                   std::uint32_t* error) {
    ProgramHeader header;
    const ProgramResult read = ReadProgramHeader(file, base, &header);
    if (read.Status == ProgramStatus::kNotRead) {
        *error = read.SystemError;
        return -2;
    }
    if (!read || header.CertificateSize == 0) return -1;
    const std::int64_t at = header.CertificateAt;
    if (at + header.CertificateSize != size || at % kTableAlignment != 0 ||
        at < base + kHeaderSize + kTrailerSize) {
        return -1;
    }
    for (std::int64_t entry = at; entry < size;) {
        unsigned char head[kCertificateHeadSize];
        if (size - entry < std::int64_t{kCertificateHeadSize}) return -1;
        if (!file.Seek(entry) || file.Read(head, sizeof head) != sizeof head) return -2;
        const auto length = static_cast<std::int64_t>(LoadLE(head, 4));
        const std::uint64_t revision = LoadLE(head + 4, 2);
        const std::uint64_t type = LoadLE(head + 6, 2);
        if (length < std::int64_t{kCertificateHeadSize} || length > size - entry ||
            std::find(std::begin(kCertificateRevisions), std::end(kCertificateRevisions),
                      revision) == std::end(kCertificateRevisions) ||
            type == 0 || type > kCertificateTypes) {
            return -1;
        }
        entry += (length + kTableAlignment - 1) / kTableAlignment * kTableAlignment;
    }
    return at;
}

bool IsMarker(const unsigned char* at) {
    return std::memcmp(at, kTrailerMarker, kTrailerMarkerSize) == 0;
}

void ReadFields(const unsigned char* trailer, Trailer* fields) {
    fields->ResultSize = LoadLE(trailer + kTrailerResultSizeAt, 8);
    fields->ResultCrc32 = static_cast<std::uint32_t>(LoadLE(trailer + kTrailerResultCrcAt, 4));
    fields->PatchCrc32 = static_cast<std::uint32_t>(LoadLE(trailer + kTrailerPatchCrcAt, 4));
}

// The trailer that ends right before a certificate table starting at `table`, padded up to the
// table's alignment as signing pads: kNone when no copy of the marker stands where such a trailer
// has one, and the table then does not follow the patch.
TrailerStatus TrailerBeforeTable(CVELK_IFile& file, std::int64_t base, std::int64_t table,
                                 LocatedTrailer* located) {
    constexpr std::int64_t kMostPadding = kTableAlignment - 1;
    unsigned char tail[kTrailerSize + kMostPadding];
    const std::int64_t from = table - std::int64_t{sizeof tail};
    if (!file.Seek(from) || file.Read(tail, sizeof tail) != sizeof tail) {
        located->SystemError = GetLastError();
        return TrailerStatus::kNotRead;
    }
    for (std::int64_t padding = 0; padding <= kMostPadding; ++padding) {
        const std::int64_t at = table - padding - kTrailerSize;
        if (at < base + kHeaderSize) break;
        const unsigned char* trailer = tail + (at - from);
        const bool first = IsMarker(trailer);
        const bool second = IsMarker(trailer + kTrailerEndMarkerAt);
        if (!first && !second) continue;
        located->Offset = at;
        located->CertificateTable = table;
        ReadFields(trailer, &located->Fields);
        return first && second ? TrailerStatus::kFound : TrailerStatus::kDamaged;
    }
    return TrailerStatus::kNone;
}

// The trailer in the file's last kTrailerScanBytes, where no certificate table follows the patch:
// the last copy of the marker that belongs to one (see LocateTrailer).
TrailerStatus TrailerInTail(CVELK_IFile& file, std::int64_t base, std::int64_t size,
                            LocatedTrailer* located) {
    const std::int64_t from = std::max(base + kHeaderSize, size - std::int64_t{kTrailerScanBytes});
    if (size - from < std::int64_t{kTrailerMarkerSize}) return TrailerStatus::kNone;
    const auto count = static_cast<std::uint32_t>(size - from);
    std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[count]);
    if (!window) {
        located->SystemError = ERROR_NOT_ENOUGH_MEMORY;
        return TrailerStatus::kNotRead;
    }
    if (!file.Seek(from) || file.Read(window.get(), count) != count) {
        located->SystemError = GetLastError();
        return TrailerStatus::kNotRead;
    }
    const unsigned char* first = window.get();
    const unsigned char* last = first + count;
    auto differences = [&](const unsigned char* at) {
        if (at < first || at + kTrailerMarkerSize > last) return kTrailerMarkerSize;
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < kTrailerMarkerSize; ++i) n += at[i] != kTrailerMarker[i];
        return n;
    };
    constexpr std::uint32_t kDamagedCopy = kTrailerMarkerSize / 2;
    // From the end back, so that the last copy that belongs to a trailer is taken.
    for (std::uint32_t i = count - kTrailerMarkerSize + 1; i-- > 0;) {
        const unsigned char* marker = first + i;
        if (!IsMarker(marker)) continue;
        // A copy whose partner's place holds the marker, or most of it: the second copy of a
        // whole trailer, or a trailer with one copy damaged, taken to be where the partner
        // matches better so that what its fields held can be shown.
        const std::uint32_t asSecond = differences(marker - kTrailerEndMarkerAt);
        const std::uint32_t asFirst = differences(marker + kTrailerEndMarkerAt);
        const unsigned char* trailer = nullptr;
        if (asSecond <= kDamagedCopy && asSecond <= asFirst)
            trailer = marker - kTrailerEndMarkerAt;
        else if (asFirst <= kDamagedCopy)
            trailer = marker;
        if (trailer != nullptr) {
            located->Offset = from + (trailer - first);
            ReadFields(trailer, &located->Fields);
            return asSecond == 0 ? TrailerStatus::kFound : TrailerStatus::kDamaged;
        }
        // A copy alone where a trailer that ends the file has one: its partner is too damaged to
        // tell its place by, so what the fields held is not shown.
        if (marker + kTrailerMarkerSize == last || marker + kTrailerSize == last)
            return TrailerStatus::kDamaged;
        // Any other copy is the patch's own data (or padding's), and passed over.
    }
    return TrailerStatus::kNone;
}

}  // namespace

Version ParseVersion(const char* text) {
    static constexpr char kPrefix[] = "VELK-PATCH";
    if (std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return Version::kNotDruv;
    const char* p = text + sizeof kPrefix - 1;
    long long major = 0;
    long long minor = 0;
    if (!ScanInt(p, &major)) return Version::kNotDruv;
    if (*p++ != '.') return Version::kNotDruv;
    if (!ScanInt(p, &minor)) return Version::kNotDruv;
    if (major == 1 || major == 2) return Version::kOld;
    if (major == 3 && minor == 0) return Version::kSupported;
    return Version::kUnknown;
}

std::uint64_t LoadLE(const unsigned char* p, unsigned size) {
    std::uint64_t v = 0;
    for (unsigned i = size; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

void StoreLE(std::uint64_t value, unsigned size, unsigned char* p) {
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void EncodeHeader(const Header& header, unsigned char* out) {
    bool ended = false;
    for (unsigned i = 0; i < kVersionTextSize; ++i) {
        ended = ended || header.VersionText[i] == 0;
        out[i] = ended ? 0 : static_cast<unsigned char>(header.VersionText[i]);
    }
    StoreLE(static_cast<std::uint64_t>(header.ResultSize), 8, out + kResultSizeAt);
    StoreLE(header.ExpectedCrc32, 4, out + kCrcAt);
    StoreLE(header.RecordOffset, 4, out + kRecordOffsetAt);
    StoreLE(header.DescriptionOffset, 8, out + kDescriptionOffsetAt);
}

std::uint32_t EncodeRecord(std::uint8_t opcode, std::uint64_t operand, std::uint16_t length,
                           unsigned char* out) {
    const unsigned operandSize = opcode == kOpPosition ? 8 : 4;
    out[0] = opcode;
    StoreLE(operand, operandSize, out + 1);
    StoreLE(length, 2, out + 1 + operandSize);
    return 1 + operandSize + 2;
}

bool ReadLE(CVELK_IFile& file, unsigned size, std::uint64_t* value) {
    unsigned char bytes[8];
    if (file.Read(bytes, size) != size) return false;
    *value = LoadLE(bytes, size);
    return true;
}

HeaderStatus ReadHeader(CVELK_IFile& file, Header* header) {
    if (file.Read(header->VersionText, kVersionTextSize) != kVersionTextSize) {
        header->VersionText[0] = 0;
        return HeaderStatus::kVersionNotRead;
    }
    header->VersionText[kVersionTextSize] = 0;
    switch (ParseVersion(header->VersionText)) {
        case Version::kNotDruv:
            return HeaderStatus::kNotDruv;
        case Version::kOld:
            return HeaderStatus::kOldVersion;
        case Version::kUnknown:
            return HeaderStatus::kUnknownVersion;
        case Version::kSupported:
            break;
    }
    std::uint64_t value = 0;
    if (!ReadLE(file, 8, &value)) return HeaderStatus::kResultSizeNotRead;
    header->ResultSize = static_cast<std::int64_t>(value);
    if (!ReadLE(file, 4, &value)) return HeaderStatus::kCrcNotRead;
    header->ExpectedCrc32 = static_cast<std::uint32_t>(value);
    if (!ReadLE(file, 4, &value)) return HeaderStatus::kRecordOffsetNotRead;
    header->RecordOffset = static_cast<std::uint32_t>(value);
    return HeaderStatus::kOk;
}

OpenResult OpenPatch(CVELK_IFile& file, std::int64_t base, StreamBound bound, OpenedPatch* opened) {
    *opened = OpenedPatch{};
    // A field cut off by a failing read is that read's fault, not the patch's.
    auto notRead = [](OpenStatus otherwise) -> OpenResult {
        const std::uint32_t error = ShortReadError();
        return {error != 0 ? OpenStatus::kNotRead : otherwise, error};
    };
    if (base < 0) return {OpenStatus::kBadHeader};
    SetLastError(ERROR_SUCCESS);
    if (!file.Seek(base)) return notRead(OpenStatus::kBadHeader);
    opened->HeaderRead = ReadHeader(file, &opened->Fields);
    switch (opened->HeaderRead) {
        case HeaderStatus::kOk:
            break;
        case HeaderStatus::kVersionNotRead:
        case HeaderStatus::kResultSizeNotRead:
        case HeaderStatus::kCrcNotRead:
        case HeaderStatus::kRecordOffsetNotRead:
            return notRead(OpenStatus::kBadHeader);
        case HeaderStatus::kNotDruv:
        case HeaderStatus::kOldVersion:
        case HeaderStatus::kUnknownVersion:
            return {OpenStatus::kBadHeader};
    }
    const std::int64_t size = file.GetFileSize();  // negative when it cannot be learnt
    if (size < 0) return notRead(OpenStatus::kBadRecordOffset);
    const std::int64_t limit = bound == StreamBound::kPatch ? size - base : size;
    const std::uint32_t start = opened->Fields.RecordOffset;
    if (start < kHeaderSize || !(static_cast<std::int64_t>(start) < limit))
        return {OpenStatus::kBadRecordOffset};
    opened->StreamStart = base + start;
    SetLastError(ERROR_SUCCESS);
    if (!ReadLE(file, 8, &opened->Fields.DescriptionOffset))
        return notRead(OpenStatus::kDescriptionOffsetNotRead);
    return {};
}

void ReadDescription(CVELK_IFile& file, std::int64_t base, const Header& header, char16_t* text) {
    text[0] = 0;
    const std::uint64_t offset = header.DescriptionOffset;
    if (offset == 0 || base < 0) return;
    // base + offset beyond the signed range cannot be sought: the description stays empty rather
    // than being read from wherever the file happens to stand.
    const std::uint64_t at = static_cast<std::uint64_t>(base) + offset;
    if (offset > 0x7FFFFFFFFFFFFFFFull || at > 0x7FFFFFFFFFFFFFFFull ||
        !file.Seek(static_cast<std::int64_t>(at))) {
        return;
    }
    const std::uint32_t got = file.Read(text, kDescriptionBytes);
    if (got % 2 != 0) reinterpret_cast<unsigned char*>(text)[got] = 0;  // odd byte: high half 0
    text[(got + 1) / 2] = 0;
}

void EncodeTrailer(std::uint64_t resultSize, std::uint32_t resultCrc32, std::uint32_t crcBefore,
                   Trailer* trailer, unsigned char* out) {
    std::memcpy(out, kTrailerMarker, kTrailerMarkerSize);
    StoreLE(resultSize, 8, out + kTrailerResultSizeAt);
    StoreLE(resultCrc32, 4, out + kTrailerResultCrcAt);
    CCrc32 own;
    own.Update(out, kTrailerPatchCrcAt);
    trailer->ResultSize = resultSize;
    trailer->ResultCrc32 = resultCrc32;
    trailer->PatchCrc32 = Crc32Combine(crcBefore, own.Value(), kTrailerPatchCrcAt);
    StoreLE(trailer->PatchCrc32, 4, out + kTrailerPatchCrcAt);
    std::memcpy(out + kTrailerEndMarkerAt, kTrailerMarker, kTrailerMarkerSize);
}

TrailerStatus LocateTrailer(CVELK_IFile& file, std::int64_t base, LocatedTrailer* located) {
    *located = LocatedTrailer{};
    const std::int64_t size = file.GetFileSize();
    if (size < 0 || base < 0) {
        located->SystemError = size < 0 ? GetLastError() : ERROR_NEGATIVE_SEEK;
        return TrailerStatus::kNotRead;
    }
    if (size - base < std::int64_t{kHeaderSize} + kTrailerSize) return TrailerStatus::kNone;
    // A table the header names counts only where a trailer stands right before it: whatever the
    // header says, the trailer is either there or found as in a program that is not signed.
    const std::int64_t table = CertificateTableAfter(file, base, size, &located->SystemError);
    if (table == -2) return TrailerStatus::kNotRead;
    if (table >= 0) {
        const TrailerStatus before = TrailerBeforeTable(file, base, table, located);
        if (before != TrailerStatus::kNone) return before;
        *located = LocatedTrailer{};
    }
    return TrailerInTail(file, base, size, located);
}

ProgramResult ReadProgramHeader(CVELK_IFile& file, std::int64_t limit, ProgramHeader* header) {
    return ParseProgramHeader(ReadFileAt, &file, limit, header);
}

ProgramResult ReadProgramHeader(const unsigned char* image, std::size_t size,
                                ProgramHeader* header) {
    Memory memory{image, size};
    return ParseProgramHeader(ReadMemoryAt, &memory, static_cast<std::int64_t>(size), header);
}

bool TrailerPastStream(const LocatedTrailer& located, std::int64_t streamEnd) {
    return located.CertificateTable < 0 || located.Offset >= streamEnd;
}

TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, LocatedTrailer* located) {
    return CheckTrailer(file, base, -1, located);
}

TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, std::int64_t streamEnd,
                           LocatedTrailer* located) {
    switch (LocateTrailer(file, base, located)) {
        case TrailerStatus::kNone:
            return TrailerStatus::kNone;
        case TrailerStatus::kDamaged:
            return TrailerStatus::kDamaged;
        case TrailerStatus::kNotRead:
            return TrailerStatus::kNotRead;
        case TrailerStatus::kFound:
            break;
    }
    if (!TrailerPastStream(*located, streamEnd)) return TrailerStatus::kDamaged;
    std::uint32_t crc = 0;
    const SumResult sum = RangeCrc32(file, base, located->CoveredEnd(), &crc);
    if (!sum) {
        located->SystemError = sum.SystemError;
        return TrailerStatus::kNotRead;
    }
    return crc == located->Fields.PatchCrc32 ? TrailerStatus::kFound : TrailerStatus::kDamaged;
}

TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, Trailer* trailer) {
    LocatedTrailer located;
    const TrailerStatus status = CheckTrailer(file, base, &located);
    *trailer = located.Fields;
    return status;
}

}  // namespace druv
