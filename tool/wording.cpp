// What a damaged patch or a failed apply is, in the tool's one line.
#include "tool/wording.h"

#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_failure.h"
#include "patch/druv_format.h"
#include "patch/druv_pack.h"
#include "patch/druv_records.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "tool/cli.h"
#include "tool/leftovers.h"
#include "tool/text.h"

namespace cli {

std::string HeaderStatusText(druv::HeaderStatus status, const char* versionText) {
    // Building a std::string from a null pointer is undefined, so null becomes an empty text. Just
    // the old and unknown version messages show it.
    const std::string version = versionText != nullptr ? versionText : "";
    switch (status) {
        case druv::HeaderStatus::kOldVersion:
            return "old DRUV version (" + version + "), not supported";
        case druv::HeaderStatus::kUnknownVersion:
            return "unknown DRUV version (" + version + ")";
        // Input too short to hold a version and input whose start is no DRUV version get the same
        // words: neither gives a reason to call it a damaged patch.
        case druv::HeaderStatus::kVersionNotRead:
        case druv::HeaderStatus::kNotDruv:
            return "not a DRUV patch";
        case druv::HeaderStatus::kResultSizeNotRead:
            return "DRUV header is damaged: cut off before its result size";
        case druv::HeaderStatus::kCrcNotRead:
            return "DRUV header is damaged: cut off before its CRC32";
        case druv::HeaderStatus::kRecordOffsetNotRead:
            return "DRUV header is damaged: cut off before its record offset";
        // kOk is no failure and has no words of its own; if it is passed all the same, the general
        // text after the switch answers.
        case druv::HeaderStatus::kOk:
            break;
    }
    return "DRUV header is damaged";
}

// Gives the problem without a record number; RecordStatusText puts the number in front.
std::string StreamProblem(druv::RecordStatus status) {
    switch (status) {
        case druv::RecordStatus::kOpcodeNotRead:
            return "the record stream ends without the end opcode";
        case druv::RecordStatus::kDeltaNotRead:
            return "a record's delta is cut off";
        case druv::RecordStatus::kPositionNotRead:
            return "a record's position is cut off";
        case druv::RecordStatus::kBadOpcode:
            return "the record stream holds an unknown opcode";
        case druv::RecordStatus::kLengthNotRead:
            return "a record's length is cut off";
        case druv::RecordStatus::kDataNotRead:
            return "a record's data is cut off or empty";
        // A good record and a regular end are not problems. They are listed so that the switch
        // names its states without a default, and they fall to the general text.
        case druv::RecordStatus::kRecord:
        case druv::RecordStatus::kEnd:
            break;
    }
    return "the record stream is damaged";
}

std::string RecordStatusText(druv::RecordStatus status, std::uint64_t record) {
    // For record 7 this gives "record 7: a record's length is cut off". The number is taken as
    // passed, with nothing added to it.
    return "record " + GroupThousandsUtf8(record) + ": " + StreamProblem(status);
}

ApplyFailure DescribeApplyFailure(const druv::ApplyOutcome& outcome, const std::string& target,
                                  bool withTarget) {
    using druv::ApplyStatus;
    ApplyFailure f;
    const std::uint32_t code = outcome.SystemError;
    const std::string damaged = "the patch is damaged: ";
    switch (outcome.Status) {
        case ApplyStatus::kOk:
        case ApplyStatus::kDeclined:
            f.Cause = "not applied";
            break;
        case ApplyStatus::kNegativeBase:
            f.Cause = "--base needs a byte offset of 0 or more";
            break;
        case ApplyStatus::kPatchNotOpened:
            f.Cause = SystemCause("cannot be opened", code);
            break;
        case ApplyStatus::kPatchNotRegular:
            f.Cause = std::string("is ") + FileKindText(outcome.Kind) + ", not a regular file";
            break;
        case ApplyStatus::kPatchNotLocated:
            f.Cause = "neither a DRUV patch nor a patch program";
            break;
        case ApplyStatus::kTargetNotOpened:
            f.Cause = SystemCause("cannot be opened for writing", code);
            break;
        case ApplyStatus::kTargetNotRegular:
            f.Cause = std::string("is ") + FileKindText(outcome.Kind) + ", not a regular file";
            break;
        case ApplyStatus::kTargetIsPatch:
            f.Cause = "is the patch itself";
            break;
        case ApplyStatus::kBadHeader:
            f.Cause = HeaderStatusText(outcome.Header, outcome.Version.c_str());
            break;
        case ApplyStatus::kBadRecordOffset:
            f.Cause = damaged + "its record stream does not start inside it";
            break;
        case ApplyStatus::kStreamNotSought:
            f.Cause = SystemCause("cannot be read", code);
            break;
        case ApplyStatus::kDamagedTrailer:
            f.Cause = damaged + "its trailer does not match it";
            break;
        case ApplyStatus::kBadRecord:
            f.Cause = damaged + RecordStatusText(outcome.Record, outcome.RecordNumber);
            break;
        case ApplyStatus::kPatchNotRead:
            f.Cause = SystemCause("cannot be read", code);
            break;
        case ApplyStatus::kPatchChanged:
            f.Cause = "changed on disk while it was being applied";
            break;
        case ApplyStatus::kTargetNotRead:
            f.Cause = SystemCause("cannot be read", code);
            break;
        case ApplyStatus::kJournalExists:
            f.Cause = "already exists; the journal is never written over a file";
            break;
        case ApplyStatus::kJournalNotWritten:
            f.Cause = SystemCause("the undo journal cannot be written", code);
            break;
        case ApplyStatus::kNoMemory:
            f.Cause = "not enough memory";
            break;
        case ApplyStatus::kSizeRefused:
            f.Cause = "the patch needs a size no file can have";
            break;
        case ApplyStatus::kResizeFailed:
            f.Cause = SystemCause("cannot be given its new size", code);
            break;
        case ApplyStatus::kUnseekable:
            f.Cause = "a record lies at " + std::to_string(outcome.Position) +
                      ", past any position a file can have";
            break;
        case ApplyStatus::kWriteFailed:
            f.Cause = SystemCause("cannot be written", code);
            break;
        case ApplyStatus::kFlushFailed:
            f.Cause = SystemCause("cannot be flushed to disk", code);
            break;
        case ApplyStatus::kCancelled:
            f.Cause = "the apply was interrupted";
            break;
        case ApplyStatus::kNotJournalsTarget:
            f.Cause = "is not the file this journal was made for";
            break;
        case ApplyStatus::kJournalFinished:
            f.Cause = "is the journal of an apply that finished; applying it would undo the patch";
            break;
        case ApplyStatus::kJournalCommitted:
            f.Cause =
                "is the journal of an apply that wrote the whole patch; it restores nothing "
                "(druv apply PATCH TARGET finishes that apply)";
            break;
        case ApplyStatus::kNoRoom:
            f.Cause = "the undo journal needs " + GroupThousandsUtf8(outcome.Needed) + " bytes, " +
                      GroupThousandsUtf8(outcome.Free) + " are free on its volume" +
                      (code != 0 ? " (" + CauseText(code) + ")" : std::string()) +
                      "; put it on another volume with --undo JOURNAL, or apply without one "
                      "with --no-undo";
            break;
        case ApplyStatus::kCutFailed:
            f.Cause = SystemCause("cannot be cut to its patched size of " +
                                      GroupThousandsUtf8(outcome.ResultSize) + " bytes",
                                  code);
            break;
        case ApplyStatus::kLeftover:
            f.Cause = "an earlier apply left its journal " + NameOf(outcome.Left.Journal());
            break;
        case ApplyStatus::kJournalNotRemoved:
            f.Cause = SystemCause("cannot be removed", code);
            break;
        case ApplyStatus::kNotCommittedTarget:
            f.Cause = "is not the file the journal " + NameOf(outcome.JournalPath) +
                      " was made for, or not at a size its apply left";
            break;
    }
    if (withTarget) f.Cause += "; " + FateText(outcome, target);
    return f;
}

std::string FateText(const druv::ApplyOutcome& outcome, const std::string& target) {
    using druv::JournalFate;
    const std::string journal = NameOf(outcome.JournalPath);
    const bool restoring = outcome.Part == druv::ApplyPart::kRestore;
    std::string text;
    switch (outcome.Target) {
        case druv::TargetFate::kUntouched:
            text = "target left untouched";
            break;
        case druv::TargetFate::kPatched:
            text = "the target is patched";
            break;
        case druv::TargetFate::kOriginal:
            text = restoring ? "the target is the original again (restored from its journal)"
                             : "the target is unchanged (restored from its journal)";
            break;
        case druv::TargetFate::kPartlyPatched:
            if (outcome.Journal != JournalFate::kKept) {
                text = "the target is partly patched (no journal was kept)";
                break;
            }
            text = (restoring ? "the target is partly restored: its journal "
                              : "restoring the original failed too: the journal ") +
                   journal + " is kept, " +
                   CommandHint("restore with", "druv apply", {journal, target});
            break;
        case druv::TargetFate::kNotCut:
            text = "the whole patch is written and its journal " + journal +
                   " is kept: the next druv apply of the target cuts it and finishes";
            break;
    }
    if (outcome.Journal == JournalFate::kLeftBehind)
        text += "; " +
                SystemCause("its journal " + journal + " cannot be removed", outcome.JournalError);
    return text;
}

namespace {

std::string ErrLine(const std::string& file, const std::string& cause) {
    return "druv: " + Shown(file) + ": " + Shown(cause) + "\n";
}

ApplyReport Failed(int code, const std::string& file, const std::string& cause) {
    ApplyReport report;
    report.Exit = code;
    report.Err = ErrLine(file, cause);
    return report;
}

// A run that did what was asked: what it did, and the journal that stayed.
ApplyReport Succeeded(const druv::ApplyOutcome& outcome, const ApplyNames& names) {
    using druv::JournalFate;
    const std::string journal = NameOf(outcome.JournalPath);
    const bool restored = outcome.Target == druv::TargetFate::kOriginal;
    ApplyReport report;
    report.Exit = kExitOk;
    std::string line = Shown(names.Target) + (restored ? ": restored the original" : ": patched");
    if (outcome.Journal == JournalFate::kRemoved && outcome.Part == druv::ApplyPart::kRestore) {
        line += "; its journal " + Shown(journal) + " is removed";
    } else if (outcome.Journal == JournalFate::kKept) {
        line += "; its journal " + Shown(journal) + " is kept (" +
                Shown(CommandHint("this undoes the patch", "druv apply", {journal, names.Target})) +
                ")";
    }
    report.Out = line + "\n";
    if (outcome.Journal == JournalFate::kLeftBehind) {
        // Run again, a restore finds nothing to write and tries the removal again; a finished
        // apply's journal is removed by the next apply of the target.
        report.Err = ErrLine(journal, SystemCause("cannot be removed", outcome.JournalError) +
                                          (restored ? "; the same command run again removes it"
                                                    : "; it is no longer needed, and the next "
                                                      "druv apply of " +
                                                          names.Target + " removes it"));
    }
    return report;
}

}  // namespace

ApplyReport ReportApply(const druv::ApplyOutcome& outcome, const ApplyNames& names) {
    using druv::ApplyStatus;
    const std::string journal = NameOf(outcome.JournalPath);
    if (outcome.Status == ApplyStatus::kOk) return Succeeded(outcome, names);
    if (outcome.Status == ApplyStatus::kJournalNotRemoved) {
        // The journal of an earlier run, restored from or finished forward, stays; this run's
        // own apply did not follow.
        return Failed(kExitFailed, journal,
                      SystemCause("cannot be removed", outcome.JournalError) + "; " +
                          (outcome.Part == druv::ApplyPart::kFinish
                               ? "the earlier apply it was left by is finished: the target is "
                                 "patched, and the next druv apply removes it"
                               : "the target is the original again (restored from it), and "
                                 "this apply did not run"));
    }
    if (outcome.Part == druv::ApplyPart::kFinish) {
        // An apply that wrote every record and stopped before the cut, finished forward first.
        return Failed(kExitFailed, names.Target,
                      DescribeApplyFailure(outcome, names.Target, false).Cause +
                          "; an earlier apply left it for the journal " + journal);
    }
    switch (outcome.Status) {
        case ApplyStatus::kLeftover:
            return Failed(kExitFailed, names.Target,
                          LeftoverNote(names.Target, outcome.Left, outcome.SystemError));
        case ApplyStatus::kDeclined:
            if (names.Mismatch != nullptr) {
                const druv::CrcVerdict& v = *names.Mismatch;
                if (v.Patched) {
                    ApplyReport report;
                    report.Exit = kExitPatched;
                    report.Out = Shown(names.Target) + ": already patched; nothing written\n";
                    return report;
                }
                if (!v.Read)
                    return Failed(
                        kExitFailed, names.Target,
                        SystemCause("cannot be read", v.SystemError) + "; target left untouched");
                return Failed(kExitCrcMismatch, names.Target,
                              "CRC32 is " + Hex32(v.Actual) + ", the patch expects " +
                                  Hex32(v.Expected) +
                                  "; target left untouched (--force applies anyway)");
            }
            break;
        case ApplyStatus::kPatchNotLocated:
            return Failed(kExitFailed, names.Patch, names.LocateCause);
        default:
            break;
    }
    const druv::FailedFile failed = druv::FileOfFailure(outcome);
    const std::string& file = failed == druv::FailedFile::kPatch     ? names.Patch
                              : failed == druv::FailedFile::kJournal ? journal
                                                                     : names.Target;
    return Failed(kExitFailed, file, DescribeApplyFailure(outcome, names.Target).Cause);
}

const char* PackStatusText(druv::PackStatus status) {
    switch (status) {
        case druv::PackStatus::kOk:
            return "ok";
        case druv::PackStatus::kStubNotRead:
            return "the program image cannot be read";
        case druv::PackStatus::kPatchNotRead:
            return "the patch cannot be read";
        case druv::PackStatus::kNoSlot:
            return "the program image has no patch base slot";
        case druv::PackStatus::kManySlots:
            return "the program image has more than one patch base slot marker";
        case druv::PackStatus::kBadSlot:
            return "the program's patch base slot holds an impossible offset";
        case druv::PackStatus::kNotPacked:
            return "the program carries no patch";
        case druv::PackStatus::kOutputNotWritten:
            return "the output cannot be written";
        case druv::PackStatus::kStopped:
            return "stopped";
        case druv::PackStatus::kNoMemory:
            return "out of memory";
    }
    return "unknown result";
}

}  // namespace cli
