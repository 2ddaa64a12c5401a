// Drives a record planner over the changed runs of a pair as the writer finds them, and collects
// its records: the differential tests and the writer's fuzz target compare planners with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "patch/druv_planner.h"

namespace planner_runs {

using ByteVector = std::vector<unsigned char>;

struct Run {
    std::uint64_t Position;
    std::uint32_t Length;
};

struct Record {
    std::uint64_t Position;
    ByteVector Data;
    bool operator==(const Record&) const = default;
};

class Collect : public druv::RecordSink {
  public:
    bool Emit(std::uint64_t position, const unsigned char* data, std::uint32_t length) override {
        Records.push_back({position, ByteVector(data, data + length)});
        return true;
    }
    std::vector<Record> Records;
};

struct Plan {
    std::vector<Record> Records;
    std::uint64_t Early = 0;
    bool Ok = false;
    bool operator==(const Plan&) const = default;
};

// The runs where `b` differs from `a` (zeros past a's end), each cut where `cut(i)` is true at a
// byte inside it: touching runs, as block edges make them.
template <class Cut>
std::vector<Run> ChangedRuns(const ByteVector& a, const ByteVector& b, Cut cut) {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < b.size();) {
        if (b[i] == (i < a.size() ? a[i] : 0)) {
            ++i;
            continue;
        }
        std::size_t e = i + 1;
        while (e < b.size() && b[e] != (e < a.size() ? a[e] : 0) && !cut(e)) ++e;
        runs.push_back({i, static_cast<std::uint32_t>(e - i)});
        i = e;
    }
    return runs;
}

// Gives the bytes of `b` by position, as the writer's input does, and counts the reads.
class VectorBytes : public druv::ByteSource {
  public:
    explicit VectorBytes(const ByteVector& b) : B(b) {}
    bool Read(std::uint64_t position, unsigned char* data, std::uint32_t length) override {
        ++Reads;
        if (position + length > B.size()) return false;
        std::copy(B.begin() + static_cast<std::ptrdiff_t>(position),
                  B.begin() + static_cast<std::ptrdiff_t>(position + length), data);
        return true;
    }
    int Reads = 0;

  private:
    const ByteVector& B;
};

// `planner`'s plan for the runs, with the lead bytes the writer gives: up to 32 before each run,
// never past the end of the run before.
template <class Planner>
Plan Drive(Planner& planner, Collect& sink, const ByteVector& b, const std::vector<Run>& runs) {
    Plan plan;
    std::uint64_t lastEnd = 0;
    for (const Run& run : runs) {
        const auto lead =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(run.Position - lastEnd, 32));
        if (!planner.AddRun(run.Position, b.data() + run.Position, run.Length, lead)) return plan;
        lastEnd = run.Position + run.Length;
    }
    plan.Ok = planner.Finish();
    plan.Records = std::move(sink.Records);
    plan.Early = planner.EarlySettlements();
    return plan;
}

// The plan of `Planner` for the runs.
template <class Planner>
Plan PlanRuns(const ByteVector& b, const std::vector<Run>& runs, const druv::PlanLimits& limits) {
    Collect sink;
    Planner planner(limits, sink);
    return Drive(planner, sink, b, runs);
}

// The writer's planner holding at most `window` bytes, reading the rest again from `b`; `reads`
// (when given) gets how many times it did.
inline Plan PlanRunsHeld(const ByteVector& b, const std::vector<Run>& runs,
                         const druv::PlanLimits& limits, std::size_t window, int* reads = nullptr) {
    Collect sink;
    VectorBytes source(b);
    druv::DiffPlanner planner(limits, sink, &source, window);
    Plan plan = Drive(planner, sink, b, runs);
    if (reads != nullptr) *reads = source.Reads;
    return plan;
}

}  // namespace planner_runs
