// The result's CRC32 worked out before the first write equals the CRC32 of the file the records
// leave, over a table of stream shapes, and a patch whose records do not give its trailer's result
// is refused on the expected original before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_result.h"
#include "patch/druv_target_pass.h"
#include "tests/memory_file.h"
#include "tests/patch_builder.h"
#include "tests/test_util.h"

namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

std::string Hex(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::uint32_t Crc(const Bytes& bytes) {
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size());
    return crc.Value();
}

// The CRC32 of `count` zero bytes, doubled up with the matrix combine: a reference that shares
// nothing with the shift the prediction uses.
std::uint32_t ZerosCrc(std::uint64_t count) {
    std::uint32_t result = 0;  // of no bytes
    std::uint64_t have = 0;
    std::uint32_t block = Crc(Bytes(1, 0));  // of `size` zeros
    for (std::uint64_t size = 1; count != 0; count >>= 1, size <<= 1) {
        if (count & 1) {
            result = have == 0 ? block : Crc32Combine(result, block, size);
            have += size;
        }
        block = Crc32Combine(block, block, size);
    }
    return result;
}

// A file of extents over zeros: gigabytes of size, only the written bytes stored.
class SparseFile final : public CVELK_IFile {
  public:
    explicit SparseFile(const Bytes& start) : Size(start.size()) {
        if (!start.empty()) Extents[0] = start;
    }
    std::map<std::uint64_t, Bytes> Extents;  // disjoint, by start
    std::uint64_t Size;

    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        const auto at = static_cast<std::uint64_t>(offset);
        if (at >= Size) return 0;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, Size - at));
        auto* out = static_cast<unsigned char*>(buffer);
        std::memset(out, 0, n);
        for (const auto& [start, bytes] : Extents) {
            const std::uint64_t end = start + bytes.size();
            if (end <= at || start >= at + n) continue;
            const std::uint64_t from = std::max(start, at);
            const std::uint64_t to = std::min(end, at + n);
            std::memcpy(out + (from - at), bytes.data() + (from - start), to - from);
        }
        return n;
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        const auto at = static_cast<std::uint64_t>(offset);
        Bytes merged(count);
        std::memcpy(merged.data(), buffer, count);
        std::uint64_t start = at;
        // Taken over: every extent that touches the new bytes, merged into one.
        for (auto it = Extents.begin(); it != Extents.end();) {
            const std::uint64_t begin = it->first;
            const std::uint64_t end = begin + it->second.size();
            if (end < start || begin > start + merged.size()) {
                ++it;
                continue;
            }
            const std::uint64_t low = std::min(begin, start);
            const std::uint64_t high = std::max<std::uint64_t>(end, start + merged.size());
            Bytes joined(high - low, 0);
            std::memcpy(joined.data() + (begin - low), it->second.data(), it->second.size());
            std::memcpy(joined.data() + (start - low), merged.data(), merged.size());
            merged = std::move(joined);
            start = low;
            it = Extents.erase(it);
        }
        Extents[start] = std::move(merged);
        Size = std::max<std::uint64_t>(Size, at + count);
        return count;
    }
    bool SetFileSize(std::int64_t size) override {
        const auto to = static_cast<std::uint64_t>(size);
        for (auto it = Extents.begin(); it != Extents.end();) {
            if (it->first >= to) {
                it = Extents.erase(it);
                continue;
            }
            if (it->first + it->second.size() > to) it->second.resize(to - it->first);
            ++it;
        }
        Size = to;
        return true;
    }
    std::int64_t GetFileSize() override { return static_cast<std::int64_t>(Size); }
    // The whole file's CRC32, its holes summed as zeros without being stored.
    std::uint32_t GetCRC32() override {
        std::uint32_t crc = 0;
        std::uint64_t at = 0;
        const auto add = [&](std::uint32_t piece, std::uint64_t length) {
            crc = at == 0 ? piece : Crc32Combine(crc, piece, length);
            at += length;
        };
        for (const auto& [start, bytes] : Extents) {
            if (start > at) add(ZerosCrc(start - at), start - at);
            add(Crc(bytes), bytes.size());
        }
        if (Size > at) add(ZerosCrc(Size - at), Size - at);
        return crc;
    }
    std::uint32_t Read(void*, std::uint32_t) override { return 0; }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    void Close() override {}
    std::int64_t Tell() override { return 0; }
    bool Seek(std::int64_t) override { return false; }
    bool IsOpen() override { return true; }
    bool CanRead() override { return true; }
    bool CanWrite() override { return true; }
};

struct Write {
    std::uint64_t Position;
    Bytes Data;
};

struct Shape {
    const char* Name;
    std::size_t Original;
    std::uint64_t Result;
    std::vector<Write> Records;
};

Bytes Noise(std::size_t n, std::uint32_t seed) {
    return RandomBytes(n, seed);
}

std::vector<Shape> Shapes() {
    return {
        {"grows, records inside and past the original",
         5000,
         9000,
         {{10, Noise(100, 1)}, {4000, Noise(1500, 2)}, {7000, Noise(2000, 3)}}},
        {"shrinks, records below the result",
         9000,
         3000,
         {{0, Noise(7, 4)}, {1000, Noise(500, 5)}, {2990, Noise(10, 6)}}},
        {"shrinks, records past the result and past the original",
         9000,
         3000,
         {{100, Noise(50, 7)}, {5000, Noise(300, 8)}, {8990, Noise(40, 9)}, {12000, Noise(9, 10)}}},
        {"adjacent records",
         6000,
         6000,
         {{100, Noise(30, 11)},
          {130, Noise(30, 12)},
          {160, Noise(70000 - 65535, 13)},
          {160 + 4465, Noise(1, 14)}}},
        {"records past the result size",
         3000,
         4000,
         {{3500, Noise(400, 15)}, {3990, Noise(100, 16)}}},
        {"overlapping records and one going back",
         7000,
         7000,
         {{1000, Noise(500, 17)},
          {1200, Noise(500, 18)},
          {1100, Noise(50, 19)},
          {6900, Noise(300, 20)},
          {0, Noise(5, 21)}}},
        {"a record over bytes it leaves as they were", 4000, 4000, {{200, Bytes(64, 0)}}},
        {"an empty stream that grows", 4000, 6000, {}},
        {"an empty stream that shrinks", 4000, 1000, {}},
        {"a gap of 4 GiB",
         4096,
         k4GiB + 10000,
         {{100, Noise(200, 22)}, {k4GiB + 50, Noise(300, 23)}}},
        {"overlapping records beyond 4 GiB",
         4096,
         k4GiB + 5000,
         {{k4GiB + 10, Noise(300, 24)}, {k4GiB + 100, Noise(30, 25)}, {50, Noise(10, 26)}}},
    };
}

// The stream of `records`, as the walk and the replay read it.
Bytes StreamOf(const std::vector<Write>& records) {
    PatchBuilder stream;
    for (const Write& w : records) stream.Position(w.Position, w.Data);
    return stream.End().Data;
}

// What the applier leaves: the target cut to the result size, given room to the records' end,
// then the records in order.
std::uint32_t WrittenCrc(const Shape& shape, std::uint64_t* size) {
    SparseFile file(Noise(shape.Original, 99));
    std::uint64_t end = 0;
    for (const Write& w : shape.Records)
        end = std::max<std::uint64_t>(end, w.Position + w.Data.size());
    file.SetFileSize(static_cast<std::int64_t>(shape.Result));
    file.SetFileSize(static_cast<std::int64_t>(std::max(shape.Result, end)));
    for (const Write& w : shape.Records)
        file.WriteAt(static_cast<std::int64_t>(w.Position), w.Data.data(),
                     static_cast<std::uint32_t>(w.Data.size()));
    *size = file.Size;
    return file.GetCRC32();
}

// The prediction as the apply makes it: the CRC32 pass's sum of the kept prefix, the walk's
// records, the target's bytes under them from a gathering (`journal`: from a journal being
// filled instead), and the replay for a stream that goes back.
bool Predict(const Shape& shape, bool journal, std::uint32_t* crc, std::uint64_t* size) {
    const Bytes original = Noise(shape.Original, 99);
    SparseFile target(original);
    const std::size_t kept =
        static_cast<std::size_t>(std::min<std::uint64_t>(shape.Original, shape.Result));
    druv::ResultPredictor predictor(shape.Original, shape.Result,
                                    Crc(Bytes(original.begin(), original.begin() + kept)));
    MemoryFile journalFile;
    std::unique_ptr<druv::JournalWriter> writer;
    if (journal) {
        writer = std::make_unique<druv::JournalWriter>(target, journalFile);
        writer->Begin(u"journal");
        writer->Share(&druv::ResultPredictor::TakeSpan, &predictor);
    } else {
        predictor.Gather(target);
    }
    std::uint64_t end = 0;
    for (const Write& w : shape.Records) {
        end = std::max<std::uint64_t>(end, w.Position + w.Data.size());
        if (writer) writer->Add(w.Position, static_cast<std::uint16_t>(w.Data.size()));
        predictor.Record(w.Position, w.Data.data(), static_cast<std::uint16_t>(w.Data.size()));
    }
    if (writer && !writer->Finish(static_cast<std::int64_t>(shape.Result))) return false;
    if (predictor.NeedsReplay()) {
        MemoryFile stream(StreamOf(shape.Records));
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        if (!predictor.Replay(stream, target, buffer.get())) return false;
    }
    return predictor.Finish(end, crc, size);
}

TEST(ResultCrcTest, TheShiftEqualsFeedingZerosAndTheMatrixCombine) {
    const Bytes some = Noise(1000, 1);
    CCrc32 crc;
    crc.Update(some.data(), some.size());
    const std::uint32_t reg = crc.Value() ^ 0xFFFFFFFFu;
    for (const std::uint64_t zeros : {0ull, 1ull, 7ull, 4096ull, 70001ull}) {
        SCOPED_TRACE(zeros);
        const Bytes z(static_cast<std::size_t>(zeros), 0);
        EXPECT_EQ(Crc32ShiftRegister(reg, zeros), Crc32UpdateRegister(reg, z.data(), z.size()));
    }
    for (const std::uint64_t zeros : {k4GiB - 1, k4GiB + 12345, std::uint64_t{1} << 62}) {
        SCOPED_TRACE(zeros);
        EXPECT_EQ(Crc32ShiftRegister(crc.Value(), zeros), Crc32Combine(crc.Value(), 0, zeros));
    }
}

TEST(ResultCrcTest, ThePredictionIsTheCrc32OfTheWrittenFile) {
    for (const Shape& shape : Shapes()) {
        for (const bool journal : {false, true}) {
            SCOPED_TRACE(std::string(shape.Name) + (journal ? ", beside a journal" : ""));
            std::uint64_t writtenSize = 0;
            const std::uint32_t written = WrittenCrc(shape, &writtenSize);
            std::uint32_t predicted = 0;
            std::uint64_t predictedSize = 0;
            ASSERT_TRUE(Predict(shape, journal, &predicted, &predictedSize));
            EXPECT_EQ(predictedSize, writtenSize);
            EXPECT_EQ(Hex(predicted), Hex(written));
        }
    }
}

TEST(ResultCrcTest, AReplayPastItsPagesKnowsNothing) {
    // Overlapping records over more pages than a replay keeps: no answer rather than a wrong one.
    Shape shape{"many pages", 4096, 4096, {}};
    for (std::uint64_t i = 0; i <= druv::ResultPredictor::kMaxPages; ++i)
        shape.Records.push_back({(druv::ResultPredictor::kMaxPages - i) * 8192, Noise(3, 30)});
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    EXPECT_FALSE(Predict(shape, false, &crc, &size));
}

// Apply runs on real files, a trailer recording the result the records give.
class ResultApplyTest : public ::testing::Test {
  protected:
    ScratchDir Dir;
    std::u16string PatchPath = Dir.Path(u"patch.druv");
    std::u16string TargetPath = Dir.Path(u"target.img");
    std::u16string JournalPath = druv::JournalPathFor(TargetPath.c_str());
    std::unique_ptr<unsigned char[]> Buffer =
        std::make_unique<unsigned char[]>(druv::kMaxRecordLength);

    // The patch of `records` for `original`, its trailer recording `resultCrc` (the result the
    // records give, unless told otherwise) and a patch CRC32 good for its bytes.
    static Bytes Trailered(const Bytes& original, std::uint64_t resultSize,
                           const std::vector<Write>& records, std::uint32_t resultCrc) {
        PatchBuilder patch;
        patch.Header(static_cast<std::int64_t>(resultSize), Crc(original));
        for (const Write& w : records) patch.Position(w.Position, w.Data);
        patch.End();
        unsigned char tail[druv::kTrailerSize];
        druv::Trailer trailer;
        druv::EncodeTrailer(resultSize, resultCrc, Crc(patch.Data), &trailer, tail);
        return patch.Raw(Bytes(tail, tail + sizeof tail)).Data;
    }
    static Bytes Written(Bytes file, std::uint64_t resultSize, const std::vector<Write>& records) {
        std::uint64_t end = resultSize;
        for (const Write& w : records)
            end = std::max<std::uint64_t>(end, w.Position + w.Data.size());
        file.resize(static_cast<std::size_t>(resultSize));
        file.resize(static_cast<std::size_t>(end), 0);
        for (const Write& w : records)
            std::copy(w.Data.begin(), w.Data.end(), file.begin() + w.Position);
        return file;
    }

    struct Forcing final : druv::ApplyEvents {
        bool GoOnAfterMismatch(const druv::CrcVerdict&) override { return true; }
    };

    // The patch applied to the target with the rest of `job` as given, its CRC32 checked, the
    // questions answered by `events` (null: go on over a mismatch).
    druv::ApplyOutcome Apply(druv::ApplyJob job, druv::ApplyEvents* events = nullptr) {
        job.PatchPath = PatchPath.c_str();
        job.TargetPath = TargetPath.c_str();
        job.CheckCrc = true;
        Forcing forcing;
        return druv::Apply(SystemFileEffects(), job, events != nullptr ? events : &forcing,
                           Buffer.get());
    }
    // The journal at `journal` applied to the target as a patch, without a journal of its own.
    druv::ApplyOutcome Undo(const std::u16string& journal) {
        druv::ApplyJob job;
        job.PatchPath = journal.c_str();
        job.TargetPath = TargetPath.c_str();
        job.Journal = druv::JournalMode::kNone;
        return druv::Apply(SystemFileEffects(), job, nullptr, Buffer.get());
    }
};

struct Mode {
    const char* Name;
    bool NoJournal;
    bool Keep;
    bool ReadOnce;  // the CRC32 pass alongside the walk

    // The job of this mode, keeping its journal at `kept` where it keeps one.
    druv::ApplyJob Job(const std::u16string& kept) const {
        druv::ApplyJob job;
        if (NoJournal) job.Journal = druv::JournalMode::kNone;
        job.ReadOnce = ReadOnce ? druv::TargetPass::Make : nullptr;
        if (Keep) {
            job.KeepJournal = true;
            job.JournalPath = kept.c_str();
        }
        return job;
    }
};
const Mode kModes[] = {{"journal", false, false, false},
                       {"no journal", true, false, false},
                       {"kept", false, true, false},
                       {"journal, read once", false, false, true},
                       {"no journal, read once", true, false, true},
                       {"kept, read once", false, true, true}};

TEST_F(ResultApplyTest, TheRunKnowsItsResultInEveryModeOnTheOriginalAndAnother) {
    const std::u16string kept = Dir.Path(u"kept.undo");
    for (const Shape& shape : Shapes()) {
        if (shape.Result > k4GiB) continue;  // those are the predictor's own, over a sparse file
        const Bytes original = Noise(shape.Original, 99);
        const Bytes result = Written(original, shape.Result, shape.Records);
        const bool past = result.size() > shape.Result;
        WriteFileBytes(PatchPath, Trailered(original, shape.Result, shape.Records, Crc(result)));
        for (const Mode& mode : kModes) {
            for (const bool other : {false, true}) {
                SCOPED_TRACE(std::string(shape.Name) + ", " + mode.Name +
                             (other ? ", another file" : ""));
                // Another file: the original with its last byte changed, which a shrinking
                // result cuts off and the others keep.
                Bytes target = original;
                if (other) target[target.size() - 1] ^= 0x5A;
                WriteFileBytes(TargetPath, target);
                RemoveFile(kept);
                const druv::ApplyOutcome out = Apply(mode.Job(kept));
                if (past && !other) {
                    // Records past the result size never give the result the trailer records.
                    EXPECT_EQ(out.Status, druv::ApplyStatus::kDamagedTrailer);
                    EXPECT_EQ(ReadFileBytes(TargetPath), original);
                    continue;
                }
                ASSERT_EQ(out.Status, druv::ApplyStatus::kOk);
                const Bytes now = ReadFileBytes(TargetPath);
                EXPECT_EQ(now, Written(target, shape.Result, shape.Records));
                ASSERT_TRUE(out.ResultKnown);
                EXPECT_EQ(Hex(out.ResultCrc32), Hex(Crc(now)));
                EXPECT_EQ(out.IsResult, now == result && !past);
                if (mode.Keep) {
                    // The kept journal expects the image the run left, whatever the trailer says.
                    CVELK_File journal;
                    ASSERT_TRUE(journal.Open(kept.c_str(), kModeRead, kShareRead));
                    druv::JournalSeal seal;
                    ASSERT_TRUE(druv::ReadJournalSeal(journal, &seal));
                    EXPECT_EQ(Hex(seal.PatchedCrc32), Hex(Crc(now)));
                }
            }
        }
    }
}

TEST_F(ResultApplyTest, RecordsThatDoNotGiveTheTrailersResultAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* Name;
        std::size_t Original;
        std::uint64_t Result;
    } const cases[] = {{"grows", 5000, 8000}, {"shrinks", 8000, 3000}, {"same size", 6000, 6000}};
    for (const Case& c : cases) {
        const Bytes original = Noise(c.Original, 40);
        const std::vector<Write> records = {
            {100, Noise(300, 41)}, {2000, Noise(700, 42)}, {2900, Noise(90, 43)}};
        const Bytes result = Written(original, c.Result, records);
        // One record's byte changed, and the trailer's patch CRC32 made good again over it: only
        // the result it records tells the damage.
        std::vector<Write> changed = records;
        changed[1].Data[5] ^= 1;
        WriteFileBytes(PatchPath, Trailered(original, c.Result, changed, Crc(result)));
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(c.Name) + ", " + mode.Name);
            WriteFileBytes(TargetPath, original);
            const std::u16string kept = Dir.Path(u"kept.undo");
            RemoveFile(kept);
            const druv::ApplyOutcome out = Apply(mode.Job(kept));
            EXPECT_EQ(out.Status, druv::ApplyStatus::kDamagedTrailer);
            EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
            EXPECT_EQ(ReadFileBytes(TargetPath), original);
            EXPECT_FALSE(FileExists(JournalPath));
            EXPECT_FALSE(FileExists(kept));
        }
    }
}

}  // namespace

namespace {

// Counts the CRC32 questions and gives each the same answer.
struct Asked final : druv::ApplyEvents {
    explicit Asked(bool goOn) : GoOn(goOn) {}
    bool GoOnAfterMismatch(const druv::CrcVerdict& verdict) override {
        ++Times;
        Patched = Patched || verdict.Patched;
        return GoOn;
    }
    bool GoOn;
    int Times = 0;
    bool Patched = false;
};

// The program's order: the CRC32 question first, the damage named after it; the tool's
// (JudgeFirst): the damage first, no question. Neither calls a target already patched on the word
// of a damaged patch.
TEST_F(ResultApplyTest, ADamagedPatchIsNamedBeforeOrAfterTheQuestionNeverAsAVerdict) {
    const Bytes original = Noise(4000, 50);
    const std::vector<Write> records = {{100, Noise(200, 51)}, {3000, Noise(50, 52)}};
    const Bytes result = Written(original, 4000, records);
    Bytes patch = Trailered(original, 4000, records, Crc(result));
    patch[druv::kHeaderSize + 30] ^= 1;  // a record's byte; the trailer no longer matches
    WriteFileBytes(PatchPath, patch);
    Bytes other = original;
    other[2000] ^= 1;
    struct Case {
        const char* Name;
        const Bytes* Target;
        bool JudgeFirst;
        bool GoOn;
        int Questions;
        druv::ApplyStatus Status;
    } const cases[] = {
        {"program, another file, yes", &other, false, true, 1, druv::ApplyStatus::kDamagedTrailer},
        {"program, another file, no", &other, false, false, 1, druv::ApplyStatus::kDeclined},
        {"program, the result", &result, false, true, 0, druv::ApplyStatus::kDamagedTrailer},
        {"tool, another file", &other, true, true, 0, druv::ApplyStatus::kDamagedTrailer},
        {"tool, the result", &result, true, false, 0, druv::ApplyStatus::kDamagedTrailer},
    };
    for (const Case& c : cases) {
        for (const bool once : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (once ? ", read once" : ""));
            WriteFileBytes(TargetPath, *c.Target);
            druv::ApplyJob job;
            job.JudgeFirst = c.JudgeFirst;
            job.ReadOnce = once ? druv::TargetPass::Make : nullptr;
            Asked asked(c.GoOn);
            const druv::ApplyOutcome out = Apply(job, &asked);
            EXPECT_EQ(out.Status, c.Status);
            EXPECT_EQ(asked.Times, c.Questions);
            EXPECT_FALSE(asked.Patched);
            EXPECT_EQ(ReadFileBytes(TargetPath), *c.Target);
            EXPECT_FALSE(FileExists(JournalPath));
        }
    }
}

// Read once, the CRC32 question follows the pass that filled the journal: 否 removes the journal,
// and a stop during the pass leaves nothing; the outcome is the one the other order gives.
TEST_F(ResultApplyTest, ReadOnceTheQuestionFollowsThePassAndNoLeavesNothing) {
    const Bytes original = Noise(3 << 20, 70);  // several blocks of the pass
    std::vector<Write> records;
    for (std::uint64_t at = 1000; at < original.size(); at += 90000)
        records.push_back({at, Noise(100, static_cast<std::uint32_t>(at))});
    const Bytes result = Written(original, original.size(), records);
    WriteFileBytes(PatchPath, Trailered(original, original.size(), records, Crc(result)));
    Bytes other = original;
    other[500] ^= 1;
    struct Stopping final : druv::ApplyEvents {
        bool GoOnAfterMismatch(const druv::CrcVerdict&) override {
            ++Asked;
            return GoOn;
        }
        void Progress(druv::ApplyStage stage, std::uint64_t done, std::uint64_t) override {
            Seen = stage;
            Done = done;
        }
        bool Stop() override {
            return StopInPass && Seen == druv::ApplyStage::kCheckingCrc && Done > 0;
        }
        bool GoOn = false;
        bool StopInPass = false;
        int Asked = 0;
        druv::ApplyStage Seen = druv::ApplyStage::kRestoring;
        std::uint64_t Done = 0;
    };
    for (const bool stop : {false, true}) {
        for (const bool noJournal : {false, true}) {
            SCOPED_TRACE(std::string(stop ? "stopped in the pass" : "否") +
                         (noJournal ? ", no journal" : ""));
            WriteFileBytes(TargetPath, other);
            druv::ApplyJob job;
            job.ReadOnce = druv::TargetPass::Make;
            if (noJournal) job.Journal = druv::JournalMode::kNone;
            Stopping events;
            events.StopInPass = stop;
            const druv::ApplyOutcome out = Apply(job, &events);
            EXPECT_EQ(out.Status,
                      stop ? druv::ApplyStatus::kCancelled : druv::ApplyStatus::kDeclined);
            EXPECT_EQ(events.Asked, stop ? 0 : 1);
            EXPECT_EQ(out.Target, druv::TargetFate::kUntouched);
            EXPECT_EQ(out.Journal, druv::JournalFate::kNone);
            EXPECT_EQ(ReadFileBytes(TargetPath), other);
            EXPECT_FALSE(FileExists(JournalPath));
        }
    }
    // 是: the run goes on from the journal the pass filled, and undoes as well as ever.
    WriteFileBytes(TargetPath, other);
    druv::ApplyJob job;
    job.ReadOnce = druv::TargetPass::Make;
    const std::u16string kept = Dir.Path(u"kept.undo");
    RemoveFile(kept);
    job.KeepJournal = true;
    job.JournalPath = kept.c_str();
    Stopping yes;
    yes.GoOn = true;
    const druv::ApplyOutcome out = Apply(job, &yes);
    ASSERT_EQ(out.Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(ReadFileBytes(TargetPath), Written(other, other.size(), records));
    ASSERT_EQ(Undo(kept).Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(ReadFileBytes(TargetPath), other);
}

}  // namespace

namespace {

struct Ticks final : CrcTicks {
    bool Done(std::uint64_t done) override {
        Last = done;
        return true;
    }
    std::uint64_t Last = 0;
};

// The target read once: reads that follow the pass are served from its blocks and read nothing
// more of the target; one that goes back is read as before; the sums are those of the bytes.
TEST(TargetPassTest, ReadsThatFollowThePassCostNoReadOfTheirOwn) {
    const std::size_t size = 3 * druv::TargetPass::kBlock + 12345;
    const Bytes bytes = Noise(size, 60);
    for (const std::size_t kept :
         {std::size_t{0}, std::size_t{1000}, std::size_t{druv::TargetPass::kBlock}, size}) {
        SCOPED_TRACE(kept);
        MemoryFile file(bytes);
        Ticks ticks;
        druv::TargetPass pass(file, static_cast<std::int64_t>(size),
                              static_cast<std::int64_t>(kept), ticks);
        ASSERT_TRUE(pass.Ready());
        Bytes got(70000);
        // Ascending spans, one across a block's end, one up to the file's end and past it.
        const std::size_t starts[] = {5, 900000, druv::TargetPass::kBlock - 100, 2500000,
                                      size - 50000};
        for (const std::size_t at : starts) {
            const std::uint32_t n = pass.ReadAt(static_cast<std::int64_t>(at), got.data(), 70000);
            const std::size_t expected = std::min<std::size_t>(70000, size - at);
            ASSERT_EQ(n, expected);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + at));
        }
        EXPECT_EQ(pass.Direct(), 0u);
        // Back past the two blocks kept: read from the target.
        ASSERT_EQ(pass.ReadAt(10, got.data(), 100), 100u);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, bytes.begin() + 10));
        EXPECT_EQ(pass.Direct(), 1u);
        EXPECT_EQ(pass.Finish().Status, SumStatus::kOk);
        EXPECT_EQ(ticks.Last, size);
        EXPECT_EQ(Hex(pass.Crc()), Hex(Crc(bytes)));
        EXPECT_EQ(Hex(pass.PrefixCrc()), Hex(Crc(Bytes(bytes.begin(), bytes.begin() + kept))));
    }
}

// Told that nothing reads through it, the pass sums on ahead of the walk: its sums are still the
// bytes', every block is ticked, and a read that comes anyway is read from the target.
TEST(TargetPassTest, SummingOnlyStillSumsEveryBlockAndReadsFromTheTarget) {
    const std::size_t size = 9 * druv::TargetPass::kBlock + 4321;
    const Bytes bytes = Noise(size, 62);
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "after a read" : "from the start");
        MemoryFile file(bytes);
        Ticks ticks;
        druv::TargetPass pass(file, static_cast<std::int64_t>(size), 1000, ticks);
        ASSERT_TRUE(pass.Ready());
        Bytes got(3000);
        if (readFirst) {
            ASSERT_EQ(pass.ReadAt(100, got.data(), 3000), 3000u);
        }
        pass.SumOnly();
        const std::uint64_t direct = pass.Direct();
        const std::size_t at = 5 * druv::TargetPass::kBlock + 17;
        ASSERT_EQ(pass.ReadAt(static_cast<std::int64_t>(at), got.data(), 3000), 3000u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + at));
        EXPECT_EQ(pass.Direct(), direct + 1);
        EXPECT_EQ(pass.Finish().Status, SumStatus::kOk);
        EXPECT_EQ(ticks.Last, size);
        EXPECT_EQ(Hex(pass.Crc()), Hex(Crc(bytes)));
        EXPECT_EQ(Hex(pass.PrefixCrc()), Hex(Crc(Bytes(bytes.begin(), bytes.begin() + 1000))));
    }
}

// A target whose reads fail from a given offset on, with the system's code they leave.
struct FailingFrom final : MemoryFile {
    FailingFrom(Bytes bytes, std::size_t from) : MemoryFile(std::move(bytes)), From(from) {}
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        if (static_cast<std::size_t>(offset) + count > From) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return 0;
        }
        return MemoryFile::ReadAt(offset, buffer, count);
    }
    std::size_t From;
};

// Stops the pass once it has summed `After` bytes.
struct StopAfter final : CrcTicks {
    explicit StopAfter(std::uint64_t after) : After(after) {}
    bool Done(std::uint64_t done) override {
        Last = done;
        return done < After;
    }
    std::uint64_t After;
    std::uint64_t Last = 0;
};

// A file that logs the reads and the read-aheads asked of it, in order.
class HintedFile final : public MemoryFile {
  public:
    using MemoryFile::MemoryFile;
    struct Asked {
        bool ReadAhead;  // else a read
        std::int64_t Offset;
        std::int64_t Length;
    };
    std::vector<Asked> Log;

    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        Log.push_back({false, offset, count});
        return CVELK_IFile::ReadAt(offset, buffer, count);
    }
    void StartReadAhead(std::int64_t offset, std::int64_t length) override {
        Log.push_back({true, offset, length});
    }
};

// The pass asks the disk for the blocks ahead of the one it reads, so that a cold disk reads them
// while it sums: each range from where the last ended, never past the end, and every read of a
// block comes with the next kReadAhead bytes (or the rest of the file) already asked for.
TEST(TargetPassTest, TheDiskIsAskedForTheBlocksAheadOfEachRead) {
    const std::size_t size = 9 * druv::TargetPass::kBlock + 4321;
    HintedFile file(Noise(size, 63));
    Ticks ticks;
    druv::TargetPass pass(file, static_cast<std::int64_t>(size), 1000, ticks);
    ASSERT_TRUE(pass.Ready());
    pass.SumOnly();
    ASSERT_EQ(pass.Finish().Status, SumStatus::kOk);
    EXPECT_EQ(Hex(pass.Crc()), Hex(Crc(file.Data)));
    const auto end = static_cast<std::int64_t>(size);
    std::int64_t asked = 0;
    int reads = 0;
    for (const HintedFile::Asked& call : file.Log) {
        if (call.ReadAhead) {
            EXPECT_EQ(call.Offset, asked);
            EXPECT_GT(call.Length, 0);
            asked = call.Offset + call.Length;
            EXPECT_LE(asked, end);
            continue;
        }
        ++reads;
        EXPECT_GE(asked, std::min(call.Offset + druv::TargetPass::kReadAhead, end));
    }
    EXPECT_EQ(asked, end);
    EXPECT_EQ(reads, 10);
}

// The blocks read ahead of the walk change no outcome: a read that fails is the pass's failure
// with its code, where the walk gets to it, and not before; a stop asked ends the pass there; the
// bytes served before either are the target's; a pass dropped half way ends its reading.
TEST(TargetPassTest, AFailedReadOrAStopEndsThePassWhereTheWalkGetsToIt) {
    constexpr std::size_t kBlock = druv::TargetPass::kBlock;
    const std::size_t size = 7 * kBlock + 999;
    const Bytes bytes = Noise(size, 61);
    struct Case {
        const char* Name;
        std::size_t FailFrom;  // reads at or past it fail (size: none)
        std::uint64_t StopAt;  // the ticks stop the pass once this much is summed (0: never)
        bool Finish;           // Finish called, else the pass dropped after the reads
        SumStatus Status;
        std::uint64_t Summed;  // what the ticks learned last
    } const cases[] = {
        {"the fifth block fails", 4 * kBlock + 10, 0, true, SumStatus::kNotRead, 4 * kBlock},
        {"the last, short block fails", size - 1, 0, true, SumStatus::kNotRead, 7 * kBlock},
        {"stopped after the third block", size, 3 * kBlock, true, SumStatus::kStopped, 3 * kBlock},
        {"dropped after the first reads", size, 0, false, SumStatus::kOk, 2 * kBlock},
        {"dropped after a failure read ahead", kBlock * 3, 0, false, SumStatus::kOk, 2 * kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FailingFrom file(bytes, c.FailFrom);
        StopAfter ticks(c.StopAt == 0 ? UINT64_MAX : c.StopAt);
        SumResult result;
        {
            druv::TargetPass pass(file, static_cast<std::int64_t>(size),
                                  static_cast<std::int64_t>(size), ticks);
            ASSERT_TRUE(pass.Ready());
            // A read in the second block, served whole from the pass.
            Bytes got(5000);
            ASSERT_EQ(pass.ReadAt(static_cast<std::int64_t>(kBlock + 7), got.data(), 5000), 5000u);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + kBlock + 7));
            EXPECT_EQ(pass.Direct(), 0u);
            if (c.Finish) {
                result = pass.Finish();
                EXPECT_EQ(result.Status, c.Status);
                if (c.Status == SumStatus::kNotRead) {
                    EXPECT_EQ(result.SystemError,
                              static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
                }
            }
        }
        EXPECT_EQ(ticks.Last, c.Summed);
    }
}

}  // namespace
