// The span writer against the plain record loop (one seek and one write per record): the same
// bytes for every stream shape, the same outcome for failures inside a span, and the calls saved.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file/velk_file.h"
#include "patch/druv_patcher.h"
#include "patch/druv_spans.h"
#include "tests/memory_file.h"
#include "tests/patch_builder.h"
#include "tests/test_util.h"
#ifndef _WIN32
#include "platform/posix_win_counters.h"
#endif

namespace {

using druv::SpanStatus;
using druv::SpanWriter;

struct Rec {
    std::uint64_t Position;
    Bytes Data;
};
using Stream = std::vector<Rec>;

// A record of `length` bytes whose content tells records apart.
Rec R(std::uint64_t position, std::size_t length) {
    static std::uint32_t seed = 100;
    return {position, RandomBytes(length, ++seed)};
}

// What the applier did before spans: each record on its own, a seek then a write.
SpanStatus PlainLoop(CVELK_IFile& target, const Stream& stream) {
    for (const Rec& r : stream) {
        if (!target.Seek(static_cast<std::int64_t>(r.Position))) return SpanStatus::kUnseekable;
        const auto n = static_cast<std::uint32_t>(r.Data.size());
        if (target.Write(r.Data.data(), n) != n) return SpanStatus::kWriteFailed;
    }
    return SpanStatus::kOk;
}

// The writer's two ways: its writes on the caller's thread, or posted to a thread of their own
// (as the applier runs it), which must leave the same bytes, calls and outcomes.
enum class Writes { kInline, kPosted };
constexpr Writes kBothWays[] = {Writes::kInline, Writes::kPosted};
const char* Named(Writes way) {
    return way == Writes::kPosted ? "posted writes" : "inline writes";
}

SpanStatus Spans(CVELK_IFile& target, const Stream& stream, Writes way = Writes::kInline,
                 std::uint32_t capacity = SpanWriter::kDefaultCapacity,
                 std::uint32_t gapLimit = SpanWriter::kGapLimit) {
    SpanWriter writer(target, capacity, gapLimit);
    if (way == Writes::kPosted) writer.PostWrites(druv::MakeSpanPost);
    for (const Rec& r : stream) {
        const SpanStatus status =
            writer.Add(r.Position, r.Data.data(), static_cast<std::uint16_t>(r.Data.size())).Status;
        if (status != SpanStatus::kOk) return status;
    }
    return writer.Flush().Status;
}

Bytes Reference(const Bytes& original, const Stream& stream) {
    MemoryFile file(original);
    EXPECT_EQ(PlainLoop(file, stream), SpanStatus::kOk);
    return file.Data;
}

struct Shape {
    const char* Name;
    std::size_t Size;  // of the target before the records
    Stream Records;
    int Writes;  // positioned writes with the default capacity and gap limit
    int Reads;   // positioned reads of gaps
};

std::vector<Shape> Shapes() {
    std::vector<Shape> shapes = {
        {"no records", 100, {}, 0, 0},
        {"lone record", 100, {R(10, 5)}, 1, 0},
        {"records that touch", 100, {R(10, 5), R(15, 3), R(18, 1)}, 1, 0},
        {"gap of one byte", 100, {R(10, 5), R(16, 3)}, 1, 1},
        {"gap one below the limit", 20000, {R(10, 5), R(15 + 4095, 3)}, 1, 1},
        {"gap at the limit", 20000, {R(10, 5), R(15 + 4096, 3)}, 2, 0},
        {"dense cluster", 5000, {R(100, 17), R(128, 20), R(150, 9), R(170, 40), R(215, 1)}, 1, 1},
        {"backwards position", 1000, {R(500, 10), R(520, 10), R(100, 10), R(115, 5)}, 2, 2},
        {"overlapping records, the later wins", 1000, {R(100, 20), R(110, 20), R(135, 2)}, 2, 1},
        {"same position twice", 100, {R(40, 8), R(40, 8)}, 2, 0},
        // Past the end only touching records are merged: the holes stay the plain loop's.
        {"records past the result size", 100, {R(150, 10), R(160, 5), R(170, 5), R(300, 1)}, 3, 0},
        {"span crossing the old end", 100, {R(80, 10), R(95, 3), R(99, 6), R(110, 2)}, 2, 1},
        {"span ending exactly at the end", 100, {R(80, 10), R(97, 3)}, 1, 1},
        {"gap up to the end", 100, {R(80, 10), R(100, 3), R(103, 2)}, 1, 1},
        {"span starting at the end", 100, {R(100, 3), R(110, 3)}, 2, 0},
        {"past the end, then below the new end", 100, {R(200, 3), R(150, 3), R(160, 3)}, 2, 1},
        {"empty target", 0, {R(0, 4), R(10, 4), R(5000, 4)}, 3, 0},
        {"longest records with gaps",
         300000,
         {R(1000, 65535), R(67000, 65535), R(132600, 65535)},
         1,
         1},
        {"more than a span holds", 0, {}, 0, 0},
        {"more runs than a span keeps", 20000, {}, 0, 0},
    };
    // 40 records of 65,535 bytes back to back: 2,621,400 bytes in spans of at most 1 MiB.
    Shape& full = shapes[shapes.size() - 2];
    for (std::uint64_t i = 0; i < 40; ++i) full.Records.push_back(R(i * 65535, 65535));
    full.Writes = 3;
    // 5,000 one-byte records a byte apart: kMaxRuns runs, then a second span.
    Shape& runs = shapes.back();
    for (std::uint64_t i = 0; i < 5000; ++i) runs.Records.push_back(R(10 + 2 * i, 1));
    runs.Writes = 2;
    runs.Reads = 2;
    return shapes;
}

// Shapes drawn at random: clusters of short records with small gaps, long records, gaps around
// the limit, jumps backwards, overlaps and records past the end, as real patches mix them.
Shape RandomShape(std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    Shape shape{"random", 200000 + pick(100000), {}, -1, -1};
    std::uint64_t at = pick(1000);
    const int count = 200 + static_cast<int>(pick(400));
    for (int i = 0; i < count; ++i) {
        std::size_t length = 1 + pick(40);
        switch (pick(20)) {
            case 0:
                length = 1 + pick(65535);
                break;
            case 1:
                at =
                    pick(static_cast<std::uint32_t>(shape.Size) + 5000);  // anywhere, backwards too
                break;
            case 2:
                at += 4094 + pick(4);  // around the gap limit
                break;
            case 3:
                at = at > 10 ? at - pick(10) : at;  // overlaps the record before
                break;
            case 4:
                at += 10000 + pick(50000);  // a new cluster
                break;
            default:
                at += pick(30);  // a gap inside a cluster, often none
                break;
        }
        shape.Records.push_back(R(at, length));
        at += length;
    }
    return shape;
}

TEST(SpanWriterTest, EveryShapeGivesThePlainLoopsBytesInFewerCalls) {
    for (const Writes way : kBothWays) {
        for (const Shape& shape : Shapes()) {
            SCOPED_TRACE(testing::Message() << shape.Name << ", " << Named(way));
            const Bytes original = RandomBytes(shape.Size, 7);
            MemoryFile target(original);
            ASSERT_EQ(Spans(target, shape.Records, way), SpanStatus::kOk);
            EXPECT_EQ(target.Data, Reference(original, shape.Records));
            EXPECT_EQ(target.Writes, shape.Writes);
            EXPECT_EQ(target.Reads, shape.Reads);
        }
    }
}

TEST(SpanWriterTest, RandomShapesAtEveryCapacityAndGapLimit) {
    struct Setting {
        std::uint32_t Capacity;
        std::uint32_t GapLimit;
    } const settings[] = {
        {SpanWriter::kDefaultCapacity, SpanWriter::kGapLimit},
        {0xFFFF, SpanWriter::kGapLimit},    // the smallest span: one longest record
        {SpanWriter::kDefaultCapacity, 0},  // only records that touch are merged
        {SpanWriter::kDefaultCapacity, 1 << 20},
        {0, 0},  // spans off: one write per record
    };
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const Shape shape = RandomShape(seed);
        const Bytes original = RandomBytes(shape.Size, seed);
        const Bytes expected = Reference(original, shape.Records);
        for (const Setting& s : settings) {
            for (const Writes way : kBothWays) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << seed << ", capacity " << s.Capacity << ", gap limit "
                             << s.GapLimit << ", " << Named(way));
                MemoryFile target(original);
                ASSERT_EQ(Spans(target, shape.Records, way, s.Capacity, s.GapLimit),
                          SpanStatus::kOk);
                EXPECT_EQ(target.Data, expected);
                EXPECT_LE(target.Writes, static_cast<int>(shape.Records.size()));
            }
        }
    }
}

// The real file's positioned calls: reads that stop at the end of the file, writes past it.
TEST(SpanWriterTest, ShapesOnARealFile) {
    ScratchDir dir;
    const std::u16string path = dir.Path(u"target.img");
    std::vector<Shape> shapes = Shapes();
    shapes.push_back(RandomShape(99));
    for (const Writes way : kBothWays) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(testing::Message() << shape.Name << ", " << Named(way));
            const Bytes original = RandomBytes(shape.Size, 8);
            WriteFileBytes(path, original);
            CVELK_File target;
            ASSERT_TRUE(target.Open(path.c_str(), kModeReadWrite, kShareRead));
#ifndef _WIN32
            PosixWinCalls() = {};
#endif
            ASSERT_EQ(Spans(target, shape.Records, way), SpanStatus::kOk);
#ifndef _WIN32
            // The stand-in counts each thread's own calls: posted writes are the writing thread's.
            if (shape.Writes >= 0 && way == Writes::kInline) {
                EXPECT_EQ(PosixWinCalls().WriteFile, shape.Writes);
                EXPECT_EQ(PosixWinCalls().ReadFile, shape.Reads);
                EXPECT_EQ(PosixWinCalls().SetFilePointer, 0) << "positioned calls only";
            }
#endif
            target.Close();
            EXPECT_EQ(ReadFileBytes(path), Reference(original, shape.Records));
        }
    }
}

// Four spans of a 20,000-byte target: records 0-3 (with gaps), 4 (lone), 5-7 (with gaps) and
// 8-9 (crossing the end). Every failure point is inside a span or at its edge.
constexpr std::size_t kFaultSize = 20000;
Stream FaultStream() {
    return {R(100, 17),  R(130, 20),  R(151, 5),   R(170, 40),  R(5000, 30),
            R(10000, 8), R(10010, 8), R(10020, 8), R(19990, 4), R(19996, 9)};
}

// The target after a failure is what the plain loop leaves when it stops inside some record:
// every record before it whole, a prefix of it, nothing after it.
bool IsPlainLoopPrefix(const Bytes& original, const Stream& stream, const Bytes& after) {
    MemoryFile file(original);
    for (const Rec& r : stream) {
        for (std::size_t p = 0; p <= r.Data.size(); ++p) {
            MemoryFile partial(file.Data);
            partial.Seek(static_cast<std::int64_t>(r.Position));
            partial.Write(r.Data.data(), static_cast<std::uint32_t>(p));
            if (partial.Data == after) return true;
        }
        file.Seek(static_cast<std::int64_t>(r.Position));
        file.Write(r.Data.data(), static_cast<std::uint32_t>(r.Data.size()));
    }
    return file.Data == after;
}

TEST(SpanWriterTest, ADiskFillingAtAnyByteLeavesAPrefixOfThePlainLoop) {
    const Stream stream = FaultStream();
    const Bytes original = RandomBytes(kFaultSize, 9);
    std::uint64_t spanBytes = 0;  // what the span writer writes when nothing fails
    {
        MemoryFile probe(original);
        probe.WriteBudget = UINT64_MAX / 2;
        ASSERT_EQ(Spans(probe, stream), SpanStatus::kOk);
        spanBytes = UINT64_MAX / 2 - probe.WriteBudget;
    }
    for (const Writes way : kBothWays) {
        for (const bool reportZero : {false, true}) {
            for (std::uint64_t budget = 0; budget < spanBytes; ++budget) {
                SCOPED_TRACE(testing::Message() << "budget " << budget << (reportZero ? ", 0" : "")
                                                << ", " << Named(way));
                MemoryFile target(original);
                target.WriteBudget = budget;
                target.FailedWritesReportZero = reportZero;
                ASSERT_EQ(Spans(target, stream, way), SpanStatus::kWriteFailed);
                EXPECT_TRUE(IsPlainLoopPrefix(original, stream, target.Data));
                // Spans also rewrite their gaps, so the plain loop runs out of budget later, if at
                // all; where it does, it fails as the spans do.
                MemoryFile plain(original);
                plain.WriteBudget = budget;
                const SpanStatus plainStatus = PlainLoop(plain, stream);
                if (plainStatus != SpanStatus::kOk) {
                    EXPECT_EQ(plainStatus, SpanStatus::kWriteFailed);
                }
            }
        }
    }
}

// A position the file system cannot hold fails the plain loop's seek; the spans report the same
// failure and leave the same bytes, wherever the limit falls.
TEST(SpanWriterTest, ASizeLimitGivesThePlainLoopsOutcomeExactly) {
    const Stream stream = FaultStream();
    const Bytes original = RandomBytes(kFaultSize, 10);
    std::vector<std::uint64_t> limits;
    for (const Rec& r : stream) {
        for (std::uint64_t at = r.Position - 3; at <= r.Position + r.Data.size() + 3; ++at)
            limits.push_back(at);
    }
    for (const std::uint64_t limit : limits) {
        MemoryFile plain(original);
        plain.SizeLimit = limit;
        const SpanStatus expected = PlainLoop(plain, stream);
        for (const Writes way : kBothWays) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << ", " << Named(way));
            MemoryFile target(original);
            target.SizeLimit = limit;
            EXPECT_EQ(Spans(target, stream, way), expected);
            EXPECT_EQ(target.Data, plain.Data);
        }
    }
}

TEST(SpanWriterTest, UnreadableGapsFallBackToOneWritePerRun) {
    for (const Writes way : kBothWays) {
        for (const bool failSize : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (failSize ? "size unknown" : "reads fail") << ", " << Named(way));
            const Stream stream = FaultStream();
            const Bytes original = RandomBytes(kFaultSize, 11);
            MemoryFile target(original);
            target.FailReads = !failSize;
            target.FailSize = failSize;
            ASSERT_EQ(Spans(target, stream, way), SpanStatus::kOk);
            EXPECT_EQ(target.Data, Reference(original, stream));
            EXPECT_EQ(target.Writes, 10) << "the runs of touching records, one write each";
        }
    }
}

TEST(SpanWriterTest, AnUnseekablePositionComesAfterTheRecordsBeforeIt) {
    for (const Writes way : kBothWays) {
        SCOPED_TRACE(Named(way));
        const Bytes original = RandomBytes(1000, 12);
        const Stream head = {R(10, 5), R(20, 5), R(30, 5)};
        MemoryFile target(original);
        SpanWriter writer(target);
        if (way == Writes::kPosted) writer.PostWrites(druv::MakeSpanPost);
        for (const Rec& r : head)
            ASSERT_EQ(writer.Add(r.Position, r.Data.data(), 5).Status, SpanStatus::kOk);
        const unsigned char byte = 1;
        EXPECT_EQ(writer.Add(1ULL << 63, &byte, 1).Status, SpanStatus::kUnseekable);
        EXPECT_EQ(target.Data, Reference(original, head));
        EXPECT_EQ(writer.Add(0, &byte, 1).Status, SpanStatus::kUnseekable)
            << "nothing more after a failure";
        EXPECT_EQ(writer.Flush().Status, SpanStatus::kUnseekable);
        EXPECT_EQ(target.Data, Reference(original, head));
    }
}

struct Gathered {
    explicit Gathered(MemoryFile* target) : Target(target) {}
    MemoryFile* Target;
    std::vector<std::pair<std::uint64_t, Bytes>> Spans;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> Runs;  // of each span
    int RefuseAt = -1;  // the span whose hand-over is refused
};

bool Gather(void* context, std::uint64_t position, const unsigned char* bytes, std::uint32_t count,
            const druv::SpanRun* runs, std::size_t runCount) {
    auto* g = static_cast<Gathered*>(context);
    if (static_cast<int>(g->Spans.size()) == g->RefuseAt) return false;
    g->Spans.emplace_back(position, Bytes(bytes, bytes + count));
    g->Runs.emplace_back();
    for (std::size_t i = 0; i < runCount; ++i)
        g->Runs.back().emplace_back(runs[i].Begin, runs[i].End);
    // The bytes handed over are the target's as they are now, zeros past its end.
    Bytes now(count, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (position + i < g->Target->Data.size()) now[i] = g->Target->Data[position + i];
    }
    EXPECT_EQ(g->Spans.back().second, now);
    return true;
}

TEST(SpanWriterTest, OriginalsOfEverySpanBeforeItIsWritten) {
    const Stream stream = FaultStream();
    const Bytes original = RandomBytes(kFaultSize, 13);
    MemoryFile target(original);
    Gathered g(&target);
    {
        SpanWriter writer(target);
        writer.SetOriginals(Gather, &g);
        for (const Rec& r : stream) {
            ASSERT_EQ(
                writer.Add(r.Position, r.Data.data(), static_cast<std::uint16_t>(r.Data.size()))
                    .Status,
                SpanStatus::kOk);
        }
        ASSERT_EQ(writer.Flush().Status, SpanStatus::kOk);
    }
    EXPECT_EQ(target.Data, Reference(original, stream));
    // The spans cover every record, in stream order; the lone record is handed over too. The
    // runs are the touching records within each span, as offsets in it.
    ASSERT_EQ(g.Spans.size(), 4u);
    EXPECT_EQ(g.Spans[0].first, 100u);
    EXPECT_EQ(g.Spans[0].second.size(), 110u);
    using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(g.Runs[0], (Runs{{0, 17}, {30, 50}, {51, 56}, {70, 110}}));
    EXPECT_EQ(g.Runs[1], (Runs{{0, 30}}));
    EXPECT_EQ(g.Spans[1], (std::pair<std::uint64_t, Bytes>(
                              5000, Bytes(original.begin() + 5000, original.begin() + 5030))));
    // The last span crosses the end: its bytes past the end are zeros.
    EXPECT_EQ(g.Spans[3].first, 19990u);
    EXPECT_EQ(g.Spans[3].second.size(), 15u);
}

TEST(SpanWriterTest, ARefusedOrUnreadableHandOverWritesNothingOfThatSpan) {
    const Stream stream = FaultStream();
    const Bytes original = RandomBytes(kFaultSize, 14);
    const std::size_t spanEnds[] = {4, 5, 8, 10};
    for (int refuse = 0; refuse < 4; ++refuse) {
        SCOPED_TRACE(testing::Message() << "span " << refuse);
        MemoryFile target(original);
        Gathered g(&target);
        g.RefuseAt = refuse;
        SpanWriter writer(target);
        writer.SetOriginals(Gather, &g);
        SpanStatus status = SpanStatus::kOk;
        for (const Rec& r : stream) {
            status =
                writer.Add(r.Position, r.Data.data(), static_cast<std::uint16_t>(r.Data.size()))
                    .Status;
            if (status != SpanStatus::kOk) break;
        }
        if (status == SpanStatus::kOk) status = writer.Flush().Status;
        EXPECT_EQ(status, SpanStatus::kOriginalsRefused);
        const std::size_t written = refuse == 0 ? 0 : spanEnds[refuse - 1];
        EXPECT_EQ(target.Data,
                  Reference(original, Stream(stream.begin(), stream.begin() + written)));
    }
    MemoryFile unreadable(original);
    unreadable.FailReads = true;
    Gathered g(&unreadable);
    SpanWriter writer(unreadable);
    writer.SetOriginals(Gather, &g);
    EXPECT_EQ(writer.Add(5, stream[0].Data.data(), 3).Status, SpanStatus::kOk);
    EXPECT_EQ(writer.Flush().Status, SpanStatus::kOriginalsMissing);
    EXPECT_EQ(unreadable.Data, original);
}

TEST(SpanWriterTest, GatheringWithoutWritingChangesNothing) {
    const Stream stream = FaultStream();
    const Bytes original = RandomBytes(kFaultSize, 15);
    MemoryFile target(original);
    Gathered g(&target);
    SpanWriter writer(target);
    writer.SetOriginals(Gather, &g);
    writer.SetWrites(false);
    for (const Rec& r : stream) {  // the records' data is never looked at
        ASSERT_EQ(writer.Add(r.Position, nullptr, static_cast<std::uint16_t>(r.Data.size())).Status,
                  SpanStatus::kOk);
    }
    ASSERT_EQ(writer.Flush().Status, SpanStatus::kOk);
    EXPECT_EQ(target.Data, original);
    EXPECT_EQ(target.Writes, 0);
    EXPECT_EQ(g.Spans.size(), 4u);
}

// The applier's loop on spans: a damaged stream still reports the records' own write failure
// first, as the plain loop met it before reading further.
TEST(SpanWriterTest, TheApplierReportsAWriteFailureBeforeTheStreamsDamage) {
    struct Case {
        const char* Name;
        Bytes Stream;
        std::uint64_t Budget;
        std::u16string Message;
    } const cases[] = {
        {"bad opcode after a failing span",
         PatchBuilder().Advance(2, {1, 2}).Advance(3, {3}).Raw({7}).Data, 1,
         u"打补丁失败\n写数据失败失败"},
        {"bad opcode after a whole span",
         PatchBuilder().Advance(2, {1, 2}).Advance(3, {3}).Raw({7}).Data, 100,
         u"非法的DRUV补丁文件(2)"},
        {"end after a failing span", PatchBuilder().Advance(2, {1, 2}).Advance(3, {3}).End().Data,
         3, u"打补丁失败\n写数据失败失败"},
        {"unseekable after a failing span",
         PatchBuilder().Advance(2, {1, 2}).Position(1ULL << 63, {3}).End().Data, 1,
         u"打补丁失败\n写数据失败失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryFile patch(c.Stream);
        MemoryFile target(Bytes(8, 0));
        target.WriteBudget = c.Budget;
        auto patcher = std::make_unique<CDruvPatcher>();
        EXPECT_EQ(patcher->ApplyRecords(patch, target), 0);
        EXPECT_EQ(std::u16string(patcher->Message), c.Message);
    }
}

}  // namespace
