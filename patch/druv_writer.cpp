// The patch writer: run detection over two streamed files, the record planner and the encoder.
#include "patch/druv_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "file/crc32.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_stream.h"
#include "platform/thread.h"
#include "platform/utf16.h"
#include "platform/win.h"

static_assert(std::endian::native == std::endian::little, "the scanner reads words low byte first");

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

DiffPlanner::DiffPlanner(const PlanLimits& limits, RecordSink& sink, ByteSource* source,
                         std::size_t window)
    : Limits(limits), Sink(sink), Source(source), Window(window) {
    if (Limits.MaxLength == 0) Limits.MaxLength = 1;
    if (Limits.MaxLength > kMaxRecordLength) Limits.MaxLength = kMaxRecordLength;
    if (Limits.MaxDelta < Limits.MaxLength) Limits.MaxDelta = Limits.MaxLength;
    Scratch.resize(kMaxCandidates);
    HeldLimit = Limits.HoldBytes;
    // Room for a segment's bytes, runs and states up front: growing a buffer copies it and holds
    // both copies for a moment, while room never written takes no memory.
    constexpr std::size_t kMostReserved = std::size_t{64} << 20;
    if (Source == nullptr) {
        Window = std::numeric_limits<std::size_t>::max();
        Bytes.reserve(std::min(Limits.MaxSegmentBytes, kMostReserved) + (std::size_t{1} << 20));
    } else {
        // The open record a settlement leaves always stays held.
        Window = std::max<std::size_t>(Window, Limits.MaxLength);
        Bytes.reserve(Window);
        Again.resize(kLeadBytes + Limits.MaxLength);
    }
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

bool DiffPlanner::AddRun(std::uint64_t position, const unsigned char* data, std::uint32_t length,
                         std::uint32_t lead) {
    if (Failed) return false;
    if (length == 0) return true;
    const std::uint64_t gap = position - LastEnd;
    const std::uint64_t maxLen = Limits.MaxLength;
    const std::uint64_t maxDelta = Limits.MaxDelta;
    if (SegmentRuns > 0) {
        // Past a wide gap nothing joins, and every state's next delta either always fits or never
        // does, so the cheapest state is the one to keep.
        const bool wide = gap >= kLeadBytes && (gap + maxLen <= maxDelta || gap - 2 > maxDelta);
        const bool full = ByteEnd > Limits.MaxSegmentBytes || SegmentRuns >= Limits.MaxSegmentRuns;
        if (wide || full) {
            if (!wide) ++Early;
            if (!Collapse()) return false;
        }
    }

    Run run{};
    run.Position = position;
    run.Length = length;
    // Past the window (or once some bytes were left to the source) they are not held.
    const std::size_t taken = std::size_t{lead} + length;
    if (ByteBase + Bytes.size() == ByteEnd && Bytes.size() + taken <= Window) {
        Bytes.insert(Bytes.end(), data - lead, data + length);
    } else {
        if (!Spilled) {
            Spilled = true;
            Checked = ByteEnd;
            GivenSum.Reset();
            AgainSum.Reset();
        }
        GivenSum.Update(data - lead, taken);
    }
    ByteEnd += taken;
    run.Data = ByteEnd - length;

    // The states this run starts from: the previous run's, or the segment's root.
    const State root{RootCost, OpenLength, 0, 0, 0};
    const State* from = &root;
    std::size_t fromCount = 1;
    if (SegmentRuns > 0) {
        from = Current.data();
        fromCount = Current.size();
    }

    const std::uint64_t end = position + length;
    const std::uint32_t maxShift = std::min<std::uint32_t>(3, lead);
    // The candidates as Option, those that cannot win folded: a new group's cost differs between
    // the states it comes from only by their cost and penalty, so only the cheapest state (the
    // first on a tie) can give it. Of the full list only its length is counted.
    Option options[kMaxOptions];
    std::size_t count = 0;
    std::size_t total = 0;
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
        ++total;
        if (last > 1) {
            options[count++] = {
                {s.Cost + added + kDeltaRecordHeader * Pieces(span - 1, maxLen), 1, prev, 1, 0},
                prev * kOrderStride + 1,
                1};
            ++total;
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
        total += fromCount;
        if (last > 1) {
            options[count++] = {
                {base + kDeltaRecordHeader * (Pieces(span - 1, maxLen) + 1), 1, at, 0, shifted},
                at * kOrderStride + 3 + 2 * shift,
                ties};
            total += fromCount;
        }
    }
    std::size_t kept[kMaxStates];
    std::size_t keptCount = 0;
    const bool decided = Choose(options, count, total, kept, &keptCount);
    std::size_t candidates = 0;
    if (!decided) candidates = AllCandidates(from, fromCount, position, length, maxShift);
    run.FirstState = StateBase + Steps.size();
    Current.clear();
    if (decided) {
        for (std::size_t k = 0; k < keptCount; ++k) Keep(options[kept[k]].S);
    } else {
        PruneSorted(candidates);
    }
    run.StateCount = static_cast<std::uint32_t>(Current.size());
    Runs.push_back(run);
    ++SegmentRuns;
    LastEnd = end;
    const std::size_t held =
        (ByteEnd - ByteBase) + Steps.size() * sizeof(Step) + Runs.size() * sizeof(Run);
    if (held > HeldLimit) {
        if (!Commit()) return false;
        const std::size_t left =
            (ByteEnd - ByteBase) + Steps.size() * sizeof(Step) + Runs.size() * sizeof(Run);
        HeldLimit = left + Limits.HoldBytes;
    }
    return true;
}

// Bytes are sent in their order and each once, so those read again follow one another but for the
// lead bytes that a new group's first record leaves out: at most kLeadBytes, just before it in
// the file too. They are read along with the record's so that the sum covers every byte given.
const unsigned char* DiffPlanner::BytesAt(std::uint64_t position, std::size_t data,
                                          std::uint32_t length) {
    const std::size_t held = ByteBase + Bytes.size();
    if (data >= ByteBase && data + length <= held) return Bytes.data() + (data - ByteBase);
    if (Source == nullptr || data < ByteBase || length > Again.size() - kLeadBytes) return nullptr;
    unsigned char* const out = Again.data() + kLeadBytes;
    // The part still held is as given; the rest is read.
    const std::size_t from = std::max(data, held);
    const std::size_t inMemory = from - data;
    if (inMemory > 0) std::memcpy(out, Bytes.data() + (data - ByteBase), inMemory);
    const std::size_t skipped =
        Checked < from ? std::min<std::size_t>(from - Checked, kLeadBytes) : 0;
    const std::size_t count = skipped + length - inMemory;
    unsigned char* const read = out + inMemory - skipped;
    if (!Source->Read(position + inMemory - skipped, read, static_cast<std::uint32_t>(count)))
        return nullptr;
    const std::size_t summed = Checked > from - skipped ? Checked - (from - skipped) : 0;
    if (summed < count) AgainSum.Update(read + summed, count - summed);
    Checked = std::max(Checked, data + length);
    return out;
}

bool DiffPlanner::Send(std::uint64_t position, std::size_t data, std::uint32_t length) {
    const unsigned char* bytes = BytesAt(position, data, length);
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
    if (SendData >= ByteBase + Bytes.size()) {
        Bytes.clear();
    } else {
        Bytes.erase(Bytes.begin(),
                    Bytes.begin() + static_cast<std::ptrdiff_t>(SendData - ByteBase));
    }
    ByteBase = SendData;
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
    const unsigned char* open = BytesAt(SendStart, SendData, openLength);
    if (open == nullptr) {
        Failed = true;
        return false;
    }
    if (Spilled) {
        // Every byte past the window has now been read again, once.
        if (Checked != ByteEnd || AgainSum.Value() != GivenSum.Value()) {
            Changed = Failed = true;
            return false;
        }
        Spilled = false;
    }
    if (!Again.empty() && open == Again.data() + kLeadBytes) {
        Bytes.assign(open, open + openLength);
    } else {
        std::memmove(Bytes.data(), open, openLength);
        Bytes.resize(openLength);
    }
    ByteEnd = openLength;
    OpenStart = SendStart;
    OpenLength = static_cast<std::uint32_t>(SendLength);
    RootCost = chosen.Cost;
    Runs.clear();
    Steps.clear();
    Current.clear();
    RunBase = StateBase = ByteBase = 0;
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
    Bytes.clear();
    ByteEnd = 0;
    return true;
}

namespace {

// Encodes records: a delta from the previous record's position where it fits, else the position.
class StreamSink : public RecordSink {
  public:
    StreamSink(PatchStream& out, const PlanLimits& limits, WriteStats* stats)
        : Out(out), Records(out, limits.MaxDelta), Stats(stats) {}

    bool Emit(std::uint64_t position, const unsigned char* data, std::uint32_t length) override {
        Records.Put(position, data, length);
        ++Stats->Records;
        Stats->DataBytes += length;
        return Out.Good();
    }

  private:
    PatchStream& Out;
    RecordEncoder Records;
    WriteStats* Stats;
};

std::uint64_t Load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// First index in [i, n) where the inputs differ, or n.
std::size_t FirstDifference(const unsigned char* a, const unsigned char* b, std::size_t i,
                            std::size_t n) {
    // Equal stretches are the common case: the library's vectorised compare skips them a page
    // at a time, then 32 bytes at a time before looking closer.
    constexpr std::size_t kPage = 4096;
    while (i + kPage <= n && std::memcmp(a + i, b + i, kPage) == 0) i += kPage;
    for (; i + 32 <= n; i += 32) {
        const std::uint64_t x =
            (Load64(a + i) ^ Load64(b + i)) | (Load64(a + i + 8) ^ Load64(b + i + 8)) |
            (Load64(a + i + 16) ^ Load64(b + i + 16)) | (Load64(a + i + 24) ^ Load64(b + i + 24));
        if (x != 0) break;
    }
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = Load64(a + i) ^ Load64(b + i);
        if (x != 0) return i + static_cast<std::size_t>(std::countr_zero(x)) / 8;
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    return n;
}

// First index in [i, n) where the inputs agree, or n.
std::size_t FirstAgreement(const unsigned char* a, const unsigned char* b, std::size_t i,
                           std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = Load64(a + i) ^ Load64(b + i);
        // The lowest flagged byte is the first zero byte; false flags only occur above a real one.
        const std::uint64_t zero = (x - kOnes) & ~x & kHighs;
        if (zero != 0) return i + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
    }
    for (; i < n; ++i) {
        if (a[i] == b[i]) return i;
    }
    return n;
}

// The bytes of an input that is being read in order, read again where they are; its reading then
// goes on from where it was.
class FileBytes : public ByteSource {
  public:
    // `lock` is held over every use of the file, which the reader uses too.
    FileBytes(CVELK_IFile& file, CLock& lock) : File(file), Lock(lock) {}

    bool Read(std::uint64_t position, unsigned char* data, std::uint32_t length) override {
        const CLockHold hold(Lock);
        const std::int64_t resume = File.Tell();
        if (resume < 0) return Fail();
        bool ok = true;
        while (ok && length > 0) {
            const std::uint32_t got =
                File.ReadAt(static_cast<std::int64_t>(position), data, length);
            ok = got > 0;
            position += got;
            data += got;
            length -= got;
        }
        if (!File.Seek(resume) || !ok) return Fail();
        return true;
    }

    bool Failed() const { return Broken; }

  private:
    bool Fail() {
        Broken = true;
        return false;
    }

    CVELK_IFile& File;
    CLock& Lock;
    bool Broken = false;
};

// The planner's bytes beyond this many are read again from the input when their records go: with
// the four read blocks, the stream's buffer and the runs and states of a segment at its caps
// (1 MiB and at most 4 MiB), a stretch of any shape then fits in 16 MiB.
constexpr std::size_t kHeldWindow = std::size_t{1} << 20;

// One patch being written: its stream, planner and counts. Its records' bytes are `source`'s.
class PatchOutput {
  public:
    PatchOutput(CVELK_IFile& file, CVELK_IFile& source, CLock& sourceLock, const PlanLimits& limits,
                WriteStats* stats)
        : File(file),
          Out(file),
          Sink(Out, limits, stats),
          Bytes(source, sourceLock),
          Planner(limits, Sink, &Bytes, kHeldWindow),
          Stats(stats) {}

    // Why AddRun or Finish failed: the records' input gave other bytes when read again, could
    // not be read again, or the output refused them.
    WriteStatus Failure(WriteStatus changed, WriteStatus notRead, WriteStatus notWritten) const {
        if (Planner.SourceChanged()) return changed;
        return Bytes.Failed() ? notRead : notWritten;
    }

    // The stream from position 0, the header's place kept for Finish.
    WriteStatus Start(WriteStatus notWritten) {
        if (!Out.Ready()) return WriteStatus::kNoMemory;
        if (!File.Seek(0)) return notWritten;
        unsigned char header[kHeaderSize] = {};
        Out.Put(header, sizeof header);
        Out.RestartSum();  // the trailer's CRC32 adds the header's at the end
        return WriteStatus::kOk;
    }

    // The changed bytes [position, position + length) at data, the writer's lead bytes before.
    bool AddRun(std::uint64_t position, const unsigned char* data, std::uint32_t length) {
        const auto lead = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(position - LastEnd, DiffPlanner::kLeadBytes));
        Stats->ChangedBytes += length;
        LastEnd = position + length;
        return Planner.AddRun(position, data, length, lead);
    }

    // The rest of the records, the end opcode and description, the trailer, then the header.
    bool Finish(std::uint64_t resultSize, std::uint32_t expectedCrc, std::uint32_t resultCrc,
                const WriteOptions& options, const std::u16string& description) {
        if (!Planner.Finish()) return false;
        Stats->EarlySettlements = Planner.EarlySettlements();
        Out.PutLE(kOpEnd, 1);
        const std::uint64_t descriptionOffset = Out.Size();
        for (char16_t unit : description) Out.PutLE(unit, 2);
        Out.PutLE(0, 2);

        Stats->Crc32 = expectedCrc;
        Header fields{};
        std::memcpy(fields.VersionText, kVersionText30, sizeof kVersionText30);
        fields.ResultSize = static_cast<std::int64_t>(resultSize);
        fields.ExpectedCrc32 = expectedCrc;
        fields.RecordOffset = kHeaderSize;
        fields.DescriptionOffset = descriptionOffset;
        unsigned char header[kHeaderSize];
        EncodeHeader(fields, header);
        if (options.WithTrailer) {
            CCrc32 headerCrc;
            headerCrc.Update(header, kHeaderSize);
            const std::uint32_t before =
                Crc32Combine(headerCrc.Value(), Out.Sum(), Out.Size() - kHeaderSize);
            Trailer trailer;
            unsigned char tail[kTrailerSize];
            Stats->ResultCrc32 = resultCrc;
            EncodeTrailer(resultSize, resultCrc, before, &trailer, tail);
            Out.Put(tail, kTrailerSize);
        }
        if (!Out.Flush()) return false;
        Stats->PatchSize = Out.Size();
        return File.Seek(0) && File.Write(header, kHeaderSize) == kHeaderSize;
    }

  private:
    CVELK_IFile& File;
    PatchStream Out;
    StreamSink Sink;
    FileBytes Bytes;
    DiffPlanner Planner;
    WriteStats* Stats;
    std::uint64_t LastEnd = 0;  // end of the last run handed to the planner
};

// Reads both inputs block after block, sums them and finds where they differ, each block while it
// is in one core's cache. Once a block has many changed runs, so that planning costs about as much
// as reading, it goes on ahead of the planners on a thread of its own (when one can be had):
// planning one block then overlaps reading, summing and comparing the next, two blocks being in
// use at a time. Where changes are few, one thread and one block do it all, which costs less. Each
// keeps the last kLeadBytes of the block before it in front (the lead bytes of its first runs);
// past a file's end a block holds the zeros that resizing the target leaves. The blocks past `end`
// are the original's rest, read for its CRC32 only.
class BlockReader {
  public:
    static constexpr std::size_t kLead = DiffPlanner::kLeadBytes;

    // Changed runs listed for a block at most; a block with more is compared further by the
    // planners' thread, from where the list stops.
    static constexpr std::size_t kMostRuns = 16384;

    struct Run {
        std::uint32_t Start, End;  // in the block
    };

    struct Block {
        std::unique_ptr<unsigned char[]> A, B;  // kLead bytes, then the block's
        std::unique_ptr<Run[]> Runs;
        std::size_t RunCount = 0;
        std::size_t ScanFrom = 0;  // the first difference not listed (Size when none is left)
        std::uint64_t Position = 0;
        std::size_t Size = 0;              // bytes compared (0 for the original's rest)
        std::size_t FromA = 0, FromB = 0;  // bytes read from each file
        WriteStatus Status = WriteStatus::kOk;
        DWORD Error = 0;  // the system's, when a read failed
        const unsigned char* DataA() const { return A.get() + kLead; }
        const unsigned char* DataB() const { return B.get() + kLead; }
    };

    BlockReader(CVELK_IFile& original, CVELK_IFile& modified, std::uint64_t na, std::uint64_t nb,
                std::uint64_t end, bool sumA, std::size_t block)
        : Original(original),
          Modified(modified),
          Na(na),
          Nb(nb),
          End(end),
          SumA(sumA),
          BlockSize(block),
          Compared((end + block - 1) / block),
          Count(Compared + (sumA && na > end ? (na - end + block - 1) / block : 0)) {
        for (Block& b : Blocks) {
            b.A.reset(new (std::nothrow) unsigned char[kLead + block]);
            b.B.reset(new (std::nothrow) unsigned char[kLead + block]);
            b.Runs.reset(new (std::nothrow) Run[kMostRuns]);
        }
    }

    ~BlockReader() {
        // Ending the thread can change the system's last error, which tells a caller why the
        // write failed.
        const DWORD error = GetLastError();
        Stop();
        SetLastError(error);
    }

    bool Ready() const {
        for (const Block& b : Blocks) {
            if (!b.A || !b.B || !b.Runs) return false;
        }
        return true;
    }

    // The next block, or null when all were given. Its Status tells of a failed read.
    const Block* Next() {
        if (!Threaded) {
            if (Given == Count) return nullptr;
            Fill(Given);
            return &Blocks[SlotOf(Given)];
        }
        CLockHold hold(State);
        Changed.Wait(hold, [this] { return Read > Given || Given == Count; });
        if (Given == Count) return nullptr;
        return &Blocks[SlotOf(Given)];
    }

    // The block from Next is no longer needed.
    void Done() {
        if (!Threaded) {
            const Block& b = Blocks[SlotOf(Given)];
            ++Given;
            if (b.RunCount >= kBusyRuns && Given < Count) StartThread();
            return;
        }
        {
            const CLockHold hold(State);
            ++Given;
        }
        Changed.WakeAll();
    }

    // Once every block was given.
    std::uint32_t CrcA() const { return SumOfA.Value(); }
    std::uint32_t CrcB() const { return SumOfB.Value(); }

    // Held over each use of an input, which the planners' reading again shares.
    CLock OriginalLock;
    CLock ModifiedLock;

  private:
    void Stop() {
        if (!Worker.Joinable()) return;
        {
            const CLockHold hold(State);
            Quit = true;
        }
        Changed.WakeAll();
        Worker.Join();
    }

    // Changed runs in a block past which reading goes ahead on a thread.
    static constexpr std::size_t kBusyRuns = 1024;

    // Block k's place: the first while there is no thread; from the thread's first block on, the
    // two in turn, the second first.
    std::size_t SlotOf(std::uint64_t k) const {
        return Threaded && k >= FirstThreaded
                   ? static_cast<std::size_t>((k - FirstThreaded + 1) & 1)
                   : 0;
    }

    void StartThread() {
        FirstThreaded = Given;
        Read = Given;
        Threaded = true;
        // Without a thread the blocks are read here, as before; a failed start leaves the last
        // error as it was, which may yet tell why a read failed.
        const DWORD error = GetLastError();
        if (!Worker.Start([](void* self) { static_cast<BlockReader*>(self)->Work(); }, this)) {
            Threaded = false;
            SetLastError(error);
        }
    }

    void Work() {
        for (std::uint64_t k = FirstThreaded; k < Count; ++k) {
            {
                CLockHold hold(State);
                Changed.Wait(hold, [this, k] { return Quit || k < Given + 2; });
                if (Quit) return;
            }
            const bool ok = Fill(k);
            {
                const CLockHold hold(State);
                ++Read;
            }
            Changed.WakeAll();
            if (!ok) return;
        }
    }

    static bool ReadFull(CVELK_IFile& file, CLock& lock, unsigned char* buffer, std::size_t count) {
        const CLockHold hold(lock);
        while (count > 0) {
            const std::uint32_t got = file.Read(buffer, static_cast<std::uint32_t>(count));
            if (got == 0) return false;
            buffer += got;
            count -= got;
        }
        return true;
    }

    static bool Failed(Block& b, WriteStatus status) {
        b.Status = status;
        b.Error = GetLastError();  // the reading thread's own
        return false;
    }

    bool Fill(std::uint64_t k) {
        Block& b = Blocks[SlotOf(k)];
        unsigned char* const dataA = b.A.get() + kLead;
        unsigned char* const dataB = b.B.get() + kLead;
        if (k >= Compared) {
            b.Position = End + (k - Compared) * BlockSize;
            b.Size = 0;
            b.FromA = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, Na - b.Position));
            b.FromB = 0;
            b.RunCount = 0;
            b.ScanFrom = 0;
            if (!ReadFull(Original, OriginalLock, dataA, b.FromA))
                return Failed(b, WriteStatus::kOriginalNotRead);
            SumOfA.Update(dataA, b.FromA);
            return true;
        }
        const std::uint64_t pos = k * BlockSize;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, End - pos));
        b.Position = pos;
        b.Size = n;
        b.FromA = pos < Na ? static_cast<std::size_t>(std::min<std::uint64_t>(n, Na - pos)) : 0;
        b.FromB = pos < Nb ? static_cast<std::size_t>(std::min<std::uint64_t>(n, Nb - pos)) : 0;
        if (pos > 0) {
            const Block& before = Blocks[SlotOf(k - 1)];
            std::memcpy(b.A.get(), before.A.get() + BlockSize, kLead);
            std::memcpy(b.B.get(), before.B.get() + BlockSize, kLead);
        }
        if (!ReadFull(Original, OriginalLock, dataA, b.FromA))
            return Failed(b, WriteStatus::kOriginalNotRead);
        std::memset(dataA + b.FromA, 0, n - b.FromA);
        if (SumA) SumOfA.Update(dataA, b.FromA);
        if (!ReadFull(Modified, ModifiedLock, dataB, b.FromB))
            return Failed(b, WriteStatus::kModifiedNotRead);
        std::memset(dataB + b.FromB, 0, n - b.FromB);
        SumOfB.Update(dataB, b.FromB);
        b.RunCount = 0;
        std::size_t i = FirstDifference(dataA, dataB, 0, n);
        while (i < n && b.RunCount < kMostRuns) {
            const std::size_t e = FirstAgreement(dataA, dataB, i + 1, n);
            b.Runs[b.RunCount++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(e)};
            i = FirstDifference(dataA, dataB, e, n);
        }
        b.ScanFrom = i;
        return true;
    }

    CVELK_IFile& Original;
    CVELK_IFile& Modified;
    const std::uint64_t Na, Nb, End;
    const bool SumA;
    const std::size_t BlockSize;
    const std::uint64_t Compared;  // blocks compared; the rest are the original's
    const std::uint64_t Count;
    Block Blocks[2];
    CCrc32 SumOfA;
    CCrc32 SumOfB;
    CLock State;
    CCondition Changed;
    std::uint64_t Read = 0;   // blocks read
    std::uint64_t Given = 0;  // blocks planned
    bool Quit = false;
    bool Threaded = false;
    std::uint64_t FirstThreaded = 0;  // the first block the thread reads
    CThread Worker;
};

// WritePatch, and with `reverse` also the patch from `modified` back to `original`: one reading
// of both files feeds both planners, each with its own file's bytes. Within the writer, the
// system's code of a failed call stays in the thread's last error until Ended takes it (the
// reading thread's is set again on this one; ending that thread keeps it).
WriteStatus WritePatches(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                         const WriteOptions& options, WriteStats* stats, CVELK_IFile* reverse,
                         const std::u16string* reverseDescription, WriteStats* reverseStats) {
    *stats = WriteStats{};
    if (reverse != nullptr) *reverseStats = WriteStats{};
    const std::int64_t originalSize = original.GetFileSize();
    if (originalSize < 0 || !original.Seek(0)) return WriteStatus::kOriginalNotRead;
    const std::int64_t modifiedSize = modified.GetFileSize();
    if (modifiedSize < 0 || !modified.Seek(0)) return WriteStatus::kModifiedNotRead;
    const auto na = static_cast<std::uint64_t>(originalSize);
    const auto nb = static_cast<std::uint64_t>(modifiedSize);
    stats->OriginalSize = na;
    stats->ModifiedSize = nb;
    if (reverse != nullptr) {
        reverseStats->OriginalSize = nb;
        reverseStats->ModifiedSize = na;
    }

    const std::size_t block =
        std::max<std::size_t>(options.BlockSize, std::size_t{2} * DiffPlanner::kLeadBytes);
    // The original is read whole when its CRC32 counts; the reverse patch needs it whole anyway.
    const bool crcA = options.WithCrc || reverse != nullptr;
    const std::uint64_t end = reverse != nullptr ? std::max(na, nb) : nb;
    BlockReader reader(original, modified, na, nb, end, crcA, block);
    if (!reader.Ready()) return WriteStatus::kNoMemory;

    PatchOutput forward(patch, modified, reader.ModifiedLock, options.Limits, stats);
    WriteStatus status = forward.Start(WriteStatus::kPatchNotWritten);
    if (status != WriteStatus::kOk) return status;
    std::unique_ptr<PatchOutput> backward;
    if (reverse != nullptr) {
        backward.reset(new (std::nothrow) PatchOutput(*reverse, original, reader.OriginalLock,
                                                      options.Limits, reverseStats));
        if (!backward) return WriteStatus::kNoMemory;
        status = backward->Start(WriteStatus::kReverseNotWritten);
        if (status != WriteStatus::kOk) return status;
    }

    const std::uint64_t readA = crcA ? na : std::min(na, nb);
    const std::uint64_t total = readA + nb;
    std::uint64_t done = 0;
    while (const BlockReader::Block* b = reader.Next()) {
        if (b->Status != WriteStatus::kOk) {
            SetLastError(b->Error);
            return b->Status;
        }
        const unsigned char* const dataA = b->DataA();
        const unsigned char* const dataB = b->DataB();
        const std::size_t n = b->Size;
        const std::size_t fromB = b->FromB;
        const std::uint64_t pos = b->Position;
        const std::size_t reverseEnd = backward ? b->FromA : 0;
        // The changed run [i, e) of the block to each planner, within its file.
        auto plan = [&](std::size_t i, std::size_t e) {
            if (i < fromB && !forward.AddRun(pos + i, dataB + i,
                                             static_cast<std::uint32_t>(std::min(e, fromB) - i))) {
                return forward.Failure(WriteStatus::kModifiedChanged, WriteStatus::kModifiedNotRead,
                                       WriteStatus::kPatchNotWritten);
            }
            if (i < reverseEnd &&
                !backward->AddRun(pos + i, dataA + i,
                                  static_cast<std::uint32_t>(std::min(e, reverseEnd) - i))) {
                return backward->Failure(WriteStatus::kOriginalChanged,
                                         WriteStatus::kOriginalNotRead,
                                         WriteStatus::kReverseNotWritten);
            }
            return WriteStatus::kOk;
        };
        for (std::size_t r = 0; r < b->RunCount; ++r) {
            status = plan(b->Runs[r].Start, b->Runs[r].End);
            if (status != WriteStatus::kOk) return status;
        }
        for (std::size_t i = b->ScanFrom; i < n;) {
            const std::size_t e = FirstAgreement(dataA, dataB, i + 1, n);
            status = plan(i, e);
            if (status != WriteStatus::kOk) return status;
            i = FirstDifference(dataA, dataB, e, n);
        }
        done += b->FromA + b->FromB;
        reader.Done();
        if (options.Progress) options.Progress(done, total);
        if (options.Stop && options.Stop()) return WriteStatus::kStopped;
    }

    const std::uint32_t trailerB = options.WithTrailer ? reader.CrcB() : 0;
    if (!forward.Finish(nb, options.WithCrc ? reader.CrcA() : 0, trailerB, options,
                        options.Description)) {
        return forward.Failure(WriteStatus::kModifiedChanged, WriteStatus::kModifiedNotRead,
                               WriteStatus::kPatchNotWritten);
    }
    if (backward &&
        !backward->Finish(na, options.WithCrc ? reader.CrcB() : 0,
                          options.WithTrailer ? reader.CrcA() : 0, options, *reverseDescription)) {
        return backward->Failure(WriteStatus::kOriginalChanged, WriteStatus::kOriginalNotRead,
                                 WriteStatus::kReverseNotWritten);
    }
    return WriteStatus::kOk;
}

// An input's facts before it is read, to prove afterwards that nothing changed it meanwhile: its
// id, size and change time, as archivers check, besides the sums of the bytes read again. A file
// that has no facts to give (one in memory) is proven by those sums alone.
struct InputStamp {
    bool Known = false;
    FileFacts Facts;
};

InputStamp StampOf(CVELK_IFile& file) {
    InputStamp stamp;
    stamp.Known = file.Describe(&stamp.Facts) && stamp.Facts.Kind == FileKind::kRegular;
    return stamp;
}

// False when `file` is no longer as `before` found it, or its facts cannot be had again.
bool Unchanged(CVELK_IFile& file, const InputStamp& before) {
    if (!before.Known) return true;
    FileFacts now;
    return file.Describe(&now) && now.Kind == FileKind::kRegular && now.Id == before.Facts.Id &&
           now.Size == before.Facts.Size && now.Changed == before.Facts.Changed;
}

// WritePatches with both inputs proven unchanged: a write that ends whole, or that failed to read
// an input (one cut short while it was read gives fewer bytes with no error), is kOriginalChanged
// or kModifiedChanged when an input's facts moved meanwhile. The system's code of a failure that
// stands is kept for Ended.
WriteStatus WriteProven(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                        const WriteOptions& options, WriteStats* stats, CVELK_IFile* reverse,
                        const std::u16string* reverseDescription, WriteStats* reverseStats) {
    const InputStamp originalBefore = StampOf(original);
    const InputStamp modifiedBefore = StampOf(modified);
    const WriteStatus status = WritePatches(original, modified, patch, options, stats, reverse,
                                            reverseDescription, reverseStats);
    if (status != WriteStatus::kOk && status != WriteStatus::kOriginalNotRead &&
        status != WriteStatus::kModifiedNotRead) {
        return status;
    }
    const DWORD error = GetLastError();
    if (!Unchanged(original, originalBefore)) return WriteStatus::kOriginalChanged;
    if (!Unchanged(modified, modifiedBefore)) return WriteStatus::kModifiedChanged;
    SetLastError(error);
    return status;
}

// The write's status, with the system's code where a call to the system failed.
WriteResult Ended(WriteStatus status) {
    switch (status) {
        case WriteStatus::kOriginalNotRead:
        case WriteStatus::kModifiedNotRead:
        case WriteStatus::kPatchNotWritten:
        case WriteStatus::kReverseNotWritten:
            return {status, GetLastError()};
        case WriteStatus::kOk:
        case WriteStatus::kNoMemory:
        case WriteStatus::kStopped:
        case WriteStatus::kOriginalChanged:
        case WriteStatus::kModifiedChanged:
            break;
    }
    return {status, 0};
}

}  // namespace

WriteResult WritePatch(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                       const WriteOptions& options, WriteStats* stats) {
    return Ended(WriteProven(original, modified, patch, options, stats, nullptr, nullptr, nullptr));
}

WriteResult WritePatchPair(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                           CVELK_IFile& reverse, const WriteOptions& options,
                           const std::u16string& reverseDescription, WriteStats* stats,
                           WriteStats* reverseStats) {
    return Ended(WriteProven(original, modified, patch, options, stats, &reverse,
                             &reverseDescription, reverseStats));
}

namespace {

// The units of UTF-16 text after its byte-order mark; false at the first byte that is not part
// of well-formed UTF-16.
bool DecodeUtf16(std::string_view bytes, bool bigEndian, std::u16string* units,
                 std::size_t* badAt) {
    units->clear();
    units->reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        units->push_back(static_cast<char16_t>(bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0)));
    }
    for (std::size_t i = 0; i < units->size(); ++i) {
        const char16_t c = (*units)[i];
        const bool lead = c >= 0xD800 && c <= 0xDBFF;
        const bool trail = c >= 0xDC00 && c <= 0xDFFF;
        if (lead && i + 1 < units->size() && (*units)[i + 1] >= 0xDC00 &&
            (*units)[i + 1] <= 0xDFFF) {
            ++i;
        } else if (lead || trail) {
            *badAt = 2 + 2 * i;
            return false;
        }
    }
    if (bytes.size() % 2 != 0) {
        *badAt = bytes.size() - 1;
        return false;
    }
    return true;
}

}  // namespace

DescriptionStatus MakeDescription(std::string_view bytes, std::u16string* text,
                                  std::size_t* badAt) {
    std::size_t bad = 0;
    std::u16string units;
    const bool little = bytes.substr(0, 2) == "\xFF\xFE";
    if (little || bytes.substr(0, 2) == "\xFE\xFF") {
        if (!DecodeUtf16(bytes, !little, &units, &bad)) {
            if (badAt != nullptr) *badAt = bad;
            return DescriptionStatus::kNotUtf16;
        }
    } else {
        const std::size_t skip = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        bytes.remove_prefix(skip);
        bad = Utf8ErrorAt(bytes);
        if (bad != std::string_view::npos) {
            if (badAt != nullptr) *badAt = skip + bad;
            return DescriptionStatus::kNotUtf8;
        }
        units = Utf8ToUtf16(bytes);
    }
    text->clear();
    text->reserve(units.size());
    char16_t previous = 0;
    for (char16_t c : units) {
        if (c == u'\n' && previous != u'\r') text->push_back(u'\r');
        text->push_back(c);
        previous = c;
    }
    if (text->find(u'\0') != std::u16string::npos) return DescriptionStatus::kHasNul;
    if (text->size() > kMaxDescriptionUnits) return DescriptionStatus::kTooLong;
    return DescriptionStatus::kOk;
}

DescriptionResult ReadDescription(CVELK_IFile& file, std::u16string* text, std::size_t* badAt) {
    const std::int64_t size = file.GetFileSize();
    if (size < 0 || !file.Seek(0)) return {DescriptionStatus::kNotRead, GetLastError()};
    // Every encoding takes at least one byte per unit (UTF-16: two, after a 2-byte mark), and
    // CR LF adds at most one unit per byte; past this size the text cannot fit.
    if (size > 4 * static_cast<std::int64_t>(kMaxDescriptionUnits) + 3)
        return {DescriptionStatus::kTooLong};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (file.Read(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != bytes.size())
        return {DescriptionStatus::kNotRead, GetLastError()};
    return {MakeDescription(bytes, text, badAt)};
}

}  // namespace druv
