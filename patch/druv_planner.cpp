// The record planner: a dynamic program over changed runs, settled and sent as it goes.
#include "patch/druv_planner.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "file/crc32.h"
#include "patch/druv_format.h"

namespace druv {

namespace {

constexpr std::uint64_t kPositionPenalty = kPositionRecordHeader - kDeltaRecordHeader;
// A state this much dearer than the cheapest cannot catch up: a shorter last record saves at most
// one header on the next join and one position operand on the next group.
constexpr std::uint64_t kStateMargin = 32;
// Up to this many elements std::sort (libstdc++) sorts by insertion; past it, equal elements
// may change places.
constexpr std::size_t kInsertionSortLimit = 16;

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

// Records of at most `maxLen` bytes that `span` bytes take (span > 0); short spans skip the
// division.
std::uint64_t Pieces(std::uint64_t span, std::uint64_t maxLen) {
    return span <= maxLen ? 1 : CeilDiv(span, maxLen);
}

}  // namespace

// Room for a segment's bytes, runs and states up front: growing a buffer copies it and holds
// both copies for a moment, while room never written takes no memory.
constexpr std::size_t kMostReserved = std::size_t{64} << 20;

RereadWindow::RereadWindow(ByteSource* source, std::size_t window, std::uint32_t longest,
                           std::size_t lead, std::size_t reserve)
    : Source(source), Window(window), Lead(lead) {
    if (Source == nullptr) {
        Window = std::numeric_limits<std::size_t>::max();
        Bytes.reserve(reserve);
    } else {
        // The open record a settlement leaves always stays held.
        Window = std::max<std::size_t>(Window, longest);
        Bytes.reserve(Window);
        Again.resize(Lead + longest);
    }
}

void RereadWindow::Take(const unsigned char* data, std::size_t count) {
    // Past the window (or once some bytes were left to the source) they are not held.
    if (Base + Bytes.size() == End && Bytes.size() + count <= Window) {
        Bytes.insert(Bytes.end(), data, data + count);
    } else {
        if (!Spilled) {
            Spilled = true;
            Checked = End;
            GivenSum.Reset();
            AgainSum.Reset();
        }
        GivenSum.Update(data, count);
    }
    End += count;
}

const unsigned char* RereadWindow::At(std::uint64_t position, std::size_t data,
                                      std::uint32_t length) {
    const std::size_t held = Base + Bytes.size();
    if (data >= Base && data + length <= held) return Bytes.data() + (data - Base);
    if (Source == nullptr || data < Base || length > Again.size() - Lead) return nullptr;
    unsigned char* const out = Again.data() + Lead;
    // The part still held is as given; the rest is read.
    const std::size_t from = std::max(data, held);
    const std::size_t inMemory = from - data;
    if (inMemory > 0) std::memcpy(out, Bytes.data() + (data - Base), inMemory);
    const std::size_t skipped = Checked < from ? std::min<std::size_t>(from - Checked, Lead) : 0;
    const std::size_t count = skipped + length - inMemory;
    unsigned char* const read = out + inMemory - skipped;
    if (!Source->Read(position + inMemory - skipped, read, static_cast<std::uint32_t>(count)))
        return nullptr;
    const std::size_t summed = Checked > from - skipped ? Checked - (from - skipped) : 0;
    if (summed < count) AgainSum.Update(read + summed, count - summed);
    Checked = std::max(Checked, data + length);
    return out;
}

void RereadWindow::DropBefore(std::size_t data) {
    if (data >= Base + Bytes.size()) {
        Bytes.clear();
    } else {
        Bytes.erase(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(data - Base));
    }
    Base = data;
}

bool RereadWindow::Restart(std::uint64_t position, std::size_t data, std::uint32_t length) {
    const unsigned char* open = At(position, data, length);
    if (open == nullptr) return false;
    if (Spilled) {
        // Every byte past the window has now been read again, once.
        if (Checked != End || AgainSum.Value() != GivenSum.Value()) {
            SourceChanged = true;
            return false;
        }
        Spilled = false;
    }
    if (!Again.empty() && open == Again.data() + Lead) {
        Bytes.assign(open, open + length);
    } else {
        std::memmove(Bytes.data(), open, length);
        Bytes.resize(length);
    }
    End = length;
    Base = 0;
    return true;
}

void RereadWindow::Clear() {
    Bytes.clear();
    End = 0;
}

PlanLimits DiffPlanner::Clamped(PlanLimits limits) {
    if (limits.MaxLength == 0) limits.MaxLength = 1;
    if (limits.MaxLength > kMaxRecordLength) limits.MaxLength = kMaxRecordLength;
    if (limits.MaxDelta < limits.MaxLength) limits.MaxDelta = limits.MaxLength;
    return limits;
}

DiffPlanner::DiffPlanner(const PlanLimits& limits, RecordSink& sink, ByteSource* source,
                         std::size_t window)
    : Limits(Clamped(limits)),
      Sink(sink),
      Bytes(source, window, Limits.MaxLength, kLeadBytes,
            std::min(Limits.MaxSegmentBytes, kMostReserved) + (std::size_t{1} << 20)) {
    Scratch.resize(kMaxCandidates);
    HeldLimit = Limits.HoldBytes;
    Runs.reserve(std::min(Limits.MaxSegmentRuns, kMostReserved / sizeof(Run)) + 1);
    Steps.reserve(std::min(Limits.MaxSegmentRuns, kMostReserved / sizeof(Step) / kMaxStates) *
                  kMaxStates);
}

// Chooses, of the candidates, those not beaten on both counts and within the margin, in order of
// their last record's length: a shorter last record is better in every way (more room, a later
// start for the next delta), so only states whose cost falls as their last record grows stay.
// Of candidates equal on both counts the first in the full list's order stays. When such a tie is
// among those kept and the full list is long enough for std::sort not to sort it by insertion,
// the winner is the sort's: false, and PruneSorted decides on the full list.
bool DiffPlanner::Choose(const Option* options, std::size_t count, std::size_t total,
                         std::size_t* kept, std::size_t* keptCount) {
    struct Key {
        std::uint64_t Cost;
        std::uint32_t Last;
        std::uint32_t Order;
        std::uint32_t Ties;
        std::uint32_t Index;
    };
    Key keys[kMaxOptions];
    std::size_t n = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const Option& c = options[j];
        std::size_t k = 0;
        while (k < n && keys[k].Last != c.S.Last) ++k;
        if (k == n) {
            keys[n++] = {c.S.Cost, c.S.Last, c.Order, c.Ties, static_cast<std::uint32_t>(j)};
        } else if (c.S.Cost < keys[k].Cost) {
            keys[k] = {c.S.Cost, c.S.Last, c.Order, c.Ties, static_cast<std::uint32_t>(j)};
        } else if (c.S.Cost == keys[k].Cost) {
            keys[k].Ties += c.Ties;
            if (c.Order < keys[k].Order) {
                keys[k].Order = c.Order;
                keys[k].Index = static_cast<std::uint32_t>(j);
            }
        }
    }
    for (std::size_t i = 1; i < n; ++i) {
        const Key key = keys[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1].Last > key.Last; --j) keys[j] = keys[j - 1];
        keys[j] = key;
    }
    std::size_t front = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (front == 0 || keys[i].Cost < keys[front - 1].Cost) keys[front++] = keys[i];
    }
    *keptCount = 0;
    if (front == 0) return true;  // no candidates: never, a run always has a new group
    const std::uint64_t best = keys[front - 1].Cost;
    std::size_t first = 0;
    while (keys[first].Cost >= best + kStateMargin) ++first;
    if (total > kInsertionSortLimit) {
        for (std::size_t i = first; i < front; ++i) {
            if (keys[i].Ties > 1) return false;
        }
    }
    for (std::size_t i = first; i < front; ++i) kept[(*keptCount)++] = keys[i].Index;
    return true;
}

// Every candidate for the next run, in the order the states and their ways come: a record
// joined over the gap (and its variant ending in a 1-byte record), then a new group starting at
// each shift (and its variant), for each state in turn. Returns how many.
std::size_t DiffPlanner::AllCandidates(const State* from, std::size_t fromCount,
                                       std::uint64_t position, std::uint32_t length,
                                       std::uint32_t maxShift) {
    const std::uint64_t gap = position - LastEnd;
    const std::uint64_t maxLen = Limits.MaxLength;
    const std::uint64_t maxDelta = Limits.MaxDelta;
    State* out = Scratch.data();
    std::size_t count = 0;
    for (std::size_t i = 0; i < fromCount; ++i) {
        const State& s = from[i];
        const auto prev = static_cast<std::uint32_t>(i);
        const std::uint64_t lastStart = LastEnd - s.Last;  // 0 at the very start
        if (s.Last > 0 && gap < kLeadBytes) {
            // Join: the group's last record grows over the gap and the run, splitting as needed.
            const std::uint64_t added = gap + length;
            const std::uint64_t span = s.Last + added;
            const std::uint64_t more = Pieces(span, maxLen) - 1;
            const std::uint64_t last = span - more * maxLen;
            out[count++] = {s.Cost + added + kDeltaRecordHeader * more,
                            static_cast<std::uint32_t>(last), prev, 1, 0};
            if (last > 1) {
                out[count++] = {s.Cost + added + kDeltaRecordHeader * Pieces(span - 1, maxLen), 1,
                                prev, 1, 0};
            }
        }
        for (std::uint32_t shift = 0; shift <= maxShift; ++shift) {
            // A new group: its first record starts at the run, or a few bytes early.
            const std::uint64_t start = position - shift;
            const std::uint64_t penalty = start - lastStart > maxDelta ? kPositionPenalty : 0;
            const std::uint64_t span = length + shift;
            const std::uint64_t records = Pieces(span, maxLen);
            const std::uint64_t last = span - (records - 1) * maxLen;
            const std::uint64_t base = s.Cost + span + penalty;
            out[count++] = {base + kDeltaRecordHeader * records, static_cast<std::uint32_t>(last),
                            prev, 0, static_cast<std::uint8_t>(shift)};
            if (last > 1) {
                out[count++] = {base + kDeltaRecordHeader * (Pieces(span - 1, maxLen) + 1), 1, prev,
                                0, static_cast<std::uint8_t>(shift)};
            }
        }
    }
    return count;
}

// Prune by sorting all candidates, for ties whose winner the sort's order decides.
void DiffPlanner::PruneSorted(std::size_t count) {
    Sorted.assign(Scratch.begin(), Scratch.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(Sorted.begin(), Sorted.end(), [](const State& a, const State& b) {
        return a.Last != b.Last ? a.Last < b.Last : a.Cost < b.Cost;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < Sorted.size(); ++i) {
        if (kept == 0 || Sorted[i].Cost < Sorted[kept - 1].Cost) Sorted[kept++] = Sorted[i];
    }
    const std::uint64_t best = Sorted[kept - 1].Cost;
    std::size_t first = 0;
    while (Sorted[first].Cost >= best + kStateMargin) ++first;
    for (std::size_t i = first; i < kept; ++i) Keep(Sorted[i]);
}

void DiffPlanner::Keep(const State& state) {
    Current.push_back(state);
    Steps.push_back({static_cast<std::uint16_t>(state.Last), static_cast<std::uint8_t>(state.Prev),
                     state.Join, state.Shift});
}

// Past a wide gap nothing joins, and every state's next delta either always fits or never does,
// so the cheapest state is the one to keep; a segment past its caps is settled early.
bool DiffPlanner::SettleBefore(std::uint64_t gap) {
    const std::uint64_t maxLen = Limits.MaxLength;
    const std::uint64_t maxDelta = Limits.MaxDelta;
    const bool wide = gap >= kLeadBytes && (gap + maxLen <= maxDelta || gap - 2 > maxDelta);
    const bool full =
        Bytes.Given() > Limits.MaxSegmentBytes || SegmentRuns >= Limits.MaxSegmentRuns;
    if (!wide && !full) return true;
    if (!wide) ++Early;
    return Collapse();
}

// The candidates for the next run as Option, those that cannot win folded: a new group's cost
// differs between the states it comes from only by their cost and penalty, so only the cheapest
// state (the first on a tie) can give it. Of the full list only its length is counted, in
// `total`. Returns how many.
std::size_t DiffPlanner::FoldedOptions(const State* from, std::size_t fromCount,
                                       std::uint64_t position, std::uint32_t length,
                                       std::uint32_t maxShift, Option* options,
                                       std::size_t* total) const {
    const std::uint64_t gap = position - LastEnd;
    const std::uint64_t maxLen = Limits.MaxLength;
    const std::uint64_t maxDelta = Limits.MaxDelta;
    std::size_t count = 0;
    *total = 0;
    for (std::size_t i = 0; i < fromCount; ++i) {
        const State& s = from[i];
        if (s.Last == 0 || gap >= kLeadBytes) continue;
        const auto prev = static_cast<std::uint32_t>(i);
        const std::uint64_t added = gap + length;
        const std::uint64_t span = s.Last + added;
        const std::uint64_t more = Pieces(span, maxLen) - 1;
        const std::uint64_t last = span - more * maxLen;
        options[count++] = {{s.Cost + added + kDeltaRecordHeader * more,
                             static_cast<std::uint32_t>(last), prev, 1, 0},
                            prev * kOrderStride,
                            1};
        ++*total;
        if (last > 1) {
            options[count++] = {
                {s.Cost + added + kDeltaRecordHeader * Pieces(span - 1, maxLen), 1, prev, 1, 0},
                prev * kOrderStride + 1,
                1};
            ++*total;
        }
    }
    for (std::uint32_t shift = 0; shift <= maxShift; ++shift) {
        const std::uint64_t start = position - shift;
        std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
        std::uint32_t at = 0;
        std::uint32_t ties = 0;
        for (std::size_t i = 0; i < fromCount; ++i) {
            const State& s = from[i];
            const std::uint64_t lastStart = LastEnd - s.Last;  // 0 at the very start
            const std::uint64_t cost =
                s.Cost + (start - lastStart > maxDelta ? kPositionPenalty : 0);
            if (cost < best) {
                best = cost;
                at = static_cast<std::uint32_t>(i);
                ties = 1;
            } else if (cost == best) {
                ++ties;
            }
        }
        const std::uint64_t span = length + shift;
        const std::uint64_t records = Pieces(span, maxLen);
        const std::uint64_t last = span - (records - 1) * maxLen;
        const std::uint64_t base = best + span;
        const auto shifted = static_cast<std::uint8_t>(shift);
        options[count++] = {
            {base + kDeltaRecordHeader * records, static_cast<std::uint32_t>(last), at, 0, shifted},
            at * kOrderStride + 2 + 2 * shift,
            ties};
        *total += fromCount;
        if (last > 1) {
            options[count++] = {
                {base + kDeltaRecordHeader * (Pieces(span - 1, maxLen) + 1), 1, at, 0, shifted},
                at * kOrderStride + 3 + 2 * shift,
                ties};
            *total += fromCount;
        }
    }
    return count;
}

// The states of the next run, kept in Current: those of the candidates not beaten on both counts
// and within the margin.
void DiffPlanner::NextStates(const State* from, std::size_t fromCount, std::uint64_t position,
                             std::uint32_t length, std::uint32_t maxShift) {
    Option options[kMaxOptions];
    std::size_t total = 0;
    const std::size_t count =
        FoldedOptions(from, fromCount, position, length, maxShift, options, &total);
    std::size_t kept[kMaxStates];
    std::size_t keptCount = 0;
    const bool decided = Choose(options, count, total, kept, &keptCount);
    // Listed before Current, where `from` may be, is cleared.
    std::size_t candidates = 0;
    if (!decided) candidates = AllCandidates(from, fromCount, position, length, maxShift);
    Current.clear();
    if (decided) {
        for (std::size_t k = 0; k < keptCount; ++k) Keep(options[kept[k]].S);
    } else {
        PruneSorted(candidates);
    }
}

bool DiffPlanner::AddRun(std::uint64_t position, const unsigned char* data, std::uint32_t length,
                         std::uint32_t lead) {
    if (Failed) return false;
    if (length == 0) return true;
    if (SegmentRuns > 0 && !SettleBefore(position - LastEnd)) return false;

    Run run{};
    run.Position = position;
    run.Length = length;
    Bytes.Take(data - lead, std::size_t{lead} + length);
    run.Data = Bytes.Given() - length;

    // The states this run starts from: the previous run's, or the segment's root.
    const State root{RootCost, OpenLength, 0, 0, 0};
    const State* from = &root;
    std::size_t fromCount = 1;
    if (SegmentRuns > 0) {
        from = Current.data();
        fromCount = Current.size();
    }

    run.FirstState = StateBase + Steps.size();
    NextStates(from, fromCount, position, length, std::min<std::uint32_t>(3, lead));
    run.StateCount = static_cast<std::uint32_t>(Current.size());
    Runs.push_back(run);
    ++SegmentRuns;
    LastEnd = position + length;
    return CommitWhenHeld();
}

std::size_t DiffPlanner::Held() const {
    return Bytes.Holding() + Steps.size() * sizeof(Step) + Runs.size() * sizeof(Run);
}

// Tries to send what the plans agree on once the planner holds HoldBytes more than it last did.
bool DiffPlanner::CommitWhenHeld() {
    if (Held() <= HeldLimit) return true;
    if (!Commit()) return false;
    HeldLimit = Held() + Limits.HoldBytes;
    return true;
}

bool DiffPlanner::Send(std::uint64_t position, std::size_t data, std::uint32_t length) {
    const unsigned char* bytes = Bytes.At(position, data, length);
    if (bytes == nullptr || !Sink.Emit(position, bytes, length)) {
        Failed = true;
        return false;
    }
    return true;
}

// Sends the records of run `run` as state `s` plans them, after the runs before it.
bool DiffPlanner::SendRun(std::size_t run, const Step& s) {
    const Run& r = RunAt(run);
    const std::uint64_t maxLen = Limits.MaxLength;
    // Sends [start, start + count) of the group as full-length records from `data`.
    auto sendPieces = [&](std::uint64_t start, std::size_t data, std::uint64_t count) {
        for (std::uint64_t done = 0; done < count;) {
            const auto n = static_cast<std::uint32_t>(std::min(maxLen, count - done));
            if (!Send(start + done, data + done, n)) return false;
            done += n;
        }
        return true;
    };
    const std::uint64_t end = r.Position + r.Length;
    if (s.Join) {
        const std::uint64_t span = end - SendStart;
        if (!sendPieces(SendStart, SendData, span - s.Last)) return false;
        SendData += span - s.Last;
    } else {
        if (SendLength > 0 && !Send(SendStart, SendData, static_cast<std::uint32_t>(SendLength))) {
            return false;
        }
        const std::uint64_t start = r.Position - s.Shift;
        const std::size_t data = r.Data - s.Shift;
        const std::uint64_t span = end - start;
        if (!sendPieces(start, data, span - s.Last)) return false;
        SendData = data + (span - s.Last);
    }
    SendStart = end - s.Last;
    SendLength = s.Last;
    return true;
}

// Where every state of the last run comes from one state of an earlier run, the records up to
// that run are the same whichever state wins: they are sent now and their bytes dropped.
bool DiffPlanner::Commit() {
    const Run& last = Runs.back();
    std::size_t at[kMaxStates] = {};
    const std::size_t n = last.StateCount;
    for (std::size_t i = 0; i < n; ++i) at[i] = last.FirstState + i;
    std::size_t run = SegmentRuns - 1;
    for (;;) {
        bool same = true;
        for (std::size_t i = 1; i < n; ++i) same = same && at[i] == at[0];
        if (same) break;
        if (run == SentRuns) return true;  // they meet only in what was sent
        for (std::size_t i = 0; i < n; ++i) at[i] = PrevState(run, at[i]);
        --run;
    }
    if (run < SentRuns) return true;
    Path.resize(run + 1 - SentRuns);
    std::size_t state = at[0];
    for (std::size_t k = run + 1; k-- > SentRuns;) {
        Path[k - SentRuns] = state;
        if (k > SentRuns) state = PrevState(k, state);
    }
    for (std::size_t k = SentRuns; k <= run; ++k) {
        if (!SendRun(k, StepAt(Path[k - SentRuns]))) return false;
    }
    SentRuns = run + 1;
    DropSent();
    return true;
}

// Drops what sending made unneeded: the bytes before the open record's, the runs before the last
// sent one (whose states the next run may start from) and their states.
void DiffPlanner::DropSent() {
    const std::size_t keepRun = SentRuns - 1;
    const std::size_t keepState = RunAt(keepRun).FirstState;
    Runs.erase(Runs.begin(), Runs.begin() + static_cast<std::ptrdiff_t>(keepRun - RunBase));
    RunBase = keepRun;
    Steps.erase(Steps.begin(), Steps.begin() + static_cast<std::ptrdiff_t>(keepState - StateBase));
    StateBase = keepState;
    Bytes.DropBefore(SendData);
}

bool DiffPlanner::Collapse() {
    if (SegmentRuns == 0) return !Failed;
    const Run& lastRun = Runs.back();
    std::size_t pick = 0;
    for (std::size_t i = 0; i < Current.size(); ++i) {
        const State& s = Current[i];
        const State& b = Current[pick];
        if (s.Cost < b.Cost || (s.Cost == b.Cost && s.Last < b.Last)) pick = i;
    }
    const State chosen = Current[pick];
    const std::size_t best = lastRun.FirstState + pick;

    // Walk back to what was sent to find which state each run took.
    Path.resize(SegmentRuns - SentRuns);
    std::size_t at = best;
    for (std::size_t k = SegmentRuns; k-- > SentRuns;) {
        Path[k - SentRuns] = at;
        if (k > SentRuns) at = PrevState(k, at);
    }
    for (std::size_t k = SentRuns; k < SegmentRuns; ++k) {
        if (!SendRun(k, StepAt(Path[k - SentRuns]))) return false;
    }

    // The open record's bytes become the next segment's first.
    const auto openLength = static_cast<std::uint32_t>(SendLength);
    if (!Bytes.Restart(SendStart, SendData, openLength)) {
        Failed = true;
        return false;
    }
    OpenStart = SendStart;
    OpenLength = static_cast<std::uint32_t>(SendLength);
    RootCost = chosen.Cost;
    Runs.clear();
    Steps.clear();
    Current.clear();
    RunBase = StateBase = 0;
    SegmentRuns = SentRuns = 0;
    SendData = 0;
    HeldLimit = Limits.HoldBytes;
    return true;
}

bool DiffPlanner::Finish() {
    if (!Collapse()) return false;
    if (OpenLength > 0 && !Send(OpenStart, 0, OpenLength)) return false;
    OpenLength = 0;
    SendLength = 0;
    Bytes.Clear();
    return true;
}

}  // namespace druv
