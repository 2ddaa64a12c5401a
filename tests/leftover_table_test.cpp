// What an earlier run left, what others planted and what moves during a run, as rows over a file
// system held in memory: each row says what the look or the apply finds and does, and what
// stands on the disk afterwards, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file/file_effects.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_writer.h"
#include "platform/utf16.h"
#include "tests/leftover_rows.h"
#include "tests/memory_file.h"
#include "tests/memory_files.h"
#include "tests/patch_builder.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

using namespace leftovers;

TEST(LeftoverTable, OnlyWhatIsProvenIsRemovedWrittenOrRenamed) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.What);
        CMemoryFiles disk(row.KeepsCreation);
        Stage(disk, row);
        Disk expected = disk.Snapshot();
        if (row.Expect) row.Expect(expected);

        // The look alone, as verify makes it.
        EXPECT_EQ(druv::FindJournalOf(disk, kTarget.c_str(), kJournal.c_str()).State, row.Found);
        bool ran = false;
        if (row.Action != Act::kVerify) {
            CScriptedFiles seam(disk);
            if (row.Race) row.Race(seam, disk);
            Answers answers;
            answers.Restore = answers.WithoutJournal = row.Action == Act::kYes;
            const druv::ApplyOutcome out =
                ApplyToTarget(seam, kPatch, &answers, row.Action == Act::kNoUndo, true);
            ran = out.Status != druv::ApplyStatus::kLeftover;
            if (ran) {
                EXPECT_EQ(out.Status, row.Status);
                EXPECT_EQ(out.After, row.After);
                if (row.Journal) {
                    EXPECT_EQ(out.Journal, *row.Journal);
                }
            } else {
                EXPECT_EQ(out.Left.State, row.Found);
            }
        }
        EXPECT_EQ(ran, row.Runs);
        ExpectDisk(disk.Snapshot(), expected);
    }
}
// Killed at every call of every kind that reaches the disk, growing and shrinking, then started
// again: what the look finds is restored from, finished, or removed when proven removable, and the
// patch applied. Every kill point ends with the target patched byte for byte and nothing else left
// on the disk.
TEST(LeftoverTable, EveryKillPointEndsPatchedWithNothingLeft) {
    using S = druv::JournalState;
    struct Shape {
        const char* What;
        Bytes Original;
        Bytes Patched;
    };
    Bytes shrunk = Files().Original;
    shrunk.resize(3000);
    for (std::size_t i = 0; i < shrunk.size(); i += 157) shrunk[i] ^= 0x3C;
    const Shape shapes[] = {{"growing", Files().Original, Files().Patched},
                            {"shrinking", Files().Original, shrunk}};
    std::set<S> seen;
    for (const Shape& shape : shapes) {
        const Bytes patch = PatchBytes(shape.Original, shape.Patched);
        ASSERT_FALSE(patch.empty());
        int counts[static_cast<int>(Effect::kCount)] = {};
        {
            CMemoryFiles disk;
            disk.Put(kTarget, shape.Original);
            disk.Put(kPatch, patch);
            CScriptedFiles seam(disk);
            ASSERT_EQ(RunApply(seam, kPatch, kJournal, nullptr, false).Status,
                      druv::ApplyStatus::kOk);
            for (int k = 0; k < static_cast<int>(Effect::kCount); ++k)
                counts[k] = seam.Calls(static_cast<Effect>(k));
        }
        for (int k = 0; k < static_cast<int>(Effect::kCount); ++k) {
            for (int n = 1; n <= counts[k]; ++n) {
                SCOPED_TRACE(std::string(shape.What) + ", killed at call " + std::to_string(n) +
                             " of kind " + std::to_string(k));
                CMemoryFiles disk;
                disk.Put(kTarget, shape.Original);
                disk.Put(kPatch, patch);
                {
                    CScriptedFiles seam(disk);
                    seam.At(static_cast<Effect>(k), n, [&disk] { disk.Kill(); });
                    RunApply(seam, kPatch, kJournal, nullptr, false);
                }
                ASSERT_TRUE(disk.IsKilled());
                disk.Restart();

                // Started again as the patch program starts: what the look finds is finished,
                // removed, or restored from (the user says yes), then the patch applied.
                const S found = druv::FindJournalOf(disk, kTarget.c_str(), kJournal.c_str()).State;
                EXPECT_TRUE(found == S::kNone || found == S::kIncomplete || found == S::kFinished ||
                            found == S::kInterrupted || found == S::kCommitted)
                    << "the look found state " << static_cast<int>(found);
                seen.insert(found);
                Answers program;
                program.Restore = true;
                const druv::ApplyOutcome out = ApplyToTarget(disk, kPatch, &program);
                EXPECT_EQ(out.Status, druv::ApplyStatus::kOk);
                EXPECT_EQ(out.Part, druv::ApplyPart::kApply);
                EXPECT_EQ(program.Asked, found == S::kInterrupted ? 1 : 0);
                const Disk expected = {{kTarget, shape.Patched}, {kPatch, patch}};
                EXPECT_TRUE(disk.Snapshot() == expected);
            }
        }
        // Every kind of effect that changes the disk had its kill points.
        for (const Effect kind :
             {Effect::kOpen, Effect::kWrite, Effect::kResize, Effect::kFlush, Effect::kRemove})
            EXPECT_GT(counts[static_cast<int>(kind)], 0) << static_cast<int>(kind);
    }
    // The kill points met every leftover a run can leave, the restore's among them.
    for (const S state : {S::kNone, S::kIncomplete, S::kFinished, S::kInterrupted, S::kCommitted})
        EXPECT_EQ(seen.count(state), 1u) << static_cast<int>(state);
}

// A killed run's journal named as the patch is a restore, beside the target or kept elsewhere
// with a pointer: no question, no journal of it, then the journal (and the pointer) gone.
TEST(LeftoverTable, TheJournalNamedAsThePatchRestoresAndGoes) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "through a pointer" : "beside the target");
        CMemoryFiles disk;
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Files().Patch);
        KilledRun(disk, elsewhere);
        Answers no;
        const druv::ApplyOutcome out = ApplyToTarget(disk, elsewhere ? kKept : kJournal, &no);
        EXPECT_EQ(out.Status, druv::ApplyStatus::kOk);
        EXPECT_EQ(out.Part, druv::ApplyPart::kRestore);
        EXPECT_EQ(no.Asked, 0);
        const Disk expected = {{kTarget, Files().Original}, {kPatch, Files().Patch}};
        EXPECT_TRUE(disk.Snapshot() == expected);
    }
}

// A file put at the journal's name after the look: the journal cannot be made, which the run
// learns by making it, and asks about; no leaves the target and that file as they were, yes
// patches without a journal. Either way the file stays.
TEST(LeftoverTable, AJournalThatCannotBeMadeIsAskedAbout) {
    const Bytes planted = {'m', 'i', 'n', 'e'};
    int journalOpen = 0;  // the making of the journal: the run's last open of its name
    {
        CMemoryFiles dry;
        dry.Put(kTarget, Files().Original);
        dry.Put(kPatch, Files().Patch);
        CScriptedFiles seam(dry);
        ASSERT_EQ(ApplyToTarget(seam, kPatch, nullptr).Status, druv::ApplyStatus::kOk);
        journalOpen = seam.Calls(Effect::kOpen, kJournal);
        ASSERT_GT(journalOpen, 0);
    }
    struct Asked final : druv::ApplyEvents {
        bool GoOnWithoutJournal(const druv::JournalVerdict& verdict) override {
            Verdicts.push_back(verdict);
            return GoOn;
        }
        bool GoOn = false;
        std::vector<druv::JournalVerdict> Verdicts;
    };
    for (const bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "yes" : "no");
        CMemoryFiles disk;
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Files().Patch);
        CScriptedFiles seam(disk);
        seam.At(CallOn(Effect::kOpen, kJournal, journalOpen),
                [&disk, &planted] { disk.Put(kJournal, planted); });
        Asked asked;
        asked.GoOn = goOn;
        const druv::ApplyOutcome out = ApplyToTarget(seam, kPatch, &asked);
        ASSERT_EQ(asked.Verdicts.size(), 1u);
        EXPECT_EQ(asked.Verdicts[0].Why, druv::JournalWant::kNotMade);
        EXPECT_EQ(asked.Verdicts[0].SystemError, ERROR_FILE_EXISTS);
        EXPECT_EQ(out.Status, goOn ? druv::ApplyStatus::kOk : druv::ApplyStatus::kJournalExists);
        EXPECT_EQ(out.After, druv::TargetAfter::kUntouched);
        const Disk expected = {{kTarget, goOn ? Files().Patched : Files().Original},
                               {kPatch, Files().Patch},
                               {kJournal, planted}};
        EXPECT_TRUE(disk.Snapshot() == expected);
    }
}

// The target is held once, from the look to the end of the story: its name is opened once
// whatever the story does (a plain run, a restore first, a committed run finished first), and a
// file moved onto its name after the look, or the target moved away, changes which file is
// patched no more.
TEST(LeftoverTable, TheTargetIsHeldOnceFromTheLookOn) {
    // Counts the opens of the target's name, and runs `Action` at the first open of the patch,
    // which comes after the look.
    struct Watching final : CScriptedFiles {
        explicit Watching(CFileEffects& under) : CScriptedFiles(under) {}
        std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override {
            if (kTarget == path) ++TargetOpens;
            if (kPatch == path && Action) std::exchange(Action, nullptr)();
            return CScriptedFiles::Open(path, mode, share);
        }
        int TargetOpens = 0;
        std::function<void()> Action;
    };
    const std::u16string moved = u"\\d\\moved.img";
    const Bytes planted = {'m', 'i', 'n', 'e'};
    struct Story {
        const char* What;
        std::function<void(CMemoryFiles& disk)> Setup;
        bool MoveAway;  // after the look, the target's name moved (and another file put there)
        bool PutOther;
        const Bytes& Patch;  // at kPatch, as the setup leaves it
        const Bytes& Result;
    } const stories[] = {
        {"a plain run", [](CMemoryFiles&) {}, false, false, Files().Patch, Files().Patched},
        {"a restore first", [](CMemoryFiles& disk) { KilledRun(disk, false); }, false, false,
         Files().Patch, Files().Patched},
        // The shrinking patch's run finished, then the patch again, which changes nothing more.
        {"a committed run finished first", CommittedRun, false, false, Late().ShrinkPatch,
         Late().Shrunk},
        {"the target moved away after the look", [](CMemoryFiles&) {}, true, false, Files().Patch,
         Files().Patched},
        {"another file put at the target's name after the look", [](CMemoryFiles&) {}, true, true,
         Files().Patch, Files().Patched},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.What);
        CMemoryFiles disk;
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Files().Patch);
        story.Setup(disk);
        Watching seam(disk);
        if (story.MoveAway) {
            seam.Action = [&] {
                ASSERT_TRUE(disk.Rename(kTarget.c_str(), moved.c_str()));
                if (story.PutOther) disk.Put(kTarget, planted);
            };
        }
        Answers program;
        program.Restore = true;
        const druv::ApplyOutcome out = ApplyToTarget(seam, kPatch, &program);
        EXPECT_EQ(out.Status, druv::ApplyStatus::kOk);
        EXPECT_EQ(seam.TargetOpens, 1);
        Disk expected = {{story.MoveAway ? moved : kTarget, story.Result}, {kPatch, story.Patch}};
        if (story.PutOther) expected[kTarget] = planted;
        EXPECT_TRUE(disk.Snapshot() == expected);
    }
}

// Journals already written are recognised by the line their description begins with, spelt here
// as earlier releases wrote it: one cut short before its seal is this run's to remove, while a
// file that differs from it in one unit is not druv's and stays.
TEST(LeftoverTable, AJournalAnEarlierReleaseBeganIsStillRecognised) {
    const std::u16string written = u"撤销文件:应用到目标文件即恢复打补丁前的内容\r\n" + kTarget;
    const auto begun = [](std::u16string description) {
        druv::Header header{};
        std::memcpy(header.VersionText, druv::kVersionText30, sizeof druv::kVersionText30);
        header.ResultSize = static_cast<std::int64_t>(Files().Original.size());
        header.DescriptionOffset = druv::kHeaderSize;
        header.RecordOffset =
            static_cast<std::uint32_t>(druv::kHeaderSize + 2 * (description.size() + 1));
        Bytes bytes(druv::kHeaderSize);
        druv::EncodeHeader(header, bytes.data());
        description += u'\0';
        for (const char16_t unit : description) {
            bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
            bytes.push_back(static_cast<unsigned char>(unit >> 8));
        }
        // The first record, cut short as by a kill.
        bytes.insert(bytes.end(), {1, 0, 0, 0, 0, 0x10});
        return bytes;
    };
    std::u16string changed = written;
    changed[2] = u'x';
    struct Case {
        const char* What;
        std::u16string Description;
        druv::JournalState Found;
        bool Removed;
    } const cases[] = {
        {"begun as every journal begins", written, druv::JournalState::kIncomplete, true},
        {"one unit of the line changed", changed, druv::JournalState::kNotAJournal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        CMemoryFiles disk;
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Files().Patch);
        const Bytes journal = begun(c.Description);
        disk.Put(kJournal, journal);
        EXPECT_EQ(druv::FindJournalOf(disk, kTarget.c_str(), kJournal.c_str()).State, c.Found);
        Answers tool;
        const druv::ApplyOutcome out = ApplyToTarget(disk, kPatch, &tool);
        EXPECT_EQ(out.Status, c.Removed ? druv::ApplyStatus::kOk : druv::ApplyStatus::kLeftover);
        Disk expected = {{kTarget, c.Removed ? Files().Patched : Files().Original},
                         {kPatch, Files().Patch}};
        if (!c.Removed) expected[kJournal] = journal;
        EXPECT_TRUE(disk.Snapshot() == expected);
    }
}

// The in-memory system itself, where the rows lean on it: names a link's own entry apart from what
// it reaches, refuses what Windows's sharing refuses, fills up, and after a kill changes nothing.
// A signal removes the run's journal only while it proves nothing: armed through the seam when it
// is made, disarmed once sealed, before the target's first change; a restore arms nothing.
TEST(LeftoverTable, OnlyTheUnsealedJournalIsArmedForRemovalOnInterrupt) {
    CMemoryFiles disk;
    disk.Put(kTarget, Files().Original);
    disk.Put(kPatch, Files().Patch);
    std::vector<std::u16string> armedAtFirstChange;
    {
        CScriptedFiles seam(disk);
        seam.At(CallOn(Effect::kResize, kTarget),
                [&] { armedAtFirstChange.push_back(disk.Armed); });
        Answers tool;
        EXPECT_EQ(ApplyToTarget(seam, kPatch, &tool).Status, druv::ApplyStatus::kOk);
    }
    EXPECT_EQ(armedAtFirstChange, std::vector<std::u16string>{u""});
    EXPECT_EQ(disk.ArmedPaths, std::vector<std::u16string>{kJournal});
    EXPECT_TRUE(disk.Armed.empty());

    CMemoryFiles killed;
    killed.Put(kTarget, Files().Original);
    killed.Put(kPatch, Files().Patch);
    KilledRun(killed, false);
    killed.ArmedPaths.clear();
    Answers program;
    program.Restore = true;
    EXPECT_EQ(ApplyToTarget(killed, kPatch, &program).Status, druv::ApplyStatus::kOk);
    // The restore writes no journal; the patch's own run after it arms its own alone.
    EXPECT_EQ(killed.ArmedPaths, std::vector<std::u16string>{kJournal});
    EXPECT_TRUE(killed.Armed.empty());
}

// The one predicate, by its strictness: the id where both know one (or always, kId...), the
// creation time where both know it (or, kStrict..., wherever the target keeps one); then the
// target's bytes against the probe, when they are given.
TEST(LeftoverTable, OneSealPredicateItsStrictnessAnArgument) {
    using M = druv::SealMatch;
    const FileId id{7, 0, 42};
    const FileId other{7, 0, 43};
    const struct {
        const char* What;
        bool SealHasId;
        std::uint64_t SealCreated;
        FileId Target;
        std::uint64_t TargetCreated;
        bool Loose, Strict, IdLoose, IdStrict;
    } rows[] = {
        {"the same id and creation time", true, 5, id, 5, true, true, true, true},
        {"another creation time", true, 5, id, 6, false, false, false, false},
        {"another id", true, 5, other, 5, false, false, false, false},
        {"no creation time in the seal", true, 0, id, 5, true, false, true, false},
        {"no creation time on either side", true, 0, id, 0, true, true, true, true},
        {"a target that keeps none", true, 5, id, 0, true, true, true, true},
        {"a seal without an id", false, 5, id, 5, true, true, false, false},
        {"a target without an id", true, 5, FileId{7, 0, 0}, 5, true, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        druv::JournalSeal seal;
        seal.HasTarget = row.SealHasId;
        seal.Target = row.SealHasId ? id : FileId{};
        seal.TargetCreated = row.SealCreated;
        FileFacts target;
        target.Kind = FileKind::kRegular;
        target.Id = row.Target;
        target.Created = row.TargetCreated;
        EXPECT_EQ(druv::JournalBelongs(seal, target, M::kLoose), row.Loose);
        EXPECT_EQ(druv::JournalBelongs(seal, target, M::kStrict), row.Strict);
        EXPECT_EQ(druv::JournalBelongs(seal, target, M::kIdLoose), row.IdLoose);
        EXPECT_EQ(druv::JournalBelongs(seal, target, M::kIdStrict), row.IdStrict);
    }

    // By the bytes: a complete seal's probe over the first bytes, and a size its run can leave.
    MemoryFile bytes(Files().Original);
    druv::JournalSeal seal;
    seal.Mark = druv::JournalMark::kComplete;
    seal.HasTarget = true;
    seal.Target = id;
    seal.OriginalSize = Files().Original.size();
    seal.ReservedSize = Files().Patched.size();
    seal.ProbeSize = 64;
    CCrc32 crc;
    crc.Update(Files().Original.data(), 64);
    seal.ProbeCrc32 = crc.Value();
    FileFacts target;
    target.Kind = FileKind::kRegular;
    target.Id = id;
    EXPECT_TRUE(druv::JournalBelongs(seal, target, M::kLoose, &bytes));
    seal.ProbeCrc32 ^= 1;
    EXPECT_FALSE(druv::JournalBelongs(seal, target, M::kLoose, &bytes));
    EXPECT_TRUE(druv::JournalBelongs(seal, target, M::kLoose)) << "the id alone, without bytes";
    seal.ProbeCrc32 ^= 1;
    seal.OriginalSize = Files().Original.size() - 1000;
    seal.ReservedSize = seal.OriginalSize;
    EXPECT_FALSE(druv::JournalBelongs(seal, target, M::kLoose, &bytes)) << "a size never left";
}

// The engine names the journal from the job's mode: where the look is made, where the journal
// goes and where its pointer stands, the caller's spelling kept where it gives one.
TEST(JournalName, TheModeNamesTheJournalThePointerAndWhereTheLookIsMade) {
    using Mode = druv::JournalMode;
    const std::u16string own = kJournal;
    // The same name in the system's long form, as the program gives it.
    const std::u16string spelt = u"\\\\?" + kJournal;
    const struct {
        const char* What;
        Mode Where;
        const char16_t* JournalPath;
        const char16_t* PointerPath;
        std::u16string Own, Journal, Pointer;
    } rows[] = {
        {"beside", Mode::kBeside, nullptr, nullptr, own, own, u""},
        {"beside, spelt by the caller", Mode::kBeside, spelt.c_str(), nullptr, spelt, spelt, u""},
        {"elsewhere", Mode::kElsewhere, kKept.c_str(), nullptr, own, kKept, own},
        {"elsewhere, the pointer spelt by the caller", Mode::kElsewhere, kKept.c_str(),
         spelt.c_str(), spelt, kKept, spelt},
        {"none", Mode::kNone, nullptr, nullptr, own, u"", u""},
        {"none, though a journal name is given", Mode::kNone, kKept.c_str(), nullptr, kKept, u"",
         u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        druv::ApplyJob job;
        job.TargetPath = kTarget.c_str();
        job.Journal = row.Where;
        job.JournalPath = row.JournalPath;
        job.PointerPath = row.PointerPath;
        const druv::JournalNames names = druv::JournalNamesFor(job);
        EXPECT_EQ(names.Own, row.Own);
        EXPECT_EQ(names.Journal, row.Journal);
        EXPECT_EQ(names.Pointer, row.Pointer);
    }
}

TEST(MemoryFiles, BehavesAsTheRowsNeed) {
    CMemoryFiles disk;
    disk.Put(u"\\a\\f", {1, 2, 3});
    disk.PutLink(u"\\a\\l", u"\\a\\f");
    FileFacts facts;
    ASSERT_TRUE(disk.QueryName(u"\\a\\l", &facts));
    EXPECT_EQ(facts.Kind, FileKind::kLink);
    ASSERT_TRUE(disk.QueryFile(u"\\a\\l", &facts));
    EXPECT_EQ(facts.Kind, FileKind::kRegular);
    EXPECT_EQ(facts.Id, disk.At(u"\\a\\f")->Id);

    auto writer = disk.Open(u"\\a\\f", kModeReadWrite, kShareRead);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(disk.Open(u"\\a\\f", kModeRead, kShareRead));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(disk.Open(u"\\a\\f", kModeRead, kShareReadWrite));
    EXPECT_FALSE(disk.Remove(u"\\a\\f"));
    EXPECT_FALSE(disk.Open(u"\\a\\l", kModeCreateNew, kShareRead));

    disk.Capacity = disk.Used() + 2;
    const unsigned char bytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(writer->WriteAt(3, bytes, 4), 2u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(writer->SetFileSize(100));

    disk.Kill();
    EXPECT_EQ(writer->WriteAt(0, bytes, 4), 0u);
    EXPECT_FALSE(writer->Flush());
    writer.reset();
    EXPECT_FALSE(disk.Remove(u"\\a\\f"));
    EXPECT_EQ(disk.Snapshot().at(u"\\a\\f"), (Bytes{1, 2, 3, 9, 9}));

    // The removal by a name that still reaches the file held: not once another file is there.
    disk.Restart();
    auto held = disk.Open(u"\\a\\f", kModeRead, kShareRead);
    ASSERT_TRUE(held);
    disk.Put(u"\\a\\f", {7});
    EXPECT_FALSE(disk.RemoveHeld(*held, u"\\a\\f"));
    EXPECT_EQ(disk.Snapshot().at(u"\\a\\f"), Bytes{7});
    held = disk.Open(u"\\a\\f", kModeRead, kShareRead);
    ASSERT_TRUE(held);
    EXPECT_TRUE(disk.RemoveHeld(*held, u"\\a\\f"));
    EXPECT_EQ(disk.At(u"\\a\\f"), nullptr);
}

}  // namespace

namespace {

// The restore question after a kill says what the target is: partly patched, or (the kill
// followed the last record) already the whole result; answered no, nothing changes either way.
TEST(LeftoverTable, TheRestoreQuestionSaysWhetherTheTargetIsWritten) {
    int journalWrites = 0;  // its body, its seal, then its finished mark
    {
        CMemoryFiles dry;
        dry.Put(kTarget, Files().Original);
        dry.Put(kPatch, Late().GrowPatch);
        CScriptedFiles seam(dry);
        ASSERT_EQ(RunApply(seam, kPatch, kJournal, nullptr, false).Status, druv::ApplyStatus::kOk);
        journalWrites = seam.Calls(Effect::kWrite, kJournal);
        ASSERT_EQ(journalWrites, 3);
    }
    struct Told final : druv::ApplyEvents {
        bool RestoreFirst(const druv::FoundJournal& left) override {
            Written.push_back(left.TargetWritten);
            return false;
        }
        std::vector<bool> Written;
    };
    struct Case {
        const char* What;
        Pick Kill;
        bool Written;
    } const cases[] = {
        {"killed at the target's growth", CallOn(Effect::kResize, kTarget), false},
        {"killed at the finished mark, after the last record",
         CallOn(Effect::kWrite, kJournal, journalWrites), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        CMemoryFiles disk;
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Late().GrowPatch);
        {
            CScriptedFiles seam(disk);
            seam.At(c.Kill, [&disk] { disk.Kill(); });
            RunApply(seam, kPatch, kJournal, nullptr, false);
        }
        ASSERT_TRUE(disk.IsKilled());
        disk.Restart();
        const Disk before = disk.Snapshot();
        Told told;
        EXPECT_EQ(ApplyToTarget(disk, kPatch, &told).Status, druv::ApplyStatus::kLeftover);
        EXPECT_EQ(told.Written, std::vector<bool>{c.Written});
        EXPECT_EQ(disk.Snapshot(), before);
        EXPECT_EQ(disk.Snapshot().at(kTarget), c.Written ? Late().Grown : Files().Original);
    }
}

// The journal-naming rule: every name of a target's (its own and its spare ones) fits the file
// system's limit as it counts (bytes on Linux), is read as a journal name, is told apart from
// every other, and is never another file's own journal name.
TEST(JournalName, SpareNamesAreNeverAnotherFilesOwnAndFitInBytes) {
    std::u16string accented;
    for (int i = 0; i < 122; ++i) accented += u'\u00E9';
    for (const std::u16string& name :
         {std::u16string(u"t.img"), accented + u".img", std::u16string(250, u'x')}) {
        const std::u16string target = u"\\d\\" + name;
        std::set<std::u16string> seen;
        for (std::uint32_t n : {1u, 2u, 3u, 10u, 4294967295u}) {
            const std::u16string path = druv::JournalNameFor(target.c_str(), n);
            const std::u16string own = path.substr(3);
            EXPECT_LE(druv::NameLength(own), druv::kMaxNameUnits) << n;
            EXPECT_TRUE(druv::IsJournalName(own)) << n;
            EXPECT_TRUE(seen.insert(path).second) << n;
            // A spare name ends in a number, which no own journal name does.
            if (n > 1) {
                EXPECT_NE(own.substr(own.size() - 10), u".druv-undo") << n;
            }
        }
        EXPECT_EQ(druv::JournalNameFor(target.c_str(), 1), druv::JournalPathFor(target.c_str()));
        EXPECT_NE(druv::SpareJournalPathFor(target.c_str()),
                  druv::JournalPathFor((target + u".2").c_str()));
    }
    // The accented name passes 255 bytes with the suffix (244 + 4 + 10) though not 255 units.
    EXPECT_LT(accented.size() + 14, druv::kMaxNameUnits);
#ifndef _WIN32
    EXPECT_NE(druv::JournalPathFor((accented + u".img").c_str()), accented + u".img.druv-undo");
#endif
    for (const char16_t* name : {u"a.druv-undo~", u"a.druv-undo~x2", u"a.druv-undo2", u"~2"})
        EXPECT_FALSE(druv::IsJournalName(name)) << Utf16ToUtf8(name);
}

}  // namespace
