// One run of the maker: two files, a description and options in, a patch program (or a refusal
// in words the user can act on) out. Portable, so its refusals are tested off Windows as well.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patch/druv_writer.h"

class CFileEffects;
class CVELK_IFile;

namespace maker {

struct MakeRequest {
    std::u16string Original;
    std::u16string Modified;
    std::u16string Output;
    // Where the unpatch program goes, which turns the modified file back into the original;
    // empty for none.
    std::u16string UnpatchOutput;
    std::u16string Stub;         // the patch program image the output starts with
    std::u16string Description;  // as the description box holds it
    bool WithCrc = true;
};

// kWrite: the programs are whole in their temporaries, which are put on the disk and renamed over
// the outputs.
enum class Stage { kImage, kCompare, kWrite };

struct MakeHooks {
    // From the making thread: the stage, and bytes done of all bytes that stage reads.
    std::function<void(Stage stage, std::uint64_t done, std::uint64_t total)> Progress;
    // From the making thread, between blocks and last just before the rename: true stops the run,
    // which then leaves nothing and the output as it was.
    std::function<bool()> Stop;
    // From the making thread, once the programs are renamed into place: they can no longer be
    // stopped.
    std::function<void()> Committed;
};

struct MakeOutcome {
    enum class Kind { kMade, kIdentical, kStopped, kFailed } Result = Kind::kFailed;
    // kFailed: what failed, the file, and the cause in the system's words. kMade: empty, or what
    // could not be tidied (an old output left under another name).
    std::u16string Message;
    druv::WriteStats Stats;
    std::uint64_t ProgramSize = 0;
    druv::WriteStats UnpatchStats;  // with an unpatch program
    std::uint64_t UnpatchSize = 0;
};

// The line the unpatch program's description starts with, before the patch program's own.
extern const char16_t kUnpatchLine[];

// Makes the program `request.Output` names: what `druv create` (with --no-crc when WithCrc is
// off) and `druv pack --stub` make of the same files, written under a temporary name beside the
// output and renamed over it only when whole. Inputs must be regular files; the output is never
// one of them nor anything but a regular file. Identical files make no program.
//
// With request.UnpatchOutput, one comparison of the files makes the unpatch program as well: what
// `druv create` of the files the other way round and `druv pack --stub` make, its description
// kUnpatchLine, CR LF, then the patch program's. Both are written under temporary names; outputs
// that exist are moved aside until both programs are in place and moved back on any failure, so
// that a stopped or failed run leaves both outputs as they were.
//
// Every file effect goes through `files`.
MakeOutcome RunMake(const MakeRequest& request, const MakeHooks& hooks, CFileEffects& files);
MakeOutcome RunMake(const MakeRequest& request, const MakeHooks& hooks);

// The description as the patch carries it: a line feed not after a carriage return becomes CR LF.
// False with the refusal in `message` when it does not fit a patch.
bool DescriptionForPatch(const std::u16string& boxText, std::u16string* text,
                         std::u16string* message);

// Reads a description text file (UTF-8, or UTF-16 with its byte-order mark). False with the
// refusal in `message`.
bool LoadDescription(const std::u16string& path, std::u16string* text, std::u16string* message);

// `<folder>\<stem>_patch.exe` beside the modified file; empty for an empty path.
std::u16string DefaultOutput(const std::u16string& modified);
// `<folder>\<stem>_unpatch.exe` beside the modified file; empty for an empty path.
std::u16string DefaultUnpatchOutput(const std::u16string& modified);

// The patch program image for `machine` (druv::kMachineX86 or kMachineX64) in `folder` (ending
// in a separator): druv_patch_x86.exe or druv_patch.exe, whichever is built for it, as the
// release package puts them beside the maker. False with the refusal in `message`.
bool FindStub(const std::u16string& folder, std::uint16_t machine, std::u16string* path,
              std::u16string* message);

// `output` made absolute: a name without a drive or root is taken in the modified file's folder
// (where the maker puts its program by default), then completed as the system does.
std::u16string AbsoluteOutput(const std::u16string& output, const std::u16string& modified);

// Whether `file` (read from position 0) is the work of a maker: the patch program image at one
// of `images`, with its slot set as the maker writes it, at least up to the slot (a run ended
// while copying the image leaves only its start), with whatever follows.
bool IsMakersProgram(CVELK_IFile& file, const std::vector<std::u16string>& images);

// Removes the temporaries a maker ended while writing `output` left beside it (any spelling of
// the output's name where the file system ignores case), but only those that IsMakersProgram
// proves to be its own, with the images of `folder` (see FindStub). Returns how many it removed.
int RemoveLeftovers(const std::u16string& output, const std::u16string& folder);

// What RecoverOutput did with what earlier runs, ended while writing an output, left beside it.
struct Recovered {
    std::vector<std::u16string> Restored;  // outputs given back the old file set aside for them
    std::vector<std::u16string> Removed;   // temporaries and old files proven a maker's, removed
    std::vector<std::u16string> Left;      // names of that form left as they are: not proven
};

// Puts right what a maker ended while writing `output` left (a kill between setting the old
// programs aside and putting the new ones in leaves the outputs missing, the old programs under
// aside names and the new ones as temporaries): where the output is missing and one old file was
// set aside for it, that file goes back under the output's name; every other old file and every
// temporary of the output that IsMakersProgram (with the images of `folder`, see FindStub) proves
// a maker's program, looked at as the file at that name itself, never what a link there reaches,
// is removed; the rest stays. Adds to `done`; every effect goes through `files`.
void RecoverOutput(const std::u16string& output, const std::u16string& folder, CFileEffects& files,
                   Recovered* done);
// The words for `done`: a first line, then one line per file; empty when nothing was found.
std::u16string RecoveredText(const Recovered& done);

// Whether `output` names the same file as `original` or `modified` (hard links included).
bool OutputIsAnInput(const std::u16string& output, const std::u16string& original,
                     const std::u16string& modified);

}  // namespace maker
