// Reads the DRUV header and description at a base offset of a file.
#include "patch/druv_info.h"

#include "file/velk_file.h"

void CWD_DruvInfo::Clear() {
    ResultSize = 0;
    ExpectedCrc32 = 0;
    VersionText[0] = 0;
    Description[0] = 0;
}

int CWD_DruvInfo::Load(const char16_t* path, std::int64_t baseOffset) {
    Clear();
    if (baseOffset < 0) return 0;
    CVELK_File file;
    if (!file.Open(path, kModeRead, kShareRead)) return 0;
    file.Seek(baseOffset);  // a base past the end makes the first read fail

    druv::Header header{};
    if (druv::ReadHeader(file, &header) != druv::HeaderStatus::kOk) {
        Clear();
        return 0;
    }
    // This reader bounds the record stream by the whole file, not by what follows the base.
    const std::int64_t fileSize = file.GetFileSize();
    if (header.RecordOffset < druv::kHeaderSize ||
        !(static_cast<std::int64_t>(header.RecordOffset) < fileSize)) {
        Clear();
        return 0;
    }
    std::uint64_t descriptionOffset = 0;
    if (!druv::ReadLE(file, 8, &descriptionOffset)) {
        Clear();
        return 0;
    }

    static_assert(sizeof VersionText == sizeof header.VersionText);
    for (unsigned i = 0; i < sizeof VersionText; ++i) VersionText[i] = header.VersionText[i];
    ResultSize = header.ResultSize;
    ExpectedCrc32 = header.ExpectedCrc32;

    if (descriptionOffset != 0) {
        // base + offset beyond the signed range cannot be sought: the description stays empty
        // rather than being read from wherever the file happens to stand.
        const std::uint64_t at = static_cast<std::uint64_t>(baseOffset) + descriptionOffset;
        if (descriptionOffset <= 0x7FFFFFFFFFFFFFFFull && at <= 0x7FFFFFFFFFFFFFFFull &&
            file.Seek(static_cast<std::int64_t>(at))) {
            const std::uint32_t got = file.Read(Description, druv::kDescriptionBytes);
            if (got % 2 != 0)
                reinterpret_cast<unsigned char*>(Description)[got] = 0;  // odd byte: high half 0
            Description[(got + 1) / 2] = 0;
        }
    }
    return 1;
}
