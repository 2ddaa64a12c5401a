// Builds DRUV patches byte by byte for the tests, so each test shows the exact bytes it feeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/test_util.h"

struct PatchBuilder {
    Bytes Data;

    // The 40-byte header. `version` is written into 16 bytes, NUL-padded (cut at 16).
    PatchBuilder& Header(std::int64_t resultSize, std::uint32_t crc = 0,
                         std::uint32_t recordOffset = 40, std::uint64_t descriptionOffset = 0,
                         const char* version = "VELK-PATCH3.0") {
        unsigned char text[16] = {};
        std::memcpy(text, version, std::min<std::size_t>(16, std::strlen(version)));
        Data.insert(Data.end(), text, text + 16);
        PutLE(Data, static_cast<std::uint64_t>(resultSize), 8);
        PutLE(Data, crc, 4);
        PutLE(Data, recordOffset, 4);
        PutLE(Data, descriptionOffset, 8);
        return *this;
    }
    PatchBuilder& Advance(std::uint32_t delta, const Bytes& bytes) {
        Data.push_back(1);
        PutLE(Data, delta, 4);
        PutLE(Data, bytes.size(), 2);
        PutBytes(Data, bytes);
        return *this;
    }
    PatchBuilder& Position(std::uint64_t position, const Bytes& bytes) {
        Data.push_back(2);
        PutLE(Data, position, 8);
        PutLE(Data, bytes.size(), 2);
        PutBytes(Data, bytes);
        return *this;
    }
    PatchBuilder& End() {
        Data.push_back(255);
        return *this;
    }
    PatchBuilder& Raw(const Bytes& bytes) {
        PutBytes(Data, bytes);
        return *this;
    }
    // UTF-16LE text followed by a NUL unit.
    PatchBuilder& Description(const std::u16string& text) {
        for (char16_t c : text) PutLE(Data, c, 2);
        PutLE(Data, 0, 2);
        return *this;
    }
    // Patches the description offset field to point at the current end.
    PatchBuilder& DescriptionHere(std::size_t base = 0) {
        const std::uint64_t offset = Data.size() - base;
        for (unsigned i = 0; i < 8; ++i)
            Data[base + 32 + i] = static_cast<unsigned char>(offset >> (8 * i));
        return *this;
    }
};
