// The maker's run: opens and checks the files, writes the program through the engine, and gives
// every refusal in the words of maker/make_text.
#include "maker/make_job.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/input_file.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "maker/make_text.h"
#include "patch/druv_description.h"
#include "patch/druv_make.h"
#include "patch/druv_pack.h"
#include "platform/win.h"

namespace maker {
namespace {

MakeOutcome Failed(std::u16string message) {
    MakeOutcome outcome;
    outcome.Result = MakeOutcome::Kind::kFailed;
    outcome.Message = std::move(message);
    return outcome;
}

// Opens a regular file for reading; anything else, and a file whose size of 0 hides data, is
// refused without being read.
bool OpenInput(CFileEffects& files, std::unique_ptr<CVELK_IFile>* opened,
               const std::u16string& path, RunFile role, std::vector<FileId>* ids,
               std::u16string* message) {
    *opened = files.Open(path.c_str(), kModeRead, kShareRead);
    // The error code is taken straight after the failed open, since another system call in between
    // could replace it and the refusal would name the wrong cause.
    if (!*opened) {
        *message = NotOpenedText(role, path, GetLastError());
        return false;
    }
    FileFacts facts;
    const InputResult checked = CheckInputFile(**opened, &facts);
    if (!checked) {
        *message = InputRefusalText(role, checked, path);
        return false;
    }
    // The id is added only once the file has passed its check, so the ids stand in the order of
    // the successful opens. OpenFiles relies on that order when it compares the first two.
    ids->push_back(facts.Id);
    return true;
}

// The separator stays on the folder, so callers append a name to it directly: `C:\a\b.bin` gives
// `C:\a\`, and a bare `b.bin` gives an empty string, which still joins correctly.
std::u16string FolderOf(const std::u16string& path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

// `<folder>\<stem><ending>` beside the modified file; empty for an empty path.
std::u16string BesideModified(const std::u16string& modified, const char16_t* ending) {
    if (modified.empty()) return u"";
    const std::u16string folder = FolderOf(modified);
    std::u16string stem = modified.substr(folder.size());
    // The dot is looked for in the name alone, so one in a folder's name cuts nothing. Only the
    // last ending goes, and a leading dot counts as part of the name: with `_patch.exe`,
    // `game.v2.exe` becomes `game.v2_patch.exe` and `.config` becomes `.config_patch.exe`.
    const std::size_t dot = stem.find_last_of(u'.');
    if (dot != std::u16string::npos && dot > 0) stem.resize(dot);
    return folder + stem + ending;
}

// Gives up what was written so far and reports a stop, which carries no message. `unpatch` is null
// when no undoing program was asked for.
MakeOutcome Stopped(COutputFile& out, COutputFile* unpatch) {
    out.Discard();
    if (unpatch != nullptr) unpatch->Discard();
    MakeOutcome outcome;
    outcome.Result = MakeOutcome::Kind::kStopped;
    return outcome;
}

// One run's files: the three inputs, checked, and the outputs being written (the undoing
// program's only when it is asked for).
struct RunFiles {
    // The three inputs are null until OpenFiles has filled them, and WritePrograms dereferences
    // them without a check, so it may run only after OpenFiles has returned true.
    explicit RunFiles(CFileEffects& files) : Out(files), Back(files) {}
    std::unique_ptr<CVELK_IFile> Original;
    std::unique_ptr<CVELK_IFile> Modified;
    std::unique_ptr<CVELK_IFile> Stub;
    COutputFile Out;
    COutputFile Back;
};

// Each program's description, and the two outputs told apart, before any file is opened.
bool CheckRequest(const MakeRequest& request, CFileEffects& files, druv::WriteOptions* options,
                  std::u16string* unpatchDescription, std::u16string* message) {
    if (!DescriptionForPatch(request.Description, &options->Description, message)) return false;
    options->WithCrc = request.WithCrc;
    *unpatchDescription = kUnpatchLine + (u"\r\n" + options->Description);
    // The length check below comes after this return on purpose: a description that fits by itself
    // but not with the undoing line and its line break in front is refused only when the undoing
    // program is wanted.
    if (request.UnpatchOutput.empty()) return true;
    if (unpatchDescription->size() > druv::kMaxDescriptionUnits) {
        *message = UnpatchDescriptionTooLongText(request.UnpatchOutput);
        return false;
    }
    // Neither output need exist yet, so there may be no file identity to compare. Full paths are
    // compared instead, which lets a relative and an absolute spelling of one path meet.
    if (SameFullPath(files.FullPath(request.Output.c_str()),
                     files.FullPath(request.UnpatchOutput.c_str()))) {
        *message = SameOutputsText(request.UnpatchOutput);
        return false;
    }
    return true;
}

// The inputs, in the order their refusals are named, then the outputs, never over an input.
bool OpenFiles(CFileEffects& files, const MakeRequest& request, RunFiles* run,
               std::u16string* message) {
    std::vector<FileId> inputs;
    if (!OpenInput(files, &run->Original, request.Original, RunFile::kOriginal, &inputs, message))
        return false;
    if (!OpenInput(files, &run->Modified, request.Modified, RunFile::kModified, &inputs, message))
        return false;
    // Compared by file identity rather than by path, so one file reached through two different
    // paths is caught as well. This comes before the stub is opened, so a missing stub never hides
    // this refusal.
    if (inputs[0] == inputs[1]) {
        *message = SameInputsText(request.Original);
        return false;
    }
    if (!OpenInput(files, &run->Stub, request.Stub, RunFile::kStub, &inputs, message)) return false;
    // By now `inputs` holds the ids of all three inputs, so the stub is guarded against being
    // overwritten just as the original and the modified file are.
    COutputFile::Outcome opened = run->Out.Open(request.Output, inputs);
    if (!opened) {
        *message = OutputRefusalText(RunFile::kOutput, opened, request.Output);
        return false;
    }
    if (request.UnpatchOutput.empty()) return true;
    opened = run->Back.Open(request.UnpatchOutput, inputs);
    if (!opened) {
        // The first output is already open here, and a run refused over its second output must not
        // leave the first one behind.
        run->Out.Discard();
        *message = OutputRefusalText(RunFile::kUnpatchOutput, opened, request.UnpatchOutput);
        return false;
    }
    return true;
}

// The program, and with `unpatch` the undoing one, written through the engine, the maker's
// stages reported on the way.
druv::MakeResult WritePrograms(RunFiles& run, const MakeHooks& hooks, bool unpatch,
                               const std::u16string& unpatchDescription,
                               druv::WriteOptions* options, MakeOutcome* outcome,
                               std::int64_t* image) {
    // The image stage is announced once, before the engine is called, and has no count to show.
    // Each later report during the engine's run comes through the callback below as the compare
    // stage.
    if (hooks.Progress) hooks.Progress(Stage::kImage, 0, 0);
    // The callback keeps a reference to `hooks` and lives on in `options` after this function
    // returns. Both belong to RunMake or its caller and outlast the engine's run; a temporary
    // MakeHooks passed here by some other caller would not.
    options->Progress = [&hooks](std::uint64_t done, std::uint64_t total) {
        if (hooks.Progress) hooks.Progress(Stage::kCompare, done, total);
    };
    options->Stop = hooks.Stop;
    if (!unpatch) {
        return druv::MakeProgram(*run.Stub, *run.Original, *run.Modified, run.Out.File(), *options,
                                 &outcome->Stats, image);
    }
    return druv::MakeProgramPair(*run.Stub, *run.Original, *run.Modified, run.Out.File(),
                                 run.Back.File(), *options, unpatchDescription, &outcome->Stats,
                                 &outcome->UnpatchStats, image);
}

// On the disk before they replace anything, so that a machine that stops right after the rename
// finds the whole program there, not the old one lost for an empty one.
bool Flushed(RunFiles& run, const MakeRequest& request, bool unpatch, std::u16string* message) {
    if (!run.Out.File().Flush()) {
        *message = NotWrittenText(RunFile::kOutput, request.Output, GetLastError());
        return false;
    }
    // Both outputs are flushed before Placed renames either of them, so a failed flush of the
    // second still leaves the files at both output paths untouched.
    if (unpatch && !run.Back.File().Flush()) {
        *message = NotWrittenText(RunFile::kUnpatchOutput, request.UnpatchOutput, GetLastError());
        return false;
    }
    return true;
}

// The programs renamed into place, both or neither; the files they replaced that had to be left
// aside are named in the outcome's message.
bool Placed(RunFiles& run, const MakeRequest& request, bool unpatch, MakeOutcome* outcome,
            std::u16string* message) {
    if (!unpatch) {
        const COutputFile::Outcome placed = run.Out.Commit();
        if (placed) return true;
        *message = NotPlacedText(RunFile::kOutput, request.Output, placed.SystemError);
        return false;
    }
    COutputFile* failed = nullptr;
    std::vector<std::u16string> leftAside;
    const COutputFile::Outcome placed =
        COutputFile::CommitAll({&run.Out, &run.Back}, &failed, &leftAside);
    // Built before success is looked at, because replaced files can be left aside whether or not
    // the renames succeeded, and the user has to be told in both cases.
    const std::u16string kept = KeptAsideText(leftAside);
    if (!placed) {
        // If CommitAll names no culprit, `failed` is still null and the message speaks of the main
        // output.
        const bool second = failed == &run.Back;
        *message =
            NotPlacedText(second ? RunFile::kUnpatchOutput : RunFile::kOutput,
                          second ? request.UnpatchOutput : request.Output, placed.SystemError) +
            kept;
        return false;
    }
    // The text is made to follow another message, as in the failure above. Here it stands alone,
    // so its first character, the separator, is dropped.
    if (!kept.empty()) outcome->Message = kept.substr(1);
    return true;
}

}  // namespace

// Turns each lone line feed into a carriage return and line feed, then checks the result.
// `previous` follows the input, not the output, so `a\r\nb` stays as it is, `a\nb` becomes
// `a\r\nb`, and two line feeds in a row each get their own carriage return.
bool DescriptionForPatch(const std::u16string& boxText, std::u16string* text,
                         std::u16string* message) {
    text->clear();
    char16_t previous = 0;
    for (char16_t unit : boxText) {
        if (unit == u'\n' && previous != u'\r') text->push_back(u'\r');
        text->push_back(unit);
        previous = unit;
    }
    // The patch stores the description ended by a NUL, so one inside it would cut the text short
    // for a reader.
    if (text->find(u'\0') != std::u16string::npos) {
        *message = kDescriptionHasNul;
        return false;
    }
    // Measured after the line ends were widened, as that is what gets stored: a text of 10 units
    // with 2 lone line feeds counts as 12.
    if (text->size() > druv::kMaxDescriptionUnits) {
        *message = kDescriptionTooLong;
        return false;
    }
    return true;
}

bool LoadDescription(const std::u16string& path, std::u16string* text, std::u16string* message) {
    std::unique_ptr<CVELK_IFile> file;
    // OpenInput needs somewhere to put the id; a description is compared with no other file, so it
    // is dropped.
    std::vector<FileId> ids;
    if (!OpenInput(SystemFileEffects(), &file, path, RunFile::kDescription, &ids, message))
        return false;
    std::size_t badAt = 0;
    const druv::DescriptionResult read = druv::ReadDescription(*file, text, &badAt);
    if (read.Status == druv::DescriptionStatus::kOk) return true;
    *message = DescriptionRefusalText(read, path, badAt);
    return false;
}

std::u16string DefaultOutput(const std::u16string& modified) {
    return BesideModified(modified, u"_patch.exe");
}

std::u16string DefaultUnpatchOutput(const std::u16string& modified) {
    return BesideModified(modified, u"_unpatch.exe");
}

// The machine read from the image decides, not its name: both names are tried for either machine,
// and the first image that matches wins. `path` is set only on success; on failure the message
// names the file that would be expected for that machine.
bool FindStub(const std::u16string& folder, std::uint16_t machine, std::u16string* path,
              std::u16string* message) {
    for (const char16_t* name : {u"druv_patch_x86.exe", u"druv_patch.exe"}) {
        CVELK_File image;
        std::uint16_t found = 0;
        if (image.Open((folder + name).c_str(), kModeRead, kShareRead) &&
            druv::ProgramMachine(image, &found) && found == machine) {
            *path = folder + name;
            return true;
        }
    }
    const bool x86 = machine == druv::kMachineX86;
    *message = StubMissingText(x86, folder + (x86 ? u"druv_patch_x86.exe" : u"druv_patch.exe"));
    return false;
}

// A bare or relative name is taken from the modified file's folder, not the current one: `out.exe`
// with `D:\new\game.exe` gives `D:\new\out.exe`. A path that starts with a separator or a drive is
// left to the system to complete.
std::u16string AbsoluteOutput(const std::u16string& output, const std::u16string& modified) {
    const bool rooted = !output.empty() && (output[0] == u'\\' || output[0] == u'/');
    const bool drive = output.size() >= 2 && output[1] == u':';
    if (rooted || drive || output.empty()) return FullPathOf(output.c_str());
    const std::u16string folder = FolderOf(FullPathOf(modified.c_str()));
    return FullPathOf((folder + output).c_str());
}

// Recognises a program, even a half-written one, by packing each image with an empty description
// of its slot and comparing the start of the file with the result. An image that can't be opened,
// read or packed is passed over. The file's position is moved.
bool IsMakersProgram(CVELK_IFile& file, const std::vector<std::u16string>& images) {
    // The images beside the maker are a few hundred KiB; anything far larger is not one.
    constexpr std::int64_t kLargestImage = std::int64_t{64} << 20;
    const std::int64_t size = file.GetFileSize();
    if (size <= 0) return false;
    for (const std::u16string& path : images) {
        CVELK_File image;
        if (!image.Open(path.c_str(), kModeRead, kShareRead)) continue;
        const std::int64_t imageSize = image.GetFileSize();
        if (imageSize <= 0 || imageSize > kLargestImage) continue;
        std::vector<unsigned char> stub(static_cast<std::size_t>(imageSize));
        if (!image.Seek(0) ||
            image.Read(stub.data(), static_cast<std::uint32_t>(stub.size())) != stub.size()) {
            continue;
        }
        std::vector<unsigned char> written;
        std::size_t slot = 0;
        std::size_t length = 0;
        if (druv::FindSlot(stub, &slot, &length) != druv::PackStatus::kOk ||
            druv::PackImage(stub, {}, &written) != druv::PackStatus::kOk ||
            static_cast<std::uint64_t>(size) < slot + druv::kSlotSize) {
            continue;
        }
        // Only the part both have is compared. For a packed image of 80,000 bytes, a file of
        // 100,000 is compared over 80,000, ignoring the patch behind it, and one cut off at 50,000
        // over its whole length. The check above requires the file to reach past the slot, so a
        // few common leading bytes are never enough.
        const std::size_t compared =
            static_cast<std::size_t>(std::min<std::int64_t>(size, std::int64_t(written.size())));
        std::vector<unsigned char> start(compared);
        if (file.Seek(0) &&
            file.Read(start.data(), static_cast<std::uint32_t>(compared)) == compared &&
            std::equal(start.begin(), start.end(), written.begin())) {
            return true;
        }
    }
    return false;
}

int RemoveLeftovers(const std::u16string& output, const std::u16string& folder) {
    const std::vector<std::u16string> images = {folder + u"druv_patch_x86.exe",
                                                folder + u"druv_patch.exe"};
    return RemoveOwnTemporaries(
        output, [&images](CVELK_IFile& file) { return IsMakersProgram(file, images); });
}

void RecoverOutput(const std::u16string& output, const std::u16string& folder, CFileEffects& files,
                   Recovered* done) {
    LeftBeside left;
    if (!FindLeftBeside(files, output, &left)) return;
    const std::vector<std::u16string> images = {folder + u"druv_patch_x86.exe",
                                                folder + u"druv_patch.exe"};
    const auto isOwn = [&images](CVELK_IFile& file) { return IsMakersProgram(file, images); };
    FileFacts facts;
    // An old file is only removed once its output holds another; the output's own old file goes
    // back where it is missing. With several for one missing output, which one was last is not
    // known: all stay.
    if (!left.Aside.empty() &&
        (!files.QueryName(output.c_str(), &facts) || facts.Kind == FileKind::kMissing)) {
        // The outer test also lets in an output whose state could not be read, so kMissing is
        // asked for again here: without that certainty nothing is renamed, and the old files are
        // only reported as left.
        FileFacts aside;
        if (left.Aside.size() == 1 && facts.Kind == FileKind::kMissing &&
            files.QueryName(left.Aside[0].c_str(), &aside) && aside.Kind == FileKind::kRegular &&
            files.Rename(left.Aside[0].c_str(), output.c_str())) {
            done->Restored.push_back(output);
        } else {
            done->Left.insert(done->Left.end(), left.Aside.begin(), left.Aside.end());
        }
        // Emptied so that the loop below can't remove an old file that was just put back or
        // deliberately kept.
        left.Aside.clear();
    }
    for (const std::vector<std::u16string>* kind : {&left.Aside, &left.Temporaries}) {
        for (const std::u16string& path : *kind) {
            (RemoveIfOwn(files, path, isOwn) ? done->Removed : done->Left).push_back(path);
        }
    }
}

std::u16string RecoveredText(const Recovered& done) {
    return RecoveredLines(done.Restored, done.Removed, done.Left);
}

bool OutputIsAnInput(const std::u16string& output, const std::u16string& original,
                     const std::u16string& modified) {
    // Asks about the files themselves, so another spelling of an input's path is caught too. The
    // stub is not covered here; OpenFiles checks the outputs against all three inputs.
    CFileEffects& files = SystemFileEffects();
    return files.SameFile(output.c_str(), original.c_str()) ||
           files.SameFile(output.c_str(), modified.c_str());
}

MakeOutcome RunMake(const MakeRequest& request, const MakeHooks& hooks) {
    return RunMake(request, hooks, SystemFileEffects());
}

// Nothing at the output paths is replaced before Placed; each earlier return, whether refusal,
// stop or identical inputs, comes before the renames.
MakeOutcome RunMake(const MakeRequest& request, const MakeHooks& hooks, CFileEffects& files) {
    std::u16string message;
    druv::WriteOptions options;
    std::u16string unpatchDescription;
    const bool unpatch = !request.UnpatchOutput.empty();
    if (!CheckRequest(request, files, &options, &unpatchDescription, &message))
        return Failed(message);
    RunFiles run(files);
    if (!OpenFiles(files, request, &run, &message)) return Failed(message);

    MakeOutcome outcome;
    std::int64_t image = 0;
    const druv::MakeResult made =
        WritePrograms(run, hooks, unpatch, unpatchDescription, &options, &outcome, &image);
    // Asked before the failure test, so that a stop ends as kStopped and is not worded as an
    // error.
    if (made.Stopped()) return Stopped(run.Out, unpatch ? &run.Back : nullptr);
    if (!made) return Failed(MakeFailureText(made, request));
    const druv::WriteStats& stats = outcome.Stats;
    // The sizes are compared too, because a file merely cut from 100 bytes to 90 could show no
    // changed byte and still need a patch.
    if (stats.ChangedBytes == 0 && stats.OriginalSize == stats.ModifiedSize) {
        run.Out.Discard();
        // Called even when no undoing program was asked for, so Discard has to accept an output
        // that was never opened.
        run.Back.Discard();
        outcome.Result = MakeOutcome::Kind::kIdentical;
        return outcome;
    }
    if (hooks.Progress) hooks.Progress(Stage::kWrite, 0, 0);
    if (!Flushed(run, request, unpatch, &message)) return Failed(message);
    // The last point at which a stop is heeded, since the flush may have taken long; after this
    // the files are renamed and the run goes through to its end.
    if (hooks.Stop && hooks.Stop()) return Stopped(run.Out, unpatch ? &run.Back : nullptr);
    if (!Placed(run, request, unpatch, &outcome, &message)) return Failed(message);
    // Both programs carry the same image, so each size is the image plus its own patch: an image
    // of 80,000 bytes with a patch of 1,200 makes 81,200.
    if (unpatch)
        outcome.UnpatchSize = static_cast<std::uint64_t>(image) + outcome.UnpatchStats.PatchSize;
    if (hooks.Committed) hooks.Committed();
    outcome.ProgramSize = static_cast<std::uint64_t>(image) + stats.PatchSize;
    outcome.Result = MakeOutcome::Kind::kMade;
    return outcome;
}

}  // namespace maker
