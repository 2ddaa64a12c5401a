// The target read once: the CRC32 pass's blocks also serve the reads of the bytes under the
// records (the journal's, the prediction's), which follow the pass as a stream's records ascend.
#pragma once

#include <cstdint>
#include <memory>

#include "file/crc32.h"
#include "file/velk_file.h"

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
};

// Makes a pass over `target` (`size` its size, `kept` where the prefix's sum is kept apart), or
// none without the memory.
using CrcPassMaker = std::unique_ptr<CrcPass> (*)(CVELK_IFile& target, std::int64_t size,
                                                  std::int64_t kept, CrcTicks& ticks);

// Wraps the held target for the walk. A read at or past where the pass has got to moves the pass
// on, block by block, summing each; a read within the last two blocks is served from them; any
// other (a stream that goes back) reads the target as before. Memory: two blocks.
class TargetPass final : public CrcPass {
  public:
    static constexpr std::uint32_t kBlock = 1 << 20;

    // `size`: the target's; `kept`: where the sum of the first bytes is kept apart (the result's
    // size when it shrinks, else `size`); `ticks` learns the bytes summed and may stop the pass.
    TargetPass(CVELK_IFile& target, std::int64_t size, std::int64_t kept, CrcTicks& ticks);
    bool Ready() const override { return Blocks != nullptr; }

    SumResult Finish() override;
    std::uint32_t Crc() const override { return Sum.Value(); }
    std::uint32_t PrefixCrc() const override { return Prefix; }
    // Reads the window could not serve, which went to the target.
    std::uint64_t Direct() const { return DirectReads; }

    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override;
    std::int64_t GetFileSize() override { return Target.GetFileSize(); }
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        return Target.Read(buffer, count);
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        return Target.Write(buffer, count);
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        return Target.WriteAt(offset, buffer, count);
    }
    void Close() override {}
    bool SetFileSize(std::int64_t size) override { return Target.SetFileSize(size); }
    std::int64_t Tell() override { return Target.Tell(); }
    bool Seek(std::int64_t offset) override { return Target.Seek(offset); }
    std::uint32_t GetCRC32() override { return Target.GetCRC32(); }
    bool IsOpen() override { return Target.IsOpen(); }
    bool CanRead() override { return Target.CanRead(); }
    bool CanWrite() override { return Target.CanWrite(); }
    bool Flush() override { return Target.Flush(); }
    bool Describe(FileFacts* facts) override { return Target.Describe(facts); }

    // A pass over `target` as TargetPass makes it, or none without the memory: the maker a job
    // that reads once names (ApplyJob::ReadOnce).
    static std::unique_ptr<CrcPass> Make(CVELK_IFile& target, std::int64_t size, std::int64_t kept,
                                         CrcTicks& ticks);

  private:
    bool Advance();

    CVELK_IFile& Target;
    std::int64_t Size;
    std::int64_t Kept;
    CrcTicks& Ticks;
    std::unique_ptr<unsigned char[]> Blocks;  // two, by block number's parity
    std::int64_t WindowStart = 0;
    std::int64_t WindowEnd = 0;  // where the pass has got to
    CCrc32 Sum;
    std::uint32_t Prefix = 0;
    bool PrefixKept = false;
    SumResult Status;
    std::uint64_t DirectReads = 0;
};

}  // namespace druv
