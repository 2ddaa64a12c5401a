// Applying in place never costs the image: every failure point restores the original byte for
// byte, the journal is a patch that undoes the apply, a damaged trailered patch is refused before
// the first write, and the target gets its room before any byte changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "file/write_behind.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_records.h"
#include "patch/druv_writer.h"
#include "platform/cache_hints.h"
#include "platform/utf16.h"
#include "tests/patch_builder.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

std::uint32_t Crc(const Bytes& bytes) {
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size());
    return crc.Value();
}

// `original` changed in scattered places and grown or cut to `size`.
Bytes Modified(const Bytes& original, std::size_t size, std::uint32_t seed) {
    Bytes out = original;
    out.resize(size, 0);
    const Bytes noise = RandomBytes(size, seed);
    for (std::size_t i = 0; i < size; i += 97) {
        for (std::size_t j = i; j < std::min(size, i + 5); ++j) out[j] = noise[j];
    }
    return out;
}

// Counts the CRC32 questions of a run and gives each the same answer.
struct CrcAsked final : druv::ApplyEvents {
    explicit CrcAsked(bool goOn) : GoOn(goOn) {}
    bool GoOnAfterMismatch(const druv::CrcVerdict&) override {
        ++Times;
        return GoOn;
    }
    bool GoOn;
    int Times = 0;
};

class SafeApplyTest : public ::testing::Test {
  protected:
    ScratchDir Dir;
    std::u16string PatchPath = Dir.Path(u"patch.druv");
    std::u16string TargetPath = Dir.Path(u"target.img");
    std::u16string JournalPath = druv::JournalPathFor(TargetPath.c_str());

    // Writes the patch from `a` to `b` with the project's writer.
    void MakePatch(const Bytes& a, const Bytes& b, bool trailer = true) {
        druv::WriteOptions options;
        options.WithTrailer = trailer;
        druv::WriteStats stats;
        ASSERT_TRUE(WritePatchFile(PatchPath, a, b, options, &stats));
    }

    std::unique_ptr<unsigned char[]> RecordBuffer =
        std::make_unique<unsigned char[]>(druv::kMaxRecordLength);

    // `patch` applied to the target with the rest of `job` as given, through `files` (null: the
    // system's), answered and told through `events` (null: no to every question).
    druv::ApplyOutcome Apply(const std::u16string& patch, druv::ApplyJob job = {},
                             CFileEffects* files = nullptr, druv::ApplyEvents* events = nullptr) {
        job.PatchPath = patch.c_str();
        job.TargetPath = TargetPath.c_str();
        return druv::Apply(files != nullptr ? *files : SystemFileEffects(), job, events,
                           RecordBuffer.get());
    }

    static druv::ApplyJob Kept(const std::u16string& journal) {
        druv::ApplyJob job;
        job.JournalPath = journal.c_str();
        job.KeepJournal = true;
        return job;
    }

    static druv::ApplyJob CheckingCrc() {
        druv::ApplyJob job;
        job.CheckCrc = true;
        return job;
    }

    static druv::ApplyJob WithoutJournal(bool noJournal = true) {
        druv::ApplyJob job;
        if (noJournal) job.Journal = druv::JournalMode::kNone;
        return job;
    }

    // A journal is a patch like any other: applied to the target, it gives back `original`.
    void ExpectJournalRestores(const std::u16string& journal, const Bytes& original) {
        ASSERT_EQ(Apply(journal, WithoutJournal()).Status, druv::ApplyStatus::kOk);
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
    }
};

TEST_F(SafeApplyTest, TheKeptJournalIsAPatchThatUndoesTheApply) {
    struct Case {
        const char* Name;
        std::size_t OriginalSize, ResultSize;
    } const cases[] = {{"grows", 3000, 5000}, {"shrinks", 5000, 2100}, {"same size", 4000, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes original = RandomBytes(c.OriginalSize, 1);
        const Bytes patched = Modified(original, c.ResultSize, 2);
        MakePatch(original, patched);
        WriteFileBytes(TargetPath, original);
        const std::u16string kept = Dir.Path(u"kept.undo");
        RemoveFile(kept);
        ASSERT_EQ(Apply(PatchPath, Kept(kept)).Status, druv::ApplyStatus::kOk);
        EXPECT_EQ(ReadFileBytes(TargetPath), patched);
        EXPECT_FALSE(FileExists(JournalPath));

        // A whole patch whose trailer matches; its seal says it is kept and expects the patched
        // image's CRC32.
        CVELK_File journal;
        ASSERT_TRUE(journal.Open(kept.c_str(), kModeRead, kShareRead));
        druv::Trailer trailer;
        EXPECT_EQ(druv::CheckTrailer(journal, 0, &trailer), druv::TrailerStatus::kFound);
        druv::OpenedPatch opened;
        ASSERT_EQ(druv::OpenPatch(journal, 0, druv::StreamBound::kPatch, &opened).Status,
                  druv::OpenStatus::kOk);
        druv::JournalSeal seal;
        ASSERT_TRUE(druv::ReadJournalSeal(journal, &seal));
        EXPECT_EQ(seal.Mark, druv::JournalMark::kKept);
        EXPECT_EQ(seal.PatchedCrc32, Crc(patched));
        EXPECT_EQ(seal.OriginalSize, c.OriginalSize);
        EXPECT_EQ(opened.Fields.ResultSize, static_cast<std::int64_t>(c.OriginalSize));
        journal.Close();

        ExpectJournalRestores(kept, original);
    }
}

// The journal holds what the records change and no more: the gaps between them stay out, except
// one no longer than a record's head (7 bytes), which joins its neighbours; bytes past the
// original's end are cut off; a record going back gets its own.
TEST_F(SafeApplyTest, TheJournalKeepsOnlyTheBytesTheRecordsChange) {
    const Bytes original = RandomBytes(3000, 5);
    const Bytes a = RandomBytes(20, 6);
    WriteFileBytes(PatchPath, PatchBuilder()
                                  .Header(3010)
                                  .Position(100, Bytes(a.begin(), a.begin() + 10))
                                  .Advance(17, Bytes(a.begin(), a.begin() + 5))  // 7-byte gap
                                  .Advance(13, Bytes(a.begin(), a.begin() + 4))  // 8-byte gap
                                  .Advance(2004, Bytes(a.begin(), a.begin() + 3))
                                  .Advance(856, a)  // 2990 to 3010, past the end
                                  .Position(105, Bytes(a.begin(), a.begin() + 3))
                                  .End()
                                  .Data);
    WriteFileBytes(TargetPath, original);
    const std::u16string kept = Dir.Path(u"kept.undo");
    ASSERT_EQ(Apply(PatchPath, Kept(kept)).Status, druv::ApplyStatus::kOk);

    CVELK_File journal;
    ASSERT_TRUE(journal.Open(kept.c_str(), kModeRead, kShareRead));
    druv::OpenedPatch opened;
    ASSERT_EQ(druv::OpenPatch(journal, 0, druv::StreamBound::kPatch, &opened).Status,
              druv::OpenStatus::kOk);
    ASSERT_TRUE(journal.Seek(opened.StreamStart));
    unsigned char data[65536];
    druv::RecordReader reader(journal, data);
    std::vector<std::pair<std::uint64_t, Bytes>> records;
    druv::Record record{};
    druv::RecordStatus status;
    while ((status = reader.Next(&record)) == druv::RecordStatus::kRecord)
        records.emplace_back(record.Position, Bytes(data, data + record.Length));
    EXPECT_EQ(status, druv::RecordStatus::kEnd);
    journal.Close();
    auto at = [&](std::size_t from, std::size_t to) {
        return std::make_pair(std::uint64_t{from},
                              Bytes(original.begin() + from, original.begin() + to));
    };
    EXPECT_EQ(records,
              (std::vector<std::pair<std::uint64_t, Bytes>>{
                  at(100, 122), at(130, 134), at(2134, 2137), at(2990, 3000), at(105, 108)}));

    ExpectJournalRestores(kept, original);
}

TEST_F(SafeApplyTest, JournalIsRemovedAfterSuccessAndALeftoverOneStopsTheNextApply) {
    const Bytes original = RandomBytes(3000, 3);
    const Bytes patched = Modified(original, 3500, 4);
    MakePatch(original, patched);
    WriteFileBytes(TargetPath, original);
    EXPECT_EQ(Apply(PatchPath).Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(ReadFileBytes(TargetPath), patched);
    EXPECT_FALSE(FileExists(JournalPath));

    // A journal at the target's journal name belongs to an apply that did not finish.
    WriteFileBytes(TargetPath, original);
    WriteFileBytes(JournalPath, Bytes{1, 2, 3});
    const druv::ApplyOutcome left = Apply(PatchPath);
    EXPECT_EQ(left.Status, druv::ApplyStatus::kJournalExists);
    EXPECT_EQ(left.After, druv::TargetAfter::kUntouched);
    EXPECT_EQ(left.JournalPath, JournalPath);
    EXPECT_EQ(ReadFileBytes(TargetPath), original);
    EXPECT_EQ(ReadFileBytes(JournalPath), (Bytes{1, 2, 3})) << "never written over";

    // A damaged stream is named first, as it is with no journal about: the walk that finds it is
    // the one that would have filled the journal.
    WriteFileBytes(PatchPath, PatchBuilder().Header(3000).Advance(5, {1, 2}).Raw({7}).Data);
    const auto expectBadOpcode = [](const druv::ApplyOutcome& out) {
        EXPECT_EQ(out.Status, druv::ApplyStatus::kBadRecord);
        EXPECT_EQ(out.Record, druv::RecordStatus::kBadOpcode);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
    };
    expectBadOpcode(Apply(PatchPath));
    EXPECT_EQ(ReadFileBytes(JournalPath), (Bytes{1, 2, 3}));
    RemoveFile(JournalPath);
    expectBadOpcode(Apply(PatchPath));
    EXPECT_FALSE(FileExists(JournalPath)) << "the journal begun in the walk is removed";
    EXPECT_EQ(ReadFileBytes(TargetPath), original);
}

TEST_F(SafeApplyTest, EverySingleByteChangeOfATraileredPatchIsRefusedBeforeTheFirstWrite) {
    const Bytes original = RandomBytes(600, 5);
    const Bytes patched = Modified(original, 700, 6);
    MakePatch(original, patched);
    const Bytes patch = ReadFileBytes(PatchPath);
    // Bytes after the trailer (padding added on the way) change nothing: it is still found.
    struct Appended {
        const char* Name;
        Bytes Tail;
    } const appended[] = {{"nothing after it", {}},
                          {"one byte after it", {0x5A}},
                          {"512 zero bytes after it", Bytes(512, 0)}};
    for (const Appended& after : appended) {
        SCOPED_TRACE(after.Name);
        auto withAfter = [&](Bytes bytes) {
            bytes.insert(bytes.end(), after.Tail.begin(), after.Tail.end());
            return bytes;
        };
        WriteFileBytes(PatchPath, withAfter(patch));
        WriteFileBytes(TargetPath, original);
        ASSERT_EQ(Apply(PatchPath).Status, druv::ApplyStatus::kOk);
        ASSERT_EQ(ReadFileBytes(TargetPath), patched);
        for (std::size_t at = 0; at < patch.size(); ++at) {
            SCOPED_TRACE(at);
            Bytes damaged = patch;
            damaged[at] = static_cast<unsigned char>(damaged[at] + 1);
            WriteFileBytes(PatchPath, withAfter(damaged));
            WriteFileBytes(TargetPath, original);
            ASSERT_NE(Apply(PatchPath).Status, druv::ApplyStatus::kOk);
            ASSERT_EQ(ReadFileBytes(TargetPath), original);
            ASSERT_FALSE(FileExists(JournalPath));
        }
        // The trailer is what refuses a damaged size or position that the layout itself accepts.
        Bytes size = patch;
        size[druv::kResultSizeAt] ^= 1;
        WriteFileBytes(PatchPath, withAfter(size));
        WriteFileBytes(TargetPath, original);
        const druv::ApplyOutcome out = Apply(PatchPath);
        EXPECT_EQ(out.Status, druv::ApplyStatus::kDamagedTrailer);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
    }

    // Without the trailer the same patch applies as it always did, damage and all.
    MakePatch(original, patched, false);
    Bytes bare = ReadFileBytes(PatchPath);
    EXPECT_EQ(bare.size(), patch.size() - druv::kTrailerSize);
    WriteFileBytes(TargetPath, original);
    ASSERT_EQ(Apply(PatchPath).Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(ReadFileBytes(TargetPath), patched);
    bare[druv::kResultSizeAt] ^= 1;
    WriteFileBytes(PatchPath, bare);
    WriteFileBytes(TargetPath, original);
    ASSERT_EQ(Apply(PatchPath).Status, druv::ApplyStatus::kOk)
        << "a flipped result size passes unnoticed";
    EXPECT_NE(FileSizeOf(TargetPath), static_cast<std::int64_t>(patched.size()));
}

// A patch made elsewhere has no trailer, and its data may hold the trailer's marker anywhere (an
// image that carries a patch program, say): such a copy is data, not a damaged trailer.
TEST_F(SafeApplyTest, APatchWithoutATrailerWhoseDataHoldsTheMarkerApplies) {
    const Bytes original = RandomBytes(6000, 8);
    const Bytes marker(druv::kTrailerMarker, druv::kTrailerMarker + druv::kTrailerMarkerSize);
    struct Case {
        const char* Name;
        std::size_t At;     // where the modified image holds the marker
        std::size_t After;  // zero bytes after the patch
    } const cases[] = {{"in the middle of the data", 3000, 0},
                       {"at the end of the data", 6000 - 8, 0},
                       {"at the end of the data, 512 zero bytes after the patch", 6000 - 8, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes patched = Modified(original, 6000, 9);
        std::copy(marker.begin(), marker.end(),
                  patched.begin() + static_cast<std::ptrdiff_t>(c.At));
        MakePatch(original, patched, false);
        Bytes patch = ReadFileBytes(PatchPath);
        ASSERT_NE(std::search(patch.begin(), patch.end(), marker.begin(), marker.end()),
                  patch.end());
        patch.resize(patch.size() + c.After, 0);
        WriteFileBytes(PatchPath, patch);
        WriteFileBytes(TargetPath, original);
        ASSERT_EQ(Apply(PatchPath).Status, druv::ApplyStatus::kOk);
        EXPECT_EQ(ReadFileBytes(TargetPath), patched);
    }
}

TEST_F(SafeApplyTest, PositionsTheTargetCannotHoldAreRefusedBeforeItChanges) {
    const Bytes original = RandomBytes(1000, 7);
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal);
        WriteFileBytes(PatchPath, PatchBuilder()
                                      .Header(500)
                                      .Position(10, {1, 2, 3})
                                      .Position((1ULL << 62) + 200, {4})
                                      .End()
                                      .Data);
        WriteFileBytes(TargetPath, original);
        // The system refuses the room the records need before the cut to the result size.
        const druv::ApplyOutcome out = Apply(PatchPath, WithoutJournal(!journal));
        EXPECT_EQ(out.Status, druv::ApplyStatus::kResizeFailed);
        EXPECT_NE(out.SystemError, 0u);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
        EXPECT_EQ(ReadFileBytes(TargetPath), original) << "not cut to 500, nothing written";
        EXPECT_FALSE(FileExists(JournalPath));
    }
    // Records past the result size count as room to reserve; the file ends after them.
    WriteFileBytes(PatchPath, PatchBuilder().Header(500).Position(2000, {9, 9}).End().Data);
    WriteFileBytes(TargetPath, original);
    ASSERT_EQ(Apply(PatchPath).Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(FileSizeOf(TargetPath), 2002);
}

// The journal's room against the volume's free room, reported through the seam: enough goes on
// with a journal; too little stops before any write unless the caller chooses to go on without
// one; a journal that fills the disk while it is written comes to the same choice, untouched. A
// growth the volume cannot give even without a journal is refused as the resize would be, never
// offered.
TEST_F(SafeApplyTest, AJournalThatCannotFitIsAChoiceBeforeAnyWrite) {
    const Bytes original = RandomBytes(40000, 41);
    const Bytes patched = Modified(original, 50000, 42);  // grows by 10,000
    MakePatch(original, patched);
    struct Case {
        const char* Name;
        std::uint64_t Free;  // 0: the system's figure
        bool FillsDisk;      // the journal's first write fills the disk
        int Answer;          // -1: no one to ask; 0: 否; 1: 是
        bool Patched, Journaled, Asked;
        bool Resize = false;  // refused as the resize
    } const cases[] = {
        {.Name = "room enough",
         .Free = 0,
         .FillsDisk = false,
         .Answer = -1,
         .Patched = true,
         .Journaled = true,
         .Asked = false},
        // The growth fits, the smallest journal (its header, trailer and seal) does not.
        {.Name = "no room, no one to ask",
         .Free = 10100,
         .FillsDisk = false,
         .Answer = -1,
         .Patched = false,
         .Journaled = false,
         .Asked = false},
        {.Name = "no room, 否",
         .Free = 10100,
         .FillsDisk = false,
         .Answer = 0,
         .Patched = false,
         .Journaled = false,
         .Asked = true},
        {.Name = "no room, 是",
         .Free = 10100,
         .FillsDisk = false,
         .Answer = 1,
         .Patched = true,
         .Journaled = false,
         .Asked = true},
        {.Name = "growth alone does not fit",
         .Free = 9999,
         .FillsDisk = false,
         .Answer = 0,
         .Patched = false,
         .Journaled = false,
         .Asked = false,
         .Resize = true},
        {.Name = "growth alone does not fit, no one to ask",
         .Free = 1000,
         .FillsDisk = false,
         .Answer = -1,
         .Patched = false,
         .Journaled = false,
         .Asked = false,
         .Resize = true},
        {.Name = "disk full meanwhile, 否",
         .Free = 0,
         .FillsDisk = true,
         .Answer = 0,
         .Patched = false,
         .Journaled = false,
         .Asked = true},
        {.Name = "disk full meanwhile, 是",
         .Free = 0,
         .FillsDisk = true,
         .Answer = 1,
         .Patched = true,
         .Journaled = false,
         .Asked = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(TargetPath, original);
        CScriptedFiles seam;
        if (c.Free != 0) seam.SetFreeSpace(c.Free);
        if (c.FillsDisk) seam.FailAt(CallOn(Effect::kWrite, JournalPath), ERROR_DISK_FULL);
        struct Asked final : druv::ApplyEvents {
            explicit Asked(int answer) : Answer(answer) {}
            bool GoOnWithoutJournal(const druv::JournalVerdict& verdict) override {
                ++Times;
                Verdict = verdict;
                Journal = verdict.JournalPath;
                return Answer == 1;
            }
            int Answer;
            int Times = 0;
            druv::JournalVerdict Verdict;
            std::u16string Journal;
        } asked(c.Answer);
        const druv::ApplyOutcome out =
            Apply(PatchPath, {}, &seam, c.Answer >= 0 ? &asked : nullptr);
        EXPECT_EQ(asked.Times, c.Asked ? 1 : 0);
        EXPECT_EQ(ReadFileBytes(TargetPath), c.Patched ? patched : original);
        EXPECT_FALSE(FileExists(JournalPath));
        // A journal was written (two writes at least: body and seal) only where it fitted.
        EXPECT_EQ(c.Journaled, seam.Calls(Effect::kWrite) > 0 && !c.Asked);
        if (c.Patched) {
            EXPECT_EQ(out.Status, druv::ApplyStatus::kOk);
            continue;
        }
        if (c.Resize) {
            EXPECT_EQ(out.Status, druv::ApplyStatus::kResizeFailed);
            EXPECT_EQ(out.SystemError, ERROR_DISK_FULL);
            EXPECT_EQ(seam.Calls(Effect::kWrite), 0) << "refused before any write";
            EXPECT_EQ(seam.Calls(Effect::kResize), 0);
            EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
            continue;
        }
        ASSERT_EQ(out.Status, druv::ApplyStatus::kNoRoom);
        EXPECT_GT(out.Needed, out.Free);
        if (!c.FillsDisk) {
            EXPECT_EQ(out.Free, c.Free);
            EXPECT_EQ(seam.Calls(Effect::kWrite), 0) << "refused before any write";
            // What the journal keeps, and the 10,000 bytes of growth beside it.
            EXPECT_GE(out.Needed, druv::kJournalSealSize + 10000u);
        } else {
            EXPECT_EQ(out.SystemError, ERROR_DISK_FULL);
        }
        if (c.Asked) {
            EXPECT_EQ(asked.Verdict.Needed, out.Needed);
            EXPECT_EQ(asked.Journal, JournalPath);
        }
        EXPECT_EQ(out.JournalPath, JournalPath);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
    }
}

// A shrinking result whose record reaches past the result size is known only once the stream is
// walked: the journal, opened to fit without the tail, must then keep the tail as well. Where
// that no longer fits and the caller goes on without a journal, the journal being filled is
// dropped with it, and the run writes as it would without one.
TEST_F(SafeApplyTest, AJournalThatOutgrowsItsRoomAfterTheWalkIsDroppedWhole) {
    const Bytes original = RandomBytes(40000, 43);
    WriteFileBytes(PatchPath, PatchBuilder().Header(1000).Position(5000, {1, 2, 3}).End().Data);
    Bytes patched(original.begin(), original.begin() + 1000);
    patched.resize(5003, 0);
    patched[5000] = 1;
    patched[5001] = 2;
    patched[5002] = 3;
    struct Case {
        const char* Name;
        bool GoOn;
    } const cases[] = {{"是", true}, {"否", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(TargetPath, original);
        CScriptedFiles seam;
        seam.SetFreeSpace(10000);  // the journal without the tail fits; with 39,000 bytes, not
        struct Asked final : druv::ApplyEvents {
            explicit Asked(bool goOn) : GoOn(goOn) {}
            bool GoOnWithoutJournal(const druv::JournalVerdict& verdict) override {
                ++Times;
                return verdict.Needed > verdict.Free && GoOn;
            }
            bool GoOn;
            int Times = 0;
        } asked(c.GoOn);
        const druv::ApplyOutcome out = Apply(PatchPath, {}, &seam, &asked);
        EXPECT_EQ(asked.Times, 1);
        EXPECT_FALSE(FileExists(JournalPath));
        if (c.GoOn) {
            EXPECT_EQ(out.Status, druv::ApplyStatus::kOk);
            EXPECT_EQ(ReadFileBytes(TargetPath), patched);
        } else {
            EXPECT_EQ(out.Status, druv::ApplyStatus::kNoRoom);
            EXPECT_GT(out.Needed, 39000u);
            EXPECT_EQ(out.Free, 10000u);
            EXPECT_EQ(ReadFileBytes(TargetPath), original);
        }
    }
}

// Causes that used to be named wrongly: a target that cannot be read while the journal is saved,
// and a negative result size with a damaged stream (the size comes first, as in the applier's
// order).
TEST_F(SafeApplyTest, FailuresAreNamedForWhatFailed) {
    const Bytes original = RandomBytes(9000, 51);
    const Bytes patched = Modified(original, 9000, 52);
    MakePatch(original, patched);
    WriteFileBytes(TargetPath, original);
    {
        SCOPED_TRACE("the target unread for the journal");
        // Each read in turn, until one the journal makes of the target.
        int failedAt = 0;
        for (int n = 1; n < 40 && failedAt == 0; ++n) {
            WriteFileBytes(TargetPath, original);
            CScriptedFiles seam;
            seam.FailAt(Effect::kRead, n, ERROR_WRITE_FAULT);
            const druv::ApplyOutcome out = Apply(PatchPath, {}, &seam);
            if (out.Status != druv::ApplyStatus::kTargetNotRead) continue;
            failedAt = n;
            EXPECT_EQ(out.SystemError, ERROR_WRITE_FAULT);
            EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
            EXPECT_EQ(ReadFileBytes(TargetPath), original);
            EXPECT_FALSE(FileExists(JournalPath));
        }
        EXPECT_NE(failedAt, 0) << "no read of the target failed while the journal was saved";
    }
    {
        SCOPED_TRACE("a damaged stream after a negative result size");
        WriteFileBytes(TargetPath, original);
        WriteFileBytes(PatchPath,
                       PatchBuilder().Header(-5).Position(10, {1, 2}).Data);  // no end opcode
        const druv::ApplyOutcome out = Apply(PatchPath);
        EXPECT_EQ(out.Status, druv::ApplyStatus::kSizeRefused);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
    }
}

// Every read, write, resize and flush of a small apply, failed in turn through the file-effect
// seam with a full disk or a write fault: each one leaves the original byte for byte and is
// named with the system's code; except the cut of a shrinking target after its journal's committed
// mark, which leaves every record written and the journal that finishes it forward.
TEST_F(SafeApplyTest, EveryFailurePointRestoresTheOriginal) {
    struct Shape {
        const char* Name;
        std::size_t OriginalSize, ResultSize;
    } const shapes[] = {{"grows", 3000, 9000}, {"shrinks", 9000, 2500}};
    struct Fault {
        const char* Name;
        Effect Kind;
        unsigned Error;
    } const faults[] = {
        {"write", Effect::kWrite, ERROR_DISK_FULL},
        {"read", Effect::kRead, ERROR_WRITE_FAULT},
        {"resize", Effect::kResize, ERROR_DISK_FULL},
        {"flush", Effect::kFlush, ERROR_WRITE_FAULT},
    };
    for (const Shape& shape : shapes) {
        const Bytes original = RandomBytes(shape.OriginalSize, 8);
        const Bytes patched = Modified(original, shape.ResultSize, 9);
        MakePatch(original, patched);
        for (const Fault& fault : faults) {
            int points = 0;
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(shape.Name) + ", " + fault.Name + " " + std::to_string(n));
                WriteFileBytes(TargetPath, original);
                CScriptedFiles seam;
                seam.FailAt(fault.Kind, n, fault.Error);
                const druv::ApplyOutcome out = Apply(PatchPath, {}, &seam);
                if (out.Status == druv::ApplyStatus::kOk) {
                    // A failed span write is retried record by record, whose outcome stands;
                    // the result must be whole either way.
                    ASSERT_EQ(ReadFileBytes(TargetPath), patched);
                    if (seam.Calls(fault.Kind) < n) break;  // past the last call: all tried
                    continue;
                }
                ++points;
                if (out.Status == druv::ApplyStatus::kCutFailed) {
                    EXPECT_STREQ(shape.Name, "shrinks");
                    EXPECT_EQ(out.After, druv::TargetAfter::kCommitted);
                    EXPECT_EQ(out.JournalPath, JournalPath);
                    EXPECT_EQ(out.SystemError, fault.Error);
                    Bytes withTail = patched;
                    withTail.insert(withTail.end(), original.begin() + shape.ResultSize,
                                    original.end());
                    // Cut or not: a flush after the cut fails with the target at its new size.
                    const Bytes left = ReadFileBytes(TargetPath);
                    ASSERT_TRUE(left == withTail ||
                                (fault.Kind == Effect::kFlush && left == patched));
                    const druv::FoundJournal found = druv::FindJournalOf(
                        SystemFileEffects(), TargetPath.c_str(), JournalPath.c_str());
                    ASSERT_EQ(found.State, druv::JournalState::kCommitted);
                    EXPECT_EQ(druv::FinishCommitted(SystemFileEffects(), TargetPath.c_str(), found)
                                  .Status,
                              druv::ApplyStatus::kOk);
                    ASSERT_EQ(ReadFileBytes(TargetPath), patched);
                    EXPECT_FALSE(FileExists(JournalPath));
                    continue;
                }
                // A failure while the patch is still being checked is named as the patch's
                // damage; from the journal on, as the system's failure, the target whole.
                const bool checking = out.Status == druv::ApplyStatus::kBadHeader ||
                                      out.Status == druv::ApplyStatus::kBadRecordOffset ||
                                      out.Status == druv::ApplyStatus::kStreamNotSought ||
                                      out.Status == druv::ApplyStatus::kDamagedTrailer ||
                                      out.Status == druv::ApplyStatus::kBadRecord;
                if (!checking) {
                    EXPECT_EQ(out.SystemError, fault.Error) << static_cast<int>(out.Status);
                    EXPECT_TRUE(out.After == druv::TargetAfter::kUntouched ||
                                out.After == druv::TargetAfter::kRestored)
                        << static_cast<int>(out.After);
                }
                ASSERT_EQ(ReadFileBytes(TargetPath), original);
                EXPECT_FALSE(FileExists(JournalPath));
            }
            EXPECT_GT(points, 0) << shape.Name << ", " << fault.Name;
        }
    }
}

TEST_F(SafeApplyTest, AFailedRollbackSaysSoAndKeepsTheJournalThatStillRestores) {
    const Bytes original = RandomBytes(4000, 10);
    const Bytes patched = Modified(original, 6000, 11);
    MakePatch(original, patched);
    WriteFileBytes(TargetPath, original);
    // From the target's first write on (its records', once the journal is sealed) the disk
    // refuses every write, the rollback's too.
    CScriptedFiles seam;
    seam.FailAt(CallOn(Effect::kWrite, TargetPath), ERROR_DISK_FULL, true);
    const druv::ApplyOutcome out = Apply(PatchPath, {}, &seam);
    EXPECT_EQ(out.Status, druv::ApplyStatus::kWriteFailed);
    EXPECT_EQ(out.After, druv::TargetAfter::kRestoreFailed);
    EXPECT_EQ(out.JournalPath, JournalPath);
    EXPECT_EQ(out.SystemError, ERROR_DISK_FULL);
    ASSERT_TRUE(FileExists(JournalPath));
    EXPECT_NE(ReadFileBytes(TargetPath), original);

    ExpectJournalRestores(JournalPath, original);
}

// Names swapped and files rewritten at chosen points of the run: the files held from the start
// are the ones checked and written, and a patch that changes under the run stops it before any
// record from the changed block is written. Where the system refuses the swap (Windows keeps a
// held file from being renamed over or written), the run goes on unharmed.
TEST_F(SafeApplyTest, RacesCannotChangeWhichFilesAreCheckedAndWritten) {
    // Eight blocks of patch bytes, more than the writing gathers ahead of its first write (the
    // spans queued for its thread and the one being gathered), so that it still reads blocks it
    // has not checked again when the patch is rewritten.
    const Bytes original = RandomBytes(8 << 20, 20);
    Bytes patched = RandomBytes(8 << 20, 21);
    MakePatch(original, patched);
    const Bytes patch = ReadFileBytes(PatchPath);
    const std::u16string other = Dir.Path(u"other.bin");
    const Bytes otherBytes = RandomBytes(5000, 22);
    auto renameOver = [&](const std::u16string& to) {
        return [&, to] { return SystemFileEffects().Rename(other.c_str(), to.c_str()); };
    };
    struct Race {
        const char* Name;
        Pick At;
        std::function<bool()> Act;  // true when the system let it happen
        bool RunFails;              // when it happened
    };
    // The target's first read is its CRC32 pass.
    const Race races[] = {
        {"target renamed over during the CRC32 pass", CallOn(Effect::kRead, TargetPath),
         renameOver(TargetPath), false},
        {"patch renamed over during the CRC32 pass", CallOn(Effect::kRead, TargetPath),
         renameOver(PatchPath), false},
        {"patch rewritten in place while records are written", CallOn(Effect::kWrite, TargetPath),
         [&] {
             // A writer that takes no share locks (elsewhere the system refuses it).
             std::string name = Utf16ToUtf8(PatchPath);
#ifndef _WIN32
             std::replace(name.begin(), name.end(), '\\', '/');
#endif
             std::FILE* f = std::fopen(name.c_str(), "r+b");
             if (f == nullptr) return false;
             std::fseek(f, static_cast<long>(patch.size() - 100), SEEK_SET);
             const bool wrote = std::fputc(patch[patch.size() - 100] ^ 1, f) != EOF;
             return std::fclose(f) == 0 && wrote;
         },
         true},
    };
    for (const Race& race : races) {
        SCOPED_TRACE(race.Name);
        WriteFileBytes(PatchPath, patch);
        WriteFileBytes(TargetPath, original);
        WriteFileBytes(other, otherBytes);
        CScriptedFiles seam;
        bool happened = false;
        seam.At(race.At, [&] { happened = race.Act(); });
        CrcAsked asked(false);
        const druv::ApplyOutcome out = Apply(PatchPath, CheckingCrc(), &seam, &asked);
#ifndef _WIN32
        EXPECT_TRUE(happened) << "nothing keeps a swap or a rewrite out here";
#endif
        EXPECT_EQ(asked.Times, 0) << "the held target is the original, whatever its name holds now";
        EXPECT_FALSE(FileExists(JournalPath));
        if (happened && race.RunFails) {
            EXPECT_EQ(out.Status, druv::ApplyStatus::kPatchChanged);
            EXPECT_EQ(out.After, druv::TargetAfter::kRestored);
            EXPECT_EQ(ReadFileBytes(TargetPath), original);
            continue;
        }
        ASSERT_EQ(out.Status, druv::ApplyStatus::kOk);
        if (happened && race.Name[0] == 't') {
            EXPECT_EQ(ReadFileBytes(TargetPath), otherBytes) << "the file renamed in is untouched";
        } else {
            EXPECT_EQ(ReadFileBytes(TargetPath), patched);
        }
    }

    // Another run holding the target: what can be read of it is checked (here the original, so
    // nothing is asked), then the open for writing fails.
    WriteFileBytes(PatchPath, patch);
    WriteFileBytes(TargetPath, original);
    CVELK_File holder;
    ASSERT_TRUE(holder.Open(TargetPath.c_str(), kModeReadWrite, kShareRead));
    CrcAsked asked(true);
    const druv::ApplyOutcome out = Apply(PatchPath, CheckingCrc(), nullptr, &asked);
    EXPECT_EQ(asked.Times, 0);
    EXPECT_EQ(out.Status, druv::ApplyStatus::kTargetNotOpened);
    EXPECT_EQ(out.SystemError, ERROR_SHARING_VIOLATION);
    holder.Close();
    EXPECT_EQ(ReadFileBytes(TargetPath), original);
}

// A record past the result size: the target is cut to the result size first, so the bytes
// between read as zeros (also on a target that was longer), and the journal and a rollback give
// the original back, tail included.
TEST_F(SafeApplyTest, ARecordPastTheResultSizeLeavesZerosBetween) {
    const Bytes original = RandomBytes(3000, 23);
    WriteFileBytes(
        PatchPath,
        PatchBuilder().Header(1000).Position(10, {1, 2}).Position(2500, {7, 7}).End().Data);
    Bytes expected(original.begin(), original.begin() + 1000);
    expected[10] = 1;
    expected[11] = 2;
    expected.resize(2502, 0);
    expected[2500] = expected[2501] = 7;

    WriteFileBytes(TargetPath, original);
    const std::u16string kept = Dir.Path(u"kept.undo");
    ASSERT_EQ(Apply(PatchPath, Kept(kept)).Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(ReadFileBytes(TargetPath), expected);
    ExpectJournalRestores(kept, original);

    // The target, longer than the records need, is cut to the result size and fails to grow
    // again: the rollback puts the cut-off tail back.
    WriteFileBytes(TargetPath, original);
    CScriptedFiles failing;
    failing.FailAt(CallOn(Effect::kResize, TargetPath, 2), ERROR_DISK_FULL);  // the growth back
    const druv::ApplyOutcome out = Apply(PatchPath, {}, &failing);
    EXPECT_EQ(out.Status, druv::ApplyStatus::kResizeFailed);
    EXPECT_EQ(out.After, druv::TargetAfter::kRestored);
    EXPECT_EQ(ReadFileBytes(TargetPath), original);
}

// Where the system can be asked to, the write-back of the journal and of the target is started
// behind their writing: only on those two, each range from where the last on that file ended, far
// enough below the furthest write that the writing never meets it again, and all of it before the
// file's flush (the thread has ended by then). Elsewhere nothing is asked.
TEST_F(SafeApplyTest, WriteBackFollowsTheWritingAndEndsBeforeTheFlush) {
    const Bytes original = RandomBytes(16 << 20, 31);
    const Bytes patched = RandomBytes(16 << 20, 32);  // records that touch: 1 MiB spans
    MakePatch(original, patched);
    WriteFileBytes(TargetPath, original);
    CScriptedFiles seam;
    // Late in the writing, enough is written for a write-back to come due: it is waited for there,
    // so that the run always has one to show.
    if (kStartsWriteBack)
        seam.At(CallOn(Effect::kWrite, TargetPath, 12), [&] { seam.AwaitWriteBack(TargetPath); });
    ASSERT_EQ(Apply(PatchPath, {}, &seam).Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(ReadFileBytes(TargetPath), patched);
    const std::vector<CScriptedFiles::WriteBack> started = seam.WriteBacks();
    if (!kStartsWriteBack) {
        EXPECT_TRUE(started.empty());
        return;
    }
    std::map<std::u16string, std::int64_t> next;  // by file, where its next range starts
    for (const CScriptedFiles::WriteBack& range : started) {
        SCOPED_TRACE(Utf16ToUtf8(range.Path));
        EXPECT_TRUE(range.Path == TargetPath || range.Path == JournalPath);
        EXPECT_FALSE(range.Flushed);
        EXPECT_EQ(range.Offset, next[range.Path]);
        EXPECT_GE(range.Length, CWriteBehind::kBatch);
        EXPECT_LE(range.Offset + range.Length, range.Written - CWriteBehind::kLag);
        next[range.Path] = range.Offset + range.Length;
    }
    EXPECT_GT(next[TargetPath], 0);
}

// Cancelled in each stage: before the writing the target is untouched and no journal is left;
// during it the journal puts the original back; without a journal the writing runs to its end.
TEST_F(SafeApplyTest, ACancelledRunLeavesTheOriginal) {
    // Over 4,096 records, so that the walk and the writing are asked more than once.
    const Bytes original = RandomBytes(1 << 20, 30);
    Bytes patched = original;
    for (std::size_t i = 0; i < patched.size(); i += 100) patched[i] ^= 0x33;
    MakePatch(original, patched);
    struct Case {
        const char* Name;
        druv::ApplyStage Stage;
        bool NoJournal;
        druv::ApplyStatus Status;
        druv::TargetAfter After;
    } const cases[] = {
        {"CRC32", druv::ApplyStage::kCheckingCrc, false, druv::ApplyStatus::kCancelled,
         druv::TargetAfter::kUntouched},
        {"walk", druv::ApplyStage::kSavingJournal, false, druv::ApplyStatus::kCancelled,
         druv::TargetAfter::kUntouched},
        {"writing", druv::ApplyStage::kWriting, false, druv::ApplyStatus::kCancelled,
         druv::TargetAfter::kRestored},
        {"writing without a journal", druv::ApplyStage::kWriting, true, druv::ApplyStatus::kOk,
         druv::TargetAfter::kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(TargetPath, original);
        struct Watch final : druv::ApplyEvents {
            explicit Watch(druv::ApplyStage want) : Want(want) {}
            bool GoOnAfterMismatch(const druv::CrcVerdict&) override { return true; }
            void Progress(druv::ApplyStage stage, std::uint64_t, std::uint64_t) override {
                Seen = stage;
            }
            bool Stop() override {
                if (Seen != Want) return false;
                ++Asked;
                return true;
            }
            druv::ApplyStage Want;
            druv::ApplyStage Seen = druv::ApplyStage::kRestoring;
            int Asked = 0;
        } watch(c.Stage);
        druv::ApplyJob job = WithoutJournal(c.NoJournal);
        job.CheckCrc = true;
        const druv::ApplyOutcome outcome = Apply(PatchPath, job, nullptr, &watch);
        EXPECT_EQ(outcome.Status, c.Status);
        EXPECT_EQ(outcome.After, c.After);
        EXPECT_EQ(watch.Asked > 0, !c.NoJournal) << "asked in the stage";
        EXPECT_EQ(ReadFileBytes(TargetPath),
                  c.Status == druv::ApplyStatus::kOk ? patched : original);
        EXPECT_FALSE(FileExists(JournalPath));
    }
}

// A run that wrote nothing says the target is untouched, without a journal too; a file put at
// the journal's name during the run stays, and the journal held goes only by a name that still
// reaches it.
TEST_F(SafeApplyTest, WhatARunSaysAndRemovesIsWhatItDid) {
    const Bytes original = RandomBytes(3000, 21);
    const Bytes patched = Modified(original, 9000, 22);
    MakePatch(original, patched);
    const auto run = [&](CScriptedFiles& seam, bool noJournal) {
        return Apply(PatchPath, WithoutJournal(noJournal), &seam);
    };
    // The room refused (a file size limit, a full volume) before the first change.
    for (const bool noJournal : {true, false}) {
        SCOPED_TRACE(noJournal ? "without a journal" : "with a journal");
        WriteFileBytes(TargetPath, original);
        CScriptedFiles seam;
        seam.FailAt(CallOn(Effect::kResize, TargetPath), ERROR_DISK_FULL);
        const druv::ApplyOutcome out = run(seam, noJournal);
        EXPECT_EQ(out.Status, druv::ApplyStatus::kResizeFailed);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
        EXPECT_FALSE(FileExists(JournalPath));
    }
    // A file moved onto the journal's name while the target is written (POSIX lets a held file's
    // name be replaced; Windows refuses the move, and the file stays where it was).
    WriteFileBytes(TargetPath, original);
    const std::u16string intruder = Dir.Path(u"intruder.txt");
    const Bytes theirs = {'k', 'e', 'e', 'p'};
    WriteFileBytes(intruder, theirs);
    CScriptedFiles seam;
    bool tried = false;
    seam.At(CallOn(Effect::kFlush, TargetPath), [&] {
        tried = true;
        SystemFileEffects().Rename(intruder.c_str(), JournalPath.c_str());
    });
    EXPECT_EQ(run(seam, false).Status, druv::ApplyStatus::kOk);
    EXPECT_TRUE(tried) << "the target was never flushed";
    EXPECT_EQ(ReadFileBytes(TargetPath), patched);
    EXPECT_EQ(ReadFileBytes(FileExists(intruder) ? intruder : JournalPath), theirs);
}

// A leftover at the journal's name is held from the look to its removal, with the right to remove
// it: a file moved onto the name just before the removal stays (Windows refuses the move while the
// leftover is held so; elsewhere the removal finds another file at the name and leaves it), and
// the system's own removal takes the file it judged.
TEST_F(SafeApplyTest, ALeftoverIsRemovedOnlyAsTheFileJudged) {
    WriteFileBytes(TargetPath, Bytes(100, 1));
    const std::u16string intruder = Dir.Path(u"intruder.txt");
    const Bytes theirs = {'k', 'e', 'e', 'p'};
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "a file moved onto the name before the removal" : "nothing moved");
        // Empty: a run killed right after making its journal.
        WriteFileBytes(JournalPath, {});
        WriteFileBytes(intruder, theirs);
        CScriptedFiles seam;
        bool moved = false;
        if (swap) {
            seam.At(CallOn(Effect::kRemove, JournalPath), [&] {
                moved = SystemFileEffects().Rename(intruder.c_str(), JournalPath.c_str());
            });
        }
        const druv::FoundJournal found = druv::FindJournal(seam, JournalPath.c_str());
        ASSERT_EQ(found.State, druv::JournalState::kIncomplete);
#ifdef _WIN32
        // Held with the right to remove it and without shared delete: nobody else removes or
        // replaces it meanwhile, nor opens it without sharing that right.
        EXPECT_FALSE(DeleteVelkFile(JournalPath.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        CVELK_File reader;
        EXPECT_FALSE(reader.Open(JournalPath.c_str(), kModeRead, kShareReadWrite));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_TRUE(druv::RemoveLeftover(seam, found));
        EXPECT_FALSE(moved);
        EXPECT_FALSE(FileExists(JournalPath));
        EXPECT_EQ(ReadFileBytes(intruder), theirs);
#else
        EXPECT_EQ(static_cast<bool>(druv::RemoveLeftover(seam, found)), !swap);
        EXPECT_EQ(moved, swap);
        if (swap) {
            EXPECT_EQ(ReadFileBytes(JournalPath), theirs);
        } else {
            EXPECT_FALSE(FileExists(JournalPath));
            EXPECT_EQ(ReadFileBytes(intruder), theirs);
        }
#endif
        EXPECT_EQ(seam.Calls(Effect::kRemove), 1);
    }
}

#ifdef _WIN32
// A run holds its journal with the right to remove it: while it runs, nobody opens the journal
// without sharing that right, so nobody can put another file at its name before its removal.
TEST_F(SafeApplyTest, ARunHoldsItsJournalWithTheRightToRemoveIt) {
    const Bytes original = RandomBytes(3000, 23);
    const Bytes patched = Modified(original, 5000, 24);
    MakePatch(original, patched);
    WriteFileBytes(TargetPath, original);
    CScriptedFiles seam;
    bool opened = true;
    DWORD error = 0;
    // While the target is flushed, the journal sealed and held.
    seam.At(CallOn(Effect::kFlush, TargetPath), [&] {
        CVELK_File reader;
        opened = reader.Open(JournalPath.c_str(), kModeRead, kShareReadWrite);
        error = GetLastError();
    });
    EXPECT_EQ(Apply(PatchPath, {}, &seam).Status, druv::ApplyStatus::kOk);
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadFileBytes(TargetPath), patched);
    EXPECT_FALSE(FileExists(JournalPath));
}
#endif

// The folder scan for a journal of a renamed target reads a bounded number of bytes of each
// journal name, whatever is planted there: many links to one large file whose tail looks like a
// trailer cost a few reads each.
TEST_F(SafeApplyTest, TheFolderScanReadsOnlySeals) {
    WriteFileBytes(TargetPath, Bytes(100, 1));
    const std::u16string planted = Dir.Path(u"planted.bin");
    {
        CVELK_File file;
        ASSERT_TRUE(file.Open(planted.c_str(), kModeCreate, kShareRead));
        ASSERT_TRUE(file.SetFileSize(64 << 20));
        unsigned char tail[druv::kTrailerSize] = {};
        std::memcpy(tail, druv::kTrailerMarker, druv::kTrailerMarkerSize);
        std::memcpy(tail + druv::kTrailerEndMarkerAt, druv::kTrailerMarker,
                    druv::kTrailerMarkerSize);
        ASSERT_EQ(file.WriteAt((64 << 20) - druv::kTrailerSize, tail, druv::kTrailerSize),
                  druv::kTrailerSize);
    }
    constexpr int kLinks = 20;
    for (int i = 0; i < kLinks; ++i) {
        std::error_code error;
        std::filesystem::create_hard_link(
            ToFsPath(planted),
            ToFsPath(Dir.Path(u"l" + Utf8ToUtf16(std::to_string(i)) + u".druv-undo")), error);
        ASSERT_FALSE(error) << error.message();
    }
    CScriptedFiles seam;
    const druv::FoundJournal found =
        druv::FindJournalOf(seam, TargetPath.c_str(), JournalPath.c_str());
    EXPECT_EQ(found.State, druv::JournalState::kNone);
    EXPECT_EQ(seam.Calls(Effect::kOpen), kLinks);
    EXPECT_LE(seam.Calls(Effect::kRead), 2 * kLinks);
}

#ifndef _WIN32
// A real full disk: a 2 MiB tmpfs, a patch that grows 1 MiB to 4 MiB.
// A sparse target on a small volume that fills while records are written: the rollback writes
// only where the run wrote, so it needs no room the run did not take, and the target is whole.
TEST_F(SafeApplyTest, ASparseTargetOnAFullVolumeIsRolledBackWithoutMoreRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Dir.MakeDir(u"sparse");
    std::string posix = Utf16ToUtf8(Dir.Path(u"sparse"));
    std::replace(posix.begin(), posix.end(), '\\', '/');
    const SmallVolume volume(posix, "2m");
    if (!volume.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";

    // 32 MiB of holes; a record every 8 KiB wants 16 MiB of pages.
    constexpr std::int64_t kSize = 32 << 20;
    PatchBuilder patch;
    patch.Header(kSize).Position(0, {1});
    for (int i = 1; i < 4096; ++i) patch.Advance(8192, {1});
    WriteFileBytes(PatchPath, patch.End().Data);
    TargetPath = Dir.Path(u"sparse") + u"\\target.img";
    JournalPath = druv::JournalPathFor(TargetPath.c_str());
    const std::string target = posix + "/target.img";
    const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);

    const druv::ApplyOutcome out = Apply(PatchPath);
    EXPECT_NE(out.Status, druv::ApplyStatus::kOk);
    EXPECT_EQ(out.After, druv::TargetAfter::kRestored);
    EXPECT_EQ(out.SystemError, ERROR_DISK_FULL);
    EXPECT_EQ(ReadFileBytes(TargetPath), Bytes(kSize, 0));
    EXPECT_FALSE(FileExists(JournalPath));
}

// On a volume too small for the result: with a journal the run knows the room before writing and
// names both figures; without one it fails at the resize. Either way the target is whole.
TEST_F(SafeApplyTest, AFullDiskFailsAtTheResizeWithTheTargetUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::u16string mountPoint = Dir.Path(u"small");
    Dir.MakeDir(u"small");
    std::string posix = Utf16ToUtf8(mountPoint);
    for (char& c : posix) {
        if (c == '\\') c = '/';
    }
    const SmallVolume volume(posix, "2m");
    if (!volume.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";

    const Bytes original = RandomBytes(1 << 20, 12);
    const Bytes patched = Modified(original, 4 << 20, 13);
    MakePatch(original, patched);
    TargetPath = mountPoint + u"\\target.img";
    JournalPath = druv::JournalPathFor(TargetPath.c_str());
    WriteFileBytes(TargetPath, original);
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "no journal");
        const druv::ApplyOutcome out = Apply(PatchPath, WithoutJournal(!journal));
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
        if (journal) {
            // The 3 MiB the target grows by cannot be had even without a journal: refused as
            // the resize, before any write, and never offered as a choice.
            EXPECT_EQ(out.Status, druv::ApplyStatus::kResizeFailed);
            EXPECT_EQ(out.SystemError, ERROR_DISK_FULL);
            EXPECT_EQ(out.JournalPath, JournalPath);
        } else {
            EXPECT_EQ(out.Status, druv::ApplyStatus::kResizeFailed);
            EXPECT_EQ(out.SystemError, ERROR_DISK_FULL);
        }
        EXPECT_EQ(ReadFileBytes(TargetPath), original);
        EXPECT_FALSE(FileExists(JournalPath));
    }
}
#endif

}  // namespace

// The journal's name: beside the target with the suffix, or, where the name leaves no room for
// it, the name's head and the CRC32 of the whole name, so that it still fits a folder entry.
TEST(JournalName, FitsAFolderEntryAndIsFoundAgain) {
    const std::u16string folder = u"C:\\images\\";
    const std::u16string longHead(240, u'n');
    const struct {
        const char* Name;
        std::u16string Target;
        bool Shortened;
    } cases[] = {
        {"short", u"disc.iso", false},
        {"just fits", std::u16string(245, u'a'), false},
        {"one unit over", std::u16string(246, u'a'), true},
        {"longest name", std::u16string(255, u'a'), true},
        {"long, other tail", longHead + u"-disc-one.iso", true},
        {"surrogate pair at the cut",
         std::u16string(235, u'b') + u"\U0001F4BE" + u"tail-of-a-long-name.bin", true},
    };
    std::vector<std::u16string> shortened;
    for (const auto& c : cases) {
        const std::u16string journal = druv::JournalPathFor((folder + c.Target).c_str());
        EXPECT_EQ(journal, druv::JournalPathFor((folder + c.Target).c_str())) << c.Name;
        ASSERT_EQ(journal.rfind(folder, 0), 0u) << c.Name << ": in the target's folder";
        const std::u16string name = journal.substr(folder.size());
        EXPECT_LE(name.size(), druv::kMaxNameUnits) << c.Name;
        EXPECT_EQ(name.substr(name.size() - 10), u".druv-undo") << c.Name;
        if (!c.Shortened) {
            EXPECT_EQ(name, c.Target + u".druv-undo") << c.Name;
            continue;
        }
        // One unit less where a surrogate pair would be cut.
        EXPECT_GE(name.size(), druv::kMaxNameUnits - 1) << c.Name;
        const std::u16string head = name.substr(0, name.size() - 19);
        EXPECT_EQ(c.Target.rfind(head, 0), 0u) << c.Name << ": begins with the name's head";
        EXPECT_EQ(name[head.size()], u'~') << c.Name;
        const char16_t last = head.back();
        EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << c.Name << ": no half surrogate pair";
        shortened.push_back(name);
    }
    // Two long names that differ only past the head get journals of their own.
    const std::u16string other =
        druv::JournalPathFor((folder + longHead + u"-disc-two.iso").c_str()).substr(folder.size());
    EXPECT_EQ(std::find(shortened.begin(), shortened.end(), other), shortened.end());
}

// A target whose name leaves no room for the suffix still gets its journal, at the shorter name,
// and a failure part way leaves it there to restore the original.
// A name of 122 accented letters and ".img" is 248 bytes of UTF-8 on Linux, where the suffix
// passes the limit though 126 units would not.
TEST(JournalName, ALongTargetNameKeepsItsJournalAtTheShorterName) {
    for (const std::u16string& name :
         {std::u16string(250, u'x'), std::u16string(122, u'\u00E9') + u".img"}) {
        SCOPED_TRACE(Utf16ToUtf8(name));
        ScratchDir dir;
        const std::u16string patch = dir.Path(u"patch.druv");
        const std::u16string target = dir.Path(name);
        const std::u16string journal = druv::JournalPathFor(target.c_str());
#ifdef _WIN32
        if (name.size() < 200) continue;
#endif
        ASSERT_NE(journal, target + u".druv-undo");
        const Bytes original = RandomBytes(4000, 20);
        druv::WriteOptions options;
        druv::WriteStats stats;
        ASSERT_TRUE(WritePatchFile(patch, original, Modified(original, 6000, 21), options, &stats));
        WriteFileBytes(target, original);
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        druv::ApplyJob job;
        job.PatchPath = patch.c_str();
        job.TargetPath = target.c_str();
        CScriptedFiles seam;
        seam.FailAt(CallOn(Effect::kWrite, target), ERROR_DISK_FULL, true);
        const druv::ApplyOutcome out = druv::Apply(seam, job, nullptr, buffer.get());
        EXPECT_EQ(out.Status, druv::ApplyStatus::kWriteFailed);
        EXPECT_EQ(out.After, druv::TargetAfter::kRestoreFailed);
        EXPECT_EQ(out.JournalPath, journal);
        ASSERT_TRUE(FileExists(journal));
        druv::ApplyJob undo;
        undo.PatchPath = journal.c_str();
        undo.TargetPath = target.c_str();
        undo.Journal = druv::JournalMode::kNone;
        ASSERT_EQ(druv::Apply(SystemFileEffects(), undo, nullptr, buffer.get()).Status,
                  druv::ApplyStatus::kOk);
        EXPECT_EQ(ReadFileBytes(target), original);
    }
}

namespace {

// A short patch (a few hundred records) is asked and told as it goes however few its records are:
// each stage reported as it begins and every few records within it; a stop in the walk leaves the
// target untouched; one in the writing, or at the last chance (every record in and flushed, a
// shrink not yet committed), rolls back with the rollback's own moving progress; without a
// journal the last chance comes before the writing begins.
TEST_F(SafeApplyTest, AShortPatchStopsWhereverItIsAsked) {
    const Bytes original = RandomBytes(1 << 20, 40);
    using druv::ApplyStage;
    using druv::ApplyStatus;
    using druv::TargetAfter;
    const struct Case {
        const char* Name;
        bool Shrink;
        bool NoJournal;
        int StopIn;   // the stage whose second report is followed by a stop; -1: none
        bool AtLast;  // LastStop says stop
        ApplyStatus Status;
        TargetAfter After;
    } cases[] = {
        {"run through", false, false, -1, false, ApplyStatus::kOk, TargetAfter::kUntouched},
        {"shrink run through", true, false, -1, false, ApplyStatus::kOk, TargetAfter::kUntouched},
        {"walk", false, false, static_cast<int>(ApplyStage::kSavingJournal), false,
         ApplyStatus::kCancelled, TargetAfter::kUntouched},
        {"writing", false, false, static_cast<int>(ApplyStage::kWriting), false,
         ApplyStatus::kCancelled, TargetAfter::kRestored},
        {"shrink's writing", true, false, static_cast<int>(ApplyStage::kWriting), false,
         ApplyStatus::kCancelled, TargetAfter::kRestored},
        {"last chance", false, false, -1, true, ApplyStatus::kCancelled, TargetAfter::kRestored},
        {"shrink's last chance", true, false, -1, true, ApplyStatus::kCancelled,
         TargetAfter::kRestored},
        {"last chance without a journal", false, true, -1, true, ApplyStatus::kCancelled,
         TargetAfter::kUntouched},
        {"without a journal, never stopped in the writing", false, true,
         static_cast<int>(ApplyStage::kWriting), false, ApplyStatus::kOk, TargetAfter::kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // 300 changes 3,000 bytes apart: as many records; the shrink cuts past the last.
        Bytes patched = original;
        for (std::size_t i = 0; i < 300; ++i) patched[i * 3000 + 7] ^= 0x5A;
        if (c.Shrink) patched.resize(950000);
        MakePatch(original, patched);
        WriteFileBytes(TargetPath, original);
        struct Watch final : druv::ApplyEvents {
            explicit Watch(const Case& c) : C(c) {}
            void Progress(ApplyStage stage, std::uint64_t done, std::uint64_t total) override {
                Seen = static_cast<int>(stage);
                ++Reports[Seen];
                if (stage == ApplyStage::kRestoring && done > 0 && done < total)
                    RollbackMoved = true;
            }
            bool Stop() override { return Seen == C.StopIn && Reports[Seen] >= 2; }
            bool LastStop() override {
                ++LastAsked;
                return C.AtLast;
            }
            const Case& C;
            int Seen = -1;
            int Reports[4] = {};
            int LastAsked = 0;
            bool RollbackMoved = false;
        } watch(c);
        druv::ApplyJob job;
        if (c.NoJournal) job.Journal = druv::JournalMode::kNone;
        const druv::ApplyOutcome out = Apply(PatchPath, job, nullptr, &watch);
        EXPECT_EQ(out.Status, c.Status);
        EXPECT_EQ(out.After, c.After);
        EXPECT_EQ(ReadFileBytes(TargetPath), c.Status == ApplyStatus::kOk ? patched : original);
        EXPECT_FALSE(FileExists(JournalPath));
        EXPECT_EQ(watch.LastAsked,
                  c.StopIn == static_cast<int>(ApplyStage::kSavingJournal) ||
                          (c.StopIn == static_cast<int>(ApplyStage::kWriting) && !c.NoJournal)
                      ? 0
                      : 1);
        EXPECT_EQ(watch.RollbackMoved, c.After == TargetAfter::kRestored);
        if (c.Status == ApplyStatus::kOk) {
            // 300 records, asked every 16: each stage told well over ten times.
            EXPECT_GT(watch.Reports[static_cast<int>(ApplyStage::kSavingJournal)], 10);
            EXPECT_GT(watch.Reports[static_cast<int>(ApplyStage::kWriting)], 10);
        }
    }
}

}  // namespace
