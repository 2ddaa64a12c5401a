// Inputs through the engine's input check, outputs through its output file; refusals in a line.
#include "tool/files.h"

#include "file/input_file.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "tool/cli.h"
#include "tool/text.h"

namespace cli {

namespace {

// Prints the one-line error for an input the check refused, while the system's code of the
// failure is still the last one; returns whether the input is usable.
bool Accepted(InputStatus status, const FileFacts& facts, const std::string& path,
              std::vector<FileId>* ids) {
    switch (status) {
        case InputStatus::kOk:
            if (ids != nullptr) ids->push_back(facts.Id);
            return true;
        case InputStatus::kNotOpened:
            Fail(kExitFailed, path, SystemCause("cannot be opened"));
            break;
        case InputStatus::kNotDescribed:
            Fail(kExitFailed, path, SystemCause("cannot be looked at"));
            break;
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
            Fail(kExitFailed, path, SystemCause("cannot be read"));
            break;
    }
    return false;
}

}  // namespace

bool OpenInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids) {
    FileFacts facts;
    const InputStatus status = OpenInputFile(file, U16(path).c_str(), &facts);
    return Accepted(status, facts, path, ids);
}

bool CheckInput(CVELK_File& file, const std::string& path, std::vector<FileId>* ids) {
    FileFacts facts;
    const InputStatus status = CheckInputFile(file, &facts);
    return Accepted(status, facts, path, ids);
}

bool OpenOutput(COutputFile& out, const std::string& path, const std::vector<FileId>& inputs) {
    const COutputFile::Status status = out.Open(U16(path), inputs);
    if (status == COutputFile::Status::kOk) return true;
    Fail(kExitFailed, path, OutputStatusText(out, status));
    return false;
}

bool CommitOutput(COutputFile& out, const std::string& path) {
    const COutputFile::Status status = out.Commit();
    if (status == COutputFile::Status::kOk) return true;
    Fail(kExitFailed, path, OutputStatusText(out, status));
    return false;
}

}  // namespace cli
