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
    return Load(file, baseOffset, nullptr) ? 1 : 0;
}

druv::OpenResult CWD_DruvInfo::Load(CVELK_IFile& file, std::int64_t baseOffset,
                                    druv::OpenedPatch* opened) {
    Clear();
    druv::OpenedPatch local;
    druv::OpenedPatch& patch = opened != nullptr ? *opened : local;
    // This reader bounds the record stream by the whole file, not by what follows the base.
    const druv::OpenResult read =
        druv::OpenPatch(file, baseOffset, druv::StreamBound::kWholeFile, &patch);
    if (!read) {
        Clear();
        return read;
    }
    const druv::Header& header = patch.Fields;
    static_assert(sizeof VersionText == sizeof header.VersionText);
    for (unsigned i = 0; i < sizeof VersionText; ++i) VersionText[i] = header.VersionText[i];
    ResultSize = header.ResultSize;
    ExpectedCrc32 = header.ExpectedCrc32;
    druv::ReadDescription(file, baseOffset, header, Description);
    return {};
}
