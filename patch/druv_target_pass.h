// The target read once: the CRC32 pass's blocks also serve the reads of the bytes under the
// records (the journal's, the prediction's), which follow the pass as a stream's records ascend.
#pragma once

#include <cstdint>
#include <memory>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "platform/thread.h"

namespace druv {

// The pass as the run sees it (ApplyJob::ReadOnce): the target, summed as the walk reads it.
// The run names only this and the maker the job hands it, so that a program whose jobs never
// read once (the Windows patch program) links no pass at all.
class CrcPass : public CVELK_IFile {
  public:
    virtual bool Ready() const = 0;
    // The pass to the target's end: kOk, kNotRead (SystemError) or kStopped.
    virtual SumResult Finish() = 0;
    virtual std::uint32_t Crc() const = 0;
    virtual std::uint32_t PrefixCrc() const = 0;
    // Nothing will read through the pass (no journal, no prediction): the pass only sums, as far
    // ahead as it can get, and a read that still comes goes to the target.
    virtual void SumOnly() = 0;
};

// Makes a pass over `target` (`size` its size, `kept` where the prefix's sum is kept apart), or
// none without the memory.
using CrcPassMaker = std::unique_ptr<CrcPass> (*)(CVELK_IFile& target, std::int64_t size,
                                                  std::int64_t kept, CrcTicks& ticks);

// Wraps the held target for the walk. A read at or past where the pass has got to moves the pass
// on, block by block; a read within the last two blocks is served from them; any other (a stream
// that goes back) reads the target as before. A thread of its own reads and sums the blocks ahead
// of the walk, so that the disk, the sum and the walk's own work overlap; where the system gives
// no thread, the walk's thread reads each block as it needs it. Memory: kRing blocks.
class TargetPass final : public CrcPass {
  public:
    static constexpr std::uint32_t kBlock = 1 << 20;
    // The two blocks the reads are served from, and two read ahead.
    static constexpr std::uint32_t kRing = 4;
    // How far ahead of the block being read the disk is asked to read
    // (CVELK_IFile::StartReadAhead).
    static constexpr std::int64_t kReadAhead = 4 << 20;

    // `size`: the target's; `kept`: where the sum of the first bytes is kept apart (the result's
    // size when it shrinks, else `size`); `ticks` learns the bytes summed and may stop the pass,
    // always on the thread that reads through the pass.
    TargetPass(CVELK_IFile& target, std::int64_t size, std::int64_t kept, CrcTicks& ticks);
    ~TargetPass() override;
    TargetPass(const TargetPass&) = delete;
    TargetPass& operator=(const TargetPass&) = delete;
    bool Ready() const override { return Blocks != nullptr; }

    // Once it returns, the reading thread has ended: the target is the caller's alone again.
    SumResult Finish() override;
    std::uint32_t Crc() const override { return Sum.Value(); }
    std::uint32_t PrefixCrc() const override { return Prefix; }
    // Reads the window could not serve, which went to the target.
    std::uint64_t Direct() const { return DirectReads; }
    void SumOnly() override;

    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override;
    std::int64_t GetFileSize() override {
        CLockHold file(FileGuard);
        return Target.GetFileSize();
    }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        CLockHold file(FileGuard);
        return Target.Read(buffer, count);
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        CLockHold file(FileGuard);
        return Target.Write(buffer, count);
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        CLockHold file(FileGuard);
        return Target.WriteAt(offset, buffer, count);
    }
    void Close() override {}
    bool SetFileSize(std::int64_t size) override {
        CLockHold file(FileGuard);
        return Target.SetFileSize(size);
    }
    std::int64_t Tell() override {
        CLockHold file(FileGuard);
        return Target.Tell();
    }
    bool Seek(std::int64_t offset) override {
        CLockHold file(FileGuard);
        return Target.Seek(offset);
    }
    std::uint32_t GetCRC32() override {
        CLockHold file(FileGuard);
        return Target.GetCRC32();
    }
    bool IsOpen() override { return Target.IsOpen(); }
    bool CanRead() override { return Target.CanRead(); }
    bool CanWrite() override { return Target.CanWrite(); }
    bool Flush() override {
        CLockHold file(FileGuard);
        return Target.Flush();
    }
    bool Describe(FileFacts* facts) override {
        CLockHold file(FileGuard);
        return Target.Describe(facts);
    }

    // A pass over `target` as TargetPass makes it, or none without the memory: the maker a job
    // that reads once names (ApplyJob::ReadOnce).
    static std::unique_ptr<CrcPass> Make(CVELK_IFile& target, std::int64_t size, std::int64_t kept,
                                         CrcTicks& ticks);

  private:
    static void ReadAhead(void* pass);
    // Reads block number `block` into its place in the ring and sums it; blocks come in order.
    SumResult Fill(std::int64_t block);
    // The window moved on by the next block, once it is read.
    bool Advance();
    // The reading thread told to end, and waited for.
    void Halt();
    unsigned char* Slot(std::int64_t block) const {
        return Blocks.get() + static_cast<std::size_t>(block % kRing) * kBlock;
    }

    CVELK_IFile& Target;
    std::int64_t Size;
    std::int64_t Kept;
    std::int64_t Count;  // blocks in the target
    CrcTicks& Ticks;
    std::unique_ptr<unsigned char[]> Blocks;  // kRing, by block number
    // The walk's side.
    std::int64_t WindowStart = 0;
    std::int64_t WindowEnd = 0;  // where the pass has got to
    SumResult Status;
    std::uint64_t DirectReads = 0;
    bool Serving = true;  // reads are served from the window (until SumOnly)
    // The reading's side: written by Fill only, read once the reading has ended.
    CCrc32 Sum;
    std::uint32_t Prefix = 0;
    bool PrefixKept = false;
    std::int64_t Hinted = 0;  // the disk was asked to read ahead up to here
    // Between the two, under Guard.
    CLock Guard;
    CCondition Changed;
    std::int64_t Filled = 0;  // blocks read and summed
    std::int64_t Freed = 0;   // blocks before this one are no longer read from: their places refill
    bool Stopping = false;
    bool Unbounded = false;  // SumOnly: the ring's places refill without waiting for the walk
    bool Failed = false;     // the reading stopped at block Filled, for Failure's cause
    SumResult Failure;
    // Every call on the target, from either thread (a file need not be shared between threads).
    CLock FileGuard;
    CThread Reader;
};

}  // namespace druv
