// CDruvPatcher: every outcome message, record semantics, and that a damaged patch leaves the target
// as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "file/velk_file.h"
#include "patch/druv_info.h"
#include "patch/druv_journal.h"
#include "patch/druv_patcher.h"
#include "patch/druv_recovery.h"
#include "platform/utf16.h"
#include "tests/memory_file.h"
#include "tests/patch_builder.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

// Fixture that drives CDruvPatcher on real files in a scratch directory, so that a test can
// compare the target byte for byte before and after. A test writes the target itself, or leaves it
// out on purpose, and then calls Apply.
class PatcherTest : public ::testing::Test {
  protected:
    // Must stay the first member: the two paths below are built from it, and members initialise in
    // declaration order.
    ScratchDir Dir;
    std::u16string PatchPath = Dir.Path(u"patch.druv");
    std::u16string TargetPath = Dir.Path(u"target.img");
    std::unique_ptr<CDruvPatcher> Patcher = std::make_unique<CDruvPatcher>();

    // Writes the patch to PatchPath and applies it at once; `base` is where the patch starts
    // within that file. The tests expect 1 for success and 0 for failure.
    int Apply(const Bytes& patch, std::int64_t base = 0) {
        WriteFileBytes(PatchPath, patch);
        // Tables of cases reuse one patcher, so the old text is cleared; otherwise a message left
        // by the previous case could satisfy the next check.
        Patcher->Message[0] = 0;
        return Patcher->Apply(PatchPath.c_str(), TargetPath.c_str(), base);
    }
    std::u16string Message() const { return Patcher->Message; }
};

TEST_F(PatcherTest, EndOnlyStreamResizesAndSucceeds) {
    WriteFileBytes(TargetPath, Bytes(10, 7));
    EXPECT_EQ(Apply(PatchBuilder().Header(20).End().Data), 1);
    EXPECT_EQ(Message(), u"补丁成功");
    Bytes expected(10, 7);
    // Growing from 10 to 20 bytes keeps the old content and fills the new tail with zeros.
    expected.resize(20, 0);
    EXPECT_EQ(ReadFileBytes(TargetPath), expected);
}

// The second record lands at 1000 + 4 = 1004. Counted from the end of the first record's two bytes
// it would land at 1006.
TEST_F(PatcherTest, DeltasCountFromThePreviousPositionNotItsEnd) {
    WriteFileBytes(TargetPath, Bytes(2000, 0));
    ASSERT_EQ(
        Apply(
            PatchBuilder().Header(2000).Advance(1000, {0xA1, 0xA2}).Advance(4, {0xB1}).End().Data),
        1);
    const Bytes out = ReadFileBytes(TargetPath);
    EXPECT_EQ(out[1000], 0xA1);
    EXPECT_EQ(out[1001], 0xA2);
    EXPECT_EQ(out[1002], 0);
    EXPECT_EQ(out[1004], 0xB1);
}

// Records apply strictly in stream order, here at 50, 10, 15 and 50 again, so a patcher must not
// sort or merge them.
TEST_F(PatcherTest, AbsolutePositionsGoBackwardsAndLaterRecordsWin) {
    WriteFileBytes(TargetPath, Bytes(100, 0));
    const Bytes patch = PatchBuilder()
                            .Header(100)
                            .Position(50, {1, 1, 1})
                            .Position(10, {2})  // backwards
                            .Advance(5, {3})    // 15: adds to the new position
                            .Position(50, {4})  // overwrites the first byte written at 50
                            .End()
                            .Data;
    ASSERT_EQ(Apply(patch), 1);
    const Bytes out = ReadFileBytes(TargetPath);
    EXPECT_EQ(out[10], 2);
    EXPECT_EQ(out[15], 3);
    // The last record is one byte long, so it replaces only the byte at 50; the 1s at 51 and 52
    // survive from the first record.
    EXPECT_EQ((Bytes(out.begin() + 50, out.begin() + 53)), (Bytes{4, 1, 1}));
}

// The result size is set before the records run and does not limit them: 500 bytes are cut to 100,
// then four bytes at 98 extend the file to 102.
TEST_F(PatcherTest, ResultSizeTruncatesAndRecordsMayReachBeyondIt) {
    WriteFileBytes(TargetPath, RandomBytes(500, 1));
    ASSERT_EQ(Apply(PatchBuilder().Header(100).Position(98, {9, 9, 9, 9}).End().Data), 1);
    Bytes expected = RandomBytes(500, 1);
    expected.resize(102);
    expected[98] = expected[99] = expected[100] = expected[101] = 9;
    EXPECT_EQ(ReadFileBytes(TargetPath), expected);
}

// Offsets inside a patch count from the patch's own start, not from the file's. The header's
// record offset of 40 therefore means 1274 here, and DescriptionHere is given the base for the
// same reason.
TEST_F(PatcherTest, PatchAtABaseOffsetInsideALargerFile) {
    const Bytes program = PatchBuilder()
                              .Raw(RandomBytes(1234, 2))  // stands in for the executable image
                              .Header(8)
                              .Advance(2, {5, 6})
                              .End()
                              .DescriptionHere(1234)
                              .Description(u"d")
                              .Data;
    WriteFileBytes(TargetPath, Bytes(8, 0));
    ASSERT_EQ(Apply(program, 1234), 1) << Utf16ToUtf8(Message());
    EXPECT_EQ(ReadFileBytes(TargetPath), (Bytes{0, 0, 5, 6, 0, 0, 0, 0}));
}

// Each failure before the record loop leaves the target exactly as it was.
TEST_F(PatcherTest, HeaderFailuresLeaveTheTargetUntouched) {
    const Bytes valid = PatchBuilder().Header(64).Advance(1, {1}).End().Data;
    // Keeps the first n bytes. Cuts at 10, 20, 26 and 30 end inside the version, the result size,
    // the CRC32 and the record offset in turn, and each has its own message.
    auto cut = [&](std::size_t n) {
        return Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
    };
    struct Case {
        const char* Name;
        Bytes Patch;
        // Zero except in two rows: -1 is refused as a number, while 10000 lies far past the 49
        // bytes of `valid`, so no version can be read there.
        std::int64_t Base;
        std::u16string Message;
    } const cases[] = {
        {"negative base", valid, -1, u"基础地址不能小于0"},
        {"version cut", cut(10), 0, u"非法的DRUV补丁文件"},
        {"not DRUV", PatchBuilder().Header(64, 0, 40, 0, "VELK-PATCHx").End().Data, 0,
         u"非法的DRUV补丁文件"},
        {"old version", PatchBuilder().Header(64, 0, 40, 0, "VELK-PATCH2.0").End().Data, 0,
         u"暂不支持老版本的DRUV补丁文件"},
        {"unknown version", PatchBuilder().Header(64, 0, 40, 0, "VELK-PATCH3.1").End().Data, 0,
         u"未知版本的DRUV补丁文件"},
        {"result size cut", cut(20), 0, u"补丁文件已损坏(1)"},
        {"crc cut", cut(26), 0, u"补丁文件已损坏(2)"},
        {"record offset cut", cut(30), 0, u"补丁文件已损坏(3)"},
        {"record offset 39", PatchBuilder().Header(64, 0, 39).End().Data, 0, u"补丁文件已损坏(4)"},
        {"record offset at the end", PatchBuilder().Header(64, 0, 41).End().Data, 0,
         u"补丁文件已损坏(4)"},
        {"base beyond the end", valid, 10000, u"非法的DRUV补丁文件"},
        {"negative result size", PatchBuilder().Header(INT64_MIN).End().Data, 0,
         u"改变文件大小失败,可能是磁盘容量不足"},
    };
    // 300 bytes differ from the 64 that the headers ask for, so a resize done too early would show
    // as well as a changed byte.
    const Bytes original = RandomBytes(300, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(TargetPath, original);
        EXPECT_EQ(Apply(c.Patch, c.Base), 0);
        EXPECT_EQ(Message(), c.Message);
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
    }
}

// Loading the information tolerates a record offset of 120 in a patch of 41 bytes, so a successful
// Load does not mean that the patch can be applied. Apply has to check the offset itself, before
// it resizes the 5-byte target to 64.
TEST_F(PatcherTest, RecordStreamPastThePatchPassesLoadButNotApply) {
    Bytes program(100, 0xEE);
    PutBytes(program, PatchBuilder().Header(64, 0, 120).End().Data);  // stream at 220 of 141 bytes
    WriteFileBytes(PatchPath, program);
    auto info = std::make_unique<CWD_DruvInfo>();
    EXPECT_NE(info->Load(PatchPath.c_str(), 100), 0);
    WriteFileBytes(TargetPath, Bytes(5, 5));
    EXPECT_EQ(Apply(program, 100), 0);
    EXPECT_EQ(Message(), u"补丁文件已损坏(4)");
    EXPECT_EQ(ReadFileBytes(TargetPath), Bytes(5, 5));
}

TEST_F(PatcherTest, MissingFilesAreReportedTargetFirst) {
    // The target is opened before the header is read, so its failure wins over a bad header.
    EXPECT_EQ(Apply(Bytes{'n', 'o', 'p', 'e'}), 0);
    EXPECT_EQ(Message(), u"目标文件打开失败");
    EXPECT_FALSE(FileExists(TargetPath)) << "the target is never created";

    WriteFileBytes(TargetPath, Bytes(4, 0));
    const std::u16string missing = Dir.Path(u"missing.druv");
    // Calls the patcher directly because the fixture's Apply would first write a patch file.
    EXPECT_EQ(Patcher->Apply(missing.c_str(), TargetPath.c_str(), 0), 0);
    EXPECT_EQ(std::u16string(Patcher->Message), u"补丁文件打开失败");
}

// The safe apply meets failures beyond the applier's fixed texts (a journal left by another run)
// and puts the original back after a failed flush; the message still names the failure: the
// step's own text where there is one, the line its failure texts share where there is not.
TEST_F(PatcherTest, FailuresBeyondItsTextsStillLeaveAMessage) {
    const Bytes original(10, 7);
    const Bytes patch = PatchBuilder().Header(20).Position(3, {1, 2}).End().Data;
    const std::u16string journal = druv::JournalPathFor(TargetPath.c_str());
    WriteFileBytes(TargetPath, original);
    WriteFileBytes(journal, Bytes{1, 2, 3});
    EXPECT_EQ(Apply(patch), 0);
    EXPECT_EQ(Message(), u"打补丁失败");
    EXPECT_EQ(ReadFileBytes(TargetPath), original);
    RemoveFile(journal);

    // The target's flush, once every record is in.
    CScriptedFiles seam;
    seam.FailAt(CallOn(Effect::kFlush, TargetPath), ERROR_DISK_FULL);
    Patcher->Files = &seam;
    EXPECT_EQ(Apply(patch), 0);
    EXPECT_EQ(Message(), u"打补丁失败\n写数据失败失败");
    EXPECT_EQ(Patcher->SystemError, ERROR_DISK_FULL);
    EXPECT_EQ(ReadFileBytes(TargetPath), original);
    EXPECT_FALSE(FileExists(journal));
}

// A damaged record stream is refused before the first change: size and bytes stay as they were.
TEST_F(PatcherTest, DamagedRecordStreamsLeaveTheTargetUntouched) {
    // Each stream starts with a valid record and a header asking for 4096 bytes. A patcher that
    // resized or wrote before checking the whole stream would leave traces in the 1000-byte
    // target.
    const auto head = [] { return PatchBuilder().Header(4096).Advance(10, {1, 2, 3}); };
    // Drops the last n bytes to end a stream inside a chosen field. An advance record is opcode 1,
    // delta 4, length 2, then data: with one data byte that is 8 bytes, so dropping 5 leaves two
    // delta bytes and dropping 2 leaves one length byte. A position record has 8 bytes in place of
    // the delta, so dropping 6 of its 12 leaves five of them.
    auto cutTail = [](Bytes b, std::size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    struct Case {
        const char* Name;
        Bytes Patch;
        std::u16string Message;
    } const cases[] = {
        {"no end opcode", head().Data, u"打补丁失败\n补丁文件已损坏(5)"},
        {"delta cut", cutTail(head().Advance(7, {1}).Data, 5), u"打补丁失败\n补丁文件已损坏(6.1)"},
        {"position cut", cutTail(head().Position(7, {1}).Data, 6),
         u"打补丁失败\n补丁文件已损坏(6.2)"},
        {"opcode 0", head().Raw({0}).End().Data, u"非法的DRUV补丁文件(2)"},
        {"opcode 3", head().Raw({3}).End().Data, u"非法的DRUV补丁文件(2)"},
        {"length cut", cutTail(head().Advance(7, {1}).Data, 2), u"打补丁失败\n补丁文件已损坏(7)"},
        {"length 0", head().Advance(7, {}).End().Data, u"打补丁失败\n补丁文件已损坏(8)"},
        {"data cut", cutTail(head().Advance(7, {1, 2, 3, 4}).Data, 2),
         u"打补丁失败\n补丁文件已损坏(8)"},
        {"position 2^63", head().Position(0x8000000000000000ull, {1}).End().Data,
         u"打补丁失败\n设置ROM文件位置失败"},
        {"delta wraps past 2^63",
         head().Position(0x7FFFFFFFFFFFFFFFull, {1}).Advance(1, {2}).End().Data,
         u"打补丁失败\n设置ROM文件位置失败"},
    };
    const Bytes original = RandomBytes(1000, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(TargetPath, original);
        EXPECT_EQ(Apply(c.Patch), 0);
        EXPECT_EQ(Message(), c.Message);
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
    }
}

// Guards the 64-bit arithmetic. The records land at 4 GiB + 7 and, after a delta of 0xFFFFFFFF, at
// 8 GiB + 6. Cut to 32 bits these would be 7 and 6, and a delta read as signed would step back by
// one.
TEST_F(PatcherTest, PositionsBeyond4GiB) {
    const std::int64_t size = (9LL << 30) + 3;
    MakeSizedFile(TargetPath, 16);
    const std::uint64_t farPosition = (4ULL << 30) + 7;
    ASSERT_EQ(Apply(PatchBuilder()
                        .Header(size)
                        .Position(farPosition, {0xC1})
                        .Advance(0xFFFFFFFFu, {0xC2})
                        .End()
                        .Data),
              1);
    EXPECT_EQ(FileSizeOf(TargetPath), size);
    // Only the two patched bytes are read back, since loading the whole file would take 9 GiB of
    // memory.
    CVELK_File target;
    ASSERT_TRUE(target.Open(TargetPath.c_str(), kModeRead, kShareRead));
    unsigned char b = 0;
    ASSERT_TRUE(target.Seek(static_cast<std::int64_t>(farPosition)));
    ASSERT_EQ(target.Read(&b, 1), 1u);
    EXPECT_EQ(b, 0xC1);
    ASSERT_TRUE(target.Seek(static_cast<std::int64_t>(farPosition + 0xFFFFFFFFu)));
    ASSERT_EQ(target.Read(&b, 1), 1u);
    EXPECT_EQ(b, 0xC2);
}

// ApplyRecords takes a bare record stream without a header. The bytes after the end opcode are no
// valid opcodes, so success also shows that reading stops at the end opcode.
TEST(ApplyRecordsTest, WorksOnAnyFileImplementationWithOneSeekAndWritePerRecord) {
    MemoryFile patch(
        PatchBuilder().Advance(2, {7, 8}).Position(0, {9}).End().Raw({0xDE, 0xAD}).Data);
    MemoryFile target(Bytes(6, 0));
    auto patcher = std::make_unique<CDruvPatcher>();
    patcher->Message[0] = 0;
    EXPECT_EQ(patcher->ApplyRecords(patch, target), 1);
    EXPECT_EQ(patcher->Message[0], 0) << "success sets no message";
    EXPECT_EQ(target.Data, (Bytes{9, 0, 7, 8, 0, 0}));
    EXPECT_EQ(target.Seeks, 2);
    EXPECT_EQ(target.Writes, 2);
}

// Unlike Apply, ApplyRecords called alone does not check the stream first: records before the
// faulty one stay written, as TargetAfter shows with the 5 left in place.
TEST(ApplyRecordsTest, TheLoopStillReportsFailuresItMeets) {
    struct Case {
        const char* Name;
        Bytes Stream;
        bool RefuseWrites;
        std::u16string Message;
        Bytes TargetAfter;
    } const cases[] = {
        {"short write", PatchBuilder().Advance(0, {1, 2}).End().Data, true,
         u"打补丁失败\n写数据失败失败", Bytes(4, 0)},
        {"unseekable after a record",
         PatchBuilder().Advance(1, {5}).Position(1ull << 63, {6}).End().Data, false,
         u"打补丁失败\n设置ROM文件位置失败", Bytes{0, 5, 0, 0}},
        {"bad opcode after a record", PatchBuilder().Advance(3, {5}).Raw({4}).Data, false,
         u"非法的DRUV补丁文件(2)", Bytes{0, 0, 0, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryFile patch(c.Stream);
        MemoryFile target(Bytes(4, 0));
        // Makes the target turn down writes, so a well-formed stream still fails at its first
        // record.
        target.RefuseWrites = c.RefuseWrites;
        auto patcher = std::make_unique<CDruvPatcher>();
        EXPECT_EQ(patcher->ApplyRecords(patch, target), 0);
        EXPECT_EQ(std::u16string(patcher->Message), c.Message);
        if (!c.RefuseWrites) {
            EXPECT_EQ(target.Data, c.TargetAfter);
        }
    }
}

// A read of the stream that the system fails is named by the step's text alone: the loop has
// never given its callers a system code for a record it could not read.
TEST(ApplyRecordsTest, AFailedReadIsTheStepsTextWithoutACode) {
    MemoryFile patch(PatchBuilder().Advance(0, {1, 2}).End().Data);
    patch.FailReads = true;
    patch.FailError = ERROR_WRITE_FAULT;  // this system's EIO
    MemoryFile target(Bytes(4, 0));
    auto patcher = std::make_unique<CDruvPatcher>();
    EXPECT_EQ(patcher->ApplyRecords(patch, target), 0);
    EXPECT_EQ(std::u16string(patcher->Message), u"打补丁失败\n补丁文件已损坏(5)");
    EXPECT_EQ(patcher->SystemError, 0u);
    EXPECT_EQ(target.Data, Bytes(4, 0));
}

TEST(ApplyRecordsTest, ReportsProgressThroughThePatch) {
    PatchBuilder stream;
    const unsigned records = 3 * CDruvPatcher::kProgressRecords;
    // One data byte makes each record 8 bytes, which turns a record count into a stream position
    // by multiplication. The data values wrap at 256 and do not matter.
    for (unsigned i = 0; i < records; ++i) stream.Advance(1, {static_cast<unsigned char>(i)});
    MemoryFile patch(stream.End().Data);
    MemoryFile target;
    auto patcher = std::make_unique<CDruvPatcher>();
    std::vector<std::int64_t> positions;
    patcher->ProgressContext = &positions;
    // The lambda captures nothing and reaches the vector only through the context pointer, which
    // the patcher hands back with each report.
    patcher->Progress = [](void* context, std::int64_t position) {
        static_cast<std::vector<std::int64_t>*>(context)->push_back(position);
    };
    ASSERT_EQ(patcher->ApplyRecords(patch, target), 1);
    // After every 4,096th record read: 8 bytes a record, so at 4095 * 8, 8191 * 8, 12287 * 8.
    EXPECT_EQ(positions, (std::vector<std::int64_t>{4095 * 8, 8191 * 8, 12287 * 8}));
}

// The format's %s takes a UTF-16 string here. Text that is too long is cut, not refused.
TEST(SetMessageTest, FormatsAndCutsAt1023Units) {
    auto patcher = std::make_unique<CDruvPatcher>();
    patcher->SetMessage(u"%s(%d)", u"补丁", 42);
    EXPECT_EQ(std::u16string(patcher->Message), u"补丁(42)");
    const std::u16string longText(2000, u'x');
    patcher->SetMessage(longText.c_str());
    // Building the string stops at the first zero unit, so equality also proves that the cut
    // message is still terminated.
    EXPECT_EQ(std::u16string(patcher->Message), longText.substr(0, 1023));
}

}  // namespace
