// CDruvPatcher: writes a DRUV patch into a target file in place and reports the outcome as text.
#pragma once

#include <cstdint>

class CVELK_IFile;

struct CDruvPatcher {
    // Checks the patch at `baseOffset` of `patchPath`, walks its whole record stream, and only
    // then resizes `targetPath` to the result size and writes the records. Non-zero on success.
    // Message holds the outcome in both cases.
    int Apply(const char16_t* patchPath, const char16_t* targetPath, std::int64_t baseOffset);

    // Writes records from the patch file's position until the end opcode (non-zero, no message)
    // or the first failure (zero, with its message). Uses only the interface's virtual calls.
    int ApplyRecords(CVELK_IFile& patch, CVELK_IFile& target);

    // printf-style into Message (see FormatU16), cut to 1,023 units and a NUL.
    void SetMessage(const char16_t* format, ...);

    char16_t Message[1024];
    unsigned char RecordBuffer[65536];

    // Optional progress report from the record loop: every kProgressRecords records it is called
    // with the patch file's position. A window-less caller draws a bar with it; null by default.
    static constexpr unsigned kProgressRecords = 4096;
    void (*Progress)(void* context, std::int64_t patchPosition) = nullptr;
    void* ProgressContext = nullptr;
};
