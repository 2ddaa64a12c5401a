// Fuzzes CWD_DruvInfo::Load and the apply (druv::Apply) on arbitrary patch bytes, checking
// that a refused patch never changed the target and that the journal of an applied one restores it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/buffered_file.h"
#include "file/file_effects.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_info.h"
#include "patch/druv_journal.h"
#include "patch/druv_records.h"
#include "platform/utf16.h"

namespace {

// The scratch folder: DRUV_FUZZ_DIR when the runner gives one (and removes it), else a fresh
// folder in /dev/shm that goes with its two files when the run ends.
std::string gMadeDir;

void RemoveScratch() {
    if (gMadeDir.empty()) return;
    unlink((gMadeDir + "/patch").c_str());
    unlink((gMadeDir + "/target").c_str());
    unlink((gMadeDir + "/undo").c_str());
    rmdir(gMadeDir.c_str());
}

const std::u16string& ScratchPath(const char* name) {
    static std::string dir = [] {
        if (const char* given = std::getenv("DRUV_FUZZ_DIR")) return std::string(given);
        char tmpl[] = "/dev/shm/druv-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        gMadeDir = made;
        std::atexit(RemoveScratch);
        return gMadeDir;
    }();
    static std::u16string patch = Utf8ToUtf16(dir + "/patch");
    static std::u16string target = Utf8ToUtf16(dir + "/target");
    static std::u16string undo = Utf8ToUtf16(dir + "/undo");
    if (std::strcmp(name, "undo") == 0) return undo;
    return std::strcmp(name, "patch") == 0 ? patch : target;
}

void WriteWhole(const std::u16string& path, const std::uint8_t* data, std::size_t size) {
    CVELK_File f;
    if (!f.Open(path.c_str(), kModeCreate, kShareRead)) std::abort();
    if (size != 0 && f.Write(data, static_cast<std::uint32_t>(size)) != size) std::abort();
}

std::vector<std::uint8_t> ReadWhole(const std::u16string& path) {
    CVELK_File f;
    if (!f.Open(path.c_str(), kModeRead, kShareRead)) std::abort();
    const std::int64_t size = f.GetFileSize();
    // A patch may legally grow the target to any size; only small targets are compared.
    if (size < 0 || size > (1 << 20)) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    if (size != 0 && f.Read(out.data(), static_cast<std::uint32_t>(size)) != size) std::abort();
    return out;
}

// Whether the patch is whole and its result, records included, stays within 1 MiB: then the
// journal is kept (its sealing reads the patched target) and checked.
bool SmallResult(const std::u16string& path, std::int64_t base) {
    constexpr std::uint64_t kSmall = 1 << 20;
    CVELK_File file;
    if (!file.Open(path.c_str(), kModeRead, kShareRead)) return false;
    CBufferedReadFile patch(file);
    druv::OpenedPatch opened;
    if (druv::OpenPatch(patch, base, druv::StreamBound::kPatch, &opened).Status !=
            druv::OpenStatus::kOk ||
        opened.Fields.ResultSize < 0 ||
        static_cast<std::uint64_t>(opened.Fields.ResultSize) > kSmall ||
        !patch.Seek(opened.StreamStart)) {
        return false;
    }
    auto data = std::make_unique<unsigned char[]>(65536);
    druv::RecordReader reader(patch, data.get());
    for (;;) {
        druv::Record record{};
        const druv::RecordStatus status = reader.Next(&record);
        if (status == druv::RecordStatus::kEnd) return true;
        if (status != druv::RecordStatus::kRecord || record.Position > kSmall ||
            record.Position + record.Length > kSmall) {
            return false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks a base offset, so that patches after a prefix are exercised too.
    std::int64_t base = 0;
    if (size > 0) {
        base = data[0] % 8 == 0 ? (data[0] >> 3) : 0;
        ++data;
        --size;
    }
    const std::u16string& patch = ScratchPath("patch");
    const std::u16string& target = ScratchPath("target");
    WriteWhole(patch, data, size);
    static const std::uint8_t kOriginal[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    WriteWhole(target, kOriginal, sizeof kOriginal);

    auto info = std::make_unique<CWD_DruvInfo>();
    if (info->Load(patch.c_str(), base)) {
        // The description is always terminated within its buffer.
        bool terminated = false;
        for (std::size_t i = 0; i <= 32768; ++i) {
            if (info->Description[i] == 0) {
                terminated = true;
                break;
            }
        }
        if (!terminated) std::abort();
    }

    const std::u16string& undo = ScratchPath("undo");
    unlink(Utf16ToUtf8(undo).c_str());
    druv::ApplyJob job;
    job.PatchPath = patch.c_str();
    job.Base = base;
    job.TargetPath = target.c_str();
    job.KeepJournal = SmallResult(patch, base);
    if (job.KeepJournal) job.JournalPath = undo.c_str();
    static auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
    const druv::ApplyOutcome out = druv::Apply(SystemFileEffects(), job, nullptr, buffer.get());
    const bool ok = out.Status == druv::ApplyStatus::kOk;
    // No journal stays behind unless a rollback failed and the outcome names it.
    const std::u16string journal = target + u".druv-undo";
    if (access(Utf16ToUtf8(journal).c_str(), F_OK) == 0 &&
        (out.After != druv::TargetAfter::kRestoreFailed || out.JournalPath != journal)) {
        std::abort();
    }
    // And the journal's fate says what stands: one beside the target stays exactly when it is
    // said to.
    const bool stays =
        out.Journal == druv::JournalFate::kKept || out.Journal == druv::JournalFate::kLeftBehind;
    if (!job.KeepJournal && (access(Utf16ToUtf8(journal).c_str(), F_OK) == 0) != stays)
        std::abort();
    // A run that did what was asked patched the target (or, for a journal, put the original
    // back); one that failed never did.
    if (ok ? out.Target != druv::TargetFate::kPatched && out.Target != druv::TargetFate::kOriginal
           : out.Target == druv::TargetFate::kPatched)
        std::abort();
    if (ok && job.KeepJournal) {
        // The kept journal is a patch like any other, and applying it gives the original back.
        druv::ApplyJob restore;
        restore.PatchPath = undo.c_str();
        restore.TargetPath = target.c_str();
        restore.Journal = druv::JournalMode::kNone;
        if (druv::Apply(SystemFileEffects(), restore, nullptr, buffer.get()).Status !=
            druv::ApplyStatus::kOk)
            std::abort();
        const std::vector<std::uint8_t> back = ReadWhole(target);
        if (back.size() != sizeof kOriginal ||
            std::memcmp(back.data(), kOriginal, sizeof kOriginal) != 0)
            std::abort();
    }
    if (!ok) {
        // Only a run that began to change the target and could not put it back leaves it changed;
        // every other refusal happens before the first change or is rolled back.
        const bool changed = out.After == druv::TargetAfter::kRestoreFailed ||
                             out.After == druv::TargetAfter::kPartlyPatched ||
                             out.After == druv::TargetAfter::kCommitted;
        const std::vector<std::uint8_t> after = ReadWhole(target);
        if (!changed && (after.size() != sizeof kOriginal ||
                         std::memcmp(after.data(), kOriginal, sizeof kOriginal) != 0)) {
            std::abort();
        }
    }
    return 0;
}
