// The span writer: nearby records of the stream merged into one read and one write of the target.
#include "patch/druv_spans.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/velk_file.h"
#include "patch/druv_records.h"

namespace druv {

SpanWriter::SpanWriter(CVELK_IFile& target, std::uint32_t capacity, std::uint32_t gapLimit)
    : Target(target), Capacity(capacity), GapLimit(gapLimit) {
    if (Capacity == 0) return;
    Capacity = std::max<std::uint32_t>(Capacity, 0xFFFF);
    Span.reset(new (std::nothrow) unsigned char[Capacity]);
    Original.reset(new (std::nothrow) unsigned char[Capacity]);
    if (!Span || !Original) {
        // Without the buffers every record is written on its own, as the plain loop does.
        Span.reset();
        Original.reset();
        Capacity = 0;
        return;
    }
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
        const SpanStatus status = WriteOut(position, data, length, &whole, 1);
        return status == SpanStatus::kOk ? SpanResult() : Stop(status);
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
            if (Writes) std::memcpy(Span.get() + begin, data, length);
            if (touches) {
                Runs.back().End = begin + length;
            } else {
                Runs.push_back({begin, begin + length});
            }
            return {};
        }
        const SpanResult held = Flush();
        if (!held) return held;
    }
    Start = position;
    if (Writes) std::memcpy(Span.get(), data, length);
    Runs.push_back({0, length});
    return {};
}

SpanResult SpanWriter::Stop(SpanStatus status) {
    Failed = {status, GetLastError()};
    return Failed;
}

SpanResult SpanWriter::Flush() {
    if (!Failed) return Failed;
    if (Runs.empty()) return {};
    const SpanStatus status = WriteSpan();
    Runs.clear();
    return status == SpanStatus::kOk ? SpanResult() : Stop(status);
}

SpanStatus SpanWriter::WriteSpan() {
    const std::uint32_t size = Runs.back().End;
    if (Originals != nullptr) {
        if (!ReadOriginals(0, size)) return SpanStatus::kOriginalsMissing;
        if (!Originals(OriginalsContext, Start, Original.get(), size, Runs.data(), Runs.size()))
            return SpanStatus::kOriginalsRefused;
    } else if (Runs.size() > 1 && !ReadOriginals(Runs.front().End, Runs.back().Begin)) {
        if (!Writes) return SpanStatus::kOk;
        // The gaps could not be had: each run goes out on its own, as the plain loop would.
        for (const Run& run : Runs) {
            const SpanStatus status =
                WriteOut(Start + run.Begin, Span.get() + run.Begin, run.End - run.Begin, &run, 1);
            if (status != SpanStatus::kOk) return status;
        }
        return SpanStatus::kOk;
    }
    if (!Writes) return SpanStatus::kOk;
    for (std::size_t i = 1; i < Runs.size(); ++i) {
        const std::uint32_t gap = Runs[i - 1].End;
        std::memcpy(Span.get() + gap, Original.get() + gap, Runs[i].Begin - gap);
    }
    return WriteOut(Start, Span.get(), size, Runs.data(), Runs.size());
}

// Writes [position, position + length) with one call. When that fails, the runs go out again
// the plain loop's way, a seek and a write each, and its outcome stands: the target refusing a
// run's position is the plain loop's failed seek, a short write its failed write, exactly where
// the plain loop would meet them. Runs before the failure point hold the same bytes as before.
SpanStatus SpanWriter::WriteOut(std::uint64_t position, const unsigned char* data,
                                std::uint32_t length, const Run* runs, std::size_t runCount) {
    ++CallCount;
    if (Target.WriteAt(static_cast<std::int64_t>(position), data, length) == length) {
        Wrote(position + length);
        return SpanStatus::kOk;
    }
    const std::uint64_t base = position - runs[0].Begin;
    const unsigned char* bytes = data - runs[0].Begin;
    for (std::size_t i = 0; i < runCount; ++i) {
        const std::uint32_t size = runs[i].End - runs[i].Begin;
        CallCount += 2;
        if (!Target.Seek(static_cast<std::int64_t>(base + runs[i].Begin)))
            return SpanStatus::kUnseekable;
        if (Target.Write(bytes + runs[i].Begin, size) != size) return SpanStatus::kWriteFailed;
        Wrote(base + runs[i].End);
    }
    return SpanStatus::kOk;
}

// Fills Original[begin, end) with the target's bytes there: read below the target's end, zeros
// at and past it. False when the size or the read fails or the read comes up short.
bool SpanWriter::ReadOriginals(std::uint32_t begin, std::uint32_t end) {
    if (!KnowEnd()) return false;
    const std::uint64_t from = Start + begin;
    const std::uint64_t to = Start + end;
    const auto known = static_cast<std::uint64_t>(KnownEnd);
    const std::uint32_t readable =
        from < known ? static_cast<std::uint32_t>(std::min(to, known) - from) : 0;
    if (readable > 0) {
        ++CallCount;
        if (Target.ReadAt(static_cast<std::int64_t>(from), Original.get() + begin, readable) !=
            readable) {
            return false;
        }
    }
    std::memset(Original.get() + begin + readable, 0, end - begin - readable);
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
