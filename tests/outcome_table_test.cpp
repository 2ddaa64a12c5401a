// Every outcome an apply can end in, run through the engine over a file system held in memory:
// each row says by hand what became of the target and of the journal, and the words druv apply
// and (on Windows) the patch program's box must give for it. A new outcome is one more row.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/file_facts.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_writer.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "tests/memory_file.h"
#include "tests/memory_files.h"
#include "tests/patch_builder.h"
#include "tests/test_util.h"
#include "tool/cli.h"
#include "tool/text.h"
#include "tool/wording.h"
#ifdef _WIN32
#include "app/outcome_text.h"
#endif

namespace {

using druv::JournalFate;
using druv::TargetFate;

// These names are keys into the memory disk, and Faults compares them by content to tell the
// target from the patches and from everything else. kJournal comes from the engine's own naming
// function, so the rows follow that rule rather than repeating it.
const std::u16string kTarget = u"\\d\\t.img";
const std::u16string kJournal = druv::JournalPathFor(kTarget.c_str());
const std::u16string kPatch = u"\\dl\\update.druv";
const std::u16string kShrink = u"\\dl\\shrink.druv";
const std::u16string kKept = u"\\k\\t.undo";

// The members are built in the order they are declared, and that order matters: Changed reads
// Original, and the two Make calls read Original and an already finished result. Moving Patch
// above Grown would build it from an empty image.
struct Images {
    Bytes Original = RandomBytes(5000, 7);
    Bytes Grown = Changed(7000);
    Bytes Shrunk = Changed(3000);
    Bytes Patch = Make(Grown);
    Bytes ShrinkPatch = Make(Shrunk);

    // Resizing 5,000 bytes to 7,000 appends 2,000 bytes of 0x5A, while resizing to 3,000 drops the
    // tail. Then every 97th byte is inverted, which can never leave it equal: for 7,000 bytes
    // those are indexes 0, 97 and so on up to 6,984, 73 bytes in all. So each result differs from
    // Original in content as well as in size, spread over its whole length.
    Bytes Changed(std::size_t size) const {
        Bytes b = Original;
        b.resize(size, 0x5A);
        for (std::size_t i = 0; i < b.size(); i += 97) b[i] ^= 0xFF;
        return b;
    }
    // Reads Original at the time of the call, so a caller that replaces Original first gets a
    // patch for the replacement, while Grown, Shrunk and the two stored patches still belong to
    // the old one.
    Bytes Make(const Bytes& result) const { return PatchBytes(Original, result); }
};

// Built at the first call and shared by every row after that, hence const: a row that wants a
// damaged patch copies the bytes and changes its copy.
const Images& Files() {
    static const Images images;
    return images;
}

// Faults by file over the memory disk: the target's writes or shrinking resizes fail, its
// opening for writing is refused, or a name cannot be removed, each with the system's code.
class Faults final : public CFileEffects {
  public:
    // Only a reference is kept, so the disk must outlive this object. Rows may also act on the
    // disk directly, which passes by all the faults set here.
    explicit Faults(CMemoryFiles& disk) : Disk(disk) {}

    // The code given for failing writes, resizes and flushes. Refused removals and a refused
    // opening of the target give ERROR_ACCESS_DENIED whatever this holds.
    DWORD Error = ERROR_DISK_FULL;
    // Zero switches the fault off. With 3, the target's first two writes go through and the third
    // and all later ones fail, until the value is changed.
    int FailTargetWritesFrom = 0;  // the target's writes from this one on (counted from 1) fail
    bool FailShrink = false;       // the target cannot be made smaller
    bool FailGrow = false;         // nor larger
    bool FailTargetFlush = false;
    // Applies to each file that is neither the target nor one of the two patches, so a journal
    // kept at kKept is covered as well as one beside the target.
    bool FailJournalWrites = false;
    bool DenyTargetWrite = false;          // the target opens for reading only (made read-only)
    // Empty matches no real name, so nothing is refused by default. Both ways of removing, by name
    // and through an open handle, check it.
    std::u16string KeepName;               // this name cannot be removed
    std::function<void()> OnTargetFlush;   // before each flush of the target
    std::function<void()> OnTargetResize;  // before each resize of the target

    // The refusal comes before the disk is asked, so a target made read-only fails with access
    // denied even when the disk would have opened it. Reading modes still pass, which lets the
    // engine look at the target before it finds that it cannot write.
    std::unique_ptr<CVELK_IFile> Open(const char16_t* path, int mode, int share) override {
        const bool target = path == kTarget;
        if (target && DenyTargetWrite && mode != kModeRead && mode != kModeReadHeld) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        std::unique_ptr<CVELK_IFile> file = Disk.Open(path, mode, share);
        if (!file) return nullptr;
        // The role of a file is settled here from the name it is opened by and stays with the
        // handle, even if the file is moved later. A row that adds another patch name must add it
        // to this test, or that file would be treated as a journal.
        return std::make_unique<Handle>(*this, std::move(file), target,
                                        path != kTarget && path != kPatch && path != kShrink);
    }
    bool Remove(const char16_t* path) override {
        if (path == KeepName) return Refuse();
        return Disk.Remove(path);
    }
    bool Rename(const char16_t* from, const char16_t* to) override { return Disk.Rename(from, to); }
    bool QueryFile(const char16_t* path, FileFacts* facts) override {
        return Disk.QueryFile(path, facts);
    }
    bool QueryName(const char16_t* path, FileFacts* facts) override {
        return Disk.QueryName(path, facts);
    }
    bool ListFolder(const std::u16string& folder, std::vector<std::u16string>* names) override {
        return Disk.ListFolder(folder, names);
    }
    std::u16string FullPath(const char16_t* path) override { return Disk.FullPath(path); }
    bool FreeSpace(const char16_t* path, std::uint64_t* bytes) override {
        return Disk.FreeSpace(path, bytes);
    }
    // The engine holds the wrapper, but the disk must be given the handle it made itself, so the
    // wrapper is taken off first. When the name is to be kept, the handle is still closed before
    // the refusal, so the file stays on the disk without being held open by this handle.
    bool RemoveHeld(CVELK_IFile& file, const char16_t* path) override {
        auto* handle = dynamic_cast<Handle*>(&file);
        if (path == KeepName) {
            file.Close();
            return Refuse();
        }
        return Disk.RemoveHeld(handle != nullptr ? *handle->File : file, path);
    }

  private:
    bool Refuse() {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }

    // Passes each call on to the disk's handle and steps in only for writes, resizes and flushes.
    // Switches and the write count are read from the Faults object at each call, so a hook can
    // turn a fault on or off while the engine has the file open.
    class Handle final : public CVELK_IFile {
      public:
        Handle(Faults& faults, std::unique_ptr<CVELK_IFile> file, bool target, bool journal)
            : Seam(faults), File(std::move(file)), Target(target), Journal(journal) {}
        std::uint32_t Read(void* buffer, std::uint32_t count) override {
            return File->Read(buffer, count);
        }
        std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count) override {
            return File->ReadAt(offset, buffer, count);
        }
        // A failing write puts in the first half of its bytes, as one cut short by a full disk.
        std::uint32_t Write(const void* buffer, std::uint32_t count) override {
            // Fails is asked once for each write because asking also counts. A failing write of 7
            // bytes puts 3 on the disk and reports 0, so the target really is altered and a
            // rollback has something to put back.
            return Fails() ? Half(File->Write(buffer, count / 2)) : File->Write(buffer, count);
        }
        std::uint32_t WriteAt(std::int64_t offset, const void* buffer,
                              std::uint32_t count) override {
            return Fails() ? Half(File->WriteAt(offset, buffer, count / 2))
                           : File->WriteAt(offset, buffer, count);
        }
        void Close() override { File->Close(); }
        std::int64_t GetFileSize() override { return File->GetFileSize(); }
        // The hook runs first, so it can still change what this resize meets. Only the direction
        // decides the fault: with FailShrink set, 5,000 to 3,000 fails but growing back to 5,000
        // passes, and a resize to the present size is refused by neither switch.
        bool SetFileSize(std::int64_t size) override {
            if (Target && Seam.OnTargetResize) Seam.OnTargetResize();
            if (Target && ((Seam.FailShrink && size < File->GetFileSize()) ||
                           (Seam.FailGrow && size > File->GetFileSize()))) {
                SetLastError(Seam.Error);
                return false;
            }
            return File->SetFileSize(size);
        }
        std::int64_t Tell() override { return File->Tell(); }
        bool Seek(std::int64_t offset) override { return File->Seek(offset); }
        std::uint32_t GetCRC32() override { return File->GetCRC32(); }
        bool IsOpen() override { return File->IsOpen(); }
        bool CanRead() override { return File->CanRead(); }
        bool CanWrite() override { return File->CanWrite(); }
        // The hook comes before the fault check and before the real flush, so a row can use the
        // target's flush as the moment from which later writes fail.
        bool Flush() override {
            if (Target && Seam.OnTargetFlush) Seam.OnTargetFlush();
            if (Target && Seam.FailTargetFlush) {
                SetLastError(Seam.Error);
                return false;
            }
            return File->Flush();
        }
        bool Describe(FileFacts* facts) override { return File->Describe(facts); }

        // These two are public because Faults::RemoveHeld has to reach the wrapped handle.
        Faults& Seam;
        std::unique_ptr<CVELK_IFile> File;

      private:
        // The count the partial write returned is dropped on purpose. The error is set again here
        // since the inner write ran after Fails had set it and may have replaced it.
        std::uint32_t Half(std::uint32_t) {
            SetLastError(Seam.Error);
            return 0;
        }
        // Each write of the target is counted even while no fault is set, so a row that sets
        // FailTargetWritesFrom to 1 in the middle of a run makes every further write fail, however
        // many came before. Files other than the target leave the count alone.
        bool Fails() {
            const int n = Target ? ++Seam.TargetWrites : 0;
            const bool fails =
                (Target && Seam.FailTargetWritesFrom != 0 && n >= Seam.FailTargetWritesFrom) ||
                (Journal && Seam.FailJournalWrites);
            if (fails) SetLastError(Seam.Error);
            return fails;
        }
        bool Target;
        bool Journal;
    };

    CMemoryFiles& Disk;
    // Kept here and not in the handle, so the count runs on when the target is closed and opened
    // again, and across several applies in one World.
    int TargetWrites = 0;
};

// The caller's part: no to every question as the tool answers (the verdict that stopped the run
// kept, as the tool keeps it), or yes as the program's user may; a stop asked for at once or once
// the writing has begun.
struct Caller final : druv::ApplyEvents {
    bool Yes = false;
    bool StopAtOnce = false;
    bool StopWhileWriting = false;
    bool Writing = false;
    // Empty unless a verdict stopped the run. The test hands it to the report, which needs it to
    // tell a wrong target from one that is already patched.
    std::optional<druv::CrcVerdict> Mismatch;
    std::function<void()> OnRestoring;  // when the rollback begins

    // A verdict that is not Writable is gone on with and not recorded. Otherwise Yes lets a plain
    // mismatch through unrecorded, but a target that is already patched is recorded and refused
    // even with Yes, so no row can patch it twice.
    bool GoOnAfterMismatch(const druv::CrcVerdict& verdict) override {
        if (!verdict.Writable) return true;
        if (!Yes || verdict.Patched) Mismatch = verdict;
        return Yes && !verdict.Patched;
    }
    bool GoOnWithoutJournal(const druv::JournalVerdict&) override { return Yes; }
    bool RestoreFirst(const druv::FoundJournal&) override { return Yes; }
    // Writing stays true once set, so a stop asked for during the writing holds for the rest of
    // the run. OnRestoring is called at each report of the restoring stage and not just the first,
    // so a hook put there must bear being run again, as one that clears a switch does.
    void Progress(druv::ApplyStage stage, std::uint64_t, std::uint64_t) override {
        if (stage == druv::ApplyStage::kWriting) Writing = true;
        if (stage == druv::ApplyStage::kRestoring && OnRestoring) OnRestoring();
    }
    bool Stop() override { return StopAtOnce || (StopWhileWriting && Writing); }
};

// One row's world: the disk with the original target and both patches, its faults, the caller.
struct World {
    // Disk is declared before Seam because Seam keeps a reference to it: it is built first and
    // destroyed last. The hooks capture this World by address, so it has to stay where it was made
    // and is passed to the rows by reference.
    CMemoryFiles Disk;
    Faults Seam{Disk};
    Caller Events;
    World() {
        Disk.Put(kTarget, Files().Original);
        Disk.Put(kPatch, Files().Patch);
        Disk.Put(kShrink, Files().ShrinkPatch);
    }

    // The whole apply of `patch` as a front end starts it: the journal beside the target, or
    // kept at `kept` with a pointer at the target's journal name.
    druv::ApplyOutcome Apply(const std::u16string& patch, bool noJournal = false,
                             const char16_t* kept = nullptr) {
        // Remembered for the report, which names the patch. When a row applies twice, the second
        // name replaces the first, matching the outcome the row returns.
        Patch = patch;
        druv::ApplyJob job;
        job.PatchPath = patch.c_str();
        job.TargetPath = kTarget.c_str();
        // With `kept` the journal itself goes there, the usual journal name holds a pointer to it,
        // and the journal is to survive success. Without it there is no pointer and the journal is
        // taken away at the end. The job holds bare pointers, so the strings behind them must last
        // until Apply returns.
        job.JournalPath = kept != nullptr ? kept : kJournal.c_str();
        job.PointerPath = kept != nullptr ? kJournal.c_str() : nullptr;
        job.KeepJournal = kept != nullptr;
        // The journal's path stays filled in; the mode alone is what tells the engine not to write
        // one.
        if (noJournal) job.Journal = druv::JournalMode::kNone;
        job.CheckCrc = true;
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        // Journals left by an earlier run are dealt with as part of this apply. The rows that
        // start with KilledRun or UncutRun depend on it.
        job.Earlier = druv::Leftovers::kRecover;
        return druv::Apply(Seam, job, &Events, buffer.get());
    }
    std::u16string Patch;  // the last one applied

    // At the target's first flush, another file is moved onto the target's journal name.
    void MoveOntoJournalAtFlush() {
        Disk.Put(u"\\o\\other.bin", {'k', 'e', 'e', 'p'});
        Seam.OnTargetFlush = [this, moved = false]() mutable {
            if (!moved) Disk.Move(u"\\o\\other.bin", kJournal);
            moved = true;
        };
    }

    // A run killed once its journal is sealed, before the target changed: its journal restores.
    void KilledRun() {
        // kPatch grows the target from 5,000 to 7,000 bytes, so the run must resize it, and the
        // hook kills the disk before that resize is carried out. The hook has to be cleared before
        // the next apply, which would otherwise be killed at its own resize.
        Seam.OnTargetResize = [this] { Disk.Kill(); };
        Apply(kPatch);
        Seam.OnTargetResize = nullptr;
        Disk.Restart();
    }
    // A shrinking run whose cut failed after its committed mark: its journal finishes it.
    void UncutRun() {
        // The switch is put back afterwards so that the next apply in the row can make the cut
        // from 5,000 to 3,000 bytes that this one could not. The check inside makes sure the row
        // really starts from an uncut target.
        Seam.FailShrink = true;
        EXPECT_EQ(Apply(kShrink).Status, druv::ApplyStatus::kCutFailed);
        Seam.FailShrink = false;
    }
};

// The words hold {T} (the target), {J} (its journal), {K} (a journal kept elsewhere), {P} (the
// patch), {qT}, {qJ} and {qK} (as a pastable command quotes them), {cause} (the system's words
// for Cause: the tool's CauseText, the program's SystemErrorText) and the Figures below.
struct Row {
    const char* Name;
    std::function<druv::ApplyOutcome(World&)> Run;
    TargetFate Target;
    JournalFate Journal;
    DWORD Cause;  // the system's code the words give, as {cause}
    int Exit;
    std::string Out;     // druv apply's stdout
    std::string Err;     // and its stderr
    std::u16string Box;  // the program's box
};

// A name as druv's pastable commands quote it (tool/text.h PastableCommand).
std::string Quoted(const std::u16string& name) {
#ifdef _WIN32
    return "\"" + Utf16ToUtf8(name) + "\"";
#else
    // Single quotes keep the backslashes of names such as \d\t.img as they are in a shell. The
    // names used here hold no quotes of their own, so nothing needs escaping.
    return "'" + Utf16ToUtf8(name) + "'";
#endif
}

// The search goes on after the text just put in, so a value that held its own key could not make
// it loop for ever. In "{T}: patched" the three characters at 0 become the 8 of \d\t.img and the
// search resumes at 8. Each occurrence is replaced, which the rows naming the journal twice need.
template <typename Text>
Text Expand(Text text, const Text& key, const Text& value) {
    for (std::size_t at = text.find(key); at != Text::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// The figures a row's words hold that the engine works out: the room the journal needs and
// the room there is, and the original's CRC32 that the patch expects.
struct Figures {
    std::string Needed;
    std::string Free;
    std::string Crc;
    std::string Actual;  // the CRC32 of the target as the row left it
};

// The cause is worded from the code the row states, not from the outcome. If the engine reported
// another code, the texts would differ and the row would fail, so the words check the code as
// well.
std::string ToolWords(std::string text, DWORD cause, const Figures& figures) {
    const std::pair<const char*, std::string> names[] = {
        {"{T}", Utf16ToUtf8(kTarget)}, {"{J}", Utf16ToUtf8(kJournal)},
        {"{K}", Utf16ToUtf8(kKept)},   {"{P}", Utf16ToUtf8(kPatch)},
        {"{qT}", Quoted(kTarget)},     {"{qJ}", Quoted(kJournal)},
        {"{qK}", Quoted(kKept)},       {"{cause}", cli::CauseText(cause)},
        {"{needed}", figures.Needed},  {"{free}", figures.Free},
        {"{crc}", figures.Crc},        {"{actual}", figures.Actual},
    };
    for (const auto& [key, value] : names) text = Expand<std::string>(text, key, value);
    return text;
}

#ifdef _WIN32
// Knows fewer keys than ToolWords: the box quotes no commands, patch names or CRC32s. A key that
// is not listed here stays in the text as it is and makes the comparison fail.
std::u16string BoxWords(std::u16string text, DWORD cause, const Figures& figures) {
    text = Expand<std::u16string>(text, u"{T}", kTarget);
    text = Expand<std::u16string>(text, u"{K}", kKept);
    text = Expand<std::u16string>(text, u"{needed}", Utf8ToUtf16(figures.Needed));
    text = Expand<std::u16string>(text, u"{free}", Utf8ToUtf16(figures.Free));
    text = Expand<std::u16string>(text, u"{J}", kJournal);
    return Expand<std::u16string>(text, u"{cause}", Utf8ToUtf16(SystemErrorText(cause)));
}
#endif

// Each row runs in a fresh World, so rows do not affect one another and their order is free.
// Designated initializers must keep the order of the members of Row. Names and figures go in as
// keys in braces, filled in by ToolWords and BoxWords.
const Row kRows[] = {
    {.Name = "patched",
     .Run = [](World& w) { return w.Apply(kPatch); },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitOk,
     .Out = "{T}: patched\n",
     .Err = "",
     .Box = u"打补丁成功"},
    {.Name = "patched without a journal",
     .Run = [](World& w) { return w.Apply(kPatch, true); },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitOk,
     .Out = "{T}: patched\n",
     .Err = "",
     .Box = u"打补丁成功"},
    {.Name = "patched, the journal kept as asked",
     .Run = [](World& w) { return w.Apply(kPatch, false, kKept.c_str()); },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kKept,
     .Cause = 0,
     .Exit = cli::kExitOk,
     .Out = "{T}: patched; its journal {K} is kept (this undoes the patch: druv apply {qK} {qT})\n",
     .Err = "",
     .Box = u"打补丁成功"},
    {.Name = "patched, the finished journal not removed",
     .Run =
         [](World& w) {
             // Refuse gives access denied while Error still holds disk full, so the cause in this
             // row shows that the code of the failed removal is the one reported. The exit stays a
             // success: the target is patched, and only a useless file remains.
             w.Seam.KeepName = kJournal;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kLeftBehind,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitOk,
     .Out = "{T}: patched\n",
     .Err = "druv: {J}: cannot be removed: {cause}; it is no longer needed, and the next druv "
            "apply of {T} removes it\n",
     .Box = u"打补丁成功\n撤销文件已经没有用了,但无法删除:\n{J}\n{cause}"},
    {.Name = "shrunk, the committed journal not removed after the cut",
     .Run =
         [](World& w) {
             w.Seam.KeepName = kJournal;
             return w.Apply(kShrink);
         },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kLeftBehind,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitOk,
     .Out = "{T}: patched\n",
     .Err = "druv: {J}: cannot be removed: {cause}; it is no longer needed, and the next druv "
            "apply of {T} removes it\n",
     .Box = u"打补丁成功\n撤销文件已经没有用了,但无法删除:\n{J}\n{cause}"},
    // Another file moved onto the journal's name before its removal: that file is not the
    // journal, stays, and nothing promises its removal.
    {.Name = "patched, another file moved onto the journal's name meanwhile",
     .Run =
         [](World& w) {
             // The move goes straight to the disk, so the engine is not told of it and has to
             // notice at removal that the name now leads to another file. No system call is
             // refused, which is why the cause is 0.
             w.MoveOntoJournalAtFlush();
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kDisplaced,
     .Cause = 0,
     .Exit = cli::kExitOk,
     .Out = "{T}: patched\n",
     .Err = "druv: {T}: its journal is no longer at {J} (moved or removed meanwhile, or another "
            "file put there); what is at that name now is not druv's and is left alone\n",
     .Box = u"打补丁成功\n撤销文件已不在原处,这个名称下现在的文件不是它,没有动:\n{J}"},
    {.Name = "an interrupted run restored first, another file moved onto its journal's name",
     .Run =
         [](World& w) {
             w.KilledRun();
             w.Events.Yes = true;
             // Set after KilledRun so that the flush it waits for is one made while restoring in
             // the second apply. The run ends as a failure although the target is whole again,
             // because the patch that was asked for was not applied.
             w.MoveOntoJournalAtFlush();
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kDisplaced,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: its journal is no longer at {J} (moved or removed meanwhile, or another "
            "file put there); what is at that name now is not druv's and is left alone; the target "
            "is the original again (restored from it), and this apply did not run\n",
     .Box = u"已恢复原文件,这次没有打补丁\n撤销文件已不在原处,这个名称下现在的文件不是它,没有动:\n{"
            u"J}"},
    {.Name = "a kept journal applied: the original back",
     .Run =
         [](World& w) {
             // The first apply only provides the undo file, and its outcome is dropped. The second
             // takes that file as its patch and brings the 7,000 byte target back to the 5,000
             // byte original.
             w.Apply(kPatch, false, kKept.c_str());
             return w.Apply(kKept);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitOk,
     .Out = "{T}: restored the original\n",
     .Err = "",
     .Box = u"已恢复原文件"},
    {.Name = "an interrupted run's journal applied: the original back, the journal removed",
     .Run =
         [](World& w) {
             w.KilledRun();
             return w.Apply(kJournal);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitOk,
     .Out = "{T}: restored the original; its journal {J} is removed\n",
     .Err = "",
     .Box = u"已恢复原文件"},
    {.Name = "an interrupted run's journal applied, which cannot be removed",
     .Run =
         [](World& w) {
             w.KilledRun();
             w.Seam.KeepName = kJournal;
             return w.Apply(kJournal);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kLeftBehind,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitOk,
     .Out = "{T}: restored the original\n",
     .Err = "druv: {J}: cannot be removed: {cause}; the same command run again removes it\n",
     .Box = u"已恢复原文件\n撤销文件已经没有用了,但无法删除:\n{J}\n{cause}"},
    {.Name = "a write failed, rolled back",
     .Run =
         [](World& w) {
             w.Seam.FailTargetWritesFrom = 1;
             // Clears the fault as the rollback begins, so the engine's restoring writes go
             // through. Without this line the row would end like the next one, partly patched with
             // the journal kept.
             w.Events.OnRestoring = [&w] { w.Seam.FailTargetWritesFrom = 0; };
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be written: {cause}; the target is unchanged (restored from its "
            "journal)\n",
     .Box = u"打补丁失败\n写数据失败失败\n{cause}\n目标文件未改变"},
    {.Name = "a write failed and so did the rollback",
     .Run =
         [](World& w) {
             // The fault is never lifted, so the writes that should restore the target fail too.
             // The journal is then the sole way back, and the words must give the command that
             // uses it.
             w.Seam.FailTargetWritesFrom = 1;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kPartlyPatched,
     .Journal = JournalFate::kKept,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be written: {cause}; restoring the original failed too: the journal "
            "{J} is kept, restore with: druv apply {qJ} {qT}\n",
     .Box = u"打补丁失败\n写数据失败失败\n{cause}\n恢复原文件失败,撤销文件保留在:\n{J}"},
    {.Name = "a write failed without a journal",
     .Run =
         [](World& w) {
             w.Seam.FailTargetWritesFrom = 1;
             return w.Apply(kPatch, true);
         },
     .Target = TargetFate::kPartlyPatched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be written: {cause}; the target is partly patched (no journal was "
            "kept)\n",
     .Box = u"打补丁失败\n写数据失败失败\n{cause}\n目标文件已改变,无法恢复原文件"},
    {.Name = "the committed mark failed and so did the rollback",
     .Run =
         [](World& w) {
             // Once the records are written and flushed, the journal and the target take no write.
             w.Seam.OnTargetFlush = [&w] {
                 w.Seam.FailJournalWrites = true;
                 // The target has already been written by now, so its count is past 1 and every
                 // further write fails, which here means those of the rollback.
                 w.Seam.FailTargetWritesFrom = 1;
             };
             return w.Apply(kShrink);
         },
     .Target = TargetFate::kPartlyPatched,
     .Journal = JournalFate::kKept,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: the undo journal cannot be written: {cause}; restoring the original failed "
            "too: the journal {J} is kept, restore with: druv apply {qJ} {qT}\n",
     .Box = u"撤销文件写入失败:\n{J}\n{cause}\n恢复原文件失败,撤销文件保留在:\n{J}"},
    {.Name = "the committed mark failed, rolled back",
     .Run =
         [](World& w) {
             // Only the journal stops taking writes. The target still takes them, so the rollback
             // succeeds, unlike in the row before.
             w.Seam.OnTargetFlush = [&w] { w.Seam.FailJournalWrites = true; };
             return w.Apply(kShrink);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: the undo journal cannot be written: {cause}; the target is unchanged "
            "(restored from its journal)\n",
     .Box = u"撤销文件写入失败:\n{J}\n{cause}\n目标文件未改变"},
    {.Name = "the cut after the committed mark failed",
     .Run =
         [](World& w) {
             // Everything but the cut from 5,000 to 3,000 bytes is done, so the journal is kept
             // for finishing the patch and not for undoing it. The 3,000 in the words is the size
             // of Images::Shrunk and must change with it.
             w.Seam.FailShrink = true;
             return w.Apply(kShrink);
         },
     .Target = TargetFate::kNotCut,
     .Journal = JournalFate::kKept,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be cut to its patched size of 3,000 bytes: {cause}; the whole patch "
            "is written and its journal {J} is kept: the next druv apply of the target cuts it and "
            "finishes\n",
     .Box = u"改变文件大小失败,可能是磁盘容量不足\n{cause}\n补丁已全部写入,"
            u"只差把目标文件改到补丁后的大小:\n{T}\n再对它打一次补丁即可完成"},
    {.Name = "an uncut run finished, its journal not removed",
     .Run =
         [](World& w) {
             // The second apply makes the missing cut and then cannot remove the journal. It
             // counts as a failure although the target ends up patched, because it finished the
             // earlier run and did not carry out its own.
             w.UncutRun();
             w.Seam.KeepName = kJournal;
             return w.Apply(kShrink);
         },
     .Target = TargetFate::kPatched,
     .Journal = JournalFate::kLeftBehind,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: cannot be removed: {cause}; the earlier apply it was left by is finished: "
            "the target is patched, and the next druv apply removes it\n",
     .Box =
         u"上次打补丁已经完成,目标文件已打好补丁\n撤销文件已经没有用了,但无法删除:\n{J}\n{cause}"},
    {.Name = "an interrupted run restored first, its journal not removed",
     .Run =
         [](World& w) {
             w.KilledRun();
             w.Events.Yes = true;
             w.Seam.KeepName = kJournal;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kLeftBehind,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: cannot be removed: {cause}; the target is the original again (restored "
            "from it), and this apply did not run\n",
     .Box = u"已恢复原文件,这次没有打补丁\n撤销文件已经没有用了,但无法删除:\n{J}\n{cause}"},
    {.Name = "an interrupted run's journal, the target made read-only",
     .Run =
         [](World& w) {
             w.KilledRun();
             w.Events.Yes = true;
             // Set only after KilledRun, which has to open the target for writing to leave its
             // journal behind. Restoring is agreed to but cannot start, so the target is untouched
             // and the journal must stay for a later try.
             w.Seam.DenyTargetWrite = true;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kKept,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be opened for writing: {cause}; target left untouched\n",
     .Box = u"恢复原文件失败,撤销文件保留在:\n{J}\n{cause}"},
    {.Name = "a journal held by a run under way",
     .Run =
         [](World& w) {
             w.KilledRun();
             // Opened on the disk directly, standing for another process. The handle is a local of
             // the row, so it is released only after Apply has returned and shuts the engine out
             // for the whole run. KilledRun comes first because there must be a journal to hold.
             const auto held = w.Disk.Open(kJournal.c_str(), kModeReadWrite, kShareRead);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_SHARING_VIOLATION,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: its journal {J} is in use by another process (an apply under way)\n",
     .Box = u"目标文件打开失败\n{cause}"},
    {.Name = "a target another program holds",
     .Run =
         [](World& w) {
             const auto held = w.Disk.Open(kTarget.c_str(), kModeReadWrite, kShareRead);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_SHARING_VIOLATION,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be opened for writing: {cause}; target left untouched\n",
     .Box = u"目标文件打开失败\n{cause}"},
    {.Name = "no target",
     .Run =
         [](World& w) {
             w.Disk.Remove(kTarget.c_str());
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_FILE_NOT_FOUND,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be opened for writing: {cause}; target left untouched\n",
     .Box = u"目标文件打开失败\n{cause}"},
    {.Name = "no patch",
     .Run =
         [](World& w) {
             w.Disk.Remove(kPatch.c_str());
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_FILE_NOT_FOUND,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {P}: cannot be opened: {cause}; target left untouched\n",
     .Box = u"补丁文件打开失败\n{cause}"},
    {.Name = "not a patch",
     .Run =
         [](World& w) {
             w.Disk.Put(kPatch, RandomBytes(100, 3));
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {P}: not a DRUV patch; target left untouched\n",
     .Box = u"非法的DRUV补丁文件"},
    {.Name = "a damaged record stream, found before any change",
     .Run =
         [](World& w) {
             // One good record is followed by a byte that is no opcode, hence "record 2" in the
             // words. The journal had been started by the time this was found, so its fate is
             // removed and not none, while the target was not yet touched.
             w.Disk.Put(kPatch, PatchBuilder().Header(5000).Advance(10, {1, 2}).Raw({9}).Data);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {P}: the patch is damaged: record 2: the record stream holds an unknown opcode; "
            "target left untouched\n",
     .Box = u"非法的DRUV补丁文件(2)"},
    {.Name = "another CRC32, not gone on with",
     .Run =
         [](World& w) {
             // The size is the same 5,000 bytes as the original's and only the content differs, so
             // nothing but the CRC32 can give it away. The caller says no, and the verdict it
             // records gives the report its own exit code.
             w.Disk.Put(kTarget, RandomBytes(5000, 8));
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitCrcMismatch,
     .Out = "",
     .Err = "druv: {T}: CRC32 is {actual}, the patch expects {crc}; target left untouched (--force "
            "applies anyway)\n",
     .Box = u""},
    {.Name = "already patched",
     .Run =
         [](World& w) {
             w.Disk.Put(kTarget, Files().Grown);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitPatched,
     .Out = "{T}: already patched; nothing written\n",
     .Err = "",
     .Box = u""},
    {.Name = "stopped before anything changed",
     .Run =
         [](World& w) {
             w.Events.StopAtOnce = true;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: the apply was interrupted; target left untouched\n",
     .Box = u""},
    {.Name = "stopped while writing, rolled back",
     .Run =
         [](World& w) {
             // The writing hears a stop every 4,096 records.
             PatchBuilder many;
             many.Header(5000);
             // 4,100 records take the writing past its check at 4,096 with four still to come, so
             // the stop is heard in the middle, when there is something to roll back. With fewer
             // than 4,096 it would not be heard there. The data byte simply wraps after 255.
             for (int i = 0; i < 4100; ++i) many.Advance(1, {static_cast<unsigned char>(i)});
             w.Disk.Put(kPatch, many.End().Data);
             w.Events.StopWhileWriting = true;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: the apply was interrupted; the target is unchanged (restored from its "
            "journal)\n",
     .Box = u"已取消打补丁\n目标文件未改变"},
    {.Name = "no room for the journal",
     .Run =
         [](World& w) {
             // Leaves 100 bytes free. The shrinking patch asks for no larger target, so the
             // journal is what lacks room; the growing patch under the same limit fails on the
             // target's size instead, as a later row shows.
             w.Disk.Capacity = w.Disk.Used() + 100;
             return w.Apply(kShrink);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: the undo journal needs {needed} bytes, {free} are free on its volume; put "
            "it on another volume with --undo JOURNAL, or apply without one with --no-undo; target "
            "left untouched\n",
     .Box = u"磁盘容量不足,无法保存撤销文件(需要 {needed} 字节,可用 {free} "
            u"字节):\n{J}\n目标文件未改变"},
    {.Name = "the journal's name taken by another file",
     .Run =
         [](World& w) {
             // A kept journal goes to a name the user chose, so a file may already be there. It
             // must not be overwritten, and the run ends before the target is changed.
             w.Disk.Put(kKept, {'m', 'i', 'n', 'e'});
             return w.Apply(kPatch, false, kKept.c_str());
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_FILE_EXISTS,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {K}: already exists; the journal is never written over a file; target left "
            "untouched\n",
     .Box = u"目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:\n{K}\n{cause}"},
    {.Name = "the target not flushed, rolled back",
     .Run =
         [](World& w) {
             w.Seam.FailTargetFlush = true;
             // A code other than the default, so that the words show the flush's own error being
             // passed on. The fault is lifted when the rollback begins, letting its flush succeed.
             w.Seam.Error = ERROR_WRITE_FAULT;
             w.Events.OnRestoring = [&w] { w.Seam.FailTargetFlush = false; };
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = ERROR_WRITE_FAULT,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be flushed to disk: {cause}; the target is unchanged (restored from "
            "its journal)\n",
     .Box = u"打补丁失败\n写数据失败失败\n{cause}\n目标文件未改变"},
    {.Name = "a growth the volume refuses at the first change",
     .Run =
         [](World& w) {
             // The refusal comes at the resize itself, from 5,000 to 7,000 bytes, when the journal
             // has already been made and has to be removed again.
             w.Seam.FailGrow = true;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kRemoved,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be given its new size: {cause}; target left untouched\n",
     .Box = u"改变文件大小失败,可能是磁盘容量不足\n{cause}\n目标文件未改变"},
    {.Name = "a growth the volume cannot give, refused before any write",
     .Run =
         [](World& w) {
             // Only 100 bytes are free where the target needs 2,000 more. This is found before a
             // journal is made, so the journal's fate is none, where the row above has removed.
             w.Disk.Capacity = w.Disk.Used() + 100;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = ERROR_DISK_FULL,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: cannot be given its new size: {cause}; target left untouched\n",
     .Box = u"改变文件大小失败,可能是磁盘容量不足\n{cause}\n目标文件未改变"},
    {.Name = "a size no file can have",
     .Run =
         [](World& w) {
             w.Disk.Put(kPatch, PatchBuilder().Header(-1).End().Data);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: the patch needs a size no file can have; target left untouched\n",
     .Box = u"改变文件大小失败,可能是磁盘容量不足"},
    {.Name = "a record stream that starts outside the patch",
     .Run =
         [](World& w) {
             w.Disk.Put(kPatch, PatchBuilder().Header(5000, 0, 39).End().Data);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {P}: the patch is damaged: its record stream does not start inside it; target "
            "left untouched\n",
     .Box = u"补丁文件已损坏(4)"},
    {.Name = "a record past any position",
     .Run =
         [](World& w) {
             // 1 shifted by 63 is 9223372036854775808, one more than the largest signed 64-bit
             // offset a handle's Seek or WriteAt can take. The words print it without thousands
             // separators.
             w.Disk.Put(kPatch, PatchBuilder().Header(5000).Position(1ull << 63, {1}).End().Data);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: a record lies at 9223372036854775808, past any position a file can have; "
            "target left untouched\n",
     .Box = u"打补丁失败\n设置ROM文件位置失败"},
    {.Name = "a damaged trailer",
     .Run =
         [](World& w) {
             Bytes patch = Files().Patch;
             // The trailer starts kTrailerSize bytes before the end, and the field offset is
             // counted from there. Flipping one bit of the CRC32 stored in it leaves the records
             // whole, so the patch is found damaged by its trailer alone. The change is made to a
             // copy because the shared images are const.
             patch[patch.size() - druv::kTrailerSize + druv::kTrailerPatchCrcAt] ^= 1;
             w.Disk.Put(kPatch, patch);
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err =
         "druv: {P}: the patch is damaged: its trailer does not match it; target left untouched\n",
     .Box = u"补丁文件已损坏(9)"},
    {.Name = "the patch changed during the run, rolled back",
     .Run =
         [](World& w) {
             // Three blocks of patch bytes, so that the writing reads blocks again; the last one
             // changes once the walk has checked it.
             static const Bytes big = [] {
                 // An Images object is made just for its Make. Original is replaced before the
                 // call, so the patch runs between two unrelated images of 3,145,728 bytes each;
                 // being static, it is built once.
                 Images images;
                 images.Original = RandomBytes(3 << 20, 20);
                 return images.Make(RandomBytes(3 << 20, 21));
             }();
             // Must be made with the same arguments as Original above, or the target's CRC32 would
             // not be the one the patch expects.
             w.Disk.Put(kTarget, RandomBytes(3 << 20, 20));
             w.Disk.Put(kPatch, big);
             w.Seam.OnTargetResize = [&w] {
                 Bytes& data = w.Disk.At(kPatch)->Data;
                 // Changes the bytes on the disk under the engine's open patch, without passing
                 // through a handle. It is a toggle: a second resize of the target in the same run
                 // would turn the byte back.
                 data[data.size() - 100] ^= 1;
             };
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kOriginal,
     .Journal = JournalFate::kRemoved,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {P}: changed on disk while it was being applied; the target is unchanged "
            "(restored from its journal)\n",
     .Box = u"补丁文件已损坏(9)\n目标文件未改变"},
    {.Name = "the journal not written",
     .Run =
         [](World& w) {
             // The journal fails at its first write, before the target may be changed, so there is
             // nothing to restore and only the started journal to take away.
             w.Seam.FailJournalWrites = true;
             w.Seam.Error = ERROR_ACCESS_DENIED;
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kRemoved,
     .Cause = ERROR_ACCESS_DENIED,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: the undo journal cannot be written: {cause}; target left untouched\n",
     .Box = u"撤销文件写入失败:\n{J}\n{cause}\n目标文件未改变"},
    {.Name = "a finished run's journal applied",
     .Run =
         [](World& w) {
             // Refusing the removal is the way to get a finished journal that is still on the
             // disk. The refusal is lifted before the second apply, which must turn the journal
             // down for what it is.
             w.Seam.KeepName = kJournal;
             w.Apply(kPatch);
             w.Seam.KeepName.clear();
             w.Seam.Error = 0;
             return w.Apply(kJournal);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {J}: is the journal of an apply that finished; applying it would undo the "
            "patch; target left untouched\n",
     .Box = u"目标文件打开失败"},
    {.Name = "a user's file at the journal's name, not gone on without a journal",
     .Run =
         [](World& w) {
             // Four bytes that are no journal. The engine asks whether to go on without one, the
             // caller says no, and the user's file stays where it is.
             w.Disk.Put(kJournal, {'m', 'i', 'n', 'e'});
             return w.Apply(kPatch);
         },
     .Target = TargetFate::kUntouched,
     .Journal = JournalFate::kNone,
     .Cause = 0,
     .Exit = cli::kExitFailed,
     .Out = "",
     .Err = "druv: {T}: at its journal's name {J} is a file that is not a journal; it is left "
            "alone, and the journal cannot be written there (move that file away, or keep the "
            "journal elsewhere with --undo FILE)\n",
     .Box = u"目标文件打开失败"},
};

// Runs each row once and judges the same outcome through both front ends, so the tool and the
// program cannot come to differ about it unnoticed. The checks are EXPECTs, so one failing row
// does not hide the others, and the trace names the row.
TEST(OutcomeTable, EveryOutcomeMeansOneThingInBothFrontEnds) {
    CCrc32 crc;
    crc.Update(Files().Original.data(), Files().Original.size());
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.Name);
        World world;
        const druv::ApplyOutcome outcome = row.Run(world);
        EXPECT_EQ(outcome.Target, row.Target);
        EXPECT_EQ(outcome.Journal, row.Journal);
        CCrc32 actual;
        // A row may have removed the target; then the CRC32 stays that of no bytes, and no words
        // of such a row use it.
        if (const auto target = world.Disk.At(kTarget))
            actual.Update(target->Data.data(), target->Data.size());
        // The values go in the order Figures declares them. The room needed and the room free are
        // taken from the outcome, so the rows check that the words quote the engine's figures,
        // grouped in thousands.
        const Figures figures{GroupThousandsUtf8(outcome.Needed), GroupThousandsUtf8(outcome.Free),
                              cli::Hex32(crc.Value()), cli::Hex32(actual.Value())};

        cli::ApplyNames names;
        names.Patch = Utf16ToUtf8(world.Patch);
        names.Target = Utf16ToUtf8(kTarget);
        // Points into the World's caller, which lives until the end of this turn of the loop,
        // after the report is made. It stays unset when no verdict stopped the run.
        if (world.Events.Mismatch) names.Mismatch = &*world.Events.Mismatch;
        const cli::ApplyReport tool = cli::ReportApply(outcome, names);
        EXPECT_EQ(tool.Exit, row.Exit);
        EXPECT_EQ(tool.Out, ToolWords(row.Out, row.Cause, figures));
        EXPECT_EQ(tool.Err, ToolWords(row.Err, row.Cause, figures));
#ifdef _WIN32
        EXPECT_EQ(OutcomeBoxText(outcome, kTarget), BoxWords(row.Box, row.Cause, figures));
#endif
    }
}

// Linux has words for every cause the tool gives but one: a file another druv run holds, which
// only druv's own share modes refuse.
TEST(OutcomeTable, CausesAreTheSystemsWords) {
#ifdef _WIN32
    // The tool and the box word a cause by different functions. Here they must agree, so that one
    // failure reads the same in both.
    EXPECT_EQ(cli::CauseText(ERROR_DISK_FULL), SystemErrorText(ERROR_DISK_FULL));
    EXPECT_EQ(cli::CauseText(ERROR_SHARING_VIOLATION), SystemErrorText(ERROR_SHARING_VIOLATION));
#else
    // The Windows codes the engine works with must come out as the words Linux itself uses for the
    // matching error, not as numbers.
    EXPECT_EQ(cli::CauseText(ERROR_DISK_FULL), "No space left on device");
    EXPECT_EQ(cli::CauseText(ERROR_ACCESS_DENIED), "Permission denied");
    EXPECT_EQ(cli::CauseText(ERROR_FILE_NOT_FOUND), "No such file or directory");
    EXPECT_EQ(cli::CauseText(ERROR_SHARING_VIOLATION), "another druv run has it open");
    // SystemCause puts the cause after what failed, with a colon and a space between, and uses the
    // tool's own wording where the system has none.
    EXPECT_EQ(cli::SystemCause("cannot be opened for writing", ERROR_SHARING_VIOLATION),
              "cannot be opened for writing: another druv run has it open");
#endif
}

}  // namespace
