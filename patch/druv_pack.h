// Packing a patch program: the program image with a DRUV patch appended and its base slot set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file/result.h"

class CVELK_IFile;

namespace druv {

// The program image keeps the base offset of its embedded patch in one slot in its data: these
// 16 marker bytes, then the offset as a signed 64-bit little-endian value. The packer finds the
// slot by the marker, so the marker must occur exactly once in an image.
constexpr std::size_t kSlotMarkerSize = 16;
constexpr std::size_t kSlotSize = kSlotMarkerSize + 8;
// The marker's bytes, as a list for initialising a slot.
#define DRUV_SLOT_MARKER_BYTES \
    'D', 'R', 'U', 'V', '-', 'B', 'A', 'S', 'E', '-', 'S', 'L', 'O', 'T', 0x5A, 0xA5
constexpr unsigned char kSlotMarker[kSlotMarkerSize] = {DRUV_SLOT_MARKER_BYTES};
// The slot's value in an image that carries no patch; the reader refuses a negative base.
constexpr std::int64_t kNoPatchBase = -1;

struct PatchSlot {
    unsigned char Marker[kSlotMarkerSize];
    std::int64_t BaseOffset;
};
static_assert(sizeof(PatchSlot) == kSlotSize,
              "the slot is the marker directly followed by the value");

enum class PackStatus {
    kOk,
    kStubNotRead,       // the program image cannot be opened or read
    kPatchNotRead,      // the patch cannot be opened or read
    kNoSlot,            // the image has no base slot
    kManySlots,         // the marker occurs more than once in the image
    kBadSlot,           // the slot holds a base that is neither "no patch" nor inside the file
    kNotPacked,         // the program carries no patch (its slot says "no patch")
    kOutputNotWritten,  // the output (or its temporary) cannot be written or renamed
    kStopped,           // the caller's stop hook asked for it; the output is incomplete
    kNoMemory,          // a file form's buffer cannot be had
};

// How a packing step that reads or writes files ended: its status and, for kStubNotRead,
// kPatchNotRead and kOutputNotWritten, the system's code as the call that failed left it.
using PackResult = Result<PackStatus>;

// Asked between chunks (from the packing thread): true stops the work with kStopped.
using StopHook = std::function<bool()>;

// Where the slot of `image` is. The image is the program without a patch, or a packed program
// whose slot gives the image's length; only bytes before that length are searched, so a patch
// may contain anything. On success `slotOffset` is the slot's file offset and `imageSize` the
// length of the image without any patch.
PackStatus FindSlot(const std::vector<unsigned char>& program, std::size_t* slotOffset,
                    std::size_t* imageSize);

// The program's image with its slot set to the image length, followed by `patch`. A program that
// already carries a patch is repacked: its old patch is dropped, and with it any signature after
// it. The certificate table's entry in the image's header is cleared (a signature of the image
// does not hold for the new program, and one that followed the old patch is gone).
PackStatus PackImage(const std::vector<unsigned char>& stub,
                     const std::vector<unsigned char>& patch, std::vector<unsigned char>* program);

// The base offset of the patch that a packed program carries (kNotPacked for a bare image).
PackStatus FindPatchBase(const std::vector<unsigned char>& program, std::int64_t* base);

// File forms of the above, reading a chunk at a time whatever the files' sizes.
// PackProgram reads `stub` and `patch` from their start and writes the program to `out`.
PackResult PackProgram(CVELK_IFile& stub, CVELK_IFile& patch, CVELK_IFile& out,
                       const StopHook& stop = {});
// The first part of PackProgram: the image of `stub` with its slot set to the image's length and
// its certificate table's entry cleared, as PackImage writes it, written to `out` from its
// current position. `imageSize` receives that length: the patch goes
// right after it.
PackResult WriteProgramImage(CVELK_IFile& stub, CVELK_IFile& out, std::int64_t* imageSize,
                             const StopHook& stop = {});
PackResult FindPatchBase(CVELK_IFile& program, std::int64_t* base);
// By path: `out` is written under a temporary name beside it and renamed into place, so it is
// either the whole new program or left as it was; it is never one of the inputs.
PackResult PackProgram(const std::u16string& stub, const std::u16string& patch,
                       const std::u16string& out);
PackResult FindPatchBase(const std::u16string& program, std::int64_t* base);

}  // namespace druv
