// The layout's encoders against literal bytes, the little-endian pair, and what the opener reports.
#include "patch/druv_format.h"

#include <gtest/gtest.h>

#include <string>

#include "file/crc32.h"
#include "tests/memory_file.h"
#include "tests/patch_builder.h"
#include "tests/program_image.h"
#include "tests/test_util.h"

namespace {

TEST(DruvFormat, EncodersWriteTheLayoutByteForByte) {
    // Written out by hand, so that the builder the other tests use cannot drift with the encoders.
    const Bytes expected = {
        'V', 'E', 'L', 'K', '-', 'P', 'A', 'T', 'C', 'H', '3', '.', '0', 0, 0, 0,  // version
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                            // result size
        0xEF, 0xBE, 0xAD, 0xDE,                                                    // CRC32
        40, 0, 0, 0,                                                               // record stream
        0x3E, 0, 0, 0, 0, 0, 0, 0,                    // description (62)
        1, 0x04, 0x03, 0x02, 0x01, 2, 0, 0xA1, 0xA2,  // opcode 1: delta, length, data
        2, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0xB1,        // opcode 2:
                                                      // position, length,
                                                      // data
        255,                                          // end
    };
    const Bytes built = PatchBuilder()
                            .Header(0x0102030405060708, 0xDEADBEEF, 40, 62)
                            .Advance(0x01020304, {0xA1, 0xA2})
                            .Position(0x0807060504030201, {0xB1})
                            .End()
                            .Data;
    EXPECT_EQ(built, expected);

    unsigned char head[druv::kMaxRecordHeader];
    EXPECT_EQ(druv::EncodeRecord(druv::kOpAdvance, 1, 1, head), druv::kDeltaRecordHeader);
    EXPECT_EQ(druv::EncodeRecord(druv::kOpPosition, 1, 1, head), druv::kPositionRecordHeader);
}

TEST(DruvFormat, LittleEndianPairRoundTripsEverySize) {
    const std::uint64_t value = 0x8877665544332211;
    for (unsigned size = 1; size <= 8; ++size) {
        unsigned char bytes[9] = {};
        bytes[size] = 0xCC;  // the byte after the field stays as it was
        druv::StoreLE(value, size, bytes);
        EXPECT_EQ(bytes[0], 0x11);
        EXPECT_EQ(bytes[size - 1], 0x11 * size);
        EXPECT_EQ(bytes[size], 0xCC);
        const std::uint64_t mask =
            size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
        EXPECT_EQ(druv::LoadLE(bytes, size), value & mask);
    }
}

// `patch` after 5 filler bytes, cut to `size` bytes in all (0: whole).
Bytes At5(const PatchBuilder& patch, std::size_t size = 0) {
    Bytes file(5, 0xEE);
    file.insert(file.end(), patch.Data.begin(), patch.Data.end());
    if (size != 0) file.resize(size);
    return file;
}

TEST(DruvFormat, OpenerNamesTheFirstFailureAndKeepsWhatItRead) {
    using druv::HeaderStatus;
    using druv::OpenStatus;
    const auto kPatch = druv::StreamBound::kPatch;
    const auto kWhole = druv::StreamBound::kWholeFile;
    const PatchBuilder good = PatchBuilder().Header(9, 7, 40, 41).End();  // 46 bytes at base 5
    struct Case {
        const char* Name;
        Bytes File;
        std::int64_t Base;
        druv::StreamBound Bound;
        OpenStatus Status;
        HeaderStatus Header;
    } cases[] = {
        {"whole", At5(good), 5, kPatch, OpenStatus::kOk, HeaderStatus::kOk},
        {"whole, file bound", At5(good), 5, kWhole, OpenStatus::kOk, HeaderStatus::kOk},
        {"negative base", At5(good), -1, kPatch, OpenStatus::kBadHeader,
         HeaderStatus::kVersionNotRead},
        {"base past the end", At5(good), 99, kPatch, OpenStatus::kBadHeader,
         HeaderStatus::kVersionNotRead},
        {"old version", At5(PatchBuilder().Header(9, 0, 40, 0, "VELK-PATCH2.0").End()), 5, kPatch,
         OpenStatus::kBadHeader, HeaderStatus::kOldVersion},
        {"CRC cut", At5(good, 5 + 26), 5, kPatch, OpenStatus::kBadHeader,
         HeaderStatus::kCrcNotRead},
        {"stream inside the header", At5(PatchBuilder().Header(9, 0, 39).End()), 5, kWhole,
         OpenStatus::kBadRecordOffset, HeaderStatus::kOk},
        // The stream at 41 after the base: past the patch's end, but inside the whole file.
        {"stream past the patch", At5(PatchBuilder().Header(9, 0, 41).End()), 5, kPatch,
         OpenStatus::kBadRecordOffset, HeaderStatus::kOk},
        {"stream past the patch, file bound", At5(PatchBuilder().Header(9, 0, 41).End()), 5, kWhole,
         OpenStatus::kOk, HeaderStatus::kOk},
        // Only the whole-file bound lets a header without its last field through to that field.
        {"description offset cut", At5(good, 5 + 36), 5, kWhole,
         OpenStatus::kDescriptionOffsetNotRead, HeaderStatus::kOk},
        {"description offset cut, patch bound", At5(good, 5 + 36), 5, kPatch,
         OpenStatus::kBadRecordOffset, HeaderStatus::kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryFile file(c.File);
        druv::OpenedPatch opened;
        EXPECT_EQ(druv::OpenPatch(file, c.Base, c.Bound, &opened), c.Status);
        EXPECT_EQ(opened.HeaderRead, c.Header);
        if (c.Header == HeaderStatus::kOldVersion) {
            EXPECT_STREQ(opened.Fields.VersionText, "VELK-PATCH2.0");
        }
        if (c.Header == HeaderStatus::kOk) {
            EXPECT_EQ(opened.Fields.ResultSize, 9);
        }
        if (c.Status == OpenStatus::kOk) {
            EXPECT_EQ(opened.StreamStart,
                      5 + static_cast<std::int64_t>(opened.Fields.RecordOffset));
            EXPECT_EQ(opened.Fields.DescriptionOffset, c.File == At5(good) ? 41u : 0u);
        }
    }
}

// `patch` followed by its trailer, which records `resultSize` and no result CRC32.
Bytes WithTrailer(const PatchBuilder& patch, std::uint64_t resultSize) {
    Bytes bytes = patch.Data;
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size());
    druv::Trailer trailer;
    unsigned char tail[druv::kTrailerSize];
    druv::EncodeTrailer(resultSize, 0, crc.Value(), &trailer, tail);
    bytes.insert(bytes.end(), tail, tail + sizeof tail);
    return bytes;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The trailer is the last copy of its marker in the file's tail, whatever follows it, and before
// a program's signature; neither copy alone is taken for a whole trailer.
TEST(DruvFormat, TheTrailerIsFoundInTheTailAndBeforeASignature) {
    using druv::LocateStatus;
    const PatchBuilder stream = PatchBuilder().Header(77).Position(5, {1, 2, 3}).End();
    const Bytes patch = WithTrailer(stream, 77);
    const auto trailerAt = static_cast<std::int64_t>(stream.Data.size());
    const Bytes zeros512(512, 0);
    Bytes firstCopyDamaged = patch;
    firstCopyDamaged[static_cast<std::size_t>(trailerAt)] ^= 1;
    Bytes secondCopyDamaged = patch;
    secondCopyDamaged[static_cast<std::size_t>(trailerAt) + druv::kTrailerEndMarkerAt + 7] ^= 1;
    // A signature may hold anything, a copy of the marker included: it is looked past.
    Bytes certificate = RandomBytes(1500, 3);
    std::copy(druv::kTrailerMarker, druv::kTrailerMarker + druv::kTrailerMarkerSize,
              certificate.begin() + 700);
    constexpr std::int64_t kImage = 3000;
    auto program = [&](bool plus) { return Join(ProgramImage(kImage, plus), patch); };
    auto sign = [&](Bytes file, std::int64_t at = -1, std::int64_t size = -1) {
        AppendCertificateTable(file, certificate, at, size);
        return file;
    };
    const Bytes signed32 = sign(program(false));
    const Bytes signedPlus = sign(program(true));
    // The file and where its trailer is (-1: none), or where the damaged one was taken to be.
    constexpr std::int64_t kAnywhere = -2;
    struct Case {
        const char* Name;
        Bytes File;
        std::int64_t Base;
        LocateStatus Status;
        std::int64_t At;
    } const cases[] = {
        {"ends the file", patch, 0, LocateStatus::kFound, trailerAt},
        {"one byte after it", Join(patch, {0x5A}), 0, LocateStatus::kFound, trailerAt},
        {"512 zero bytes after it", Join(patch, zeros512), 0, LocateStatus::kFound, trailerAt},
        {"ending a whole scan from the end",
         Join(patch, Bytes(druv::kTrailerScanBytes - druv::kTrailerSize, 0)), 0,
         LocateStatus::kFound, trailerAt},
        {"beyond the scan", Join(patch, Bytes(druv::kTrailerScanBytes, 0)), 0, LocateStatus::kNone,
         -1},
        {"no trailer", stream.Data, 0, LocateStatus::kNone, -1},
        {"no trailer, 512 zero bytes", Join(stream.Data, zeros512), 0, LocateStatus::kNone, -1},
        {"first copy damaged", firstCopyDamaged, 0, LocateStatus::kDamaged, trailerAt},
        {"second copy damaged, a byte after it", Join(secondCopyDamaged, {0}), 0,
         LocateStatus::kDamaged, trailerAt},
        {"a lone copy after a whole trailer",
         Join(patch, Bytes(druv::kTrailerMarker, druv::kTrailerMarker + druv::kTrailerMarkerSize)),
         0, LocateStatus::kDamaged, -1},
        {"packed program", program(false), kImage, LocateStatus::kFound, kImage + trailerAt},
        {"signed program", signed32, kImage, LocateStatus::kFound, kImage + trailerAt},
        {"signed 64-bit program", signedPlus, kImage, LocateStatus::kFound, kImage + trailerAt},
        // A certificate table that is not wholly at the end is no signature to look past.
        {"bytes after the signature", Join(signed32, {0}), kImage, LocateStatus::kDamaged,
         kAnywhere},
        {"table short of the end",
         sign(program(false), -1, static_cast<std::int64_t>(certificate.size()) - 8), kImage,
         LocateStatus::kDamaged, kAnywhere},
        {"table from inside the image",
         sign(program(false), kImage - 8, static_cast<std::int64_t>(signed32.size()) - kImage + 8),
         kImage, LocateStatus::kDamaged, kAnywhere},
        // The program's header counts only where it lies before the patch.
        {"header inside the patch", signed32, 0x40 + 24 + 100, LocateStatus::kDamaged, kAnywhere},
        {"too small for a trailer", Bytes(patch.begin(), patch.begin() + 71), 0,
         LocateStatus::kNone, -1},
        {"negative base", patch, -1, LocateStatus::kNotRead, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryFile file(c.File);
        druv::LocatedTrailer located;
        ASSERT_EQ(druv::LocateTrailer(file, c.Base, &located), c.Status);
        if (c.At != kAnywhere) {
            EXPECT_EQ(located.Offset, c.At);
        }
        if (c.Status == LocateStatus::kFound) {
            EXPECT_EQ(located.Fields.ResultSize, 77u);
            EXPECT_EQ(located.CoveredEnd(), c.At + druv::kTrailerPatchCrcAt);
            druv::Trailer trailer;
            EXPECT_EQ(druv::CheckTrailer(file, c.Base, &trailer), druv::TrailerStatus::kOk);
        }
    }
    MemoryFile unknownSize(patch);
    unknownSize.FailSize = true;
    druv::LocatedTrailer located;
    EXPECT_EQ(druv::LocateTrailer(unknownSize, 0, &located), LocateStatus::kNotRead);
    MemoryFile unreadable(signed32);
    unreadable.FailReads = true;
    EXPECT_EQ(druv::LocateTrailer(unreadable, kImage, &located), LocateStatus::kNotRead);
}

TEST(DruvFormat, DescriptionIsReadFromItsOffsetAfterTheBase) {
    const PatchBuilder patch =
        PatchBuilder().Header(1).End().DescriptionHere().Description(u"说明");
    MemoryFile file(At5(patch));
    druv::OpenedPatch opened;
    ASSERT_EQ(druv::OpenPatch(file, 5, druv::StreamBound::kPatch, &opened), druv::OpenStatus::kOk);
    char16_t text[druv::kDescriptionBytes / 2 + 1];
    druv::ReadDescription(file, 5, opened.Fields, text);
    EXPECT_EQ(std::u16string(text), u"说明");
    opened.Fields.DescriptionOffset = 0;  // none
    druv::ReadDescription(file, 5, opened.Fields, text);
    EXPECT_EQ(text[0], 0);
}

}  // namespace
