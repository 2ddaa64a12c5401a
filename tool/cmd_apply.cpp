// druv apply: the patch program's apply command without a window.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_spans.h"
#include "patch/druv_target_pass.h"
#include "platform/interrupt.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "tool/arguments.h"
#include "tool/cli.h"
#include "tool/leftovers.h"
#include "tool/patch_file.h"
#include "tool/progress.h"
#include "tool/text.h"
#include "tool/usage.h"
#include "tool/wording.h"

namespace cli {

namespace {

// The labels are string literals, which live as long as the program; the bar takes its label as a
// const char*, so a string built on the fly would have to outlive the bar. The switch has no
// default, and the last return serves a value that none of the cases names.
const char* StageLabel(druv::ApplyStage stage) {
    switch (stage) {
        case druv::ApplyStage::kCheckingCrc:
            return "CRC32";
        case druv::ApplyStage::kSavingJournal:
            return "check";
        case druv::ApplyStage::kWriting:
            return "apply";
        case druv::ApplyStage::kRestoring:
            return "restore";
    }
    return "apply";
}

// The tool's part in the run: where the patch is in its file, the --force decision, the lines
// on what an earlier apply left, and the progress bar. Every other question is answered no: the
// tool goes on without a journal only when told to (--no-undo), and restores only when the
// journal is named as the patch.
class ToolEvents final : public druv::ApplyEvents {
  public:
    // The base text and the target name are kept as a pointer and a reference, not copied, so both
    // must outlive this object. In Apply they belong to the parsed arguments, declared before it.
    // A null base means that --base was not given.
    ToolEvents(const std::string* explicitBase, bool force, const std::string& target)
        : ExplicitBase(explicitBase), Force(force), Target(target) {}

    bool Locate(CVELK_IFile& patch, std::int64_t* base) override {
        return FindBase(patch, ExplicitBase, base, &LocateCause);
    }
    bool GoOnAfterMismatch(const druv::CrcVerdict& verdict) override {
        // A target that cannot be written is refused for that, whatever it holds.
        if (!verdict.Writable) return true;
        if (!verdict.Read || !Force || verdict.Patched) {
            Mismatch = verdict;
            return false;
        }
        Bar.reset();
        std::fprintf(stderr, "druv: %s: CRC32 is %s, the patch expects %s; applying anyway\n",
                     Shown(Target).c_str(), Hex32(verdict.Actual).c_str(),
                     Hex32(verdict.Expected).c_str());
        Forced = true;
        return true;
    }
    void Cleared(const druv::ClearedLeftover& cleared) override {
        switch (cleared.Act) {
            case druv::LeftoverAct::kRemove:
                TellRemoved(*cleared.Left);
                break;
            case druv::LeftoverAct::kFinish:
                std::fprintf(stderr,
                             "druv: %s: finished an earlier apply that had written the whole "
                             "patch: cut to %s bytes, its journal %s removed\n",
                             Shown(Target).c_str(),
                             GroupThousandsUtf8(cleared.Finished->ResultSize).c_str(),
                             Shown(NameOf(cleared.Left->Journal())).c_str());
                break;
            case druv::LeftoverAct::kSidestep:
                TellLeftAlone(Target, *cleared.Left, cleared.JournalPath);
                break;
            default:
                break;
        }
    }
    void Progress(druv::ApplyStage stage, std::uint64_t done, std::uint64_t total) override {
        if (!Bar || stage != Stage) {
            Bar.reset();
            Bar = std::make_unique<cli::Progress>(StageLabel(stage), total);
            Stage = stage;
        }
        Bar->Update(done);
    }
    // Ctrl-C, SIGTERM and SIGHUP stop the run the safe way: before the writing nothing has
    // changed, during it the journal puts the original back.
    bool Stop() override { return StopRequested(); }

    void EndBar() { Bar.reset(); }

    std::string LocateCause;
    std::optional<druv::CrcVerdict> Mismatch;  // the verdict that stopped the run
    bool Forced = false;                       // a mismatch went on (--force)

  private:
    const std::string* ExplicitBase;
    bool Force;
    const std::string& Target;
    std::unique_ptr<cli::Progress> Bar;
    // The starting value has no effect: without a bar, Progress makes one before it compares
    // stages, and sets this then.
    druv::ApplyStage Stage = druv::ApplyStage::kRestoring;
};

// The run's outcome, worded (ReportApply): the exit code.
int Report(const druv::ApplyOutcome& outcome, const ToolEvents& events,
           const std::string& patchPath, const std::string& targetPath) {
    ApplyNames names;
    names.Patch = patchPath;
    names.Target = targetPath;
    names.LocateCause = events.LocateCause;
    if (events.Mismatch) names.Mismatch = &*events.Mismatch;
    const ApplyReport report = ReportApply(outcome, names);
    std::fputs(report.Out.c_str(), stdout);
    // Applied over a CRC32 mismatch: whether the target became the patch's result after all, as
    // worked out before the first write.
    if (outcome.Status == druv::ApplyStatus::kOk && outcome.Part == druv::ApplyPart::kApply &&
        events.Forced && outcome.ResultKnown) {
        if (outcome.IsResult) {
            std::printf("%s: the result is the patch's result after all (CRC32 %s)\n",
                        Shown(names.Target).c_str(), Hex32(outcome.ResultCrc32).c_str());
        } else {
            std::printf("%s: not the patch's result (CRC32 %s; the patch's result has %s)\n",
                        Shown(names.Target).c_str(), Hex32(outcome.ResultCrc32).c_str(),
                        Hex32(outcome.TrailerCrc32).c_str());
        }
    }
    std::fputs(report.Err.c_str(), stderr);
    return report.Exit;
}

}  // namespace

int Apply(const Args& args, CFileEffects& files) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(*FindCommand("apply"), args, &p, &code)) return code;
    if (p.Files.size() != 2) return FileCountError(p, "FILE and TARGET");
    if (p.Has("--no-undo") && p.Has("--undo"))
        return UsageError("apply", "--undo and --no-undo exclude each other");
    const std::string& patchPath = p.Files[0];
    const std::string& targetPath = p.Files[1];
    if (const std::string* keep = p.Value("--undo")) {
        if (files.Open(U16(*keep).c_str(), kModeRead, kShareReadWrite) != nullptr)
            return Fail(kExitFailed, *keep, UndoFileTaken(targetPath, *keep));
    }
    std::int64_t checkedBase = 0;
    if (!BaseOption(p, &checkedBase, &code)) return code;
    const std::u16string patch16 = U16(patchPath);
    const std::u16string target16 = U16(targetPath);
    std::u16string keep16;

    druv::ApplyJob job;
    job.PatchPath = patch16.c_str();
    job.TargetPath = target16.c_str();
    job.Earlier = druv::Leftovers::kRecover;
    job.CheckCrc = true;
    job.JudgeFirst = true;
    job.ReadOnce = druv::TargetPass::Make;
    job.PostWrites = druv::MakeSpanPost;
    if (const std::string* keep = p.Value("--undo")) {
        keep16 = U16(*keep);
        job.Journal = druv::JournalMode::kElsewhere;
        job.JournalPath = keep16.c_str();
        job.KeepJournal = true;
    } else if (p.Has("--no-undo")) {
        job.Journal = druv::JournalMode::kNone;
    }

    ToolEvents events(p.Value("--base"), p.Has("--force"), targetPath);
    CatchStopRequests();
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    const druv::ApplyOutcome outcome = druv::Apply(files, job, &events, buffer.get());
    events.EndBar();
    const int reported = Report(outcome, events, patchPath, targetPath);
    // A run that a signal stopped ends as one the signal ended would, once its line is out: the
    // caller's shell and scripts see the usual 130 or 143.
    if (outcome.Status == druv::ApplyStatus::kCancelled && StopSignal() != 0)
        return kExitSignalBase + StopSignal();
    return reported;
}

}  // namespace cli
