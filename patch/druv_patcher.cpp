// The applier: header check, a full walk of the record stream, then resize and write in place.
#include "patch/druv_patcher.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"
#include "patch/druv_spans.h"
#include "platform/u16_format.h"

namespace {

const char16_t kNegativeBase[] = u"基础地址不能小于0";
const char16_t kPatchOpenFailed[] = u"补丁文件打开失败";
const char16_t kTargetOpenFailed[] = u"目标文件打开失败";
const char16_t kNotDruv[] = u"非法的DRUV补丁文件";
const char16_t kOldVersion[] = u"暂不支持老版本的DRUV补丁文件";
const char16_t kUnknownVersion[] = u"未知版本的DRUV补丁文件";
const char16_t kDamaged1[] = u"补丁文件已损坏(1)";
const char16_t kDamaged2[] = u"补丁文件已损坏(2)";
const char16_t kDamaged3[] = u"补丁文件已损坏(3)";
const char16_t kDamaged4[] = u"补丁文件已损坏(4)";
const char16_t kResizeFailed[] = u"改变文件大小失败,可能是磁盘容量不足";
const char16_t kStreamSeekFailed[] = u"设置文件指针错误(1)";
const char16_t kDamaged5[] = u"打补丁失败\n补丁文件已损坏(5)";
const char16_t kDamaged61[] = u"打补丁失败\n补丁文件已损坏(6.1)";
const char16_t kDamaged62[] = u"打补丁失败\n补丁文件已损坏(6.2)";
const char16_t kBadOpcode[] = u"非法的DRUV补丁文件(2)";
const char16_t kDamaged7[] = u"打补丁失败\n补丁文件已损坏(7)";
const char16_t kDamaged8[] = u"打补丁失败\n补丁文件已损坏(8)";
const char16_t kTargetSeekFailed[] = u"打补丁失败\n设置ROM文件位置失败";
const char16_t kWriteFailed[] = u"打补丁失败\n写数据失败失败";
const char16_t kSucceeded[] = u"补丁成功";

const char16_t* HeaderMessage(druv::HeaderStatus status) {
    switch (status) {
        case druv::HeaderStatus::kVersionNotRead:
        case druv::HeaderStatus::kNotDruv:
            return kNotDruv;
        case druv::HeaderStatus::kOldVersion:
            return kOldVersion;
        case druv::HeaderStatus::kUnknownVersion:
            return kUnknownVersion;
        case druv::HeaderStatus::kResultSizeNotRead:
            return kDamaged1;
        case druv::HeaderStatus::kCrcNotRead:
            return kDamaged2;
        case druv::HeaderStatus::kRecordOffsetNotRead:
            return kDamaged3;
        case druv::HeaderStatus::kOk:
            break;
    }
    return nullptr;
}

const char16_t* RecordMessage(druv::RecordStatus status) {
    switch (status) {
        case druv::RecordStatus::kOpcodeNotRead:
            return kDamaged5;
        case druv::RecordStatus::kDeltaNotRead:
            return kDamaged61;
        case druv::RecordStatus::kPositionNotRead:
            return kDamaged62;
        case druv::RecordStatus::kBadOpcode:
            return kBadOpcode;
        case druv::RecordStatus::kLengthNotRead:
            return kDamaged7;
        case druv::RecordStatus::kDataNotRead:
            return kDamaged8;
        case druv::RecordStatus::kRecord:
        case druv::RecordStatus::kEnd:
            break;
    }
    return nullptr;
}

const char16_t* SpanMessage(druv::SpanStatus status) {
    // The originals cases need a callback, which this loop does not set; were one set, nothing
    // of the span would have been written, which the write failure's text covers.
    return status == druv::SpanStatus::kUnseekable ? kTargetSeekFailed : kWriteFailed;
}

// Walks the record stream as the write loop will, without writing: the failure the loop would
// meet (a damaged stream or an unseekable position), or null when it would reach the end opcode.
const char16_t* CheckRecords(CVELK_IFile& patch, unsigned char* scratch) {
    druv::RecordReader reader(patch, scratch);
    for (;;) {
        druv::Record record{};
        const druv::RecordStatus status = reader.Next(&record);
        if (status == druv::RecordStatus::kEnd) return nullptr;
        if (status != druv::RecordStatus::kRecord) return RecordMessage(status);
        if (druv::IsUnseekable(record.Position)) return kTargetSeekFailed;
    }
}

}  // namespace

void CDruvPatcher::SetMessage(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::u16string text = FormatU16V(format, args);
    va_end(args);
    const std::size_t n =
        std::min<std::size_t>(text.size(), sizeof Message / sizeof Message[0] - 1);
    std::memcpy(Message, text.data(), n * sizeof(char16_t));
    Message[n] = 0;
}

int CDruvPatcher::Apply(const char16_t* patchPath, const char16_t* targetPath,
                        std::int64_t baseOffset) {
    if (baseOffset < 0) {
        SetMessage(kNegativeBase);
        return 0;
    }
    CVELK_File patchFile;
    if (!patchFile.Open(patchPath, kModeRead, kShareRead)) {
        SetMessage(kPatchOpenFailed);
        return 0;
    }
    // Declared after the patch file so that it is closed first.
    CVELK_File target;
    if (!target.Open(targetPath, kModeReadWrite, kShareRead)) {
        SetMessage(kTargetOpenFailed);
        return 0;
    }
    CBufferedReadFile patch(patchFile);
    druv::OpenedPatch opened;
    switch (druv::OpenPatch(patch, baseOffset, druv::StreamBound::kPatch, &opened)) {
        case druv::OpenStatus::kOk:
            break;
        case druv::OpenStatus::kBadHeader:
            SetMessage(HeaderMessage(opened.HeaderRead));
            return 0;
        case druv::OpenStatus::kBadRecordOffset:
        case druv::OpenStatus::kDescriptionOffsetNotRead:
            SetMessage(kDamaged4);
            return 0;
    }
    const druv::Header& header = opened.Fields;
    const std::int64_t streamStart = opened.StreamStart;

    // Nothing has touched the target so far; a stream that would fail part-way is refused here.
    if (!patch.Seek(streamStart)) {
        SetMessage(kStreamSeekFailed);
        return 0;
    }
    if (const char16_t* failure = CheckRecords(patch, RecordBuffer)) {
        SetMessage(failure);
        return 0;
    }

    if (!target.SetFileSize(header.ResultSize)) {
        SetMessage(kResizeFailed);
        return 0;
    }
    if (!patch.Seek(streamStart)) {
        SetMessage(kStreamSeekFailed);
        return 0;
    }
    if (!ApplyRecords(patch, target)) return 0;
    SetMessage(kSucceeded);
    return 1;
}

int CDruvPatcher::ApplyRecords(CVELK_IFile& patch, CVELK_IFile& target) {
    druv::RecordReader reader(patch, RecordBuffer);
    druv::SpanWriter spans(target);
    for (unsigned count = 1;; ++count) {
        if (Progress != nullptr && count % kProgressRecords == 0)
            Progress(ProgressContext, patch.Tell());
        druv::Record record{};
        const druv::RecordStatus status = reader.Next(&record);
        if (status != druv::RecordStatus::kRecord) {
            // The records read so far go in before the stream's own outcome, which stands only
            // when they all do: the plain loop would have stopped at a failed write first.
            const druv::SpanStatus held = spans.Flush();
            if (held != druv::SpanStatus::kOk) {
                SetMessage(SpanMessage(held));
                return 0;
            }
            if (status == druv::RecordStatus::kEnd) return 1;
            SetMessage(RecordMessage(status));
            return 0;
        }
        const druv::SpanStatus added = spans.Add(record.Position, RecordBuffer, record.Length);
        if (added != druv::SpanStatus::kOk) {
            SetMessage(SpanMessage(added));
            return 0;
        }
    }
}
