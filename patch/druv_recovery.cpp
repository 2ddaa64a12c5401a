// Recovery before a target's run: the look at what an earlier run left, the one rule that reads
// it (ActOn), and each act, one function per row of the table in the header.
#include "patch/druv_recovery.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_transaction.h"

namespace druv {

// Journal names.

std::size_t NameLength(const std::u16string& name) {
#ifdef _WIN32
    return name.size();
#else
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() &&
                   name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
#endif
}

namespace {

constexpr std::size_t kSuffixUnits = sizeof kJournalSuffix / sizeof kJournalSuffix[0] - 1;

// `path` with `suffix` added to its last name, which is shortened (its head, "~" and the CRC32
// of the whole name) where the whole would pass the longest name.
std::u16string WithSuffix(const char16_t* target, const std::u16string& suffix) {
    std::u16string path(target);
    const std::size_t cut = path.find_last_of(u"\\/");
    const std::size_t nameStart = cut == std::u16string::npos ? 0 : cut + 1;
    const std::u16string name = path.substr(nameStart);
    if (NameLength(name + suffix) <= kMaxNameUnits) return path + suffix;
    // No room for the suffix: the name's head, then the CRC32 of the whole name, so that two
    // names with the same head get journals of their own and every run finds the same one.
    CCrc32 crc;
    crc.Update(name.data(), name.size() * sizeof(char16_t));
    const std::uint32_t sum = crc.Value();
    std::u16string tail = u"~";
    for (int shift = 28; shift >= 0; shift -= 4) tail += u"0123456789ABCDEF"[(sum >> shift) & 0xF];
    tail += suffix;
    const std::size_t room = kMaxNameUnits - NameLength(tail);
    // The longest head that fits, whole characters only: never half of a surrogate pair.
    std::size_t keep = 0;
    for (std::size_t used = 0; keep < name.size();) {
        const bool pair = name[keep] >= 0xD800 && name[keep] <= 0xDBFF && keep + 1 < name.size();
        const std::size_t units = pair ? 2 : 1;
        const std::size_t length = NameLength(name.substr(keep, units));
        if (used + length > room) break;
        used += length;
        keep += units;
    }
    path.resize(nameStart + keep);
    return path + tail;
}

}  // namespace

std::u16string JournalPathFor(const char16_t* target) {
    return WithSuffix(target, kJournalSuffix);
}

std::u16string JournalNameFor(const char16_t* target, std::uint32_t n) {
    if (n <= 1) return JournalPathFor(target);
    std::u16string suffix = kJournalSuffix;
    suffix += u'~';
    std::u16string digits;
    for (; n != 0; n /= 10) digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    return WithSuffix(target, suffix + digits);
}

bool IsJournalName(const std::u16string& name) {
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] >= u'0' && name[end - 1] <= u'9') --end;
    if (end != name.size()) {
        // A spare name: the suffix, "~" and its number.
        if (end == 0 || name[end - 1] != u'~') return false;
        --end;
    }
    return end > kSuffixUnits &&
           name.compare(end - kSuffixUnits, kSuffixUnits, kJournalSuffix) == 0;
}
std::u16string SpareJournalPathFor(const char16_t* target) {
    return JournalNameFor(target, 2);
}

// The one predicate.

namespace {

// Some file systems give no file index (0): there is no id to go by then.
bool IdKnown(const FileFacts& facts) {
    return (facts.Id.IndexHigh | facts.Id.IndexLow) != 0;
}

// The same id, and the same creation time where both are known, since a volume gives a gone
// file's id to new ones. `strict`: a seal without a creation time does not name a target whose
// file system keeps one.
bool SealNames(const JournalSeal& seal, const FileFacts& target, bool strict) {
    if (!seal.HasTarget || seal.Target != target.Id) return false;
    if (seal.TargetCreated == 0) return !strict || target.Created == 0;
    return target.Created == 0 || seal.TargetCreated == target.Created;
}

// The target's bytes and size against the state the seal's run can have left it in; `named`:
// the seal's id named the target.
bool TargetProven(CVELK_IFile& target, const JournalSeal& seal, bool named) {
    const std::int64_t size = target.GetFileSize();
    if (size < 0) return seal.Mark == JournalMark::kKept || seal.Mark == JournalMark::kFinished;
    const auto at = static_cast<std::uint64_t>(size);
    std::uint32_t crc = 0;
    switch (seal.Mark) {
        case JournalMark::kComplete:
            // The run left the original's size, or one on the way to the result (the result's,
            // or the reserved end of its records, the larger of which the seal keeps), never
            // past the larger of the two; the probe's bytes are never written by it.
            if (at != seal.OriginalSize && at != seal.ReservedSize &&
                at > std::min(seal.OriginalSize, seal.ReservedSize)) {
                return false;
            }
            if (seal.ProbeSize == 0) return true;
            return at >= seal.ProbeSize &&
                   RangeCrc32(target, 0, seal.ProbeSize, &crc).Status == SumStatus::kOk &&
                   crc == seal.ProbeCrc32;
        case JournalMark::kCommitted:
            if (at != seal.OriginalSize && at != seal.ReservedSize) return false;
            if (seal.PatchedCrc32 == 0) return named;
            return seal.ReservedSize <= static_cast<std::uint64_t>(INT64_MAX) &&
                   RangeCrc32(target, 0, static_cast<std::int64_t>(seal.ReservedSize), &crc)
                           .Status == SumStatus::kOk &&
                   crc == seal.PatchedCrc32;
        case JournalMark::kFinished:
        case JournalMark::kKept:
            // No probe: the id names it, else a size its run can never have left rules it out.
            return named || at <= std::max(seal.OriginalSize, seal.ReservedSize);
    }
    return false;
}

}  // namespace

bool JournalBelongs(const JournalSeal& seal, const FileFacts& target, SealMatch match,
                    CVELK_IFile* bytes) {
    const bool strict = match == SealMatch::kStrict || match == SealMatch::kIdStrict;
    const bool idRequired = match == SealMatch::kIdLoose || match == SealMatch::kIdStrict;
    // Where either run had no id to go by, the bytes alone prove it.
    const bool compared = seal.HasTarget && IdKnown(target);
    if (compared ? !SealNames(seal, target, strict) : idRequired) return false;
    return bytes == nullptr || TargetProven(*bytes, seal, compared);
}

// The look.

namespace {

// How far a look at a journal's name goes.
enum class Look {
    kWhole,     // the target's own journal name: its pointer followed, a trailer checked
    kPointed,   // the journal a pointer names: a sealed one only
    kSealOnly,  // another journal name in the folder: its seal, or its pointer and that seal
};

FoundJournal LookAt(CFileEffects& files, const char16_t* journalPath, Look look,
                    const FileFacts* held = nullptr);

// What a pointer's journal says of what is to be done at the pointer's own name. Only a sealed
// journal counts: anything else there (a patch, the target, a user's file, a journal cut short)
// proves nothing, and only the pointer goes. `held`: the target as the caller holds it, which is
// known for what it is without being opened again.
FoundJournal ThroughPointer(CFileEffects& files, const std::u16string& elsewhere, Look look,
                            const FileFacts* held) {
    FoundJournal found = LookAt(files, elsewhere.c_str(), Look::kPointed, held);
    found.Elsewhere = elsewhere;
    // Held as the journal meant; what stands at the pointer's own name is the caller's to hold.
    if (found.State == JournalState::kInterrupted || found.State == JournalState::kCommitted)
        found.HeldElsewhere = std::move(found.Held);
    // Only a journal's own first bytes prove what a pointer names to be one cut short.
    const bool empty = found.Held && found.Held->GetFileSize() == 0;
    found.Held.reset();
    if (look == Look::kSealOnly) return found;
    switch (found.State) {
        case JournalState::kIncomplete:
            found.HalfWritten = !empty;
            found.EmptyElsewhere = empty;
            found.State = JournalState::kStalePointer;
            break;
        case JournalState::kNone:
        case JournalState::kKept:
        case JournalState::kFinished:
        case JournalState::kNotAFile:
        case JournalState::kNotAJournal:
        case JournalState::kStalePointer:
        case JournalState::kOtherFile:
        case JournalState::kSpent:
            found.State = JournalState::kStalePointer;
            break;
        case JournalState::kInterrupted:
        case JournalState::kCommitted:
        case JournalState::kInUse:
        case JournalState::kNotRead:
            break;
    }
    return found;
}

FoundJournal LookAt(CFileEffects& files, const char16_t* journalPath, Look look,
                    const FileFacts* held) {
    FoundJournal found;
    FileFacts facts;
    if (!files.QueryName(journalPath, &facts)) {
        found.State = JournalState::kNotRead;
        found.SystemError = GetLastError();
        return found;
    }
    found.Kind = facts.Kind;
    if (facts.Kind == FileKind::kMissing) return found;
    if (facts.Kind != FileKind::kRegular) {
        found.State = JournalState::kNotAFile;
        return found;
    }
    // The target itself, which the caller holds for writing: no journal, and not opened again.
    if (held != nullptr && IdKnown(*held) && facts.Id == held->Id) {
        found.State = JournalState::kNotAJournal;
        return found;
    }
    // A run under way holds its journal open for writing and lets others only read: this open,
    // which lets nobody else write, is refused then.
    // What is found may be removed (once it proves nothing, or has restored the target): held
    // with the right to, its entry itself, so that the file judged is the one removed. Where that
    // right is not given, it is only read.
    std::unique_ptr<CVELK_IFile> journal = files.Open(journalPath, kModeReadHeld, kShareRead);
    if (!journal && GetLastError() == ERROR_ACCESS_DENIED)
        journal = files.Open(journalPath, kModeRead, kShareRead);
    if (!journal) {
        found.SystemError = GetLastError();
        found.State = found.SystemError == ERROR_SHARING_VIOLATION ? JournalState::kInUse
                                                                   : JournalState::kNotRead;
        return found;
    }
    // Judged through what was opened: a link put at the name since the look above is no journal.
    FileFacts opened;
    if (journal->Describe(&opened) &&
        (opened.Kind != FileKind::kRegular || (opened.Id != facts.Id && facts.Id != FileId{}))) {
        found.Kind = opened.Kind == FileKind::kRegular ? FileKind::kLink : opened.Kind;
        found.State = JournalState::kNotAFile;
        return found;
    }
    std::u16string elsewhere;
    if (look != Look::kPointed && ReadJournalPointer(*journal, &elsewhere)) {
        FoundJournal through = ThroughPointer(files, elsewhere, look, held);
        // The pointer is what stands at this name: held for its removal once it is stale or
        // its journal has restored.
        through.Held = std::move(journal);
        return through;
    }
    if (ReadJournalSeal(*journal, &found.Seal)) {
        switch (found.Seal.Mark) {
            case JournalMark::kComplete:
                found.State = JournalState::kInterrupted;
                found.Held = std::move(journal);
                break;
            case JournalMark::kFinished:
                found.State = JournalState::kFinished;
                found.Held = std::move(journal);
                break;
            case JournalMark::kKept:
                found.State = JournalState::kKept;
                break;
            case JournalMark::kCommitted:
                found.State = JournalState::kCommitted;
                found.Held = std::move(journal);
                break;
        }
        return found;
    }
    if (look == Look::kSealOnly) {
        found.State = JournalState::kNotAJournal;
        return found;
    }
    // No seal: a run that stopped before its journal was whole, so before the target changed,
    // leaves one begun as every journal begins (or empty, killed right after making it); a
    // journal of an earlier release has a whole trailer instead. Anything else is not druv's.
    LocatedTrailer trailer;
    const bool begun = BegunAsJournal(*journal);
    switch (begun || look == Look::kWhole ? CheckTrailer(*journal, 0, &trailer)
                                          : TrailerStatus::kNone) {
        case TrailerStatus::kFound:
            // Through a pointer only a seal counts: a pointer never names an earlier release's
            // journal, and a patch named there is no journal.
            // One begun as a journal there is this release's, cut short before its seal.
            found.State = look == Look::kWhole ? JournalState::kInterrupted
                          : begun              ? JournalState::kIncomplete
                                               : JournalState::kNotAJournal;
            if (look == Look::kWhole || begun) found.Held = std::move(journal);
            break;
        case TrailerStatus::kNone:
        case TrailerStatus::kDamaged:
            // Without a seal the target never changed after this journal was begun.
            found.State = begun ? JournalState::kIncomplete : JournalState::kNotAJournal;
            if (begun) found.Held = std::move(journal);
            break;
        case TrailerStatus::kNotRead:
            found.State = JournalState::kNotRead;
            found.SystemError = trailer.SystemError;
            break;
    }
    return found;
}

}  // namespace

FoundJournal FindJournal(CFileEffects& files, const char16_t* journalPath) {
    FoundJournal found = LookAt(files, journalPath, Look::kWhole);
    found.Name = journalPath;
    return found;
}
FoundJournal FindJournalOf(CFileEffects& files, const char16_t* target, const char16_t* journalPath,
                           CVELK_IFile* held) {
    FileFacts facts;
    const bool regular =
        (held != nullptr ? held->Describe(&facts) : files.QueryFile(target, &facts)) &&
        facts.Kind == FileKind::kRegular;
    FoundJournal found =
        LookAt(files, journalPath, Look::kWhole, held != nullptr && regular ? &facts : nullptr);
    found.Name = journalPath;
    const bool known = regular && IdKnown(facts);
    // The seal's id first, then the target's bytes, read as they are now, against the state the
    // seal's run left.
    const auto belongs = [&files, &facts, target, held](const JournalSeal& seal, SealMatch match) {
        if (!JournalBelongs(seal, facts, match)) return false;
        if (held != nullptr) return JournalBelongs(seal, facts, match, held);
        const std::unique_ptr<CVELK_IFile> file = files.Open(target, kModeRead, kShareReadWrite);
        return file && JournalBelongs(seal, facts, match, file.get());
    };
    // A pointer's journal must name the target more strictly than one at its own name.
    const SealMatch match = found.Elsewhere.empty() ? SealMatch::kLoose : SealMatch::kStrict;
    // A sealed journal that is not the target's (a new file at the name, as when a volume gave
    // the old id to it): elsewhere, through a pointer, only the pointer is stale; at the target's
    // own name it is left alone, and this target's journal goes elsewhere. One of an earlier
    // release, without a seal, is the target's by its name.
    if (regular && found.State == JournalState::kInterrupted && found.Seal.BodySize != 0 &&
        !belongs(found.Seal, match)) {
        found.State =
            found.Elsewhere.empty() ? JournalState::kOtherFile : JournalState::kStalePointer;
        found.HeldElsewhere.reset();
    }
    // A committed journal finishes only a target proven to be its run's, by the result's bytes:
    // any other (the original put back, a new file, one truncated or grown) it cannot serve.
    if (regular && found.State == JournalState::kCommitted && !belongs(found.Seal, match))
        found.State = JournalState::kSpent;
    if (!known || (found.State != JournalState::kNone && found.State != JournalState::kOtherFile))
        return found;
    const std::u16string own(journalPath);
    const std::size_t cut = own.find_last_of(u"\\/");
    // The folder's own name; the root keeps its separator.
    const std::u16string folder =
        cut == std::u16string::npos ? u"" : own.substr(0, cut == 0 ? 1 : cut);
    std::vector<std::u16string> names;
    if (!files.ListFolder(folder, &names)) return found;
    for (const std::u16string& name : names) {
        if (!IsJournalName(name)) continue;
        const std::u16string path = folder.empty() ? name : own.substr(0, cut + 1) + name;
        if (SameFullPath(path, own)) continue;
        FoundJournal other =
            LookAt(files, path.c_str(), Look::kSealOnly, held != nullptr ? &facts : nullptr);
        if ((other.State == JournalState::kInterrupted ||
             other.State == JournalState::kCommitted) &&
            belongs(other.Seal, SealMatch::kIdStrict)) {
            other.Name = path;
            return other;
        }
    }
    return found;
}

// The rule.

LeftoverAct ActOn(JournalState state) {
    switch (state) {
        case JournalState::kNone:
        case JournalState::kNotRead:
            return LeftoverAct::kNothing;
        case JournalState::kIncomplete:
        case JournalState::kFinished:
        case JournalState::kStalePointer:
        case JournalState::kSpent:
            return LeftoverAct::kRemove;
        case JournalState::kCommitted:
            return LeftoverAct::kFinish;
        case JournalState::kInterrupted:
            return LeftoverAct::kRestore;
        case JournalState::kInUse:
            return LeftoverAct::kInUse;
        case JournalState::kOtherFile:
            return LeftoverAct::kSidestep;
        case JournalState::kKept:
        case JournalState::kNotAFile:
        case JournalState::kNotAJournal:
            break;
    }
    return LeftoverAct::kInTheWay;
}

// The journal's names.

JournalNames JournalNamesFor(const ApplyJob& job) {
    JournalNames names;
    const std::u16string own = JournalPathFor(job.TargetPath);
    if (job.PointerPath != nullptr) {
        names.Pointer = job.PointerPath;
    } else if (job.Journal == JournalMode::kElsewhere) {
        names.Pointer = own;
    }
    names.Own = !names.Pointer.empty()       ? names.Pointer
                : job.JournalPath != nullptr ? std::u16string(job.JournalPath)
                                             : own;
    if (job.Journal != JournalMode::kNone)
        names.Journal = job.JournalPath != nullptr ? std::u16string(job.JournalPath) : own;
    return names;
}

// The acts.

JournalResult RemoveLeftover(CFileEffects& files, const FoundJournal& found) {
    switch (found.State) {
        case JournalState::kIncomplete:
        case JournalState::kFinished:
        case JournalState::kStalePointer:
            if (!found.Held) return {JournalStatus::kNotRemoved, ERROR_FILE_NOT_FOUND};
            if (!files.RemoveHeld(*found.Held, found.Name.c_str()))
                return {JournalStatus::kNotRemoved, GetLastError()};
            return {};
        case JournalState::kSpent:
            // The committed journal, then the pointer that named it.
            if (found.JournalHeld() == nullptr || (!found.Elsewhere.empty() && !found.Held))
                return {JournalStatus::kNotRemoved, ERROR_FILE_NOT_FOUND};
            if (!files.RemoveHeld(*found.JournalHeld(), found.Journal().c_str()) ||
                (!found.Elsewhere.empty() && !files.RemoveHeld(*found.Held, found.Name.c_str())))
                return {JournalStatus::kNotRemoved, GetLastError()};
            return {};
        default:
            return {JournalStatus::kNotRemoved, 0};
    }
}

ApplyOutcome FinishCommitted(CFileEffects& files, const char16_t* target,
                             const FoundJournal& found) {
    return FinishCommitted(files, HoldTarget(files, target), found);
}

ApplyOutcome FinishCommitted(CFileEffects& files, const HeldTarget& target,
                             const FoundJournal& found) {
    ApplyOutcome out;
    out.JournalPath = found.Journal();
    out.ResultSize = found.Seal.ReservedSize;
    out.Journal = JournalFate::kKept;
    auto fail = [&out](ApplyStatus status, std::uint32_t error) {
        out.Status = status;
        out.SystemError = error;
        out.Target = FateOf(out.After);
        if (status == ApplyStatus::kJournalNotRemoved) {
            out.Target = TargetFate::kPatched;
            out.Journal = JournalFate::kLeftBehind;
            out.JournalError = error;
        }
        return out;
    };
    std::shared_ptr<CVELK_IFile> file = target.File;
    if (!target.Writable) return fail(ApplyStatus::kTargetNotOpened, target.Error);
    const std::int64_t size = file->GetFileSize();
    if (size < 0) return fail(ApplyStatus::kTargetNotRead, GetLastError());
    FileFacts facts;
    if (!file->Describe(&facts)) facts = FileFacts{};
    const auto at = static_cast<std::uint64_t>(size);
    // Only the file the journal names, proven by its bytes to hold the result (whole, or
    // already cut), as held for the cut.
    if (!JournalBelongs(found.Seal, facts, SealMatch::kLoose) ||
        found.Seal.ReservedSize > static_cast<std::uint64_t>(INT64_MAX) ||
        !JournalBelongs(found.Seal, facts, SealMatch::kLoose, file.get())) {
        return fail(ApplyStatus::kNotCommittedTarget, 0);
    }
    out.After = TargetAfter::kCommitted;
    if ((at != found.Seal.ReservedSize &&
         !file->SetFileSize(static_cast<std::int64_t>(found.Seal.ReservedSize))) ||
        !file->Flush()) {
        return fail(ApplyStatus::kCutFailed, GetLastError());
    }
    out.After = TargetAfter::kUntouched;
    // The journal, then the pointer that named it, each as the look held it; one left behind is
    // finished again next time, which cuts nothing more.
    CVELK_IFile* journal = found.JournalHeld();
    if (journal == nullptr) return fail(ApplyStatus::kJournalNotRemoved, ERROR_FILE_NOT_FOUND);
    if (!files.RemoveHeld(*journal, found.Journal().c_str()) ||
        (!found.Elsewhere.empty() &&
         (!found.Held || !files.RemoveHeld(*found.Held, found.Name.c_str())))) {
        return fail(ApplyStatus::kJournalNotRemoved, GetLastError());
    }
    out.Target = TargetFate::kPatched;
    out.Journal = JournalFate::kRemoved;
    return out;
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

// One target's story: the look, the rule's act (a function per row), then the patch's own run.
class TargetRun {
  public:
    TargetRun(CFileEffects& files, const ApplyJob& job, ApplyEvents& events, unsigned char* buffer)
        : Files(files),
          Job(job),
          Events(events),
          Buffer(buffer),
          Names(JournalNamesFor(job)),
          Own(Names.Own),
          RunJob(job) {}

    ApplyOutcome Run() {
        ApplyOutcome out = Story();
        out.EarlierRemoved = EarlierRemoved;
        out.EarlierLeftAlone = EarlierLeftAlone;
        return out;
    }

  private:
    ApplyOutcome Story() {
        // Held from the look on, through whatever happens to its name. A patch that is the
        // target's own file is refused by the run, which opens the two as it always does.
        if (!Files.SameFile(Job.PatchPath, Job.TargetPath)) {
            Target = HoldTarget(Files, Job.TargetPath);
            Held = &Target;
        }
        FoundJournal left = Look();
        // A committed run is finished first; what its finish leaves is looked at again, so that
        // the rule reads one state at a time.
        if (ActOn(left.State) == LeftoverAct::kFinish) {
            ApplyOutcome finished;
            if (!Finish(left, &finished)) return finished;
        }
        if (PatchRestores(left)) return RestoreFromPatch(left);
        bool goOn = true;
        ApplyOutcome stopped;
        switch (ActOn(left.State)) {
            case LeftoverAct::kNothing:
                break;
            case LeftoverAct::kRemove:
                goOn = Remove(left);
                break;
            case LeftoverAct::kRestore:
                goOn = Restore(left, &stopped);
                if (!goOn) return stopped;
                break;
            case LeftoverAct::kSidestep:
                Sidestep(left);
                break;
            case LeftoverAct::kInTheWay:
                goOn = InTheWay(left, 0);
                break;
            case LeftoverAct::kInUse:
            case LeftoverAct::kFinish:  // a committed run's again, after finishing one: a race
                return Leftover(left, 0);
        }
        if (!goOn) return Out;
        left = {};
        return RunTransaction(Files, RunJob, Events, Buffer, Held);
    }

    FoundJournal Look() {
        return FindJournalOf(Files, Job.TargetPath, Own.c_str(), Held ? Held->File.get() : nullptr);
    }

    // kFinish: the committed run cut to its result. False ends the story with `out`; true goes on
    // with `left` as the look finds it now (kSpent when the target is not in the committed run's
    // state, which the journal can do nothing for: it goes as any that proves nothing).
    bool Finish(FoundJournal& left, ApplyOutcome* out) {
        *out = Held ? FinishCommitted(Files, *Held, left)
                    : FinishCommitted(Files, Job.TargetPath, left);
        out->Part = ApplyPart::kFinish;
        if (out->Status == ApplyStatus::kNotCommittedTarget) {
            left.State = JournalState::kSpent;
            return true;
        }
        if (out->Status != ApplyStatus::kOk) return false;
        ClearedLeftover cleared;
        cleared.Act = LeftoverAct::kFinish;
        cleared.Left = &left;
        cleared.Finished = out;
        Events.Cleared(cleared);
        left = {};
        left = Look();
        return true;
    }

    // kRemove: what proves nothing goes; one that cannot is in the way.
    bool Remove(const FoundJournal& left) {
        if (const JournalResult removed = RemoveLeftover(Files, left); !removed)
            return InTheWay(left, removed.SystemError);
        ClearedLeftover cleared;
        cleared.Act = LeftoverAct::kRemove;
        cleared.Left = &left;
        Events.Cleared(cleared);
        // The program names only what could have been taken for a way back: a journal of a whole
        // run that can do nothing now; one cut short or finished goes quietly.
        if (left.State == JournalState::kSpent) EarlierRemoved = left.Journal();
        return true;
    }

    // kRestore: asked first; the interrupted run's journal put back, then it goes, with the
    // pointer that named it. False ends the story with `out`.
    bool Restore(FoundJournal& left, ApplyOutcome* out) {
        left.TargetWritten = TargetIsResult();
        if (!Events.RestoreFirst(left)) {
            *out = Leftover(left, 0);
            return false;
        }
        *out = RestoreFrom(left);
        return out->Status == ApplyStatus::kOk;
    }

    // kSidestep: another file's journal stays; this run's journal (or pointer) takes the first
    // free spare name.
    void Sidestep(const FoundJournal& left) {
        Spare = FreeSpare();
        (Names.Pointer.empty() ? RunJob.JournalPath : RunJob.PointerPath) = Spare.c_str();
        ClearedLeftover cleared;
        cleared.Act = LeftoverAct::kSidestep;
        cleared.Left = &left;
        cleared.JournalPath = Spare;
        Events.Cleared(cleared);
        EarlierLeftAlone = left.Name;
    }

    // kInTheWay: something at the journal's name stays there: the run goes on without a journal
    // only where the caller says so. A target that cannot be written is named by the run itself:
    // no question about a journal comes before that refusal.
    bool InTheWay(const FoundJournal& left, std::uint32_t systemError) {
        if (Held ? !Held->Writable : !Files.Open(Job.TargetPath, kModeReadWrite, kShareRead))
            return true;
        JournalVerdict verdict;
        verdict.Why = JournalWant::kInTheWay;
        verdict.SystemError = systemError;
        verdict.JournalPath = Own.c_str();
        verdict.Left = &left;
        if (!Events.GoOnWithoutJournal(verdict)) {
            Leftover(left, systemError);
            return false;
        }
        RunJob.Journal = JournalMode::kNone;
        return true;
    }

    // kInUse, and a refused restore: the run ends with what was found named (nothing held).
    ApplyOutcome Leftover(const FoundJournal& left, std::uint32_t systemError) {
        Out.Status = ApplyStatus::kLeftover;
        Out.SystemError = systemError;
        Out.Left = left;
        Out.Left.Held.reset();
        Out.Left.HeldElsewhere.reset();
        return Out;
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
            LocateTrailer(*patch, base, &located) != TrailerStatus::kFound ||
            located.Fields.ResultCrc32 == 0 ||
            located.Fields.ResultSize > static_cast<std::uint64_t>(INT64_MAX)) {
            return false;
        }
        std::shared_ptr<CVELK_IFile> target =
            Held ? Held->File : Files.Open(Job.TargetPath, kModeRead, kShareReadWrite);
        const auto size = static_cast<std::int64_t>(located.Fields.ResultSize);
        std::uint32_t crc = 0;
        return target && target->GetFileSize() == size &&
               RangeCrc32(*target, 0, size, &crc).Status == SumStatus::kOk &&
               crc == located.Fields.ResultCrc32;
    }

    // The first of the target's spare journal names (JournalNameFor 2, 3, ...) at which nothing
    // stands: a taken one is another file's.
    std::u16string FreeSpare() {
        std::u16string name = SpareJournalPathFor(Job.TargetPath);
        for (std::uint32_t n = 3; n != 0; ++n) {
            FileFacts facts;
            if (!Files.QueryName(name.c_str(), &facts) || facts.Kind == FileKind::kMissing) break;
            name = JournalNameFor(Job.TargetPath, n);
        }
        return name;
    }

    // Whether the patch is the target's own journal: the interrupted one found, one sealed for
    // this target wherever it is (the pointer to it may never have been made, as in a folder that
    // cannot be written), or whatever is at the target's own journal name (a kept journal, or one
    // of an earlier release).
    bool PatchRestores(const FoundJournal& left) {
        FoundHere = left.State == JournalState::kInterrupted &&
                    Files.SameFile(left.Journal().c_str(), Job.PatchPath);
        return FoundHere || SealedForTarget(left) || Files.SameFile(Job.PatchPath, Own.c_str());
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
        return file != nullptr && ReadJournalSeal(*file, &seal) &&
               seal.Mark == JournalMark::kComplete &&
               (Held && Held->File ? Held->File->Describe(&facts)
                                   : Files.QueryFile(Job.TargetPath, &facts)) &&
               facts.Kind == FileKind::kRegular && JournalBelongs(seal, facts, SealMatch::kIdLoose);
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
        job.Journal = JournalMode::kNone;
        ApplyOutcome out = RunTransaction(Files, job, Events, Buffer, Held);
        out.Part = ApplyPart::kRestore;
        out.JournalPath = Job.PatchPath;
        if (out.Status != ApplyStatus::kOk) return KeptToRestore(out);
        out.Target = TargetFate::kOriginal;
        out.Journal = JournalFate::kRemoved;
        if (!held || !Files.RemoveHeld(*held, Job.PatchPath)) {
            // The restore asked for is done: the journal that stays is a note on it.
            out.JournalError = GetLastError();
            out.Journal = held ? UnremovedJournal(out.JournalError) : JournalFate::kLeftBehind;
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
        job.Journal = JournalMode::kNone;
        Events.Progress(ApplyStage::kRestoring, 0, 1);
        RestoringEvents restoring(Events);
        ApplyOutcome out = RunTransaction(Files, job, restoring, Buffer, Held);
        out.Part = ApplyPart::kRestore;
        out.JournalPath = journal;
        if (out.Status != ApplyStatus::kOk) return KeptToRestore(out);
        out.Target = TargetFate::kOriginal;
        out.Journal = JournalFate::kRemoved;
        CVELK_IFile* held = left.JournalHeld();
        const bool journalGone = held != nullptr && Files.RemoveHeld(*held, journal.c_str());
        if (!journalGone || (!left.Elsewhere.empty() &&
                             (!left.Held || !Files.RemoveHeld(*left.Held, left.Name.c_str())))) {
            // The patch's own run does not follow: its journal could not take that name.
            out.Status = ApplyStatus::kJournalNotRemoved;
            out.SystemError = held == nullptr ? ERROR_ACCESS_DENIED : GetLastError();
            out.JournalError = out.SystemError;
            // Only the journal's own name, no longer reaching it, makes it displaced.
            out.Journal = held != nullptr && !journalGone ? UnremovedJournal(out.JournalError)
                                                          : JournalFate::kLeftBehind;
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
    const JournalNames Names;
    const std::u16string Own;  // the target's own journal name, as the caller spells it
    ApplyJob RunJob;           // the patch's own run: without a journal, or at the spare name
    std::u16string Spare;
    ApplyOutcome Out;
    std::u16string EarlierRemoved;
    std::u16string EarlierLeftAlone;
    bool FoundHere = false;            // the patch is the interrupted journal the look found
    HeldTarget Target;                 // the story's hold on the target
    const HeldTarget* Held = nullptr;  // &Target once it is held
};

}  // namespace

ApplyOutcome RunStory(CFileEffects& files, const ApplyJob& job, ApplyEvents& events,
                      unsigned char* recordBuffer) {
    return TargetRun(files, job, events, recordBuffer).Run();
}

// The one entry: the story, the run alone, or the bare record loop, by the job.
ApplyOutcome Apply(CFileEffects& files, const ApplyJob& job, ApplyEvents* events,
                   unsigned char* recordBuffer) {
    ApplyEvents none;
    ApplyEvents& caller = events != nullptr ? *events : none;
    if (job.RecordsPatch != nullptr && job.RecordsTarget != nullptr)
        return RunRecords(*job.RecordsPatch, *job.RecordsTarget, caller, recordBuffer);
    if (job.Earlier == Leftovers::kRecover) return RunStory(files, job, caller, recordBuffer);
    return RunTransaction(files, job, caller, recordBuffer, nullptr);
}

}  // namespace druv
