// The block reader: both inputs read, summed and compared a block at a time, ahead on a thread.
#include "patch/druv_block_reader.h"

#include <algorithm>
#include <new>

#include "file/velk_file.h"

namespace druv {

BlockReader::BlockReader(CVELK_IFile& original, CVELK_IFile& modified, std::uint64_t na,
                         std::uint64_t nb, std::uint64_t end, bool sumA, std::size_t block)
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

BlockReader::~BlockReader() {
    Stop();
}

bool BlockReader::Ready() const {
    for (const Block& b : Blocks) {
        if (!b.A || !b.B || !b.Runs) return false;
    }
    return true;
}

const BlockReader::Block* BlockReader::Next() {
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

void BlockReader::Done() {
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

void BlockReader::Stop() {
    if (!Worker.Joinable()) return;
    {
        const CLockHold hold(State);
        Quit = true;
    }
    Changed.WakeAll();
    Worker.Join();
}

void BlockReader::StartThread() {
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

void BlockReader::Work() {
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

bool BlockReader::ReadFull(CVELK_IFile& file, CLock& lock, unsigned char* buffer,
                           std::size_t count) {
    const CLockHold hold(lock);
    while (count > 0) {
        const std::uint32_t got = file.Read(buffer, static_cast<std::uint32_t>(count));
        if (got == 0) return false;
        buffer += got;
        count -= got;
    }
    return true;
}

bool BlockReader::Failed(Block& b, WriteStatus status) {
    b.Status = status;
    b.Error = GetLastError();  // the reading thread's own
    return false;
}

bool BlockReader::Fill(std::uint64_t k) {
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

}  // namespace druv
