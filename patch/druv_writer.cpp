// The patch writer: the inputs' changed runs to a planner for each patch, and its encoding.
#include "patch/druv_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "file/crc32.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_block_reader.h"
#include "patch/druv_format.h"
#include "patch/druv_planner.h"
#include "patch/druv_stream.h"
#include "platform/thread.h"
#include "platform/win.h"

namespace druv {

namespace {

// Encodes records: a delta from the previous record's position where it fits, else the position.
class StreamSink : public RecordSink {
  public:
    StreamSink(PatchStream& out, const PlanLimits& limits, WriteStats* stats)
        : Out(out), Records(out, limits.MaxDelta), Stats(stats) {}

    bool Emit(std::uint64_t position, const unsigned char* data, std::uint32_t length) override {
        Records.Put(position, data, length);
        ++Stats->Records;
        Stats->DataBytes += length;
        return Out.Good();
    }

  private:
    PatchStream& Out;
    RecordEncoder Records;
    WriteStats* Stats;
};

// The bytes of an input that is being read in order, read again where they are; its reading then
// goes on from where it was.
class FileBytes : public ByteSource {
  public:
    // `lock` is held over every use of the file, which the reader uses too.
    FileBytes(CVELK_IFile& file, CLock& lock) : File(file), Lock(lock) {}

    bool Read(std::uint64_t position, unsigned char* data, std::uint32_t length) override {
        const CLockHold hold(Lock);
        const std::int64_t resume = File.Tell();
        if (resume < 0) return Fail();
        bool ok = true;
        while (ok && length > 0) {
            const std::uint32_t got =
                File.ReadAt(static_cast<std::int64_t>(position), data, length);
            ok = got > 0;
            position += got;
            data += got;
            length -= got;
        }
        if (!File.Seek(resume) || !ok) return Fail();
        return true;
    }

    bool Failed() const { return Broken; }

  private:
    bool Fail() {
        Broken = true;
        return false;
    }

    CVELK_IFile& File;
    CLock& Lock;
    bool Broken = false;
};

// The planner's bytes beyond this many are read again from the input when their records go: with
// the four read blocks, the stream's buffer and the runs and states of a segment at its caps
// (1 MiB and at most 4 MiB), a stretch of any shape then fits in 16 MiB.
constexpr std::size_t kHeldWindow = std::size_t{1} << 20;

// One patch being written: its stream, planner and counts. Its records' bytes are `source`'s.
class PatchOutput {
  public:
    PatchOutput(CVELK_IFile& file, CVELK_IFile& source, CLock& sourceLock, const PlanLimits& limits,
                WriteStats* stats)
        : File(file),
          Out(file),
          Sink(Out, limits, stats),
          Bytes(source, sourceLock),
          Planner(limits, Sink, &Bytes, kHeldWindow),
          Stats(stats) {}

    // Why AddRun or Finish failed: the records' input gave other bytes when read again, could
    // not be read again, or the output refused them.
    WriteStatus Failure(WriteStatus changed, WriteStatus notRead, WriteStatus notWritten) const {
        if (Planner.SourceChanged()) return changed;
        return Bytes.Failed() ? notRead : notWritten;
    }

    // The stream from position 0, the header's place kept for Finish.
    WriteStatus Start(WriteStatus notWritten) {
        if (!Out.Ready()) return WriteStatus::kNoMemory;
        if (!File.Seek(0)) return notWritten;
        unsigned char header[kHeaderSize] = {};
        Out.Put(header, sizeof header);
        Out.RestartSum();  // the trailer's CRC32 adds the header's at the end
        return WriteStatus::kOk;
    }

    // The changed bytes [position, position + length) at data, the writer's lead bytes before.
    bool AddRun(std::uint64_t position, const unsigned char* data, std::uint32_t length) {
        const auto lead = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(position - LastEnd, DiffPlanner::kLeadBytes));
        Stats->ChangedBytes += length;
        LastEnd = position + length;
        return Planner.AddRun(position, data, length, lead);
    }

    // The rest of the records, the end opcode and description, the trailer, then the header.
    bool Finish(std::uint64_t resultSize, std::uint32_t expectedCrc, std::uint32_t resultCrc,
                const WriteOptions& options, const std::u16string& description) {
        if (!Planner.Finish()) return false;
        Stats->EarlySettlements = Planner.EarlySettlements();
        Out.PutLE(kOpEnd, 1);
        const std::uint64_t descriptionOffset = Out.Size();
        PutDescription(Out, description);

        Stats->Crc32 = expectedCrc;
        Header fields{};
        std::memcpy(fields.VersionText, kVersionText30, sizeof kVersionText30);
        fields.ResultSize = static_cast<std::int64_t>(resultSize);
        fields.ExpectedCrc32 = expectedCrc;
        fields.RecordOffset = kHeaderSize;
        fields.DescriptionOffset = descriptionOffset;
        unsigned char header[kHeaderSize];
        EncodeHeader(fields, header);
        if (options.WithTrailer) {
            CCrc32 headerCrc;
            headerCrc.Update(header, kHeaderSize);
            const std::uint32_t before =
                Crc32Combine(headerCrc.Value(), Out.Sum(), Out.Size() - kHeaderSize);
            Trailer trailer;
            unsigned char tail[kTrailerSize];
            Stats->ResultCrc32 = resultCrc;
            EncodeTrailer(resultSize, resultCrc, before, &trailer, tail);
            Out.Put(tail, kTrailerSize);
        }
        if (!Out.Flush()) return false;
        Stats->PatchSize = Out.Size();
        return File.Seek(0) && File.Write(header, kHeaderSize) == kHeaderSize;
    }

  private:
    CVELK_IFile& File;
    PatchStream Out;
    StreamSink Sink;
    FileBytes Bytes;
    DiffPlanner Planner;
    WriteStats* Stats;
    std::uint64_t LastEnd = 0;  // end of the last run handed to the planner
};

// The write's status, with `code` where a call to the system failed (0 for the others).
WriteResult Ended(WriteStatus status, std::uint32_t code) {
    switch (status) {
        case WriteStatus::kOriginalNotRead:
        case WriteStatus::kModifiedNotRead:
        case WriteStatus::kPatchNotWritten:
        case WriteStatus::kReverseNotWritten:
            return {status, code};
        case WriteStatus::kOk:
        case WriteStatus::kNoMemory:
        case WriteStatus::kStopped:
        case WriteStatus::kOriginalChanged:
        case WriteStatus::kModifiedChanged:
            break;
    }
    return {status, 0};
}

// The same right after the failing call, with the code it left.
WriteResult Failed(WriteStatus status) {
    return Ended(status, GetLastError());
}

// WritePatch, and with `reverse` also the patch from `modified` back to `original`: one reading
// of both files feeds both planners, each with its own file's bytes. Each failure takes the
// system's code where it happens (the reading thread's comes with its block).
WriteResult WritePatches(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                         const WriteOptions& options, WriteStats* stats, CVELK_IFile* reverse,
                         const std::u16string* reverseDescription, WriteStats* reverseStats) {
    *stats = WriteStats{};
    if (reverse != nullptr) *reverseStats = WriteStats{};
    const std::int64_t originalSize = original.GetFileSize();
    if (originalSize < 0 || !original.Seek(0)) return Failed(WriteStatus::kOriginalNotRead);
    const std::int64_t modifiedSize = modified.GetFileSize();
    if (modifiedSize < 0 || !modified.Seek(0)) return Failed(WriteStatus::kModifiedNotRead);
    const auto na = static_cast<std::uint64_t>(originalSize);
    const auto nb = static_cast<std::uint64_t>(modifiedSize);
    stats->OriginalSize = na;
    stats->ModifiedSize = nb;
    if (reverse != nullptr) {
        reverseStats->OriginalSize = nb;
        reverseStats->ModifiedSize = na;
    }

    const std::size_t block =
        std::max<std::size_t>(options.BlockSize, std::size_t{2} * DiffPlanner::kLeadBytes);
    // The original is read whole when its CRC32 counts; the reverse patch needs it whole anyway.
    const bool crcA = options.WithCrc || reverse != nullptr;
    const std::uint64_t end = reverse != nullptr ? std::max(na, nb) : nb;
    BlockReader reader(original, modified, na, nb, end, crcA, block);
    if (!reader.Ready()) return {WriteStatus::kNoMemory};

    PatchOutput forward(patch, modified, reader.ModifiedLock, options.Limits, stats);
    WriteStatus status = forward.Start(WriteStatus::kPatchNotWritten);
    if (status != WriteStatus::kOk) return Failed(status);
    std::unique_ptr<PatchOutput> backward;
    if (reverse != nullptr) {
        backward.reset(new (std::nothrow) PatchOutput(*reverse, original, reader.OriginalLock,
                                                      options.Limits, reverseStats));
        if (!backward) return {WriteStatus::kNoMemory};
        status = backward->Start(WriteStatus::kReverseNotWritten);
        if (status != WriteStatus::kOk) return Failed(status);
    }

    const std::uint64_t readA = crcA ? na : std::min(na, nb);
    const std::uint64_t total = readA + nb;
    std::uint64_t done = 0;
    while (const BlockReader::Block* b = reader.Next()) {
        if (b->Status != WriteStatus::kOk) return Ended(b->Status, b->Error);
        const unsigned char* const dataA = b->DataA();
        const unsigned char* const dataB = b->DataB();
        const std::size_t n = b->Size;
        const std::size_t fromB = b->FromB;
        const std::uint64_t pos = b->Position;
        const std::size_t reverseEnd = backward ? b->FromA : 0;
        // The changed run [i, e) of the block to each planner, within its file.
        auto plan = [&](std::size_t i, std::size_t e) {
            if (i < fromB && !forward.AddRun(pos + i, dataB + i,
                                             static_cast<std::uint32_t>(std::min(e, fromB) - i))) {
                return forward.Failure(WriteStatus::kModifiedChanged, WriteStatus::kModifiedNotRead,
                                       WriteStatus::kPatchNotWritten);
            }
            if (i < reverseEnd &&
                !backward->AddRun(pos + i, dataA + i,
                                  static_cast<std::uint32_t>(std::min(e, reverseEnd) - i))) {
                return backward->Failure(WriteStatus::kOriginalChanged,
                                         WriteStatus::kOriginalNotRead,
                                         WriteStatus::kReverseNotWritten);
            }
            return WriteStatus::kOk;
        };
        for (std::size_t r = 0; r < b->RunCount; ++r) {
            status = plan(b->Runs[r].Start, b->Runs[r].End);
            if (status != WriteStatus::kOk) return Failed(status);
        }
        for (std::size_t i = b->ScanFrom; i < n;) {
            const std::size_t e = FirstAgreement(dataA, dataB, i + 1, n);
            status = plan(i, e);
            if (status != WriteStatus::kOk) return Failed(status);
            i = FirstDifference(dataA, dataB, e, n);
        }
        done += b->FromA + b->FromB;
        reader.Done();
        if (options.Progress) options.Progress(done, total);
        if (options.Stop && options.Stop()) return {WriteStatus::kStopped};
    }

    const std::uint32_t trailerB = options.WithTrailer ? reader.CrcB() : 0;
    if (!forward.Finish(nb, options.WithCrc ? reader.CrcA() : 0, trailerB, options,
                        options.Description)) {
        return Failed(forward.Failure(WriteStatus::kModifiedChanged, WriteStatus::kModifiedNotRead,
                                      WriteStatus::kPatchNotWritten));
    }
    if (backward &&
        !backward->Finish(na, options.WithCrc ? reader.CrcB() : 0,
                          options.WithTrailer ? reader.CrcA() : 0, options, *reverseDescription)) {
        return Failed(backward->Failure(WriteStatus::kOriginalChanged,
                                        WriteStatus::kOriginalNotRead,
                                        WriteStatus::kReverseNotWritten));
    }
    return {};
}

// An input's facts before it is read, to prove afterwards that nothing changed it meanwhile: its
// id, size and change time, as archivers check, besides the sums of the bytes read again. A file
// that has no facts to give (one in memory) is proven by those sums alone.
struct InputStamp {
    bool Known = false;
    FileFacts Facts;
};

InputStamp StampOf(CVELK_IFile& file) {
    InputStamp stamp;
    stamp.Known = file.Describe(&stamp.Facts) && stamp.Facts.Kind == FileKind::kRegular;
    return stamp;
}

// False when `file` is no longer as `before` found it, or its facts cannot be had again.
bool Unchanged(CVELK_IFile& file, const InputStamp& before) {
    if (!before.Known) return true;
    FileFacts now;
    return file.Describe(&now) && now.Kind == FileKind::kRegular && now.Id == before.Facts.Id &&
           now.Size == before.Facts.Size && now.Changed == before.Facts.Changed;
}

// WritePatches with both inputs proven unchanged: a write that ends whole, or that failed to read
// an input (one cut short while it was read gives fewer bytes with no error), is kOriginalChanged
// or kModifiedChanged when an input's facts moved meanwhile. The system's code of a failure that
// stands is kept for Ended.
WriteResult WriteProven(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                        const WriteOptions& options, WriteStats* stats, CVELK_IFile* reverse,
                        const std::u16string* reverseDescription, WriteStats* reverseStats) {
    const InputStamp originalBefore = StampOf(original);
    const InputStamp modifiedBefore = StampOf(modified);
    const WriteResult written = WritePatches(original, modified, patch, options, stats, reverse,
                                             reverseDescription, reverseStats);
    if (written.Status != WriteStatus::kOk && written.Status != WriteStatus::kOriginalNotRead &&
        written.Status != WriteStatus::kModifiedNotRead) {
        return written;
    }
    if (!Unchanged(original, originalBefore)) return {WriteStatus::kOriginalChanged};
    if (!Unchanged(modified, modifiedBefore)) return {WriteStatus::kModifiedChanged};
    return written;
}

}  // namespace

WriteResult WritePatch(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                       const WriteOptions& options, WriteStats* stats) {
    return WriteProven(original, modified, patch, options, stats, nullptr, nullptr, nullptr);
}

WriteResult WritePatchPair(CVELK_IFile& original, CVELK_IFile& modified, CVELK_IFile& patch,
                           CVELK_IFile& reverse, const WriteOptions& options,
                           const std::u16string& reverseDescription, WriteStats* stats,
                           WriteStats* reverseStats) {
    return WriteProven(original, modified, patch, options, stats, &reverse, &reverseDescription,
                       reverseStats);
}

}  // namespace druv
