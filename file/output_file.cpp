// COutputFile: checks on the output's name, an exclusive temporary beside it, rename or removal.
#include "file/output_file.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "platform/interrupt.h"

namespace {

// A name nobody can guess ahead: the random device, mixed with the clock and a counter in case
// the random device is a fixed sequence on some runtime.
std::uint64_t Unpredictable() {
    static std::uint64_t state = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device() ^
               static_cast<std::uint64_t>(
                   std::chrono::high_resolution_clock::now().time_since_epoch().count());
    }();
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

constexpr char16_t kTempSuffix[] = u".druv-tmp";
// An old output moved aside while its replacement goes in: never taken for a leftover temporary,
// since it is the user's file.
constexpr char16_t kAsideSuffix[] = u".druv-old";
constexpr std::size_t kTempDigits = 12;

std::u16string TemporaryBeside(const std::u16string& path, const char16_t* suffix = kTempSuffix) {
    std::u16string name = path + u".";
    std::uint64_t bits = Unpredictable();
    for (std::size_t i = 0; i < kTempDigits; ++i, bits >>= 4)
        name += u"0123456789abcdef"[bits & 15];
    return name + suffix;
}

// Removes `name` only while it is a regular file itself, and the file `id` (when known): a link,
// or another file put there meanwhile, stays. False, with the system's code, when it stays.
bool RemoveIfStill(CFileEffects& files, const std::u16string& name, const FileId& id) {
    FileFacts facts;
    if (!files.QueryName(name.c_str(), &facts)) return false;
    if (facts.Kind != FileKind::kRegular || (id != FileId{} && facts.Id != id)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return files.Remove(name.c_str());
}

// Whether `candidate` is `outputName`, a dot, the hex digits TemporaryBeside draws and `suffix`.
bool IsBesideNameOf(const std::u16string& candidate, const std::u16string& outputName,
                    const char16_t* suffixText) {
    const std::u16string suffix = suffixText;
    const std::size_t prefix = outputName.size() + 1;
    if (candidate.size() != prefix + kTempDigits + suffix.size() ||
        !SameFullPath(candidate.substr(0, outputName.size()), outputName) ||
        candidate[prefix - 1] != u'.' ||
        candidate.compare(prefix + kTempDigits, suffix.size(), suffix) != 0) {
        return false;
    }
    for (std::size_t i = prefix; i < prefix + kTempDigits; ++i) {
        const char16_t c = candidate[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
}

}  // namespace

COutputFile::Outcome COutputFile::Open(const std::u16string& path,
                                       const std::vector<FileId>& inputs) {
    return Told(OpenTemp(path, inputs));
}

COutputFile::Outcome COutputFile::Commit() {
    return Told(Place());
}

COutputFile::Outcome COutputFile::CommitAll(const std::vector<COutputFile*>& outputs,
                                            COutputFile** failed,
                                            std::vector<std::u16string>* leftAside) {
    *failed = nullptr;
    const Status status = PlaceAll(outputs, failed, leftAside);
    if (status == Status::kOk || *failed == nullptr) return {status, 0};
    return {status, (*failed)->LastError};
}

COutputFile::Status COutputFile::OpenTemp(const std::u16string& path,
                                          const std::vector<FileId>& inputs) {
    Discard();
    Path = path;
    LastError = 0;
    Found = FileKind::kMissing;
    FileFacts facts;
    if (!Files.QueryFile(path.c_str(), &facts)) {
        LastError = GetLastError();
        return Status::kNotChecked;
    }
    Found = facts.Kind;
    if (facts.Kind == FileKind::kFolder) return Status::kFolder;
    if (facts.Kind != FileKind::kMissing && facts.Kind != FileKind::kRegular)
        return Status::kNotRegular;
    if (facts.Kind == FileKind::kRegular) {
        for (const FileId& input : inputs) {
            if (input == facts.Id) return Status::kSameAsInput;
        }
    }
    // An existing name is never taken over: another name is drawn instead.
    for (int attempt = 0; attempt < 16; ++attempt) {
        TempName = TemporaryBeside(path);
        // Armed before the file exists, so that it never exists unarmed; a name nobody could
        // guess is not anyone else's file in the meantime.
        ArmRemoveOnInterrupt(TempName.c_str());
        Temp = Files.Open(TempName.c_str(), kModeCreateNew, kShareReadDelete);
        if (Temp) {
            Pending = true;
            FileFacts made;
            TempId = Temp->Describe(&made) ? made.Id : FileId{};
            return Status::kOk;
        }
        LastError = GetLastError();
        DisarmRemoveOnInterrupt();
        if (LastError != ERROR_FILE_EXISTS && LastError != ERROR_ALREADY_EXISTS) break;
    }
    TempName.clear();
    return Status::kNotCreated;
}

COutputFile::Status COutputFile::Place() {
    CloseTemp();
    if (!Pending) return Status::kNotCreated;
    if (!Files.Rename(TempName.c_str(), Path.c_str())) {
        LastError = GetLastError();
        Discard();
        return Status::kNotRenamed;
    }
    Pending = false;
    DisarmRemoveOnInterrupt();
    return Status::kOk;
}

void COutputFile::Discard() {
    CloseTemp();
    if (!Pending) return;
    // The error of whatever failed stays the last one for the caller to report.
    const DWORD saved = GetLastError();
    RemoveIfStill(Files, TempName, TempId);
    DisarmRemoveOnInterrupt();
    SetLastError(saved);
    Pending = false;
}

COutputFile::Status COutputFile::PlaceAll(const std::vector<COutputFile*>& outputs,
                                          COutputFile** failed,
                                          std::vector<std::u16string>* leftAside) {
    *failed = nullptr;
    if (leftAside != nullptr) leftAside->clear();
    // Where each old output went, and which file it was; empty for one that did not exist, or
    // was a link.
    std::vector<std::u16string> aside(outputs.size());
    std::vector<FileId> asideId(outputs.size());
    // A link at an output is never moved aside: where the system shows it as its target (Wine), a
    // rename by its name moves the file it points to. The new file replaces the link itself, last,
    // so that a failure before then leaves every link as it was.
    std::vector<bool> link(outputs.size());
    std::vector<bool> placed(outputs.size());
    Status status = Status::kOk;
    auto fail = [&](COutputFile* out, Status why) {
        out->LastError = GetLastError();
        *failed = out;
        status = why;
    };
    for (COutputFile* out : outputs) {
        out->CloseTemp();
        if (!out->Pending) {
            SetLastError(ERROR_INVALID_HANDLE);
            fail(out, Status::kNotCreated);
            break;
        }
    }
    // The old files go aside first, so that nothing is replaced until every one can be.
    for (std::size_t i = 0; status == Status::kOk && i < outputs.size(); ++i) {
        COutputFile* out = outputs[i];
        FileFacts facts;
        if (!out->Files.QueryName(out->Path.c_str(), &facts)) {
            out->LastError = GetLastError();
            *failed = out;
            status = Status::kNotChecked;
            break;
        }
        if (facts.Kind == FileKind::kMissing) continue;
        if (facts.Kind == FileKind::kLink) {
            link[i] = true;
            continue;
        }
        const std::u16string name = TemporaryBeside(out->Path, kAsideSuffix);
        if (!out->Files.Rename(out->Path.c_str(), name.c_str())) {
            fail(out, Status::kNotRenamed);
            break;
        }
        aside[i] = name;
        asideId[i] = facts.Id;
    }
    for (const bool links : {false, true}) {
        for (std::size_t i = 0; status == Status::kOk && i < outputs.size(); ++i) {
            COutputFile* out = outputs[i];
            if (link[i] != links) continue;
            if (!out->Files.Rename(out->TempName.c_str(), out->Path.c_str())) {
                fail(out, Status::kNotRenamed);
                break;
            }
            placed[i] = true;
            out->Pending = false;
            DisarmRemoveOnInterrupt();
        }
    }
    if (status != Status::kOk) {
        // Back as it was: a new file in place is removed (or replaced by its old one), each old
        // one returns, and the temporaries not yet moved are deleted.
        const DWORD saved = (*failed)->LastError;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            COutputFile* out = outputs[i];
            if (!aside[i].empty()) {
                if (!out->Files.Rename(aside[i].c_str(), out->Path.c_str()) &&
                    leftAside != nullptr) {
                    leftAside->push_back(aside[i]);
                }
            } else if (placed[i]) {
                RemoveIfStill(out->Files, out->Path, out->TempId);
            }
            out->Discard();
        }
        SetLastError(saved);
        return status;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (!aside[i].empty() && !RemoveIfStill(outputs[i]->Files, aside[i], asideId[i]) &&
            leftAside != nullptr) {
            leftAside->push_back(aside[i]);
        }
    }
    return Status::kOk;
}

bool IsTemporaryNameOf(const std::u16string& candidate, const std::u16string& outputName) {
    return IsBesideNameOf(candidate, outputName, kTempSuffix);
}

bool IsAsideNameOf(const std::u16string& candidate, const std::u16string& outputName) {
    return IsBesideNameOf(candidate, outputName, kAsideSuffix);
}

bool FindLeftBeside(CFileEffects& files, const std::u16string& output, LeftBeside* found) {
    *found = LeftBeside{};
    const std::size_t cut = output.find_last_of(u"\\/");
    const std::u16string folder = cut == std::u16string::npos ? u"" : output.substr(0, cut + 1);
    const std::u16string name = output.substr(folder.size());
    // The folder as FileNamesIn takes it: without its last separator, unless that is the root.
    const std::u16string listed =
        cut == std::u16string::npos ? u"" : output.substr(0, cut == 0 ? 1 : cut);
    std::vector<std::u16string> names;
    if (name.empty() || !files.ListFolder(listed, &names)) return false;
    for (const std::u16string& candidate : names) {
        if (IsTemporaryNameOf(candidate, name)) found->Temporaries.push_back(folder + candidate);
        if (IsAsideNameOf(candidate, name)) found->Aside.push_back(folder + candidate);
    }
    return true;
}

bool RemoveIfOwn(CFileEffects& files, const std::u16string& path,
                 const std::function<bool(CVELK_IFile& file)>& isOwn) {
    // No sharing: the open fails while anyone else has the file open, and nobody can swap the
    // name for another file until the handle is closed.
    std::unique_ptr<CVELK_IFile> file = files.Open(path.c_str(), kModeReadHeld, 0);
    if (!file) return false;
    // The entry itself, judged by its name: a link there (also one the system shows as its
    // target) is never the file, whatever it points to.
    FileFacts held;
    FileFacts named;
    const bool regular = file->Describe(&held) && held.Kind == FileKind::kRegular &&
                         files.QueryName(path.c_str(), &named) &&
                         named.Kind == FileKind::kRegular && named.Id == held.Id;
    if (!regular || !file->Seek(0) || !isOwn(*file)) return false;
    return files.RemoveHeld(*file, path.c_str());
}

int RemoveOwnTemporaries(const std::u16string& output,
                         const std::function<bool(CVELK_IFile& file)>& isOwn) {
    CFileEffects& files = SystemFileEffects();
    LeftBeside left;
    if (!FindLeftBeside(files, output, &left)) return 0;
    int removed = 0;
    for (const std::u16string& path : left.Temporaries) {
        if (RemoveIfOwn(files, path, isOwn)) ++removed;
    }
    return removed;
}
