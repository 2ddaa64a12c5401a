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

// Where a Windows program says its certificate table is, in the PE/COFF layout: the DOS header
// holds the offset of the "PE\0\0" signature; the 20-byte file header after it holds the size of
// the optional header that follows; the optional header's magic tells PE32 from PE32+, which place
// the count of data directories and the certificate table's entry (a file offset, not an address,
// and a size) differently.
constexpr std::int64_t kDosHeaderSize = 64;
constexpr std::uint32_t kPeOffsetAt = 0x3C;
constexpr unsigned char kPeSignature[4] = {'P', 'E', 0, 0};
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
constexpr std::uint32_t kEntrySize = 8;

// Where a trailer may end: before a certificate table that lies wholly at the end of the file after
// the patch (signing appends one to a program), else at the file's end. Only the program's header
// before the base is read, so nothing in the patch decides where its trailer is looked for. -1:
// the header cannot be read.
std::int64_t TrailerSearchEnd(CVELK_IFile& file, std::int64_t base, std::int64_t size) {
    if (base < kDosHeaderSize) return size;
    unsigned char dos[kDosHeaderSize];
    if (!file.Seek(0) || file.Read(dos, sizeof dos) != sizeof dos) return -1;
    if (dos[0] != 'M' || dos[1] != 'Z') return size;
    const auto pe = static_cast<std::int64_t>(LoadLE(dos + kPeOffsetAt, 4));
    unsigned char head[kOptionalAt + kPe32Plus.CertificateEntryAt + kEntrySize];
    const std::int64_t before = base - pe;  // the header bytes that lie before the patch
    if (before < std::int64_t{kOptionalAt + kPe32.CertificateEntryAt + kEntrySize}) return size;
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(before, sizeof head));
    if (!file.Seek(pe) || file.Read(head, n) != n) return -1;
    if (std::memcmp(head, kPeSignature, sizeof kPeSignature) != 0) return size;
    const unsigned char* optional = head + kOptionalAt;
    const std::uint64_t magic = LoadLE(optional, 2);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) return size;
    const OptionalLayout& layout = magic == kPe32Magic ? kPe32 : kPe32Plus;
    const std::uint32_t entryEnd = layout.CertificateEntryAt + kEntrySize;
    if (n < kOptionalAt + entryEnd || LoadLE(head + kOptionalSizeAt, 2) < entryEnd ||
        LoadLE(optional + layout.DirectoryCountAt, 4) <= kCertificateDirectory) {
        return size;
    }
    const auto at = static_cast<std::int64_t>(LoadLE(optional + layout.CertificateEntryAt, 4));
    const auto length =
        static_cast<std::int64_t>(LoadLE(optional + layout.CertificateEntryAt + 4, 4));
    if (length == 0 || at < base || at + length != size) return size;
    return at;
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

OpenStatus OpenPatch(CVELK_IFile& file, std::int64_t base, StreamBound bound, OpenedPatch* opened) {
    *opened = OpenedPatch{};
    if (base < 0 || !file.Seek(base)) return OpenStatus::kBadHeader;
    opened->HeaderRead = ReadHeader(file, &opened->Fields);
    if (opened->HeaderRead != HeaderStatus::kOk) return OpenStatus::kBadHeader;
    const std::int64_t size = file.GetFileSize();  // negative when it cannot be learnt
    const std::int64_t limit = bound == StreamBound::kPatch ? size - base : size;
    const std::uint32_t start = opened->Fields.RecordOffset;
    if (size < 0 || start < kHeaderSize || !(static_cast<std::int64_t>(start) < limit))
        return OpenStatus::kBadRecordOffset;
    opened->StreamStart = base + start;
    if (!ReadLE(file, 8, &opened->Fields.DescriptionOffset))
        return OpenStatus::kDescriptionOffsetNotRead;
    return OpenStatus::kOk;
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

LocateStatus LocateTrailer(CVELK_IFile& file, std::int64_t base, LocatedTrailer* located) {
    *located = LocatedTrailer{};
    const std::int64_t size = file.GetFileSize();
    if (size < 0 || base < 0) return LocateStatus::kNotRead;
    if (size - base < std::int64_t{kHeaderSize} + kTrailerSize) return LocateStatus::kNone;
    const std::int64_t end = TrailerSearchEnd(file, base, size);
    if (end < 0) return LocateStatus::kNotRead;
    const std::int64_t from = std::max(base + kHeaderSize, end - std::int64_t{kTrailerScanBytes});
    if (end - from < std::int64_t{kTrailerMarkerSize}) return LocateStatus::kNone;
    const auto count = static_cast<std::uint32_t>(end - from);
    std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[count]);
    if (!window || !file.Seek(from) || file.Read(window.get(), count) != count)
        return LocateStatus::kNotRead;
    const unsigned char* first = window.get();
    const unsigned char* last = first + count;
    const unsigned char* marker =
        std::find_end(first, last, kTrailerMarker, kTrailerMarker + kTrailerMarkerSize);
    if (marker == last) return LocateStatus::kNone;

    // The last copy is the second one of a whole trailer. Otherwise one copy is damaged: where
    // the bytes at one of the partner's two possible places still mostly match the marker, the
    // trailer is taken to be there, so that what its fields held can be shown.
    auto differences = [&](const unsigned char* at) {
        if (at < first || at + kTrailerMarkerSize > last) return kTrailerMarkerSize;
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < kTrailerMarkerSize; ++i) n += at[i] != kTrailerMarker[i];
        return n;
    };
    const std::uint32_t asSecond = differences(marker - kTrailerEndMarkerAt);
    const std::uint32_t asFirst = differences(marker + kTrailerEndMarkerAt);
    constexpr std::uint32_t kDamagedCopy = kTrailerMarkerSize / 2;
    const unsigned char* trailer = nullptr;
    if (asSecond <= kDamagedCopy && asSecond <= asFirst)
        trailer = marker - kTrailerEndMarkerAt;
    else if (asFirst <= kDamagedCopy)
        trailer = marker;
    if (trailer == nullptr) return LocateStatus::kDamaged;
    located->Offset = from + (trailer - first);
    located->Fields.ResultSize = LoadLE(trailer + kTrailerResultSizeAt, 8);
    located->Fields.ResultCrc32 =
        static_cast<std::uint32_t>(LoadLE(trailer + kTrailerResultCrcAt, 4));
    located->Fields.PatchCrc32 =
        static_cast<std::uint32_t>(LoadLE(trailer + kTrailerPatchCrcAt, 4));
    return asSecond == 0 ? LocateStatus::kFound : LocateStatus::kDamaged;
}

TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, LocatedTrailer* located) {
    switch (LocateTrailer(file, base, located)) {
        case LocateStatus::kNone:
            return TrailerStatus::kNone;
        case LocateStatus::kDamaged:
            return TrailerStatus::kDamaged;
        case LocateStatus::kNotRead:
            return TrailerStatus::kNotRead;
        case LocateStatus::kFound:
            break;
    }
    std::uint32_t crc = 0;
    if (!RangeCrc32(file, base, located->CoveredEnd(), &crc)) return TrailerStatus::kNotRead;
    return crc == located->Fields.PatchCrc32 ? TrailerStatus::kOk : TrailerStatus::kDamaged;
}

TrailerStatus CheckTrailer(CVELK_IFile& file, std::int64_t base, Trailer* trailer) {
    LocatedTrailer located;
    const TrailerStatus status = CheckTrailer(file, base, &located);
    *trailer = located.Fields;
    return status;
}

}  // namespace druv
