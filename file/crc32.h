// CRC-32 (ISO-HDLC / IEEE 802.3, reflected polynomial 0xEDB88320) as a running register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

// The CRC-32 of two pieces one after the other, from the CRC-32 of each and the second's length,
// without their bytes (zlib's crc32_combine: the first is carried over `length2` zero bytes by
// squaring the shift operator).
std::uint32_t Crc32Combine(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t length2);

// The register after `zeros` zero bytes are fed to the raw (not inverted) register `reg`: the
// multiplication by x^(8 * zeros) modulo the polynomial, in a step per set bit of `zeros`. CRC-32
// is linear, so a change to a file at some offset moves its CRC-32 by the raw register of the
// changed bytes' differences carried over the bytes after them: this carries it.
std::uint32_t Crc32ShiftRegister(std::uint32_t reg, std::uint64_t zeros);

// Feeds `count` bytes to the raw register `reg` with the kernel CCrc32 uses.
std::uint32_t Crc32UpdateRegister(std::uint32_t reg, const void* bytes, std::size_t count);

// The 256-entry table of the reflected CRC-32, shared by all instances.
extern const std::uint32_t kCrc32Table[256];

// The reference: one table lookup per byte on a raw (not inverted) register.
std::uint32_t Crc32UpdateBytewise(std::uint32_t reg, const void* bytes, std::size_t count);

// Every kernel below takes and returns the raw register, like Crc32UpdateBytewise, accepts any
// count (0 included) and gives exactly its result.
using Crc32Kernel = std::uint32_t (*)(std::uint32_t reg, const void* bytes, std::size_t count);

// Portable: eight bytes per step through eight derived tables. Runs on any CPU.
std::uint32_t Crc32UpdateSliced(std::uint32_t reg, const void* bytes, std::size_t count);

#if defined(__x86_64__) || defined(__i386__)
#define DRUV_CRC32_X86 1
// Carry-less-multiply folding over 128-bit lanes; needs PCLMULQDQ and SSE4.1.
std::uint32_t Crc32UpdatePclmul(std::uint32_t reg, const void* bytes, std::size_t count);
// The same over 512-bit lanes; needs AVX-512 F/BW/VL and VPCLMULQDQ.
std::uint32_t Crc32UpdateAvx512(std::uint32_t reg, const void* bytes, std::size_t count);
#endif

struct Crc32KernelInfo {
    const char* Name;
    Crc32Kernel Update;
};

// The kernels this CPU (and its operating system) can run, slowest first; CCrc32 uses the last.
// The list is fixed at the first call of this or of CCrc32::Update.
std::span<const Crc32KernelInfo> Crc32AvailableKernels();
