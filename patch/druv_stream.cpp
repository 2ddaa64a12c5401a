// The buffered patch stream and the record encoder.
#include "patch/druv_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file/velk_file.h"
#include "patch/druv_format.h"

namespace druv {

PatchStream::PatchStream(CVELK_IFile& file)
    : File(file), Buffer(new (std::nothrow) unsigned char[kSize]) {}

void PatchStream::Put(const void* bytes, std::size_t count) {
    if (!Buffer) {
        Ok = false;
        Error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        // Flush empties the buffer even when its write fails, so n is at least 1 and the loop
        // ends.
        if (Used == kSize) Flush();
        const std::size_t n = std::min(count, kSize - Used);
        std::memcpy(Buffer.get() + Used, p, n);
        Used += n;
        p += n;
        count -= n;
        Total += n;
    }
}

void PatchStream::PutLE(std::uint64_t value, unsigned size) {
    unsigned char b[8];
    StoreLE(value, size, b);
    Put(b, size);
}

void PatchStream::TakeSum() {
    if (!Buffer) return;
    Crc.Update(Buffer.get() + Summed, Used - Summed);
    Summed = Used;
}

bool PatchStream::Flush() {
    // The sum is taken before Used returns to 0, or the pending bytes would never reach Crc.
    TakeSum();
    // Once Ok is false nothing more is written, so Error keeps the first failure's code.
    if (Ok && Used > 0) {
        const auto n = static_cast<std::uint32_t>(Used);
        Ok = File.Write(Buffer.get(), n) == n;
        if (!Ok) Error = GetLastError();
    }
    Used = 0;
    Summed = 0;
    return Ok;
}

void PatchStream::RestartSum() {
    // Bytes still buffered count as summed: they get written but stay out of the new sum.
    Summed = Used;
    Crc.Reset();
}

std::uint32_t PatchStream::Sum() {
    TakeSum();
    return Crc.Value();
}

void RecordEncoder::Put(std::uint64_t position, const unsigned char* data, std::uint32_t length) {
    unsigned char head[kMaxRecordHeader];
    // The first test keeps the unsigned subtraction from wrapping. Deltas run from start to start:
    // after a record at 100, one at 150 gives 50, while one at 90 is stored as position 90.
    const bool forward = position >= Previous && position - Previous <= MaxDelta;
    const std::uint32_t size =
        EncodeRecord(forward ? kOpAdvance : kOpPosition, forward ? position - Previous : position,
                     static_cast<std::uint16_t>(length), head);
    Out.Put(head, size);
    Out.Put(data, length);
    Previous = position;
}

}  // namespace druv
