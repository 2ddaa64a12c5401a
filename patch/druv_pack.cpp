// Packing a patch program: finding the base slot in a program image and appending a patch.
#include "patch/druv_pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "file/crc32.h"
#include "file/file_facts.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"

namespace druv {
namespace {

constexpr std::uint32_t kChunk = 1u << 20;

// First marker at or after `from` that lies wholly before `end`; `end` when there is none.
std::size_t FindMarker(const std::vector<unsigned char>& data, std::size_t from, std::size_t end) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(std::min(from, end));
    const auto last = data.begin() + static_cast<std::ptrdiff_t>(end);
    const auto it = std::search(first, last, std::begin(kSlotMarker), std::end(kSlotMarker));
    return static_cast<std::size_t>(it - data.begin());
}

std::int64_t SlotValue(const std::vector<unsigned char>& data, std::size_t slot) {
    return static_cast<std::int64_t>(LoadLE(data.data() + slot + kSlotMarkerSize, 8));
}

void SetSlotValue(std::vector<unsigned char>& data, std::size_t slot, std::int64_t value) {
    StoreLE(static_cast<std::uint64_t>(value), 8, data.data() + slot + kSlotMarkerSize);
}

// First marker that lies wholly inside [from, end) of the file: its offset, -1 when there is
// none, -2 when the file cannot be read. The file is read a chunk at a time, each chunk
// overlapping the last by a marker's length less one, so a marker cut by a chunk end is found.
std::int64_t FindMarkerInFile(CVELK_IFile& file, std::int64_t from, std::int64_t end,
                              unsigned char* buffer) {
    constexpr auto kMarker = static_cast<std::int64_t>(kSlotMarkerSize);
    for (std::int64_t pos = from; end - pos >= kMarker;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, end - pos));
        if (!file.Seek(pos) || file.Read(buffer, n) != n) return -2;
        const unsigned char* const first = buffer;
        const unsigned char* const last = buffer + n;
        const unsigned char* const it =
            std::search(first, last, std::begin(kSlotMarker), std::end(kSlotMarker));
        if (it != last) return pos + (it - first);
        if (pos + n >= end) break;
        pos += n - (kMarker - 1);
    }
    return -1;
}

// A step that a call to the system failed: its code as that call left it.
PackResult SystemFailure(PackStatus status) {
    return {status, GetLastError()};
}

// A chunk's buffer, or none when the memory cannot be had: a failure of its own, not an exception
// that a packing thread would not survive.
std::unique_ptr<unsigned char[]> NewChunk() {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kChunk]);
}

// The slot of a program file, found as FindSlot finds it in memory but holding only a chunk.
struct FileSlot {
    std::int64_t Offset = 0;
    std::int64_t Image = 0;  // the image's length, without any patch
    std::int64_t Value = 0;  // what the slot holds
};

PackResult LocateSlot(CVELK_IFile& file, FileSlot* slot) {
    const std::int64_t size = file.GetFileSize();
    if (size < 0) return SystemFailure(PackStatus::kStubNotRead);
    const std::unique_ptr<unsigned char[]> buffer = NewChunk();
    if (!buffer) return {PackStatus::kNoMemory};
    const std::int64_t at = FindMarkerInFile(file, 0, size, buffer.get());
    if (at == -2) return SystemFailure(PackStatus::kStubNotRead);
    if (at < 0 || at + static_cast<std::int64_t>(kSlotSize) > size) return {PackStatus::kNoSlot};
    unsigned char value[8];
    if (!file.Seek(at + static_cast<std::int64_t>(kSlotMarkerSize)) ||
        file.Read(value, sizeof value) != sizeof value) {
        return SystemFailure(PackStatus::kStubNotRead);
    }
    slot->Offset = at;
    slot->Value = static_cast<std::int64_t>(LoadLE(value, 8));
    if (slot->Value == kNoPatchBase) {
        slot->Image = size;
    } else if (slot->Value >= at + static_cast<std::int64_t>(kSlotSize) && slot->Value <= size) {
        slot->Image = slot->Value;
    } else {
        return {PackStatus::kBadSlot};
    }
    const std::int64_t second = FindMarkerInFile(file, at + 1, slot->Image, buffer.get());
    if (second == -2) return SystemFailure(PackStatus::kStubNotRead);
    if (second >= 0) return {PackStatus::kManySlots};
    return {};
}

}  // namespace

PackStatus FindSlot(const std::vector<unsigned char>& program, std::size_t* slotOffset,
                    std::size_t* imageSize) {
    const std::size_t size = program.size();
    const std::size_t slot = FindMarker(program, 0, size);
    if (slot + kSlotSize > size) return PackStatus::kNoSlot;
    const std::int64_t base = SlotValue(program, slot);
    std::size_t image = 0;
    if (base == kNoPatchBase) {
        image = size;
    } else if (base >= static_cast<std::int64_t>(slot + kSlotSize) &&
               base <= static_cast<std::int64_t>(size)) {
        image = static_cast<std::size_t>(base);
    } else {
        return PackStatus::kBadSlot;
    }
    if (FindMarker(program, slot + 1, image) + kSlotMarkerSize <= image)
        return PackStatus::kManySlots;
    *slotOffset = slot;
    *imageSize = image;
    return PackStatus::kOk;
}

PackStatus PackImage(const std::vector<unsigned char>& stub,
                     const std::vector<unsigned char>& patch, std::vector<unsigned char>* program) {
    std::size_t slot = 0;
    std::size_t image = 0;
    const PackStatus found = FindSlot(stub, &slot, &image);
    if (found != PackStatus::kOk) return found;
    program->assign(stub.begin(), stub.begin() + static_cast<std::ptrdiff_t>(image));
    SetSlotValue(*program, slot, static_cast<std::int64_t>(image));
    ProgramHeader header;
    if (ReadProgramHeader(program->data(), image, &header) && header.CertificateEntryAt >= 0) {
        std::fill_n(program->begin() + header.CertificateEntryAt, kCertificateEntrySize, 0);
    }
    program->insert(program->end(), patch.begin(), patch.end());
    return PackStatus::kOk;
}

PackStatus FindPatchBase(const std::vector<unsigned char>& program, std::int64_t* base) {
    std::size_t slot = 0;
    std::size_t image = 0;
    const PackStatus found = FindSlot(program, &slot, &image);
    if (found != PackStatus::kOk) return found;
    const std::int64_t value = SlotValue(program, slot);
    if (value == kNoPatchBase) return PackStatus::kNotPacked;
    *base = value;
    return PackStatus::kOk;
}

PackResult WriteProgramImage(CVELK_IFile& stub, CVELK_IFile& out, std::int64_t* imageSize,
                             const StopHook& stop) {
    FileSlot slot;
    const PackResult found = LocateSlot(stub, &slot);
    if (found.Status != PackStatus::kOk) return found;
    ProgramHeader header;
    const ProgramResult stubHeader = ReadProgramHeader(stub, slot.Image, &header);
    if (stubHeader.Status == ProgramStatus::kNotRead)
        return {PackStatus::kStubNotRead, stubHeader.SystemError};
    if (!stub.Seek(0)) return SystemFailure(PackStatus::kStubNotRead);
    const std::unique_ptr<unsigned char[]> chunk = NewChunk();
    if (!chunk) return {PackStatus::kNoMemory};
    const std::int64_t valueAt = slot.Offset + static_cast<std::int64_t>(kSlotMarkerSize);
    for (std::int64_t pos = 0; pos < slot.Image;) {
        if (stop && stop()) return {PackStatus::kStopped};
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, slot.Image - pos));
        if (stub.Read(chunk.get(), n) != n) return SystemFailure(PackStatus::kStubNotRead);
        // The slot's value becomes the image length, where this chunk holds it.
        unsigned char value[8];
        StoreLE(static_cast<std::uint64_t>(slot.Image), 8, value);
        for (std::int64_t i = std::max(valueAt, pos); i < std::min(valueAt + 8, pos + n); ++i)
            chunk[static_cast<std::size_t>(i - pos)] = value[i - valueAt];
        // The certificate table's entry is cleared: a signature does not hold for the new program.
        const std::int64_t entryAt = header.CertificateEntryAt;
        if (entryAt >= 0) {
            for (std::int64_t i = std::max(entryAt, pos);
                 i < std::min<std::int64_t>(entryAt + kCertificateEntrySize, pos + n); ++i) {
                chunk[static_cast<std::size_t>(i - pos)] = 0;
            }
        }
        if (out.Write(chunk.get(), n) != n) return SystemFailure(PackStatus::kOutputNotWritten);
        pos += n;
    }
    *imageSize = slot.Image;
    return {};
}

PackResult PackProgram(CVELK_IFile& stub, CVELK_IFile& patch, CVELK_IFile& out,
                       const StopHook& stop) {
    std::int64_t imageSize = 0;
    const PackResult image = WriteProgramImage(stub, out, &imageSize, stop);
    if (image.Status != PackStatus::kOk) return image;
    const std::int64_t patchSize = patch.GetFileSize();
    if (patchSize < 0 || !patch.Seek(0)) return SystemFailure(PackStatus::kPatchNotRead);

    const std::unique_ptr<unsigned char[]> chunk = NewChunk();
    if (!chunk) return {PackStatus::kNoMemory};
    // A whole patch made without a trailer gets one. One whose record stream is not whole is
    // carried as it is: a trailer after a cut-off stream would be read as part of it.
    LocatedTrailer located;
    const TrailerStatus trailerStatus = CheckTrailer(patch, 0, &located);
    if (trailerStatus == TrailerStatus::kNotRead)
        return {PackStatus::kPatchNotRead, located.SystemError};
    if (trailerStatus == TrailerStatus::kDamaged) return {PackStatus::kPatchNotRead};
    // Bytes after a trailer (padding, an old signature) are no part of the patch: the program
    // ends in the trailer, where a signature may then follow.
    const std::int64_t patchEnd =
        trailerStatus == TrailerStatus::kFound ? located.Offset + kTrailerSize : patchSize;
    bool addTrailer = false;
    if (trailerStatus == TrailerStatus::kNone) {
        Header header{};
        HeaderStatus headerStatus{};
        RecordSummary summary;
        addTrailer =
            SummarizeRecords(patch, 0, &header, &headerStatus, &summary).Status == CheckStatus::kOk;
    }
    if (!patch.Seek(0)) return SystemFailure(PackStatus::kPatchNotRead);
    CCrc32 patchCrc;
    std::uint64_t resultSize = 0;
    for (std::int64_t left = patchEnd; left > 0;) {
        if (stop && stop()) return {PackStatus::kStopped};
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, left));
        if (patch.Read(chunk.get(), n) != n) return SystemFailure(PackStatus::kPatchNotRead);
        if (out.Write(chunk.get(), n) != n) return SystemFailure(PackStatus::kOutputNotWritten);
        if (left == patchEnd && n >= kResultSizeAt + 8)
            resultSize = LoadLE(chunk.get() + kResultSizeAt, 8);
        patchCrc.Update(chunk.get(), n);
        left -= n;
    }
    if (addTrailer) {
        unsigned char tail[kTrailerSize];
        Trailer trailer;
        EncodeTrailer(resultSize, 0, patchCrc.Value(), &trailer, tail);
        if (out.Write(tail, kTrailerSize) != kTrailerSize)
            return SystemFailure(PackStatus::kOutputNotWritten);
    }
    return {};
}

PackResult PackProgram(const std::u16string& stub, const std::u16string& patch,
                       const std::u16string& out) {
    std::vector<FileId> inputs;
    FileFacts facts;
    CVELK_File stubFile;
    if (!stubFile.Open(stub.c_str(), kModeRead, kShareRead) || !stubFile.Describe(&facts))
        return SystemFailure(PackStatus::kStubNotRead);
    if (facts.Kind != FileKind::kRegular) return {PackStatus::kStubNotRead};
    inputs.push_back(facts.Id);
    CVELK_File patchFile;
    if (!patchFile.Open(patch.c_str(), kModeRead, kShareRead) || !patchFile.Describe(&facts))
        return SystemFailure(PackStatus::kPatchNotRead);
    if (facts.Kind != FileKind::kRegular) return {PackStatus::kPatchNotRead};
    inputs.push_back(facts.Id);
    COutputFile output;
    const COutputFile::Outcome opened = output.Open(out, inputs);
    if (!opened) return {PackStatus::kOutputNotWritten, opened.SystemError};
    const PackResult result = PackProgram(stubFile, patchFile, output.File());
    if (result.Status != PackStatus::kOk) return result;  // the output's destructor drops it
    const COutputFile::Outcome placed = output.Commit();
    if (!placed) return {PackStatus::kOutputNotWritten, placed.SystemError};
    return {};
}

PackResult FindPatchBase(const std::u16string& program, std::int64_t* base) {
    CVELK_File file;
    if (!file.Open(program.c_str(), kModeRead, kShareRead))
        return SystemFailure(PackStatus::kStubNotRead);
    return FindPatchBase(file, base);
}

PackResult FindPatchBase(CVELK_IFile& program, std::int64_t* base) {
    FileSlot slot;
    const PackResult found = LocateSlot(program, &slot);
    if (found.Status != PackStatus::kOk) return found;
    if (slot.Value == kNoPatchBase) return {PackStatus::kNotPacked};
    *base = slot.Value;
    return {};
}

}  // namespace druv
