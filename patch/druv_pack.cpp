// Packing a patch program: finding the base slot in a program image and appending a patch.
#include "patch/druv_pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "platform/utf16.h"
#include "platform/win.h"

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

// Reads the start of a program file: enough to hold its whole image (the bytes before its
// patch), or all of it when its slot says it carries none or the slot is not found.
bool ReadImagePart(CVELK_IFile& file, std::vector<unsigned char>* out) {
    const std::int64_t size = file.GetFileSize();
    if (size < 0 || !file.Seek(0)) return false;
    out->clear();
    std::int64_t want = size;
    bool slotSeen = false;
    std::size_t searched = 0;
    while (static_cast<std::int64_t>(out->size()) < want) {
        const std::size_t old = out->size();
        const auto n = static_cast<std::uint32_t>(
            std::min<std::int64_t>(kChunk, want - static_cast<std::int64_t>(old)));
        out->resize(old + n);
        if (file.Read(out->data() + old, n) != n) return false;
        if (slotSeen) continue;
        const std::size_t slot = FindMarker(*out, searched, out->size());
        if (slot + kSlotSize <= out->size()) {
            slotSeen = true;
            const std::int64_t base = SlotValue(*out, slot);
            if (base >= static_cast<std::int64_t>(slot + kSlotSize) && base <= size) {
                want = std::max<std::int64_t>(base, static_cast<std::int64_t>(out->size()));
            }
        } else {
            // A marker cut by the chunk end is searched again once its rest has arrived.
            searched = std::min(
                slot, out->size() >= kSlotMarkerSize ? out->size() - kSlotMarkerSize + 1 : 0);
        }
    }
    return true;
}

#ifdef _WIN32
bool MoveIntoPlace(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(AsWide(from.c_str()), AsWide(to.c_str()), MOVEFILE_REPLACE_EXISTING) != 0;
}
void DeleteQuietly(const std::u16string& path) {
    DeleteFileW(AsWide(path.c_str()));
}
#else
// Same mapping as the file layer's: UTF-8 with slashes.
std::string HostPath(const std::u16string& path) {
    std::string out = Utf16ToUtf8(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}
bool MoveIntoPlace(const std::u16string& from, const std::u16string& to) {
    return std::rename(HostPath(from).c_str(), HostPath(to).c_str()) == 0;
}
void DeleteQuietly(const std::u16string& path) {
    std::remove(HostPath(path).c_str());
}
#endif

}  // namespace

const char* PackResultText(PackResult result) {
    switch (result) {
        case PackResult::kOk:
            return "ok";
        case PackResult::kStubNotRead:
            return "the program image cannot be read";
        case PackResult::kPatchNotRead:
            return "the patch cannot be read";
        case PackResult::kNoSlot:
            return "the program image has no patch base slot";
        case PackResult::kManySlots:
            return "the program image has more than one patch base slot marker";
        case PackResult::kBadSlot:
            return "the program's patch base slot holds an impossible offset";
        case PackResult::kNotPacked:
            return "the program carries no patch";
        case PackResult::kOutputNotWritten:
            return "the output cannot be written";
    }
    return "unknown result";
}

PackResult FindSlot(const std::vector<unsigned char>& program, std::size_t* slotOffset,
                    std::size_t* imageSize) {
    const std::size_t size = program.size();
    const std::size_t slot = FindMarker(program, 0, size);
    if (slot + kSlotSize > size) return PackResult::kNoSlot;
    const std::int64_t base = SlotValue(program, slot);
    std::size_t image = 0;
    if (base == kNoPatchBase) {
        image = size;
    } else if (base >= static_cast<std::int64_t>(slot + kSlotSize) &&
               base <= static_cast<std::int64_t>(size)) {
        image = static_cast<std::size_t>(base);
    } else {
        return PackResult::kBadSlot;
    }
    if (FindMarker(program, slot + 1, image) + kSlotMarkerSize <= image)
        return PackResult::kManySlots;
    *slotOffset = slot;
    *imageSize = image;
    return PackResult::kOk;
}

PackResult PackImage(const std::vector<unsigned char>& stub,
                     const std::vector<unsigned char>& patch, std::vector<unsigned char>* program) {
    std::size_t slot = 0;
    std::size_t image = 0;
    const PackResult found = FindSlot(stub, &slot, &image);
    if (found != PackResult::kOk) return found;
    program->assign(stub.begin(), stub.begin() + static_cast<std::ptrdiff_t>(image));
    SetSlotValue(*program, slot, static_cast<std::int64_t>(image));
    program->insert(program->end(), patch.begin(), patch.end());
    return PackResult::kOk;
}

PackResult FindPatchBase(const std::vector<unsigned char>& program, std::int64_t* base) {
    std::size_t slot = 0;
    std::size_t image = 0;
    const PackResult found = FindSlot(program, &slot, &image);
    if (found != PackResult::kOk) return found;
    const std::int64_t value = SlotValue(program, slot);
    if (value == kNoPatchBase) return PackResult::kNotPacked;
    *base = value;
    return PackResult::kOk;
}

PackResult PackProgram(const std::u16string& stub, const std::u16string& patch,
                       const std::u16string& out) {
    std::vector<unsigned char> stubBytes;
    {
        CVELK_File stubFile;
        if (!stubFile.Open(stub.c_str(), kModeRead, kShareRead) ||
            !ReadImagePart(stubFile, &stubBytes)) {
            return PackResult::kStubNotRead;
        }
    }
    // The patch is streamed from its file after the image rather than held in memory.
    std::vector<unsigned char> image;
    const PackResult found = PackImage(stubBytes, {}, &image);
    if (found != PackResult::kOk) return found;

    CVELK_File patchFile;
    if (!patchFile.Open(patch.c_str(), kModeRead, kShareRead)) return PackResult::kPatchNotRead;
    const std::int64_t patchSize = patchFile.GetFileSize();
    if (patchSize < 0) return PackResult::kPatchNotRead;
    // The program's patch always ends in a trailer: one is added to a patch made without.
    Trailer trailer;
    const TrailerStatus trailerStatus = CheckTrailer(patchFile, 0, &trailer);
    if (trailerStatus == TrailerStatus::kDamaged || trailerStatus == TrailerStatus::kNotRead ||
        !patchFile.Seek(0)) {
        return PackResult::kPatchNotRead;
    }
    CCrc32 patchCrc;
    std::uint64_t resultSize = 0;

    const std::u16string temp = out + u".tmp";
    PackResult result = PackResult::kOk;
    {
        CVELK_File output;
        if (!output.Open(temp.c_str(), kModeCreate, kShareRead))
            return PackResult::kOutputNotWritten;
        if (output.Write(image.data(), static_cast<std::uint32_t>(image.size())) != image.size()) {
            result = PackResult::kOutputNotWritten;
        }
        std::vector<unsigned char> chunk(kChunk);
        for (std::int64_t left = patchSize; result == PackResult::kOk && left > 0;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunk, left));
            if (patchFile.Read(chunk.data(), n) != n) {
                result = PackResult::kPatchNotRead;
            } else if (output.Write(chunk.data(), n) != n) {
                result = PackResult::kOutputNotWritten;
            }
            if (left == patchSize && n >= kResultSizeAt + 8)
                resultSize = LoadLE(chunk.data() + kResultSizeAt, 8);
            patchCrc.Update(chunk.data(), n);
            left -= n;
        }
        if (result == PackResult::kOk && trailerStatus == TrailerStatus::kNone) {
            unsigned char tail[kTrailerSize];
            EncodeTrailer(resultSize, 0, patchCrc.Value(), &trailer, tail);
            if (output.Write(tail, kTrailerSize) != kTrailerSize)
                result = PackResult::kOutputNotWritten;
        }
    }
    patchFile.Close();
    if (result == PackResult::kOk && !MoveIntoPlace(temp, out))
        result = PackResult::kOutputNotWritten;
    if (result != PackResult::kOk) DeleteQuietly(temp);
    return result;
}

PackResult FindPatchBase(const std::u16string& program, std::int64_t* base) {
    CVELK_File file;
    if (!file.Open(program.c_str(), kModeRead, kShareRead)) return PackResult::kStubNotRead;
    return FindPatchBase(file, base);
}

PackResult FindPatchBase(CVELK_IFile& program, std::int64_t* base) {
    std::vector<unsigned char> bytes;
    if (!ReadImagePart(program, &bytes)) return PackResult::kStubNotRead;
    return FindPatchBase(bytes, base);
}

}  // namespace druv
