// The apply transaction: each phase a function of its own, on the two files held for the run.
#include "patch/druv_apply.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "file/buffered_file.h"
#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/velk_file.h"
#include "file/write_behind.h"
#include "patch/druv_check.h"
#include "patch/druv_failure.h"
#include "patch/druv_journal.h"
#include "patch/druv_result.h"
#include "patch/druv_spans.h"
#include "patch/druv_target_pass.h"
#include "patch/druv_transaction.h"
#include "platform/cache_hints.h"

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
void ApplyEvents::Cleared(const ClearedLeftover& /*cleared*/) {}
void ApplyEvents::Progress(ApplyStage /*stage*/, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
bool ApplyEvents::Stop() {
    return false;
}
bool ApplyEvents::LastStop() {
    return Stop();
}

TargetFate FateOf(TargetAfter after) {
    switch (after) {
        case TargetAfter::kUntouched:
            return TargetFate::kUntouched;
        case TargetAfter::kRestored:
            return TargetFate::kOriginal;
        case TargetAfter::kRestoreFailed:
        case TargetAfter::kPartlyPatched:
            return TargetFate::kPartlyPatched;
        case TargetAfter::kCommitted:
            return TargetFate::kNotCut;
    }
    return TargetFate::kPartlyPatched;
}

namespace {

// How often the record loops of a run report and ask whether to stop: often enough that a
// patch of a few records on a slow disk is told and stopped as it goes (at most 1 MiB of record
// data between two asks), rare enough to cost nothing beside the records themselves.
constexpr unsigned kAskRecords = 16;
// The bare loop's callers (CDruvPatcher) learn the position every 4,096 records, as always.
constexpr unsigned kReportRecords = 4096;

ApplyStatus SpanFailure(SpanStatus status) {
    // The originals cases need a callback, which the writing loop does not set.
    return status == SpanStatus::kUnseekable ? ApplyStatus::kUnseekable : ApplyStatus::kWriteFailed;
}

// What a record loop tells its caller as it goes.
class LoopEvents {
  public:
    virtual ~LoopEvents() = default;
    // Every so many records (the loop's `every`), with the position in the stream read.
    virtual void Reached(std::int64_t position) = 0;
    // Asked by the writing loop after each Reached; true stops it.
    virtual bool Stop() = 0;
};

ApplyOutcome WriteRecordsEvery(CVELK_IFile& patch, CVELK_IFile& target, unsigned char* buffer,
                               LoopEvents* events, unsigned every, SpanPostMaker post = nullptr) {
    ApplyOutcome out;
    RecordReader reader(patch, buffer);
    SpanWriter spans(target);
    spans.PostWrites(post);  // the records read and gathered while the spans before go out
    std::uint64_t last = 0;  // the last record's position, where a failed write meets the loop
    for (std::uint64_t count = 1;; ++count) {
        if (count % every == 0) {
            if (events != nullptr) events->Reached(patch.Tell());
            if (events != nullptr && events->Stop()) {
                // What the records so far wrote goes in first: the rollback undoes it all.
                const SpanResult held = spans.Flush();
                out.Status = held ? ApplyStatus::kCancelled : SpanFailure(held.Status);
                out.SystemError = held.SystemError;
                return out;
            }
        }
        const std::int64_t at = patch.Tell();
        Record record{};
        const RecordStatus status = reader.Next(&record);
        if (status != RecordStatus::kRecord) {
            // The records read so far go in before the stream's own outcome, which stands only
            // when they all do: the plain loop would have stopped at a failed write first.
            const SpanResult held = spans.Flush();
            if (!held) {
                out.SystemError = held.SystemError;
                out.Status = SpanFailure(held.Status);
                out.Position = last;
                return out;
            }
            if (status == RecordStatus::kEnd) return out;
            out.Status = ApplyStatus::kBadRecord;
            out.SystemError = reader.SystemError();
            out.Record = status;
            out.RecordNumber = count;
            out.Position = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
            return out;
        }
        last = record.Position;
        const SpanResult added = spans.Add(record.Position, buffer, record.Length);
        if (!added) {
            out.SystemError = added.SystemError;
            out.Status = SpanFailure(added.Status);
            out.Position = record.Position;
            return out;
        }
    }
}

ApplyOutcome WriteRecordsWith(CVELK_IFile& patch, CVELK_IFile& target, unsigned char* buffer,
                              LoopEvents* events, SpanPostMaker post) {
    return WriteRecordsEvery(patch, target, buffer, events, kAskRecords, post);
}

// Puts a journal's records back: each record's bytes are compared with what the target holds and
// written only where they differ, so that putting back writes only what the run wrote, and never
// fills a hole of a sparse target that the run did not reach (which could need more room than
// the run took).
ApplyOutcome RestoreRecordsWith(CVELK_IFile& journal, CVELK_IFile& target, unsigned char* buffer,
                                LoopEvents* events) {
    ApplyOutcome out;
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!held) {
        out.Status = ApplyStatus::kNoMemory;
        return out;
    }
    RecordReader reader(journal, buffer);
    for (std::uint64_t count = 1;; ++count) {
        if (events != nullptr && count % kAskRecords == 0) events->Reached(journal.Tell());
        const std::int64_t at = journal.Tell();
        Record record{};
        const RecordStatus status = reader.Next(&record);
        if (status == RecordStatus::kEnd) return out;
        if (status != RecordStatus::kRecord) {
            out.Status = ApplyStatus::kBadRecord;
            out.SystemError = reader.SystemError();
            out.Record = status;
            out.RecordNumber = count;
            out.Position = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
            return out;
        }
        if (IsUnseekable(record.Position)) {
            out.Status = ApplyStatus::kUnseekable;
            out.Position = record.Position;
            return out;
        }
        const auto position = static_cast<std::int64_t>(record.Position);
        const std::uint32_t read = target.ReadAt(position, held.get(), record.Length);
        if (read == record.Length && std::memcmp(held.get(), buffer, record.Length) == 0) continue;
        // Past what could be read, everything differs.
        for (std::uint32_t from = 0; from < record.Length;) {
            if (from < read && held[from] == buffer[from]) {
                ++from;
                continue;
            }
            // A run of differing bytes; equal stretches shorter than a record's head join it,
            // which touches no page the run does not.
            std::uint32_t end = from + 1;
            for (std::uint32_t same = 0; end + same < record.Length;) {
                if (end + same < read && held[end + same] == buffer[end + same]) {
                    if (++same > kDeltaRecordHeader) break;
                } else {
                    end += same + 1;
                    same = 0;
                }
            }
            const std::uint32_t length = end - from;
            if (target.WriteAt(position + from, buffer + from, length) != length) {
                out.Status = ApplyStatus::kWriteFailed;
                out.SystemError = GetLastError();
                out.Position = record.Position + from;
                return out;
            }
            from = end;
        }
    }
}

// The target as the transaction holds it: whether anything was written to it, or its size
// changed, so that a failure before that says the target is untouched.
class WatchedTarget final : public CVELK_IFile {
  public:
    explicit WatchedTarget(std::shared_ptr<CVELK_IFile> file) : File(std::move(file)) {}
    bool Touched = false;

    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        return File->Read(buffer, count);
    }
    std::uint32_t Write(const void* buffer, std::uint32_t count) override {
        Touched = true;  // a failed write may still have put some of its bytes
        return File->Write(buffer, count);
    }
    std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
        return File->ReadAt(offset, buffer, count);
    }
    std::uint32_t WriteAt(std::int64_t offset, const void* buffer, std::uint32_t count) override {
        Touched = true;
        return File->WriteAt(offset, buffer, count);
    }
    void Close() override { File->Close(); }
    std::int64_t GetFileSize() override { return File->GetFileSize(); }
    bool SetFileSize(std::int64_t size) override {
        // A refused size leaves the file as it was.
        const std::int64_t before = File->GetFileSize();
        const bool ok = File->SetFileSize(size);
        if (ok ? before != size : File->GetFileSize() != before) Touched = true;
        return ok;
    }
    std::int64_t Tell() override { return File->Tell(); }
    bool Seek(std::int64_t offset) override { return File->Seek(offset); }
    std::uint32_t GetCRC32() override { return File->GetCRC32(); }
    bool IsOpen() override { return File->IsOpen(); }
    bool CanRead() override { return File->CanRead(); }
    bool CanWrite() override { return File->CanWrite(); }
    bool Flush() override { return File->Flush(); }
    void StartWriteBack(std::int64_t offset, std::int64_t length) override {
        File->StartWriteBack(offset, length);
    }
    void StartReadAhead(std::int64_t offset, std::int64_t length) override {
        File->StartReadAhead(offset, length);
    }
    bool Describe(FileFacts* facts) override { return File->Describe(facts); }

  private:
    std::shared_ptr<CVELK_IFile> File;  // the story's own, when it holds the target
};

class Transaction {
  public:
    Transaction(CFileEffects& files, const ApplyJob& job, ApplyEvents& events,
                unsigned char* buffer, const HeldTarget* held)
        : Files(files),
          Job(job),
          Names(JournalNamesFor(job)),
          Caller(events),
          Buffer(buffer),
          Held(held) {}

    ApplyOutcome Run() {
        if (Job.Base < 0) {
            Fail(ApplyStatus::kNegativeBase);
            return Out;
        }
        Transact();
        DropPointer();
        // A journal applied as the patch puts back the image it was made from.
        Out.Target = Out.Status != ApplyStatus::kOk ? FateOf(Out.After)
                     : IsJournal                    ? TargetFate::kOriginal
                                                    : TargetFate::kPatched;
        return Out;
    }

  private:
    void Transact() {
        if (!Hold() || !CheckJournalPatch() || !ReadHeader()) return;
        if (!OneRead() && (!CheckCrc() || !TargetWritable() || !PlanJournal())) return;
        OpenJournal();
        const bool walked = WalkStream();
        if ((Pass && !EndPass(walked)) || !walked || !JournalMade() || !FillJournal() ||
            !PredictResult() || !SaveJournal()) {
            Disarm();
            return;
        }
        // A writing without a journal has no way back: the caller's last chance to stop is now.
        if (!Journal && Caller.LastStop()) {
            Fail(ApplyStatus::kCancelled);
            return;
        }
        // From here on the target changes; a failure, or a stop up to the finish, puts the
        // original back.
        Report(ApplyStage::kWriting, 0, StreamBytes());
        if (Committing) {
            // The records first, the original's size kept; a failure up to the mark rolls back.
            if (!Write() || !FlushTarget() || !GoOnToFinish() || !Commit()) {
                RollBack();
                return;
            }
            Cut();
            return;
        }
        if (!Reserve() || !Write() || !FlushTarget() || !GoOnToFinish()) {
            RollBack();
            return;
        }
        Finish();
    }

    // Replaces whatever was set before: the last failure is the run's (see ApplyStatus).
    bool Fail(ApplyStatus status, std::uint32_t systemError = 0) {
        Out.Status = status;
        Out.SystemError = systemError;
        return false;
    }
    void Report(ApplyStage stage, std::uint64_t done, std::uint64_t total) {
        Caller.Progress(stage, done, total);
    }
    bool Cancelled() { return Caller.Stop(); }
    // The whole record stream's bytes, as the walk and the writing count their progress.
    std::uint64_t StreamBytes() const {
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(Patch->GetFileSize() - Check->Opened().StreamStart, 0));
    }
    // Every record is in and on the disk: a stop asked until now still puts the original back,
    // and none is asked after (the journal goes, or a shrink is marked committed).
    bool GoOnToFinish() {
        if (Journal && Caller.LastStop()) return Fail(ApplyStatus::kCancelled);
        return true;
    }

    // What the reading and writing of a phase tell the caller: how far it is in the phase's
    // stage, and whether to stop; the walk's records go to the journal being saved.
    class Events final : public CrcTicks, public WalkEvents, public LoopEvents {
      public:
        Events(Transaction& run, ApplyStage stage, std::int64_t start, std::uint64_t total,
               bool stoppable = true, JournalWriter* saver = nullptr)
            : Run(run),
              Stage(stage),
              Start(start),
              Total(total),
              Stoppable(stoppable),
              Saver(saver) {}

        bool Done(std::uint64_t done) override {
            Run.Report(Stage, done, Total);
            return !Run.Cancelled();
        }
        void Record(std::uint64_t position, const unsigned char* data,
                    std::uint16_t length) override {
            Run.Keep(position, length);
            if (Saver != nullptr) Saver->Add(position, length);
            if (Run.Predictor) Run.Predictor->Record(position, data, length);
        }
        bool Tick(std::uint64_t done, std::uint64_t total) override {
            // Alongside the target's pass, whose bar shows the way.
            if (!Run.Pass) Run.Report(Stage, done, total);
            return !Run.Cancelled();
        }
        void Reached(std::int64_t position) override {
            Run.Report(Stage,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(position - Start, 0)),
                       Total);
        }
        bool Stop() override { return Stoppable && Run.Cancelled(); }

      private:
        Transaction& Run;
        ApplyStage Stage;
        std::int64_t Start;  // where the stream starts, for a loop's position
        std::uint64_t Total;
        bool Stoppable;  // a writing with no way back runs to its end
        JournalWriter* Saver;
    };

    // 1. The patch, then the target, each opened once for the whole run.
    bool Hold() {
        // Others may read it, and move or remove its name (a leftover's look holds a journal with
        // the right to remove it, and that open must not refuse this one); nobody may write it.
        Patch = Files.Open(Job.PatchPath, kModeRead, kShareReadDelete);
        if (!Patch) return Fail(ApplyStatus::kPatchNotOpened, GetLastError());
        FileFacts patchFacts;
        const bool patchKnown = Patch->Describe(&patchFacts);
        if (patchKnown && patchFacts.Kind != FileKind::kRegular) {
            Out.Kind = patchFacts.Kind;
            return Fail(ApplyStatus::kPatchNotRegular);
        }
        Base = Job.Base;
        if (!Caller.Locate(*Patch, &Base)) return Fail(ApplyStatus::kPatchNotLocated);
        if (Base < 0) return Fail(ApplyStatus::kNegativeBase);
        // The story's hold, taken before the look; else the run's own, after the patch's.
        const HeldTarget held = Held != nullptr ? *Held : HoldTarget(Files, Job.TargetPath);
        if (held.Writable) {
            auto watched = std::make_unique<WatchedTarget>(held.File);
            Watch = watched.get();
            Target = std::move(watched);
        }
        CVELK_IFile* target = Target.get();
        if (!Target) {
            // Named after the header is read and the CRC32 question is answered, which reads
            // what can be read of it.
            TargetError = held.Error;
            ReadOnlyTarget = held.File;
            target = ReadOnlyTarget.get();
            if (target == nullptr) return true;
        }
        FileFacts facts;
        if (target->Describe(&facts)) {
            if (facts.Kind != FileKind::kRegular) {
                Out.Kind = facts.Kind;
                return Fail(ApplyStatus::kTargetNotRegular);
            }
            // Some file systems give no file index (0): there is no id to go by then.
            TargetKnown = (facts.Id.IndexHigh | facts.Id.IndexLow) != 0;
            if (TargetKnown && patchKnown && facts.Id == patchFacts.Id)
                return Fail(ApplyStatus::kTargetIsPatch);
            TargetFacts = facts;
        }
        return true;
    }

    // 2. A patch that is a journal restores only the file it was made for (the same file through
    // another name too), and never once its run has succeeded. Without a target to compare, the
    // patch is taken as it is.
    bool CheckJournalPatch() {
        CVELK_IFile* target = Target ? Target.get() : ReadOnlyTarget.get();
        if (target == nullptr || Base != 0 || !ReadJournalSeal(*Patch, &PatchSeal)) return true;
        IsJournal = true;
        if (PatchSeal.Mark == JournalMark::kFinished) return Fail(ApplyStatus::kJournalFinished);
        if (PatchSeal.Mark == JournalMark::kCommitted) return Fail(ApplyStatus::kJournalCommitted);
        if (NotJournalsTarget(*target)) return Fail(ApplyStatus::kNotJournalsTarget);
        return true;
    }
    // The same id, through any name, and the same creation time where both runs know it: an id
    // the volume gave to a new file after the journal's target went is told apart by that. Where
    // either run had no id to go by, a size the run could never have left rules the file out.
    bool NotJournalsTarget(CVELK_IFile& target) const {
        // A run's journal proves its target by the bytes the run never writes, and a size it
        // could have left, as well as by its id.
        return !JournalBelongs(PatchSeal, TargetFacts, SealMatch::kLoose, &target);
    }

    // 3. The header, through the held patch; every later read of the patch goes through Reader.
    bool ReadHeader() {
        // Memory that cannot be had is a status, never an exception out of a run's thread.
        Check.reset(new (std::nothrow) PatchCheck(*Patch, Base));
        if (!Check) return Fail(ApplyStatus::kNoMemory);
        const CheckResult read = Check->ReadHeader();
        const ApplyStatus status = ApplyStatusOf(read.Status);
        if (status == ApplyStatus::kOk) return true;
        // A target that cannot be written is the first thing to mend, before a bad header.
        if (status != ApplyStatus::kNoMemory && !TargetWritable()) return false;
        Out.Header = Check->HeaderRead;
        Out.Version = Check->Opened().Fields.VersionText;
        return Fail(status, read.SystemError);
    }

    // 4. The target's CRC32, on the handle that will be written through.
    std::uint32_t ExpectedCrc() const {
        // A kept journal expects the patched image it undoes, as its seal says.
        return IsJournal && PatchSeal.Mark == JournalMark::kKept
                   ? PatchSeal.PatchedCrc32
                   : Check->Opened().Fields.ExpectedCrc32;
    }
    bool CheckCrc() {
        const std::uint32_t expected = ExpectedCrc();
        if (expected != 0 && Job.CheckCrc) {
            CrcVerdict verdict;
            verdict.Expected = expected;
            verdict.Writable = Target != nullptr;
            CVELK_IFile* file = Target ? Target.get() : ReadOnlyTarget.get();
            if (file == nullptr) {
                verdict.SystemError = TargetError;
            } else {
                const std::int64_t size = file->GetFileSize();
                Events events(*this, ApplyStage::kCheckingCrc, 0,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
                // A shrinking result keeps the original's first bytes only: the pass sums them
                // apart, for the result's CRC32, and the rest after.
                const std::int64_t result = Check->Opened().Fields.ResultSize;
                const std::int64_t kept = result >= 0 && result < size ? result : size;
                const SumResult sum = size >= 0 ? RangeCrc32Split(*file, 0, size, kept, &PrefixCrc,
                                                                  &verdict.Actual, events)
                                                : SumResult{SumStatus::kNotRead, GetLastError()};
                if (sum.Status == SumStatus::kStopped) return Fail(ApplyStatus::kCancelled);
                verdict.Read = sum.Status == SumStatus::kOk;
                CrcRead = verdict.Read;
                CheckedSize = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
                CrcMatched = verdict.Read && verdict.Actual == expected;
                if (!verdict.Read) {
                    verdict.Actual = 0;
                    verdict.SystemError = sum.SystemError;
                }
            }
            if (verdict.Read && verdict.Actual != expected)
                verdict.Patched = IsPatched(*file, verdict);
            if (!verdict.Read || verdict.Actual != expected) {
                // Nothing is said of the target on the word of a patch that may be damaged.
                if (((Job.JudgeFirst && verdict.Writable) || verdict.Patched) && !JudgeWhole())
                    return false;
                if (!Caller.GoOnAfterMismatch(verdict)) return Fail(ApplyStatus::kDeclined);
            }
        }
        return true;
    }
    // The target read once, where the CRC32 pass is wanted on a target held for writing and the
    // journal surely fits (so that no question of room comes before the CRC32 question): the
    // journal and the prediction read the bytes under the records through the pass, the walk
    // reading the patch alongside; the CRC32 question follows the pass (EndPass). Otherwise the
    // pass, the question and the plan come first, and the walk reads the target again.
    bool OneRead() {
        if (!Job.ReadOnce || !Job.CheckCrc || IsJournal || !Target || ExpectedCrc() == 0 ||
            Check->Opened().Fields.ResultSize < 0) {
            return false;
        }
        // Planned only to learn whether the journal surely fits: nothing is asked or refused yet.
        if (!MakePlan() || !MeasureRoom(TailBytes(), true).Fits()) return false;
        const std::int64_t size = Target->GetFileSize();
        if (size < 0) return false;
        const std::int64_t result = Check->Opened().Fields.ResultSize;
        PassEvents = std::make_unique<Events>(*this, ApplyStage::kCheckingCrc, 0,
                                              static_cast<std::uint64_t>(size));
        Pass = Job.ReadOnce(*Target, size, std::min(result, size), *PassEvents);
        if (!Pass || !Pass->Ready()) {
            Pass.reset();
            return false;
        }
        CheckedSize = static_cast<std::uint64_t>(size);
        return true;
    }
    // The held target, or the pass over it while there is one.
    CVELK_IFile& Reading() { return Pass ? static_cast<CVELK_IFile&>(*Pass) : *Target; }
    // After the walk alongside the pass: the rest of the target summed, then the CRC32 question
    // as CheckCrc asks it. A damaged patch is named before the question only where the job judges
    // the patch first; a whole one may call the target already patched.
    bool EndPass(bool walked) {
        if (Out.Status == ApplyStatus::kCancelled) return Unbegun();
        if (!walked && Job.JudgeFirst) return false;  // the damage is the answer
        const SumResult sum = Pass->Finish();
        if (sum.Status == SumStatus::kStopped) {
            DropJournal(ApplyStatus::kCancelled);
            return Unbegun();
        }
        CrcVerdict verdict;
        verdict.Expected = ExpectedCrc();
        verdict.Writable = true;
        verdict.Read = sum.Status == SumStatus::kOk;
        verdict.Actual = verdict.Read ? Pass->Crc() : 0;
        verdict.SystemError = verdict.Read ? 0 : sum.SystemError;
        CrcRead = verdict.Read;
        CrcMatched = verdict.Read && verdict.Actual == verdict.Expected;
        PrefixCrc = Pass->PrefixCrc();
        if (Predictor) {
            if (CrcRead) {
                Predictor->Prefix(PrefixCrc);
            } else {
                Predictor.reset();
            }
        }
        if (CrcMatched || (!walked && Job.JudgeFirst)) return walked;
        if (verdict.Read && IsPatched(*Target, verdict)) {
            // As CheckCrc has it: the claim of a damaged patch is no verdict, the damage is.
            if (!walked) return false;
            verdict.Patched = true;
        }
        // Declined, the journal begun during the pass goes.
        if (!Caller.GoOnAfterMismatch(verdict)) {
            DropJournal(ApplyStatus::kDeclined);
            return Unbegun();
        }
        return walked;
    }
    // A run stopped during the pass, or at its question, ends as it would where the pass and the
    // question come first: the journal begun alongside, removed, was never the run's.
    bool Unbegun() {
        if (Out.Journal == JournalFate::kRemoved) Out.Journal = JournalFate::kNone;
        return false;
    }

    // The whole patch checked by a walk that keeps nothing, before a verdict about the target
    // that a damaged patch must not get; its failure is the run's.
    bool JudgeWhole() {
        if (Judged) return true;
        PatchCheck dry(*Patch, Base);
        if (!dry.ReadHeader()) return true;  // the header read once already
        Events events(*this, ApplyStage::kSavingJournal, 0, 0);
        const CheckResult walk = dry.Walk(Buffer, &events);
        const ApplyStatus walked = ApplyStatusOf(walk.Status);
        Kept = 0;  // counted before the original's size was known: the walk proper counts again
        if (walked != ApplyStatus::kOk) {
            Out.Record = dry.Record;
            Out.RecordNumber = dry.RecordNumber;
            Out.Position = dry.Position;
            return Fail(walked, walk.SystemError);
        }
        Judged = true;
        return true;
    }

    // Whether the target is the image the patch makes, as far as its trailer records the result:
    // its CRC32 (known, not 0) and size. Only the trailer is read, not checked; the answer writes
    // nothing either way.
    bool IsPatched(CVELK_IFile& target, const CrcVerdict& verdict) {
        if (IsJournal) return false;
        LocatedTrailer located;
        return LocateTrailer(*Patch, Base, &located) == TrailerStatus::kFound &&
               located.Fields.ResultCrc32 != 0 && located.Fields.ResultCrc32 == verdict.Actual &&
               located.Fields.ResultSize ==
                   static_cast<std::uint64_t>(Check->Opened().Fields.ResultSize) &&
               target.GetFileSize() == Check->Opened().Fields.ResultSize;
    }

    // 5. The target held for writing, which the hold could not do: named once the CRC32 question,
    // which reads what can be read of it, is answered.
    bool TargetWritable() {
        if (Target) return true;
        return Fail(ApplyStatus::kTargetNotOpened, TargetError);
    }

    // 6. Where the journal goes, the order the run takes, and whether the journal fits.
    bool PlanJournal() {
        if (!MakePlan()) return false;
        // Read once, the walk comes before the CRC32 question: the tail that a record past the
        // result would put back in the journal must fit already, so that no question of room
        // comes first.
        return RoomForJournal(Committing ? 0 : TailBytes(), true);
    }
    // Where the journal goes and the order the run takes.
    bool MakePlan() {
        // The applier's order: the size before the records, so a negative one is named first.
        if (Check->Opened().Fields.ResultSize < 0) return Fail(ApplyStatus::kSizeRefused);
        if (Names.Journal.empty()) return true;
        Out.JournalPath = Names.Journal;
        OriginalSize = Target->GetFileSize();
        if (OriginalSize < 0) return Fail(ApplyStatus::kTargetNotRead, GetLastError());
        // A result smaller than the original is cut only once every record is in, so the tail is
        // kept in the target rather than in the journal, unless a record reaches past the result
        // size (known after the walk) or the journal is kept to undo later.
        // The finish proves the target by the result's CRC32, which only a trailer records: without
        // one, the tail goes in the journal.
        Committing = !Job.KeepJournal && Check->Opened().Fields.ResultSize < OriginalSize &&
                     Check->Locate() == TrailerStatus::kFound &&
                     Check->Located().Fields.ResultCrc32 != 0;
        return true;
    }

    // 7. The pointer, then the journal, ready to be filled by the walk. A journal that cannot be
    // made is named only after the walk (JournalMade): a damaged stream is named before anything
    // about the journal, as a journal that was never needed says nothing.
    void OpenJournal() {
        if (WithoutJournal()) return;
        if (!Names.Pointer.empty()) HoldPointer();
        Journal = Files.Open(Out.JournalPath.c_str(), kModeCreateNew, kShareRead);
        if (Journal) Out.Journal = JournalFate::kKept;
        if (!Journal) {
            JournalError = GetLastError();
            return;
        }
        // Until its seal the journal proves nothing: a signal that ends the process takes it
        // along rather than leave it for the next run to clear.
        Unsealed = Files.ArmRemoveOnInterrupt(Out.JournalPath.c_str());
        // Written as the walk goes, its write-back started behind it, so that the flush before
        // the first change to the target has little left to do.
        if constexpr (kStartsWriteBack) JournalOut = std::make_unique<CWriteBehindFile>(*Journal);
        Saver = std::make_unique<JournalWriter>(Reading(), JournalOut ? *JournalOut : *Journal);
        Saver->Begin(JournalDescription());
    }

    // 8. The whole stream, once: what it will write, where it ends, its trailer's verdict, the
    // journal's contents and the CRC32 of every block of it.
    bool WalkStream() {
        Report(ApplyStage::kSavingJournal, 0, StreamBytes());
        Events events(*this, ApplyStage::kSavingJournal, 0, 0, true, Saver.get());
        Kept = 0;
        StartPrediction();
        // Nothing reads the target through the pass during the walk: it sums ahead alongside.
        if (Pass && !Saver && !Predictor) Pass->SumOnly();
        const CheckResult walk = Check->Walk(Buffer, &events);
        const ApplyStatus walked = ApplyStatusOf(walk.Status);
        Counted = walked == ApplyStatus::kOk;
        if (Committing &&
            (Check->RecordsEnd > static_cast<std::uint64_t>(Check->Opened().Fields.ResultSize) ||
             !ResultCrcKnown(*Check))) {
            // A record past the result size would be cut off with the tail (or no result's
            // CRC32 proves a finish): the usual order, and the tail in the journal, which now has
            // to fit as well.
            Committing = false;
            if (walked == ApplyStatus::kOk && Journal && !RoomForJournal(TailBytes())) return false;
        }
        if (walked != ApplyStatus::kOk) {
            Out.Record = Check->Record;
            Out.RecordNumber = Check->RecordNumber;
            Out.Position = Check->Position;
            return DropJournal(walked, walk.SystemError);
        }
        // A size no file can have is refused before anything changes.
        if (Check->RecordsEnd > static_cast<std::uint64_t>(INT64_MAX))
            return DropJournal(ApplyStatus::kSizeRefused);
        return true;
    }

    // The result's CRC32 is worked out by the walk where the CRC32 pass read the whole target and
    // something will use it: a trailer that records the result, or a kept journal's seal. The
    // target's bytes under the records come from the journal's reads, or from its own.
    void StartPrediction() {
        if (!(CrcRead || Pass) || IsJournal) return;
        const bool trailer =
            Check->Locate() == TrailerStatus::kFound && Check->Located().Fields.ResultCrc32 != 0;
        if (!trailer && !Job.KeepJournal) return;
        const std::int64_t result = Check->Opened().Fields.ResultSize;
        Predictor.reset(new (std::nothrow) ResultPredictor(
            CheckedSize, static_cast<std::uint64_t>(std::max<std::int64_t>(result, 0)), PrefixCrc));
        if (!Predictor) return;
        if (Saver) {
            Saver->Share(&ResultPredictor::TakeSpan, Predictor.get());
        } else {
            Predictor->Gather(Reading());
        }
    }
    // Before the first write: what the run will leave. On the original the patch expects, records
    // that do not give the result its trailer records make the patch a damaged one.
    bool PredictResult() {
        if (!Predictor) return true;
        if (Predictor->NeedsReplay()) {
            CBufferedReadFile stream(*Patch);
            if (!stream.Seek(Check->Opened().StreamStart) ||
                !Predictor->Replay(stream, *Target, Buffer)) {
                Predictor->Lose();
            }
        }
        Predicted = Predictor->Finish(Check->RecordsEnd, &PredictedCrc, &PredictedSize);
        Predictor.reset();
        if (!Predicted || !ResultCrcKnown(*Check)) return true;
        Out.ResultKnown = true;
        Out.ResultCrc32 = PredictedCrc;
        Out.TrailerCrc32 = Check->TrailerFields.ResultCrc32;
        Out.IsResult = PredictedCrc == Check->TrailerFields.ResultCrc32 &&
                       PredictedSize == Check->TrailerFields.ResultSize;
        if (CrcMatched && !Out.IsResult) return DropJournal(ApplyStatus::kDamagedTrailer);
        return true;
    }

    // 9. The journal that could not be made, now that the stream is known to be whole: the run
    // goes on without one only where the caller says so.
    bool JournalMade() {
        if (WithoutJournal() || Journal) return true;
        JournalVerdict verdict;
        verdict.Why = JournalWant::kNotMade;
        verdict.SystemError = JournalError;
        verdict.JournalPath = Out.JournalPath.c_str();
        if (Caller.GoOnWithoutJournal(verdict)) {
            GoOnWithout = true;
            Committing = false;
            DropPointerNow();
            return true;
        }
        return Fail(JournalError == ERROR_FILE_EXISTS ? ApplyStatus::kJournalExists
                                                      : ApplyStatus::kJournalNotWritten,
                    JournalError);
    }

    // 10. The journal's last records: the original from the result size on, which the cut loses; a
    // committing run cuts only once the records are in, and keeps the tail in the target.
    bool FillJournal() {
        if (!Saver) return true;
        if (Pass) {
            // The journal's own stage, after the pass that filled it with the records' bytes.
            Report(ApplyStage::kSavingJournal, 0, 1);
            if (Cancelled()) return DropJournal(ApplyStatus::kCancelled);
        }
        const JournalResult saved =
            Saver->Finish(Committing ? OriginalSize : Check->Opened().Fields.ResultSize);
        const std::uint32_t error = saved.SystemError;
        LowestKept = Saver->LowestKept();
        Saver.reset();
        JournalOut.reset();
        if (saved) return true;
        if (saved.Status == JournalStatus::kNotWritten && OutOfRoom(error))
            return RanOutOfRoom(error);
        return DropJournal(saved.Status == JournalStatus::kNoMemory ? ApplyStatus::kNoMemory
                           : saved.Status == JournalStatus::kNotWritten
                               ? ApplyStatus::kJournalNotWritten
                               : ApplyStatus::kTargetNotRead,
                           error);
    }

    bool WithoutJournal() const { return Names.Journal.empty() || GoOnWithout; }
    // What the journal says after the mark every journal begins with: the file it restores.
    std::u16string JournalDescription() const { return JournalDescriptionFor(Job.TargetPath); }

    // The bytes of the original past the result size, as the journal keeps them: data, and a
    // record head for every 65,535 bytes.
    std::uint64_t TailBytes() const {
        const std::int64_t result = std::max<std::int64_t>(Check->Opened().Fields.ResultSize, 0);
        if (OriginalSize <= result) return 0;
        const auto tail = static_cast<std::uint64_t>(OriginalSize - result);
        return tail + (tail + kMaxRecordLength - 1) / kMaxRecordLength * kMaxRecordHeader;
    }
    // A record the walk read: what the journal keeps of it, at most (its bytes under the
    // original's size, with a record head).
    void Keep(std::uint64_t position, std::uint16_t length) {
        const auto original = static_cast<std::uint64_t>(std::max<std::int64_t>(OriginalSize, 0));
        if (position >= original || length == 0) return;
        Kept += std::min<std::uint64_t>(length, original - position) + kMaxRecordHeader;
    }
    static bool ResultCrcKnown(const PatchCheck& check) {
        return check.HasTrailer && check.TrailerFields.ResultCrc32 != 0 &&
               check.TrailerFields.ResultSize ==
                   static_cast<std::uint64_t>(check.Opened().Fields.ResultSize);
    }
    // The most the journal can take: header, description, what it keeps of the records (once a
    // walk has counted it; before, no more than the patch's own stream, up to its trailer),
    // `tail`, end opcode, trailer and seal.
    std::uint64_t JournalBound(std::uint64_t tail) {
        const std::size_t units =
            std::min<std::size_t>(JournalDescription().size(), kDescriptionBytes / 2 - 1);
        std::uint64_t records = Kept;
        if (!Counted) {
            const std::int64_t end = Check->Locate() == TrailerStatus::kFound
                                         ? Check->Located().Offset
                                         : Patch->GetFileSize();
            records = static_cast<std::uint64_t>(
                std::max<std::int64_t>(end - Check->Opened().StreamStart, 0));
        }
        return kHeaderSize + 2 * (units + 1) + records + tail + 1 + kTrailerSize + kJournalSealSize;
    }
    // Whether the journal's folder is on the target's volume; taken to be when it cannot be told.
    bool JournalBesideTarget() const {
        if (Job.JournalPath == nullptr || !TargetKnown) return true;
        const std::u16string full = Files.FullPath(Out.JournalPath.c_str());
        const std::size_t cut = full.find_last_of(u"\\/");
        if (cut == std::u16string::npos) return true;
        FileFacts folder;
        return !Files.QueryFile(full.substr(0, cut == 0 ? 1 : cut).c_str(), &folder) ||
               folder.Kind != FileKind::kFolder || folder.Id.Volume == TargetFacts.Id.Volume;
    }
    // The question of room, asked of the volumes once: the journal's bound (with `tail`), and the
    // target's growth when it shares the volume, against the volume's free room. Before the walk
    // (`planning`), a growth the target's volume cannot give at all is told apart.
    struct Room {
        bool GrowthRefused = false;  // the target's volume cannot give its growth at all
        bool Known = false;          // the journal's volume told its free room
        std::uint64_t Beside = 0;    // the growth the journal's volume has to give too
        std::uint64_t Needed = 0;
        std::uint64_t Free = 0;
        // A volume that cannot tell its free room is left to the writes to find out.
        bool Fits() const { return !GrowthRefused && (!Known || Needed <= Free); }
    };
    Room MeasureRoom(std::uint64_t tail, bool planning) {
        Room room;
        if (Names.Journal.empty()) return room;  // no journal: no question
        const std::int64_t result = Check->Opened().Fields.ResultSize;
        const std::uint64_t growth =
            result > OriginalSize ? static_cast<std::uint64_t>(result - OriginalSize) : 0;
        std::uint64_t free = 0;
        if (planning && growth != 0 && Files.FreeSpace(Job.TargetPath, &free) && growth > free) {
            room.GrowthRefused = true;
            return room;
        }
        room.Beside = JournalBesideTarget() ? growth : 0;
        room.Needed = JournalBound(tail) + room.Beside;
        room.Known = Files.FreeSpace(Out.JournalPath.c_str(), &room.Free);
        return room;
    }
    // Where the journal cannot fit, the caller may go on without one; else the run stops with
    // nothing written. Before the walk (`planning`), a growth the target's volume cannot give at
    // all is refused, as the resize would be, never offered; and a bound that does not fit is
    // first made exact by a walk of the stream alone, which names a damaged patch before any
    // question of room.
    bool RoomForJournal(std::uint64_t tail, bool planning = false) {
        const Room room = MeasureRoom(tail, planning);
        if (room.GrowthRefused) {
            // A size read from a damaged header is no growth to refuse.
            if (!JudgeWhole()) return false;
            return Fail(ApplyStatus::kResizeFailed, ERROR_DISK_FULL);
        }
        if (room.Fits()) return true;
        std::uint64_t needed = room.Needed;
        if (planning && !Counted) {
            if (!CountJournal()) return false;
            needed = JournalBound(Committing ? 0 : TailBytes()) + room.Beside;
            if (needed <= room.Free) return true;
        }
        return AskToGoOn(needed, room.Free);
    }
    // A walk of the stream that writes nothing, for what the journal would keep of it: the same
    // checks as the walk proper, so that a damaged patch is named as such.
    bool CountJournal() {
        PatchCheck dry(*Patch, Base);
        if (!dry.ReadHeader()) return true;
        Kept = 0;
        Events events(*this, ApplyStage::kSavingJournal, 0, 0);
        const CheckResult walk = dry.Walk(Buffer, &events);
        const ApplyStatus walked = ApplyStatusOf(walk.Status);
        if (walked != ApplyStatus::kOk) {
            Out.Record = dry.Record;
            Out.RecordNumber = dry.RecordNumber;
            Out.Position = dry.Position;
            return Fail(walked, walk.SystemError);
        }
        Counted = true;
        if (Committing &&
            (dry.RecordsEnd > static_cast<std::uint64_t>(Check->Opened().Fields.ResultSize) ||
             !ResultCrcKnown(dry))) {
            Committing = false;
        }
        return true;
    }
    bool AskToGoOn(std::uint64_t needed, std::uint64_t free) {
        Out.Needed = needed;
        Out.Free = free;
        RemoveJournal();
        Disarm();
        JournalVerdict verdict;
        verdict.Why = JournalWant::kNoRoom;
        verdict.Needed = needed;
        verdict.Free = free;
        verdict.JournalPath = Out.JournalPath.c_str();
        if (!Caller.GoOnWithoutJournal(verdict)) return Fail(ApplyStatus::kNoRoom);
        GoOnWithout = true;
        Committing = false;
        return true;
    }
    static bool OutOfRoom(std::uint32_t error) {
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    }
    // The journal filled the volume while it was written: the target is untouched still, and the
    // caller decides as when it could not fit from the start.
    bool RanOutOfRoom(std::uint32_t error) {
        std::uint64_t free = 0;
        RemoveJournal();
        if (!Files.FreeSpace(Out.JournalPath.c_str(), &free)) free = 0;
        const std::uint64_t needed = JournalBound(Committing ? 0 : TailBytes());
        if (!AskToGoOn(std::max(needed, free + 1), free) && Out.Status == ApplyStatus::kNoRoom) {
            Out.SystemError = error;
            return false;
        }
        return true;
    }

    // Before the journal exists, so that whatever it comes to hold is found from the target's
    // side. Held to the end, so that the next run sees it in use meanwhile. A journal elsewhere is
    // often chosen because the target's folder has no room or cannot be written: the run goes on
    // without a pointer then.
    void HoldPointer() {
        const std::u16string full = Files.FullPath(Out.JournalPath.c_str());
        // A journal asked for at the pointer's own name is found there anyway.
        if (full.empty() || SameFullPath(full, Files.FullPath(Names.Pointer.c_str()))) return;
        Pointer = Files.Open(Names.Pointer.c_str(), kModeCreateNew, kShareRead);
        if (Pointer && !WriteJournalPointer(*Pointer, full)) {
            Files.RemoveHeld(*Pointer, Names.Pointer.c_str());
            Pointer.reset();
        }
    }
    // A pointer to a journal that will not be.
    void DropPointerNow() {
        if (!Pointer) return;
        Files.RemoveHeld(*Pointer, Names.Pointer.c_str());
        Pointer.reset();
    }
    // The pointer stays only while its journal is needed to restore.
    void DropPointer() {
        if (!Pointer) return;
        if (Out.After != TargetAfter::kRestoreFailed && Out.After != TargetAfter::kCommitted)
            Files.RemoveHeld(*Pointer, Names.Pointer.c_str());
        Pointer.reset();
    }

    // The journal, unsealed, removed before anything changed: with it goes what was filling it.
    void RemoveJournal() {
        if (Journal) RemoveOwnJournal();
    }
    // The run's journal removed as held; one whose removal fails is left behind, and named.
    void RemoveOwnJournal() {
        // What the journal was still to hand the prediction goes with it, and its writer first.
        if (Saver && Predictor) Predictor->Lose();
        Saver.reset();
        JournalOut.reset();
        if (Files.RemoveHeld(*Journal, Out.JournalPath.c_str())) {
            Out.Journal = JournalFate::kRemoved;
        } else {
            Out.JournalError = GetLastError();
            Out.Journal = UnremovedJournal(Out.JournalError);
        }
        Journal.reset();
    }
    bool DropJournal(ApplyStatus status, std::uint32_t systemError = 0) {
        RemoveJournal();
        Disarm();
        if (Out.Status == status && Out.SystemError != 0 && systemError == 0)
            systemError = Out.SystemError;
        return Fail(status, systemError);
    }

    // 11. The journal whole on the disk before the first change to the target.
    bool SaveJournal() {
        if (!Journal) return true;
        if (!Journal->Flush()) {
            const std::uint32_t error = GetLastError();
            if (OutOfRoom(error)) return RanOutOfRoom(error);
            return DropJournal(ApplyStatus::kJournalNotWritten, error);
        }
        // The seal, one write after the body is on the disk: only a sealed journal may have a
        // changed target behind it.
        const std::int64_t body = Journal->GetFileSize();
        const std::int64_t original = Target->GetFileSize();
        if (body < 0 || original < 0)
            return DropJournal(ApplyStatus::kJournalNotWritten, GetLastError());
        Seal.Mark = JournalMark::kComplete;
        Seal.OriginalSize = static_cast<std::uint64_t>(original);
        Seal.ReservedSize = std::max(static_cast<std::uint64_t>(Check->Opened().Fields.ResultSize),
                                     Check->RecordsEnd);
        Seal.HasTarget = TargetKnown;
        Seal.Target = TargetFacts.Id;
        Seal.TargetCreated = TargetFacts.Created;
        Seal.BodySize = static_cast<std::uint64_t>(body);
        // The probe: the target's first bytes that the run never writes, by which a later run
        // tells this target from a new file that took its name and id.
        Seal.ProbeSize = ProbeSizeFor(Seal.OriginalSize, LowestKept);
        Seal.ProbeCrc32 = 0;
        if (Seal.ProbeSize != 0) {
            const SumResult probe = RangeCrc32(*Target, 0, Seal.ProbeSize, &Seal.ProbeCrc32);
            if (probe.Status != SumStatus::kOk)
                return DropJournal(ApplyStatus::kTargetNotRead, probe.SystemError);
        }
        if (const JournalResult sealed = WriteJournalSeal(*Journal, Seal); !sealed) {
            if (OutOfRoom(sealed.SystemError)) return RanOutOfRoom(sealed.SystemError);
            return DropJournal(ApplyStatus::kJournalNotWritten, sealed.SystemError);
        }
        // Sealed, it restores what the target is about to become: it stays whatever happens.
        Disarm();
        return true;
    }
    void Disarm() {
        if (Unsealed) Files.DisarmRemoveOnInterrupt();
        Unsealed = false;
    }

    // 12. The target cut to the result size, then given the room the records need beyond it, so
    // that what lies between reads as zeros, as writing the records into the cut file would. The
    // room is taken first, so that a size the volume cannot give fails before anything is cut.
    bool Reserve() {
        const std::int64_t resultSize = Check->Opened().Fields.ResultSize;
        const auto recordsEnd = static_cast<std::int64_t>(Check->RecordsEnd);
        if (recordsEnd > resultSize) {
            const std::int64_t size = Target->GetFileSize();
            if (size < 0) return Fail(ApplyStatus::kResizeFailed, GetLastError());
            if (recordsEnd > size && !Target->SetFileSize(recordsEnd))
                return Fail(ApplyStatus::kResizeFailed, GetLastError());
            // Nothing of the original past the result size: the growth alone reads as zeros,
            // and the target never stands at a size between the two that its seal cannot name.
            if (size <= resultSize) return true;
        }
        if (!Target->SetFileSize(resultSize))
            return Fail(ApplyStatus::kResizeFailed, GetLastError());
        if (recordsEnd > resultSize && !Target->SetFileSize(recordsEnd))
            return Fail(ApplyStatus::kResizeFailed, GetLastError());
        return true;
    }

    // 13. The records, through the checked reader: a block of the patch that no longer holds what
    // the walk read stops the run before any record from it is written.
    bool Write() {
        Check->Reader().Verify();
        if (!Check->Reader().Seek(Check->Opened().StreamStart))
            return Fail(ApplyStatus::kStreamNotSought);
        // Without a journal there is no way back: the writing runs to its end.
        Events events(*this, ApplyStage::kWriting, Check->Opened().StreamStart, StreamBytes(),
                      Journal != nullptr);
        // A journal put back writes only where the target differs from it.
        // Its write-back started behind it, so that the flush after it has little left to do.
        const ApplyOutcome wrote = WithWriteBehind(*Target, [&](CVELK_IFile& target) {
            return IsJournal
                       ? RestoreRecordsWith(Check->Reader(), target, Buffer, &events)
                       : WriteRecordsWith(Check->Reader(), target, Buffer, &events, Job.PostWrites);
        });
        if (Check->Reader().Changed()) return Fail(ApplyStatus::kPatchChanged);
        if (wrote.Status == ApplyStatus::kOk) return true;
        Out.Record = wrote.Record;
        Out.RecordNumber = wrote.RecordNumber;
        Out.Position = wrote.Position;
        // The walk read the same bytes whole: a record that cannot be read now was not read.
        if (wrote.Status == ApplyStatus::kBadRecord)
            return Fail(ApplyStatus::kPatchNotRead, wrote.SystemError);
        return Fail(wrote.Status, wrote.SystemError);
    }

    // 14. The target flushed: every record on the disk before the journal goes or is marked.
    bool FlushTarget() {
        if (!Target->Flush()) return Fail(ApplyStatus::kFlushFailed, GetLastError());
        return true;
    }

    // The committing order's mark: from here on the journal restores nothing, and the next run
    // finishes forward should this one stop.
    bool Commit() {
        if (!Journal) return true;
        // What the finish proves the target by before it cuts.
        Seal.PatchedCrc32 = Predicted ? PredictedCrc : Check->TrailerFields.ResultCrc32;
        if (const JournalResult committed = CommitJournal(*Journal, &Seal); !committed) {
            // Whatever reached the disk, the journal still restores: the tail is in the target.
            Seal.Mark = JournalMark::kComplete;
            return Fail(ApplyStatus::kJournalNotWritten, committed.SystemError);
        }
        return true;
    }
    // Then the cut to the result size, flushed, and the journal removed. A cut that fails leaves
    // the committed journal for the next run, which cuts again.
    void Cut() {
        const std::int64_t resultSize = Check->Opened().Fields.ResultSize;
        if (!Target->SetFileSize(resultSize) || !Target->Flush()) {
            Fail(ApplyStatus::kCutFailed, GetLastError());
            Out.After = Journal ? TargetAfter::kCommitted : TargetAfter::kPartlyPatched;
            Out.ResultSize = static_cast<std::uint64_t>(resultSize);
            return;
        }
        Report(ApplyStage::kWriting, 1, 1);
        if (Journal) RemoveOwnJournal();
    }

    // 15. The journal removed, or kept with the patched image's CRC32 as its expected one.
    void Finish() {
        Report(ApplyStage::kWriting, 1, 1);
        if (!Journal) return;
        if (Job.KeepJournal) {
            // The patched image's CRC32 as worked out before the writing; else the trailer's, on
            // the original it was made for; else read.
            std::uint32_t patchedCrc = Predicted ? PredictedCrc : Check->TrailerFields.ResultCrc32;
            const bool fromTrailer =
                Predicted || (CrcMatched && Check->HasTrailer && patchedCrc != 0 &&
                              Check->RecordsEnd <=
                                  static_cast<std::uint64_t>(Check->Opened().Fields.ResultSize));
            if (!fromTrailer) {
                const std::int64_t size = Target->GetFileSize();
                if (size < 0 || !RangeCrc32(*Target, 0, size, &patchedCrc)) patchedCrc = 0;
            }
            Seal.Mark = JournalMark::kKept;
            Seal.PatchedCrc32 = patchedCrc;
            WriteJournalSeal(*Journal, Seal);
            Journal.reset();
            return;
        }
        // Marked finished first: a journal whose removal fails is never taken for one that
        // restores. Not flushed: should the machine stop before the removal and the mark both
        // reach the disk, the journal still restores the original, which is no loss.
        Seal.Mark = JournalMark::kFinished;
        WriteJournalSeal(*Journal, Seal, false);
        RemoveOwnJournal();
    }

    // The original back from the journal, with the same record loop; the journal goes only when
    // that worked.
    void RollBack() {
        if (Watch != nullptr && !Watch->Touched) {
            // Refused before the first change (a size the volume would not give): nothing to put
            // back, and the journal proves nothing.
            if (Journal) RemoveOwnJournal();
            return;
        }
        if (!Journal) {
            Out.After = TargetAfter::kPartlyPatched;
            return;
        }
        Report(ApplyStage::kRestoring, 0, 1);
        CBufferedReadFile undo(*Journal);
        OpenedPatch opened;
        bool ok = static_cast<bool>(OpenPatch(undo, 0, StreamBound::kPatch, &opened));
        // The journal's records, through its stream as the writing went through the patch's:
        // the bar moves as the original goes back, and nothing stops it.
        const std::int64_t journalEnd = ok ? Journal->GetFileSize() : 0;
        Events events(
            *this, ApplyStage::kRestoring, opened.StreamStart,
            static_cast<std::uint64_t>(std::max<std::int64_t>(journalEnd - opened.StreamStart, 0)),
            false);
        ok = ok && Target->SetFileSize(opened.Fields.ResultSize) && undo.Seek(opened.StreamStart) &&
             RestoreRecordsWith(undo, *Target, Buffer, &events).Status == ApplyStatus::kOk &&
             Target->Flush();
        if (ok) {
            RemoveOwnJournal();
            Out.After = TargetAfter::kRestored;
        } else {
            Journal.reset();
            Out.After = TargetAfter::kRestoreFailed;
        }
        Report(ApplyStage::kRestoring, 1, 1);
    }

    CFileEffects& Files;
    const ApplyJob& Job;
    const JournalNames Names;  // the journal's and the pointer's, as the engine names them
    ApplyEvents& Caller;
    unsigned char* Buffer;
    const HeldTarget* Held;  // the story's hold on the target; null: the run's own
    ApplyOutcome Out;
    std::int64_t Base = 0;
    std::uint64_t Kept = 0;                 // what the journal keeps of the records walked, at most
    std::uint64_t LowestKept = UINT64_MAX;  // the lowest position the journal keeps
    std::int64_t OriginalSize = 0;          // the target's, when a journal is to be written
    std::uint64_t CheckedSize = 0;          // the target's, as the CRC32 pass read it
    std::uint64_t PredictedSize = 0;        // of what the run leaves, where Predicted
    std::unique_ptr<CVELK_IFile> Patch;
    std::unique_ptr<CVELK_IFile> Target;          // declared after the patch: closed first
    WatchedTarget* Watch = nullptr;               // Target, when it could be opened
    std::shared_ptr<CVELK_IFile> ReadOnlyTarget;  // when Target cannot be had
    std::unique_ptr<CVELK_IFile> Journal;
    std::unique_ptr<CVELK_IFile> Pointer;  // at Names.Pointer, naming the journal
    std::unique_ptr<PatchCheck> Check;     // reads the patch: declared after it, gone before it
    // The CRC32 pass alongside the walk (OneRead), over Target: gone before it, and after what
    // reads through it.
    std::unique_ptr<Events> PassEvents;
    std::unique_ptr<CrcPass> Pass;
    // Journal as Saver writes it, where its write-back is started behind the writes; it goes
    // before Journal is closed or removed, and after Saver.
    std::unique_ptr<CVELK_IFile> JournalOut;
    std::unique_ptr<JournalWriter>
        Saver;  // fills Journal from the target, walk to its last records
    std::unique_ptr<ResultPredictor> Predictor;  // during the walk
    FileFacts TargetFacts;                       // as the held target describes itself, when it can
    JournalSeal PatchSeal;
    JournalSeal Seal;  // of the journal this run writes
    std::uint32_t TargetError = 0;
    std::uint32_t JournalError = 0;
    // The CRC32 pass's sum of the original's first min(original, result) bytes.
    std::uint32_t PrefixCrc = 0;
    std::uint32_t PredictedCrc = 0;  // of what the run leaves, where Predicted
    bool Unsealed = false;           // the journal goes should a signal end the process
    bool TargetKnown = false;        // its id could be had, and it is one
    bool IsJournal = false;          // the patch is a sealed journal
    bool Committing = false;         // shrinking, no record past the result: cut after a mark
    bool Counted = false;            // Kept covers the whole stream
    bool GoOnWithout = false;        // no room for the journal, and the caller chose to go on
    bool CrcRead = false;            // the CRC32 pass read the whole target
    bool CrcMatched = false;         // and found the expected CRC32
    bool Judged = false;             // the patch was checked whole before a verdict on the target
    bool Predicted = false;          // what the run leaves is known
};

}  // namespace

HeldTarget HoldTarget(CFileEffects& files, const char16_t* target) {
    HeldTarget held;
    held.File = files.Open(target, kModeReadWrite, kShareRead);
    held.Writable = held.File != nullptr;
    if (!held.File) {
        held.Error = GetLastError();
        held.File = files.Open(target, kModeRead, kShareReadWrite);
    }
    return held;
}

ApplyOutcome RunTransaction(CFileEffects& files, const ApplyJob& job, ApplyEvents& events,
                            unsigned char* recordBuffer, const HeldTarget* held) {
    return Transaction(files, job, events, recordBuffer, held).Run();
}

ApplyOutcome RunRecords(CVELK_IFile& patch, CVELK_IFile& target, ApplyEvents& events,
                        unsigned char* recordBuffer) {
    // The caller's position report, never a stop.
    class Reporting final : public LoopEvents {
      public:
        explicit Reporting(ApplyEvents& caller) : Caller(caller) {}
        void Reached(std::int64_t position) override {
            Caller.Progress(ApplyStage::kWriting,
                            static_cast<std::uint64_t>(std::max<std::int64_t>(position, 0)), 0);
        }
        bool Stop() override { return false; }

      private:
        ApplyEvents& Caller;
    };
    Reporting reporting(events);
    ApplyOutcome out = WriteRecordsEvery(patch, target, recordBuffer, &reporting, kReportRecords);
    // The bare loop keeps no account of what it wrote, so a failure cannot claim the target
    // untouched.
    if (out.Status != ApplyStatus::kOk) out.After = TargetAfter::kPartlyPatched;
    out.Target = out.Status == ApplyStatus::kOk ? TargetFate::kPatched : FateOf(out.After);
    // Its callers have always been given no code for a record it could not read: the message
    // names the step.
    if (out.Status == ApplyStatus::kBadRecord) out.SystemError = 0;
    return out;
}

}  // namespace druv
