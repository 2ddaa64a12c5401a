// A progress bar with throughput, drawn only for a terminal.
#include "tool/progress.h"

#include <cstdio>

#include "file/velk_file.h"
#include "platform/host.h"

namespace cli {

namespace {

// Picks the largest of three binary units that fits: 1,572,864 bytes give "1.5 MiB". Below 1 MiB
// it stays with KiB, so 300 bytes show as "0 KiB".
std::string Size(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    } else if (bytes >= 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
    }
    return text;
}

}  // namespace

// LastDraw copies Start, which works because the class declares Start first and members are
// initialised in that order. Whether stderr is a terminal is asked once, here.
Progress::Progress(const char* label, std::uint64_t total)
    : Label(label),
      Total(total),
      Active(StderrIsTerminal()),
      Start(std::chrono::steady_clock::now()),
      LastDraw(Start) {}

void Progress::Update(std::uint64_t done) {
    if (!Active) return;
    const auto now = std::chrono::steady_clock::now();
    // Draws are at least 100 ms apart, except that reaching Total always draws, so the full bar is
    // shown however soon it comes.
    if (done < Total && now - LastDraw < std::chrono::milliseconds(100)) return;
    LastDraw = now;
    Draw(done);
}

void Progress::Draw(std::uint64_t done) {
    constexpr int kWidth = 30;
    // An empty total counts as complete; 0 divided by 0 would give NaN, which must not be cast to
    // int.
    const double fraction =
        Total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(Total);
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    // Half done gives 15 of 30 cells. The loop bound keeps writes inside the array whatever filled
    // is.
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // This is the average since the start, not the current speed; a clock that has not moved yet
    // gives 0 instead of a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    // The carriage return redraws over the same line, and the trailing spaces cover what a
    // slightly longer earlier line left.
    std::fprintf(stderr, "\r%-7s [%s] %3d%%  %s / %s  %s/s   ", Label, bar,
                 static_cast<int>(fraction * 100), Size(static_cast<double>(done)).c_str(),
                 Size(static_cast<double>(Total)).c_str(), Size(rate).c_str());
    std::fflush(stderr);
}

void Progress::Done() {
    if (!Active) return;
    // Cleared first, so a second call, such as the destructor's after an explicit Done, prints
    // nothing.
    Active = false;
    std::fprintf(stderr, "\r%-100s\r", "");
    std::fflush(stderr);
}

bool FileCrc32(CVELK_File& file, std::uint32_t* crc) {
    const std::int64_t size = file.GetFileSize();
    if (size < 0) return false;
    Progress progress("CRC32", static_cast<std::uint64_t>(size));
    // A lambda without captures converts to a plain function pointer, so the bar travels through
    // the void pointer and is cast back.
    const SumResult sum = RangeCrc32(
        file, 0, size, crc,
        [](void* bar, std::uint64_t done) {
            static_cast<Progress*>(bar)->Update(done);
            return true;
        },
        &progress);
    if (!sum) SetLastError(sum.SystemError);  // where this tool's callers read the cause
    return static_cast<bool>(sum);
}

}  // namespace cli
