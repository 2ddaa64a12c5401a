// What an earlier run left, what others planted and what moves during a run, as rows over a file
// system held in memory: each row says what the look or the apply finds and does, and what
// stands on the disk afterwards, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/file_effects.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_writer.h"
#include "platform/utf16.h"
#include "tests/memory_file.h"
#include "tests/memory_files.h"
#include "tests/patch_builder.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

using Disk = std::map<std::u16string, Bytes>;

const std::u16string kTarget = u"\\d\\t.img";
const std::u16string kJournal = druv::JournalPathFor(kTarget.c_str());
const std::u16string kSpare = druv::SpareJournalPathFor(kTarget.c_str());
const std::u16string kPatch = u"\\dl\\update.druv";
const std::u16string kOther = u"\\o\\other.bin";
const std::u16string kKept = u"\\k\\t.undo";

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
        MemoryFile a(Original);
        MemoryFile b(Patched);
        MemoryFile out;
        druv::WriteOptions options;
        options.WithTrailer = trailer;
        druv::WriteStats stats;
        EXPECT_EQ(druv::WritePatch(a, b, out, options, &stats).Status, druv::WriteStatus::kOk);
        return out.Data;
    }
};

const Images& Files() {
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
    static Bytes Make(const Bytes& result) {
        MemoryFile a(Files().Original);
        MemoryFile b(result);
        MemoryFile out;
        druv::WriteOptions options;
        druv::WriteStats stats;
        EXPECT_EQ(druv::WritePatch(a, b, out, options, &stats).Status, druv::WriteStatus::kOk);
        return out.Data;
    }
};

const Later& Late() {
    static const Later later;
    return later;
}

Bytes PointerTo(const std::u16string& journal) {
    MemoryFile pointer;
    EXPECT_TRUE(druv::WriteJournalPointer(pointer, journal));
    return pointer.Data;
}

// `body` with a seal naming `target` (its id and creation time; none without one) after it.
Bytes Sealed(Bytes body, const CMemoryFiles::NodePtr& target, std::uint64_t created,
             druv::JournalMark mark = druv::JournalMark::kComplete, std::uint64_t reserved = 0,
             std::uint32_t resultCrc = 0) {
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

druv::ApplyOutcome RunApply(CFileEffects& files, const std::u16string& patch,
                            const std::u16string& journal, const char16_t* pointer,
                            bool noJournal) {
    druv::ApplyJob job;
    job.PatchPath = patch.c_str();
    job.TargetPath = kTarget.c_str();
    job.JournalPath = journal.c_str();
    job.PointerPath = pointer;
    job.KeepJournal = pointer != nullptr;
    job.NoJournal = noJournal;
    job.JournalDescription = druv::JournalDescriptionFor(kTarget.c_str());
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    return druv::ApplyPatch(files, job, {}, buffer.get());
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
druv::ApplyOutcome ApplyToTarget(CFileEffects& files, const std::u16string& patch,
                                 druv::ApplyEvents* answers, bool noJournal = false,
                                 bool checkCrc = false) {
    druv::ApplyJob job;
    job.PatchPath = patch.c_str();
    job.TargetPath = kTarget.c_str();
    job.NoJournal = noJournal;
    job.CheckCrc = checkCrc;
    job.JournalDescription = druv::JournalDescriptionFor(kTarget.c_str());
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    return druv::ApplyToTarget(files, job, answers, buffer.get());
}

// A run of the patch on the target ended by a kill once its journal is sealed, before the target
// changes: kept elsewhere with a pointer at the target's journal name, or beside the target.
void KilledRun(CMemoryFiles& disk, bool elsewhere) {
    CScriptedFiles seam(disk);
    seam.At(Effect::kResize, 1, [&] { disk.Kill(); });
    RunApply(seam, kPatch, elsewhere ? kKept : kJournal, elsewhere ? kJournal.c_str() : nullptr,
             false);
    ASSERT_TRUE(disk.IsKilled()) << "the run reached the target";
    disk.Restart();
}

// A shrinking run of the patch at kPatch ended by a kill at its cut, once every record is in and
// its journal is marked committed.
void CommittedRun(CMemoryFiles& disk) {
    disk.Put(kPatch, Late().ShrinkPatch);
    CScriptedFiles seam(disk);
    seam.At(Effect::kResize, 1, [&] { disk.Kill(); });
    RunApply(seam, kPatch, kJournal, nullptr, false);
    ASSERT_TRUE(disk.IsKilled()) << "the run reached the cut";
    disk.Restart();
}

// A run that keeps its journal at kKept, a pointer at the target's journal name, ended by a kill
// at its journal's first flush: the journal's body is whole, its seal never written.
void CutShortRun(CMemoryFiles& disk) {
    CScriptedFiles seam(disk);
    seam.At(Effect::kFlush, 2, [&] { disk.Kill(); });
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

struct Row {
    const char* What;
    bool KeepsCreation;
    std::function<void(CMemoryFiles& disk)> Setup;
    Act Action;
    druv::JournalState Found;
    // The apply's result; none when what the look found refuses the run (kLeftover).
    bool Runs;
    druv::ApplyStatus Status;
    druv::TargetAfter After;
    // Changes the disk as it was before the run into what must stand after it.
    std::function<void(Disk& disk)> Expect;
    // Staged during the run, through the seam.
    std::function<void(CScriptedFiles& seam, CMemoryFiles& disk)> Race = nullptr;
};

void Patched(Disk& d) {
    d[kTarget] = Files().Patched;
}

TEST(LeftoverTable, OnlyWhatIsProvenIsRemovedWrittenOrRenamed) {
    using S = druv::JournalState;
    using A = druv::ApplyStatus;
    using T = druv::TargetAfter;
    const auto pointerTo = [](const std::u16string& named) {
        return [named](CMemoryFiles& disk) { disk.Put(kJournal, PointerTo(named)); };
    };
    const Row rows[] = {
        {"a pointer naming an unrelated empty file, looked at", true,
         [](CMemoryFiles& disk) {
             disk.Put(kOther, {});
             disk.Put(kJournal, PointerTo(kOther));
         },
         Act::kVerify, S::kStalePointer, false, A::kOk, T::kUntouched, [](Disk&) {}},
        {"a pointer naming an unrelated empty file, applied", true,
         [](CMemoryFiles& disk) {
             disk.Put(kOther, {});
             disk.Put(kJournal, PointerTo(kOther));
         },
         Act::kApply, S::kStalePointer, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a pointer naming a patch without a trailer in another folder", true,
         [](CMemoryFiles& disk) {
             disk.Put(kOther, Files().Untrailered);
             disk.Put(kJournal, PointerTo(kOther));
         },
         Act::kApply, S::kStalePointer, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a pointer naming the patch being applied", true, pointerTo(kPatch), Act::kApply,
         S::kStalePointer, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a pointer naming the target", true, pointerTo(kTarget), Act::kApply, S::kStalePointer,
         true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a pointer to a sealed journal of this target, killed run", true,
         [](CMemoryFiles& disk) { KilledRun(disk, true); }, Act::kApply, S::kInterrupted, false,
         A::kOk, T::kUntouched, [](Disk&) {}},
        {"a hand-made seal with no creation time where files keep one", true,
         [](CMemoryFiles& disk) {
             disk.Put(u"\\d\\zz.druv-undo", Sealed(Files().Patch, disk.At(kTarget), 0));
         },
         Act::kApply, S::kNone, true, A::kOk, T::kUntouched, Patched},
        {"a seal with no creation time where files keep none (an earlier release's)", false,
         [](CMemoryFiles& disk) {
             disk.Put(u"\\d\\zz.druv-undo", Sealed(Files().Patch, disk.At(kTarget), 0));
         },
         Act::kApply, S::kInterrupted, false, A::kOk, T::kUntouched, [](Disk&) {}},
        {"a killed run's journal beside the target", true,
         [](CMemoryFiles& disk) { KilledRun(disk, false); }, Act::kApply, S::kInterrupted, false,
         A::kOk, T::kUntouched, [](Disk&) {}},
        {"a killed run, then a fresh copy of the original in place (a new file id)", true,
         [](CMemoryFiles& disk) {
             KilledRun(disk, false);
             disk.Replace(kTarget, Files().Original);
         },
         Act::kApply, S::kOtherFile, true, A::kOk, T::kUntouched, Patched},
        {"a fresh copy, looked at", true,
         [](CMemoryFiles& disk) {
             KilledRun(disk, false);
             disk.Replace(kTarget, Files().Original);
         },
         Act::kVerify, S::kOtherFile, false, A::kOk, T::kUntouched, [](Disk&) {}},
        {"a file moved onto the journal's name during the run", true,
         [](CMemoryFiles& disk) {
             disk.Put(kOther, {'k', 'e', 'e', 'p'});
         },
         Act::kApply, S::kNone, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d[kJournal] = d[kOther];
             d.erase(kOther);
             Patched(d);
         },
         [](CScriptedFiles& seam, CMemoryFiles& disk) {
             // Flushes: the journal's body, its seal, then the target.
             seam.At(Effect::kFlush, 3, [&disk] { disk.Move(kOther, kJournal); });
         }},
        {"no journal and a size the volume refuses before any write", true,
         [](CMemoryFiles& disk) { disk.Capacity = disk.Used() + 1000; }, Act::kNoUndo, S::kNone,
         true, A::kResizeFailed, T::kUntouched, [](Disk&) {}},
        {"a killed run's journal beside the target, restored first", true,
         [](CMemoryFiles& disk) { KilledRun(disk, false); }, Act::kYes, S::kInterrupted, true,
         A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a pointer to a killed run's journal elsewhere, restored first", true,
         [](CMemoryFiles& disk) { KilledRun(disk, true); }, Act::kYes, S::kInterrupted, true,
         A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             d.erase(kKept);
             Patched(d);
         }},
        {"a file moved onto the restored journal's name before its removal", true,
         [](CMemoryFiles& disk) {
             KilledRun(disk, false);
             disk.Put(kOther, {'k', 'e', 'e', 'p'});
         },
         Act::kYes, S::kInterrupted, true, A::kJournalNotRemoved, T::kUntouched,
         [](Disk& d) {
             d[kJournal] = d[kOther];
             d.erase(kOther);
         },
         [](CScriptedFiles& seam, CMemoryFiles& disk) {
             // The restore's one flush, of the target, before the journal goes.
             seam.At(Effect::kFlush, 1, [&disk] { disk.Move(kOther, kJournal); });
         }},
        {"a user's file at the journal's name, gone on without a journal", true,
         [](CMemoryFiles& disk) {
             disk.Put(kJournal, {'m', 'i', 'n', 'e'});
         },
         Act::kYes, S::kNotAJournal, true, A::kOk, T::kUntouched, Patched},
        {"a user's file at the journal's name", true,
         [](CMemoryFiles& disk) {
             disk.Put(kJournal, {'m', 'i', 'n', 'e'});
         },
         Act::kApply, S::kNotAJournal, false, A::kOk, T::kUntouched, [](Disk&) {}},
        // A growth of 2,000 bytes that the volume cannot give even without a journal: refused
        // as the resize would be, never offered.
        {"a journal and a size the volume refuses: refused as the resize, before any write",
         true, [](CMemoryFiles& disk) { disk.Capacity = disk.Used() + 1000; }, Act::kYes,
         S::kNone, true, A::kResizeFailed, T::kUntouched, [](Disk&) {}},
        {"room for the growth, not for the journal: no room, before any write", true,
         [](CMemoryFiles& disk) { disk.Capacity = disk.Used() + 2000 + 100; }, Act::kApply,
         S::kNone, true, A::kNoRoom, T::kUntouched, [](Disk&) {}},
        {"a growth that fits beside a small journal, the patch itself larger than the room", true,
         [](CMemoryFiles& disk) {
             disk.Put(kPatch, Late().AppendPatch);
             disk.Capacity = disk.Used() + 2000 + 400;
         },
         Act::kApply, S::kNone, true, A::kOk, T::kUntouched,
         [](Disk& d) { d[kTarget] = Late().Appended; }},
        {"a damaged patch on a volume without room for its stream: named as damaged", true,
         [](CMemoryFiles& disk) {
             Bytes damaged = Late().AppendPatch;
             damaged[damaged.size() / 2] ^= 0xFF;
             disk.Put(kPatch, damaged);
             disk.Capacity = disk.Used() + 2000 + 400;
         },
         Act::kApply, S::kNone, true, A::kDamagedTrailer, T::kUntouched, [](Disk&) {}},
        // What a committed run left can do something only for the target it left.
        {"a committed run, looked at", true, CommittedRun, Act::kVerify, S::kCommitted, false,
         A::kOk, T::kUntouched, [](Disk&) {}},
        {"a committed run, finished, then found already patched", true, CommittedRun,
         Act::kApply, S::kCommitted, true, A::kDeclined, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             d[kTarget] = Late().Shrunk;
         }},
        {"a committed run, then the original put back in place (the same id), looked at", true,
         [](CMemoryFiles& disk) {
             CommittedRun(disk);
             disk.At(kTarget)->Data = Files().Original;
         },
         Act::kVerify, S::kSpent, false, A::kOk, T::kUntouched, [](Disk&) {}},
        {"a committed run, then the original put back in place: patched as any original", true,
         [](CMemoryFiles& disk) {
             CommittedRun(disk);
             disk.At(kTarget)->Data = Files().Original;
         },
         Act::kApply, S::kSpent, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             d[kTarget] = Late().Shrunk;
         }},
        {"a committed run, then the target replaced (a new id)", true,
         [](CMemoryFiles& disk) {
             CommittedRun(disk);
             disk.Replace(kTarget, Files().Original);
         },
         Act::kApply, S::kSpent, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             d[kTarget] = Late().Shrunk;
         }},
        {"a committed run, then the target truncated: the CRC32 check speaks", true,
         [](CMemoryFiles& disk) {
             CommittedRun(disk);
             disk.At(kTarget)->Data.resize(1000);
         },
         Act::kApply, S::kSpent, true, A::kDeclined, T::kUntouched,
         [](Disk& d) { d.erase(kJournal); }},
        {"a committed run, then the target grown", true,
         [](CMemoryFiles& disk) {
             CommittedRun(disk);
             disk.At(kTarget)->Data.resize(9000, 1);
         },
         Act::kApply, S::kSpent, true, A::kDeclined, T::kUntouched,
         [](Disk& d) { d.erase(kJournal); }},
        {"a hand-made committed seal with no file id at the journal's name", true,
         [](CMemoryFiles& disk) {
             disk.Put(kJournal, Sealed(Files().Patch, nullptr, 0, druv::JournalMark::kCommitted,
                                       1000));
         },
         Act::kApply, S::kSpent, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a hand-made committed seal with no file id and a result CRC32, cutting to 0", true,
         [](CMemoryFiles& disk) {
             disk.Put(kJournal, Sealed(Files().Patch, nullptr, 0, druv::JournalMark::kCommitted,
                                       0, 0x12345678));
         },
         Act::kApply, S::kSpent, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
        {"a hand-made committed seal naming the target under another journal name", true,
         [](CMemoryFiles& disk) {
             const auto target = disk.At(kTarget);
             disk.Put(u"\\d\\zz.druv-undo",
                      Sealed(Files().Patch, target, target->Created,
                             druv::JournalMark::kCommitted, 1u << 30, 0x12345678));
         },
         Act::kApply, S::kNone, true, A::kOk, T::kUntouched, Patched},
        // A new file at the target's name that got the old one's id, where files keep no
        // creation time: the journal's probe tells it apart, and nothing restores over it.
        {"a killed run, then a new file with the old id at the name, restore answered yes", false,
         [](CMemoryFiles& disk) {
             disk.Put(kPatch, Late().GrowPatch);
             KilledRun(disk, false);
             disk.At(kTarget)->Data = RandomBytes(7000, 5);
         },
         Act::kYes, S::kOtherFile, true, A::kDeclined, T::kUntouched, [](Disk&) {}},
        {"a killed run whose target is unchanged, restored first as proven", false,
         [](CMemoryFiles& disk) {
             disk.Put(kPatch, Late().GrowPatch);
             KilledRun(disk, false);
         },
         Act::kYes, S::kInterrupted, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             d[kTarget] = Late().Grown;
         }},
        // The spare names: never another file's own journal name, never run out.
        {"a fresh copy, and the first spare name taken", true,
         [](CMemoryFiles& disk) {
             KilledRun(disk, false);
             disk.Replace(kTarget, Files().Original);
             disk.Put(kSpare, {'m', 'i', 'n', 'e'});
             disk.Put(u"\\d\\t.img.2", {'t', 'w', 'o'});
         },
         Act::kApply, S::kOtherFile, true, A::kOk, T::kUntouched, Patched,
         [](CScriptedFiles& seam, CMemoryFiles& disk) {
             // The journal's body is flushed at the third spare name.
             seam.At(Effect::kFlush, 1, [&disk] {
                 const std::u16string third = druv::JournalNameFor(kTarget.c_str(), 3);
                 EXPECT_NE(disk.At(third), nullptr) << "the journal is at the third name";
             });
         }},
        // A run that kept its journal elsewhere, killed before the seal: the pointer goes, the
        // journal cut short stays (named with the command that removes it).
        {"a journal kept elsewhere cut short before its seal", true, CutShortRun, Act::kApply,
         S::kStalePointer, true, A::kOk, T::kUntouched,
         [](Disk& d) {
             d.erase(kJournal);
             Patched(d);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CMemoryFiles disk(row.KeepsCreation);
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Files().Patch);
        row.Setup(disk);
        Disk expected = disk.Snapshot();
        row.Expect(expected);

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
            } else {
                EXPECT_EQ(out.Left.State, row.Found);
            }
        }
        EXPECT_EQ(ran, row.Runs);
        const Disk after = disk.Snapshot();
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
        MemoryFile a(shape.Original);
        MemoryFile b(shape.Patched);
        MemoryFile patch;
        druv::WriteOptions options;
        druv::WriteStats stats;
        ASSERT_EQ(druv::WritePatch(a, b, patch, options, &stats).Status, druv::WriteStatus::kOk);
        int counts[static_cast<int>(Effect::kCount)] = {};
        {
            CMemoryFiles disk;
            disk.Put(kTarget, shape.Original);
            disk.Put(kPatch, patch.Data);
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
                disk.Put(kPatch, patch.Data);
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
                const Disk expected = {{kTarget, shape.Patched}, {kPatch, patch.Data}};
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
    int journalOpen = 0;  // the run's last open is its journal's
    {
        CMemoryFiles dry;
        dry.Put(kTarget, Files().Original);
        dry.Put(kPatch, Files().Patch);
        CScriptedFiles seam(dry);
        ASSERT_EQ(ApplyToTarget(seam, kPatch, nullptr).Status, druv::ApplyStatus::kOk);
        journalOpen = seam.Calls(Effect::kOpen);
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
        seam.At(Effect::kOpen, journalOpen, [&disk, &planted] { disk.Put(kJournal, planted); });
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
        seam.At(Effect::kResize, 1, [&] { armedAtFirstChange.push_back(disk.Armed); });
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
        bool NoJournal;
        std::u16string Own, Journal, Pointer;
    } rows[] = {
        {"beside", Mode::kBeside, nullptr, nullptr, false, own, own, u""},
        {"beside, spelt by the caller", Mode::kBeside, spelt.c_str(), nullptr, false, spelt, spelt,
         u""},
        {"elsewhere", Mode::kElsewhere, kKept.c_str(), nullptr, false, own, kKept, own},
        {"elsewhere, the pointer spelt by the caller", Mode::kElsewhere, kKept.c_str(),
         spelt.c_str(), false, spelt, kKept, spelt},
        {"none", Mode::kNone, nullptr, nullptr, false, own, u"", u""},
        {"none, as NoJournal says", Mode::kBeside, nullptr, nullptr, true, own, u"", u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.What);
        druv::ApplyJob job;
        job.TargetPath = kTarget.c_str();
        job.Journal = row.Where;
        job.JournalPath = row.JournalPath;
        job.PointerPath = row.PointerPath;
        job.NoJournal = row.NoJournal;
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
    int writes = 0;
    {
        CMemoryFiles dry;
        dry.Put(kTarget, Files().Original);
        dry.Put(kPatch, Late().GrowPatch);
        CScriptedFiles seam(dry);
        ASSERT_EQ(RunApply(seam, kPatch, kJournal, nullptr, false).Status, druv::ApplyStatus::kOk);
        writes = seam.Calls(Effect::kWrite);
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
        Effect Kind;
        int Call;
        bool Written;
    } const cases[] = {
        {"killed at the first resize", Effect::kResize, 1, false},
        {"killed at the finished mark, after the last record", Effect::kWrite, writes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        CMemoryFiles disk;
        disk.Put(kTarget, Files().Original);
        disk.Put(kPatch, Late().GrowPatch);
        {
            CScriptedFiles seam(disk);
            seam.At(c.Kind, c.Call, [&disk] { disk.Kill(); });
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
