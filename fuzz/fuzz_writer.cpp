// Fuzzes the patch writer by round trip: for arbitrary pairs the patch turns the one into the
// other, passes the readers' checks, and is as small as the planner promises; its planner plans
// exactly as the reference planner does.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "file/crc32.h"
#include "patch/druv_format.h"
#include "patch/druv_inspect.h"
#include "patch/druv_patcher.h"
#include "patch/druv_writer.h"
#include "tests/exhaustive_plan.h"
#include "tests/memory_file.h"
#include "tests/planner_runs.h"
#include "tests/reference_planner.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Written {
    Bytes Patch;
    druv::WriteStats Stats;
};

Written Write(const Bytes& a, const Bytes& b, const druv::PlanLimits& limits, std::uint32_t block) {
    MemoryFile original(a);
    MemoryFile modified(b);
    MemoryFile patch;
    druv::WriteOptions options;
    options.Limits = limits;
    options.BlockSize = block;
    options.Description = u"d";
    Written w;
    Check(druv::WritePatch(original, modified, patch, options, &w.Stats).Status ==
          druv::WriteStatus::kOk);
    Check(w.Stats.PatchSize == patch.Data.size());
    w.Patch = patch.Data;
    return w;
}

// Opens the patch, applies it to `a` and checks the result is `b`; with `walk`, the inspection's
// walk and its already-patched check must pass too.
void RoundTrip(const Bytes& patchBytes, const Bytes& a, const Bytes& b, bool walk) {
    MemoryFile patch(patchBytes);
    druv::OpenedPatch opened;
    Check(druv::OpenPatch(patch, 0, druv::StreamBound::kPatch, &opened).Status ==
          druv::OpenStatus::kOk);
    Check(opened.Fields.ResultSize == static_cast<std::int64_t>(b.size()));
    CCrc32 crc;
    crc.Update(a.data(), a.size());
    Check(opened.Fields.ExpectedCrc32 == crc.Value());

    druv::Header header{};
    druv::HeaderStatus headerStatus{};
    druv::RecordSummary summary;
    Check(!walk || druv::SummarizeRecords(patch, 0, &header, &headerStatus, &summary).Status ==
                       druv::CheckStatus::kOk);

    MemoryFile target(a);
    Check(target.SetFileSize(opened.Fields.ResultSize));
    Check(patch.Seek(opened.StreamStart));
    static CDruvPatcher patcher;  // its record buffer is large
    Check(patcher.ApplyRecords(patch, target) != 0);
    Check(target.Data == b);
    Check(!walk || druv::CheckPatched(patch, 0, target) == druv::PatchedCheck::kPatched);
}

std::size_t ChangedBytes(const Bytes& a, const Bytes& b) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < b.size(); ++i) changed += b[i] != (i < a.size() ? a[i] : 0);
    return changed;
}

// Record limits small enough for splitting and absolute positions to show in short inputs.
const druv::PlanLimits kLimits[] = {{1, 1}, {2, 3}, {3, 5}, {4, 7}, {2, 9}, {5, 40}, {16, 300}, {}};

}  // namespace

// Input: a control byte, a split byte, then the bytes from which the pair is made. The control
// byte picks the record limits and how `b` relates to `a`: arbitrary, equal size with edits,
// grown or shrunk.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned control = data[0];
    const std::size_t split = std::min<std::size_t>(data[1], size - 2);
    const Bytes a(data + 2, data + 2 + split);
    const Bytes rest(data + 2 + split, data + size);
    Bytes b;
    switch (control >> 6) {
        case 0:  // arbitrary
            b = rest;
            break;
        case 1:  // equal size: rest is (offset, value) edits
        case 2:  // grown by the edits' count, then the edits
        case 3:  // shrunk by the edits' count, then the edits
            b = a;
            if (control >> 6 == 2) b.resize(a.size() + rest.size() / 2);
            if (control >> 6 == 3) b.resize(a.size() - std::min(a.size(), rest.size() / 2));
            for (std::size_t i = 0; i + 1 < rest.size() && !b.empty(); i += 2)
                b[rest[i] % b.size()] = rest[i + 1];
            break;
    }
    druv::PlanLimits limits = kLimits[control % 8];
    const std::uint32_t block = 64 << ((control >> 3) % 4);  // block edges do not change the plan

    const Written w = Write(a, b, limits, block);
    RoundTrip(w.Patch, a, b, true);
    Check(w.Stats.EarlySettlements == 0);
    // end opcode, "d" and its NUL, trailer
    const std::uint64_t frame = druv::kHeaderSize + 1 + 2 * 2 + druv::kTrailerSize;
    const std::uint64_t stream = w.Patch.size() - frame;
    if (b.size() <= 16 && ChangedBytes(a, b) <= 5) Check(stream == ExhaustiveCost(a, b, limits));

    // The same records as the reference planner, byte for byte, also when the planner sends what
    // its states agree on after nearly every run; runs cut at the block edges.
    druv::PlanLimits holding = limits;
    holding.HoldBytes = control & 4 ? 0 : holding.HoldBytes;
    const auto runs =
        planner_runs::ChangedRuns(a, b, [block](std::size_t i) { return i % block == 0; });
    const auto reference = planner_runs::PlanRuns<reference::ReferencePlanner>(b, runs, holding);
    Check(planner_runs::PlanRuns<druv::DiffPlanner>(b, runs, holding) == reference);
    // Holding a few bytes only, the rest read again from the modified file, changes nothing.
    Check(planner_runs::PlanRunsHeld(b, runs, holding, 16 + control % 64) == reference);
    // Read again from a file that changed in one byte since, the plan is still the reference's,
    // or the planner fails saying the file changed: never a record of bytes it was not given.
    if (!b.empty()) {
        planner_runs::ByteVector other(b.begin(), b.end());
        other[(control * 7919u + rest.size()) % other.size()] ^= 0x5A;
        planner_runs::Collect sink;
        planner_runs::VectorBytes source(other);
        druv::DiffPlanner planner(holding, sink, &source, 16 + control % 64);
        const auto plan = planner_runs::Drive(planner, sink, b, runs);
        Check(plan.Ok ? plan == reference && !planner.SourceChanged() : planner.SourceChanged());
    }

    // With a segment capped at two runs, the caps bite: each settlement costs at most its bound.
    limits.MaxSegmentRuns = 2;
    const Written capped = Write(a, b, limits, block);
    RoundTrip(capped.Patch, a, b, false);
    Check(capped.Patch.size() >= w.Patch.size());
    Check(capped.Patch.size() - w.Patch.size() <=
          druv::kSettlingCost * capped.Stats.EarlySettlements);
    return 0;
}
