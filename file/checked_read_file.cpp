// Block reads that learn each block's CRC32 once and check it on every later read.
#include "file/checked_read_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/crc32.h"

// Serves reads from a one-block buffer, keeping a length and CRC32 for each block the first time
// it is loaded and comparing later loads with them. Read and PrefixCrc32 both get their bytes
// through Load, which alone fills the buffer and adds to Sums. Position is kept here and the file
// is read with ReadAt at computed offsets, so Seek does no I/O. Verify ends the learning, so it
// belongs after the first pass.
CCheckedReadFile::CCheckedReadFile(CVELK_IFile& file, std::int64_t origin, std::uint32_t block)
    : File(file),
      Origin(origin),
      Block(block),
      Buffer(new (std::nothrow) unsigned char[block]),
      Position(origin) {}

bool CCheckedReadFile::Seek(std::int64_t offset) {
    if (offset < Origin) return false;
    Position = offset;
    return true;
}

bool CCheckedReadFile::Load(std::uint64_t index) {
    if (Loaded == index) return true;
    if (!Buffer || Mismatch) return false;
    if (index > Sums.size() && !Verifying) {
        // The blocks before it are learned first, so that every prefix's CRC32 is known.
        if (!Load(Sums.size())) return false;
        return Load(index);
    }
    const bool known = index < Sums.size();
    if (!known && (Verifying || (!Sums.empty() && Sums.back().Length < Block))) {
        // Past what the first pass saw: nothing there then, or nothing that was checked.
        Mismatch = Verifying;
        return false;
    }
    const std::uint32_t want = known ? Sums[index].Length : Block;
    const std::int64_t at = Origin + static_cast<std::int64_t>(index * Block);
    Loaded = UINT64_MAX;
    // Going forward, the next blocks are asked of the disk now, read while this one is used.
    const std::int64_t ahead = at + static_cast<std::int64_t>(kReadAhead) * Block;
    if (ahead > Hinted) {
        const std::int64_t from = std::max(Hinted, at);
        File.StartReadAhead(from, ahead - from);
        Hinted = ahead;
    }
    const std::uint32_t got = File.ReadAt(at, Buffer.get(), want);
    CCrc32 crc;
    crc.Update(Buffer.get(), got);
    if (known) {
        // A short read is a change when the file is now shorter, else a failed read.
        if (got == want ? crc.Value() != Sums[index].Crc
                        : File.GetFileSize() < at + static_cast<std::int64_t>(want)) {
            Mismatch = true;
        }
        if (got != want || Mismatch) return false;
    } else {
        if (got == 0) return false;
        Sums.push_back({crc.Value(), got});
    }
    Loaded = index;
    LoadedLength = got;
    return true;
}

std::uint32_t CCheckedReadFile::Read(void* buffer, std::uint32_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        // With an origin of 100 and blocks of 1000, position 2350 gives offset 2250: block 2, byte
        // 250.
        const auto offset = static_cast<std::uint64_t>(Position - Origin);
        const std::uint64_t index = offset / Block;
        const auto inBlock = static_cast<std::uint32_t>(offset % Block);
        if (!Load(index) || inBlock >= LoadedLength) break;
        const std::uint32_t take = std::min(count - done, LoadedLength - inBlock);
        std::memcpy(out + done, Buffer.get() + inBlock, take);
        done += take;
        Position += take;
    }
    return done;
}

bool CCheckedReadFile::PrefixCrc32(std::int64_t end, std::uint32_t* crc) {
    if (end < Origin) return false;
    const auto length = static_cast<std::uint64_t>(end - Origin);
    const std::uint64_t whole = length / Block;
    const auto rest = static_cast<std::uint32_t>(length % Block);
    std::uint32_t sum = 0;
    for (std::uint64_t k = 0; k < whole; ++k) {
        // Blocks already learned add their stored CRC without being read again.
        if (k >= Sums.size() && !Load(k)) return false;
        if (Sums[k].Length != Block) return false;
        sum = Crc32Combine(sum, Sums[k].Crc, Block);
    }
    if (rest > 0) {
        // The stored CRC covers the whole block, so a partial tail is summed from the buffered
        // bytes.
        if (!Load(whole) || LoadedLength < rest) return false;
        CCrc32 tail;
        tail.Update(Buffer.get(), rest);
        sum = Crc32Combine(sum, tail.Value(), rest);
    }
    *crc = sum;
    return true;
}
