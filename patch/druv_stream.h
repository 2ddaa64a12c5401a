// Writing a patch's bytes: one buffered stream with a running CRC32, and the record and description
// encoders that the patch writer and the undo journal share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "file/crc32.h"

class CVELK_IFile;

namespace druv {

// Collects bytes into writes of 1 MiB and keeps the CRC32 of the bytes put since the last
// RestartSum (taken per block, not per piece: records are small). After a failed write the bytes
// that follow are dropped and Good() stays false; SystemError() keeps the system's code.
class PatchStream {
  public:
    explicit PatchStream(CVELK_IFile& file);
    bool Ready() const { return Buffer != nullptr; }  // false when the buffer could not be had

    void Put(const void* bytes, std::size_t count);
    void PutLE(std::uint64_t value, unsigned size);
    // Writes what is buffered; false once any write has failed.
    bool Flush();
    std::uint64_t Size() const { return Total; }
    bool Good() const { return Ok; }
    std::uint32_t SystemError() const { return Error; }
    void RestartSum();
    std::uint32_t Sum();

  private:
    static constexpr std::size_t kSize = 1 << 20;
    void TakeSum();

    CVELK_IFile& File;
    std::unique_ptr<unsigned char[]> Buffer;
    std::size_t Used = 0;
    std::size_t Summed = 0;  // Buffer[0, Summed) is in Crc
    std::uint64_t Total = 0;
    CCrc32 Crc;
    bool Ok = true;
    std::uint32_t Error = 0;
};

// Encodes records into a stream: a delta from the previous record's position where it is at most
// `maxDelta`, else the position itself.
class RecordEncoder {
  public:
    RecordEncoder(PatchStream& out, std::uint64_t maxDelta = 0xFFFFFFFF)
        : Out(out), MaxDelta(maxDelta) {}
    // `length` is 1 to 65,535.
    void Put(std::uint64_t position, const unsigned char* data, std::uint32_t length);

  private:
    PatchStream& Out;
    std::uint64_t MaxDelta;
    std::uint64_t Previous = 0;
};

// A description as the format stores it: its UTF-16 units little-endian, then the NUL unit.
inline void PutDescription(PatchStream& out, std::u16string_view text) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char16_t unit = i < text.size() ? text[i] : 0;
        const unsigned char le[2] = {static_cast<unsigned char>(unit & 0xFF),
                                     static_cast<unsigned char>(unit >> 8)};
        out.Put(le, 2);
    }
}

}  // namespace druv
