// A file's write-back started behind its writer on a thread of its own, so that the flush that
// ends the writing finds little left to put on the disk and the writer never waits for it.
#pragma once

#include <cstdint>

#include "file/velk_file.h"
#include "platform/thread.h"

// The writer tells how far its writes have reached (Wrote); the thread starts the write-back
// (CVELK_IFile::StartWriteBack) of what lies more than kLag below the furthest of them, in
// batches of at least kBatch, each from where the last ended. The lag keeps the pages that a
// writer going forward still touches out of the write-back, which would hold up its next write
// to such a page until the page is on the disk. Writes that go back below what was started are
// still put on the disk by the flush; starting write-back changes nothing a reader sees.
//
// Where the system gives no thread, nothing is started and the flush does it all, as without
// this. Memory: none beyond the thread.
class CWriteBehind {
  public:
    static constexpr std::int64_t kLag = 2 << 20;    // more than a span the writer puts out
    static constexpr std::int64_t kBatch = 4 << 20;  // a few calls for a file of gigabytes

    // `file` must outlive this and take StartWriteBack from another thread while it is written.
    explicit CWriteBehind(CVELK_IFile& file);
    // Waits for a start under way: once it returns, nothing more reaches the file.
    ~CWriteBehind();
    CWriteBehind(const CWriteBehind&) = delete;
    CWriteBehind& operator=(const CWriteBehind&) = delete;

    // A write of the writer's ended at `end`.
    void Wrote(std::int64_t end);

  private:
    static void Run(void* self);
    bool Due() const { return Furthest - Started >= kLag + kBatch; }

    CVELK_IFile& File;
    CLock Guard;                // over the three below
    CCondition Woken;           // a start is due, or the stop
    std::int64_t Furthest = 0;  // the end of the furthest write
    std::int64_t Started = 0;   // write-back started below this
    bool Stopping = false;
    CThread Thread;
};
