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

// Whether `patch` is a journal sealed whole by a run that did not finish, naming `target` (by id,
// as the transaction checks it: the user named this journal): applying it is a restore.
bool SealedFor(const std::u16string& patch, const std::u16string& target) {
    CVELK_File file;
    druv::JournalSeal seal;
    FileFacts facts;
    DWORD error = 0;
    return file.Open(patch.c_str(), kModeRead, kShareReadWrite) &&
           druv::ReadJournalSeal(file, &seal) && seal.Mark == druv::JournalMark::kComplete &&
           QueryFile(target.c_str(), &facts, &error) && facts.Kind == FileKind::kRegular &&
           druv::SealNames(seal, facts);
}

// The tool's part in the transaction: where the patch is in its file, the --force decision and
// the progress bar.
struct ApplyContext {
    const std::string* ExplicitBase;
    std::string LocateCause;
    bool Force;
    std::optional<druv::CrcVerdict> Mismatch;  // the verdict that stopped the run
    const std::string* TargetPath;
    std::unique_ptr<Progress> Bar;
    druv::ApplyStage Stage = druv::ApplyStage::kRestoring;
};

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

}  // namespace

int Apply(const Args& args) {
    Parsed p;
    int code = 0;
    if (!ParseArgs(args, {"--force", "--no-undo"}, {"--undo"}, {"--base"}, &p, &code)) return code;
    if (p.Files.size() != 2) return UsageError("apply needs FILE and TARGET");
    if (p.Has("--no-undo") && p.Has("--undo"))
        return UsageError("--undo and --no-undo exclude each other");
    const std::string& patchPath = p.Files[0];
    const std::string& targetPath = p.Files[1];
    // Applying the target's own journal restores it: no journal of that, and it goes after. So
    // does the journal of an interrupted run found for it (under another name in its folder, or
    // named by a pointer), which goes with its pointer.
    std::u16string journal16 = druv::JournalPathFor(U16(targetPath).c_str());
    druv::FoundJournal left = LeftFor(targetPath);
    if (left.State == druv::JournalState::kCommitted) {
        // An apply that wrote every record and stopped before the cut: finished forward first.
        const druv::ApplyOutcome finished =
            druv::FinishCommitted(SystemFileEffects(), U16(targetPath).c_str(), left);
        const std::string journal = NameOf(left.Journal());
        if (finished.Status == druv::ApplyStatus::kJournalNotWritten) {
            return Fail(kExitFailed, journal,
                        SystemCause("cannot be removed", finished.SystemError) +
                            "; the target is patched, and the next druv apply removes it");
        }
        if (finished.Status != druv::ApplyStatus::kOk) {
            return Fail(kExitFailed, targetPath,
                        DescribeApplyFailure(finished, targetPath, false).Cause +
                            "; an earlier apply left it for the journal " + journal);
        }
        std::fprintf(stderr,
                     "druv: %s: finished an earlier apply that had written the whole patch: cut "
                     "to %s bytes, its journal %s removed\n",
                     Shown(targetPath).c_str(), GroupThousandsUtf8(finished.ResultSize).c_str(),
                     Shown(journal).c_str());
        left = LeftFor(targetPath);
    }
    const bool foundOne = left.State == druv::JournalState::kInterrupted &&
                          SameFile(left.Journal().c_str(), U16(patchPath).c_str());
    // A journal sealed for this target is a restore wherever it is (the pointer to it may never
    // have been made, as in a folder that cannot be written).
    const bool sealed = SealedFor(U16(patchPath), U16(targetPath));
    const bool atOwnName = SameFile(U16(patchPath).c_str(), journal16.c_str());
    const bool restoring = foundOne || sealed || atOwnName;
    if (!restoring) {
        std::string leftover;
        if (LeftoverJournal(targetPath, left, &leftover))
            return Fail(kExitFailed, targetPath, leftover);
        // Another file's journal at this target's journal name stays; this one's goes beside.
        if (left.State == druv::JournalState::kOtherFile)
            journal16 = druv::SpareJournalPathFor(U16(targetPath).c_str());
    }
    if (const std::string* keep = p.Value("--undo")) {
        CVELK_File probe;
        if (probe.Open(U16(*keep).c_str(), kModeRead, kShareReadWrite))
            return Fail(kExitFailed, *keep,
                        "already exists; the journal is never written over a file");
    }
    std::int64_t checkedBase = 0;
    if (!BaseOption(p, &checkedBase, &code)) return code;
    const std::u16string patch16 = U16(patchPath);
    const std::u16string target16 = U16(targetPath);
    std::u16string keep16;

    druv::ApplyJob job;
    job.PatchPath = patch16.c_str();
    job.TargetPath = target16.c_str();
    job.JournalDescription = druv::JournalDescriptionFor(target16.c_str());
    if (const std::string* keep = p.Value("--undo")) {
        keep16 = U16(*keep);
        job.JournalPath = keep16.c_str();
        job.PointerPath = journal16.c_str();
        job.KeepJournal = true;
    } else {
        job.JournalPath = journal16.c_str();
    }
    job.NoJournal = p.Has("--no-undo") || restoring;

    ApplyContext context{p.Value("--base"), {}, p.Has("--force"), {}, &targetPath, nullptr};
    druv::ApplyHooks hooks;
    hooks.Context = &context;
    hooks.Locate = [](void* c, CVELK_IFile& patch, std::int64_t* found) {
        auto* self = static_cast<ApplyContext*>(c);
        return FindBase(patch, self->ExplicitBase, found, &self->LocateCause);
    };
    hooks.Decide = [](void* c, const druv::CrcVerdict& verdict) {
        auto* self = static_cast<ApplyContext*>(c);
        // A target that cannot be written is refused for that, whatever it holds.
        if (!verdict.Writable) return true;
        if (!verdict.Read || !self->Force || verdict.Patched) {
            self->Mismatch = verdict;
            return false;
        }
        self->Bar.reset();
        std::fprintf(stderr, "druv: %s: CRC32 is %s, the patch expects %s; applying anyway\n",
                     Shown(*self->TargetPath).c_str(), Hex32(verdict.Actual).c_str(),
                     Hex32(verdict.Expected).c_str());
        return true;
    };
    // Ctrl-C, SIGTERM and SIGHUP stop the run the safe way: before the writing nothing has
    // changed, during it the journal puts the original back.
    CatchStopRequests();
    hooks.Cancel = [](void*) { return StopRequested(); };
    hooks.Progress = [](void* c, druv::ApplyStage stage, std::uint64_t done, std::uint64_t total) {
        auto* self = static_cast<ApplyContext*>(c);
        if (!self->Bar || stage != self->Stage) {
            self->Bar.reset();
            self->Bar = std::make_unique<Progress>(StageLabel(stage), total);
            self->Stage = stage;
        }
        self->Bar->Update(done);
    };
    auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    const druv::ApplyOutcome outcome =
        druv::ApplyPatch(SystemFileEffects(), job, hooks, buffer.get());
    context.Bar.reset();

    if (outcome.Status == druv::ApplyStatus::kOk) {
        std::printf("%s\n", Utf16ToUtf8(u"补丁成功").c_str());
        if (restoring) {
            // A pointer whose removal fails names a journal that is gone: the next run clears it.
            // Only a journal just restored from goes: sealed for this target, or at its own
            // journal name (a kept one, or one of an earlier release).
            if ((sealed || atOwnName) && DeleteVelkFile(patch16.c_str())) {
                if (foundOne && !left.Elsewhere.empty() && left.Held)
                    SystemFileEffects().RemoveHeld(*left.Held, left.Name.c_str());
                std::printf("%s: the original is back; its journal %s is removed\n",
                            Shown(targetPath).c_str(), Shown(patchPath).c_str());
            } else {
                // Run again, the restore finds nothing to write and tries the removal again.
                std::printf("%s: the original is back; %s; the same command run again removes it\n",
                            Shown(targetPath).c_str(),
                            Shown(SystemCause("its journal " + patchPath + " cannot be removed",
                                              GetLastError()))
                                .c_str());
            }
        }
        return kExitOk;
    }
    if (outcome.Status == druv::ApplyStatus::kDeclined && context.Mismatch) {
        const druv::CrcVerdict& v = *context.Mismatch;
        if (v.Patched) {
            std::printf("%s: already patched; nothing written\n", Shown(targetPath).c_str());
            return kExitPatched;
        }
        if (!v.Read)
            return Fail(kExitFailed, targetPath,
                        SystemCause("cannot be read", v.SystemError) + "; target left untouched");
        return Fail(kExitCrcMismatch, targetPath,
                    "CRC32 is " + Hex32(v.Actual) + ", the patch expects " + Hex32(v.Expected) +
                        "; target left untouched (--force applies anyway)");
    }
    if (outcome.Status == druv::ApplyStatus::kPatchNotLocated)
        return Fail(kExitFailed, patchPath, context.LocateCause);
    const ApplyFailure failure = DescribeApplyFailure(outcome, targetPath);
    const std::string& file = failure.InPatch     ? patchPath
                              : failure.InJournal ? NameOf(outcome.JournalPath)
                                                  : targetPath;
    return Fail(kExitFailed, file, failure.Cause);
}

}  // namespace cli
