// Builds DRUV patches field by field for the tests and the e2e driver, with the engine's encoders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patch/druv_format.h"

using Bytes = std::vector<unsigned char>;

// Any bytes at all can be built, a damaged or refused patch included: a record's length is the
// size of the bytes given (cut to 16 bits), and Raw appends anything.
struct PatchBuilder {
    Bytes Data;

    // The 40-byte header. `version` is written into 16 bytes, NUL-padded (cut at 16).
    PatchBuilder& Header(std::int64_t resultSize, std::uint32_t crc = 0,
                         std::uint32_t recordOffset = druv::kHeaderSize,
                         std::uint64_t descriptionOffset = 0,
                         const char* version = druv::kVersionText30) {
        druv::Header header{};
        std::memcpy(header.VersionText, version,
                    std::min<std::size_t>(druv::kVersionTextSize, std::strlen(version)));
        header.ResultSize = resultSize;
        header.ExpectedCrc32 = crc;
        header.RecordOffset = recordOffset;
        header.DescriptionOffset = descriptionOffset;
        unsigned char bytes[druv::kHeaderSize];
        druv::EncodeHeader(header, bytes);
        Data.insert(Data.end(), bytes, bytes + sizeof bytes);
        return *this;
    }
    PatchBuilder& Advance(std::uint32_t delta, const Bytes& bytes) {
        return Record(druv::kOpAdvance, delta, bytes);
    }
    PatchBuilder& Position(std::uint64_t position, const Bytes& bytes) {
        return Record(druv::kOpPosition, position, bytes);
    }
    PatchBuilder& End() {
        Data.push_back(druv::kOpEnd);
        return *this;
    }
    PatchBuilder& Raw(const Bytes& bytes) {
        Data.insert(Data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // UTF-16LE text followed by a NUL unit.
    PatchBuilder& Description(const std::u16string& text) {
        for (char16_t c : text) Little(c, 2);
        Little(0, 2);
        return *this;
    }
    // Sets the description offset of the header at `base` to the current end.
    PatchBuilder& DescriptionHere(std::size_t base = 0) {
        druv::StoreLE(Data.size() - base, 8, Data.data() + base + druv::kDescriptionOffsetAt);
        return *this;
    }
    // `size` bytes of `value`, little-endian: for fields cut short or written by hand.
    PatchBuilder& Little(std::uint64_t value, unsigned size) {
        unsigned char bytes[8];
        druv::StoreLE(value, size, bytes);
        Data.insert(Data.end(), bytes, bytes + size);
        return *this;
    }

  private:
    PatchBuilder& Record(std::uint8_t opcode, std::uint64_t operand, const Bytes& bytes) {
        unsigned char head[druv::kMaxRecordHeader];
        const std::uint32_t size =
            druv::EncodeRecord(opcode, operand, static_cast<std::uint16_t>(bytes.size()), head);
        Data.insert(Data.end(), head, head + size);
        return Raw(bytes);
    }
};
