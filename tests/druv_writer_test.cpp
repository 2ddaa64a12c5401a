// Proves the patch writer: minimal record plans (against exhaustive search), exact round trips,
// descriptions.
#include "patch/druv_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>
#include <tuple>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include "file/crc32.h"
#include "file/velk_file.h"
#include "patch/druv_description.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"
#include "patch/druv_patcher.h"
#include "platform/utf16.h"
#include "tests/exhaustive_plan.h"
#include "tests/memory_file.h"
#include "tests/planner_runs.h"
#include "tests/reference_planner.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

struct Made {
    Bytes Patch;
    druv::WriteStats Stats;
};

Made MakePatch(const Bytes& a, const Bytes& b, const druv::PlanLimits& limits = {},
               std::uint32_t block = 1 << 20, const std::u16string& description = u"") {
    druv::WriteOptions options;
    options.Limits = limits;
    options.BlockSize = block;
    options.Description = description;
    Made made;
    made.Patch = PatchBytes(a, b, options, &made.Stats);
    return made;
}

// Applies the patch the way the applier does after its header checks: resize, then the records.
Bytes ApplyPatch(const Bytes& patchBytes, const Bytes& a) {
    MemoryFile patch(patchBytes);
    MemoryFile target(a);
    const std::uint64_t resultSize = druv::LoadLE(patchBytes.data() + druv::kResultSizeAt, 8);
    EXPECT_TRUE(target.SetFileSize(static_cast<std::int64_t>(resultSize)));
    EXPECT_TRUE(patch.Seek(druv::kHeaderSize));
    auto patcher = std::make_unique<CDruvPatcher>();
    EXPECT_NE(patcher->ApplyRecords(patch, target), 0);
    return target.Data;
}

// The fixed part of a written patch: header, end opcode, an empty description's NUL unit, trailer.
constexpr std::uint64_t kFrame = 40 + 1 + 2 + druv::kTrailerSize;

TEST(DruvWriter, PatchSizeEqualsExhaustiveOptimumOnSmallPairs) {
    // Small limits bring splitting (length), absolute positions (delta) and early starts into
    // inputs of a few bytes; a three-letter alphabet makes equal bytes inside changes common.
    const druv::PlanLimits limits[] = {
        {1, 1}, {2, 2}, {2, 3}, {3, 3}, {3, 5}, {4, 4}, {4, 7}, {2, 9}, {65535, 0xFFFFFFFF}};
    std::mt19937 rng(7);
    int cases = 0;
    for (const auto& limit : limits) {
        for (int round = 0; round < 120; ++round) {
            const std::size_t na = rng() % 10;
            const std::size_t nb = rng() % 10;
            Bytes a(na), b(nb);
            for (auto& x : a) x = static_cast<unsigned char>(rng() % 3);
            for (auto& x : b) x = static_cast<unsigned char>(rng() % 3);
            const Made made = MakePatch(a, b, limit);
            const std::uint64_t best = ExhaustiveCost(a, b, limit);
            ASSERT_EQ(made.Patch.size(), kFrame + best)
                << "limits " << limit.MaxLength << "/" << limit.MaxDelta << " case " << round;
            ASSERT_EQ(made.Stats.EarlySettlements, 0u);
            ASSERT_EQ(ApplyPatch(made.Patch, a), b);
            ++cases;
        }
    }
    EXPECT_EQ(cases, 9 * 120);
}

TEST(DruvWriter, EarlySettlingCostsAtMostItsBoundEach) {
    // Segments capped at a few runs or bytes settle before a gap allows it: the patch still
    // applies, and it loses at most kSettlingCost bytes against the optimum per early settling.
    struct Caps {
        std::size_t Bytes, Runs;
    } caps[] = {{1 << 20, 1}, {1 << 20, 2}, {1 << 20, 3}, {0, 1 << 20}, {6, 1 << 20}};
    const druv::PlanLimits formats[] = {{1, 1}, {2, 3}, {3, 5},
                                        {4, 7}, {2, 9}, {65535, 0xFFFFFFFF}};
    std::mt19937 rng(19);
    std::uint64_t settled = 0;
    std::uint64_t lost = 0;
    for (const auto& cap : caps) {
        for (const auto& format : formats) {
            druv::PlanLimits limit = format;
            limit.MaxSegmentBytes = cap.Bytes;
            limit.MaxSegmentRuns = cap.Runs;
            for (int round = 0; round < 200; ++round) {
                Bytes a(rng() % 13), b(rng() % 13);
                const unsigned alphabet = 2 + round % 3;  // two letters make longer equal gaps
                for (auto& x : a) x = static_cast<unsigned char>(rng() % alphabet);
                for (auto& x : b) x = static_cast<unsigned char>(rng() % alphabet);
                const Made made = MakePatch(a, b, limit);
                const std::uint64_t best = ExhaustiveCost(a, b, limit);
                const std::uint64_t cost = made.Patch.size() - kFrame;
                ASSERT_EQ(ApplyPatch(made.Patch, a), b);
                ASSERT_GE(cost, best);
                ASSERT_LE(cost - best, druv::kSettlingCost * made.Stats.EarlySettlements)
                    << "limits " << limit.MaxLength << "/" << limit.MaxDelta << ", caps "
                    << cap.Bytes << "/" << cap.Runs << ", case " << round;
                settled += made.Stats.EarlySettlements;
                lost += cost - best;
            }
        }
    }
    // The caps did bite, and settling early did cost something somewhere.
    EXPECT_GT(settled, 1000u);
    EXPECT_GT(lost, 0u);
}

TEST(DruvWriter, DefaultCapsSettleOnlyPast32768RunsWithoutAWideGap) {
    // Single changed bytes two apart form one segment; 32,768 runs fit in it, the next one
    // settles it early once.
    for (const std::size_t runs : {std::size_t{32768}, std::size_t{32769}}) {
        const Bytes a(3 * runs, 0);
        Bytes b = a;
        for (std::size_t i = 0; i < runs; ++i) b[3 * i] = 1;
        const Made made = MakePatch(a, b);
        EXPECT_EQ(made.Stats.EarlySettlements, runs > 32768 ? 1u : 0u) << runs;
        EXPECT_EQ(ApplyPatch(made.Patch, a), b);
    }
}

TEST(DruvWriter, HandPickedPlansHaveTheirKnownCost) {
    // Each line: original, modified, and the cheapest record stream worked out by hand.
    struct Case {
        Bytes A, B;
        std::uint64_t Stream;
    } cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0},   // equal: no record
        {{}, {}, 0},                 // both empty
        {{1, 2, 3}, {1}, 0},         // shrink only: the result size does it
        {{1}, {1, 0, 0, 0}, 0},      // growth by zeros: the resize does it
        {{1}, {1, 0, 5, 0}, 7 + 1},  // growth needs a record only where not zero
        {Bytes(20, 0),
         [] {
             Bytes b(20, 0);
             b[3] = b[10] = 1;
             return b;
         }(),
         7 + 8},  // gap 6 < 7: one record
        {Bytes(20, 0),
         [] {
             Bytes b(20, 0);
             b[3] = b[11] = 1;
             return b;
         }(),
         7 + 1 + 7 + 1},  // gap 7: tie, two
    };
    for (const auto& c : cases) {
        const Made made = MakePatch(c.A, c.B);
        EXPECT_EQ(made.Patch.size(), kFrame + c.Stream);
        EXPECT_EQ(ApplyPatch(made.Patch, c.A), c.B);
    }
}

TEST(DruvWriter, LongRunsSplitAtTheRecordLimit) {
    const Bytes a(200000, 0);
    Bytes b = RandomBytes(200000, 3);
    for (auto& x : b) x |= 1;  // every byte changed
    const Made made = MakePatch(a, b);
    EXPECT_EQ(made.Stats.Records, 4u);  // ceil(200000 / 65535)
    EXPECT_EQ(made.Patch.size(), kFrame + 4 * 7 + 200000u);
    EXPECT_EQ(ApplyPatch(made.Patch, a), b);
}

TEST(DruvWriter, BlockEdgesDoNotChangeThePlan) {
    // The same pairs read in 64-byte blocks and in one block give patches of the same size, with
    // changes placed on, before and after block edges.
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        const std::size_t na = 200 + rng() % 400;
        const std::size_t nb = 200 + rng() % 400;
        Bytes a = RandomBytes(na, static_cast<std::uint32_t>(round));
        Bytes b(nb);
        for (std::size_t i = 0; i < nb; ++i) b[i] = i < na ? a[i] : 0;
        for (int k = 0; k < 12; ++k) {
            const std::size_t edge = 64 * (1 + rng() % 8) + rng() % 5 - 2;
            const std::size_t len = 1 + rng() % 40;
            for (std::size_t i = edge; i < std::min(nb, edge + len); ++i)
                b[i] = static_cast<unsigned char>(rng());
        }
        const druv::PlanLimits limits{16, 0xFFFFFFFF};
        const Made whole = MakePatch(a, b, limits, 1 << 20);
        const Made blocks = MakePatch(a, b, limits, 64);
        EXPECT_EQ(blocks.Patch.size(), whole.Patch.size());
        EXPECT_EQ(ApplyPatch(blocks.Patch, a), b);
        EXPECT_EQ(ApplyPatch(whole.Patch, a), b);
    }
}

TEST(DruvWriter, HeaderAndDescriptionFollowTheLayout) {
    const Bytes a = {1, 2, 3, 4};
    const Bytes b = {1, 9, 3, 4, 5};
    const Made made = MakePatch(a, b, {}, 1 << 20, u"Hi\r\n\u4E2D");
    const Bytes& p = made.Patch;
    ASSERT_GE(p.size(), 40u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 16), std::string("VELK-PATCH3.0\0\0\0", 16));
    auto le = [&p](std::size_t at, unsigned size) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{p[at + i]} << (8 * i);
        return v;
    };
    EXPECT_EQ(le(16, 8), 5u);
    CCrc32 crc;
    crc.Update(a.data(), a.size());
    EXPECT_EQ(le(24, 4), crc.Value());
    EXPECT_EQ(le(28, 4), 40u);
    const std::uint64_t description = le(32, 8);
    EXPECT_EQ(p[description - 1], 255);
    const Bytes text = {'H', 0, 'i', 0, '\r', 0, '\n', 0, 0x2D, 0x4E, 0, 0};
    const auto trailerAt = static_cast<std::ptrdiff_t>(p.size() - druv::kTrailerSize);
    EXPECT_EQ(Bytes(p.begin() + static_cast<std::ptrdiff_t>(description), p.begin() + trailerAt),
              text);
    // The trailer ends the patch: both markers, the result's size and CRC32, the patch's CRC32.
    const Bytes marker(druv::kTrailerMarker, druv::kTrailerMarker + druv::kTrailerMarkerSize);
    EXPECT_EQ(Bytes(p.begin() + trailerAt, p.begin() + trailerAt + 8), marker);
    EXPECT_EQ(Bytes(p.end() - 8, p.end()), marker);
    EXPECT_EQ(le(static_cast<unsigned>(trailerAt) + 8, 8), 5u);
    CCrc32 result;
    result.Update(b.data(), b.size());
    EXPECT_EQ(le(static_cast<unsigned>(trailerAt) + 16, 4), result.Value());
    CCrc32 whole;
    whole.Update(p.data(), static_cast<std::size_t>(trailerAt) + 20);
    EXPECT_EQ(le(static_cast<unsigned>(trailerAt) + 20, 4), whole.Value());
    // Record stream: one delta record at 1 of 4 bytes (9,3,4,5: cheaper than two records).
    const Bytes stream = {1, 1, 0, 0, 0, 4, 0, 9, 3, 4, 5, 255};
    EXPECT_EQ(Bytes(p.begin() + 40, p.begin() + static_cast<std::ptrdiff_t>(description)), stream);
}

TEST(DruvWriter, AbsolutePositionWhenTheDeltaDoesNotFitAndEarlyStartWhenThatIsCheaper) {
    // With a largest delta of 10: a change at 12 after one at 0 is 12 away. Starting the second
    // record 2 bytes early (at 10) costs 2 bytes, an absolute position 4.
    const druv::PlanLimits limits{4, 10};
    Bytes a(20, 0), b(20, 0);
    b[0] = 1;
    b[12] = 1;
    const Made early = MakePatch(a, b, limits);
    EXPECT_EQ(early.Patch.size(), kFrame + (7 + 1) + (7 + 3));
    b[12] = 0;
    b[16] = 1;  // 16 away: 6 bytes early would cost more than the absolute position
    const Made absolute = MakePatch(a, b, limits);
    EXPECT_EQ(absolute.Patch.size(), kFrame + (7 + 1) + (11 + 1));
    EXPECT_EQ(absolute.Patch[40 + 8], druv::kOpPosition);
    EXPECT_EQ(ApplyPatch(absolute.Patch, a), b);
}

TEST(DruvWriter, RandomPairsRoundTripAndReadBackAsPatched) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        const std::size_t na = rng() % 3000;
        const std::size_t nb = round % 4 == 0 ? na : rng() % 3000;
        Bytes a = RandomBytes(na, rng());
        Bytes b(nb);
        for (std::size_t i = 0; i < nb; ++i)
            b[i] = i < na ? a[i] : static_cast<unsigned char>(rng() % 2 ? 0 : rng());
        const int edits = static_cast<int>(rng() % 30);
        for (int k = 0; k < edits && nb > 0; ++k) {
            const std::size_t at = rng() % nb;
            const std::size_t len = 1 + rng() % 70;
            for (std::size_t i = at; i < std::min(nb, at + len); ++i)
                b[i] = static_cast<unsigned char>(rng());
        }
        const Made made = MakePatch(a, b, {}, 128);
        const Bytes result = ApplyPatch(made.Patch, a);
        ASSERT_EQ(result, b) << "round " << round;
        MemoryFile patch(made.Patch);
        MemoryFile target(result);
        EXPECT_EQ(druv::CheckPatched(patch, 0, target), druv::PatchedCheck::kPatched);
        MemoryFile untouched(a);
        if (a != b) {
            EXPECT_NE(druv::CheckPatched(patch, 0, untouched), druv::PatchedCheck::kPatched);
        }
    }
}

TEST(DruvWriter, NoCrcLeavesTheFieldZero) {
    MemoryFile original(Bytes{1, 2, 3});
    MemoryFile modified(Bytes{1, 2, 4});
    MemoryFile patch;
    druv::WriteOptions options;
    options.WithCrc = false;
    druv::WriteStats stats;
    ASSERT_EQ(druv::WritePatch(original, modified, patch, options, &stats).Status,
              druv::WriteStatus::kOk);
    EXPECT_EQ(stats.Crc32, 0u);
    EXPECT_EQ(Bytes(patch.Data.begin() + 24, patch.Data.begin() + 28), Bytes(4, 0));
}

TEST(DruvWriter, DescriptionsConvertFromUtf8OrUtf16) {
    using S = druv::DescriptionStatus;
    struct Case {
        std::string Bytes;
        std::u16string Text;
        S Status;
        std::size_t BadAt;  // for the refusals
    } cases[] = {
        {"a\nb", u"a\r\nb", S::kOk, 0},
        {"a\r\nb\n", u"a\r\nb\r\n", S::kOk, 0},
        {"\xEF\xBB\xBFx", u"x", S::kOk, 0},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u4E2D\U0001F600", S::kOk, 0},
        {"", u"", S::kOk, 0},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), S::kHasNul, 0},
        // UTF-16 after its byte-order mark, either order; line feeds gain their CR there too.
        {std::string("\xFF\xFEh\0\n\0-N", 8), u"h\r\n\u4E2D", S::kOk, 0},
        {std::string("\xFE\xFF\0h\0\r\0\nN-\xD8=\xDE\0", 14), u"h\r\n\u4E2D\U0001F600", S::kOk, 0},
        {"\xFF\xFE", u"", S::kOk, 0},
        // Refused where they go wrong, never replaced.
        {"ab\xFF", u"", S::kNotUtf8, 2},
        {"\xEF\xBB\xBFok\xC3", u"", S::kNotUtf8, 5},
        {"\xED\xA0\x80", u"", S::kNotUtf8, 0},
        {"x\xC0\xAF", u"", S::kNotUtf8, 1},
        {std::string("\xFF\xFEh\0\0\xD8", 6), u"", S::kNotUtf16, 4},
        {std::string("\xFF\xFE\0\xDCh\0", 6), u"", S::kNotUtf16, 2},
        {std::string("\xFF\xFEh\0i", 5), u"", S::kNotUtf16, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        std::u16string text;
        std::size_t badAt = 12345;
        EXPECT_EQ(druv::MakeDescription(c.Bytes, &text, &badAt), c.Status);
        if (c.Status == S::kOk) {
            EXPECT_EQ(text, c.Text);
        } else if (c.Status != S::kHasNul) {
            EXPECT_EQ(badAt, c.BadAt);
        }
    }
    std::u16string text;
    EXPECT_EQ(druv::MakeDescription(std::string(32767, 'x'), &text), druv::DescriptionStatus::kOk);
    EXPECT_EQ(druv::MakeDescription(std::string(32768, 'x'), &text),
              druv::DescriptionStatus::kTooLong);
    // 16,384 line feeds become 32,768 units once each gains its carriage return.
    EXPECT_EQ(druv::MakeDescription(std::string(16384, '\n'), &text),
              druv::DescriptionStatus::kTooLong);
}

TEST(DruvWriter, DescriptionsFromTextFilesTakeUtf16WithItsMark) {
    struct Case {
        const char* What;
        std::string Bytes;
        std::u16string Text;
        druv::DescriptionStatus Status;
    } cases[] = {
        {"UTF-16 LE",
         std::string("\xFF\xFE"
                     "a\0\n\0-N",
                     8),
         u"a\r\n\u4E2D", druv::DescriptionStatus::kOk},
        {"UTF-16 BE", std::string("\xFE\xFF\0a\0\r\0\n", 8), u"a\r\n",
         druv::DescriptionStatus::kOk},
        {"odd last byte",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         u"", druv::DescriptionStatus::kNotUtf16},
        {"UTF-8 without a mark", "a\nb", u"a\r\nb", druv::DescriptionStatus::kOk},
        {"UTF-16 NUL", std::string("\xFF\xFE\0\0", 4), u"", druv::DescriptionStatus::kHasNul},
    };
    for (const auto& c : cases) {
        std::u16string text;
        EXPECT_EQ(druv::MakeDescription(c.Bytes, &text), c.Status) << c.What;
        if (c.Status == druv::DescriptionStatus::kOk) {
            EXPECT_EQ(text, c.Text) << c.What;
        }
    }
    std::string many("\xFF\xFE", 2);
    for (int i = 0; i < 16384; ++i) many.append("\n\0", 2);
    std::u16string text;
    EXPECT_EQ(druv::MakeDescription(many, &text), druv::DescriptionStatus::kTooLong);

    MemoryFile file(Bytes{0xFF, 0xFE, 'x', 0});
    EXPECT_EQ(druv::ReadDescription(file, &text).Status, druv::DescriptionStatus::kOk);
    EXPECT_EQ(text, u"x");
    MemoryFile huge(Bytes(4 * druv::kMaxDescriptionUnits + 4, 'x'));
    EXPECT_EQ(druv::ReadDescription(huge, &text).Status, druv::DescriptionStatus::kTooLong);
    EXPECT_EQ(huge.Reads, 0) << "a file too large is refused unread";
    MemoryFile unreadable(Bytes(10, 'x'));
    unreadable.FailReads = true;
    EXPECT_EQ(druv::ReadDescription(unreadable, &text).Status, druv::DescriptionStatus::kNotRead);
    MemoryFile malformed(Bytes{'a', 0xC3});
    std::size_t badAt = 0;
    EXPECT_EQ(druv::ReadDescription(malformed, &text, &badAt).Status,
              druv::DescriptionStatus::kNotUtf8);
    EXPECT_EQ(badAt, 1u) << "the offset of the first bad byte comes back";
}

// The stop hook ends the write at the next block; the changed bytes count only differing bytes.
TEST(DruvWriter, StopsWhenAskedAndCountsChangedBytes) {
    const Bytes a = RandomBytes(10000, 1);
    Bytes b = a;
    b[10] ^= 1;
    b[5000] ^= 1;
    b[5002] ^= 1;  // the record covers 5001 too, which is no changed byte
    b.push_back(7);
    MemoryFile original(a);
    MemoryFile modified(b);
    MemoryFile patch;
    druv::WriteOptions options;
    options.BlockSize = 1000;
    int asked = 0;
    options.Stop = [&asked] { return ++asked == 3; };
    druv::WriteStats stats;
    EXPECT_EQ(druv::WritePatch(original, modified, patch, options, &stats).Status,
              druv::WriteStatus::kStopped);
    EXPECT_EQ(asked, 3);
    EXPECT_LT(modified.Reads, 10) << "the rest of the modified file is not read";

    options.Stop = [] { return false; };
    MemoryFile original2(a);
    MemoryFile modified2(b);
    MemoryFile patch2;
    ASSERT_EQ(druv::WritePatch(original2, modified2, patch2, options, &stats).Status,
              druv::WriteStatus::kOk);
    EXPECT_EQ(stats.ChangedBytes, 4u);
    EXPECT_EQ(stats.DataBytes, 5u);
}

TEST(DruvWriter, APairWritesThePatchAndItsReverseAsTwoSingleWritesWould) {
    // Grown, shrunk, equal-sized, empty and identical pairs, read in small blocks so that runs
    // and the size differences fall across block edges; with and without the CRC32 and trailer.
    std::mt19937 rng(261);
    const Bytes base = RandomBytes(3000, 9);
    auto edited = [&](std::size_t size, int edits) {
        Bytes b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = i < base.size() ? base[i] : 0;
        for (int k = 0; k < edits && size > 0; ++k) {
            const std::size_t at = rng() % size;
            for (std::size_t i = at; i < std::min(size, at + 1 + rng() % 90); ++i)
                b[i] = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
        }
        return b;
    };
    const struct {
        Bytes A, B;
    } pairs[] = {
        {base, edited(3000, 40)},
        {base, edited(4321, 30)},
        {base, edited(1777, 30)},
        {base, edited(130, 0)},
        {base, Bytes()},
        {Bytes(), base},
        {base, base},
        {Bytes(), Bytes()},
    };
    const struct {
        bool Crc, Trailer;
        std::uint32_t Block;
    } modes[] = {{true, true, 256}, {false, true, 100}, {true, false, 1 << 20}, {false, false, 64}};
    for (const auto& pair : pairs) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::to_string(pair.A.size()) + " -> " + std::to_string(pair.B.size()) +
                         ", block " + std::to_string(mode.Block));
            druv::WriteOptions options;
            options.WithCrc = mode.Crc;
            options.WithTrailer = mode.Trailer;
            options.BlockSize = mode.Block;
            options.Limits.MaxLength = 40;  // records split inside the runs too
            options.Description = u"forward";
            MemoryFile original(pair.A), modified(pair.B), patch, reverse;
            druv::WriteStats stats, reverseStats;
            ASSERT_EQ(druv::WritePatchPair(original, modified, patch, reverse, options, u"back",
                                           &stats, &reverseStats)
                          .Status,
                      druv::WriteStatus::kOk);
            // The same two patches written one at a time, the reverse from the swapped pair.
            MemoryFile a3(pair.A), b3(pair.B), p3;
            druv::WriteStats forwardStats;
            ASSERT_EQ(druv::WritePatch(a3, b3, p3, options, &forwardStats).Status,
                      druv::WriteStatus::kOk);
            druv::WriteOptions back = options;
            back.Description = u"back";
            MemoryFile a2(pair.B), b2(pair.A), p2;
            druv::WriteStats backStats;
            ASSERT_EQ(druv::WritePatch(a2, b2, p2, back, &backStats).Status,
                      druv::WriteStatus::kOk);
            EXPECT_TRUE(patch.Data == p3.Data);
            EXPECT_TRUE(reverse.Data == p2.Data);
            EXPECT_EQ(stats.PatchSize, forwardStats.PatchSize);
            EXPECT_EQ(stats.ChangedBytes, forwardStats.ChangedBytes);
            EXPECT_EQ(stats.Crc32, forwardStats.Crc32);
            EXPECT_EQ(stats.ResultCrc32, forwardStats.ResultCrc32);
            EXPECT_EQ(reverseStats.Records, backStats.Records);
            EXPECT_EQ(reverseStats.ChangedBytes, backStats.ChangedBytes);
            EXPECT_EQ(reverseStats.Crc32, backStats.Crc32);
            EXPECT_EQ(reverseStats.ResultCrc32, backStats.ResultCrc32);
            EXPECT_EQ(reverseStats.OriginalSize, pair.B.size());
            if (mode.Trailer) {
                EXPECT_EQ(ApplyPatch(reverse.Data, pair.B), pair.A);
                EXPECT_EQ(ApplyPatch(patch.Data, pair.A), pair.B);
            }
        }
    }
}

TEST(DruvWriter, APairNamesTheOutputThatFailed) {
    const Bytes a = RandomBytes(5000, 1);
    Bytes b = a;
    for (std::size_t i = 100; i < 4000; i += 50) b[i] ^= 0x5A;
    for (const bool reverseFails : {false, true}) {
        MemoryFile original(a), modified(b), patch, reverse;
        (reverseFails ? reverse : patch).RefuseWrites = true;
        druv::WriteStats stats, reverseStats;
        EXPECT_EQ(
            druv::WritePatchPair(original, modified, patch, reverse, {}, u"", &stats, &reverseStats)
                .Status,
            reverseFails ? druv::WriteStatus::kReverseNotWritten
                         : druv::WriteStatus::kPatchNotWritten);
    }
}

// A file in memory whose positioned reads are counted, and fail from the first when asked.
class CountedFile : public MemoryFile {
  public:
    using MemoryFile::MemoryFile;
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        ++ReadsAt;
        if (FailReadsAt) return 0;
        // Another program writes the file between its first reading and this one.
        if (ReadsAt == ChangeAtReadAt) Data[ChangeOffset] ^= 0x5A;
        return MemoryFile::ReadAt(offset, buffer, count);
    }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        if (FailReadFrom != 0 && Reads + 1 >= FailReadFrom) {
            ++Reads;
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        return MemoryFile::Read(buffer, count);
    }
    int ReadsAt = 0;
    bool FailReadsAt = false;
    int FailReadFrom = 0;  // the Read numbered so (from 1) and every later one fail
    int ChangeAtReadAt = 0;
    std::size_t ChangeOffset = 0;
};

TEST(DruvWriter, AStretchWherePlansNeverAgreeIsReadAgainPastWhatIsHeld) {
    // Runs of 500 changed bytes one equal byte apart: no gap settles the plan, and the plans
    // keep differing over the whole stretch, which is several times what the writer holds.
    const std::size_t size = std::size_t{7} << 20;
    Bytes a(size, 0), b(size, 0);
    std::mt19937 rng(500);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = i % 501 == 500 ? 0 : static_cast<unsigned char>(1 + rng() % 255);
    for (const bool pair : {false, true}) {
        SCOPED_TRACE(pair ? "with its reverse" : "alone");
        CountedFile original(a), modified(b);
        MemoryFile patch, reverse;
        druv::WriteStats stats, reverseStats;
        const druv::WriteStatus status =
            pair ? druv::WritePatchPair(original, modified, patch, reverse, {}, u"", &stats,
                                        &reverseStats)
                       .Status
                 : druv::WritePatch(original, modified, patch, {}, &stats).Status;
        ASSERT_EQ(status, druv::WriteStatus::kOk);
        EXPECT_GT(modified.ReadsAt, 0);
        EXPECT_EQ(stats.EarlySettlements, 0u);
        EXPECT_EQ(ApplyPatch(patch.Data, a), b);
        if (pair) {
            EXPECT_GT(original.ReadsAt, 0);
            EXPECT_EQ(ApplyPatch(reverse.Data, b), a);
        }
    }
    // Reading again fails: the input that failed is named, not the output.
    for (const bool originalFails : {false, true}) {
        CountedFile original(a), modified(b);
        (originalFails ? original : modified).FailReadsAt = true;
        MemoryFile patch, reverse;
        druv::WriteStats stats, reverseStats;
        EXPECT_EQ(
            druv::WritePatchPair(original, modified, patch, reverse, {}, u"", &stats, &reverseStats)
                .Status,
            originalFails ? druv::WriteStatus::kOriginalNotRead
                          : druv::WriteStatus::kModifiedNotRead);
    }
}

TEST(DruvWriter, AnInputChangedBeforeItIsReadAgainFailsTheWrite) {
    // The stretch where plans never agree, as above: its bytes past what is held are read again
    // only once the stretch is planned, after both files were read whole. One byte changes
    // just before the first reading again, near the stretch's end: a changed byte that a record
    // carries, or an equal one between two runs.
    const std::size_t size = std::size_t{3} << 20;
    Bytes a(size, 0), b(size, 0);
    std::mt19937 rng(501);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = i % 501 == 500 ? 0 : static_cast<unsigned char>(1 + rng() % 255);
    const std::size_t equal = size - 1000 - (size - 1000) % 501 + 500;
    ASSERT_EQ(b[equal], 0);
    for (const std::size_t at : {size - 1000, equal}) {
        for (const bool originalChanges : {false, true}) {
            SCOPED_TRACE(std::to_string(at) + (originalChanges ? ", original" : ", modified"));
            CountedFile original(a), modified(b);
            CountedFile& changing = originalChanges ? original : modified;
            changing.ChangeAtReadAt = 1;
            changing.ChangeOffset = at;
            MemoryFile patch, reverse;
            druv::WriteStats stats, reverseStats;
            EXPECT_EQ(druv::WritePatchPair(original, modified, patch, reverse, {}, u"", &stats,
                                           &reverseStats)
                          .Status,
                      originalChanges ? druv::WriteStatus::kOriginalChanged
                                      : druv::WriteStatus::kModifiedChanged);
            EXPECT_GT(changing.ReadsAt, 0);
        }
    }
    // Unchanged, the same pair writes both patches.
    CountedFile original(a), modified(b);
    MemoryFile patch, reverse;
    druv::WriteStats stats, reverseStats;
    ASSERT_EQ(
        druv::WritePatchPair(original, modified, patch, reverse, {}, u"", &stats, &reverseStats)
            .Status,
        druv::WriteStatus::kOk);
    EXPECT_GT(modified.ReadsAt, 0);
    EXPECT_GT(original.ReadsAt, 0);
    EXPECT_EQ(ApplyPatch(patch.Data, a), b);
    EXPECT_EQ(ApplyPatch(reverse.Data, b), a);
}

TEST(DruvWriter, BlocksWithManyRunsArePlannedWhole) {
    // Every other byte changed: tens of thousands of runs in a block, more than the comparing
    // side lists for one; the planners compare the rest of such a block themselves.
    const Bytes a = RandomBytes(std::size_t{3} << 20, 3);
    Bytes b = a;
    for (std::size_t i = 1000; i < b.size() - 5000; i += 2) b[i] ^= 0x21;
    MemoryFile original(a), modified(b), patch;
    druv::WriteStats stats;
    ASSERT_EQ(druv::WritePatch(original, modified, patch, {}, &stats).Status,
              druv::WriteStatus::kOk);
    EXPECT_EQ(ApplyPatch(patch.Data, a), b);
    const auto runs = planner_runs::ChangedRuns(
        a, b, [](std::size_t i) { return i % druv::WriteOptions{}.BlockSize == 0; });
    EXPECT_GT(runs.size(), 3 * 16384u);
    const auto reference =
        planner_runs::PlanRuns<reference::ReferencePlanner>(b, runs, druv::PlanLimits{});
    std::uint64_t dataBytes = 0;
    for (const auto& record : reference.Records) dataBytes += record.Data.size();
    EXPECT_EQ(stats.Records, reference.Records.size());
    EXPECT_EQ(stats.DataBytes, dataBytes);
    EXPECT_EQ(stats.ChangedBytes, runs.size());
}

TEST(DruvWriter, AReadThatFailsAheadOfThePlannersIsReportedWithItsError) {
    // Changes dense enough for reading to go ahead on a thread; the error the system gave there
    // is the one the result carries.
    const Bytes a = RandomBytes(std::size_t{6} << 20, 4);
    Bytes b = a;
    for (std::size_t i = 0; i < b.size(); i += 100) b[i] ^= 0x33;
    for (const bool originalFails : {false, true}) {
        SCOPED_TRACE(originalFails ? "original" : "modified");
        CountedFile original(a), modified(b);
        (originalFails ? original : modified).FailReadFrom = 4;
        MemoryFile patch;
        druv::WriteStats stats;
        SetLastError(0);
        const druv::WriteResult result = druv::WritePatch(original, modified, patch, {}, &stats);
        EXPECT_EQ(result.Status, originalFails ? druv::WriteStatus::kOriginalNotRead
                                               : druv::WriteStatus::kModifiedNotRead);
        EXPECT_EQ(result.SystemError, ERROR_ACCESS_DENIED);
    }
}

}  // namespace

#ifndef _WIN32
// Another program changes an input while the writer reads it, through the file-effect seam just
// before each of the write's reads in turn (on Windows the tool's share mode keeps writers out):
// two bytes rewritten in place, the file cut short or grown. Each fails the write as that input
// changed, never as a read that failed, and never with a patch: the input's id, size and change
// time after the reading are not what they were before it, whether the reading had passed the
// change or not.
TEST(DruvWriter, AnInputChangedWhileItIsReadFailsTheWrite) {
    ScratchDir dir;
    const std::u16string originalPath = dir.Path(u"a");
    const std::u16string modifiedPath = dir.Path(u"b");
    const std::size_t size = 300000;
    const Bytes a = RandomBytes(size, 71);
    Bytes b = a;
    for (std::size_t i = 0; i < size; i += 997) b[i] ^= 0x3C;
    auto host = [](const std::u16string& path) {
        std::string name = Utf16ToUtf8(path);
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    };
    // The files as they were, then a wait for the system's clock of file times to move on, so
    // that a change now is seen in the change time even where that clock is coarse.
    auto setUp = [&] {
        WriteFileBytes(originalPath, a);
        WriteFileBytes(modifiedPath, b);
        struct stat st {};
        ASSERT_EQ(::stat(host(modifiedPath).c_str(), &st), 0);
        for (timespec now{};
             clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
             (now.tv_sec < st.st_ctim.tv_sec ||
              (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));) {
        }
    };
    druv::WriteOptions options;
    options.BlockSize = 64 << 10;  // several reads of each file
    auto write = [&](CScriptedFiles& seam) {
        auto original = seam.Open(originalPath.c_str(), kModeRead, kShareRead);
        auto modified = seam.Open(modifiedPath.c_str(), kModeRead, kShareRead);
        MemoryFile patch;
        druv::WriteStats stats;
        const druv::WriteResult result =
            druv::WritePatch(*original, *modified, patch, options, &stats);
        if (result.Status == druv::WriteStatus::kOk) {
            EXPECT_EQ(ApplyPatch(patch.Data, a), b);
        }
        return result;
    };
    setUp();
    CScriptedFiles counting;
    ASSERT_EQ(write(counting).Status, druv::WriteStatus::kOk);
    const int reads = counting.Calls(Effect::kRead);
    ASSERT_GE(reads, 8);

    struct Change {
        const char* Name;
        bool Original;
        void (*Make)(const std::string& path);
    } const changes[] = {
        {"two bytes of the modified file rewritten", false,
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             const unsigned char x = 0xA5;
             EXPECT_EQ(::pwrite(fd, &x, 1, 100), 1);
             EXPECT_EQ(::pwrite(fd, &x, 1, 250000), 1);
             ::close(fd);
         }},
        {"the modified file cut short", false,
         [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 150000), 0); }},
        {"the modified file grown", false,
         [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 400000), 0); }},
        {"two bytes of the original rewritten", true,
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             const unsigned char x = 0xA5;
             EXPECT_EQ(::pwrite(fd, &x, 1, 7), 1);
             EXPECT_EQ(::pwrite(fd, &x, 1, 299000), 1);
             ::close(fd);
         }},
        {"the original cut short", true,
         [](const std::string& path) { EXPECT_EQ(::truncate(path.c_str(), 1000), 0); }},
    };
    for (const Change& change : changes) {
        for (int n = 1; n <= reads; ++n) {
            SCOPED_TRACE(std::string(change.Name) + " before read " + std::to_string(n));
            setUp();
            CScriptedFiles seam;
            const std::string path = host(change.Original ? originalPath : modifiedPath);
            seam.At(Effect::kRead, n, [&] { change.Make(path); });
            const druv::WriteResult result = write(seam);
            EXPECT_EQ(result.Status, change.Original ? druv::WriteStatus::kOriginalChanged
                                                     : druv::WriteStatus::kModifiedChanged);
            EXPECT_EQ(result.SystemError, 0u);
        }
    }
}
#endif
