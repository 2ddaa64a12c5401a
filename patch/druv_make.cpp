// MakeProgram: a patch program written in one pass; ProgramMachine: which processor an image is
// for.
#include "patch/druv_make.h"

#include <algorithm>

#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_pack.h"

namespace druv {
namespace {

// The output seen from the image's end on: the patch writer counts its positions from 0 and
// seeks back to 0 for the header, which lands right after the image.
class ShiftedFile : public CVELK_IFile {
  public:
    // Holds a reference and keeps no position of its own, so `file` must outlive this object and
    // both share one position. Constructing it moves nothing. With a shift of 1000, Seek(0) here
    // puts the file at 1000, and Tell() then gives 0.
    ShiftedFile(CVELK_IFile& file, std::int64_t shift) : File(file), Shift(shift) {}

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        // Reads and writes happen at the file's current position, so they need no translation;
        // only sizes and offsets do.
        return File.Read(buffer, count);
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        return File.Write(buffer, count);
    }
    void Close() override {}  // the output stays its owner's
    std::int64_t GetFileSize() override {
        const std::int64_t size = File.GetFileSize();
        // A failed size stays -1, while a file shorter than the image counts as empty. With a
        // shift of 1000, a size of 1500 gives 500 and one of 800 gives 0.
        return size < 0 ? -1 : std::max<std::int64_t>(size - Shift, 0);
    }
    bool SetFileSize(std::int64_t size) override {
        // A negative size is refused before the shift is added: -10 with a shift of 1000 would
        // otherwise cut the file to 990, inside the image.
        return size >= 0 && File.SetFileSize(size + Shift);
    }
    std::int64_t Tell() override {
        const std::int64_t at = File.Tell();
        // A position inside the image has no counterpart in this view, so it is reported as -1, as
        // is a negative position from the file itself.
        return at < Shift ? -1 : at - Shift;
    }
    bool Seek(std::int64_t offset) override { return offset >= 0 && File.Seek(offset + Shift); }
    std::uint32_t GetCRC32() override { return 0; }  // never asked of an output
    bool IsOpen() override { return File.IsOpen(); }
    bool CanRead() override { return File.CanRead(); }
    bool CanWrite() override { return File.CanWrite(); }

  private:
    CVELK_IFile& File;
    std::int64_t Shift;
};

MakeResult Failed(MakeStep step, PackResult image) {
    MakeResult made;
    if (image) return made;
    made.Failed = step;
    made.Image = image;
    return made;
}

MakeResult Made(WriteResult patch) {
    MakeResult made;
    if (!patch) made.Failed = MakeStep::kPatch;
    made.Patch = patch;
    return made;
}

// MakeProgram, with `reverseOut` also MakeProgramPair.
MakeResult MakePrograms(CVELK_IFile& stub, CVELK_IFile& original, CVELK_IFile& modified,
                        CVELK_IFile& out, const WriteOptions& options, WriteStats* stats,
                        std::int64_t* imageSize, CVELK_IFile* reverseOut,
                        const std::u16string* reverseDescription, WriteStats* reverseStats) {
    *stats = WriteStats{};
    if (reverseOut != nullptr) *reverseStats = WriteStats{};
    *imageSize = 0;
    if (!out.Seek(0))
        return Failed(MakeStep::kImage, {PackStatus::kOutputNotWritten, GetLastError()});
    MakeResult made =
        Failed(MakeStep::kImage, WriteProgramImage(stub, out, imageSize, options.Stop));
    if (!made) return made;
    if (reverseOut != nullptr) {
        if (!reverseOut->Seek(0))
            return Failed(MakeStep::kReverseImage, {PackStatus::kOutputNotWritten, GetLastError()});
        std::int64_t again = 0;
        made = Failed(MakeStep::kReverseImage,
                      WriteProgramImage(stub, *reverseOut, &again, options.Stop));
        if (!made) return made;
    }
    WriteOptions withTrailer = options;
    withTrailer.WithTrailer = true;
    ShiftedFile patch(out, *imageSize);
    if (reverseOut == nullptr)
        return Made(WritePatch(original, modified, patch, withTrailer, stats));
    ShiftedFile reverse(*reverseOut, *imageSize);
    return Made(WritePatchPair(original, modified, patch, reverse, withTrailer, *reverseDescription,
                               stats, reverseStats));
}

}  // namespace

MakeResult MakeProgram(CVELK_IFile& stub, CVELK_IFile& original, CVELK_IFile& modified,
                       CVELK_IFile& out, const WriteOptions& options, WriteStats* stats,
                       std::int64_t* imageSize) {
    return MakePrograms(stub, original, modified, out, options, stats, imageSize, nullptr, nullptr,
                        nullptr);
}

// Both outputs get the same stub, each followed by its own patch. A failure can come after either
// file has been partly written, and nothing here takes those bytes back, so the status decides
// whether the files may be used.
MakeResult MakeProgramPair(CVELK_IFile& stub, CVELK_IFile& original, CVELK_IFile& modified,
                           CVELK_IFile& out, CVELK_IFile& reverseOut, const WriteOptions& options,
                           const std::u16string& reverseDescription, WriteStats* stats,
                           WriteStats* reverseStats, std::int64_t* imageSize) {
    return MakePrograms(stub, original, modified, out, options, stats, imageSize, &reverseOut,
                        &reverseDescription, reverseStats);
}

MadeFile FileOfFailure(const MakeResult& made) {
    switch (made.Failed) {
        case MakeStep::kNone:
            return MadeFile::kNone;
        case MakeStep::kImage:
        case MakeStep::kReverseImage:
            switch (made.Image.Status) {
                case PackStatus::kOk:
                case PackStatus::kStopped:
                case PackStatus::kNoMemory:
                    return MadeFile::kNone;
                case PackStatus::kOutputNotWritten:
                    return made.Failed == MakeStep::kImage ? MadeFile::kOutput
                                                           : MadeFile::kReverseOutput;
                default:
                    return MadeFile::kStub;
            }
        case MakeStep::kPatch:
            switch (made.Patch.Status) {
                case WriteStatus::kOriginalNotRead:
                case WriteStatus::kOriginalChanged:
                    return MadeFile::kOriginal;
                case WriteStatus::kModifiedNotRead:
                case WriteStatus::kModifiedChanged:
                    return MadeFile::kModified;
                case WriteStatus::kPatchNotWritten:
                    return MadeFile::kOutput;
                case WriteStatus::kReverseNotWritten:
                    return MadeFile::kReverseOutput;
                default:
                    return MadeFile::kNone;
            }
    }
    return MadeFile::kNone;
}

bool ProgramMachine(CVELK_IFile& program, std::uint16_t* machine) {
    ProgramHeader header;
    if (!ReadProgramHeader(program, program.GetFileSize(), &header)) return false;
    *machine = header.Machine;
    return true;
}

}  // namespace druv
