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
        if (Pos >= Data.size()) return 0;
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(count, Data.size() - Pos));
        std::memcpy(buffer, Data.data() + Pos, n);
        Pos += n;
        return n;
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        ++Writes;
        if (RefuseWrites) return count / 2;
        if (Data.size() < Pos + count) Data.resize(Pos + count);
        std::memcpy(Data.data() + Pos, buffer, count);
        Pos += count;
        return count;
    }
    void Close() override {}
    std::int64_t GetFileSize() override { return static_cast<std::int64_t>(Data.size()); }
    bool SetFileSize(std::int64_t size) override {
        if (size < 0) return false;
        Data.resize(static_cast<std::size_t>(size));
        Pos = static_cast<std::uint64_t>(size);
        return true;
    }
    std::int64_t Tell() override { return static_cast<std::int64_t>(Pos); }
    bool Seek(std::int64_t offset) override {
        ++Seeks;
        if (offset < 0) return false;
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
    int Seeks = 0;
    int Writes = 0;

  private:
    std::uint64_t Pos = 0;
};
