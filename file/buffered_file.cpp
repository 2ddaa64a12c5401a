// Block-buffered reading over any CVELK_IFile.
#include "file/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <new>

// Without memory for a buffer every read goes straight through (a block of 0): slower, never a
// failure, as a rollback that reads its journal through this must not fail for want of one.
CBufferedReadFile::CBufferedReadFile(CVELK_IFile& file, std::uint32_t block)
    : File(file), Buffer(new (std::nothrow) unsigned char[block]), Block(Buffer ? block : 0) {}

std::uint32_t CBufferedReadFile::Read(void* buffer, std::uint32_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        if (Begin == End) {
            const std::uint32_t want = count - done;
            if (want >= Block) {
                // Large reads go straight through; nothing to gain from copying twice.
                Drop();
                return done + File.Read(out + done, want);
            }
            const std::int64_t at = File.Tell();
            if (at < 0) return done;
            BufferStart = at;
            Begin = 0;
            End = File.Read(Buffer.get(), Block);
            if (End == 0) {
                BufferStart = -1;
                return done;
            }
        }
        const std::uint32_t take = std::min(count - done, End - Begin);
        std::memcpy(out + done, Buffer.get() + Begin, take);
        Begin += take;
        done += take;
    }
    return done;
}

void CBufferedReadFile::Drop() {
    if (BufferStart >= 0 && Begin != End) File.Seek(BufferStart + Begin);
    Begin = End = 0;
    BufferStart = -1;
}

void CBufferedReadFile::Close() {
    Begin = End = 0;
    BufferStart = -1;
    File.Close();
}

std::int64_t CBufferedReadFile::Tell() {
    if (BufferStart >= 0) return BufferStart + Begin;
    return File.Tell();
}

bool CBufferedReadFile::Seek(std::int64_t offset) {
    if (offset < 0) return false;
    if (BufferStart >= 0 && offset >= BufferStart && offset <= BufferStart + End) {
        Begin = static_cast<std::uint32_t>(offset - BufferStart);
        return true;
    }
    Begin = End = 0;
    BufferStart = -1;
    return File.Seek(offset);
}

std::uint32_t CBufferedReadFile::GetCRC32() {
    Drop();
    return File.GetCRC32();
}
