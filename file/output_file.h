// An output file written under an unpredictable temporary name beside it and renamed into place
// only when whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/result.h"
#include "file/velk_file.h"

// The temporary is created exclusively in the output's folder (never over an existing name or
// through a link), removed if the process is interrupted, and deleted again by Discard or the
// destructor unless Commit moved it over the output. Refusals happen before anything is created.
// Every effect goes through `files` (the system's by default).
class COutputFile {
  public:
    enum class Status {
        kOk,
        kNotChecked,   // what the output's name holds cannot be looked at
        kFolder,       // the output names a folder
        kNotRegular,   // the output exists and is a device, FIFO or other non-regular file
        kSameAsInput,  // the output is one of the inputs (hard links included)
        kNotCreated,   // the temporary cannot be created
        kNotRenamed,   // the temporary cannot be moved over the output
    };
    // A step's status and the system's code behind it.
    using Outcome = druv::Result<Status>;

    COutputFile() : Files(SystemFileEffects()) {}
    explicit COutputFile(CFileEffects& files) : Files(files) {}
    ~COutputFile() { Discard(); }
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Checks `path` against `inputs` and creates the temporary, open for writing.
    Outcome Open(const std::u16string& path, const std::vector<FileId>& inputs);
    CVELK_IFile& File() { return *Temp; }
    const std::u16string& TempPath() const { return TempName; }
    // Closes the temporary and moves it over the output.
    Outcome Commit();
    // Closes and deletes the temporary, if there is one.
    void Discard();

    // Commits every one of `outputs` (each open, its temporary whole), all or none: an output
    // that exists is first moved aside under a temporary name of its own, and only once every
    // new file is in place are the old ones removed (each only while its aside name still holds
    // that file). A link at an output is not moved: the new file replaces the link itself, after
    // the others are in place. A failure on the way moves each old file
    // back and deletes the temporaries, so that every output holds what it held before.
    // `failed` receives the output whose step failed (its code is the outcome's). An old file that
    // cannot be removed once all is in place stays beside its output under its aside name, and
    // the outputs still count as committed; `leftAside` (when given) receives those names.
    static Outcome CommitAll(const std::vector<COutputFile*>& outputs, COutputFile** failed,
                             std::vector<std::u16string>* leftAside = nullptr);
    // The kind the output was found to be by a kFolder or kNotRegular refusal.
    FileKind FoundKind() const { return Found; }

  private:
    Status OpenTemp(const std::u16string& path, const std::vector<FileId>& inputs);
    Status Place();
    static Status PlaceAll(const std::vector<COutputFile*>& outputs, COutputFile** failed,
                           std::vector<std::u16string>* leftAside);
    Outcome Told(Status status) const { return {status, status == Status::kOk ? 0 : LastError}; }

    void CloseTemp() {
        if (Temp) Temp->Close();
    }

    CFileEffects& Files;
    std::u16string Path;
    std::u16string TempName;
    std::unique_ptr<CVELK_IFile> Temp;
    bool Pending = false;  // TempName exists and is ours
    FileId TempId;         // the temporary's file, when the system gave its id
    DWORD LastError = 0;
    FileKind Found = FileKind::kMissing;
};

// Whether the file name `candidate` (without a folder) has the form of a temporary that a
// COutputFile for the output named `outputName` (without a folder) creates: what a program ended
// while writing leaves behind. On Windows the output's name is compared as the file system
// compares names, so another spelling of the output finds its temporaries too.
bool IsTemporaryNameOf(const std::u16string& candidate, const std::u16string& outputName);

// Whether `candidate` has the form of the name an old output goes under while CommitAll puts the
// new one in: what a program ended in the middle of that leaves.
bool IsAsideNameOf(const std::u16string& candidate, const std::u16string& outputName);

// What runs ended while writing `output` left beside it: full paths of its temporaries (see
// IsTemporaryNameOf) and of old outputs set aside (IsAsideNameOf). False when the folder cannot be
// listed.
struct LeftBeside {
    std::vector<std::u16string> Temporaries;
    std::vector<std::u16string> Aside;
};
bool FindLeftBeside(CFileEffects& files, const std::u16string& output, LeftBeside* found);

// Removes `path` only when it is a regular file itself (no link, also none the system shows as
// its target) that `isOwn` recognises (its contents, read from position 0): opened without
// following a link and without sharing (one another process has open is left alone), and removed
// through that same handle. False, leaving it, otherwise.
bool RemoveIfOwn(CFileEffects& files, const std::u16string& path,
                 const std::function<bool(CVELK_IFile& file)>& isOwn);

// Removes the temporaries of `output` that an earlier run left and that `isOwn` proves to be its
// own (RemoveIfOwn, through the system's file effects). Returns how many were removed.
int RemoveOwnTemporaries(const std::u16string& output,
                         const std::function<bool(CVELK_IFile& file)>& isOwn);
