// A target's whole apply: what an earlier run left, the caller's answers, a restore, then the run.
#include <climits>
#include <memory>
#include <string>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_journal.h"

namespace druv {

bool ApplyEvents::Locate(CVELK_IFile& /*patch*/, std::int64_t* /*base*/) {
    return true;
}
bool ApplyEvents::GoOnAfterMismatch(const CrcVerdict& /*verdict*/) {
    return false;
}
bool ApplyEvents::GoOnWithoutJournal(const JournalVerdict& /*verdict*/) {
    return false;
}
bool ApplyEvents::RestoreFirst(const FoundJournal& /*left*/) {
    return false;
}
void ApplyEvents::Removed(const FoundJournal& /*left*/) {}
void ApplyEvents::FinishedEarlier(const FoundJournal& /*left*/, const ApplyOutcome& /*finished*/) {}
void ApplyEvents::LeftAlone(const FoundJournal& /*left*/, const std::u16string& /*journalPath*/) {}
void ApplyEvents::Progress(ApplyStage /*stage*/, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
bool ApplyEvents::Stop() {
    return false;
}
bool ApplyEvents::LastStop() {
    return Stop();
}

namespace {

// A restore first, before the patch's own run: the walk of the journal is quick, so the caller
// hears of the writing only, as the restoring stage; it runs to its end.
class RestoringEvents final : public ApplyEvents {
  public:
    explicit RestoringEvents(ApplyEvents& caller) : Caller(caller) {}
    void Progress(ApplyStage stage, std::uint64_t done, std::uint64_t total) override {
        if (stage == ApplyStage::kWriting) Caller.Progress(ApplyStage::kRestoring, done, total);
    }

  private:
    ApplyEvents& Caller;
};

class TargetRun {
  public:
    TargetRun(CFileEffects& files, const ApplyJob& job, ApplyEvents& events, unsigned char* buffer)
        : Files(files), Job(job), Events(events), Buffer(buffer) {}

    ApplyOutcome Run() {
        ApplyOutcome out = Act();
        out.EarlierRemoved = EarlierRemoved;
        out.EarlierLeftAlone = EarlierLeftAlone;
        return out;
    }

  private:
    ApplyOutcome Act() {
        const std::u16string own = Job.PointerPath != nullptr   ? Job.PointerPath
                                   : Job.JournalPath != nullptr ? Job.JournalPath
                                                                : JournalPathFor(Job.TargetPath);
        FoundJournal left = FindJournalOf(Files, Job.TargetPath, own.c_str());
        if (left.State == JournalState::kCommitted) {
            ApplyOutcome finished = FinishCommitted(Files, Job.TargetPath, left);
            finished.Part = ApplyPart::kFinish;
            if (finished.Status == ApplyStatus::kNotCommittedTarget) {
                // The target held for the cut is not in the state the committed run left: the
                // journal can do nothing for it, and goes as any that proves nothing.
                left.State = JournalState::kSpent;
            } else {
                if (finished.Status != ApplyStatus::kOk) return finished;
                Events.FinishedEarlier(left, finished);
                left = {};
                left = FindJournalOf(Files, Job.TargetPath, own.c_str());
            }
        }
        if (PatchRestores(left, own)) return RestoreFromPatch(left);

        ApplyJob job = Job;
        std::u16string spare;
        switch (ActOn(left.State)) {
            case LeftoverAct::kNothing:
                break;
            case LeftoverAct::kRestore: {
                left.TargetWritten = TargetIsResult();
                if (!Events.RestoreFirst(left)) return Leftover(left, 0);
                ApplyOutcome restored = RestoreFrom(left);
                if (restored.Status != ApplyStatus::kOk) return restored;
                break;
            }
            case LeftoverAct::kRemove:
                if (const JournalResult removed = RemoveLeftover(Files, left); !removed) {
                    if (!GoOnWithout(left, removed.SystemError, own, &job)) return Out;
                    break;
                }
                Events.Removed(left);
                // The program names only what could have been taken for a way back: a journal
                // of a whole run that can do nothing now; one cut short or finished goes quietly.
                if (left.State == JournalState::kSpent) EarlierRemoved = left.Journal();
                break;
            case LeftoverAct::kInTheWay:
                if (!GoOnWithout(left, 0, own, &job)) return Out;
                break;
            case LeftoverAct::kSidestep:
                spare = FreeSpare();
                (Job.PointerPath != nullptr ? job.PointerPath : job.JournalPath) = spare.c_str();
                Events.LeftAlone(left, spare);
                EarlierLeftAlone = left.Name;
                break;
            case LeftoverAct::kInUse:
            case LeftoverAct::kFinish:  // a committed run's again, after finishing one: a race
                return Leftover(left, 0);
        }
        left = {};
        return ApplyPatch(Files, job, &Events, Buffer);
    }

    // Whether the target already is the patch's result, as far as its trailer records it: the
    // question about an interrupted run then says so. Only read; a target of another size is not
    // read at all.
    bool TargetIsResult() {
        const std::unique_ptr<CVELK_IFile> patch =
            Files.Open(Job.PatchPath, kModeRead, kShareReadDelete);
        std::int64_t base = Job.Base;
        LocatedTrailer located;
        if (!patch || !Events.Locate(*patch, &base) || base < 0 ||
            LocateTrailer(*patch, base, &located) != LocateStatus::kFound ||
            located.Fields.ResultCrc32 == 0 ||
            located.Fields.ResultSize > static_cast<std::uint64_t>(INT64_MAX)) {
            return false;
        }
        const std::unique_ptr<CVELK_IFile> target =
            Files.Open(Job.TargetPath, kModeRead, kShareReadWrite);
        const auto size = static_cast<std::int64_t>(located.Fields.ResultSize);
        std::uint32_t crc = 0;
        return target && target->GetFileSize() == size &&
               RangeCrc32(*target, 0, size, &crc).Status == SumStatus::kOk &&
               crc == located.Fields.ResultCrc32;
    }

    // The first of the target's spare journal names (JournalNameFor 2, 3, ...) at which nothing
    // stands, in the folder as the caller spells it (SparePath): a taken one is another file's.
    std::u16string FreeSpare() {
        const std::u16string first =
            Job.SparePath != nullptr ? Job.SparePath : SpareJournalPathFor(Job.TargetPath);
        const std::size_t cut = first.find_last_of(u"\\/");
        const std::u16string folder = cut == std::u16string::npos ? u"" : first.substr(0, cut + 1);
        std::u16string name = first;
        for (std::uint32_t n = 3; n != 0; ++n) {
            FileFacts facts;
            DWORD error = 0;
            if (!Files.QueryName(name.c_str(), &facts, &error) || facts.Kind == FileKind::kMissing)
                break;
            const std::u16string next = JournalNameFor(Job.TargetPath, n);
            const std::size_t at = next.find_last_of(u"\\/");
            name = folder + (at == std::u16string::npos ? next : next.substr(at + 1));
        }
        return name;
    }

    ApplyOutcome Leftover(const FoundJournal& left, std::uint32_t systemError) {
        Out.Status = ApplyStatus::kLeftover;
        Out.SystemError = systemError;
        Out.Left = left;
        Out.Left.Held.reset();
        Out.Left.HeldElsewhere.reset();
        return Out;
    }

    // Something at the journal's name stays there: the run goes on without a journal only where
    // the caller says so. A target that cannot be written is named by the run itself: no question
    // about a journal comes before that refusal.
    bool GoOnWithout(const FoundJournal& left, std::uint32_t systemError, const std::u16string& own,
                     ApplyJob* job) {
        if (!Files.Open(Job.TargetPath, kModeReadWrite, kShareRead)) return true;
        JournalVerdict verdict;
        verdict.Why = JournalWant::kInTheWay;
        verdict.SystemError = systemError;
        verdict.JournalPath = own.c_str();
        verdict.Left = &left;
        if (!Events.GoOnWithoutJournal(verdict)) {
            Leftover(left, systemError);
            return false;
        }
        job->NoJournal = true;
        return true;
    }

    // Whether the patch is the target's own journal: the interrupted one found, one sealed for
    // this target wherever it is (the pointer to it may never have been made, as in a folder that
    // cannot be written), or whatever is at the target's own journal name (a kept journal, or one
    // of an earlier release).
    bool PatchRestores(const FoundJournal& left, const std::u16string& own) {
        FoundHere = left.State == JournalState::kInterrupted &&
                    Files.SameFile(left.Journal().c_str(), Job.PatchPath);
        return FoundHere || SealedForTarget(left) || Files.SameFile(Job.PatchPath, own.c_str());
    }
    bool SealedForTarget(const FoundJournal& left) {
        std::unique_ptr<CVELK_IFile> patch;
        CVELK_IFile* file = FoundHere ? left.JournalHeld() : nullptr;
        if (file == nullptr) {
            // Shares removal: the look may hold what is at the journal's name with the right to it.
            patch = Files.Open(Job.PatchPath, kModeRead, kShareReadDelete);
            file = patch.get();
        }
        JournalSeal seal;
        FileFacts facts;
        DWORD error = 0;
        return file != nullptr && ReadJournalSeal(*file, &seal) &&
               seal.Mark == JournalMark::kComplete &&
               Files.QueryFile(Job.TargetPath, &facts, &error) &&
               facts.Kind == FileKind::kRegular && SealNames(seal, facts);
    }

    // The patch is the target's journal: applied without a journal of its own, then removed (as
    // held since before the run) with the pointer that named it.
    ApplyOutcome RestoreFromPatch(FoundJournal& left) {
        std::shared_ptr<CVELK_IFile> held;
        if (FoundHere && left.JournalHeld() != nullptr) {
            held = left.Elsewhere.empty() ? left.Held : left.HeldElsewhere;
        } else {
            // What the look holds is another file: let go, so that the patch can be held.
            if (!FoundHere) left = {};
            held = Files.Open(Job.PatchPath, kModeReadHeld, kShareRead);
            if (!held && GetLastError() == ERROR_ACCESS_DENIED)
                held = Files.Open(Job.PatchPath, kModeRead, kShareRead);
        }
        ApplyJob job = Job;
        job.NoJournal = true;
        ApplyOutcome out = ApplyPatch(Files, job, &Events, Buffer);
        out.Part = ApplyPart::kRestore;
        out.JournalPath = Job.PatchPath;
        if (out.Status != ApplyStatus::kOk) return KeptToRestore(out);
        out.Target = TargetFate::kOriginal;
        out.Journal = JournalFate::kRemoved;
        if (!held || !Files.RemoveHeld(*held, Job.PatchPath)) {
            // The restore asked for is done: the journal that stays is a note on it.
            out.Journal = JournalFate::kLeftBehind;
            out.JournalError = GetLastError();
            return out;
        }
        // A pointer whose removal fails names a journal that is gone: the next run clears it.
        if (FoundHere && !left.Elsewhere.empty() && left.Held)
            Files.RemoveHeld(*left.Held, left.Name.c_str());
        return out;
    }

    // An interrupted run's journal put back first: then it goes, with the pointer that named it.
    ApplyOutcome RestoreFrom(FoundJournal& left) {
        const std::u16string journal = left.Journal();
        ApplyJob job;
        job.PatchPath = journal.c_str();
        job.TargetPath = Job.TargetPath;
        job.NoJournal = true;
        Events.Progress(ApplyStage::kRestoring, 0, 1);
        RestoringEvents restoring(Events);
        ApplyOutcome out = ApplyPatch(Files, job, &restoring, Buffer);
        out.Part = ApplyPart::kRestore;
        out.JournalPath = journal;
        if (out.Status != ApplyStatus::kOk) return KeptToRestore(out);
        out.Target = TargetFate::kOriginal;
        out.Journal = JournalFate::kRemoved;
        CVELK_IFile* held = left.JournalHeld();
        if (held == nullptr || !Files.RemoveHeld(*held, journal.c_str()) ||
            (!left.Elsewhere.empty() &&
             (!left.Held || !Files.RemoveHeld(*left.Held, left.Name.c_str())))) {
            // The patch's own run does not follow: its journal could not take that name.
            out.Status = ApplyStatus::kJournalNotRemoved;
            out.SystemError = held == nullptr ? ERROR_ACCESS_DENIED : GetLastError();
            out.Journal = JournalFate::kLeftBehind;
            out.JournalError = out.SystemError;
        }
        return out;
    }

    // A restore that failed: the journal it read stays, and still restores what it changed. A
    // patch refused as a journal that restores nothing is left as it was, never used.
    static ApplyOutcome KeptToRestore(ApplyOutcome out) {
        if (out.Status == ApplyStatus::kJournalFinished ||
            out.Status == ApplyStatus::kJournalCommitted ||
            out.Status == ApplyStatus::kNotJournalsTarget)
            return out;
        out.Journal = JournalFate::kKept;
        if (out.Target != TargetFate::kUntouched) out.Target = TargetFate::kPartlyPatched;
        return out;
    }

    CFileEffects& Files;
    const ApplyJob& Job;
    ApplyEvents& Events;
    unsigned char* Buffer;
    ApplyOutcome Out;
    std::u16string EarlierRemoved;
    std::u16string EarlierLeftAlone;
    bool FoundHere = false;  // the patch is the interrupted journal the look found
};

}  // namespace

ApplyOutcome ApplyToTarget(CFileEffects& files, const ApplyJob& job, ApplyEvents* events,
                           unsigned char* recordBuffer) {
    ApplyEvents none;
    return TargetRun(files, job, events != nullptr ? *events : none, recordBuffer).Run();
}

}  // namespace druv
