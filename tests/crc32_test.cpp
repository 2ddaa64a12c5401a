// Proves every CRC-32 kernel this CPU can run gives exactly the bytewise table loop's register
// (CVELK_File::GetCRC32 over files is proved in velk_file_test.cpp).
#include "file/crc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Takes and returns the raw register with no inversion on either side, so a caller comparing with
// CCrc32::Value starts at 0xFFFFFFFF and XORs the result with 0xFFFFFFFF itself.
std::uint32_t Reference(std::uint32_t reg, const unsigned char* p, std::size_t n) {
    return Crc32UpdateBytewise(reg, p, n);
}

std::vector<Crc32KernelInfo> KernelsUnderTest() {
    const auto kernels = Crc32AvailableKernels();
    return {kernels.begin(), kernels.end()};
}

TEST(Crc32Test, KernelListStartsPortableAndNamesAreDistinct) {
    const auto kernels = KernelsUnderTest();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.front().Name, "sliced8");
    std::set<std::string> names;
    std::string line;
    for (const auto& k : kernels) {
        ASSERT_NE(k.Update, nullptr);
        // insert(...).second is false for a duplicate; names must differ because failure messages
        // tell kernels apart by name alone.
        EXPECT_TRUE(names.insert(k.Name).second) << k.Name;
        line += std::string(" ") + k.Name;
    }
    std::printf("CRC-32 kernels on this CPU:%s\n", line.c_str());
}

TEST(Crc32Test, KnownVectors) {
    struct Case {
        const char* Text;
        std::uint32_t Crc;
    };
    // For the empty text the register stays at its start, so the value is 0xFFFFFFFF ^ 0xFFFFFFFF
    // = 0.
    const Case cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"abc", 0x352441C2},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const Case& c : cases) {
        CCrc32 crc;
        crc.Update(c.Text, std::strlen(c.Text));
        EXPECT_EQ(crc.Value(), c.Crc) << '"' << c.Text << '"';
        for (const auto& k : KernelsUnderTest()) {
            // A kernel works on the raw register, so the start value and final inversion that
            // CCrc32 applies itself are written out here.
            EXPECT_EQ(k.Update(0xFFFFFFFFu, c.Text, std::strlen(c.Text)) ^ 0xFFFFFFFFu, c.Crc)
                << k.Name << " \"" << c.Text << '"';
        }
    }
}

// Every length across the thresholds where the kernels change strategy (8, 16, 64, 256 bytes
// and their multiples), at every alignment within a 64-byte line.
TEST(Crc32Test, EveryShortLengthAtEveryOffset) {
    const Bytes data = RandomBytes(1200 + 64, 11);
    for (const auto& k : KernelsUnderTest()) {
        // Offsets run 0 to 8 one by one, then 15, 22 and so on to 57. From 8 on, the steps of 7
        // meet each remainder modulo 8 once. The furthest read ends at 57 + 1200 = 1257, inside
        // the 1264 bytes.
        for (std::size_t offset = 0; offset < 64; offset += (offset < 8 ? 1 : 7)) {
            for (std::size_t n = 0; n <= 1200; ++n) {
                // The start register changes with length and offset, wrapping modulo 2^32, so a
                // kernel that assumes a start of 0xFFFFFFFF fails. Length 0 is included.
                const std::uint32_t reg = 0x9E3779B9u * static_cast<std::uint32_t>(n + offset);
                ASSERT_EQ(k.Update(reg, data.data() + offset, n),
                          Reference(reg, data.data() + offset, n))
                    << k.Name << " offset " << offset << " length " << n;
            }
        }
    }
}

TEST(Crc32Test, RandomLengthsOffsetsAndRegisters) {
    const Bytes data = RandomBytes(9000, 12);
    std::mt19937 rng(13);
    // The generator runs on from one kernel to the next, so each gets its own cases, repeatable
    // through the fixed seed.
    for (const auto& k : KernelsUnderTest()) {
        for (int i = 0; i < 3000; ++i) {
            const std::size_t offset = rng() % 128;
            // The + 1 lets a piece reach the buffer's last byte: at offset 127, n is 0 to 8873.
            const std::size_t n = rng() % (data.size() - offset + 1);
            const std::uint32_t reg = static_cast<std::uint32_t>(rng());
            ASSERT_EQ(k.Update(reg, data.data() + offset, n),
                      Reference(reg, data.data() + offset, n))
                << k.Name << " offset " << offset << " length " << n;
        }
    }
}

TEST(Crc32Test, MebibyteBuffers) {
    const Bytes data = RandomBytes((5u << 20) + 77, 14);
    // Reads start at byte 3, so the last length, size - 3, ends exactly at the buffer's end.
    const std::size_t lengths[] = {1u << 20, (3u << 20) + 5, data.size() - 3};
    for (std::size_t n : lengths) {
        const std::uint32_t expected = Reference(0xFFFFFFFFu, data.data() + 3, n);
        for (const auto& k : KernelsUnderTest()) {
            EXPECT_EQ(k.Update(0xFFFFFFFFu, data.data() + 3, n), expected)
                << k.Name << " length " << n;
        }
    }
}

// The register carries everything: feeding a buffer in random pieces equals feeding it whole.
TEST(Crc32Test, UpdateInPiecesEqualsOneUpdate) {
    const Bytes data = RandomBytes(300000, 15);
    CCrc32 whole;
    whole.Update(data.data(), data.size());
    // Ties the whole-buffer value to the reference first, since the piecewise checks below compare
    // only with it.
    EXPECT_EQ(whole.Value(), Reference(0xFFFFFFFFu, data.data(), data.size()) ^ 0xFFFFFFFFu);

    std::mt19937 rng(16);
    for (int round = 0; round < 20; ++round) {
        // Limits double from 1 to 32768 over 16 rounds; the last four rounds repeat 1 to 8 with
        // new draws.
        const std::size_t maxPiece = std::size_t{1} << (round % 16);
        CCrc32 pieces;
        for (std::size_t pos = 0; pos < data.size();) {
            // A draw may be 0, an empty update that must leave the register alone; min trims the
            // last piece to what remains.
            const std::size_t n = std::min<std::size_t>(rng() % (maxPiece + 1), data.size() - pos);
            pieces.Update(data.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(pieces.Value(), whole.Value()) << "pieces up to " << maxPiece;
    }
    for (const auto& k : KernelsUnderTest()) {
        std::uint32_t reg = 0xFFFFFFFFu;
        for (std::size_t pos = 0; pos < data.size();) {
            const std::size_t n = std::min<std::size_t>(rng() % 5000, data.size() - pos);
            // The raw register goes back in as returned; inverting it between pieces would break
            // the chain.
            reg = k.Update(reg, data.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(reg ^ 0xFFFFFFFFu, whole.Value()) << k.Name;
    }
}

TEST(Crc32Test, ResetStartsOver) {
    const Bytes data = RandomBytes(1000, 17);
    CCrc32 crc;
    crc.Update(data.data(), 500);
    crc.Reset();
    EXPECT_EQ(crc.Value(), 0u);
    // Feeds all 1000 bytes, not the remaining 500, so anything left from before Reset would show
    // against the reference below.
    crc.Update(data.data(), data.size());
    const std::uint32_t first = crc.Value();
    EXPECT_EQ(crc.Value(), first);  // Value leaves the register alone
    EXPECT_EQ(first, Reference(0xFFFFFFFFu, data.data(), data.size()) ^ 0xFFFFFFFFu);
}

}  // namespace
