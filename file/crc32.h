// CRC-32 (ISO-HDLC / IEEE 802.3, reflected polynomial 0xEDB88320) as a running register.
#pragma once

#include <cstddef>
#include <cstdint>

class CCrc32 {
public:
    CCrc32() { Reset(); }
    virtual ~CCrc32() = default;

    void Reset() { Register = 0xFFFFFFFFu; }
    // Feeds `count` bytes; the result equals the byte-at-a-time table loop on the same bytes.
    void Update(const void* bytes, std::size_t count);
    std::uint32_t Value() const { return Register ^ 0xFFFFFFFFu; }

private:
    std::uint32_t Register;
};

// The 256-entry table of the reflected CRC-32, shared by all instances.
extern const std::uint32_t kCrc32Table[256];

// The reference: one table lookup per byte on a raw (not inverted) register.
std::uint32_t Crc32UpdateBytewise(std::uint32_t reg, const void* bytes, std::size_t count);
