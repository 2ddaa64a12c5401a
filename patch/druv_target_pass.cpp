// The target read once: the CRC32 pass in blocks, read ahead on a thread of its own, the last two
// kept for the reads under the records.
#include "patch/druv_target_pass.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace druv {

// Sums the target's CRC32 block by block in a ring of four places while reads that follow the pass
// are answered from the last two blocks. The reading thread runs ReadAhead, where Fill reads and
// sums each block and Filled announces it; the walk's thread takes blocks over in Advance, called
// from ReadAt and Finish, and gives places back through Freed. Guard covers that exchange and
// FileGuard the target itself. Finish must return kOk before the sums count for the whole target.
TargetPass::TargetPass(CVELK_IFile& target, std::int64_t size, std::int64_t kept, CrcTicks& ticks)
    : Target(target),
      Size(std::max<std::int64_t>(size, 0)),
      Kept(std::clamp<std::int64_t>(kept, 0, std::max<std::int64_t>(size, 0))),
      Count((Size + kBlock - 1) / kBlock),
      Ticks(ticks),
      Blocks(new (std::nothrow) unsigned char[std::size_t{kRing} * kBlock]) {
    if (Kept == 0) PrefixKept = true;  // the CRC32 of no bytes: 0
    // Without a thread, Advance reads each block itself.
    if (Blocks && Count > 0) Reader.Start(&TargetPass::ReadAhead, this);
}

TargetPass::~TargetPass() {
    Halt();
}

// A pass whose ring could not be allocated is still returned, with Ready() false, so check that
// before Finish.
std::unique_ptr<CrcPass> TargetPass::Make(CVELK_IFile& target, std::int64_t size, std::int64_t kept,
                                          CrcTicks& ticks) {
    std::unique_ptr<CrcPass> pass(new (std::nothrow) TargetPass(target, size, kept, ticks));
    return pass;
}

void TargetPass::ReadAhead(void* context) {
    auto& pass = *static_cast<TargetPass*>(context);
    for (std::int64_t block = 0; block < pass.Count; ++block) {
        {
            CLockHold hold(pass.Guard);
            // Block b shares its place with block b - 4, so it waits until that one is freed. With
            // WindowStart at 1 MiB, Freed is 1 and block 4 may overwrite block 0.
            pass.Changed.Wait(hold, [&] {
                return pass.Stopping || pass.Unbounded || block < pass.Freed + kRing;
            });
            if (pass.Stopping) return;
        }
        // Guard is not held here, so the walk can go on while the disk is read.
        const SumResult read = pass.Fill(block);
        CLockHold hold(pass.Guard);
        if (read.Status != SumStatus::kOk) {
            pass.Failed = true;
            pass.Failure = read;
        } else {
            pass.Filled = block + 1;
        }
        pass.Changed.WakeAll();
        if (pass.Failed) return;
    }
}

SumResult TargetPass::Fill(std::int64_t block) {
    const std::int64_t at = block * kBlock;
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kBlock, Size - at));
    unsigned char* bytes = Slot(block);
    std::uint32_t got = 0;
    DWORD error = ERROR_SUCCESS;
    {
        CLockHold file(FileGuard);
        // The blocks a few ahead asked of the disk now, read while this one is summed: a reader
        // that waits for each block in turn leaves the disk idle in between.
        const std::int64_t ahead = std::min<std::int64_t>(at + kReadAhead, Size);
        if (ahead > Hinted) {
            Target.StartReadAhead(Hinted, ahead - Hinted);
            Hinted = ahead;
        }
        SetLastError(ERROR_SUCCESS);
        got = Target.ReadAt(at, bytes, n);
        error = GetLastError();
    }
    // A file that simply ends early names no error of its own.
    if (got != n) return {SumStatus::kNotRead, error == ERROR_SUCCESS ? ERROR_HANDLE_EOF : error};
    std::uint32_t split = 0;
    // With Kept at 1.5 MiB, block 1 is split after 512 KiB: Prefix takes the running sum there,
    // and the rest continues the same sum.
    if (!PrefixKept && Kept <= at + n) {
        split = static_cast<std::uint32_t>(Kept - at);
        Sum.Update(bytes, split);
        Prefix = Sum.Value();
        PrefixKept = true;
    }
    Sum.Update(bytes + split, n - split);
    return {};
}

bool TargetPass::Advance() {
    const std::int64_t at = WindowEnd;
    const std::int64_t block = at / kBlock;
    if (Reader.Joinable()) {
        CLockHold hold(Guard);
        Changed.Wait(hold, [&] { return Filled > block || Failed; });
        // Filled decides, not Failed: blocks read before a failure are still handed over.
        if (Filled <= block) {
            Status = Failure;
            return false;
        }
    } else if (const SumResult read = Fill(block); read.Status != SumStatus::kOk) {
        Status = read;
        return false;
    }
    WindowEnd = std::min<std::int64_t>(at + kBlock, Size);
    WindowStart = std::max<std::int64_t>(at - kBlock, 0);
    if (Reader.Joinable()) {
        CLockHold hold(Guard);
        Freed = WindowStart / kBlock;
        Changed.WakeAll();
    }
    if (!Ticks.Done(static_cast<std::uint64_t>(WindowEnd))) {
        Status = {SumStatus::kStopped, 0};
        return false;
    }
    return true;
}

void TargetPass::SumOnly() {
    // Once the ring refills freely, a place may be overwritten at any time, so no read may be
    // served from it.
    Serving = false;
    if (!Reader.Joinable()) return;
    CLockHold hold(Guard);
    Unbounded = true;
    Changed.WakeAll();
}

void TargetPass::Halt() {
    if (!Reader.Joinable()) return;
    {
        CLockHold hold(Guard);
        Stopping = true;
        Changed.WakeAll();
    }
    // Guard is released first, because the reading thread must take it to see Stopping.
    Reader.Join();
}

SumResult TargetPass::Finish() {
    while (Status.Status == SumStatus::kOk && WindowEnd < Size) Advance();
    Halt();
    return Status;
}

std::uint32_t TargetPass::ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) {
    const std::int64_t end = offset + count;
    if (Ready() && Serving && offset >= WindowStart) {
        // Moving on drops all but the newest block. With WindowEnd at 2 MiB, a read from 0.5 to
        // 2.5 MiB would lose its start, so it goes to the target instead.
        while (Status.Status == SumStatus::kOk && WindowEnd < std::min(end, Size) &&
               offset >= WindowEnd - kBlock) {
            Advance();
        }
        // Within the window, or up to the target's end where the pass reached it.
        const std::int64_t served = WindowEnd == Size ? std::min(end, Size) : end;
        if (offset >= WindowStart && served <= WindowEnd && offset <= served) {
            auto* out = static_cast<unsigned char*>(buffer);
            // Copied block by block, since neighbours may lie apart: block 3 is in the last place,
            // block 4 in the first. No lock is needed, as blocks from WindowStart on are not yet
            // freed.
            for (std::int64_t at = offset; at < served;) {
                const auto within = static_cast<std::uint32_t>(at % kBlock);
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(kBlock - within, served - at));
                std::memcpy(out, Slot(at / kBlock) + within, n);
                out += n;
                at += n;
            }
            return static_cast<std::uint32_t>(served - offset);
        }
    }
    ++DirectReads;
    CLockHold file(FileGuard);
    return Target.ReadAt(offset, buffer, count);
}

}  // namespace druv
