// CWD_DruvInfo: a patch's header and description, read without touching its records.
#pragma once

#include <cstdint>

#include "patch/druv_format.h"

class CVELK_IFile;

class CWD_DruvInfo {
  public:
    CWD_DruvInfo() { Clear(); }
    virtual ~CWD_DruvInfo() = default;

    // Empties the texts by their first element and zeroes the numbers; the rest of each buffer
    // is left as it was.
    void Clear();

    // Opens `path` (mode 1, share 3), reads the header at `baseOffset` and the description, and
    // closes the file again. Non-zero when the header is valid; after a failure the record is
    // cleared.
    int Load(const char16_t* path, std::int64_t baseOffset);

    // The same from a file that is already open, with the opener's result. `opened` (may be
    // null) receives what the opener found, so a caller can tell why it failed without reading
    // the file again.
    druv::OpenResult Load(CVELK_IFile& file, std::int64_t baseOffset, druv::OpenedPatch* opened);

    char VersionText[druv::kVersionTextSize + 1];
    char16_t Description[65536];  // always NUL-terminated, at most 32,768 units of text
    std::int64_t ResultSize;
    std::uint32_t ExpectedCrc32;  // 0: no check
};
