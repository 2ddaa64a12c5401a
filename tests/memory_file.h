// A CVELK_IFile over a byte vector: runs the engine on any implementation and counts what it did.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "file/crc32.h"
#include "file/velk_file.h"
#include "tests/test_util.h"

class MemoryFile : public CVELK_IFile {
  public:
    MemoryFile() = default;
    explicit MemoryFile(Bytes bytes) : Data(std::move(bytes)) {}

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        ++Reads;
        if (FailReads) {
            if (FailError != 0) SetLastError(FailError);
            return 0;
        }
        if (Pos >= Data.size()) return 0;
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(count, Data.size() - Pos));
        std::memcpy(buffer, Data.data() + Pos, n);
        Pos += n;
        BytesRead += n;
        return n;
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        ++Writes;
        if (RefuseWrites) return count / 2;
        // A file system's size limit, then a disk that fills up: what fits goes in, as a short
        // write puts it.
        std::uint64_t n = Pos < SizeLimit ? std::min<std::uint64_t>(count, SizeLimit - Pos) : 0;
        n = std::min(n, WriteBudget);
        WriteBudget -= n;
        if (n > 0) {
            if (Data.size() < Pos + n) Data.resize(Pos + n);
            std::memcpy(Data.data() + Pos, buffer, n);
            Pos += n;
        }
        if (n < count && FailedWritesReportZero) return 0;
        return static_cast<std::uint32_t>(n);
    }
    void Close() override {}
    std::int64_t GetFileSize() override {
        if (FailSize && FailError != 0) SetLastError(FailError);
        return FailSize ? -1 : static_cast<std::int64_t>(Data.size());
    }
    bool SetFileSize(std::int64_t size) override {
        if (size < 0) return false;
        Data.resize(static_cast<std::size_t>(size));
        Pos = static_cast<std::uint64_t>(size);
        return true;
    }
    std::int64_t Tell() override { return static_cast<std::int64_t>(Pos); }
    bool Seek(std::int64_t offset) override {
        ++Seeks;
        if (offset < 0 || static_cast<std::uint64_t>(offset) > SizeLimit) return false;
        Pos = static_cast<std::uint64_t>(offset);
        return true;
    }
    std::uint32_t GetCRC32() override {
        CCrc32 crc;
        crc.Update(Data.data(), Data.size());
        return crc.Value();
    }
    bool IsOpen() override { return true; }
    bool CanRead() override { return true; }
    bool CanWrite() override { return true; }

    Bytes Data;
    bool RefuseWrites = false;  // Write then reports half of what it was given
    // Faults: positions past SizeLimit are refused (Seek) and cut (Write), as a file system's
    // largest file size; writes stop short once WriteBudget bytes went in, as a full disk. A
    // failed write reports the bytes it did put in, or 0 as CVELK_File reports a failed call.
    std::uint64_t SizeLimit = UINT64_MAX;
    std::uint64_t WriteBudget = UINT64_MAX;
    bool FailedWritesReportZero = false;
    bool FailReads = false;       // every Read delivers 0
    bool FailSize = false;        // GetFileSize fails
    std::uint32_t FailError = 0;  // the system's code those failures leave, when not 0
    int Seeks = 0;
    int Writes = 0;
    int Reads = 0;
    std::uint64_t BytesRead = 0;  // bytes delivered, by Read and ReadAt alike

  private:
    std::uint64_t Pos = 0;
};
