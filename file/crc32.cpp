// CRC-32 update: the bytewise reference and the fast path used by CCrc32.
#include "file/crc32.h"

std::uint32_t Crc32UpdateBytewise(std::uint32_t reg, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) reg = (reg >> 8) ^ kCrc32Table[(reg ^ p[i]) & 0xFF];
    return reg;
}

void CCrc32::Update(const void* bytes, std::size_t count) {
    Register = Crc32UpdateBytewise(Register, bytes, count);
}
