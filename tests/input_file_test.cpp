// Proves that an input is accepted only as a regular file whose size can be trusted, and that a
// refusal a system call caused carries that call's code.
#include "file/input_file.h"

#include <gtest/gtest.h>

#include <memory>

#include "file/velk_file.h"
#include "tests/memory_file.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

// Through the file-effect seam: an empty file that cannot be put back to its start after the
// probe's read is a probe that failed, with the seek's code; accepted files carry none.
TEST(InputFile, ARefusalCarriesTheSystemsCodeOfTheCallThatFailed) {
    ScratchDir dir;
    WriteFileBytes(dir.Path(u"empty.bin"), Bytes{});
    WriteFileBytes(dir.Path(u"data.bin"), Bytes{1, 2, 3});
    struct Case {
        const char* Name;
        const char16_t* File;
        bool FailSeek;
        InputStatus Status;
        DWORD SystemError;
    } const cases[] = {
        {"whole", u"data.bin", false, InputStatus::kOk, 0},
        {"empty", u"empty.bin", false, InputStatus::kOk, 0},
        {"empty, the seek back fails", u"empty.bin", true, InputStatus::kNotProbed,
         ERROR_WRITE_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CScriptedFiles seam;
        if (c.FailSeek) seam.FailAt(Effect::kSeek, 1, ERROR_WRITE_FAULT);
        std::unique_ptr<CVELK_IFile> file =
            seam.Open(dir.Path(c.File).c_str(), kModeRead, kShareRead);
        ASSERT_TRUE(file);
        FileFacts facts;
        const InputResult checked = CheckInputFile(*file, &facts);
        EXPECT_EQ(checked.Status, c.Status);
        EXPECT_EQ(checked.SystemError, c.SystemError);
        EXPECT_EQ(file->IsOpen(), c.Status == InputStatus::kOk) << "a refused input is closed";
    }

    // A file that is not the system's cannot be described: its code is the file's refusal.
    MemoryFile inMemory(Bytes{1});
    FileFacts facts;
    const InputResult described = CheckInputFile(inMemory, &facts);
    EXPECT_EQ(described.Status, InputStatus::kNotDescribed);
    EXPECT_EQ(described.SystemError, ERROR_INVALID_HANDLE);

    CVELK_File missing;
    const InputResult opened = OpenInputFile(missing, dir.Path(u"missing.bin").c_str(), &facts);
    EXPECT_EQ(opened.Status, InputStatus::kNotOpened);
    EXPECT_EQ(opened.SystemError, ERROR_FILE_NOT_FOUND);
}

}  // namespace
