// The maker's run: opens and checks the files, writes the program through the engine, words
// every refusal with the file it concerns and the system's own description of the cause.
#include "maker/make_job.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "file/file_effects.h"
#include "file/file_facts.h"
#include "file/input_file.h"
#include "file/output_file.h"
#include "file/velk_file.h"
#include "patch/druv_description.h"
#include "patch/druv_make.h"
#include "patch/druv_pack.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace maker {
namespace {

// The system's words for `code`; nothing for "no error", which a short read leaves.
std::u16string SystemWords(DWORD code) {
    return code == ERROR_SUCCESS ? u"" : Utf8ToUtf16(SystemErrorText(code));
}

// What failed, the file, and the cause: one line each.
std::u16string Refusal(const char16_t* what, const std::u16string& path,
                       const std::u16string& cause = u"") {
    std::u16string text = what;
    text += u"\n" + path;
    if (!cause.empty()) text += u"\n" + cause;
    return text;
}

MakeOutcome Failed(std::u16string message) {
    MakeOutcome outcome;
    outcome.Result = MakeOutcome::Kind::kFailed;
    outcome.Message = std::move(message);
    return outcome;
}

// Opens a regular file for reading; anything else, and a file whose size of 0 hides data, is
// refused without being read.
bool OpenInput(CFileEffects& files, std::unique_ptr<CVELK_IFile>* opened,
               const std::u16string& path, const char16_t* notOpened, const char16_t* notRegular,
               std::vector<FileId>* ids, std::u16string* message) {
    *opened = files.Open(path.c_str(), kModeRead, kShareRead);
    if (!*opened) {
        *message = Refusal(notOpened, path, SystemWords(GetLastError()));
        return false;
    }
    CVELK_IFile& file = **opened;
    FileFacts facts;
    const InputResult checked = CheckInputFile(file, &facts);
    switch (checked.Status) {
        case InputStatus::kOk:
            ids->push_back(facts.Id);
            return true;
        case InputStatus::kNotOpened:
        case InputStatus::kNotDescribed:
        case InputStatus::kNotProbed:
            *message = Refusal(notOpened, path, SystemWords(checked.SystemError));
            return false;
        case InputStatus::kNotRegular:
            *message = Refusal(notRegular, path);
            return false;
        case InputStatus::kSizeUntrusted:
            *message = Refusal(
                notRegular, path,
                u"它的大小显示为0却含有数据(读取时由系统生成的文件)，请先把它复制为普通文件");
            return false;
    }
    return false;
}

std::u16string FolderOf(const std::u16string& path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

// `<folder>\<stem><ending>` beside the modified file; empty for an empty path.
std::u16string BesideModified(const std::u16string& modified, const char16_t* ending) {
    if (modified.empty()) return u"";
    const std::u16string folder = FolderOf(modified);
    std::u16string stem = modified.substr(folder.size());
    const std::size_t dot = stem.find_last_of(u'.');
    if (dot != std::u16string::npos && dot > 0) stem.resize(dot);
    return folder + stem + ending;
}

// The words for an output that COutputFile::Open refused; `notCreated` for the program's own
// failure to be created.
std::u16string OutputRefusal(const COutputFile& out, COutputFile::Status status,
                             const std::u16string& path, const char16_t* notCreated) {
    switch (status) {
        case COutputFile::Status::kOk:
            break;
        case COutputFile::Status::kFolder:
            return Refusal(u"输出路径是一个文件夹", path);
        case COutputFile::Status::kNotRegular:
            return Refusal(u"输出路径不是普通文件，没有改动它", path);
        case COutputFile::Status::kSameAsInput:
            return Refusal(u"输出文件是输入的文件之一，不能覆盖它", path);
        case COutputFile::Status::kNotChecked:
        case COutputFile::Status::kNotCreated:
        case COutputFile::Status::kNotRenamed:
            break;
    }
    return Refusal(notCreated, path, SystemWords(out.Error()));
}

MakeOutcome Stopped(COutputFile& out, COutputFile* unpatch) {
    out.Discard();
    if (unpatch != nullptr) unpatch->Discard();
    MakeOutcome outcome;
    outcome.Result = MakeOutcome::Kind::kStopped;
    return outcome;
}

}  // namespace

const char16_t kUnpatchLine[] = u"这个程序把打过补丁的文件还原为原文件。";

bool DescriptionForPatch(const std::u16string& boxText, std::u16string* text,
                         std::u16string* message) {
    text->clear();
    char16_t previous = 0;
    for (char16_t unit : boxText) {
        if (unit == u'\n' && previous != u'\r') text->push_back(u'\r');
        text->push_back(unit);
        previous = unit;
    }
    if (text->find(u'\0') != std::u16string::npos) {
        *message = u"补丁说明含有NUL字符";
        return false;
    }
    if (text->size() > druv::kMaxDescriptionUnits) {
        *message = u"补丁说明超过32767个字符";
        return false;
    }
    return true;
}

bool LoadDescription(const std::u16string& path, std::u16string* text, std::u16string* message) {
    std::unique_ptr<CVELK_IFile> file;
    std::vector<FileId> ids;
    if (!OpenInput(SystemFileEffects(), &file, path, u"说明文件打开失败", u"说明文件不是普通文件",
                   &ids, message)) {
        return false;
    }
    std::size_t badAt = 0;
    const druv::DescriptionResult read = druv::ReadDescription(*file, text, &badAt);
    switch (read.Status) {
        case druv::DescriptionStatus::kOk:
            return true;
        case druv::DescriptionStatus::kNotUtf8:
        case druv::DescriptionStatus::kNotUtf16:
            *message = Refusal(u"说明文件不是UTF-8或带字节顺序标记的UTF-16文本", path,
                               u"从第 " + GroupThousands(badAt) + u" 字节起(从0数起)");
            return false;
        case druv::DescriptionStatus::kTooLong:
            *message = Refusal(u"说明文字超过32767个字符", path);
            return false;
        case druv::DescriptionStatus::kHasNul:
            *message = Refusal(u"说明文字含有NUL字符", path);
            return false;
        case druv::DescriptionStatus::kNotRead:
            break;
    }
    *message = Refusal(u"说明文件读取失败", path, SystemWords(read.SystemError));
    return false;
}

std::u16string DefaultOutput(const std::u16string& modified) {
    return BesideModified(modified, u"_patch.exe");
}

std::u16string DefaultUnpatchOutput(const std::u16string& modified) {
    return BesideModified(modified, u"_unpatch.exe");
}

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
    *message = machine == druv::kMachineX86
                   ? Refusal(u"找不到32位补丁程序映像", folder + u"druv_patch_x86.exe")
                   : Refusal(u"找不到64位补丁程序映像", folder + u"druv_patch.exe");
    return false;
}

std::u16string AbsoluteOutput(const std::u16string& output, const std::u16string& modified) {
    const bool rooted = !output.empty() && (output[0] == u'\\' || output[0] == u'/');
    const bool drive = output.size() >= 2 && output[1] == u':';
    if (rooted || drive || output.empty()) return FullPathOf(output.c_str());
    const std::u16string folder = FolderOf(FullPathOf(modified.c_str()));
    return FullPathOf((folder + output).c_str());
}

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
    DWORD error = 0;
    // An old file is only removed once its output holds another; the output's own old file goes
    // back where it is missing. With several for one missing output, which one was last is not
    // known: all stay.
    if (!left.Aside.empty() &&
        (!files.QueryName(output.c_str(), &facts, &error) || facts.Kind == FileKind::kMissing)) {
        FileFacts aside;
        if (left.Aside.size() == 1 && facts.Kind == FileKind::kMissing &&
            files.QueryName(left.Aside[0].c_str(), &aside, &error) &&
            aside.Kind == FileKind::kRegular &&
            files.Rename(left.Aside[0].c_str(), output.c_str())) {
            done->Restored.push_back(output);
        } else {
            done->Left.insert(done->Left.end(), left.Aside.begin(), left.Aside.end());
        }
        left.Aside.clear();
    }
    for (const std::vector<std::u16string>* kind : {&left.Aside, &left.Temporaries}) {
        for (const std::u16string& path : *kind) {
            (RemoveIfOwn(files, path, isOwn) ? done->Removed : done->Left).push_back(path);
        }
    }
}

std::u16string RecoveredText(const Recovered& done) {
    if (done.Restored.empty() && done.Removed.empty() && done.Left.empty()) return u"";
    std::u16string text = u"上次制作没有完成";
    for (const std::u16string& path : done.Restored) text += u"\n已放回原来的文件: " + path;
    for (const std::u16string& path : done.Removed) text += u"\n已删除上次制作留下的文件: " + path;
    for (const std::u16string& path : done.Left)
        text += u"\n没有删除(不能确认是上次制作留下的): " + path;
    return text;
}

bool OutputIsAnInput(const std::u16string& output, const std::u16string& original,
                     const std::u16string& modified) {
    CFileEffects& files = SystemFileEffects();
    return files.SameFile(output.c_str(), original.c_str()) ||
           files.SameFile(output.c_str(), modified.c_str());
}

MakeOutcome RunMake(const MakeRequest& request, const MakeHooks& hooks) {
    return RunMake(request, hooks, SystemFileEffects());
}

MakeOutcome RunMake(const MakeRequest& request, const MakeHooks& hooks, CFileEffects& files) {
    std::u16string message;
    druv::WriteOptions options;
    if (!DescriptionForPatch(request.Description, &options.Description, &message))
        return Failed(message);
    options.WithCrc = request.WithCrc;
    const bool unpatch = !request.UnpatchOutput.empty();
    const std::u16string unpatchDescription = kUnpatchLine + (u"\r\n" + options.Description);
    if (unpatch) {
        if (unpatchDescription.size() > druv::kMaxDescriptionUnits) {
            return Failed(Refusal(u"还原程序的补丁说明超过32767个字符", request.UnpatchOutput));
        }
        if (SameFullPath(files.FullPath(request.Output.c_str()),
                         files.FullPath(request.UnpatchOutput.c_str()))) {
            return Failed(Refusal(u"还原程序和补丁程序不能是同一个文件", request.UnpatchOutput));
        }
    }

    std::vector<FileId> inputs;
    std::unique_ptr<CVELK_IFile> original;
    if (!OpenInput(files, &original, request.Original, u"原文件打开失败", u"原文件不是普通文件",
                   &inputs, &message)) {
        return Failed(message);
    }
    std::unique_ptr<CVELK_IFile> modified;
    if (!OpenInput(files, &modified, request.Modified, u"修改后的文件打开失败",
                   u"修改后的文件不是普通文件", &inputs, &message)) {
        return Failed(message);
    }
    if (inputs[0] == inputs[1])
        return Failed(Refusal(u"原文件和修改后的文件是同一个文件", request.Original));
    std::unique_ptr<CVELK_IFile> stub;
    if (!OpenInput(files, &stub, request.Stub, u"补丁程序映像打开失败", u"补丁程序映像不是普通文件",
                   &inputs, &message)) {
        return Failed(message);
    }

    COutputFile out(files);
    COutputFile::Status opened = out.Open(request.Output, inputs);
    if (opened != COutputFile::Status::kOk)
        return Failed(OutputRefusal(out, opened, request.Output, u"补丁程序无法创建"));
    COutputFile back(files);
    if (unpatch) {
        opened = back.Open(request.UnpatchOutput, inputs);
        if (opened != COutputFile::Status::kOk) {
            out.Discard();
            return Failed(OutputRefusal(back, opened, request.UnpatchOutput, u"还原程序无法创建"));
        }
    }

    if (hooks.Progress) hooks.Progress(Stage::kImage, 0, 0);
    options.Progress = [&hooks](std::uint64_t done, std::uint64_t total) {
        if (hooks.Progress) hooks.Progress(Stage::kCompare, done, total);
    };
    options.Stop = hooks.Stop;
    MakeOutcome outcome;
    std::int64_t image = 0;
    const druv::MakeResult made =
        unpatch ? druv::MakeProgramPair(*stub, *original, *modified, out.File(), back.File(),
                                        options, unpatchDescription, &outcome.Stats,
                                        &outcome.UnpatchStats, &image)
                : druv::MakeProgram(*stub, *original, *modified, out.File(), options,
                                    &outcome.Stats, &image);
    const std::uint32_t error = made.SystemError;
    switch (made.Status) {
        case druv::MakeStatus::kOk:
            break;
        case druv::MakeStatus::kStopped:
            return Stopped(out, unpatch ? &back : nullptr);
        case druv::MakeStatus::kStubNotRead:
            return Failed(Refusal(u"补丁程序映像读取失败", request.Stub, SystemWords(error)));
        case druv::MakeStatus::kNoSlot:
        case druv::MakeStatus::kManySlots:
        case druv::MakeStatus::kBadSlot:
            return Failed(Refusal(u"不是可用的补丁程序映像", request.Stub));
        case druv::MakeStatus::kOriginalNotRead:
            return Failed(Refusal(u"原文件读取失败", request.Original, SystemWords(error)));
        case druv::MakeStatus::kModifiedNotRead:
            return Failed(Refusal(u"修改后的文件读取失败", request.Modified, SystemWords(error)));
        case druv::MakeStatus::kOriginalChanged:
            return Failed(Refusal(u"原文件在读取时被改动", request.Original));
        case druv::MakeStatus::kModifiedChanged:
            return Failed(Refusal(u"修改后的文件在读取时被改动", request.Modified));
        case druv::MakeStatus::kOutputNotWritten:
            return Failed(Refusal(u"补丁程序写入失败", request.Output, SystemWords(error)));
        case druv::MakeStatus::kReverseNotWritten:
            return Failed(Refusal(u"还原程序写入失败", request.UnpatchOutput, SystemWords(error)));
        case druv::MakeStatus::kNoMemory:
            return Failed(u"内存不足");
    }
    const druv::WriteStats& stats = outcome.Stats;
    if (stats.ChangedBytes == 0 && stats.OriginalSize == stats.ModifiedSize) {
        out.Discard();
        back.Discard();
        outcome.Result = MakeOutcome::Kind::kIdentical;
        return outcome;
    }
    // On the disk before it replaces anything, so that a machine that stops right after the
    // rename finds the whole program there, not the old one lost for an empty one.
    if (hooks.Progress) hooks.Progress(Stage::kWrite, 0, 0);
    if (!out.File().Flush()) {
        return Failed(Refusal(u"补丁程序写入失败", request.Output, SystemWords(GetLastError())));
    }
    if (unpatch && !back.File().Flush()) {
        return Failed(
            Refusal(u"还原程序写入失败", request.UnpatchOutput, SystemWords(GetLastError())));
    }
    if (hooks.Stop && hooks.Stop()) return Stopped(out, unpatch ? &back : nullptr);
    if (!unpatch) {
        if (out.Commit() != COutputFile::Status::kOk) {
            return Failed(
                Refusal(u"补丁程序无法保存到输出位置", request.Output, SystemWords(out.Error())));
        }
    } else {
        COutputFile* failed = nullptr;
        std::vector<std::u16string> leftAside;
        const bool placed =
            COutputFile::CommitAll({&out, &back}, &failed, &leftAside) == COutputFile::Status::kOk;
        std::u16string kept;
        for (const std::u16string& name : leftAside) kept += u"\n原来的文件保留为: " + name;
        if (!placed) {
            const bool second = failed == &back;
            return Failed(
                Refusal(second ? u"还原程序无法保存到输出位置" : u"补丁程序无法保存到输出位置",
                        second ? request.UnpatchOutput : request.Output,
                        SystemWords(failed->Error())) +
                kept);
        }
        if (!kept.empty()) outcome.Message = kept.substr(1);
        outcome.UnpatchSize = static_cast<std::uint64_t>(image) + outcome.UnpatchStats.PatchSize;
    }
    if (hooks.Committed) hooks.Committed();
    outcome.ProgramSize = static_cast<std::uint64_t>(image) + stats.PatchSize;
    outcome.Result = MakeOutcome::Kind::kMade;
    return outcome;
}

}  // namespace maker
