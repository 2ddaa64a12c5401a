// The target read once: the CRC32 pass in blocks, two of them kept for the reads under the records.
#include "patch/druv_target_pass.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace druv {

TargetPass::TargetPass(CVELK_IFile& target, std::int64_t size, std::int64_t kept, CrcTicks& ticks)
    : Target(target),
      Size(std::max<std::int64_t>(size, 0)),
      Kept(std::clamp<std::int64_t>(kept, 0, std::max<std::int64_t>(size, 0))),
      Ticks(ticks),
      Blocks(new (std::nothrow) unsigned char[2 * std::size_t{kBlock}]) {
    if (Kept == 0) PrefixKept = true;  // the CRC32 of no bytes: 0
}

std::unique_ptr<CrcPass> TargetPass::Make(CVELK_IFile& target, std::int64_t size, std::int64_t kept,
                                          CrcTicks& ticks) {
    std::unique_ptr<CrcPass> pass(new (std::nothrow) TargetPass(target, size, kept, ticks));
    return pass;
}

bool TargetPass::Advance() {
    const std::int64_t at = WindowEnd;
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kBlock, Size - at));
    unsigned char* block = Blocks.get() + (at / kBlock % 2) * kBlock;
    SetLastError(ERROR_SUCCESS);
    if (Target.ReadAt(at, block, n) != n) {
        // A file that simply ends early names no error of its own.
        const DWORD error = GetLastError();
        Status = {SumStatus::kNotRead, error == ERROR_SUCCESS ? ERROR_HANDLE_EOF : error};
        return false;
    }
    std::uint32_t split = 0;
    if (!PrefixKept && Kept <= at + n) {
        split = static_cast<std::uint32_t>(Kept - at);
        Sum.Update(block, split);
        Prefix = Sum.Value();
        PrefixKept = true;
    }
    Sum.Update(block + split, n - split);
    WindowEnd = at + n;
    WindowStart = std::max<std::int64_t>(at - kBlock, 0);
    if (!Ticks.Done(static_cast<std::uint64_t>(WindowEnd))) {
        Status = {SumStatus::kStopped, 0};
        return false;
    }
    return true;
}

SumResult TargetPass::Finish() {
    while (Status.Status == SumStatus::kOk && WindowEnd < Size) Advance();
    return Status;
}

std::uint32_t TargetPass::ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) {
    const std::int64_t end = offset + count;
    if (Ready() && offset >= WindowStart) {
        while (Status.Status == SumStatus::kOk && WindowEnd < std::min(end, Size) &&
               offset >= WindowEnd - kBlock) {
            Advance();
        }
        // Within the window, or up to the target's end where the pass reached it.
        const std::int64_t served = WindowEnd == Size ? std::min(end, Size) : end;
        if (offset >= WindowStart && served <= WindowEnd && offset <= served) {
            auto* out = static_cast<unsigned char*>(buffer);
            for (std::int64_t at = offset; at < served;) {
                const auto within = static_cast<std::uint32_t>(at % kBlock);
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(kBlock - within, served - at));
                std::memcpy(out, Blocks.get() + (at / kBlock % 2) * kBlock + within, n);
                out += n;
                at += n;
            }
            return static_cast<std::uint32_t>(served - offset);
        }
    }
    ++DirectReads;
    return Target.ReadAt(offset, buffer, count);
}

}  // namespace druv
