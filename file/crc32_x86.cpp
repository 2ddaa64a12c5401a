// CRC-32 by carry-less-multiply folding: PCLMULQDQ over 128-bit lanes, VPCLMULQDQ over 512-bit.
//
// The bytes are read as a polynomial over GF(2), first byte highest, each byte low bit first (the
// reflected order). An accumulator is a 128-bit lane that is congruent, mod P, to the message
// read so far; appending more data multiplies it by x^d, which is done by multiplying each 64-bit
// half by the 33-bit constant x^(d+64) or x^d mod P (two clmuls) and XORing the next block in. At
// the end the single remaining lane is reduced by the sliced table loop over its 16 bytes, which
// also carries on through the tail. The constants are printed, and the whole scheme checked
// against the table loop, by scripts/gen_crc_fold.py.
//
// Only the kernel functions are compiled for the wider instruction sets (target attributes): the
// rest of the library keeps the default ISA and calls them only after the CPU check in crc32.cpp.
#include "file/crc32.h"

#if DRUV_CRC32_X86

#include <immintrin.h>

#include <cstdint>

// 32-bit Windows promises only 4-byte stack alignment on entry; realign before any spill.
#if defined(__i386__)
#define DRUV_REALIGN __attribute__((force_align_arg_pointer))
#else
#define DRUV_REALIGN
#endif

#define DRUV_TARGET_PCLMUL __attribute__((target("sse4.1,pclmul"))) DRUV_REALIGN
#define DRUV_TARGET_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,sse4.1,pclmul"))) DRUV_REALIGN

namespace {

// (multiplier of the low quadword, of the high quadword) for a move of d bits towards the end.
constexpr std::uint64_t kFold128Lo = 0x1751997D0, kFold128Hi = 0x0CCAA009E;
constexpr std::uint64_t kFold256Lo = 0x0F1DA05AA, kFold256Hi = 0x15A546366;
constexpr std::uint64_t kFold384Lo = 0x03DB1ECDC, kFold384Hi = 0x174359406;
constexpr std::uint64_t kFold512Lo = 0x154442BD4, kFold512Hi = 0x1C6E41596;
constexpr std::uint64_t kFold2048Lo = 0x11542778A, kFold2048Hi = 0x1322D1430;

DRUV_TARGET_PCLMUL inline __m128i Fold128(__m128i lane, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

DRUV_TARGET_PCLMUL inline __m128i Load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the 16-byte blocks left in [p, p + count) into `acc`, then reduces it and the tail.
DRUV_TARGET_PCLMUL std::uint32_t Finish128(__m128i acc, const unsigned char* p, std::size_t count) {
    const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
    for (; count >= 16; p += 16, count -= 16) acc = Fold128(acc, k128, Load128(p));
    alignas(16) unsigned char lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc);
    return Crc32UpdateSliced(Crc32UpdateSliced(0, lane, 16), p, count);
}

DRUV_TARGET_AVX512 inline __m512i Fold512(__m512i lane, __m512i k, __m512i next) {
    const __m512i lo = _mm512_clmulepi64_epi128(lane, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(lane, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // lo ^ hi ^ next
}

DRUV_TARGET_AVX512 inline __m512i Load512(const unsigned char* p) {
    return _mm512_loadu_si512(p);
}

DRUV_TARGET_AVX512 inline __m512i Broadcast(std::uint64_t lo, std::uint64_t hi) {
    const auto l = static_cast<long long>(lo);
    const auto h = static_cast<long long>(hi);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

}  // namespace

DRUV_TARGET_PCLMUL std::uint32_t Crc32UpdatePclmul(std::uint32_t reg, const void* bytes,
                                                   std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (count < 64) return Crc32UpdateSliced(reg, p, count);

    // Four lanes 64 bytes apart; the register enters as the first 32 bits of the message.
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    count -= 64;
    const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
    for (; count >= 64; p += 64, count -= 64) {
        x0 = Fold128(x0, k512, Load128(p));
        x1 = Fold128(x1, k512, Load128(p + 16));
        x2 = Fold128(x2, k512, Load128(p + 32));
        x3 = Fold128(x3, k512, Load128(p + 48));
    }
    const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
    __m128i acc = Fold128(x0, k128, x1);
    acc = Fold128(acc, k128, x2);
    acc = Fold128(acc, k128, x3);
    return Finish128(acc, p, count);
}

DRUV_TARGET_AVX512 std::uint32_t Crc32UpdateAvx512(std::uint32_t reg, const void* bytes,
                                                   std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (count < 256) return Crc32UpdatePclmul(reg, p, count);

    // Sixteen 128-bit lanes in four registers, 256 bytes per step.
    __m512i x0 = _mm512_xor_si512(Load512(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, reg));
    __m512i x1 = Load512(p + 64);
    __m512i x2 = Load512(p + 128);
    __m512i x3 = Load512(p + 192);
    p += 256;
    count -= 256;
    const __m512i k2048 = Broadcast(kFold2048Lo, kFold2048Hi);
    for (; count >= 256; p += 256, count -= 256) {
        x0 = Fold512(x0, k2048, Load512(p));
        x1 = Fold512(x1, k2048, Load512(p + 64));
        x2 = Fold512(x2, k2048, Load512(p + 128));
        x3 = Fold512(x3, k2048, Load512(p + 192));
    }
    const __m512i k512 = Broadcast(kFold512Lo, kFold512Hi);
    __m512i acc = Fold512(x0, k512, x1);
    acc = Fold512(acc, k512, x2);
    acc = Fold512(acc, k512, x3);
    for (; count >= 64; p += 64, count -= 64) acc = Fold512(acc, k512, Load512(p));

    // Lanes 0..2 move 384, 256 and 128 bits onto lane 3; lane 3 stays (zero multipliers).
    const __m512i kLanes = _mm512_set_epi64(0, 0, kFold128Hi, kFold128Lo, kFold256Hi, kFold256Lo,
                                            kFold384Hi, kFold384Lo);
    const __m512i moved = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, kLanes, 0x00),
                                                    _mm512_clmulepi64_epi128(acc, kLanes, 0x11),
                                                    _mm512_maskz_mov_epi64(0xC0, acc), 0x96);
    // XOR the four lanes together through memory: GCC 12's in-register lane extracts trip
    // -Wmaybe-uninitialized inside its own headers.
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, moved);
    const __m128i sum =
        _mm_xor_si128(_mm_xor_si128(lanes[0], lanes[1]), _mm_xor_si128(lanes[2], lanes[3]));
    return Finish128(sum, p, count);
}

#endif  // DRUV_CRC32_X86
