// The version rule and the header reader shared by the information reader and the applier.
#include "patch/druv_format.h"

#include <cstring>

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

bool ReadLE(CVELK_IFile& file, unsigned size, std::uint64_t* value) {
    unsigned char bytes[8];
    if (file.Read(bytes, size) != size) return false;
    std::uint64_t v = 0;
    for (unsigned i = size; i-- > 0;) v = (v << 8) | bytes[i];
    *value = v;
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

}  // namespace druv
