// Input files: the open, the kind check and the probe of a file that says it is empty.
#include "file/input_file.h"

#include <cstdint>

InputResult OpenInputFile(CVELK_File& file, const char16_t* path, FileFacts* facts) {
    if (!file.Open(path, kModeRead, kShareRead)) return {InputStatus::kNotOpened, GetLastError()};
    return CheckInputFile(file, facts);
}

InputResult CheckInputFile(CVELK_IFile& file, FileFacts* facts) {
    if (!file.Describe(facts)) return {InputStatus::kNotDescribed, GetLastError()};
    if (facts->Kind != FileKind::kRegular) {
        file.Close();
        return {InputStatus::kNotRegular};
    }
    // A size of 0 is checked against one byte of content: files the system makes up as they are
    // read (/proc) say 0 whatever they hold, and every reader goes by the size.
    if (file.GetFileSize() == 0) {
        char probe = 0;
        const std::uint32_t got = file.Read(&probe, 1);
        if (got != 0 || !file.Seek(0)) {
            const DWORD error = GetLastError();
            file.Close();
            if (got != 0) return {InputStatus::kSizeUntrusted};
            return {InputStatus::kNotProbed, error};
        }
    }
    return {};
}
