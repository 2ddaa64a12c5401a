// The leftover rows: what an earlier run left, what others planted and what moves during a run,
// over a file system held in memory; each row says what the look finds, what the engine's apply
// does and leaves on the disk, and what the tool says of it. The engine's table
// (leftover_table_test.cpp) and the tool's (druv_tool_test.cpp) run the same rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file/file_effects.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_writer.h"
#include "platform/utf16.h"
#include "tests/memory_file.h"
#include "tests/memory_files.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"
#include "tool/cli.h"

namespace leftovers {

using Disk = std::map<std::u16string, Bytes>;

inline const std::u16string kTarget = u"\\d\\t.img";
inline const std::u16string kJournal = druv::JournalPathFor(kTarget.c_str());
inline const std::u16string kSpare = druv::SpareJournalPathFor(kTarget.c_str());
inline const std::u16string kPatch = u"\\dl\\update.druv";
inline const std::u16string kOther = u"\\o\\other.bin";
inline const std::u16string kKept = u"\\k\\t.undo";

struct Images {
    Bytes Original = RandomBytes(5000, 31);
    Bytes Patched = [this] {
        Bytes b = Original;
        b.resize(7000, 0x5A);
        for (std::size_t i = 0; i < b.size(); i += 211) b[i] ^= 0xFF;
        return b;
    }();
    Bytes Patch = Make(true);
    Bytes Untrailered = Make(false);

    Bytes Make(bool trailer) const {
        druv::WriteOptions options;
        options.WithTrailer = trailer;
        return PatchBytes(Original, Patched, options);
    }
};

inline const Images& Files() {
    static const Images images;
    return images;
}

// Patches of the same original that leave its first 1,200 bytes alone, so that a journal's seal
// probes them: one grows it, one shrinks it (cut after a committed mark), one only appends.
struct Later {
    Bytes Grown = Changed(7000);
    Bytes Shrunk = Changed(3000);
    Bytes Appended = [] {
        Bytes b = Files().Original;
        const Bytes more = RandomBytes(2000, 77);
        b.insert(b.end(), more.begin(), more.end());
        return b;
    }();
    Bytes GrowPatch = Make(Grown);
    Bytes ShrinkPatch = Make(Shrunk);
    Bytes AppendPatch = Make(Appended);

    static Bytes Changed(std::size_t size) {
        Bytes b = Files().Original;
        b.resize(size, 0x33);
        for (std::size_t i = 1200; i < b.size(); i += 157) b[i] ^= 0x3C;
        return b;
    }
    static Bytes Make(const Bytes& result) { return PatchBytes(Files().Original, result); }
};

inline const Later& Late() {
    static const Later later;
    return later;
}

inline Bytes PointerTo(const std::u16string& journal) {
    MemoryFile pointer;
    EXPECT_TRUE(druv::WriteJournalPointer(pointer, journal));
    return pointer.Data;
}

// `body` with a seal naming `target` (its id and creation time; none without one) after it.
inline Bytes Sealed(Bytes body, const CMemoryFiles::NodePtr& target, std::uint64_t created,
                    druv::JournalMark mark = druv::JournalMark::kComplete,
                    std::uint64_t reserved = 0, std::uint32_t resultCrc = 0) {
    druv::JournalSeal seal;
    seal.Mark = mark;
    seal.OriginalSize = Files().Original.size();
    seal.ReservedSize = reserved;
    seal.PatchedCrc32 = resultCrc;
    seal.HasTarget = target != nullptr;
    if (target) seal.Target = target->Id;
    seal.TargetCreated = created;
    seal.BodySize = body.size();
    MemoryFile file(std::move(body));
    EXPECT_TRUE(druv::WriteJournalSeal(file, seal, true));
    return file.Data;
}

inline druv::ApplyOutcome RunApply(CFileEffects& files, const std::u16string& patch,
                                   const std::u16string& journal, const char16_t* pointer,
                                   bool noJournal) {
    druv::ApplyJob job;
    job.PatchPath = patch.c_str();
    job.TargetPath = kTarget.c_str();
    job.JournalPath = journal.c_str();
    job.PointerPath = pointer;
    job.KeepJournal = pointer != nullptr;
    if (noJournal) job.Journal = druv::JournalMode::kNone;
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    return druv::Apply(files, job, {}, buffer.get());
}

// The caller's answers, as the tool gives them (no to every question) or the program's user might.
struct Answers final : druv::ApplyEvents {
    bool Restore = false;
    bool WithoutJournal = false;
    bool RestoreFirst(const druv::FoundJournal&) override {
        ++Asked;
        return Restore;
    }
    bool GoOnWithoutJournal(const druv::JournalVerdict&) override { return WithoutJournal; }
    int Asked = 0;
};

// The whole story of the patch on the target, as a front end starts it.
inline druv::ApplyOutcome ApplyToTarget(CFileEffects& files, const std::u16string& patch,
                                        druv::ApplyEvents* answers, bool noJournal = false,
                                        bool checkCrc = false) {
    druv::ApplyJob job;
    job.PatchPath = patch.c_str();
    job.TargetPath = kTarget.c_str();
    if (noJournal) job.Journal = druv::JournalMode::kNone;
    job.CheckCrc = checkCrc;
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    job.Earlier = druv::Leftovers::kRecover;
    return druv::Apply(files, job, answers, buffer.get());
}

// A run of the patch on the target ended by a kill once its journal is sealed, before the target
// changes: kept elsewhere with a pointer at the target's journal name, or beside the target.
inline void KilledRun(CMemoryFiles& disk, bool elsewhere) {
    CScriptedFiles seam(disk);
    seam.At(CallOn(Effect::kResize, kTarget), [&] { disk.Kill(); });
    RunApply(seam, kPatch, elsewhere ? kKept : kJournal, elsewhere ? kJournal.c_str() : nullptr,
             false);
    ASSERT_TRUE(disk.IsKilled()) << "the run reached the target";
    disk.Restart();
}

// A shrinking run of the patch at kPatch ended by a kill at its cut, once every record is in and
// its journal is marked committed.
inline void CommittedRun(CMemoryFiles& disk) {
    disk.Put(kPatch, Late().ShrinkPatch);
    CScriptedFiles seam(disk);
    seam.At(CallOn(Effect::kResize, kTarget), [&] { disk.Kill(); });
    RunApply(seam, kPatch, kJournal, nullptr, false);
    ASSERT_TRUE(disk.IsKilled()) << "the run reached the cut";
    disk.Restart();
}

// A run that keeps its journal at kKept, a pointer at the target's journal name, ended by a kill
// at its journal's first flush: the journal's body is whole, its seal never written.
inline void CutShortRun(CMemoryFiles& disk) {
    CScriptedFiles seam(disk);
    seam.At(CallOn(Effect::kFlush, kKept), [&] { disk.Kill(); });
    RunApply(seam, kPatch, kKept, kJournal.c_str(), false);
    ASSERT_TRUE(disk.IsKilled());
    disk.Restart();
}

enum class Act {
    kVerify,  // only looks: what verify does
    kApply,   // the whole story, every question answered no, as the tool does
    kNoUndo,  // the same, without a journal
    kYes,     // the whole story, every question answered yes, as the program's user may
};

// One row. Fields left out: the apply runs, as the tool does (every question answered no), on a
// disk where nothing else is, and changes nothing but what Expect says.
struct Row {
    const char* What;
    std::function<void(CMemoryFiles& disk)> Setup;
    Act Action = Act::kApply;
    druv::JournalState Found = druv::JournalState::kNone;  // what the look finds
    // The apply's result is had; false when what the look found refuses the run (kLeftover).
    bool Runs = true;
    druv::ApplyStatus Status = druv::ApplyStatus::kOk;
    druv::TargetAfter After = druv::TargetAfter::kUntouched;
    // What the run says became of its journal, where the row pins it.
    std::optional<druv::JournalFate> Journal = std::nullopt;
    // Changes the disk as it was before the run into what must stand after it; none: no change.
    std::function<void(std::map<std::u16string, Bytes>& disk)> Expect = nullptr;
    // Staged during the run, through the seam.
    std::function<void(CScriptedFiles& seam, CMemoryFiles& disk)> Race = nullptr;
    bool KeepsCreation = true;  // the files get creation times
    // What the tool says: its exit code, and a line it prints on its error stream ("" when it
    // prints none there); for a look (kVerify), the note verify prints of it. None where the tool
    // makes no such run (a yes to a question).
    int ToolExit = cli::kExitOk;
    const char* ToolSays = nullptr;
    // Words the tool must not print for it: a promise or a command the row's disk proves false.
    const char* ToolNever = nullptr;
};

inline void Patched(Disk& d) {
    d[kTarget] = Files().Patched;
}
inline void JournalGoneAndPatched(Disk& d) {
    d.erase(kJournal);
    Patched(d);
}
// A pointer at the target's journal name naming `named`.
inline std::function<void(CMemoryFiles&)> PointerAt(const std::u16string& named) {
    return [named](CMemoryFiles& disk) { disk.Put(kJournal, PointerTo(named)); };
}

inline const std::vector<Row>& Rows() {
    using S = druv::JournalState;
    using A = druv::ApplyStatus;
    static const std::vector<Row> rows = {
        {.What = "a pointer naming an unrelated empty file, looked at",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kOther, {});
                 disk.Put(kJournal, PointerTo(kOther));
             },
         .Action = Act::kVerify,
         .Found = S::kStalePointer,
         .Runs = false,
         .ToolSays = "is the pointer to \\o\\other.bin left by an earlier apply, which restores "
                     "nothing; the next apply removes it; \\o\\other.bin is an empty file, not "
                     "proven to be a journal (a run stopped right after making its journal leaves "
                     "one, and so may anyone); it is left alone",
         .ToolNever = "rm"},
        {.What = "a pointer naming an unrelated empty file, applied",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kOther, {});
                 disk.Put(kJournal, PointerTo(kOther));
             },
         .Found = S::kStalePointer,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the pointer to \\o\\other.bin left by an earlier apply, which "
                     "restores nothing; \\o\\other.bin is an empty file, not proven to be a "
                     "journal (a run stopped right after making its journal leaves one, and so may "
                     "anyone); it is left alone",
         .ToolNever = "rm"},
        {.What = "a pointer naming a patch without a trailer in another folder",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kOther, Files().Untrailered);
                 disk.Put(kJournal, PointerTo(kOther));
             },
         .Found = S::kStalePointer,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the pointer to \\o\\other.bin left by an earlier apply"},
        {.What = "a pointer naming the patch being applied",
         .Setup = PointerAt(kPatch),
         .Found = S::kStalePointer,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the pointer to \\dl\\update.druv left by an earlier apply"},
        {.What = "a pointer naming the target",
         .Setup = PointerAt(kTarget),
         .Found = S::kStalePointer,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the pointer to \\d\\t.img left by an earlier apply"},
        {.What = "a pointer to a sealed journal of this target, killed run",
         .Setup = [](CMemoryFiles& disk) { KilledRun(disk, true); },
         .Found = S::kInterrupted,
         .Runs = false,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "an apply that did not finish left its journal \\k\\t.undo; restore the "
                     "original with: druv apply "},
        {.What = "a hand-made seal with no creation time where files keep one",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(u"\\d\\zz.druv-undo", Sealed(Files().Patch, disk.At(kTarget), 0));
             },
         .Expect = Patched,
         .ToolSays = ""},
        {.What = "a seal with no creation time where files keep none (an earlier release's)",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(u"\\d\\zz.druv-undo", Sealed(Files().Patch, disk.At(kTarget), 0));
             },
         .Found = S::kInterrupted,
         .Runs = false,
         .KeepsCreation = false,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "an apply that did not finish left its journal \\d\\zz.druv-undo; restore the "
                     "original with: druv apply "},
        {.What = "a killed run's journal beside the target",
         .Setup = [](CMemoryFiles& disk) { KilledRun(disk, false); },
         .Found = S::kInterrupted,
         .Runs = false,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "an apply that did not finish left its journal \\d\\t.img.druv-undo; restore "
                     "the original with: druv apply "},
        {.What = "a killed run, then a fresh copy of the original in place (a new file id)",
         .Setup =
             [](CMemoryFiles& disk) {
                 KilledRun(disk, false);
                 disk.Replace(kTarget, Files().Original);
             },
         .Found = S::kOtherFile,
         .Expect = Patched,
         .ToolSays =
             "holds the journal of an apply to another file, not this one; it is left alone"},
        {.What = "a fresh copy, looked at",
         .Setup =
             [](CMemoryFiles& disk) {
                 KilledRun(disk, false);
                 disk.Replace(kTarget, Files().Original);
             },
         .Action = Act::kVerify,
         .Found = S::kOtherFile,
         .Runs = false,
         .ToolSays =
             "holds the journal of an apply to another file, not this one; it is left alone"},
        {.What = "a file moved onto the journal's name during the run",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kOther, {'k', 'e', 'e', 'p'});
             },
         .Journal = druv::JournalFate::kDisplaced,
         .Expect =
             [](Disk& d) {
                 d[kJournal] = d[kOther];
                 d.erase(kOther);
                 Patched(d);
             },
         .Race =
             [](CScriptedFiles& seam, CMemoryFiles& disk) {
                 seam.At(CallOn(Effect::kFlush, kTarget), [&disk] { disk.Move(kOther, kJournal); });
             },
         .ToolSays = "\\d\\t.img: its journal is no longer at \\d\\t.img.druv-undo (moved or "
                     "removed meanwhile, or another file put there); what is at that name now is "
                     "not druv's and is left alone",
         .ToolNever = "removes it"},
        {.What = "no journal and a size the volume refuses before any write",
         .Setup = [](CMemoryFiles& disk) { disk.Capacity = disk.Used() + 1000; },
         .Action = Act::kNoUndo,
         .Status = A::kResizeFailed,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "cannot be given its new size"},
        {.What = "a killed run's journal beside the target, restored first",
         .Setup = [](CMemoryFiles& disk) { KilledRun(disk, false); },
         .Action = Act::kYes,
         .Found = S::kInterrupted,
         .Expect = JournalGoneAndPatched},
        {.What = "a pointer to a killed run's journal elsewhere, restored first",
         .Setup = [](CMemoryFiles& disk) { KilledRun(disk, true); },
         .Action = Act::kYes,
         .Found = S::kInterrupted,
         .Expect =
             [](Disk& d) {
                 d.erase(kJournal);
                 d.erase(kKept);
                 Patched(d);
             }},
        {.What = "a file moved onto the restored journal's name before its removal",
         .Setup =
             [](CMemoryFiles& disk) {
                 KilledRun(disk, false);
                 disk.Put(kOther, {'k', 'e', 'e', 'p'});
             },
         .Action = Act::kYes,
         .Found = S::kInterrupted,
         .Status = A::kJournalNotRemoved,
         .Journal = druv::JournalFate::kDisplaced,
         .Expect =
             [](Disk& d) {
                 d[kJournal] = d[kOther];
                 d.erase(kOther);
             },
         .Race =
             [](CScriptedFiles& seam, CMemoryFiles& disk) {
                 // The restore's flush of the target, before the journal goes.
                 seam.At(CallOn(Effect::kFlush, kTarget), [&disk] { disk.Move(kOther, kJournal); });
             }},
        {.What = "a user's file at the journal's name, gone on without a journal",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kJournal, {'m', 'i', 'n', 'e'});
             },
         .Action = Act::kYes,
         .Found = S::kNotAJournal,
         .Expect = Patched},
        // An empty file at the journal's name is what a run killed right after making it leaves.
        {.What = "an empty file at the journal's name",
         .Setup = [](CMemoryFiles& disk) { disk.Put(kJournal, {}); },
         .Found = S::kIncomplete,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the incomplete journal"},
        {.What = "a user's file at the journal's name",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kJournal, {'m', 'i', 'n', 'e'});
             },
         .Found = S::kNotAJournal,
         .Runs = false,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "is a file that is not a journal; it is left alone"},
        // A growth of 2,000 bytes that the volume cannot give even without a journal: refused
        // as the resize would be, never offered.
        {.What = "a journal and a size the volume refuses: refused as the resize, before any write",
         .Setup = [](CMemoryFiles& disk) { disk.Capacity = disk.Used() + 1000; },
         .Action = Act::kYes,
         .Status = A::kResizeFailed},
        {.What = "room for the growth, not for the journal: no room, before any write",
         .Setup = [](CMemoryFiles& disk) { disk.Capacity = disk.Used() + 2000 + 100; },
         .Status = A::kNoRoom,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "the undo journal needs 2,499 bytes, 2,100 are free on its volume"},
        {.What = "a growth that fits beside a small journal, the patch itself larger than the room",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kPatch, Late().AppendPatch);
                 disk.Capacity = disk.Used() + 2000 + 400;
             },
         .Expect = [](Disk& d) { d[kTarget] = Late().Appended; },
         .ToolSays = ""},
        {.What = "a damaged patch on a volume without room for its stream: named as damaged",
         .Setup =
             [](CMemoryFiles& disk) {
                 Bytes damaged = Late().AppendPatch;
                 damaged[damaged.size() / 2] ^= 0xFF;
                 disk.Put(kPatch, damaged);
                 disk.Capacity = disk.Used() + 2000 + 400;
             },
         .Status = A::kDamagedTrailer,
         .ToolExit = cli::kExitFailed,
         .ToolSays = "the patch is damaged: its trailer does not match it; target left untouched"},
        // What a committed run left can do something only for the target it left.
        {.What = "a committed run, looked at",
         .Setup = CommittedRun,
         .Action = Act::kVerify,
         .Found = S::kCommitted,
         .Runs = false,
         .ToolSays = "stopped before cutting it to 3,000 bytes; its journal \\d\\t.img.druv-undo "
                     "restores nothing, and the next druv apply of the target finishes it"},
        {.What = "a committed run, finished, then found already patched",
         .Setup = CommittedRun,
         .Found = S::kCommitted,
         .Status = A::kDeclined,
         .Expect =
             [](Disk& d) {
                 d.erase(kJournal);
                 d[kTarget] = Late().Shrunk;
             },
         .ToolExit = cli::kExitPatched,
         .ToolSays =
             "finished an earlier apply that had written the whole patch: cut to 3,000 bytes"},
        {.What = "a committed run, then the original put back in place (the same id), looked at",
         .Setup =
             [](CMemoryFiles& disk) {
                 CommittedRun(disk);
                 disk.At(kTarget)->Data = Files().Original;
             },
         .Action = Act::kVerify,
         .Found = S::kSpent,
         .Runs = false,
         .ToolSays = "is the journal of an apply that wrote the whole patch, which can do nothing "
                     "for the target as it is now (put back, replaced or resized since); the next "
                     "apply removes it"},
        {.What = "a committed run, then the original put back in place: patched as any original",
         .Setup =
             [](CMemoryFiles& disk) {
                 CommittedRun(disk);
                 disk.At(kTarget)->Data = Files().Original;
             },
         .Found = S::kSpent,
         .Expect =
             [](Disk& d) {
                 d.erase(kJournal);
                 d[kTarget] = Late().Shrunk;
             },
         .ToolSays = "removed the journal of an apply that wrote the whole patch"},
        {.What = "a committed run, then the target replaced (a new id)",
         .Setup =
             [](CMemoryFiles& disk) {
                 CommittedRun(disk);
                 disk.Replace(kTarget, Files().Original);
             },
         .Found = S::kSpent,
         .Expect =
             [](Disk& d) {
                 d.erase(kJournal);
                 d[kTarget] = Late().Shrunk;
             },
         .ToolSays = "removed the journal of an apply that wrote the whole patch"},
        {.What = "a committed run, then the target truncated: the CRC32 check speaks",
         .Setup =
             [](CMemoryFiles& disk) {
                 CommittedRun(disk);
                 disk.At(kTarget)->Data.resize(1000);
             },
         .Found = S::kSpent,
         .Status = A::kDeclined,
         .Expect = [](Disk& d) { d.erase(kJournal); },
         .ToolExit = cli::kExitCrcMismatch,
         .ToolSays = "the patch expects 893B7EAD; target left untouched"},
        {.What = "a committed run, then the target grown",
         .Setup =
             [](CMemoryFiles& disk) {
                 CommittedRun(disk);
                 disk.At(kTarget)->Data.resize(9000, 1);
             },
         .Found = S::kSpent,
         .Status = A::kDeclined,
         .Expect = [](Disk& d) { d.erase(kJournal); },
         .ToolExit = cli::kExitCrcMismatch,
         .ToolSays = "the patch expects 893B7EAD; target left untouched"},
        {.What = "a hand-made committed seal with no file id at the journal's name",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kJournal,
                          Sealed(Files().Patch, nullptr, 0, druv::JournalMark::kCommitted, 1000));
             },
         .Found = S::kSpent,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the journal of an apply that wrote the whole patch"},
        {.What = "a hand-made committed seal with no file id and a result CRC32, cutting to 0",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kJournal, Sealed(Files().Patch, nullptr, 0, druv::JournalMark::kCommitted,
                                           0, 0x12345678));
             },
         .Found = S::kSpent,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the journal of an apply that wrote the whole patch"},
        {.What = "a hand-made committed seal naming the target under another journal name",
         .Setup =
             [](CMemoryFiles& disk) {
                 const auto target = disk.At(kTarget);
                 disk.Put(u"\\d\\zz.druv-undo",
                          Sealed(Files().Patch, target, target->Created,
                                 druv::JournalMark::kCommitted, 1u << 30, 0x12345678));
             },
         .Expect = Patched,
         .ToolSays = ""},
        // A new file at the target's name that got the old one's id, where files keep no
        // creation time: the journal's probe tells it apart, and nothing restores over it.
        {.What = "a killed run, then a new file with the old id at the name, restore answered yes",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kPatch, Late().GrowPatch);
                 KilledRun(disk, false);
                 disk.At(kTarget)->Data = RandomBytes(7000, 5);
             },
         .Action = Act::kYes,
         .Found = S::kOtherFile,
         .Status = A::kDeclined,
         .KeepsCreation = false},
        {.What = "a killed run whose target is unchanged, restored first as proven",
         .Setup =
             [](CMemoryFiles& disk) {
                 disk.Put(kPatch, Late().GrowPatch);
                 KilledRun(disk, false);
             },
         .Action = Act::kYes,
         .Found = S::kInterrupted,
         .Expect =
             [](Disk& d) {
                 d.erase(kJournal);
                 d[kTarget] = Late().Grown;
             },
         .KeepsCreation = false},
        // The spare names: never another file's own journal name, never run out.
        {.What = "a fresh copy, and the first spare name taken",
         .Setup =
             [](CMemoryFiles& disk) {
                 KilledRun(disk, false);
                 disk.Replace(kTarget, Files().Original);
                 disk.Put(kSpare, {'m', 'i', 'n', 'e'});
                 disk.Put(u"\\d\\t.img.2", {'t', 'w', 'o'});
             },
         .Found = S::kOtherFile,
         .Expect = Patched,
         .Race =
             [](CScriptedFiles& seam, CMemoryFiles& disk) {
                 // The journal, sealed before the target grows, is at the third spare name.
                 seam.At(CallOn(Effect::kResize, kTarget), [&disk] {
                     const std::u16string third = druv::JournalNameFor(kTarget.c_str(), 3);
                     EXPECT_NE(disk.At(third), nullptr) << "the journal is at the third name";
                 });
             },
         .ToolSays = "this apply keeps its journal at \\d\\t.img.druv-undo~3"},
        // A run that kept its journal elsewhere, killed before the seal: the pointer goes, the
        // journal cut short stays (named with the command that removes it).
        {.What = "a journal kept elsewhere cut short before its seal",
         .Setup = CutShortRun,
         .Found = S::kStalePointer,
         .Expect = JournalGoneAndPatched,
         .ToolSays = "removed the pointer to \\k\\t.undo left by an earlier apply, which restores "
                     "nothing; \\k\\t.undo is the start of a journal"},
    };
    return rows;
}

// The disk after a row's run against what the row expects: every file there byte for byte, and
// nothing else.
inline void ExpectDisk(const Disk& after, const Disk& expected) {
    EXPECT_EQ(after.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        const auto found = after.find(name);
        if (found == after.end()) {
            ADD_FAILURE() << Utf16ToUtf8(name) << " is gone";
        } else {
            EXPECT_TRUE(found->second == bytes) << Utf16ToUtf8(name) << " changed";
        }
    }
    for (const auto& [name, bytes] : after) {
        if (expected.find(name) == expected.end())
            ADD_FAILURE() << Utf16ToUtf8(name) << " was left behind";
    }
}

// The disk as a row sets it up: the target's original and the patch, then the row's own.
inline void Stage(CMemoryFiles& disk, const Row& row) {
    disk.Put(kTarget, Files().Original);
    disk.Put(kPatch, Files().Patch);
    row.Setup(disk);
}

}  // namespace leftovers
