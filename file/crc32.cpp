// CRC-32 update: the bytewise reference, the portable sliced loop and the one-time kernel choice.
#include "file/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if DRUV_CRC32_X86
#include <cpuid.h>
#endif

namespace {

static_assert(std::endian::native == std::endian::little, "the sliced loop reads words LE");

// Slices().Row[k][b]: the register after byte b followed by k zero bytes, from a zero register.
// Row 0 is the bytewise table (the same values as kCrc32Table, computed again); the other rows
// follow from it. Filled at the first use rather than at compile time: 8 KB of zeros in the
// program's memory instead of 8 KB in every patch program's file.
struct SliceTables {
    std::uint32_t Row[8][256];
};

SliceTables gSlice;  // zero until filled

bool FillSliceTables(SliceTables* t) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t->Row[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            t->Row[k][i] = (t->Row[k - 1][i] >> 8) ^ t->Row[0][t->Row[k - 1][i] & 0xFF];
        }
    }
    return true;
}

const SliceTables& Slices() {
    static const bool filled = FillSliceTables(&gSlice);
    (void)filled;
    return gSlice;
}

#if DRUV_CRC32_X86
// The operating system must save the wide registers across context switches (XCR0), besides
// the CPU announcing the instructions.
std::uint64_t ReadXcr0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

struct CpuFeatures {
    bool Pclmul = false;
    bool Avx512 = false;
};

CpuFeatures DetectCpu() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool sse41 = (c & (1u << 19)) != 0;
    const bool pclmul = (c & (1u << 1)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    f.Pclmul = sse41 && pclmul;
    if (!f.Pclmul || !osxsave) return f;
    // SSE, AVX, opmask and both halves of the ZMM state.
    if ((ReadXcr0() & 0xE6) != 0xE6) return f;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    const bool avx512f = (b & (1u << 16)) != 0;
    const bool avx512bw = (b & (1u << 30)) != 0;
    const bool avx512vl = (b & (1u << 31)) != 0;
    const bool vpclmul = (c & (1u << 10)) != 0;
    f.Avx512 = avx512f && avx512bw && avx512vl && vpclmul;
    return f;
}
#endif

struct KernelList {
    std::array<Crc32KernelInfo, 3> Items{};
    std::size_t Count = 0;
};

KernelList DetectKernels() {
    KernelList list;
    list.Items[list.Count++] = {"sliced8", &Crc32UpdateSliced};
#if DRUV_CRC32_X86
    const CpuFeatures cpu = DetectCpu();
    if (cpu.Pclmul) list.Items[list.Count++] = {"pclmul", &Crc32UpdatePclmul};
    if (cpu.Avx512) list.Items[list.Count++] = {"avx512", &Crc32UpdateAvx512};
#endif
    return list;
}

const KernelList& Kernels() {
    static const KernelList list = DetectKernels();
    return list;
}

}  // namespace

std::uint32_t Crc32UpdateBytewise(std::uint32_t reg, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) reg = (reg >> 8) ^ kCrc32Table[(reg ^ p[i]) & 0xFF];
    return reg;
}

std::uint32_t Crc32UpdateSliced(std::uint32_t reg, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    const auto& slice = Slices().Row;
    // Two 32-bit words per step rather than one 64-bit word, so 32-bit builds stay quick.
    for (; count >= 8; p += 8, count -= 8) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= reg;
        reg = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^
              slice[4][lo >> 24] ^ slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^
              slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
    }
    for (; count > 0; ++p, --count) reg = (reg >> 8) ^ slice[0][(reg ^ *p) & 0xFF];
    return reg;
}

std::span<const Crc32KernelInfo> Crc32AvailableKernels() {
    const KernelList& list = Kernels();
    return {list.Items.data(), list.Count};
}

void CCrc32::Update(const void* bytes, std::size_t count) {
    static const Crc32Kernel kernel = Kernels().Items[Kernels().Count - 1].Update;
    Register = kernel(Register, bytes, count);
}

std::uint32_t Crc32UpdateRegister(std::uint32_t reg, const void* bytes, std::size_t count) {
    static const Crc32Kernel kernel = Kernels().Items[Kernels().Count - 1].Update;
    return kernel(reg, bytes, count);
}

namespace {

// a * b modulo the polynomial, both reflected (x^0 in the top bit).
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

// x^(2^n) modulo the polynomial for n = 0..66, the squares the shift multiplies together.
struct PowerTable {
    std::uint32_t Power[67];  // up to the shift by 2^63 bytes
    PowerTable() {
        std::uint32_t p = 1u << 30;  // x^1
        for (std::uint32_t& entry : Power) {
            entry = p;
            p = MultiplyModP(p, p);
        }
    }
};

}  // namespace

namespace {

// The shift by 2^n zero bytes (n below kSlicedBits) as four tables of 256 entries, one per byte of
// the register: what a stream's short gaps cost is a few lookups each.
constexpr unsigned kSlicedBits = 16;
struct SlicedShifts {
    std::uint32_t Table[kSlicedBits][4][256];
    SlicedShifts() {
        const PowerTable powers;
        for (unsigned n = 0; n < kSlicedBits; ++n) {
            for (unsigned byte = 0; byte < 4; ++byte) {
                for (std::uint32_t v = 0; v < 256; ++v)
                    Table[n][byte][v] = MultiplyModP(powers.Power[n + 3], v << (8 * byte));
            }
        }
    }
};

}  // namespace

std::uint32_t Crc32ShiftRegister(std::uint32_t reg, std::uint64_t zeros) {
    if (zeros < (std::uint64_t{1} << kSlicedBits)) {
        static const SlicedShifts sliced;
        for (unsigned n = 0; zeros != 0; ++n, zeros >>= 1) {
            if ((zeros & 1) == 0) continue;
            const auto& t = sliced.Table[n];
            reg = t[0][reg & 0xFF] ^ t[1][(reg >> 8) & 0xFF] ^ t[2][(reg >> 16) & 0xFF] ^
                  t[3][reg >> 24];
        }
        return reg;
    }
    static const PowerTable table;
    // x^(8 * zeros): the bits of zeros, each a power x^(2^(n + 3)).
    std::uint32_t power = 1u << 31;  // x^0
    for (unsigned n = 3; zeros != 0 && n < 67; ++n, zeros >>= 1) {
        if (zeros & 1) power = MultiplyModP(table.Power[n], power);
    }
    return MultiplyModP(power, reg);
}

namespace {

std::uint32_t Gf2Times(const std::uint32_t* matrix, std::uint32_t vector) {
    std::uint32_t sum = 0;
    for (; vector != 0; vector >>= 1, ++matrix) {
        if (vector & 1) sum ^= *matrix;
    }
    return sum;
}

void Gf2Square(std::uint32_t* square, const std::uint32_t* matrix) {
    for (int n = 0; n < 32; ++n) square[n] = Gf2Times(matrix, matrix[n]);
}

}  // namespace

std::uint32_t Crc32Combine(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t length2) {
    if (length2 == 0) return crc1;
    std::uint32_t even[32];
    std::uint32_t odd[32];
    odd[0] = 0xEDB88320u;  // the operator for one zero bit
    for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
    Gf2Square(even, odd);  // two zero bits
    Gf2Square(odd, even);  // four
    for (;;) {
        Gf2Square(even, odd);  // a zero byte, then 2, 4, ... at each turn
        if (length2 & 1) crc1 = Gf2Times(even, crc1);
        length2 >>= 1;
        if (length2 == 0) break;
        Gf2Square(odd, even);
        if (length2 & 1) crc1 = Gf2Times(odd, crc1);
        length2 >>= 1;
        if (length2 == 0) break;
    }
    return crc1 ^ crc2;
}
