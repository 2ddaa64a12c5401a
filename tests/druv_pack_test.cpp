// Proves that the packer finds the base slot exactly once, appends the patch after the image with
// the slot set to the image length, refuses images without a unique slot, and reads it back.
#include "patch/druv_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_info.h"
#include "patch/druv_make.h"
#include "tests/memory_file.h"
#include "tests/patch_builder.h"
#include "tests/program_image.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

Bytes Marker() {
    return Bytes(std::begin(druv::kSlotMarker), std::end(druv::kSlotMarker));
}

// A fake program image: random bytes with a slot at `slotAt` holding `value`.
Bytes ImageWithSlot(std::size_t size, std::size_t slotAt, std::int64_t value = druv::kNoPatchBase,
                    std::uint32_t seed = 7) {
    Bytes image = RandomBytes(size, seed);
    const Bytes marker = Marker();
    std::copy(marker.begin(), marker.end(), image.begin() + static_cast<std::ptrdiff_t>(slotAt));
    for (unsigned i = 0; i < 8; ++i) {
        image[slotAt + 16 + i] =
            static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    return image;
}

std::int64_t SlotValueAt(const Bytes& program, std::size_t slotAt) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{program[slotAt + 16 + i]} << (8 * i);
    return static_cast<std::int64_t>(v);
}

TEST(DruvPack, FindsTheOneSlotOfABareImage) {
    const Bytes image = ImageWithSlot(5000, 1234);
    std::size_t slot = 0, size = 0;
    ASSERT_EQ(druv::FindSlot(image, &slot, &size), druv::PackStatus::kOk);
    EXPECT_EQ(slot, 1234u);
    EXPECT_EQ(size, image.size());
    std::int64_t base = 0;
    EXPECT_EQ(druv::FindPatchBase(image, &base), druv::PackStatus::kNotPacked);
}

TEST(DruvPack, RefusesImagesWithoutExactlyOneSlot) {
    Bytes twice = ImageWithSlot(4000, 100);
    const Bytes marker = Marker();
    std::copy(marker.begin(), marker.end(), twice.begin() + 3000);
    Bytes cut = RandomBytes(200, 3);  // marker whose value runs past the end
    std::copy(marker.begin(), marker.end(), cut.begin() + 190 - 6);
    struct Case {
        const char* name;
        Bytes image;
        druv::PackStatus expected;
    } cases[] = {
        {"no marker", RandomBytes(4000, 1), druv::PackStatus::kNoSlot},
        {"empty", Bytes{}, druv::PackStatus::kNoSlot},
        {"marker twice", twice, druv::PackStatus::kManySlots},
        {"value cut off", cut, druv::PackStatus::kNoSlot},
        {"base inside the slot", ImageWithSlot(4000, 100, 110), druv::PackStatus::kBadSlot},
        {"base beyond the file", ImageWithSlot(4000, 100, 4001), druv::PackStatus::kBadSlot},
        {"negative base other than none", ImageWithSlot(4000, 100, -2), druv::PackStatus::kBadSlot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes program;
        EXPECT_EQ(druv::PackImage(c.image, Bytes{1, 2, 3}, &program), c.expected);
        std::int64_t base = 0;
        EXPECT_EQ(druv::FindPatchBase(c.image, &base), c.expected);
    }
}

TEST(DruvPack, AppendsThePatchAndSetsTheSlotToTheImageLength) {
    const Bytes image = ImageWithSlot(3000, 2000);
    const Bytes patch = RandomBytes(777, 9);
    Bytes program;
    ASSERT_EQ(druv::PackImage(image, patch, &program), druv::PackStatus::kOk);
    ASSERT_EQ(program.size(), image.size() + patch.size());
    EXPECT_EQ(SlotValueAt(program, 2000), 3000);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2016, program.begin()));
    EXPECT_TRUE(std::equal(image.begin() + 2024, image.end(), program.begin() + 2024));
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), program.begin() + 3000));
    std::int64_t base = 0;
    ASSERT_EQ(druv::FindPatchBase(program, &base), druv::PackStatus::kOk);
    EXPECT_EQ(base, 3000);
}

TEST(DruvPack, RepackingReplacesTheOldPatchAndAMarkerInsideAPatchDoesNotCount) {
    const Bytes image = ImageWithSlot(3000, 10);
    Bytes first = RandomBytes(5000, 4);
    const Bytes marker = Marker();
    std::copy(marker.begin(), marker.end(), first.begin() + 50);  // a patch may hold anything
    Bytes packed;
    ASSERT_EQ(druv::PackImage(image, first, &packed), druv::PackStatus::kOk);
    std::int64_t base = 0;
    ASSERT_EQ(druv::FindPatchBase(packed, &base), druv::PackStatus::kOk);
    EXPECT_EQ(base, 3000);

    const Bytes second = {0xAA, 0xBB};
    Bytes repacked;
    ASSERT_EQ(druv::PackImage(packed, second, &repacked), druv::PackStatus::kOk);
    ASSERT_EQ(repacked.size(), 3002u);
    EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 3000, repacked.begin()));
    EXPECT_EQ(repacked[3000], 0xAA);
    EXPECT_EQ(repacked[3001], 0xBB);
}

TEST(DruvPack, ProgramFileCarriesAPatchThatTheInformationReaderLoads) {
    ScratchDir dir;
    // The slot straddles the file reader's 1 MiB chunk boundary, and the image is larger than one
    // chunk, so the reader has to join chunks both to see the slot and to take the whole image.
    const std::size_t imageSize = (1u << 20) + 4096;
    const std::size_t slotAt = (1u << 20) - 10;
    const Bytes image = ImageWithSlot(imageSize, slotAt);
    // Header, the end opcode at 40, then the description at 41.
    const Bytes patch =
        PatchBuilder().Header(1234, 0xCAFEF00D).End().DescriptionHere().Description(u"说明").Data;
    WriteFileBytes(dir.Path(u"stub.exe"), image);
    WriteFileBytes(dir.Path(u"p.druv"), patch);
    WriteFileBytes(dir.Path(u"out.exe"), Bytes{9, 9, 9});  // replaced as a whole

    ASSERT_EQ(
        druv::PackProgram(dir.Path(u"stub.exe"), dir.Path(u"p.druv"), dir.Path(u"out.exe")).Status,
        druv::PackStatus::kOk);
    const Bytes program = ReadFileBytes(dir.Path(u"out.exe"));
    Bytes expected;
    ASSERT_EQ(druv::PackImage(image, patch, &expected), druv::PackStatus::kOk);
    // The patch made without a trailer gets one: the result size, no result CRC32.
    ASSERT_EQ(program.size(), expected.size() + druv::kTrailerSize);
    EXPECT_EQ(Bytes(program.begin(), program.end() - druv::kTrailerSize), expected);
    EXPECT_FALSE(FileExists(dir.Path(u"out.exe.tmp")));
    {
        CVELK_File packed;
        ASSERT_TRUE(packed.Open(dir.Path(u"out.exe").c_str(), kModeRead, kShareRead));
        druv::Trailer trailer;
        EXPECT_EQ(druv::CheckTrailer(packed, static_cast<std::int64_t>(imageSize), &trailer),
                  druv::TrailerStatus::kFound);
        EXPECT_EQ(trailer.ResultSize, 1234u);
        EXPECT_EQ(trailer.ResultCrc32, 0u);
    }

    std::int64_t base = 0;
    ASSERT_EQ(druv::FindPatchBase(dir.Path(u"out.exe"), &base).Status, druv::PackStatus::kOk);
    EXPECT_EQ(base, static_cast<std::int64_t>(imageSize));
    auto info = std::make_unique<CWD_DruvInfo>();
    ASSERT_NE(info->Load(dir.Path(u"out.exe").c_str(), base), 0);
    EXPECT_EQ(info->ResultSize, 1234);
    EXPECT_EQ(info->ExpectedCrc32, 0xCAFEF00Du);
    EXPECT_EQ(std::u16string(info->Description), u"说明");

    // Packing the packed program again takes its image, not its old patch.
    ASSERT_EQ(
        druv::PackProgram(dir.Path(u"out.exe"), dir.Path(u"p.druv"), dir.Path(u"again.exe")).Status,
        druv::PackStatus::kOk);
    EXPECT_EQ(ReadFileBytes(dir.Path(u"again.exe")), program);
}

// Bytes after a patch's trailer (padding, a signature) are no part of the patch: the program ends
// in the trailer, and a damaged patch is still refused with them there.
TEST(DruvPack, BytesAfterThePatchsTrailerAreLeftBehind) {
    ScratchDir dir;
    constexpr std::size_t kImage = 3000;
    WriteFileBytes(dir.Path(u"stub.exe"), ImageWithSlot(kImage, 100));
    WriteFileBytes(dir.Path(u"bare.druv"), PatchBuilder().Header(5).Position(1, {7}).End().Data);
    ASSERT_EQ(
        druv::PackProgram(dir.Path(u"stub.exe"), dir.Path(u"bare.druv"), dir.Path(u"a.exe")).Status,
        druv::PackStatus::kOk);
    const Bytes program = ReadFileBytes(dir.Path(u"a.exe"));
    Bytes padded(program.begin() + kImage, program.end());  // the patch with its new trailer
    ASSERT_EQ(padded.size(), druv::kHeaderSize + 11 + 1 + 1 + druv::kTrailerSize);
    padded.resize(padded.size() + 512, 0);
    WriteFileBytes(dir.Path(u"padded.druv"), padded);
    ASSERT_EQ(druv::PackProgram(dir.Path(u"stub.exe"), dir.Path(u"padded.druv"), dir.Path(u"b.exe"))
                  .Status,
              druv::PackStatus::kOk);
    EXPECT_EQ(ReadFileBytes(dir.Path(u"b.exe")), program);

    padded[druv::kHeaderSize + 1] ^= 1;  // the record's position
    WriteFileBytes(dir.Path(u"padded.druv"), padded);
    EXPECT_EQ(druv::PackProgram(dir.Path(u"stub.exe"), dir.Path(u"padded.druv"), dir.Path(u"c.exe"))
                  .Status,
              druv::PackStatus::kPatchNotRead);
    EXPECT_FALSE(FileExists(dir.Path(u"c.exe")));
}

// A signature does not hold for a program packed again: packing clears the certificate table's
// entry, so no header names a table that is not there or signs other bytes. The program is then
// what packing the unsigned image makes, by every path that writes one.
TEST(DruvPack, PackingClearsTheCertificateEntry) {
    ScratchDir dir;
    Bytes unsignedStub = ProgramImage(3000, true);
    const Bytes marker = Marker();
    std::copy(marker.begin(), marker.end(), unsignedStub.begin() + 1000);
    for (unsigned i = 0; i < 8; ++i) unsignedStub[1016 + i] = 0xFF;
    const std::size_t entry = CertificateEntryAt(unsignedStub);
    const Bytes table = RandomBytes(800, 4);
    const Bytes patch = PatchBuilder().Header(5).Position(1, {7}).End().Data;
    Bytes packed;
    ASSERT_EQ(druv::PackImage(unsignedStub, patch, &packed), druv::PackStatus::kOk);
    Bytes signedPacked = packed;
    AppendCertificateTable(signedPacked, table);
    Bytes signedStub = unsignedStub;
    AppendCertificateTable(signedStub, table);
    ASSERT_NE(druv::LoadLE(signedPacked.data() + entry + 4, 4), 0u);

    struct Case {
        const char* Name;
        Bytes Stub;
        std::size_t Image;  // the image that packing takes from it
    } const cases[] = {{"a signed patch program, packed again", signedPacked, 3000},
                       {"a signed image", signedStub, signedStub.size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes expected(c.Stub.begin(), c.Stub.begin() + static_cast<std::ptrdiff_t>(c.Image));
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(entry), 8, 0);
        druv::StoreLE(c.Image, 8, expected.data() + 1016);
        expected.insert(expected.end(), patch.begin(), patch.end());

        Bytes inMemory;
        ASSERT_EQ(druv::PackImage(c.Stub, patch, &inMemory), druv::PackStatus::kOk);
        EXPECT_EQ(inMemory, expected);
        WriteFileBytes(dir.Path(u"stub.exe"), c.Stub);
        WriteFileBytes(dir.Path(u"p.druv"), patch);
        ASSERT_EQ(
            druv::PackProgram(dir.Path(u"stub.exe"), dir.Path(u"p.druv"), dir.Path(u"out.exe"))
                .Status,
            druv::PackStatus::kOk);
        // The file form adds the trailer the patch lacks.
        const Bytes fromFiles = ReadFileBytes(dir.Path(u"out.exe"));
        ASSERT_EQ(fromFiles.size(), expected.size() + druv::kTrailerSize);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fromFiles.begin()));
    }
    Bytes again;
    ASSERT_EQ(druv::PackImage(signedPacked, patch, &again), druv::PackStatus::kOk);
    EXPECT_EQ(again, packed);
}

TEST(DruvPack, FileFailuresLeaveTheOutputAsItWas) {
    ScratchDir dir;
    WriteFileBytes(dir.Path(u"stub.exe"), ImageWithSlot(2000, 500));
    WriteFileBytes(dir.Path(u"bare.exe"), RandomBytes(2000, 5));
    WriteFileBytes(dir.Path(u"p.druv"), Bytes{1, 2, 3});
    const Bytes old = {7, 7};
    WriteFileBytes(dir.Path(u"out.exe"), old);
    struct Case {
        const char16_t* stub;
        const char16_t* patch;
        druv::PackStatus expected;
    } cases[] = {
        {u"missing.exe", u"p.druv", druv::PackStatus::kStubNotRead},
        {u"stub.exe", u"missing.druv", druv::PackStatus::kPatchNotRead},
        {u"bare.exe", u"p.druv", druv::PackStatus::kNoSlot},
    };
    for (const Case& c : cases) {
        const druv::PackResult result =
            druv::PackProgram(dir.Path(c.stub), dir.Path(c.patch), dir.Path(u"out.exe"));
        EXPECT_EQ(result.Status, c.expected);
        // A file that is not there is the system's refusal; an image without a slot is none.
        EXPECT_EQ(result.SystemError,
                  c.expected == druv::PackStatus::kNoSlot ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(ReadFileBytes(dir.Path(u"out.exe")), old);
        EXPECT_FALSE(FileExists(dir.Path(u"out.exe.tmp")));
    }
    EXPECT_EQ(druv::PackProgram(dir.Path(u"stub.exe"), dir.Path(u"p.druv"),
                                dir.Path(u"no-such-dir\\out.exe"))
                  .Status,
              druv::PackStatus::kOutputNotWritten);
    // Nothing but what the test made: no temporary under any name.
    std::size_t names = 0;
    std::u16string root = dir.Path();
#ifndef _WIN32
    for (char16_t& c : root) {
        if (c == u'\\') c = u'/';
    }
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root))) {
#else
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(std::wstring(root.begin(), root.end())))) {
#endif
        (void)entry;
        ++names;
    }
    EXPECT_EQ(names, 4u);  // stub.exe, bare.exe, p.druv, out.exe
    std::int64_t base = 0;
    EXPECT_EQ(druv::FindPatchBase(dir.Path(u"missing.exe"), &base).Status,
              druv::PackStatus::kStubNotRead);
    EXPECT_EQ(druv::FindPatchBase(dir.Path(u"stub.exe"), &base).Status,
              druv::PackStatus::kNotPacked);
}

// A packing step that a system call failed carries that call's code, whichever file it was; a
// stop and an image without a slot are statuses that carry none. Faults come from the file-effect
// seam from the first read or at the first write of one file.
TEST(DruvPack, FailuresCarryTheSystemsCode) {
    ScratchDir dir;
    WriteFileBytes(dir.Path(u"stub.exe"), ImageWithSlot(5000, 500));
    WriteFileBytes(dir.Path(u"bare.exe"), RandomBytes(5000, 5));
    WriteFileBytes(dir.Path(u"p.druv"), PatchBuilder().Header(5).Position(1, {7}).End().Data);
    struct Case {
        const char* Name;
        const char16_t* Stub;
        Effect FailKind;  // kRead: the stub's or the patch's; kWrite: the output's
        bool InPatch;
        bool Stop;
        druv::PackStatus Status;
        DWORD SystemError;
    } const cases[] = {
        {.Name = "whole",
         .Stub = u"stub.exe",
         .FailKind = Effect::kCount,
         .InPatch = false,
         .Stop = false,
         .Status = druv::PackStatus::kOk,
         .SystemError = 0},
        {.Name = "stub unread",
         .Stub = u"stub.exe",
         .FailKind = Effect::kRead,
         .InPatch = false,
         .Stop = false,
         .Status = druv::PackStatus::kStubNotRead,
         .SystemError = ERROR_WRITE_FAULT},
        {.Name = "patch unread",
         .Stub = u"stub.exe",
         .FailKind = Effect::kRead,
         .InPatch = true,
         .Stop = false,
         .Status = druv::PackStatus::kPatchNotRead,
         .SystemError = ERROR_WRITE_FAULT},
        {.Name = "output refused",
         .Stub = u"stub.exe",
         .FailKind = Effect::kWrite,
         .InPatch = false,
         .Stop = false,
         .Status = druv::PackStatus::kOutputNotWritten,
         .SystemError = ERROR_DISK_FULL},
        {.Name = "stopped",
         .Stub = u"stub.exe",
         .FailKind = Effect::kCount,
         .InPatch = false,
         .Stop = true,
         .Status = druv::PackStatus::kStopped,
         .SystemError = 0},
        {.Name = "no slot",
         .Stub = u"bare.exe",
         .FailKind = Effect::kCount,
         .InPatch = false,
         .Stop = false,
         .Status = druv::PackStatus::kNoSlot,
         .SystemError = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CScriptedFiles stubSeam;
        CScriptedFiles patchSeam;
        CScriptedFiles outSeam;
        // A patch whose every read fails: its first read is the record walk that decides on a
        // trailer, which only leaves it out; the copy then fails.
        if (c.FailKind == Effect::kRead)
            (c.InPatch ? patchSeam : stubSeam).FailAt(Effect::kRead, 1, ERROR_WRITE_FAULT, true);
        if (c.FailKind == Effect::kWrite) outSeam.FailAt(Effect::kWrite, 1, ERROR_DISK_FULL);
        auto stub = stubSeam.Open(dir.Path(c.Stub).c_str(), kModeRead, kShareRead);
        auto patch = patchSeam.Open(dir.Path(u"p.druv").c_str(), kModeRead, kShareRead);
        auto out = outSeam.Open(dir.Path(u"out.exe").c_str(), kModeCreate, kShareRead);
        ASSERT_TRUE(stub && patch && out);
        const druv::PackResult result =
            druv::PackProgram(*stub, *patch, *out, [&c] { return c.Stop; });
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ(result.SystemError, c.SystemError);
    }
}

// The program made in one pass is byte for byte the patch written alone and then packed, for
// images and pairs of several shapes, and the stop hook ends it in either part.
TEST(DruvMake, WritesWhatPackingTheWrittenPatchWrites) {
    const Bytes a = RandomBytes(300000, 3);
    Bytes grown = a;
    grown[7] ^= 0x55;
    grown.insert(grown.end(), 5000, 9);
    Bytes shrunk(a.begin(), a.begin() + 1000);
    shrunk[999] ^= 1;
    struct Case {
        const char* What;
        Bytes Image;
        Bytes Modified;
        bool WithCrc;
    } cases[] = {
        {"grown, with CRC32", ImageWithSlot(5000, 100), grown, true},
        {"shrunk, without CRC32", ImageWithSlot(5000, 4970), shrunk, false},
        {"equal, packed image", ImageWithSlot(3000, 10, 2000), a, true},
    };
    for (const Case& c : cases) {
        druv::WriteOptions options;
        options.WithCrc = c.WithCrc;
        options.Description = u"说明\r\n";
        options.BlockSize = 65536;
        druv::WriteStats alone;
        const Bytes patch = PatchBytes(a, c.Modified, options, &alone);
        ASSERT_FALSE(patch.empty());
        Bytes expected;
        ASSERT_EQ(druv::PackImage(c.Image, patch, &expected), druv::PackStatus::kOk);

        MemoryFile stub(c.Image);
        MemoryFile original2(a);
        MemoryFile modified2(c.Modified);
        MemoryFile out;
        druv::WriteStats stats;
        std::int64_t image = 0;
        const druv::MakeResult made =
            druv::MakeProgram(stub, original2, modified2, out, options, &stats, &image);
        ASSERT_EQ(made.Failed, druv::MakeStep::kNone) << c.What;
        ASSERT_TRUE(made) << c.What;
        EXPECT_EQ(out.Data, expected) << c.What;
        EXPECT_EQ(static_cast<std::uint64_t>(image) + stats.PatchSize, expected.size()) << c.What;
        EXPECT_EQ(stats.Records, alone.Records) << c.What;
        EXPECT_EQ(stats.ChangedBytes, alone.ChangedBytes) << c.What;
    }

    druv::WriteOptions options;
    options.BlockSize = 65536;
    const struct {
        int StopAt;
        druv::MakeStep Step;
    } stops[] = {
        {1, druv::MakeStep::kImage},  // in the image's copy
        {3, druv::MakeStep::kPatch},  // in the compare
    };
    for (const auto& c : stops) {
        int asked = 0;
        options.Stop = [&asked, &c] { return ++asked == c.StopAt; };
        MemoryFile stub(ImageWithSlot(5000, 100));
        MemoryFile original(a);
        MemoryFile modified(grown);
        MemoryFile out;
        druv::WriteStats stats;
        std::int64_t image = 0;
        const druv::MakeResult made =
            druv::MakeProgram(stub, original, modified, out, options, &stats, &image);
        EXPECT_TRUE(made.Stopped()) << "stop at " << c.StopAt;
        EXPECT_EQ(made.Failed, c.Step) << "stop at " << c.StopAt;
    }
    options.Stop = {};
    MemoryFile noSlot(RandomBytes(3000, 1));
    MemoryFile original(a);
    MemoryFile modified(grown);
    MemoryFile out;
    druv::WriteStats stats;
    std::int64_t image = 0;
    const druv::MakeResult made =
        druv::MakeProgram(noSlot, original, modified, out, options, &stats, &image);
    EXPECT_EQ(made.Failed, druv::MakeStep::kImage);
    EXPECT_EQ(made.Image.Status, druv::PackStatus::kNoSlot);
    EXPECT_EQ(druv::FileOfFailure(made), druv::MadeFile::kStub);
}

TEST(DruvMake, ReadsTheMachineOfAProgram) {
    Bytes program(0x100, 0);
    program[0] = 'M';
    program[1] = 'Z';
    program[0x3C] = 0x80;
    program[0x80] = 'P';
    program[0x81] = 'E';
    program[0x84] = 0x64;
    program[0x85] = 0x86;
    MemoryFile x64(program);
    std::uint16_t machine = 0;
    ASSERT_TRUE(druv::ProgramMachine(x64, &machine));
    EXPECT_EQ(machine, druv::kMachineX64);
    program[0x81] = 'X';
    MemoryFile notPe(program);
    EXPECT_FALSE(druv::ProgramMachine(notPe, &machine));
    MemoryFile empty;
    EXPECT_FALSE(druv::ProgramMachine(empty, &machine));
}

}  // namespace
