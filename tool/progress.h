// Progress bars on stderr, and the CRC32 of a whole file read under one.
#pragma once

#include <chrono>
#include <cstdint>

class CVELK_File;

namespace cli {

// A progress bar with throughput on stderr, drawn only when stderr is a terminal.
class Progress {
  public:
    Progress(const char* label, std::uint64_t total);
    ~Progress() { Done(); }
    void Update(std::uint64_t done);
    void Done();  // clears the bar

  private:
    void Draw(std::uint64_t done);
    const char* Label;
    std::uint64_t Total;
    bool Active;
    std::chrono::steady_clock::time_point Start;
    std::chrono::steady_clock::time_point LastDraw;
};

// CRC32 of the whole file, with a progress bar. False when it cannot be read.
bool FileCrc32(CVELK_File& file, std::uint32_t* crc);

}  // namespace cli
