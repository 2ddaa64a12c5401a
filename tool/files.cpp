// Inputs through the engine's input check, outputs through its output file; refusals in a line.
#include "tool/files.h"

#include "file/input_file.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "tool/cli.h"
#include "tool/text.h"

namespace cli {

namespace {

// Prints the one-line error for an input the check refused; returns whether the input is usable.
bool Accepted(const InputResult& checked, const FileFacts& facts, const std::string& path,
              std::vector<FileId>* ids) {
    const std::uint32_t code = checked.SystemError;
    switch (checked.Status) {
        case InputStatus::kOk:
            // An identity is recorded only for an accepted file. Commands that write no output
            // pass null, as they have nothing to compare it with.
            if (ids != nullptr) ids->push_back(facts.Id);
            return true;
        case InputStatus::kNotOpened:
            Fail(kExitFailed, path, SystemCause("cannot be opened", code));
            break;
        case InputStatus::kNotDescribed:
            Fail(kExitFailed, path, SystemCause("cannot be looked at", code));
            break;
        // The kind comes from `facts`, which the input check filled in, so the message can name
        // what was found.
        case InputStatus::kNotRegular:
            Fail(kExitFailed, path,
                 std::string("is ") + FileKindText(facts.Kind) + ", not a regular file");
            break;
        case InputStatus::kSizeUntrusted:
            Fail(kExitFailed, path,
                 "reports a size of 0 but holds data (a file the system makes up as it is read); "
                 "copy it to a regular file first");
            break;
        case InputStatus::kNotProbed:
            Fail(kExitFailed, path, SystemCause("cannot be read", code));
            break;
    }
    // Each refusal above breaks out to here after printing its message, so callers just return
    // their exit code and print nothing more.
    return false;
}

// The tool's words for an output that was refused or not put in place, e.g. "is a folder".
std::string OutputStatusText(const COutputFile& out, const COutputFile::Outcome& outcome) {
    switch (outcome.Status) {
        case COutputFile::Status::kOk:
            return "ok";
        case COutputFile::Status::kNotChecked:
            return "cannot be looked at: " + CauseText(outcome.SystemError);
        case COutputFile::Status::kFolder:
            return "is a folder";
        case COutputFile::Status::kNotRegular:
            return std::string("is ") + FileKindText(out.FoundKind()) +
                   ", not a regular file; left untouched";
        case COutputFile::Status::kSameAsInput:
            return "is also an input; refusing to overwrite it";
        case COutputFile::Status::kNotCreated:
            return "cannot be created: " + CauseText(outcome.SystemError);
        case COutputFile::Status::kNotRenamed:
            return "cannot be renamed into place: " + CauseText(outcome.SystemError);
    }
    return "cannot be written";
}

}  // namespace

bool OpenInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids) {
    FileFacts facts;
    // Accepted takes `facts` by reference and reads it only in its body, after OpenInputFile has
    // filled it in, so the order in which the arguments are evaluated does not matter.
    return Accepted(OpenInputFile(file, U16(path).c_str(), &facts), facts, path, ids);
}

bool CheckInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids) {
    FileFacts facts;
    // Shares Accepted with OpenInput, so both refuse with the same words and record identities
    // alike.
    return Accepted(CheckInputFile(file, &facts), facts, path, ids);
}

bool OpenOutput(COutputFile& out, const std::string& path, const std::vector<FileId>& inputs) {
    const COutputFile::Outcome status = out.Open(U16(path), inputs);
    if (status) return true;
    Fail(kExitFailed, path, OutputStatusText(out, status));
    return false;
}

bool CommitOutput(COutputFile& out, const std::string& path) {
    const COutputFile::Outcome status = out.Commit();
    if (status) return true;
    Fail(kExitFailed, path, OutputStatusText(out, status));
    return false;
}

}  // namespace cli
