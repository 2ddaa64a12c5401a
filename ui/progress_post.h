// A run's progress as its dialog shows it, posted from the run's thread only when that changes.
#pragma once

#include <cstdint>

// The stage and the thousandths of it done, kept as one number (stage * 10000 + thousandths), so
// that a run reporting often posts only what moves the window.
class CProgressPost {
  public:
    static int Thousandths(std::uint64_t done, std::uint64_t total) {
        return total == 0 ? 0 : static_cast<int>(done * 1000 / total);
    }
    static int StageOf(int key) { return key / 10000; }
    static int ThousandthsOf(int key) { return key % 10000; }

    // True, and `Last` becomes it, when the progress differs from the last one kept.
    bool Changed(int stage, int thousandths) {
        const int key = stage * 10000 + thousandths;
        if (key == Kept) return false;
        Kept = key;
        return true;
    }
    int Last() const { return Kept; }

  private:
    int Kept = -1;
};
