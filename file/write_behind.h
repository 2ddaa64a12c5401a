// A file's write-back started behind its writer on a thread of its own, so that the flush that
// ends the writing finds little left to put on the disk and the writer never waits for it.
#pragma once

#include <cstdint>

#include "file/velk_file.h"
#include "platform/cache_hints.h"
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

// A file written through this starts its write-back behind the writes (CWriteBehind) for as long
// as this lives; every other call goes to the file as it is. The writes' ends are followed from
// the position this learns at the start and moves with its own seeks, reads and writes.
class CWriteBehindFile final : public CVELK_IFile {
  public:
    explicit CWriteBehindFile(CVELK_IFile& file)
        : File(file), Position(file.Tell()), Behind(file) {}

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        const std::uint32_t n = File.Read(buffer, count);
        if (Position >= 0) Position += n;
        return n;
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        const std::uint32_t n = File.Write(buffer, count);
        if (Position < 0) return n;
        Position += n;
        if (n > 0) Behind.Wrote(Position);
        return n;
    }
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        return File.ReadAt(offset, buffer, count);
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        const std::uint32_t n = File.WriteAt(offset, buffer, count);
        if (n > 0) Behind.Wrote(offset + n);
        return n;
    }
    void Close() override { File.Close(); }
    std::int64_t GetFileSize() override { return File.GetFileSize(); }
    bool SetFileSize(std::int64_t size) override { return File.SetFileSize(size); }
    std::int64_t Tell() override { return File.Tell(); }
    bool Seek(std::int64_t offset) override {
        const bool ok = File.Seek(offset);
        if (ok) Position = offset;
        return ok;
    }
    std::uint32_t GetCRC32() override { return File.GetCRC32(); }
    bool IsOpen() override { return File.IsOpen(); }
    bool CanRead() override { return File.CanRead(); }
    bool CanWrite() override { return File.CanWrite(); }
    bool Flush() override { return File.Flush(); }
    void StartWriteBack(std::int64_t offset, std::int64_t length) override {
        File.StartWriteBack(offset, length);
    }
    void StartReadAhead(std::int64_t offset, std::int64_t length) override {
        File.StartReadAhead(offset, length);
    }
    bool Describe(FileFacts* facts) override { return File.Describe(facts); }

  private:
    CVELK_IFile& File;
    std::int64_t Position;  // -1 while unknown: a failed Tell, until a seek
    CWriteBehind Behind;
};

// Runs `write(file)` with the file's write-back started behind it where the system can be asked
// to (platform/cache_hints.h), and on the file as it is elsewhere, so that a program for such a
// system links no thread for it. The write-back's thread has stopped when this returns.
template <class Writing>
auto WithWriteBehind(CVELK_IFile& file, Writing write) {
    if constexpr (kStartsWriteBack) {
        CWriteBehindFile behind(file);
        return write(static_cast<CVELK_IFile&>(behind));
    } else {
        return write(file);
    }
}
