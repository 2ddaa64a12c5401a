// Smallest Windows program images for the tests, and a certificate table appended as signing does.
#pragma once

#include <cstdint>
#include <vector>

#include "patch/druv_format.h"
#include "tests/test_util.h"

// A program image of `size` bytes: DOS header, "PE\0\0", a file header and an optional header
// (PE32, or PE32+ when `plus`) with all 16 data directories empty and no sections, zeros up to
// 0x200, random bytes after. Signing tools take it as a program.
inline Bytes ProgramImage(std::size_t size, bool plus = false, std::uint32_t seed = 11) {
    constexpr std::size_t kPe = 0x40;
    constexpr std::size_t kOptional = kPe + 4 + 20;
    constexpr std::size_t kHeaders = 0x200;
    Bytes image = RandomBytes(size, seed);
    std::fill(image.begin(), image.begin() + kHeaders, 0);
    image[0] = 'M';
    image[1] = 'Z';
    druv::StoreLE(kPe, 4, image.data() + 0x3C);
    image[kPe] = 'P';
    image[kPe + 1] = 'E';
    druv::StoreLE(plus ? 0x8664 : 0x14C, 2, image.data() + kPe + 4);     // machine
    druv::StoreLE(plus ? 240 : 224, 2, image.data() + kPe + 4 + 16);     // optional size
    druv::StoreLE(plus ? 0x22 : 0x102, 2, image.data() + kPe + 4 + 18);  // executable
    druv::StoreLE(plus ? 0x20B : 0x10B, 2, image.data() + kOptional);    // magic
    druv::StoreLE(kHeaders, 4, image.data() + kOptional + 60);           // size of headers
    druv::StoreLE(16, 4, image.data() + kOptional + (plus ? 108 : 92));  // data directories
    return image;
}

// Where the certificate table's entry is in an image from ProgramImage.
inline std::size_t CertificateEntryAt(const Bytes& image) {
    const bool plus = image[0x40 + 24] == 0x0B && image[0x40 + 25] == 0x02;
    return 0x40 + 24 + (plus ? 144 : 128);
}

// Signs without a key, as signing tools lay it out: pads the file to 8 bytes, appends `table`
// padded to 8 bytes, and points the certificate table's entry at `at` and `size` (by default the
// appended table).
inline void AppendCertificateTable(Bytes& program, const Bytes& table, std::int64_t at = -1,
                                   std::int64_t size = -1) {
    program.resize((program.size() + 7) / 8 * 8, 0);
    const std::size_t start = program.size();
    program.insert(program.end(), table.begin(), table.end());
    program.resize((program.size() + 7) / 8 * 8, 0);
    const std::size_t entry = CertificateEntryAt(program);
    druv::StoreLE(static_cast<std::uint64_t>(at < 0 ? static_cast<std::int64_t>(start) : at), 4,
                  program.data() + entry);
    druv::StoreLE(static_cast<std::uint64_t>(
                      size < 0 ? static_cast<std::int64_t>(program.size() - start) : size),
                  4, program.data() + entry + 4);
}
