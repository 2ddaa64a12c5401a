// Reading the two inputs of a patch block by block: each block summed and its changed runs found.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "file/crc32.h"
#include "patch/druv_planner.h"
#include "patch/druv_writer.h"
#include "platform/thread.h"
#include "platform/win.h"

class CVELK_IFile;

static_assert(std::endian::native == std::endian::little, "the scanner reads words low byte first");

namespace druv {

inline std::uint64_t Load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// First index in [i, n) where the inputs differ, or n.
inline std::size_t FirstDifference(const unsigned char* a, const unsigned char* b, std::size_t i,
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
inline std::size_t FirstAgreement(const unsigned char* a, const unsigned char* b, std::size_t i,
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
                std::uint64_t end, bool sumA, std::size_t block);
    ~BlockReader();

    bool Ready() const;

    // The next block, or null when all were given. Its Status tells of a failed read.
    const Block* Next();

    // The block from Next is no longer needed.
    void Done();

    // Once every block was given.
    std::uint32_t CrcA() const { return SumOfA.Value(); }
    std::uint32_t CrcB() const { return SumOfB.Value(); }

    // Held over each use of an input, which the planners' reading again shares.
    CLock OriginalLock;
    CLock ModifiedLock;

  private:
    void Stop();

    // Changed runs in a block past which reading goes ahead on a thread.
    static constexpr std::size_t kBusyRuns = 1024;

    // Block k's place: the first while there is no thread; from the thread's first block on, the
    // two in turn, the second first.
    std::size_t SlotOf(std::uint64_t k) const {
        return Threaded && k >= FirstThreaded
                   ? static_cast<std::size_t>((k - FirstThreaded + 1) & 1)
                   : 0;
    }

    void StartThread();
    void Work();
    static bool ReadFull(CVELK_IFile& file, CLock& lock, unsigned char* buffer, std::size_t count);
    static bool Failed(Block& b, WriteStatus status);
    bool Fill(std::uint64_t k);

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

}  // namespace druv
