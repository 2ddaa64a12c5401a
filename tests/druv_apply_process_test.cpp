// An apply as a process: killed part way its journal restores the original and a re-apply still
// patches; a second apply of the same target meanwhile is refused and the first one finishes.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "file/file_effects.h"
#include "patch/druv_apply.h"
#include "patch/druv_journal.h"
#include "patch/druv_patcher.h"
#include "patch/druv_writer.h"
#include "platform/interrupt.h"
#include "platform/utf16.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

struct Ran {
    int Code;
    std::string Output;  // stdout and stderr
};

class DruvApplyProcess : public ::testing::Test {
  protected:
    ScratchDir Dir;
    std::string Posix(const std::u16string& path) const {
        std::string out = Utf16ToUtf8(path);
        for (char& c : out) {
            if (c == '\\') c = '/';
        }
        return out;
    }
    std::u16string PatchPath = Dir.Path(u"p.druv");
    std::u16string TargetPath = Dir.Path(u"target.img");
    std::string Patch = Posix(PatchPath);
    std::string Target = Posix(TargetPath);
    std::string Journal = Posix(druv::JournalPathFor(TargetPath.c_str()));
    Bytes Original;
    Bytes Patched;

    // 8 MiB with one byte changed every 400: about 21,000 records.
    void SetUp() override {
        Original = RandomBytes(8 << 20, 21);
        Patched = Original;
        for (std::size_t i = 0; i < Patched.size(); i += 400) Patched[i] ^= 0x5A;
        druv::WriteStats stats;
        ASSERT_TRUE(WritePatchFile(PatchPath, Original, Patched, druv::WriteOptions{}, &stats));
        ASSERT_GT(stats.Records, 16384u);
        WriteFileBytes(TargetPath, Original);
    }

    // Runs druv with `args` to the end.
    static Ran Druv(const std::string& args) { return Run(std::string(DRUV_EXE) + " " + args); }
    // Runs a command line to the end.
    static Ran Run(const std::string& line) {
        const std::string command = line + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        Ran run{-1, ""};
        if (pipe == nullptr) return run;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            run.Output.append(buffer, n);
        const int status = ::pclose(pipe);
        run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // Runs `run` in a child process through a seam that first does `action` at the call `at`
    // picks; the child's wait status (-1 when it cannot be had).
    static int InChild(const Pick& at, const std::function<void()>& action,
                       const std::function<int(CFileEffects&)>& run) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            CScriptedFiles seam;
            seam.At(at, action);
            ::_exit(run(seam));
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid ? status : -1;
    }
    // The engine's apply of the patch to the target, as druv apply runs it.
    druv::ApplyOutcome ApplyThrough(CFileEffects& files, druv::ApplyJob job = {},
                                    druv::ApplyEvents* events = nullptr) const {
        job.PatchPath = PatchPath.c_str();
        job.TargetPath = TargetPath.c_str();
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        return druv::Apply(files, job, events, buffer.get());
    }

    // Starts an apply of the patch to the target in a child process (the engine's, as druv apply
    // runs it), which stops itself just before the target's write numbered `write` (from 1, the
    // records' writes); returns its process id once it has stopped (0 if it ended instead).
    pid_t StartStopped(int write, bool noJournal = false) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            CScriptedFiles seam;
            seam.At(CallOn(Effect::kWrite, TargetPath, write), [] { std::raise(SIGSTOP); });
            auto patcher = std::make_unique<CDruvPatcher>();
            patcher->Files = &seam;
            if (noJournal) patcher->Journal = druv::JournalMode::kNone;
            ::_exit(patcher->Apply(PatchPath.c_str(), TargetPath.c_str(), 0) != 0 ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return 0;
        return pid;
    }
};

TEST_F(DruvApplyProcess, AKilledApplyIsUndoneByItsJournalAndAppliesAgain) {
    for (int write : {2, 4, 7}) {
        SCOPED_TRACE(write);
        WriteFileBytes(TargetPath, Original);
        const pid_t pid = StartStopped(write);
        ASSERT_NE(pid, 0);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        const Bytes partly = ReadFileBytes(TargetPath);
        EXPECT_NE(partly, Original);
        EXPECT_NE(partly, Patched);
        // The next apply and verify point at the journal and say how to restore.
        const Ran again = Druv("apply " + Patch + " " + Target);
        EXPECT_EQ(again.Code, 1);
        EXPECT_NE(again.Output.find("druv apply '" + Journal + "' '" + Target + "'"),
                  std::string::npos)
            << again.Output;
        EXPECT_EQ(ReadFileBytes(TargetPath), partly) << "refused before any change";
        const Ran verify = Druv("verify " + Patch + " " + Target);
        EXPECT_EQ(verify.Code, 5) << verify.Output;
        EXPECT_NE(verify.Output.find("druv apply '" + Journal + "' '" + Target + "'"),
                  std::string::npos)
            << verify.Output;

        const Ran restore = Druv("apply " + Journal + " " + Target);
        ASSERT_EQ(restore.Code, 0) << restore.Output;
        EXPECT_EQ(ReadFileBytes(TargetPath), Original);
        EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));

        const Ran apply = Druv("apply " + Patch + " " + Target);
        ASSERT_EQ(apply.Code, 0) << apply.Output;
        EXPECT_EQ(ReadFileBytes(TargetPath), Patched);
        EXPECT_EQ(Druv("verify " + Patch + " " + Target).Code, 4);
    }
}

TEST_F(DruvApplyProcess, ASecondApplyMeanwhileIsRefusedAndTheFirstFinishes) {
    const pid_t first = StartStopped(2);
    ASSERT_NE(first, 0);
    const Ran second = Druv("apply " + Patch + " " + Target);
    EXPECT_EQ(second.Code, 1);
    EXPECT_NE(second.Output.find("in use by another process"), std::string::npos) << second.Output;
    ::kill(first, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFileBytes(TargetPath), Patched) << "the result of exactly one apply";
    EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
}

// A run without a journal holds only the target: Linux has no words for what refuses the next
// run (druv's own share modes), so the tool gives its own.
TEST_F(DruvApplyProcess, ATargetAnotherRunHoldsIsRefusedInTheToolsOwnWords) {
    const pid_t first = StartStopped(1, true);
    ASSERT_NE(first, 0);
    const Ran second = Druv("apply " + Patch + " " + Target);
    EXPECT_EQ(second.Code, 1);
    EXPECT_NE(second.Output.find("druv: " + Target +
                                 ": cannot be opened for writing: another druv run has it open; "
                                 "target left untouched\n"),
              std::string::npos)
        << second.Output;
    ::kill(first, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFileBytes(TargetPath), Patched) << "the result of exactly one apply";
}

// Killed at every phase of a run (through the file-effect seam, at the call that starts the
// phase): the next druv apply either finishes the job itself or prints the one command that puts
// the original back, and that command does it; either way the target ends as the original or the
// result, byte for byte, and the same apply then patches it.
TEST_F(DruvApplyProcess, AKillAtAnyPhaseLeadsToTheOriginalOrTheResult) {
    // The calls of one whole run, to name the middle and the last span write and the mark.
    CScriptedFiles dry;
    {
        WriteFileBytes(TargetPath, Original);
        auto patcher = std::make_unique<CDruvPatcher>();
        patcher->Files = &dry;
        patcher->CrcMismatch = [](void*) { return 0; };
        ASSERT_EQ(patcher->Apply(PatchPath.c_str(), TargetPath.c_str(), 0), 1);
    }
    const std::u16string journal = druv::JournalPathFor(TargetPath.c_str());
    const int spans = dry.Calls(Effect::kWrite, TargetPath);
    ASSERT_GT(spans, 3);
    // Its body, its seal, then its finished mark.
    const int journalWrites = dry.Calls(Effect::kWrite, journal);
    ASSERT_EQ(journalWrites, 3);
    struct Phase {
        const char* Name;
        Pick Kill;
    } const phases[] = {
        {"CRC32 pass", CallOn(Effect::kRead, TargetPath)},
        {"journal body", CallOn(Effect::kWrite, journal)},
        {"journal flush", CallOn(Effect::kFlush, journal)},
        {"seal", SizedOn(Effect::kWrite, journal, druv::kJournalSealSize)},
        {"resize", CallOn(Effect::kResize, TargetPath)},
        {"first span", CallOn(Effect::kWrite, TargetPath)},
        {"middle span", CallOn(Effect::kWrite, TargetPath, (spans + 1) / 2)},
        {"last span", CallOn(Effect::kWrite, TargetPath, spans)},
        {"final flush", CallOn(Effect::kFlush, TargetPath)},
        {"finished mark", CallOn(Effect::kWrite, journal, journalWrites)},
        {"journal removal", CallOn(Effect::kRemove, journal)},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.Name);
        WriteFileBytes(TargetPath, Original);
        const int status = InChild(
            phase.Kill, [] { std::raise(SIGKILL); },
            [this](CFileEffects& files) {
                auto patcher = std::make_unique<CDruvPatcher>();
                patcher->Files = &files;
                patcher->CrcMismatch = [](void*) { return 0; };
                patcher->Apply(PatchPath.c_str(), TargetPath.c_str(), 0);
                return 0;
            });
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed at that call";

        const Ran next = Druv("apply " + Patch + " " + Target);
        const std::string restore = "druv apply '" + Journal + "' '" + Target + "'";
        if (next.Code == 1) {
            ASSERT_NE(next.Output.find(restore), std::string::npos) << next.Output;
            ASSERT_EQ(Druv(restore.substr(5)).Code, 0);
            EXPECT_EQ(ReadFileBytes(TargetPath), Original);
            EXPECT_EQ(Druv("apply " + Patch + " " + Target).Code, 0);
        } else if (next.Code == 4) {
            // The run had finished: the target is the result, and says so.
            EXPECT_NE(next.Output.find("already patched"), std::string::npos) << next.Output;
            EXPECT_EQ(Druv("verify " + Patch + " " + Target).Code, 4);
        } else {
            EXPECT_EQ(next.Code, 0) << next.Output;
        }
        EXPECT_EQ(ReadFileBytes(TargetPath), Patched);
        EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
    }
}

// With its journal kept elsewhere (--undo FILE), a run leaves a pointer at the target's own
// journal name for as long as it may be needed: killed anywhere, the next apply or verify of the
// target finds that journal through it, and what it prints leads to the original or the result.
TEST_F(DruvApplyProcess, AJournalElsewhereIsFoundThroughItsPointer) {
    ASSERT_EQ(::mkdir(Posix(Dir.Path(u"keep")).c_str(), 0755), 0);
    const std::u16string keptPath = Dir.Path(u"keep\\t.undo");
    const std::string kept = Utf16ToUtf8(keptPath);  // as the pointer names it
    const std::u16string pointer = druv::JournalPathFor(TargetPath.c_str());
    struct Phase {
        const char* Name;
        Pick Kill;
        int NextCode;        // of the next plain apply
        const char* Prints;  // what that apply says first
    } const phases[] = {
        {"pointer", CallOn(Effect::kWrite, pointer), 0, "removed the incomplete journal"},
        // The journal made elsewhere, killed before its first byte, is an empty file: nothing
        // proves it druv's, so it is only named, with no command to remove it.
        {"journal body", CallOn(Effect::kWrite, keptPath), 2, "removed the pointer to "},
        {"resize", CallOn(Effect::kResize, TargetPath), 1,
         "restore the original with: druv apply "},
        {"final flush", CallOn(Effect::kFlush, TargetPath), 1,
         "restore the original with: druv apply "},
        {"pointer removal", CallOn(Effect::kRemove, pointer), 4, "removed the pointer to "},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.Name);
        WriteFileBytes(TargetPath, Original);
        const int status = InChild(
            phase.Kill, [] { std::raise(SIGKILL); },
            [&](CFileEffects& files) {
                druv::ApplyJob job;
                job.JournalPath = keptPath.c_str();
                job.PointerPath = pointer.c_str();
                job.KeepJournal = true;
                ApplyThrough(files, job);
                return 0;
            });
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed at that call";
        ASSERT_TRUE(FileExists(druv::JournalPathFor(TargetPath.c_str())));

        const std::string restore = "druv apply '" + kept + "' '" + Target + "'";
        if (phase.NextCode == 1) {
            const Ran verify = Druv("verify " + Patch + " " + Target);
            EXPECT_NE(verify.Output.find(restore), std::string::npos) << verify.Output;
        }
        const Ran next = Druv("apply " + Patch + " " + Target);
        ASSERT_EQ(next.Code, phase.NextCode == 2 ? 0 : phase.NextCode) << next.Output;
        ASSERT_NE(next.Output.find(phase.Prints), std::string::npos) << next.Output;
        if (phase.NextCode == 2) {
            const std::string named = kept + " is an empty file, not proven to be a journal";
            ASSERT_NE(next.Output.find(named), std::string::npos) << next.Output;
            EXPECT_EQ(next.Output.find("rm --"), std::string::npos) << next.Output;
            EXPECT_TRUE(FileExists(keptPath));
            // The user, having judged it, removes it.
            ASSERT_TRUE(std::filesystem::remove(Posix(keptPath)));
        }
        if (phase.NextCode == 1) {
            ASSERT_NE(next.Output.find(restore), std::string::npos) << next.Output;
            const Ran restored = Druv("apply '" + kept + "' " + Target);  // backslashes kept
            ASSERT_EQ(restored.Code, 0) << restored.Output;
            EXPECT_EQ(ReadFileBytes(TargetPath), Original);
            EXPECT_FALSE(FileExists(keptPath));
            EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
            ASSERT_EQ(Druv("apply " + Patch + " " + Target).Code, 0);
        }
        EXPECT_EQ(ReadFileBytes(TargetPath), Patched);
        EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
        // Only the run that finished keeps its journal, as asked.
        EXPECT_EQ(FileExists(keptPath), phase.NextCode == 4);
        ::unlink(Posix(keptPath).c_str());
    }
}

// An image cut from 8 MiB to 2 MiB on a volume with less free room than the 6 MiB it loses: its
// journal holds only what the records overwrite, and the tail stays in the target until the
// journal's committed mark. Killed at every call of the run, the mark and the cut included, the
// next druv apply leads to the original or the result; a committed journal is finished forward,
// and never restored from, by the previous release's druv (DRUV_PREVIOUS_EXE) either.
TEST_F(DruvApplyProcess, AShrinkingTargetOnANearlyFullVolumeIsCutAfterItsCommittedMark) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Dir.MakeDir(u"small");
    const std::string mount = Posix(Dir.Path(u"small"));
    const SmallVolume tmpfs(mount, "12m");
    if (!tmpfs.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    const char* previous = std::getenv("DRUV_PREVIOUS_EXE");

    Original = RandomBytes(8 << 20, 31);
    Patched.assign(Original.begin(), Original.begin() + (2 << 20));
    for (std::size_t i = 0; i < Patched.size(); i += 4096) Patched[i] ^= 0x3C;
    druv::WriteStats stats;
    ASSERT_TRUE(WritePatchFile(PatchPath, Original, Patched, druv::WriteOptions{}, &stats));
    TargetPath = Dir.Path(u"small\\t.img");
    Target = Posix(TargetPath);
    Journal = Posix(druv::JournalPathFor(TargetPath.c_str()));
    WriteFileBytes(TargetPath, Original);
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(mount.c_str(), &volume), 0);
    ASSERT_LT(std::uint64_t{volume.f_bavail} * volume.f_frsize, Original.size() - Patched.size());

    CScriptedFiles dry;
    ASSERT_EQ(ApplyThrough(dry).Status, druv::ApplyStatus::kOk);
    ASSERT_EQ(ReadFileBytes(TargetPath), Patched);
    const std::u16string journal = druv::JournalPathFor(TargetPath.c_str());
    // The journal's body, its seal and its mark; the target's records and its cut.
    const int journalFlushes = dry.Calls(Effect::kFlush, journal);
    ASSERT_EQ(journalFlushes, 3);
    ASSERT_EQ(dry.Calls(Effect::kFlush, TargetPath), 2);
    ASSERT_EQ(dry.Calls(Effect::kFlush), 5);
    const int spans = dry.Calls(Effect::kWrite, TargetPath);
    const int journalWrites = dry.Calls(Effect::kWrite, journal);  // body, seal, mark
    ASSERT_EQ(journalWrites, 3);
    struct Phase {
        const char* Name;
        Pick Kill;
        bool Committed;  // the journal was marked when the run died
    } const phases[] = {
        {"journal body", CallOn(Effect::kWrite, journal), false},
        {"seal", SizedOn(Effect::kWrite, journal, druv::kJournalSealSize), false},
        {"first span", CallOn(Effect::kWrite, TargetPath), false},
        {"last span", CallOn(Effect::kWrite, TargetPath, spans), false},
        {"target flush", CallOn(Effect::kFlush, TargetPath), false},
        {"committed mark", CallOn(Effect::kWrite, journal, journalWrites), false},
        {"mark flush", CallOn(Effect::kFlush, journal, journalFlushes), true},
        {"cut", CallOn(Effect::kResize, TargetPath), true},
        {"flush after the cut", CallOn(Effect::kFlush, TargetPath, 2), true},
        {"journal removal", CallOn(Effect::kRemove, journal), true},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.Name);
        WriteFileBytes(TargetPath, Original);
        const int status = InChild(
            phase.Kill, [] { std::raise(SIGKILL); },
            [this](CFileEffects& files) {
                ApplyThrough(files);
                return 0;
            });
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not killed at that call";
        const bool journalLeft = FileExists(druv::JournalPathFor(TargetPath.c_str()));
        if (journalLeft) {
            // Only what the records overwrite: never the tail.
            EXPECT_LT(FileSizeOf(druv::JournalPathFor(TargetPath.c_str())), 1 << 20);
        }
        if (phase.Committed) {
            ASSERT_TRUE(journalLeft);
            const Bytes left = ReadFileBytes(TargetPath);
            const Ran verify = Druv("verify " + Patch + " " + Target);
            EXPECT_NE(verify.Output.find("the next druv apply of the target finishes it"),
                      std::string::npos)
                << verify.Output;
            if (previous != nullptr) {
                // The release before knows no committed mark: it must not restore from it.
                const Ran old = Run(std::string(previous) + " apply " + Journal + " " + Target);
                EXPECT_EQ(old.Code, 1) << old.Output;
                EXPECT_EQ(ReadFileBytes(TargetPath), left);
                EXPECT_TRUE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
            }
            EXPECT_EQ(ReadFileBytes(TargetPath), left) << "verify changes nothing";
        }
        const Ran next = Druv("apply " + Patch + " " + Target);
        const std::string restore = "druv apply '" + Journal + "' '" + Target + "'";
        if (next.Code == 1) {
            EXPECT_FALSE(phase.Committed);
            ASSERT_NE(next.Output.find(restore), std::string::npos) << next.Output;
            ASSERT_EQ(Druv(restore.substr(5)).Code, 0);
            EXPECT_EQ(ReadFileBytes(TargetPath), Original);
            EXPECT_EQ(Druv("apply " + Patch + " " + Target).Code, 0);
        } else if (phase.Committed) {
            EXPECT_EQ(next.Code, 4) << next.Output;
            EXPECT_NE(next.Output.find("finished an earlier apply"), std::string::npos)
                << next.Output;
        } else {
            EXPECT_EQ(next.Code, 0) << next.Output;
        }
        EXPECT_EQ(ReadFileBytes(TargetPath), Patched);
        EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
    }
}

// On a volume with room for the growth but not for the journal, druv apply refuses before any
// write and names both figures and the two ways on; a growth the volume cannot give at all is
// refused as the resize, the target as it was.
TEST_F(DruvApplyProcess, AJournalThatCannotFitIsRefusedWithBothFigures) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Dir.MakeDir(u"small");
    const std::string mount = Posix(Dir.Path(u"small"));
    const SmallVolume tmpfs(mount, "2m");
    if (!tmpfs.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    Original = RandomBytes(1 << 20, 33);
    // Every byte rewritten, so that the journal keeps the whole original, and 64 KiB more.
    Patched = Original;
    for (unsigned char& b : Patched) b ^= 0x5A;
    Patched.resize((1 << 20) + (64 << 10), 7);
    druv::WriteStats stats;
    ASSERT_TRUE(WritePatchFile(PatchPath, Original, Patched, druv::WriteOptions{}, &stats));
    TargetPath = Dir.Path(u"small\\t.img");
    Target = Posix(TargetPath);
    WriteFileBytes(TargetPath, Original);
    const Ran refused = Druv("apply " + Patch + " " + Target);
    EXPECT_EQ(refused.Code, 1) << refused.Output;
    for (const char* words : {"the undo journal needs ", " are free on its volume",
                              "--undo JOURNAL", "--no-undo", "target left untouched"}) {
        EXPECT_NE(refused.Output.find(words), std::string::npos) << refused.Output;
    }
    EXPECT_EQ(std::count(refused.Output.begin(), refused.Output.end(), '\n'), 1) << "one line";
    EXPECT_EQ(ReadFileBytes(TargetPath), Original);
    EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));

    Patched = Original;
    Patched.resize(3 << 20, 7);
    ASSERT_TRUE(WritePatchFile(PatchPath, Original, Patched, druv::WriteOptions{}, &stats));
    const Ran grown = Druv("apply " + Patch + " " + Target);
    EXPECT_EQ(grown.Code, 1) << grown.Output;
    EXPECT_NE(grown.Output.find("cannot be given its new size"), std::string::npos) << grown.Output;
    EXPECT_EQ(grown.Output.find("--no-undo"), std::string::npos) << "never offered";
    EXPECT_EQ(ReadFileBytes(TargetPath), Original);
    EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
}

// A stop request (Ctrl-C, SIGTERM, SIGHUP) while records are written rolls the target back, and a
// second one meanwhile does not stop that; the same apply run again patches it whole.
TEST_F(DruvApplyProcess, AStopSignalDuringTheWritingRollsBack) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        WriteFileBytes(TargetPath, Original);
        // At the records' second write to the target.
        const auto twice = [signo] {
            std::raise(signo);
            std::raise(signo);
        };
        const int status =
            InChild(CallOn(Effect::kWrite, TargetPath, 2), twice, [this](CFileEffects& files) {
                CatchStopRequests();
                struct Stopping final : druv::ApplyEvents {
                    bool Stop() override { return StopRequested(); }
                } stopping;
                const druv::ApplyOutcome outcome = ApplyThrough(files, {}, &stopping);
                const bool rolledBack = outcome.Status == druv::ApplyStatus::kCancelled &&
                                        outcome.After == druv::TargetAfter::kRestored;
                return rolledBack ? 7 : 1;
            });
        ASSERT_TRUE(WIFEXITED(status)) << "the signal did not end the process";
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(ReadFileBytes(TargetPath), Original);
        EXPECT_FALSE(FileExists(druv::JournalPathFor(TargetPath.c_str())));
    }
    const Ran apply = Druv("apply " + Patch + " " + Target);
    ASSERT_EQ(apply.Code, 0) << apply.Output;
    EXPECT_EQ(ReadFileBytes(TargetPath), Patched);
}

// Any other signal that ends the process takes an unsealed journal along, and leaves a sealed one
// for the next apply to name.
TEST_F(DruvApplyProcess, OtherEndingSignalsLeaveNoUnsealedJournal) {
    const std::u16string journal = druv::JournalPathFor(TargetPath.c_str());
    struct Case {
        int Signal;
        Pick At;
        bool JournalStays;
    } const cases[] = {
        {SIGUSR1, CallOn(Effect::kWrite, journal), false},                           // its body
        {SIGALRM, SizedOn(Effect::kWrite, journal, druv::kJournalSealSize), false},  // its seal
        {SIGUSR2, CallOn(Effect::kWrite, TargetPath, 2), true},                      // a record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Signal);
        WriteFileBytes(TargetPath, Original);
        const int status = InChild(
            c.At, [&c] { std::raise(c.Signal); },
            [this](CFileEffects& files) {
                CatchStopRequests();
                ApplyThrough(files);
                return 0;
            });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.Signal);
        EXPECT_EQ(FileExists(druv::JournalPathFor(TargetPath.c_str())), c.JournalStays);
        if (!c.JournalStays) {
            EXPECT_EQ(ReadFileBytes(TargetPath), Original);
            continue;
        }
        const Ran next = Druv("apply " + Patch + " " + Target);
        ASSERT_EQ(next.Code, 1);
        ASSERT_NE(next.Output.find("druv apply '" + Journal + "' '" + Target + "'"),
                  std::string::npos)
            << next.Output;
        ASSERT_EQ(Druv("apply " + Journal + " " + Target).Code, 0);
        EXPECT_EQ(ReadFileBytes(TargetPath), Original);
    }
}

}  // namespace

#endif  // !_WIN32
