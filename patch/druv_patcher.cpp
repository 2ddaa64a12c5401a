// The applier: header check, a full walk of the record stream, then resize and write in place.
#include "patch/druv_patcher.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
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
// Safe apply: a damaged trailer, the journal, and what became of the target after a failure.
const char16_t kDamaged9[] = u"补丁文件已损坏(9)";
const char16_t kJournalLeft[] = u"目标文件有上次未完成的补丁留下的撤销文件,请先用它恢复原文件:\n%s";
const char16_t kJournalFailed[] = u"撤销文件写入失败:\n%s\n目标文件未改变";
const char16_t kTargetUnchanged[] = u"%s\n目标文件未改变";
const char16_t kRollbackFailed[] = u"%s\n恢复原文件失败,撤销文件保留在:\n%s";
const char16_t kJournalDescription[] = u"撤销文件:应用到目标文件即恢复打补丁前的内容\r\n";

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
// `end` receives the end of the highest byte a record writes (0 when none). Each record also goes
// to `journal` when there is one, so that the stream is read once for both.
const char16_t* CheckRecords(CVELK_IFile& patch, unsigned char* scratch, std::uint64_t* end,
                             druv::JournalWriter* journal) {
    druv::RecordReader reader(patch, scratch);
    *end = 0;
    for (;;) {
        druv::Record record{};
        const druv::RecordStatus status = reader.Next(&record);
        if (status == druv::RecordStatus::kEnd) return nullptr;
        if (status != druv::RecordStatus::kRecord) return RecordMessage(status);
        if (druv::IsUnseekable(record.Position)) return kTargetSeekFailed;
        *end = std::max(*end, record.Position + record.Length);  // below 2^63 + 2^16
        if (journal != nullptr) journal->Add(record.Position, record.Length);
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
    SystemError = 0;
    if (baseOffset < 0) {
        SetMessage(kNegativeBase);
        return 0;
    }
    CVELK_File patchFile;
    if (!patchFile.Open(patchPath, kModeRead, kShareRead)) {
        SystemError = GetLastError();
        SetMessage(kPatchOpenFailed);
        return 0;
    }
    // Declared after the patch file so that it is closed first. Its share code keeps every other
    // writer out until it is closed.
    CVELK_File target;
    if (!target.Open(targetPath, kModeReadWrite, kShareRead)) {
        SystemError = GetLastError();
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

    // A patch that carries a trailer is checked against it as a whole before anything else.
    druv::Trailer trailer;
    const druv::TrailerStatus trailerStatus = druv::CheckTrailer(patch, baseOffset, &trailer);
    if (trailerStatus == druv::TrailerStatus::kDamaged ||
        trailerStatus == druv::TrailerStatus::kNotRead ||
        (trailerStatus == druv::TrailerStatus::kOk &&
         trailer.ResultSize != static_cast<std::uint64_t>(header.ResultSize))) {
        SetMessage(kDamaged9);
        return 0;
    }

    // Nothing has touched the target so far; a stream that would fail part-way is refused here,
    // in the walk that also saves what the records will overwrite in the journal. The journal is
    // whole and on the disk before the first change to the target.
    if (!patch.Seek(streamStart)) {
        SetMessage(kStreamSeekFailed);
        return 0;
    }
    CVELK_File journal;
    std::u16string journalPath;
    std::uint32_t journalOpenError = 0;
    if (!NoJournal) {
        journalPath =
            JournalPath != nullptr ? std::u16string(JournalPath) : druv::JournalPathFor(targetPath);
        if (!journal.Open(journalPath.c_str(), kModeCreateNew, kShareRead))
            journalOpenError = GetLastError();
    }
    auto dropJournal = [&] {
        if (!journal.IsOpen()) return;
        journal.Close();
        DeleteVelkFile(journalPath.c_str());
    };
    druv::JournalWriter saver(target, journal);
    if (journal.IsOpen()) saver.Begin(std::u16string(kJournalDescription) + targetPath);
    std::uint64_t recordsEnd = 0;
    // A damaged stream is named before anything about the journal, as a journal that was never
    // needed says nothing.
    if (const char16_t* failure =
            CheckRecords(patch, RecordBuffer, &recordsEnd, journal.IsOpen() ? &saver : nullptr)) {
        dropJournal();
        SetMessage(failure);
        return 0;
    }
    // The target gets all the room it needs at once: the result size, or more where records
    // write beyond it. A size no file can have is refused before anything changes.
    if (header.ResultSize < 0 || recordsEnd > static_cast<std::uint64_t>(INT64_MAX)) {
        dropJournal();
        SetMessage(kResizeFailed);
        return 0;
    }
    const std::int64_t newSize = std::max(header.ResultSize, static_cast<std::int64_t>(recordsEnd));
    if (!NoJournal && !journal.IsOpen()) {
        SystemError = journalOpenError;
        SetMessage(journalOpenError == ERROR_FILE_EXISTS ? kJournalLeft : kJournalFailed,
                   journalPath.c_str());
        return 0;
    }
    if (journal.IsOpen()) {
        const bool saved = saver.Finish(newSize) == druv::JournalStatus::kOk;
        if (!saved || !journal.Flush()) {
            SystemError = saved ? GetLastError() : saver.SystemError();
            dropJournal();
            SetMessage(kJournalFailed, journalPath.c_str());
            return 0;
        }
    }

    // Every failure from here on puts the original back from the journal, when there is one.
    auto failed = [&](const char16_t* message) {
        if (SystemError == 0) SystemError = GetLastError();
        const std::u16string first = message != nullptr ? message : Message;
        if (!journal.IsOpen()) {
            SetMessage(u"%s", first.c_str());
            return 0;
        }
        if (Rollback(journal, target)) {
            journal.Close();
            DeleteVelkFile(journalPath.c_str());
            SetMessage(kTargetUnchanged, first.c_str());
        } else {
            journal.Close();
            SetMessage(kRollbackFailed, first.c_str(), journalPath.c_str());
        }
        return 0;
    };
    if (!target.SetFileSize(newSize)) return failed(kResizeFailed);
    if (!patch.Seek(streamStart)) return failed(kStreamSeekFailed);
    if (!ApplyRecords(patch, target)) return failed(nullptr);
    if (!target.Flush()) return failed(kWriteFailed);

    if (journal.IsOpen()) {
        if (KeepJournal) {
            // The patched image's CRC32 comes free from the trailer when it has one.
            const std::uint32_t patchedCrc = trailerStatus == druv::TrailerStatus::kOk &&
                                                     trailer.ResultCrc32 != 0 &&
                                                     newSize == header.ResultSize
                                                 ? trailer.ResultCrc32
                                                 : target.GetCRC32();
            druv::SealJournal(journal, patchedCrc);
            journal.Close();
        } else {
            journal.Close();
            DeleteVelkFile(journalPath.c_str());
        }
    }
    SetMessage(kSucceeded);
    return 1;
}

bool CDruvPatcher::Rollback(CVELK_IFile& journal, CVELK_IFile& target) {
    // The journal is a patch like any other: the same opener and record loop apply it.
    const auto progress = Progress;
    Progress = nullptr;
    CBufferedReadFile undo(journal);
    druv::OpenedPatch opened;
    const bool ok =
        druv::OpenPatch(undo, 0, druv::StreamBound::kPatch, &opened) == druv::OpenStatus::kOk &&
        target.SetFileSize(opened.Fields.ResultSize) && undo.Seek(opened.StreamStart) &&
        ApplyRecords(undo, target) != 0 && target.Flush();
    Progress = progress;
    return ok;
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
                SystemError = GetLastError();
                SetMessage(SpanMessage(held));
                return 0;
            }
            if (status == druv::RecordStatus::kEnd) return 1;
            SetMessage(RecordMessage(status));
            return 0;
        }
        const druv::SpanStatus added = spans.Add(record.Position, RecordBuffer, record.Length);
        if (added != druv::SpanStatus::kOk) {
            SystemError = GetLastError();
            SetMessage(SpanMessage(added));
            return 0;
        }
    }
}
