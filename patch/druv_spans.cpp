// The span writer: nearby records of the stream merged into one read and one write of the target.
#include "patch/druv_spans.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/velk_file.h"
#include "patch/druv_records.h"

namespace druv {

SpanWriter::~SpanWriter() {
    // The spans taken go out, as they would have on the caller's thread.
    if (Post && Failed) Posted();
}

void SpanWriter::PostWrites(SpanPostMaker make) {
    if (make == nullptr || Post || Capacity == 0 || !Writes || Originals != nullptr) return;
    Post = make(Target, Original.get(), Capacity);
    if (!Post) return;
    Own.reset();
    Span = Post->Room();
    // Asked now, while nothing is in the writing: the gaps' rule needs it at the first gap.
    KnowEnd();
}

SpanStatus SpanWriter::Posted() {
    DWORD error = 0;
    const SpanStatus status = Post->Done(&error, &CallCount);
    Span = Post->Room();
    // The failure as the writing thread met it, for Stop to take.
    if (status != SpanStatus::kOk) SetLastError(error);
    return status;
}

SpanWriter::SpanWriter(CVELK_IFile& target, std::uint32_t capacity, std::uint32_t gapLimit)
    : Target(target), Capacity(capacity), GapLimit(gapLimit) {
    if (Capacity == 0) return;
    Capacity = std::max<std::uint32_t>(Capacity, 0xFFFF);
    Own.reset(new (std::nothrow) unsigned char[Capacity]);
    Original.reset(new (std::nothrow) unsigned char[Capacity]);
    if (!Own || !Original) {
        // Without the buffers every record is written on its own, as the plain loop does.
        Own.reset();
        Original.reset();
        Capacity = 0;
        return;
    }
    Span = Own.get();
    Runs.reserve(kMaxRuns);
}

SpanResult SpanWriter::Add(std::uint64_t position, const unsigned char* data,
                           std::uint16_t length) {
    if (!Failed) return Failed;
    if (IsUnseekable(position)) {
        // The plain loop writes every record before this one, then fails to position the target.
        const SpanResult held = Flush();
        if (!held) return held;
        // No call to the system refused it, so it has no code: the last error is the flush's.
        Failed = {SpanStatus::kUnseekable};
        return Failed;
    }
    if (Capacity == 0) {
        if (Originals != nullptr) {
            Failed = {SpanStatus::kOriginalsMissing};  // no buffer for them: no call failed
            return Failed;
        }
        if (!Writes) return {};
        const Run whole{0, length};
        const SpanStatus status = WriteOut(Target, &CallCount, position, data, length, &whole, 1);
        if (status != SpanStatus::kOk) return Stop(status);
        Wrote(position + length);
        return {};
    }
    const std::uint64_t end = position + length;  // below 2^63 + 2^16: no wrap
    if (!Runs.empty()) {
        const std::uint64_t spanEnd = Start + Runs.back().End;
        const bool touches = position == spanEnd;
        // A gap is taken in only below the target's end, where the plain loop would leave it as
        // it is; past the end it would leave a hole that only its next record makes, so a write
        // stopping there must not have made it first.
        const bool fits = end - Start <= Capacity;
        if (fits && (touches || (position > spanEnd && position - spanEnd < GapLimit &&
                                 Runs.size() < kMaxRuns && KnowEnd() &&
                                 position <= static_cast<std::uint64_t>(KnownEnd)))) {
            const auto begin = static_cast<std::uint32_t>(position - Start);
            if (Writes) std::memcpy(Span + begin, data, length);
            if (touches) {
                Runs.back().End = begin + length;
            } else {
                Runs.push_back({begin, begin + length});
            }
            return {};
        }
        const SpanResult held = Close();
        if (!held) return held;
    }
    Start = position;
    if (Writes) std::memcpy(Span, data, length);
    Runs.push_back({0, length});
    return {};
}

SpanResult SpanWriter::Stop(SpanStatus status) {
    Failed = {status, GetLastError()};
    return Failed;
}

SpanResult SpanWriter::Close() {
    if (!Failed) return Failed;
    if (Runs.empty()) return {};
    const SpanStatus status = WriteSpan();
    Runs.clear();
    return status == SpanStatus::kOk ? SpanResult() : Stop(status);
}

SpanResult SpanWriter::Flush() {
    const SpanResult closed = Close();
    if (!closed || !Post) return closed;
    const SpanStatus status = Posted();
    return status == SpanStatus::kOk ? SpanResult() : Stop(status);
}

SpanStatus SpanWriter::WriteSpan() {
    const std::uint32_t size = Runs.back().End;
    if (Originals != nullptr) {
        if (!ReadOriginals(0, size)) return SpanStatus::kOriginalsMissing;
        if (!Originals(OriginalsContext, Start, Original.get(), size, Runs.data(), Runs.size()))
            return SpanStatus::kOriginalsRefused;
        if (!Writes) return SpanStatus::kOk;
        LayGaps(Span, Original.get(), Runs.data(), Runs.size());
        Wrote(Start + size);
        return WriteOut(Target, &CallCount, Start, Span, size, Runs.data(), Runs.size());
    }
    if (!Writes) return SpanStatus::kOk;
    // The target's end before the span, for its gaps (learnt when it took in a gap); then as the
    // span leaves it, for the next span's: a failed write stops the writer before any of those.
    const std::int64_t end = Runs.size() > 1 && KnowEnd() ? KnownEnd : -1;
    Wrote(Start + size);
    if (Post) {
        DWORD error = 0;
        const SpanStatus before = Post->Put(Start, size, Runs.data(), Runs.size(), end, &error);
        Span = Post->Room();
        if (before != SpanStatus::kOk) SetLastError(error);
        return before;
    }
    return PutSpan(Target, &CallCount, Start, Span, Original.get(), Runs.data(), Runs.size(), end);
}

void SpanWriter::LayGaps(unsigned char* span, const unsigned char* original, const Run* runs,
                         std::size_t runCount) {
    for (std::size_t i = 1; i < runCount; ++i) {
        const std::uint32_t gap = runs[i - 1].End;
        std::memcpy(span + gap, original + gap, runs[i].Begin - gap);
    }
}

SpanStatus SpanWriter::PutSpan(CVELK_IFile& target, std::uint64_t* calls, std::uint64_t start,
                               unsigned char* span, unsigned char* original, const Run* runs,
                               std::size_t runCount, std::int64_t end) {
    const std::uint32_t size = runs[runCount - 1].End;
    if (runCount > 1 && !ReadUnder(target, calls, end, start + runs[0].End,
                                   start + runs[runCount - 1].Begin, original + runs[0].End)) {
        for (std::size_t i = 0; i < runCount; ++i) {
            const SpanStatus status =
                WriteOut(target, calls, start + runs[i].Begin, span + runs[i].Begin,
                         runs[i].End - runs[i].Begin, &runs[i], 1);
            if (status != SpanStatus::kOk) return status;
        }
        return SpanStatus::kOk;
    }
    LayGaps(span, original, runs, runCount);
    return WriteOut(target, calls, start, span, size, runs, runCount);
}

// Writes [position, position + length) with one call. When that fails, the runs go out again
// the plain loop's way, a seek and a write each, and its outcome stands: the target refusing a
// run's position is the plain loop's failed seek, a short write its failed write, exactly where
// the plain loop would meet them. Runs before the failure point hold the same bytes as before.
SpanStatus SpanWriter::WriteOut(CVELK_IFile& target, std::uint64_t* calls, std::uint64_t position,
                                const unsigned char* data, std::uint32_t length, const Run* runs,
                                std::size_t runCount) {
    ++*calls;
    if (target.WriteAt(static_cast<std::int64_t>(position), data, length) == length)
        return SpanStatus::kOk;
    const std::uint64_t base = position - runs[0].Begin;
    const unsigned char* bytes = data - runs[0].Begin;
    for (std::size_t i = 0; i < runCount; ++i) {
        const std::uint32_t size = runs[i].End - runs[i].Begin;
        *calls += 2;
        if (!target.Seek(static_cast<std::int64_t>(base + runs[i].Begin)))
            return SpanStatus::kUnseekable;
        if (target.Write(bytes + runs[i].Begin, size) != size) return SpanStatus::kWriteFailed;
    }
    return SpanStatus::kOk;
}

// Fills Original[begin, end) with the target's bytes there: read below the target's end, zeros
// at and past it. False when the size or the read fails or the read comes up short.
bool SpanWriter::ReadOriginals(std::uint32_t begin, std::uint32_t end) {
    return KnowEnd() && ReadUnder(Target, &CallCount, KnownEnd, Start + begin, Start + end,
                                  Original.get() + begin);
}

// [from, to) of the target into `out`: read below `end` (the target's end; -1 unknown, which
// fails), zeros at and past it. False when the read fails or comes up short.
bool SpanWriter::ReadUnder(CVELK_IFile& target, std::uint64_t* calls, std::int64_t end,
                           std::uint64_t from, std::uint64_t to, unsigned char* out) {
    if (end < 0) return false;
    const auto known = static_cast<std::uint64_t>(end);
    const std::uint32_t readable =
        from < known ? static_cast<std::uint32_t>(std::min(to, known) - from) : 0;
    if (readable > 0) {
        ++*calls;
        if (target.ReadAt(static_cast<std::int64_t>(from), out, readable) != readable) return false;
    }
    std::memset(out + readable, 0, to - from - readable);
    return true;
}

// Asks the target's size once; the writer's own writes move it on from there.
bool SpanWriter::KnowEnd() {
    if (KnownEnd >= 0) return true;
    if (EndUnknown) return false;
    ++CallCount;
    KnownEnd = Target.GetFileSize();
    EndUnknown = KnownEnd < 0;
    return !EndUnknown;
}

void SpanWriter::Wrote(std::uint64_t end) {
    if (KnownEnd >= 0 && end > static_cast<std::uint64_t>(KnownEnd))
        KnownEnd = static_cast<std::int64_t>(end);
}

}  // namespace druv
