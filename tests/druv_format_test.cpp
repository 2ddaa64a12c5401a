// The layout's encoders against literal bytes, the little-endian pair, and what the opener reports.
#include "patch/druv_format.h"

#include <gtest/gtest.h>

#include <string>

#include "file/crc32.h"
#include "patch/druv_make.h"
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
        EXPECT_EQ(druv::OpenPatch(file, c.Base, c.Bound, &opened).Status, c.Status);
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

// A certificate table as signing writes it: one WIN_CERTIFICATE entry (its length, revision 2.0,
// type PKCS#7 signed data) holding `content`, padded to 8 bytes.
Bytes CertificateTable(const Bytes& content, std::uint64_t revision = 0x0200) {
    Bytes table(8, 0);
    const std::size_t padded = (8 + content.size() + 7) / 8 * 8;
    druv::StoreLE(padded, 4, table.data());
    druv::StoreLE(revision, 2, table.data() + 4);
    druv::StoreLE(2, 2, table.data() + 6);
    table.insert(table.end(), content.begin(), content.end());
    table.resize(padded, 0);
    return table;
}

// Points the certificate table's entry of a program from ProgramImage at `at` and `size`.
Bytes WithCertificateEntry(Bytes program, std::size_t at, std::size_t size) {
    const std::size_t entry = CertificateEntryAt(program);
    druv::StoreLE(at, 4, program.data() + entry);
    druv::StoreLE(size, 4, program.data() + entry + 4);
    return program;
}

// Where the trailer is: right before a certificate table that follows the patch, else the last
// copy of its marker in the file's tail that belongs to a trailer (its partner beside it, or at
// the end); neither copy alone is taken for a whole trailer, and no table the header names hides
// one.
TEST(DruvFormat, TheTrailerIsFoundInTheTailAndBeforeASignature) {
    using druv::TrailerStatus;
    const Bytes marker(druv::kTrailerMarker, druv::kTrailerMarker + druv::kTrailerMarkerSize);
    const PatchBuilder stream = PatchBuilder().Header(77).Position(5, {1, 2, 3}).End();
    const Bytes patch = WithTrailer(stream, 77);
    const auto trailerAt = static_cast<std::int64_t>(stream.Data.size());
    const Bytes zeros512(512, 0);
    auto damaged = [](Bytes bytes, std::int64_t at) {
        bytes[static_cast<std::size_t>(at)] ^= 1;
        return bytes;
    };
    const Bytes firstCopyDamaged = damaged(patch, trailerAt);
    const Bytes secondCopyDamaged = damaged(patch, trailerAt + druv::kTrailerEndMarkerAt + 7);
    // Patches made elsewhere (no trailer) whose data holds the marker: far from where a trailer
    // would end, and ending the patch where a trailer's second copy would.
    Bytes withCopy = RandomBytes(300, 4);
    const Bytes copyAtEnd =
        Join(PatchBuilder().Header(77).Position(5, withCopy).End().Data, marker);
    std::copy(marker.begin(), marker.end(), withCopy.begin() + 100);
    const Bytes copyInData = PatchBuilder().Header(77).Position(5, withCopy).End().Data;

    // A signature may hold anything, a damaged trailer included (a copy of the marker and 24
    // bytes on a copy with one byte changed): it is looked past when it follows the patch.
    Bytes content = RandomBytes(1500, 3);
    std::copy(marker.begin(), marker.end(), content.begin() + 700);
    std::copy(marker.begin(), marker.end(), content.begin() + 724);
    content[731] ^= 1;
    const Bytes certificate = CertificateTable(content);
    constexpr std::int64_t kImage = 3000;
    auto program = [&](bool plus, const Bytes& p = Bytes()) {
        return Join(ProgramImage(kImage, plus), p.empty() ? patch : p);
    };
    auto sign = [&](Bytes file, std::int64_t at = -1, std::int64_t size = -1,
                    const Bytes& table = Bytes()) {
        AppendCertificateTable(file, table.empty() ? certificate : table, at, size);
        return file;
    };
    const Bytes signed32 = sign(program(false));
    const Bytes signedPlus = sign(program(true));
    // The program ends at an odd offset, so the signer pads 1 byte before its table.
    const std::int64_t tableAt = (kImage + static_cast<std::int64_t>(patch.size()) + 7) / 8 * 8;
    ASSERT_EQ(tableAt, kImage + static_cast<std::int64_t>(patch.size()) + 1);
    // The padding depends on where the patch ends: none, or up to 7 bytes.
    auto signedAfter = [&](std::size_t extra) {
        const PatchBuilder longer =
            PatchBuilder().Header(77).Position(5, Bytes(3 + extra, 1)).End();
        return sign(program(false, WithTrailer(longer, 77)));
    };
    // Tables the header names over the patch itself: over all of it, from the middle of it, and
    // a well-formed one inside a record's data, aligned as signing aligns. None hides the
    // trailer, nor a damaged patch behind it.
    const Bytes packed = program(false);
    const Bytes claimsAll = WithCertificateEntry(packed, kImage, patch.size());
    const Bytes claimsMiddle = WithCertificateEntry(packed, kImage + 48, patch.size() - 48);
    // Record data from patch offset 51: 29 bytes, then the entry's head at patch offset 80.
    PatchBuilder forging = PatchBuilder().Header(77).Position(5, Bytes(53, 9)).End();
    const std::size_t forgedSize = forging.Data.size() + druv::kTrailerSize - 80;
    druv::StoreLE(forgedSize, 4, forging.Data.data() + 80);
    druv::StoreLE(0x0200, 2, forging.Data.data() + 84);
    druv::StoreLE(2, 2, forging.Data.data() + 86);
    const Bytes forged =
        WithCertificateEntry(program(false, WithTrailer(forging, 77)), kImage + 80, forgedSize);
    // The file, where its trailer is (-1: none), or where the damaged one was taken to be, and
    // where the certificate table that follows it starts (-1: none).
    constexpr std::int64_t kAnywhere = -2;
    struct Case {
        const char* Name;
        Bytes File;
        std::int64_t Base;
        TrailerStatus Status;
        std::int64_t At;
        std::int64_t Table = -1;
    } const cases[] = {
        {"ends the file", patch, 0, TrailerStatus::kFound, trailerAt},
        {"one byte after it", Join(patch, {0x5A}), 0, TrailerStatus::kFound, trailerAt},
        {"512 zero bytes after it", Join(patch, zeros512), 0, TrailerStatus::kFound, trailerAt},
        {"ending a whole scan from the end",
         Join(patch, Bytes(druv::kTrailerScanBytes - druv::kTrailerSize, 0)), 0,
         TrailerStatus::kFound, trailerAt},
        {"beyond the scan", Join(patch, Bytes(druv::kTrailerScanBytes, 0)), 0, TrailerStatus::kNone,
         -1},
        {"no trailer", stream.Data, 0, TrailerStatus::kNone, -1},
        {"no trailer, 512 zero bytes", Join(stream.Data, zeros512), 0, TrailerStatus::kNone, -1},
        {"no trailer, a copy of the marker in its data", copyInData, 0, TrailerStatus::kNone, -1},
        {"no trailer, a copy of the marker in its data, 512 zero bytes", Join(copyInData, zeros512),
         0, TrailerStatus::kNone, -1},
        {"no trailer, a copy of the marker ending it", copyAtEnd, 0, TrailerStatus::kDamaged, -1},
        {"first copy damaged", firstCopyDamaged, 0, TrailerStatus::kDamaged, trailerAt},
        {"first copy damaged, 512 zero bytes", Join(firstCopyDamaged, zeros512), 0,
         TrailerStatus::kDamaged, trailerAt},
        {"second copy damaged, a byte after it", Join(secondCopyDamaged, {0}), 0,
         TrailerStatus::kDamaged, trailerAt},
        {"a lone copy after a whole trailer", Join(patch, marker), 0, TrailerStatus::kDamaged, -1},
        {"a copy in the data before a whole trailer",
         WithTrailer(PatchBuilder().Header(77).Position(5, withCopy).End(), 77), 0,
         TrailerStatus::kFound, static_cast<std::int64_t>(copyInData.size())},
        {"packed program", packed, kImage, TrailerStatus::kFound, kImage + trailerAt},
        {"signed program", signed32, kImage, TrailerStatus::kFound, kImage + trailerAt, tableAt},
        {"signed 64-bit program", signedPlus, kImage, TrailerStatus::kFound, kImage + trailerAt,
         tableAt},
        {"signed without padding", signedAfter(1), kImage, TrailerStatus::kFound,
         kImage + trailerAt + 1, tableAt},
        {"signed after 7 bytes of padding", signedAfter(2), kImage, TrailerStatus::kFound,
         kImage + trailerAt + 2, tableAt + 8},
        {"signed, first copy damaged", sign(program(false, firstCopyDamaged)), kImage,
         TrailerStatus::kDamaged, kImage + trailerAt, tableAt},
        {"signed, second copy damaged", sign(program(false, secondCopyDamaged)), kImage,
         TrailerStatus::kDamaged, kImage + trailerAt, tableAt},
        // A certificate table that does not follow the patch as signing appends it is no
        // signature to look past: the damaged trailer inside it is found.
        {"bytes after the signature", Join(signed32, {0}), kImage, TrailerStatus::kDamaged,
         kAnywhere},
        {"table short of the end",
         sign(program(false), -1, static_cast<std::int64_t>(certificate.size()) - 8), kImage,
         TrailerStatus::kDamaged, kAnywhere},
        {"table from inside the image",
         sign(program(false), kImage - 8, static_cast<std::int64_t>(signed32.size()) - kImage + 8),
         kImage, TrailerStatus::kDamaged, kAnywhere},
        {"table not at a multiple of 8",
         WithCertificateEntry(Join(packed, certificate), packed.size(), certificate.size()), kImage,
         TrailerStatus::kDamaged, kAnywhere},
        {"table of a revision that does not exist",
         sign(program(false), -1, -1, CertificateTable(content, 0x0300)), kImage,
         TrailerStatus::kDamaged, kAnywhere},
        {"table whose entry runs past its end",
         sign(program(false), -1, static_cast<std::int64_t>(certificate.size()) - 8,
              Bytes(certificate.begin(), certificate.end() - 8)),
         kImage, TrailerStatus::kDamaged, kAnywhere},
        {"table named over the whole patch", claimsAll, kImage, TrailerStatus::kFound,
         kImage + trailerAt},
        {"table named from the middle of the patch", claimsMiddle, kImage, TrailerStatus::kFound,
         kImage + trailerAt},
        {"well-formed table named inside the patch's data", forged, kImage, TrailerStatus::kFound,
         kImage + static_cast<std::int64_t>(forging.Data.size())},
        // The program's header counts only where it lies before the patch.
        {"header inside the patch", signed32, 0x40 + 24 + 100, TrailerStatus::kDamaged, kAnywhere},
        {"too small for a trailer", Bytes(patch.begin(), patch.begin() + 71), 0,
         TrailerStatus::kNone, -1},
        {"negative base", patch, -1, TrailerStatus::kNotRead, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryFile file(c.File);
        druv::LocatedTrailer located;
        ASSERT_EQ(druv::LocateTrailer(file, c.Base, &located), c.Status);
        if (c.At != kAnywhere) {
            EXPECT_EQ(located.Offset, c.At);
        }
        EXPECT_EQ(located.CertificateTable, c.Table);
        if (c.Status == TrailerStatus::kFound) {
            EXPECT_EQ(located.Fields.ResultSize, 77u);
            EXPECT_EQ(located.CoveredEnd(), c.At + druv::kTrailerPatchCrcAt);
            druv::Trailer trailer;
            EXPECT_EQ(druv::CheckTrailer(file, c.Base, &trailer), druv::TrailerStatus::kFound);
            // A byte of the patch that the layout accepts, changed, is caught whatever the
            // header names.
            MemoryFile changed(damaged(c.File, c.Base + druv::kHeaderSize + 11));
            EXPECT_EQ(druv::CheckTrailer(changed, c.Base, &trailer), druv::TrailerStatus::kDamaged);
        }
    }
    // The system's code of the call that failed travels with the status, whatever is read of
    // the system's last error afterwards.
    MemoryFile unknownSize(patch);
    unknownSize.FailSize = true;
    unknownSize.FailError = ERROR_INVALID_HANDLE;
    druv::LocatedTrailer located;
    EXPECT_EQ(druv::LocateTrailer(unknownSize, 0, &located), TrailerStatus::kNotRead);
    EXPECT_EQ(located.SystemError, ERROR_INVALID_HANDLE);
    MemoryFile unreadable(signed32);
    unreadable.FailReads = true;
    unreadable.FailError = ERROR_HANDLE_EOF;
    EXPECT_EQ(druv::LocateTrailer(unreadable, kImage, &located), TrailerStatus::kNotRead);
    EXPECT_EQ(located.SystemError, ERROR_HANDLE_EOF);
    SetLastError(0);
    EXPECT_EQ(druv::CheckTrailer(unreadable, kImage, &located), druv::TrailerStatus::kNotRead);
    EXPECT_EQ(located.SystemError, ERROR_HANDLE_EOF);
}

// What a Windows program's header says: its processor and its certificate table's entry, read
// only from the bytes before the limit (a patch program's image), from a file or from memory.
TEST(DruvFormat, ProgramHeaderGivesTheProcessorAndTheCertificateEntry) {
    using druv::ProgramStatus;
    const Bytes signedPlus = WithCertificateEntry(ProgramImage(1000, true), 0x1234, 0x5678);
    const std::int64_t entry32 = 0x40 + 24 + 128;
    const std::int64_t entryPlus = 0x40 + 24 + 144;
    Bytes notPe = ProgramImage(1000);
    notPe[0x41] = 'X';
    Bytes noDirectories = ProgramImage(1000);
    druv::StoreLE(4, 4, noDirectories.data() + 0x40 + 24 + 92);  // the entry is the fifth
    struct Case {
        const char* Name;
        Bytes File;
        std::int64_t Limit;
        ProgramStatus Status;
        std::uint16_t Machine;
        std::int64_t EntryAt;
        std::uint32_t At, Size;
    } const cases[] = {
        {.Name = "32-bit",
         .File = ProgramImage(1000),
         .Limit = 1000,
         .Status = ProgramStatus::kOk,
         .Machine = druv::kMachineX86,
         .EntryAt = entry32,
         .At = 0,
         .Size = 0},
        {.Name = "64-bit, signed",
         .File = signedPlus,
         .Limit = 1000,
         .Status = ProgramStatus::kOk,
         .Machine = druv::kMachineX64,
         .EntryAt = entryPlus,
         .At = 0x1234,
         .Size = 0x5678},
        {.Name = "limit before the entry",
         .File = signedPlus,
         .Limit = entryPlus + 7,
         .Status = ProgramStatus::kOk,
         .Machine = druv::kMachineX64,
         .EntryAt = -1,
         .At = 0,
         .Size = 0},
        {.Name = "limit at the entry's end",
         .File = signedPlus,
         .Limit = entryPlus + 8,
         .Status = ProgramStatus::kOk,
         .Machine = druv::kMachineX64,
         .EntryAt = entryPlus,
         .At = 0x1234,
         .Size = 0x5678},
        {.Name = "limit before the machine",
         .File = signedPlus,
         .Limit = 0x40 + 5,
         .Status = ProgramStatus::kNotProgram,
         .Machine = 0,
         .EntryAt = -1,
         .At = 0,
         .Size = 0},
        {.Name = "fewer data directories",
         .File = noDirectories,
         .Limit = 1000,
         .Status = ProgramStatus::kOk,
         .Machine = druv::kMachineX86,
         .EntryAt = -1,
         .At = 0,
         .Size = 0},
        {.Name = "no PE signature",
         .File = notPe,
         .Limit = 1000,
         .Status = ProgramStatus::kNotProgram,
         .Machine = 0,
         .EntryAt = -1,
         .At = 0,
         .Size = 0},
        {.Name = "not MZ",
         .File = RandomBytes(1000, 1),
         .Limit = 1000,
         .Status = ProgramStatus::kNotProgram,
         .Machine = 0,
         .EntryAt = -1,
         .At = 0,
         .Size = 0},
        {.Name = "shorter than a DOS header",
         .File = Bytes{'M', 'Z'},
         .Limit = 2,
         .Status = ProgramStatus::kNotProgram,
         .Machine = 0,
         .EntryAt = -1,
         .At = 0,
         .Size = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryFile file(c.File);
        druv::ProgramHeader fromFile;
        druv::ProgramHeader fromMemory;
        ASSERT_EQ(druv::ReadProgramHeader(file, c.Limit, &fromFile).Status, c.Status);
        ASSERT_EQ(
            druv::ReadProgramHeader(c.File.data(), static_cast<std::size_t>(c.Limit), &fromMemory)
                .Status,
            c.Status);
        for (const druv::ProgramHeader& h : {fromFile, fromMemory}) {
            EXPECT_EQ(h.Machine, c.Machine);
            EXPECT_EQ(h.CertificateEntryAt, c.EntryAt);
            EXPECT_EQ(h.CertificateAt, c.At);
            EXPECT_EQ(h.CertificateSize, c.Size);
        }
    }
    MemoryFile unreadable(signedPlus);
    unreadable.FailReads = true;
    unreadable.FailError = ERROR_HANDLE_EOF;
    druv::ProgramHeader header;
    const druv::ProgramResult read = druv::ReadProgramHeader(unreadable, 1000, &header);
    EXPECT_EQ(read.Status, ProgramStatus::kNotRead);
    EXPECT_EQ(read.SystemError, ERROR_HANDLE_EOF);
}

TEST(DruvFormat, DescriptionIsReadFromItsOffsetAfterTheBase) {
    const PatchBuilder patch =
        PatchBuilder().Header(1).End().DescriptionHere().Description(u"说明");
    MemoryFile file(At5(patch));
    druv::OpenedPatch opened;
    ASSERT_EQ(druv::OpenPatch(file, 5, druv::StreamBound::kPatch, &opened).Status,
              druv::OpenStatus::kOk);
    char16_t text[druv::kDescriptionBytes / 2 + 1];
    druv::ReadDescription(file, 5, opened.Fields, text);
    EXPECT_EQ(std::u16string(text), u"说明");
    opened.Fields.DescriptionOffset = 0;  // none
    druv::ReadDescription(file, 5, opened.Fields, text);
    EXPECT_EQ(text[0], 0);
}

}  // namespace
