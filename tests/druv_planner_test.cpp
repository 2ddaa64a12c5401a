// Holds the writer's record planner to the reference planner it replaced: the same records, byte
// for byte, and the same early settlements, on random pairs and on runs placed at every limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "patch/druv_planner.h"
#include "tests/planner_runs.h"
#include "tests/reference_planner.h"

namespace {

using planner_runs::ByteVector;
using planner_runs::Run;

// Both planners over the same runs, the writer's also holding only a few bytes and reading the
// rest again; the label names the case on a mismatch. Returns how often it read them again.
int ExpectSamePlan(const ByteVector& b, const std::vector<Run>& runs,
                   const druv::PlanLimits& limits, const std::string& label) {
    const auto reference = planner_runs::PlanRuns<reference::ReferencePlanner>(b, runs, limits);
    EXPECT_TRUE(reference.Ok) << label;
    int reads = 0;
    const struct {
        const char* Name;
        planner_runs::Plan Plan;
    } plans[] = {
        {"all held", planner_runs::PlanRuns<druv::DiffPlanner>(b, runs, limits)},
        {"64 held", planner_runs::PlanRunsHeld(b, runs, limits, 64, &reads)},
    };
    for (const auto& [name, fast] : plans) {
        EXPECT_TRUE(fast.Ok) << label << ", " << name;
        EXPECT_EQ(fast.Records.size(), reference.Records.size()) << label << ", " << name;
        for (std::size_t i = 0; i < std::min(fast.Records.size(), reference.Records.size()); ++i) {
            if (fast.Records[i] == reference.Records[i]) continue;
            ADD_FAILURE() << label << ", " << name << ", record " << i << " at "
                          << fast.Records[i].Position << ", reference at "
                          << reference.Records[i].Position;
            break;
        }
        EXPECT_EQ(fast.Early, reference.Early) << label << ", " << name;
    }
    return reads;
}

// `b` of `size` bytes over zeros, with changed runs laid out by `next`: it returns the gap before
// and the length of each run (never a zero byte in a run, so the runs are exactly these).
template <class Next>
std::pair<ByteVector, std::vector<Run>> LayOut(std::size_t size, std::mt19937& rng, Next next) {
    ByteVector b(size, 0);
    std::vector<Run> runs;
    std::size_t at = 0;
    for (;;) {
        const auto [gap, length] = next();
        const std::size_t start = at + gap;
        if (start + length > size) break;
        for (std::size_t i = start; i < start + length; ++i)
            b[i] = static_cast<unsigned char>(1 + rng() % 255);
        if (gap == 0 && !runs.empty()) {
            runs.back().Length += static_cast<std::uint32_t>(length);
        } else {
            runs.push_back({start, static_cast<std::uint32_t>(length)});
        }
        at = start + length;
    }
    return {b, runs};
}

// Record limits small enough to bring splitting, absolute positions and early starts into short
// inputs, and the format's own.
const druv::PlanLimits kFormats[] = {{1, 1}, {2, 3},   {3, 5},    {4, 7},
                                     {2, 9}, {16, 40}, {16, 300}, {65535, 0xFFFFFFFF}};

TEST(DruvPlanner, RandomPairsPlanAsTheReference) {
    // Few letters make equal bytes inside changes common, and with them ties between plans of
    // the same cost, which the two planners must settle alike. Runs are cut at random bytes too.
    // Holding next to nothing makes the planner send what its states agree on after few runs.
    struct Caps {
        std::size_t Bytes, Runs, Hold;
    } caps[] = {{std::size_t{16} << 20, 32768, std::size_t{256} << 10},
                {std::size_t{16} << 20, 32768, 0},
                {std::size_t{16} << 20, 32768, 200},
                {40, 1 << 20, 0},
                {1 << 20, 3, 100}};
    std::mt19937 rng(26);
    int readAgain = 0;
    for (const auto& format : kFormats) {
        for (const auto& cap : caps) {
            druv::PlanLimits limits = format;
            limits.MaxSegmentBytes = cap.Bytes;
            limits.MaxSegmentRuns = cap.Runs;
            limits.HoldBytes = cap.Hold;
            for (int round = 0; round < 150; ++round) {
                const std::size_t na = rng() % 600;
                const std::size_t nb = rng() % 600;
                const unsigned alphabet = 2 + round % 4;
                ByteVector a(na), b(nb);
                for (auto& x : a) x = static_cast<unsigned char>(rng() % alphabet);
                for (auto& x : b) x = static_cast<unsigned char>(rng() % alphabet);
                const unsigned cutEvery = round % 3 == 0 ? 7 : 0;
                const auto runs = planner_runs::ChangedRuns(
                    a, b, [&](std::size_t) { return cutEvery != 0 && rng() % cutEvery == 0; });
                readAgain += ExpectSamePlan(
                    b, runs, limits,
                    "limits " + std::to_string(format.MaxLength) + "/" +
                        std::to_string(format.MaxDelta) + " caps " + std::to_string(cap.Bytes) +
                        "/" + std::to_string(cap.Runs) + "/" + std::to_string(cap.Hold) +
                        " round " + std::to_string(round));
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(readAgain, 0) << "records were read again past the held bytes";
}

TEST(DruvPlanner, ASourceThatChangedFailsThePlanOrLeavesItAsGiven) {
    // The source differs from the bytes given in one byte, at every place in turn: the planner
    // holding next to nothing either sends the plan of the bytes it was given or fails, saying
    // the source changed. Never a record with the source's other byte.
    std::mt19937 rng(77);
    int changed = 0;
    for (const auto& format : kFormats) {
        for (int round = 0; round < 6; ++round) {
            const auto [b, runs] = LayOut(400, rng, [&] {
                return std::pair<std::size_t, std::size_t>{rng() % 40, 1 + rng() % 40};
            });
            const auto given = planner_runs::PlanRuns<druv::DiffPlanner>(b, runs, format);
            ASSERT_TRUE(given.Ok);
            for (std::size_t at = 0; at < b.size(); ++at) {
                const std::string label = "limits " + std::to_string(format.MaxLength) + "/" +
                                          std::to_string(format.MaxDelta) + " round " +
                                          std::to_string(round) + " byte " + std::to_string(at);
                ByteVector other = b;
                other[at] ^= 0x5A;
                planner_runs::Collect sink;
                planner_runs::VectorBytes source(other);
                druv::DiffPlanner planner(format, sink, &source, 64);
                const auto plan = planner_runs::Drive(planner, sink, b, runs);
                if (plan.Ok) {
                    EXPECT_FALSE(planner.SourceChanged()) << label;
                    EXPECT_EQ(plan, given) << label;
                } else {
                    EXPECT_TRUE(planner.SourceChanged()) << label;
                    ++changed;
                }
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(changed, 0) << "a change was found where bytes were read again";
}

// The planner's window on its own: bytes past it come back from the source as they were given,
// in their order with the lead bytes a record leaves out, and a restart proves their sum.
TEST(DruvPlanner, TheWindowReadsAgainWhatItDoesNotHoldAndProvesIt) {
    class Source final : public druv::ByteSource {
      public:
        explicit Source(ByteVector bytes) : Bytes(std::move(bytes)) {}
        bool Read(std::uint64_t position, unsigned char* data, std::uint32_t length) override {
            if (position + length > Bytes.size()) return false;
            std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(position), length, data);
            return true;
        }
        ByteVector Bytes;
    };
    struct Read {
        std::size_t At, Length;
    };
    const struct {
        const char* Name;
        std::size_t Window;
        std::vector<std::size_t> Takes;  // pieces of the 16 bytes, in turn
        std::size_t Held;                // of them, the first ones the window holds
        std::vector<Read> Reads;         // then each record's bytes, in their order
        Read Open;                       // the restart's open record
        int Changed;                     // a byte of the file changed before the reads; -1: none
        bool Restarts;
    } cases[] = {
        {"all held", 64, {16}, 16, {{0, 4}, {4, 8}}, {14, 2}, 3, true},
        {"none held", 4, {16}, 0, {{0, 4}, {4, 4}, {8, 6}}, {14, 2}, -1, true},
        {"held, then past the window", 4, {3, 13}, 3, {{0, 3}, {3, 5}, {8, 6}}, {14, 2}, -1, true},
        {"lead bytes left out are read along",
         4,
         {16},
         0,
         {{0, 3}, {5, 3}, {9, 5}},
         {14, 2},
         -1,
         true},
        {"a changed byte past the window",
         4,
         {3, 13},
         3,
         {{0, 3}, {3, 5}, {8, 6}},
         {14, 2},
         9,
         false},
        {"a changed lead byte", 4, {16}, 0, {{0, 3}, {5, 3}, {9, 5}}, {14, 2}, 4, false},
        {"a changed byte of the open record", 4, {16}, 0, {{0, 7}, {7, 7}}, {14, 2}, 15, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ByteVector file(16);
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<unsigned char>(i + 1);
        Source source(file);
        druv::RereadWindow window(&source, c.Window, 8, 2, 0);
        std::size_t taken = 0;
        for (std::size_t n : c.Takes) {
            window.Take(file.data() + taken, n);
            taken += n;
        }
        ASSERT_EQ(window.Given(), file.size());
        if (c.Changed >= 0) source.Bytes[static_cast<std::size_t>(c.Changed)] ^= 0xFF;
        for (const Read& r : c.Reads) {
            const unsigned char* bytes =
                window.At(r.At, r.At, static_cast<std::uint32_t>(r.Length));
            ASSERT_NE(bytes, nullptr) << "at " << r.At;
            // What is held is as given; what is read again is the source's, whatever it holds now.
            const ByteVector& expected = r.At + r.Length <= c.Held ? file : source.Bytes;
            EXPECT_TRUE(std::equal(bytes, bytes + r.Length,
                                   expected.begin() + static_cast<std::ptrdiff_t>(r.At)))
                << "at " << r.At;
        }
        EXPECT_EQ(window.Restart(c.Open.At, c.Open.At, static_cast<std::uint32_t>(c.Open.Length)),
                  c.Restarts);
        EXPECT_EQ(window.Changed(), !c.Restarts);
        if (c.Restarts) {
            EXPECT_EQ(window.Given(), c.Open.Length);
            const unsigned char* open =
                window.At(c.Open.At, 0, static_cast<std::uint32_t>(c.Open.Length));
            ASSERT_NE(open, nullptr);
            EXPECT_TRUE(std::equal(open, open + c.Open.Length,
                                   file.begin() + static_cast<std::ptrdiff_t>(c.Open.At)));
        }
    }
}

TEST(DruvPlanner, RunsAtTheLimitsPlanAsTheReference) {
    std::mt19937 rng(2026);
    int readAgain = 0;
    struct Case {
        const char* Name;
        druv::PlanLimits Limits;
        std::size_t Size;
        std::vector<std::size_t> Gaps;     // drawn from at random, one per run
        std::vector<std::size_t> Lengths;  // likewise
    } cases[] = {
        // Gaps just under and over the widest a record crosses, and around the join's break-even.
        {"gaps at 32", {}, 20000, {30, 31, 32, 33, 34}, {1, 2, 3, 17}},
        {"gaps at the header", {}, 20000, {5, 6, 7, 8, 9, 31, 32}, {1, 2, 5}},
        // Stretches at the record cap, joined across short gaps or touching.
        {"lengths at 16", {16, 300}, 20000, {0, 1, 2, 3, 40}, {14, 15, 16, 17, 31, 32, 33}},
        {"lengths at 65535", {}, 600000, {0, 1, 2, 3, 31}, {65533, 65534, 65535, 65536, 1, 2}},
        // Deltas just within and beyond reach, where starting early or an absolute position pays.
        {"deltas at 40", {16, 40}, 20000, {22, 23, 24, 25, 26, 27, 38, 39, 40, 41}, {1, 2, 3, 16}},
        {"deltas at 300", {16, 300}, 40000, {280, 283, 284, 285, 286, 298, 299, 300}, {1, 16, 17}},
        // Segments settled early at their run and byte caps, and just short of them.
        {"run cap 5", {16, 300, 1 << 20, 5}, 20000, {1, 2, 6, 7, 8, 33}, {1, 2, 3}},
        {"run cap 6", {16, 300, 1 << 20, 6}, 20000, {1, 2, 6, 7, 8, 33}, {1, 2, 3}},
        {"byte cap 64", {16, 300, 64, 1 << 20}, 20000, {0, 1, 2, 7, 31}, {1, 5, 20, 60}},
        {"byte cap 65", {16, 300, 65, 1 << 20}, 20000, {0, 1, 2, 7, 31}, {1, 5, 20, 60}},
        // Long stretches with no wide gap: the planner sends what its states agree on while it
        // still holds the rest, and where they never agree, holds it all.
        {"dense short runs", {}, 3 << 20, {1, 2, 3, 5, 7, 9, 11, 13, 20, 40}, {1, 4, 9, 17, 30}},
        {"one long joined stretch", {}, 3 << 20, {1}, {200, 255, 256, 300}},
        {"joined at the byte cap", {65535, 0xFFFFFFFF, 1 << 20, 32768}, 3 << 20, {1, 2}, {250}},
        {"dense, holding little",
         {65535, 0xFFFFFFFF, 1 << 20, 32768, 0},
         1 << 20,
         {1, 2, 3, 5, 7, 9, 11, 13, 20, 40},
         {1, 4, 9, 17, 30}},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 4; ++round) {
            const auto [b, runs] = LayOut(c.Size, rng, [&] {
                return std::pair<std::size_t, std::size_t>{c.Gaps[rng() % c.Gaps.size()],
                                                           c.Lengths[rng() % c.Lengths.size()]};
            });
            readAgain += ExpectSamePlan(b, runs, c.Limits,
                                        std::string(c.Name) + " round " + std::to_string(round));
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(readAgain, 0) << "records were read again past the held bytes";
}

}  // namespace
