// CVELK_File on real files: modes, share codes, positions beyond 4 GiB, WriteString and GetCRC32
// chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/velk_file.h"
#include "platform/utf16.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"
#ifndef _WIN32
#include "platform/posix_win_counters.h"
#endif

namespace {

std::uint32_t Crc(const Bytes& b) {
    CCrc32 crc;
    crc.Update(b.data(), b.size());
    return crc.Value();
}

// A linear map of the 32-bit register over GF(2), as the images of its 32 unit vectors.
using Gf2Matrix = std::array<std::uint32_t, 32>;

std::uint32_t Times(const Gf2Matrix& m, std::uint32_t v) {
    std::uint32_t out = 0;
    for (int bit = 0; v != 0; ++bit, v >>= 1) {
        if ((v & 1) != 0) out ^= m[bit];
    }
    return out;
}

Gf2Matrix Times(const Gf2Matrix& a, const Gf2Matrix& b) {  // a after b
    Gf2Matrix out{};
    for (int bit = 0; bit < 32; ++bit) out[bit] = Times(a, b[bit]);
    return out;
}

// The CRC-32 of `count` zero bytes without feeding them: one zero byte moves the register by a
// linear map (eight shifts of the reflected polynomial), and its count-th power is built by
// squaring. Independent of the kernels and of the tables CCrc32 uses.
std::uint32_t Crc32OfZeros(std::uint64_t count) {
    Gf2Matrix byte{};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t reg = std::uint32_t{1} << bit;
        for (int shift = 0; shift < 8; ++shift)
            reg = (reg >> 1) ^ ((reg & 1) != 0 ? 0xEDB88320u : 0);
        byte[bit] = reg;
    }
    std::uint32_t reg = 0xFFFFFFFFu;
    for (Gf2Matrix power = byte; count != 0; count >>= 1, power = Times(power, power)) {
        if ((count & 1) != 0) reg = Times(power, reg);
    }
    return reg ^ 0xFFFFFFFFu;
}

class VelkFileTest : public ::testing::Test {
  protected:
    ScratchDir Dir;
    std::u16string Path = Dir.Path(u"file.bin");
};

TEST_F(VelkFileTest, ModesSetAccessPositionAndCreation) {
    struct Case {
        int Mode;
        bool Exists;
        bool Opens;
        bool CanRead, CanWrite;
        std::int64_t SizeAfter;  // -1: no file afterwards
        std::int64_t Position;   // Tell() after the open
    } const cases[] = {
        {.Mode = 1,
         .Exists = true,
         .Opens = true,
         .CanRead = true,
         .CanWrite = false,
         .SizeAfter = 10,
         .Position = 0},
        {.Mode = 2,
         .Exists = true,
         .Opens = true,
         .CanRead = false,
         .CanWrite = true,
         .SizeAfter = 10,
         .Position = 0},
        {.Mode = 3,
         .Exists = true,
         .Opens = true,
         .CanRead = true,
         .CanWrite = true,
         .SizeAfter = 10,
         .Position = 0},
        {.Mode = 4,
         .Exists = true,
         .Opens = true,
         .CanRead = false,
         .CanWrite = true,
         .SizeAfter = 0,
         .Position = 0},
        {.Mode = 9,
         .Exists = true,
         .Opens = true,
         .CanRead = true,
         .CanWrite = true,
         .SizeAfter = 10,
         .Position = 10},
        {.Mode = 1,
         .Exists = false,
         .Opens = false,
         .CanRead = true,
         .CanWrite = false,
         .SizeAfter = -1,
         .Position = -1},
        {.Mode = 2,
         .Exists = false,
         .Opens = false,
         .CanRead = false,
         .CanWrite = true,
         .SizeAfter = -1,
         .Position = -1},
        {.Mode = 3,
         .Exists = false,
         .Opens = false,
         .CanRead = true,
         .CanWrite = true,
         .SizeAfter = -1,
         .Position = -1},
        {.Mode = 4,
         .Exists = false,
         .Opens = true,
         .CanRead = false,
         .CanWrite = true,
         .SizeAfter = 0,
         .Position = 0},
        {.Mode = 9,
         .Exists = false,
         .Opens = true,
         .CanRead = true,
         .CanWrite = true,
         .SizeAfter = 0,
         .Position = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.Mode << (c.Exists ? " existing" : " missing"));
        RemoveFile(Path);
        if (c.Exists) WriteFileBytes(Path, Bytes(10, 1));
        CVELK_File f;
        EXPECT_EQ(f.Open(Path.c_str(), c.Mode, kShareRead), c.Opens);
        EXPECT_EQ(f.IsOpen(), c.Opens);
        // The access mask is set before the open is tried, so it shows after a failure too.
        EXPECT_EQ(f.CanRead(), c.CanRead);
        EXPECT_EQ(f.CanWrite(), c.CanWrite);
        EXPECT_EQ(f.Tell(), c.Position);
        f.Close();
        EXPECT_FALSE(f.CanRead() || f.CanWrite());
        EXPECT_EQ(FileExists(Path) ? FileSizeOf(Path) : -1, c.SizeAfter);
    }
}

TEST_F(VelkFileTest, RefusedModesCloseWhatWasOpen) {
    WriteFileBytes(Path, Bytes(10, 1));
    for (int mode : {0, 5, 6, 7, 8, 10, 11, 99, -1}) {
        SCOPED_TRACE(mode);
        CVELK_File f;
        ASSERT_TRUE(f.Open(Path.c_str(), kModeRead, kShareRead));
        EXPECT_FALSE(f.Open(Path.c_str(), mode, kShareRead));
        EXPECT_FALSE(f.IsOpen());
        EXPECT_FALSE(f.CanRead() || f.CanWrite());
    }
}

TEST_F(VelkFileTest, ShareCodesDecideWhatOthersMayDo) {
    WriteFileBytes(Path, Bytes(10, 1));
    struct Case {
        int Share;
        bool OthersRead, OthersWrite;
    } const cases[] = {{1, true, true},   {2, false, true},  {3, true, false}, {100, true, false},
                       {0, false, false}, {4, false, false}, {5, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Share);
        CVELK_File holder;
        // The holder reads and writes, so a second opener must allow both to get in.
        ASSERT_TRUE(holder.Open(Path.c_str(), kModeReadWrite, c.Share));
        CVELK_File reader;
        EXPECT_EQ(reader.Open(Path.c_str(), kModeRead, kShareReadWrite), c.OthersRead);
        reader.Close();
        CVELK_File writer;
        EXPECT_EQ(writer.Open(Path.c_str(), kModeWrite, kShareReadWrite), c.OthersWrite);
    }
}

TEST_F(VelkFileTest, ClosedObjectRefusesEverythingQuietly) {
    CVELK_File f;
    unsigned char b[4] = {};
    EXPECT_EQ(f.Read(b, 4), 0u);
    EXPECT_EQ(f.Write(b, 4), 0u);
    EXPECT_EQ(f.GetFileSize(), -1);
    EXPECT_EQ(f.Tell(), -1);
    EXPECT_FALSE(f.Seek(0));
    EXPECT_FALSE(f.SetFileSize(0));
    EXPECT_EQ(f.GetCRC32(), 0u);
    EXPECT_FALSE(f.IsOpen());
    f.Close();
    EXPECT_FALSE(f.WriteString(nullptr));
    EXPECT_TRUE(f.WriteString(u"")) << "0 bytes asked, 0 reported";
}

TEST_F(VelkFileTest, SeekAndSizeBeyond4GiB) {
    CVELK_File f;
    ASSERT_TRUE(f.Open(Path.c_str(), kModeAppendCreate, kShareRead));
    const std::int64_t big = (6LL << 30) + 5;
    ASSERT_TRUE(f.SetFileSize(big));
    EXPECT_EQ(f.GetFileSize(), big);
    EXPECT_EQ(f.Tell(), big);
    ASSERT_TRUE(f.Seek(big - 2));
    EXPECT_FALSE(f.Seek(-1));
    EXPECT_EQ(f.Tell(), big - 2) << "a refused seek does not move";
    EXPECT_EQ(f.Write("xy", 2), 2u);
    EXPECT_TRUE(f.Seek(big + 100)) << "beyond the end is accepted";
    ASSERT_TRUE(f.SetFileSize(3));
    EXPECT_EQ(f.GetFileSize(), 3);
    EXPECT_EQ(f.Tell(), 3);
}

TEST_F(VelkFileTest, WriteStringWritesUnitsLowByteFirst) {
    CVELK_File f;
    ASSERT_TRUE(f.Open(Path.c_str(), kModeCreate, kShareRead));
    EXPECT_TRUE(f.WriteString(u"A补"));
    EXPECT_TRUE(f.WriteString(u""));
    f.Close();
    EXPECT_EQ(ReadFileBytes(Path), (Bytes{0x41, 0x00, 0x65, 0x88}));
    ASSERT_TRUE(f.Open(Path.c_str(), kModeRead, kShareRead));
    EXPECT_FALSE(f.WriteString(u"x")) << "no write access";
}

TEST_F(VelkFileTest, Crc32ReadsInChunksAndRestoresThePosition) {
    // The register runs on across reads: chunk boundaries leave no trace in the result.
    constexpr std::size_t kChunk = CVELK_File::kCrcChunk;
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 3}) {
        SCOPED_TRACE(size);
        const Bytes data = RandomBytes(size, static_cast<std::uint32_t>(size));
        WriteFileBytes(Path, data);
        CVELK_File f;
        ASSERT_TRUE(f.Open(Path.c_str(), kModeRead, kShareRead));
        if (size > 0) {
            ASSERT_TRUE(f.Seek(static_cast<std::int64_t>(size / 2)));
        }
#ifndef _WIN32
        PosixWinCalls().ReadFile = 0;
#endif
        EXPECT_EQ(f.GetCRC32(), Crc(data));
        EXPECT_EQ(f.Tell(), static_cast<std::int64_t>(size / 2));
#ifndef _WIN32
        // One read per 32 MiB chunk: exactly 1 for 0x2000000 bytes, 2 for one byte more.
        EXPECT_EQ(PosixWinCalls().ReadFile,
                  static_cast<int>((size + CVELK_File::kCrcChunk - 1) / CVELK_File::kCrcChunk));
#endif
    }
}

TEST_F(VelkFileTest, Crc32FailsWithoutReadAccess) {
    WriteFileBytes(Path, Bytes(100, 9));
    CVELK_File f;
    ASSERT_TRUE(f.Open(Path.c_str(), kModeWrite, kShareRead));
    ASSERT_TRUE(f.Seek(7));
    EXPECT_EQ(f.GetCRC32(), 0u);
    EXPECT_EQ(f.Tell(), 7);
    ASSERT_TRUE(f.Open(Path.c_str(), kModeCreate, kShareRead));
    EXPECT_EQ(f.GetCRC32(), 0u) << "empty after mode 4";
}

TEST_F(VelkFileTest, Crc32OfASparseFileBeyond4GiB) {
    // The reference is worked out, not fed: under the 32-bit emulator feeding 4 GiB of zeros
    // takes as long as the file layer's own read of them. Where feeding is cheap, both agree.
    for (const std::uint64_t n : {0ULL, 1ULL, 3ULL, 4ULL, 1000ULL, (1ULL << 20) + 3}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Crc32OfZeros(n), Crc(Bytes(static_cast<std::size_t>(n), 0)));
    }
    const std::int64_t size = (4LL << 30) + 3;
    MakeSizedFile(Path, size);
    CVELK_File f;
    ASSERT_TRUE(f.Open(Path.c_str(), kModeRead, kShareRead));
    EXPECT_EQ(f.GetCRC32(), Crc32OfZeros(static_cast<std::uint64_t>(size)));
}

// A sum over part of a file ends whole, stopped or unread, each told by its status: a stop is
// never a system error, and a read that fails with the system's "aborted" code is still a read
// that failed. The CRC32 is given only for a whole sum.
TEST_F(VelkFileTest, RangeSumTellsAStopFromAFailedRead) {
    const Bytes data = RandomBytes(10000, 5);
    WriteFileBytes(Path, data);
    constexpr std::uint32_t kUntouched = 0x5A5A5A5Au;
    struct Case {
        const char* Name;
        std::int64_t Begin, End;
        int FailRead;        // the read that fails (0: none)
        DWORD ReadError;     // with this code
        int StopAfterTicks;  // the progress callback says stop at this tick (0: never)
        SumStatus Status;
        DWORD SystemError;
    };
    const Case cases[] = {
        {.Name = "whole",
         .Begin = 100,
         .End = 9000,
         .FailRead = 0,
         .ReadError = 0,
         .StopAfterTicks = 0,
         .Status = SumStatus::kOk,
         .SystemError = 0},
        {.Name = "stopped",
         .Begin = 0,
         .End = 10000,
         .FailRead = 0,
         .ReadError = 0,
         .StopAfterTicks = 2,
         .Status = SumStatus::kStopped,
         .SystemError = 0},
        {.Name = "read fails",
         .Begin = 0,
         .End = 10000,
         .FailRead = 3,
         .ReadError = ERROR_WRITE_FAULT,
         .StopAfterTicks = 0,
         .Status = SumStatus::kNotRead,
         .SystemError = ERROR_WRITE_FAULT},
        {.Name = "read aborted by the system",
         .Begin = 0,
         .End = 10000,
         .FailRead = 1,
         .ReadError = ERROR_OPERATION_ABORTED,
         .StopAfterTicks = 0,
         .Status = SumStatus::kNotRead,
         .SystemError = ERROR_OPERATION_ABORTED},
        {.Name = "past the end",
         .Begin = 9000,
         .End = 10001,
         .FailRead = 0,
         .ReadError = 0,
         .StopAfterTicks = 0,
         .Status = SumStatus::kNotRead,
         .SystemError = ERROR_HANDLE_EOF},
        {.Name = "no range",
         .Begin = 50,
         .End = 40,
         .FailRead = 0,
         .ReadError = 0,
         .StopAfterTicks = 0,
         .Status = SumStatus::kNotRead,
         .SystemError = ERROR_NEGATIVE_SEEK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CScriptedFiles seam;
        if (c.FailRead != 0) seam.FailAt(Effect::kRead, c.FailRead, c.ReadError);
        std::unique_ptr<CVELK_IFile> file = seam.Open(Path.c_str(), kModeRead, kShareRead);
        ASSERT_TRUE(file);
        struct Stopper {
            int Ticks = 0;
            int StopAt = 0;
        } stopper{0, c.StopAfterTicks};
        std::uint32_t crc = kUntouched;
        const SumResult sum = RangeCrc32(
            *file, c.Begin, c.End, &crc,
            [](void* context, std::uint64_t) {
                auto* s = static_cast<Stopper*>(context);
                return ++s->Ticks != s->StopAt;
            },
            &stopper, 1000);
        EXPECT_EQ(sum.Status, c.Status);
        EXPECT_EQ(sum.SystemError, c.SystemError);
        EXPECT_EQ(static_cast<bool>(sum), c.Status == SumStatus::kOk);
        if (c.Status == SumStatus::kOk) {
            EXPECT_EQ(crc, Crc(Bytes(data.begin() + c.Begin, data.begin() + c.End)));
        } else {
            EXPECT_EQ(crc, kUntouched);
        }
        if (c.StopAfterTicks != 0) {
            EXPECT_EQ(stopper.Ticks, c.StopAfterTicks) << "no read after the stop";
            EXPECT_EQ(seam.Calls(Effect::kRead), c.StopAfterTicks);
        }
    }
}

// Positioned transfers on a real handle (an OVERLAPPED offset): whatever the current position,
// short at the end, nothing at or past it, writes past the end leave zeros, offsets beyond 4 GiB.
TEST_F(VelkFileTest, PositionedReadsAndWrites) {
    const Bytes original = RandomBytes(100, 21);
    WriteFileBytes(Path, original);
    CVELK_File f;
    ASSERT_TRUE(f.Open(Path.c_str(), kModeReadWrite, kShareRead));
    ASSERT_TRUE(f.Seek(3));
    struct Case {
        std::int64_t Offset;
        std::uint32_t Count;
        std::uint32_t Delivered;
    } const reads[] = {{0, 10, 10},  {90, 10, 10}, {95, 10, 5}, {100, 10, 0},
                       {250, 10, 0}, {-1, 10, 0},  {50, 0, 0}};
    for (const Case& c : reads) {
        SCOPED_TRACE(testing::Message() << "read at " << c.Offset << " of " << c.Count);
        Bytes got(c.Count + 1, 0xEE);
#ifndef _WIN32
        PosixWinCalls() = {};
#endif
        EXPECT_EQ(f.ReadAt(c.Offset, got.data(), c.Count), c.Delivered);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.Delivered),
                  Bytes(original.begin() + (c.Offset < 0 ? 0 : c.Offset),
                        original.begin() + (c.Offset < 0 ? 0 : c.Offset) + c.Delivered));
#ifndef _WIN32
        EXPECT_EQ(PosixWinCalls().ReadFile, c.Offset < 0 ? 0 : 1) << "one call, none refused";
        EXPECT_EQ(PosixWinCalls().SetFilePointer, 0);
#endif
    }
    const Bytes bytes = {1, 2, 3};
    EXPECT_EQ(f.WriteAt(-5, bytes.data(), 3), 0u);
    EXPECT_EQ(f.WriteAt(10, bytes.data(), 3), 3u);
    EXPECT_EQ(f.WriteAt(120, bytes.data(), 3), 3u);
    const std::int64_t high = (4LL << 30) + 5;  // needs the high half of the offset
    EXPECT_EQ(f.WriteAt(high, bytes.data(), 3), 3u);
    EXPECT_EQ(f.GetFileSize(), high + 3);
    Bytes got(3, 0);
    EXPECT_EQ(f.ReadAt(high, got.data(), 3), 3u);
    EXPECT_EQ(got, bytes);
    ASSERT_TRUE(f.SetFileSize(123));
    f.Close();
    Bytes expected = original;
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 10);
    expected.resize(120, 0);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(ReadFileBytes(Path), expected);
    EXPECT_EQ(f.ReadAt(0, got.data(), 3), 0u) << "closed";
    EXPECT_EQ(f.WriteAt(0, bytes.data(), 3), 0u) << "closed";
}

#ifndef _WIN32
// Retry rules, seen through the stand-in's call counts (real 8.3 names are met under Wine).
TEST_F(VelkFileTest, RetryOnlyAfterFileNotFound) {
    struct Case {
        const char* Name;
        std::u16string Path;
        int Mode;
        int CreateFileCalls;
    } const cases[] = {
        // ERROR_FILE_NOT_FOUND: MakeShortPath fails on the missing file; no second CreateFileW.
        {"missing file", Dir.Path(u"missing.bin"), kModeRead, 1},
        // ERROR_PATH_NOT_FOUND: no retry at all.
        {"missing folder", Dir.Path(u"no folder\\x.bin"), kModeAppendCreate, 1},
        // A folder cannot be opened as a file: access denied, no retry.
        {"folder", Dir.Path(), kModeRead, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PosixWinCalls() = {};
        CVELK_File f;
        EXPECT_FALSE(f.Open(c.Path.c_str(), c.Mode, kShareRead));
        EXPECT_EQ(PosixWinCalls().CreateFile, c.CreateFileCalls);
    }
    PosixWinCalls() = {};
    CVELK_File f;
    EXPECT_FALSE(f.Open(Dir.Path(u"missing.bin").c_str(), kModeRead, kShareRead));
    EXPECT_GT(PosixWinCalls().GetShortPathName, 0) << "the file-not-found case builds a short path";
}
#endif

// The seam's queries: free space on the volume of a file or a folder, and the removal of a held
// file that stays away from a file put at its name meanwhile.
TEST(FileEffects, FreeSpaceAndRemovalOfAHeldFileByItsName) {
    ScratchDir dir;
    CFileEffects& files = SystemFileEffects();
    const std::u16string path = dir.Path(u"held.bin");
    WriteFileBytes(path, Bytes(10, 1));
    for (const std::u16string& where : {path, dir.Path(u".")}) {
        std::uint64_t free = 0;
        EXPECT_TRUE(files.FreeSpace(where.c_str(), &free)) << Utf16ToUtf8(where);
        EXPECT_GT(free, 0u);
    }
    std::uint64_t none = 0;
    EXPECT_FALSE(files.FreeSpace(dir.Path(u"no\\such\\folder").c_str(), &none));

    // Another file moved onto the name: it stays, and the held file's name is refused.
    auto held = files.Open(path.c_str(), kModeRead, kShareReadDelete);
    ASSERT_TRUE(held);
    WriteFileBytes(dir.Path(u"other.bin"), Bytes(3, 2));
    if (files.Rename(dir.Path(u"other.bin").c_str(), path.c_str())) {
        EXPECT_FALSE(files.RemoveHeld(*held, path.c_str()));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(ReadFileBytes(path), Bytes(3, 2));
    } else {
#ifdef _WIN32
        // Wine refuses to replace a name whose file is held, even shared for deletion.
        held->Close();
#else
        ADD_FAILURE() << "a held file's name could not be replaced";
#endif
    }
    // The name still reaching the held file: removed.
    auto again = files.Open(path.c_str(), kModeRead, kShareRead);
    ASSERT_TRUE(again);
    EXPECT_TRUE(files.RemoveHeld(*again, path.c_str()));
    EXPECT_FALSE(FileExists(path));
}

}  // namespace
