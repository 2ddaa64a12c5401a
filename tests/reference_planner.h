// The record planner as it was before it was made fast, kept verbatim as the reference that the
// differential tests hold the writer's planner to: same records, byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "patch/druv_format.h"
#include "patch/druv_planner.h"

namespace reference {

using druv::kDeltaRecordHeader;
using druv::kPositionRecordHeader;
using druv::PlanLimits;
using druv::RecordSink;

constexpr std::uint64_t kPositionPenalty = kPositionRecordHeader - kDeltaRecordHeader;
constexpr std::uint64_t kStateMargin = 32;

inline std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

class ReferencePlanner {
  public:
    ReferencePlanner(const PlanLimits& limits, RecordSink& sink);

    // The changed bytes [position, position + length) are data[0..length). The `lead` bytes
    // before them (data[-lead..0)) must be given as well: min(gap, kLeadBytes) where gap is the
    // distance from the previous run's end (from 0 for the first run). Runs may touch (gap 0),
    // which lets a caller cut long runs anywhere without changing the plan.
    bool AddRun(std::uint64_t position, const unsigned char* data, std::uint32_t length,
                std::uint32_t lead);
    // Sends the remaining records. False when the sink refused a record.
    bool Finish();

    // Times a segment was settled before a gap allowed it (see PlanLimits). The plan is the
    // cheapest the format allows when this stays 0.
    std::uint64_t EarlySettlements() const { return Early; }

    // Gaps of at least this many unchanged bytes are never covered by a record.
    static constexpr std::uint32_t kLeadBytes = 32;

  private:
    struct State {
        std::uint64_t Cost;  // stream bytes up to and including the group's last record
        std::uint32_t Last;  // length of the group's last record; 0: no record yet
        std::int32_t Prev;   // state of the previous run it came from; -1: the segment's root
        std::uint8_t Join;   // 1: the run joined the previous group; 0: a new group began
        std::uint8_t Shift;  // bytes before the run that the new group's first record covers
    };
    struct Run {
        std::uint64_t Position;
        std::uint32_t Length;
        std::size_t Data;        // offset of the run's first byte in Bytes
        std::size_t FirstState;  // its states in States
        std::size_t StateCount;
    };

    void Prune(std::vector<State>& states) const;
    bool Collapse();  // settles the segment on its cheapest state
    bool Send(std::uint64_t position, std::size_t data, std::uint32_t length);

    PlanLimits Limits;
    RecordSink& Sink;
    std::vector<Run> Runs;             // the segment's runs
    std::vector<State> States;         // their states, run after run
    std::vector<unsigned char> Bytes;  // the open record's bytes, then each run's lead and bytes
    std::vector<State> Scratch;
    // The segment's root: the open record left by the last settlement (none at first).
    std::uint64_t RootCost = 0;
    std::uint64_t OpenStart = 0;   // its position (0 when none: deltas count from 0)
    std::uint32_t OpenLength = 0;  // 0: no open record
    std::uint64_t LastEnd = 0;     // end of the last run seen
    std::uint64_t Early = 0;
    bool Failed = false;
};

inline ReferencePlanner::ReferencePlanner(const PlanLimits& limits, RecordSink& sink)
    : Limits(limits), Sink(sink) {
    if (Limits.MaxLength == 0) Limits.MaxLength = 1;
    if (Limits.MaxDelta < Limits.MaxLength) Limits.MaxDelta = Limits.MaxLength;
}

inline void ReferencePlanner::Prune(std::vector<State>& states) const {
    // A shorter last record is better in every way (more room, a later start for the next
    // delta), so keep only states whose cost falls as their last record grows.
    std::sort(states.begin(), states.end(), [](const State& a, const State& b) {
        return a.Last != b.Last ? a.Last < b.Last : a.Cost < b.Cost;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (kept == 0 || states[i].Cost < states[kept - 1].Cost) states[kept++] = states[i];
    }
    states.resize(kept);
    const std::uint64_t best = states.back().Cost;
    std::size_t first = 0;
    while (states[first].Cost >= best + kStateMargin) ++first;
    states.erase(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(first));
}

inline bool ReferencePlanner::AddRun(std::uint64_t position, const unsigned char* data,
                                     std::uint32_t length, std::uint32_t lead) {
    if (Failed) return false;
    if (length == 0) return true;
    const std::uint64_t gap = position - LastEnd;
    const std::uint64_t maxLen = Limits.MaxLength;
    const std::uint64_t maxDelta = Limits.MaxDelta;
    if (!Runs.empty()) {
        // Past a wide gap nothing joins, and every state's next delta either always fits or never
        // does, so the cheapest state is the one to keep.
        const bool wide = gap >= kLeadBytes && (gap + maxLen <= maxDelta || gap - 2 > maxDelta);
        const bool full =
            Bytes.size() > Limits.MaxSegmentBytes || Runs.size() >= Limits.MaxSegmentRuns;
        if (wide || full) {
            if (!wide) ++Early;
            if (!Collapse()) return false;
        }
    }

    Run run{};
    run.Position = position;
    run.Length = length;
    Bytes.insert(Bytes.end(), data - lead, data + length);
    run.Data = Bytes.size() - length;

    // The states this run starts from: the previous run's, or the segment's root.
    const State root{RootCost, OpenLength, -1, 0, 0};
    const State* from = &root;
    std::size_t fromCount = 1;
    std::size_t fromIndex = 0;
    if (!Runs.empty()) {
        from = States.data() + Runs.back().FirstState;
        fromCount = Runs.back().StateCount;
        fromIndex = Runs.back().FirstState;
    }

    const std::uint64_t end = position + length;
    Scratch.clear();
    for (std::size_t i = 0; i < fromCount; ++i) {
        const State& s = from[i];
        const auto prev = Runs.empty() ? -1 : static_cast<std::int32_t>(fromIndex + i);
        const std::uint64_t lastStart = LastEnd - s.Last;  // 0 at the very start
        if (s.Last > 0 && gap < kLeadBytes) {
            // Join: the group's last record grows over the gap and the run, splitting as needed.
            const std::uint64_t added = gap + length;
            const std::uint64_t span = s.Last + added;
            const std::uint64_t more = CeilDiv(span, maxLen) - 1;
            const std::uint64_t last = span - more * maxLen;
            Scratch.push_back({s.Cost + added + kDeltaRecordHeader * more,
                               static_cast<std::uint32_t>(last), prev, 1, 0});
            if (last > 1) {
                Scratch.push_back({s.Cost + added + kDeltaRecordHeader * CeilDiv(span - 1, maxLen),
                                   1, prev, 1, 0});
            }
        }
        const std::uint32_t maxShift = std::min<std::uint32_t>(3, lead);
        for (std::uint32_t shift = 0; shift <= maxShift; ++shift) {
            // A new group: its first record starts at the run, or a few bytes early.
            const std::uint64_t start = position - shift;
            const std::uint64_t penalty = start - lastStart > maxDelta ? kPositionPenalty : 0;
            const std::uint64_t span = length + shift;
            const std::uint64_t records = CeilDiv(span, maxLen);
            const std::uint64_t last = span - (records - 1) * maxLen;
            const std::uint64_t base = s.Cost + span + penalty;
            Scratch.push_back({base + kDeltaRecordHeader * records,
                               static_cast<std::uint32_t>(last), prev, 0,
                               static_cast<std::uint8_t>(shift)});
            if (last > 1) {
                Scratch.push_back({base + kDeltaRecordHeader * (CeilDiv(span - 1, maxLen) + 1), 1,
                                   prev, 0, static_cast<std::uint8_t>(shift)});
            }
        }
    }
    Prune(Scratch);
    run.FirstState = States.size();
    run.StateCount = Scratch.size();
    States.insert(States.end(), Scratch.begin(), Scratch.end());
    Runs.push_back(run);
    LastEnd = end;
    return true;
}

inline bool ReferencePlanner::Send(std::uint64_t position, std::size_t data, std::uint32_t length) {
    if (!Sink.Emit(position, Bytes.data() + data, length)) {
        Failed = true;
        return false;
    }
    return true;
}

inline bool ReferencePlanner::Collapse() {
    if (Runs.empty()) return !Failed;
    const Run& lastRun = Runs.back();
    std::size_t best = lastRun.FirstState;
    for (std::size_t i = best; i < lastRun.FirstState + lastRun.StateCount; ++i) {
        const State& s = States[i];
        if (s.Cost < States[best].Cost ||
            (s.Cost == States[best].Cost && s.Last < States[best].Last)) {
            best = i;
        }
    }
    const State chosen = States[best];

    // Walk back to the root to find which state each run took.
    std::vector<std::size_t> path(Runs.size());
    std::int32_t at = static_cast<std::int32_t>(best);
    for (std::size_t k = Runs.size(); k-- > 0;) {
        path[k] = static_cast<std::size_t>(at);
        at = States[static_cast<std::size_t>(at)].Prev;
    }

    const std::uint64_t maxLen = Limits.MaxLength;
    std::uint64_t openStart = OpenStart;
    std::uint64_t openLength = OpenLength;
    std::size_t openData = 0;  // the open record's bytes lie at the start of Bytes
    // Sends [start, start + count) of the group as full-length records from `data`.
    auto sendPieces = [&](std::uint64_t start, std::size_t data, std::uint64_t count) {
        for (std::uint64_t done = 0; done < count;) {
            const auto n = static_cast<std::uint32_t>(std::min(maxLen, count - done));
            if (!Send(start + done, data + done, n)) return false;
            done += n;
        }
        return true;
    };
    for (std::size_t k = 0; k < Runs.size(); ++k) {
        const Run& run = Runs[k];
        const State& s = States[path[k]];
        const std::uint64_t end = run.Position + run.Length;
        if (s.Join) {
            const std::uint64_t span = end - openStart;
            if (!sendPieces(openStart, openData, span - s.Last)) return false;
            openData += span - s.Last;
        } else {
            if (openLength > 0 &&
                !Send(openStart, openData, static_cast<std::uint32_t>(openLength))) {
                return false;
            }
            const std::uint64_t start = run.Position - s.Shift;
            const std::size_t data = run.Data - s.Shift;
            const std::uint64_t span = end - start;
            if (!sendPieces(start, data, span - s.Last)) return false;
            openData = data + (span - s.Last);
        }
        openStart = end - s.Last;
        openLength = s.Last;
    }

    std::memmove(Bytes.data(), Bytes.data() + openData, openLength);
    Bytes.resize(openLength);
    OpenStart = openStart;
    OpenLength = static_cast<std::uint32_t>(openLength);
    RootCost = chosen.Cost;
    Runs.clear();
    States.clear();
    return true;
}

inline bool ReferencePlanner::Finish() {
    if (!Collapse()) return false;
    if (OpenLength > 0 && !Send(OpenStart, 0, OpenLength)) return false;
    OpenLength = 0;
    Bytes.clear();
    return true;
}

}  // namespace reference
