// The maker's refusals in its own words, each with the file it names and the system's cause.
#include "maker/make_text.h"

#include "file/file_facts.h"
#include "maker/make_job.h"
#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace maker {
namespace {

// The system's words for `code`; nothing for "no error", which a short read leaves.
std::u16string SystemWords(std::uint32_t code) {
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

// Each file's words, in RunFile's order.
struct FileWords {
    const char16_t* NotOpened;
    const char16_t* NotRegular;
    const char16_t* NotRead;
    const char16_t* Changed;
    const char16_t* NotCreated;
    const char16_t* NotWritten;
    const char16_t* NotPlaced;
};
constexpr FileWords kWords[] = {
    {u"原文件打开失败", u"原文件不是普通文件", u"原文件读取失败", u"原文件在读取时被改动", u"", u"",
     u""},
    {u"修改后的文件打开失败", u"修改后的文件不是普通文件", u"修改后的文件读取失败",
     u"修改后的文件在读取时被改动", u"", u"", u""},
    {u"补丁程序映像打开失败", u"补丁程序映像不是普通文件", u"补丁程序映像读取失败", u"", u"", u"",
     u""},
    {u"说明文件打开失败", u"说明文件不是普通文件", u"说明文件读取失败", u"", u"", u"", u""},
    {u"", u"", u"", u"", u"补丁程序无法创建", u"补丁程序写入失败", u"补丁程序无法保存到输出位置"},
    {u"", u"", u"", u"", u"还原程序无法创建", u"还原程序写入失败", u"还原程序无法保存到输出位置"},
};

const FileWords& WordsOf(RunFile file) {
    return kWords[static_cast<int>(file)];
}

const std::u16string& PathOf(const MakeRequest& request, RunFile file) {
    switch (file) {
        case RunFile::kOriginal:
            return request.Original;
        case RunFile::kModified:
            return request.Modified;
        case RunFile::kStub:
            return request.Stub;
        case RunFile::kUnpatchOutput:
            return request.UnpatchOutput;
        case RunFile::kDescription:
        case RunFile::kOutput:
            break;
    }
    return request.Output;
}

}  // namespace

const char16_t kUnpatchLine[] = u"这个程序把打过补丁的文件还原为原文件。";
const char16_t kDescriptionHasNul[] = u"补丁说明含有NUL字符";
const char16_t kDescriptionTooLong[] = u"补丁说明超过32767个字符";

std::u16string NotOpenedText(RunFile file, const std::u16string& path, std::uint32_t code) {
    return Refusal(WordsOf(file).NotOpened, path, SystemWords(code));
}

std::u16string InputRefusalText(RunFile file, const InputResult& checked,
                                const std::u16string& path) {
    switch (checked.Status) {
        case InputStatus::kOk:
        case InputStatus::kNotOpened:
        case InputStatus::kNotDescribed:
        case InputStatus::kNotProbed:
            break;
        case InputStatus::kNotRegular:
            return Refusal(WordsOf(file).NotRegular, path);
        case InputStatus::kSizeUntrusted:
            return Refusal(
                WordsOf(file).NotRegular, path,
                u"它的大小显示为0却含有数据(读取时由系统生成的文件)，请先把它复制为普通文件");
    }
    return NotOpenedText(file, path, checked.SystemError);
}

std::u16string OutputRefusalText(RunFile file, const COutputFile::Outcome& opened,
                                 const std::u16string& path) {
    switch (opened.Status) {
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
    return Refusal(WordsOf(file).NotCreated, path, SystemWords(opened.SystemError));
}

std::u16string NotWrittenText(RunFile file, const std::u16string& path, std::uint32_t code) {
    return Refusal(WordsOf(file).NotWritten, path, SystemWords(code));
}

std::u16string NotPlacedText(RunFile file, const std::u16string& path, std::uint32_t code) {
    return Refusal(WordsOf(file).NotPlaced, path, SystemWords(code));
}

std::u16string KeptAsideText(const std::vector<std::u16string>& names) {
    std::u16string kept;
    for (const std::u16string& name : names) kept += u"\n原来的文件保留为: " + name;
    return kept;
}

std::u16string MakeFailureText(const druv::MakeResult& made, const MakeRequest& request) {
    RunFile file = RunFile::kOutput;
    switch (druv::FileOfFailure(made)) {
        case druv::MadeFile::kNone:
            return u"内存不足";
        case druv::MadeFile::kStub:
            file = RunFile::kStub;
            break;
        case druv::MadeFile::kOriginal:
            file = RunFile::kOriginal;
            break;
        case druv::MadeFile::kModified:
            file = RunFile::kModified;
            break;
        case druv::MadeFile::kOutput:
            file = RunFile::kOutput;
            break;
        case druv::MadeFile::kReverseOutput:
            file = RunFile::kUnpatchOutput;
            break;
    }
    const std::u16string& path = PathOf(request, file);
    if (made.Failed == druv::MakeStep::kPatch) {
        const druv::WriteResult& patch = made.Patch;
        if (patch.Status == druv::WriteStatus::kOriginalChanged ||
            patch.Status == druv::WriteStatus::kModifiedChanged)
            return Refusal(WordsOf(file).Changed, path);
        if (file == RunFile::kOutput || file == RunFile::kUnpatchOutput)
            return NotWrittenText(file, path, patch.SystemError);
        return Refusal(WordsOf(file).NotRead, path, SystemWords(patch.SystemError));
    }
    switch (made.Image.Status) {
        case druv::PackStatus::kNoSlot:
        case druv::PackStatus::kManySlots:
        case druv::PackStatus::kBadSlot:
            return Refusal(u"不是可用的补丁程序映像", path);
        case druv::PackStatus::kOutputNotWritten:
            return NotWrittenText(file, path, made.Image.SystemError);
        default:
            return Refusal(WordsOf(file).NotRead, path, SystemWords(made.Image.SystemError));
    }
}

std::u16string SameInputsText(const std::u16string& original) {
    return Refusal(u"原文件和修改后的文件是同一个文件", original);
}

std::u16string SameOutputsText(const std::u16string& unpatchOutput) {
    return Refusal(u"还原程序和补丁程序不能是同一个文件", unpatchOutput);
}

std::u16string UnpatchDescriptionTooLongText(const std::u16string& unpatchOutput) {
    return Refusal(u"还原程序的补丁说明超过32767个字符", unpatchOutput);
}

std::u16string DescriptionRefusalText(const druv::DescriptionResult& read,
                                      const std::u16string& path, std::size_t badAt) {
    switch (read.Status) {
        case druv::DescriptionStatus::kOk:
        case druv::DescriptionStatus::kNotRead:
            break;
        case druv::DescriptionStatus::kNotUtf8:
        case druv::DescriptionStatus::kNotUtf16:
            return Refusal(u"说明文件不是UTF-8或带字节顺序标记的UTF-16文本", path,
                           u"从第 " + GroupThousands(badAt) + u" 字节起(从0数起)");
        case druv::DescriptionStatus::kTooLong:
            return Refusal(u"说明文字超过32767个字符", path);
        case druv::DescriptionStatus::kHasNul:
            return Refusal(u"说明文字含有NUL字符", path);
    }
    return Refusal(WordsOf(RunFile::kDescription).NotRead, path, SystemWords(read.SystemError));
}

std::u16string StubMissingText(bool x86, const std::u16string& path) {
    return Refusal(x86 ? u"找不到32位补丁程序映像" : u"找不到64位补丁程序映像", path);
}

std::u16string RecoveredLines(const std::vector<std::u16string>& restored,
                              const std::vector<std::u16string>& removed,
                              const std::vector<std::u16string>& left) {
    if (restored.empty() && removed.empty() && left.empty()) return u"";
    std::u16string text = u"上次制作没有完成";
    for (const std::u16string& path : restored) text += u"\n已放回原来的文件: " + path;
    for (const std::u16string& path : removed) text += u"\n已删除上次制作留下的文件: " + path;
    for (const std::u16string& path : left)
        text += u"\n没有删除(不能确认是上次制作留下的): " + path;
    return text;
}

}  // namespace maker
