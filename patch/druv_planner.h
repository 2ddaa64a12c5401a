// The record planner: the smallest records that cover a stream of changed runs, sent as soon as
// they are settled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file/crc32.h"
#include "patch/druv_format.h"

namespace druv {

// The format's limits on one record, and the planner's own on what it holds. Tests shrink them so
// that splitting, absolute positions and early settling show up in inputs small enough to search
// exhaustively; MaxLength must not exceed MaxDelta.
struct PlanLimits {
    std::uint32_t MaxLength = 0xFFFF;     // longest record
    std::uint64_t MaxDelta = 0xFFFFFFFF;  // largest delta an opcode-1 record can carry
    // A segment (runs not yet separated by a gap that settles the plan) is settled early, on its
    // cheapest state so far, once it holds more than this many bytes or this many runs: memory
    // stays bounded when changes are never far apart, at a cost of at most kSettlingCost bytes
    // for each early settlement.
    std::size_t MaxSegmentBytes = std::size_t{16} << 20;
    std::size_t MaxSegmentRuns = 32768;
    // How much more the planner holds (bytes, runs and states not yet sent) before it tries again
    // to send the records that every state it keeps agrees on. The plan does not depend on it.
    std::size_t HoldBytes = std::size_t{256} << 10;
};

// The most one early settlement adds to the stream: the cheapest state it keeps can be behind
// another only by a record header on the next join and a position operand on the next group.
constexpr std::uint64_t kSettlingCost =
    kDeltaRecordHeader + (kPositionRecordHeader - kDeltaRecordHeader);

// Receives the planned records in stream order.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    virtual bool Emit(std::uint64_t position, const unsigned char* data, std::uint32_t length) = 0;
};

// Gives the bytes of the file being patched to, by position, for records whose bytes a planner
// no longer holds.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // False when the bytes [position, position + length) could not all be had.
    virtual bool Read(std::uint64_t position, unsigned char* data, std::uint32_t length) = 0;
};

// A planner segment's bytes, by their offset in the segment: held while they fit in the window,
// and past it left to the source, read again there when their records go. Bytes are sent in their
// order and each once, so those read again follow one another but for the few lead bytes that a
// new group's first record leaves out (at most `lead`, just before it in the file too): they are
// read along with the record's, so that the sum of what was read again covers every byte given,
// and the segment is restarted only when that sum is the one taken as they were first given.
class RereadWindow {
  public:
    // Without a source every byte is held, `reserve` of them in room taken up front; with one,
    // at most `window` (at least `longest`, the open record a restart keeps).
    RereadWindow(ByteSource* source, std::size_t window, std::uint32_t longest, std::size_t lead,
                 std::size_t reserve);

    // The next `count` bytes of the segment, from `data`.
    void Take(const unsigned char* data, std::size_t count);
    // Where the bytes [data, data + length) of the segment are, `position` in the file, read again
    // when not held; null when the source failed.
    const unsigned char* At(std::uint64_t position, std::size_t data, std::uint32_t length);
    // The bytes before `data` are no longer needed.
    void DropBefore(std::size_t data);
    // A new segment whose first bytes are [data, data + length) of this one (the open record).
    // False when they could not be had, or when bytes read again were not those given (Changed).
    bool Restart(std::uint64_t position, std::size_t data, std::uint32_t length);
    void Clear();

    std::size_t Given() const { return End; }           // the segment's bytes so far
    std::size_t Holding() const { return End - Base; }  // of those, the ones not dropped
    bool Changed() const { return SourceChanged; }

  private:
    ByteSource* Source;
    std::size_t Window;
    std::size_t Lead;
    // The segment's bytes [Base, Base + Bytes.size()); with a source, those from there to End,
    // past the window, are only in the source.
    std::vector<unsigned char> Bytes;
    std::size_t Base = 0;
    std::size_t End = 0;
    // A record's bytes read again, from Lead on; the lead bytes before them that no record takes
    // are read with them into the room before.
    std::vector<unsigned char> Again;
    // With bytes past the window: the sum of them as given, the sum of those read again so far
    // and the end of that reading (from the first of them on).
    bool Spilled = false;
    std::size_t Checked = 0;
    CCrc32 GivenSum;
    CCrc32 AgainSum;
    bool SourceChanged = false;
};

// Chooses the records that cover every changed byte at the least cost in patch bytes.
//
// Changed runs arrive in ascending order. A record may also cover unchanged bytes: crossing a
// short gap can be cheaper than another header, and starting a record up to 3 bytes early can
// bring its delta within reach. The choice is a dynamic program over runs whose state is the
// length of the group's last record (room left before another header is needed) with its cost;
// only states that are not beaten on both counts are kept, and those are few. Where a gap is
// wide enough that no record crosses it and every state meets the next record alike, the cheapest
// state wins outright and the records before it go to the sink, which keeps memory bounded. Within
// a stretch, the records that every kept state's plan shares go to the sink as soon as they do, so
// that only the part where the plans still differ is held. With a source, at most `window` of
// those bytes stay in memory and the rest are read again from the source when their records go
// (RereadWindow): a stretch where the plans never agree then costs memory for its runs and states
// only. A source that changed in between fails the planner (SourceChanged) instead of sending
// bytes it was never given.
class DiffPlanner {
  public:
    DiffPlanner(const PlanLimits& limits, RecordSink& sink, ByteSource* source = nullptr,
                std::size_t window = 0);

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

    // True when the planner failed because bytes read again from the source were not those it
    // was given.
    bool SourceChanged() const { return Bytes.Changed(); }

    // Gaps of at least this many unchanged bytes are never covered by a record.
    static constexpr std::uint32_t kLeadBytes = 32;

  private:
    struct State {
        std::uint64_t Cost;  // stream bytes up to and including the group's last record
        std::uint32_t Last;  // length of the group's last record; 0: no record yet
        std::uint32_t Prev;  // the previous run's state it came from, by its place in that run
        std::uint8_t Join;   // 1: the run joined the previous group; 0: a new group began
        std::uint8_t Shift;  // bytes before the run that the new group's first record covers
    };
    // What sending needs of a state once its run is not the last: where it came from and how.
    // Packed small, as a stretch where the plans never agree keeps every run's states.
    struct Step {
        std::uint16_t Last;
        std::uint8_t Prev;  // below kMaxStates
        std::uint8_t Join : 1;
        std::uint8_t Shift : 2;
    };
    struct Run {
        std::uint64_t Position;
        std::size_t Data;        // offset of the run's first byte in the segment's bytes
        std::size_t FirstState;  // its states, by their number in the segment
        std::uint32_t Length;
        std::uint32_t StateCount;
    };
    // A run keeps at most kMaxStates states (their costs differ and lie within the margin), and
    // each state gives the next run at most 10 candidates.
    static constexpr std::size_t kMaxStates = 32;
    static constexpr std::size_t kMaxCandidates = kMaxStates * 10;

    // A candidate standing for those of the full list that it beats or ties: where it stands in
    // that list (the first of them) and how many of them share its cost.
    struct Option {
        State S;
        std::uint32_t Order;
        std::uint32_t Ties;
    };
    // Each state gives at most a join and its variant, and the states together at most a new
    // group and its variant for each of the 4 shifts.
    static constexpr std::size_t kMaxOptions = kMaxStates * 2 + 8;
    static constexpr std::uint32_t kOrderStride = 16;  // places of one state's candidates

    bool Choose(const Option* options, std::size_t count, std::size_t total, std::size_t* kept,
                std::size_t* keptCount);
    std::size_t AllCandidates(const State* from, std::size_t fromCount, std::uint64_t position,
                              std::uint32_t length, std::uint32_t maxShift);
    void PruneSorted(std::size_t count);
    bool SettleBefore(std::uint64_t gap);
    std::size_t FoldedOptions(const State* from, std::size_t fromCount, std::uint64_t position,
                              std::uint32_t length, std::uint32_t maxShift, Option* options,
                              std::size_t* total) const;
    void NextStates(const State* from, std::size_t fromCount, std::uint64_t position,
                    std::uint32_t length, std::uint32_t maxShift);
    std::size_t Held() const;  // bytes held for the segment's bytes, runs and steps
    bool CommitWhenHeld();
    bool Collapse();  // settles the segment on its cheapest state
    bool Commit();    // sends the records that every open state agrees on
    bool SendRun(std::size_t run, const Step& step);
    void Keep(const State& state);
    bool Send(std::uint64_t position, std::size_t data, std::uint32_t length);
    // The state of run `run` - 1 that `state` of run `run` came from.
    std::size_t PrevState(std::size_t run, std::size_t state) const {
        return RunAt(run - 1).FirstState + StepAt(state).Prev;
    }
    void DropSent();
    const Run& RunAt(std::size_t run) const { return Runs[run - RunBase]; }
    const Step& StepAt(std::size_t state) const { return Steps[state - StateBase]; }

    static PlanLimits Clamped(PlanLimits limits);

    PlanLimits Limits;
    RecordSink& Sink;
    // The segment's runs and their states' steps, run after run, and its bytes (the open
    // record's, then each run's lead and bytes), each without what has been sent: the Base
    // members and the window count the dropped ones, so that positions in the segment stay as
    // they were.
    std::vector<Run> Runs;
    std::vector<Step> Steps;
    std::vector<State> Current;  // the last run's states
    RereadWindow Bytes;
    std::size_t RunBase = 0;
    std::size_t StateBase = 0;
    std::size_t SegmentRuns = 0;
    std::size_t HeldLimit = 0;  // held bytes past which the next Commit is tried
    std::vector<State> Scratch;
    std::vector<State> Sorted;
    std::vector<std::size_t> Path;  // the state each run takes, from the first not sent
    // The segment's root: the open record left by the last settlement (none at first).
    std::uint64_t RootCost = 0;
    std::uint64_t OpenStart = 0;   // its position (0 when none: deltas count from 0)
    std::uint32_t OpenLength = 0;  // 0: no open record
    // Sending: the segment's runs before SentRuns are sent, up to the group's last record
    // [SendStart, SendStart + SendLength), whose bytes start at SendData.
    std::size_t SentRuns = 0;
    std::uint64_t SendStart = 0;
    std::uint64_t SendLength = 0;
    std::size_t SendData = 0;
    std::uint64_t LastEnd = 0;  // end of the last run seen
    std::uint64_t Early = 0;
    bool Failed = false;
};

}  // namespace druv
