// The undo journal: writing it from the applier's walk of the record stream, its seal, the
// pointer to one kept elsewhere, and what a run left at a journal's name.
#include "patch/druv_journal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "file/crc32.h"
#include "file/file_effects.h"
#include "file/velk_file.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"
#include "patch/druv_spans.h"
#include "patch/druv_stream.h"

namespace druv {

std::size_t NameLength(const std::u16string& name) {
#ifdef _WIN32
    return name.size();
#else
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() &&
                   name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
#endif
}

namespace {

constexpr std::size_t kSuffixUnits = sizeof kJournalSuffix / sizeof kJournalSuffix[0] - 1;

// `path` with `suffix` added to its last name, which is shortened (its head, "~" and the CRC32
// of the whole name) where the whole would pass the longest name.
std::u16string WithSuffix(const char16_t* target, const std::u16string& suffix) {
    std::u16string path(target);
    const std::size_t cut = path.find_last_of(u"\\/");
    const std::size_t nameStart = cut == std::u16string::npos ? 0 : cut + 1;
    const std::u16string name = path.substr(nameStart);
    if (NameLength(name + suffix) <= kMaxNameUnits) return path + suffix;
    // No room for the suffix: the name's head, then the CRC32 of the whole name, so that two
    // names with the same head get journals of their own and every run finds the same one.
    CCrc32 crc;
    crc.Update(name.data(), name.size() * sizeof(char16_t));
    const std::uint32_t sum = crc.Value();
    std::u16string tail = u"~";
    for (int shift = 28; shift >= 0; shift -= 4) tail += u"0123456789ABCDEF"[(sum >> shift) & 0xF];
    tail += suffix;
    const std::size_t room = kMaxNameUnits - NameLength(tail);
    // The longest head that fits, whole characters only: never half of a surrogate pair.
    std::size_t keep = 0;
    for (std::size_t used = 0; keep < name.size();) {
        const bool pair = name[keep] >= 0xD800 && name[keep] <= 0xDBFF && keep + 1 < name.size();
        const std::size_t units = pair ? 2 : 1;
        const std::size_t length = NameLength(name.substr(keep, units));
        if (used + length > room) break;
        used += length;
        keep += units;
    }
    path.resize(nameStart + keep);
    return path + tail;
}

}  // namespace

std::u16string JournalPathFor(const char16_t* target) {
    return WithSuffix(target, kJournalSuffix);
}

std::u16string JournalNameFor(const char16_t* target, std::uint32_t n) {
    if (n <= 1) return JournalPathFor(target);
    std::u16string suffix = kJournalSuffix;
    suffix += u'~';
    std::u16string digits;
    for (; n != 0; n /= 10) digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    return WithSuffix(target, suffix + digits);
}

bool IsJournalName(const std::u16string& name) {
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] >= u'0' && name[end - 1] <= u'9') --end;
    if (end != name.size()) {
        // A spare name: the suffix, "~" and its number.
        if (end == 0 || name[end - 1] != u'~') return false;
        --end;
    }
    return end > kSuffixUnits &&
           name.compare(end - kSuffixUnits, kSuffixUnits, kJournalSuffix) == 0;
}

std::u16string JournalDescriptionFor(const char16_t* target) {
    return std::u16string(u"撤销文件:应用到目标文件即恢复打补丁前的内容\r\n") + target;
}

JournalWriter::JournalWriter(CVELK_IFile& target, CVELK_IFile& journal)
    : Target(target), Journal(journal) {}

JournalWriter::~JournalWriter() = default;

void JournalWriter::Fail(JournalStatus status) {
    if (Status != JournalStatus::kOk) return;
    Status = status;
    if (status == JournalStatus::kTargetNotRead) Error = GetLastError();
}

void JournalWriter::Begin(const std::u16string& description) {
    Output.reset(new (std::nothrow) PatchStream(Journal));
    if (!Output || !Output->Ready()) return Fail(JournalStatus::kNoMemory);
    Records.reset(new (std::nothrow) RecordEncoder(*Output));
    if (!Records) return Fail(JournalStatus::kNoMemory);
    const std::int64_t original = Target.GetFileSize();
    if (original < 0) return Fail(JournalStatus::kTargetNotRead);
    OriginalSize = static_cast<std::uint64_t>(original);
    // The spans the applier will write, gathered without writing: one positioned read each.
    Spans.reset(new (std::nothrow) SpanWriter(Target));
    if (!Spans) return Fail(JournalStatus::kNoMemory);
    Spans->SetWrites(false);
    Spans->SetOriginals(TakeSpan, this);

    const std::size_t units = std::min<std::size_t>(description.size(), kDescriptionBytes / 2 - 1);
    Header header{};
    std::memcpy(header.VersionText, kVersionText30, sizeof kVersionText30);
    header.ResultSize = original;
    header.ExpectedCrc32 = 0;
    header.DescriptionOffset = kHeaderSize;
    header.RecordOffset = static_cast<std::uint32_t>(kHeaderSize + 2 * (units + 1));
    unsigned char head[kHeaderSize];
    EncodeHeader(header, head);
    Output->Put(head, kHeaderSize);
    for (std::size_t i = 0; i <= units; ++i) {
        const char16_t unit = i < units ? description[i] : 0;
        const unsigned char le[2] = {static_cast<unsigned char>(unit & 0xFF),
                                     static_cast<unsigned char>(unit >> 8)};
        Output->Put(le, 2);
    }
}

void JournalWriter::Add(std::uint64_t position, std::uint16_t length) {
    // A record wholly past the original's end has nothing under it to keep (the new part of a
    // grown image): it is not even read as zeros.
    if (Status != JournalStatus::kOk || position >= OriginalSize) return;
    if (Spans->Add(position, nullptr, length) == SpanStatus::kOriginalsMissing)
        Fail(JournalStatus::kTargetNotRead);
}

// One undo record per range, cut at the longest record length.
void JournalWriter::Put(std::uint64_t position, const unsigned char* bytes, std::uint32_t length) {
    if (length != 0) Lowest = std::min(Lowest, position);
    for (std::uint32_t at = 0; at < length;) {
        const std::uint32_t n = std::min(length - at, kMaxRecordLength);
        Records->Put(position + at, bytes + at, n);
        at += n;
    }
}

bool JournalWriter::TakeSpan(void* context, std::uint64_t position, const unsigned char* bytes,
                             std::uint32_t count, const SpanRun* runs, std::size_t runCount) {
    auto* self = static_cast<JournalWriter*>(context);
    if (self->Listener != nullptr)
        self->Listener(self->ListenerContext, position, bytes, count, runs, runCount);
    // Beyond the original there is nothing to keep: the journal's size cuts it off.
    const std::uint64_t size = self->OriginalSize;
    const std::uint64_t kept =
        position >= size ? 0 : std::min<std::uint64_t>(count, size - position);
    std::size_t i = 0;
    while (i < runCount && runs[i].Begin < kept) {
        const std::uint32_t begin = runs[i].Begin;
        std::uint32_t end = runs[i].End;
        while (++i < runCount && runs[i].Begin - end <= kDeltaRecordHeader) end = runs[i].End;
        end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, kept));
        self->Put(position + begin, bytes + begin, end - begin);
    }
    return true;
}

JournalResult JournalWriter::Finish(std::int64_t newSize) {
    if (Status == JournalStatus::kOk && Spans->Flush() == SpanStatus::kOriginalsMissing)
        Fail(JournalStatus::kTargetNotRead);
    if (Status != JournalStatus::kOk) return {Status, Error};
    // A shrinking result cuts off the tail; the journal keeps it.
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[kMaxRecordLength]);
    if (!held) return {JournalStatus::kNoMemory, 0};
    const auto original = static_cast<std::int64_t>(OriginalSize);
    for (std::int64_t at = std::max<std::int64_t>(newSize, 0); at < original;) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::int64_t>(original - at, kMaxRecordLength));
        if (Target.ReadAt(at, held.get(), length) != length) {
            Fail(JournalStatus::kTargetNotRead);
            return {Status, Error};
        }
        Put(static_cast<std::uint64_t>(at), held.get(), length);
        at += length;
    }
    const unsigned char end = kOpEnd;
    Output->Put(&end, 1);
    Trailer trailer;
    unsigned char tail[kTrailerSize];
    EncodeTrailer(OriginalSize, 0, Output->Sum(), &trailer, tail);
    Output->Put(tail, kTrailerSize);
    if (!Output->Flush()) {
        Status = JournalStatus::kNotWritten;
        Error = Output->SystemError();
    }
    return {Status, Error};
}

namespace {

constexpr unsigned char kPointerMagic[8] = {'D', 'R', 'U', 'V', '-', 'P', 'T', 'R'};
constexpr unsigned char kSealMagic[8] = {'D', 'R', 'U', 'V', '-', 'J', 'S', 'L'};
constexpr std::uint32_t kSealChecked = kJournalSealSize - 4;  // the bytes its CRC32 covers

void EncodeSeal(const JournalSeal& seal, unsigned char* out) {
    std::memset(out, 0, kJournalSealSize);
    std::memcpy(out, kSealMagic, sizeof kSealMagic);
    StoreLE(static_cast<std::uint32_t>(seal.Mark), 4, out + 8);
    StoreLE(seal.Mark == JournalMark::kComplete ? seal.ProbeCrc32 : seal.PatchedCrc32, 4, out + 12);
    StoreLE(seal.OriginalSize, 8, out + 16);
    StoreLE(seal.ReservedSize, 8, out + 24);
    StoreLE(seal.Target.Volume, 4, out + 32);
    StoreLE(seal.Target.IndexHigh, 4, out + 36);
    StoreLE(seal.Target.IndexLow, 4, out + 40);
    StoreLE(seal.HasTarget ? 1 : 0, 4, out + 44);
    StoreLE(seal.BodySize, 8, out + 48);
    StoreLE(seal.TargetCreated, 8, out + 56);
    StoreLE(seal.ProbeSize, 4, out + 64);
    CCrc32 crc;
    crc.Update(out, kSealChecked);
    StoreLE(crc.Value(), 4, out + kSealChecked);
}

}  // namespace

namespace {

JournalResult NotWritten() {
    return {JournalStatus::kNotWritten, GetLastError()};
}

}  // namespace

JournalResult WriteJournalSeal(CVELK_IFile& journal, const JournalSeal& seal, bool flush) {
    unsigned char block[kJournalSealSize];
    EncodeSeal(seal, block);
    if (journal.WriteAt(static_cast<std::int64_t>(seal.BodySize), block, kJournalSealSize) !=
            kJournalSealSize ||
        (flush && !journal.Flush())) {
        return NotWritten();
    }
    return {};
}

JournalResult CommitJournal(CVELK_IFile& journal, JournalSeal* seal) {
    if (seal->BodySize < kTrailerSize) return {JournalStatus::kNotWritten, 0};
    unsigned char block[kTrailerSize + kJournalSealSize];
    const auto trailerAt = static_cast<std::int64_t>(seal->BodySize - kTrailerSize);
    if (journal.ReadAt(trailerAt, block, kTrailerSize) != kTrailerSize) return NotWritten();
    // Readers that know no committed mark take the journal for a damaged patch, never for one
    // that restores: they see no seal, then a trailer whose CRC32 does not match.
    const std::uint64_t spoilt = ~LoadLE(block + kTrailerPatchCrcAt, 4) & 0xFFFFFFFFu;
    StoreLE(spoilt, 4, block + kTrailerPatchCrcAt);
    unsigned char before[kTrailerSize + kJournalSealSize];
    std::memcpy(before, block, kTrailerSize);
    EncodeSeal(*seal, before + kTrailerSize);
    seal->Mark = JournalMark::kCommitted;
    EncodeSeal(*seal, block + kTrailerSize);
    constexpr std::uint32_t kSize = sizeof block;
    if (journal.WriteAt(trailerAt, block, kSize) == kSize && journal.Flush()) return {};
    // A write cut short may have left neither block whole: the complete one is put back, so that
    // the journal still restores what the caller's rollback may fail to.
    const JournalResult failed = NotWritten();
    if (journal.WriteAt(trailerAt, before, kSize) == kSize) journal.Flush();
    return failed;
}

bool ReadJournalSeal(CVELK_IFile& journal, JournalSeal* seal) {
    const std::int64_t size = journal.GetFileSize();
    if (size < std::int64_t{kHeaderSize} + kTrailerSize + kJournalSealSize) return false;
    unsigned char block[kJournalSealSize];
    const std::int64_t at = size - kJournalSealSize;
    if (journal.ReadAt(at, block, kJournalSealSize) != kJournalSealSize) return false;
    CCrc32 crc;
    crc.Update(block, kSealChecked);
    if (std::memcmp(block, kSealMagic, sizeof kSealMagic) != 0 ||
        LoadLE(block + kSealChecked, 4) != crc.Value() ||
        LoadLE(block + 48, 8) != static_cast<std::uint64_t>(at)) {
        return false;
    }
    const auto mark = static_cast<std::uint32_t>(LoadLE(block + 8, 4));
    if (mark < 1 || mark > 4) return false;
    seal->Mark = static_cast<JournalMark>(mark);
    seal->PatchedCrc32 = static_cast<std::uint32_t>(LoadLE(block + 12, 4));
    seal->ProbeCrc32 = seal->Mark == JournalMark::kComplete ? seal->PatchedCrc32 : 0;
    if (seal->Mark == JournalMark::kComplete) seal->PatchedCrc32 = 0;
    seal->ProbeSize = static_cast<std::uint32_t>(LoadLE(block + 64, 4));
    seal->OriginalSize = LoadLE(block + 16, 8);
    seal->ReservedSize = LoadLE(block + 24, 8);
    seal->Target.Volume = static_cast<DWORD>(LoadLE(block + 32, 4));
    seal->Target.IndexHigh = static_cast<DWORD>(LoadLE(block + 36, 4));
    seal->Target.IndexLow = static_cast<DWORD>(LoadLE(block + 40, 4));
    seal->HasTarget = LoadLE(block + 44, 4) == 1;
    seal->TargetCreated = LoadLE(block + 56, 8);
    seal->BodySize = static_cast<std::uint64_t>(at);
    return true;
}

namespace {

constexpr std::uint32_t kPointerHead = 12;
constexpr std::uint32_t kMaxPointerUnits = 32767;  // the longest path the system takes

}  // namespace

JournalResult WriteJournalPointer(CVELK_IFile& pointer, const std::u16string& journalPath) {
    if (journalPath.empty() || journalPath.size() > kMaxPointerUnits)
        return {JournalStatus::kNotWritten, 0};
    const auto units = static_cast<std::uint32_t>(journalPath.size());
    std::vector<unsigned char> bytes(kPointerHead + 2 * units + 4);
    std::memcpy(bytes.data(), kPointerMagic, sizeof kPointerMagic);
    StoreLE(units, 4, bytes.data() + 8);
    for (std::size_t i = 0; i < units; ++i)
        StoreLE(journalPath[i], 2, bytes.data() + kPointerHead + 2 * i);
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size() - 4);
    StoreLE(crc.Value(), 4, bytes.data() + bytes.size() - 4);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    if (pointer.WriteAt(0, bytes.data(), size) != size || !pointer.Flush()) return NotWritten();
    return {};
}

bool ReadJournalPointer(CVELK_IFile& pointer, std::u16string* journalPath) {
    const std::int64_t size = pointer.GetFileSize();
    unsigned char head[kPointerHead];
    if (size < kPointerHead + 2 + 4 || pointer.ReadAt(0, head, kPointerHead) != kPointerHead ||
        std::memcmp(head, kPointerMagic, sizeof kPointerMagic) != 0) {
        return false;
    }
    const auto units = static_cast<std::uint32_t>(LoadLE(head + 8, 4));
    if (units == 0 || units > kMaxPointerUnits ||
        size != kPointerHead + 2 * std::int64_t{units} + 4)
        return false;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    const auto n = static_cast<std::uint32_t>(size);
    if (pointer.ReadAt(0, bytes.data(), n) != n) return false;
    CCrc32 crc;
    crc.Update(bytes.data(), bytes.size() - 4);
    if (LoadLE(bytes.data() + bytes.size() - 4, 4) != crc.Value()) return false;
    journalPath->resize(units);
    for (std::size_t i = 0; i < units; ++i)
        (*journalPath)[i] = static_cast<char16_t>(LoadLE(bytes.data() + kPointerHead + 2 * i, 2));
    return true;
}

bool BegunAsJournal(CVELK_IFile& file) {
    // The bytes every journal begins with, and which of them are fixed: the version text, no
    // expected CRC32, the description right after the header, and its first line.
    constexpr std::u16string_view kFirstLine = u"撤销文件:应用到目标文件即恢复打补丁前的内容\r\n";
    constexpr std::uint32_t kPrefix = kHeaderSize + 2 * kFirstLine.size();
    unsigned char expected[kPrefix] = {};
    bool fixed[kPrefix] = {};
    std::memcpy(expected, kVersionText30, sizeof kVersionText30 - 1);
    for (std::uint32_t i = 0; i < kVersionTextSize; ++i) fixed[i] = true;
    for (std::uint32_t i = kCrcAt; i < kCrcAt + 4; ++i) fixed[i] = true;
    StoreLE(kHeaderSize, 8, expected + kDescriptionOffsetAt);
    for (std::uint32_t i = kDescriptionOffsetAt; i < kHeaderSize; ++i) fixed[i] = true;
    for (std::size_t i = 0; i < kFirstLine.size(); ++i)
        StoreLE(kFirstLine[i], 2, expected + kHeaderSize + 2 * i);
    for (std::uint32_t i = kHeaderSize; i < kPrefix; ++i) fixed[i] = true;

    const std::int64_t size = file.GetFileSize();
    if (size < 0) return false;
    unsigned char head[kPrefix];
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(size, kPrefix));
    if (file.ReadAt(0, head, n) != n) return false;
    // A pointer cut short is as much a run's own.
    if (std::memcmp(head, kPointerMagic, std::min<std::uint32_t>(n, sizeof kPointerMagic)) == 0)
        return true;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (fixed[i] && head[i] != expected[i]) return false;
    }
    return true;
}

namespace {

// How far a look at a journal's name goes.
enum class Look {
    kWhole,     // the target's own journal name: its pointer followed, a trailer checked
    kPointed,   // the journal a pointer names: a sealed one only
    kSealOnly,  // another journal name in the folder: its seal, or its pointer and that seal
};

FoundJournal LookAt(CFileEffects& files, const char16_t* journalPath, Look look);

// What a pointer's journal says of what is to be done at the pointer's own name. Only a sealed
// journal counts: anything else there (a patch, the target, a user's file, a journal cut short)
// proves nothing, and only the pointer goes.
FoundJournal ThroughPointer(CFileEffects& files, const std::u16string& elsewhere, Look look) {
    FoundJournal found = LookAt(files, elsewhere.c_str(), Look::kPointed);
    found.Elsewhere = elsewhere;
    // Held as the journal meant; what stands at the pointer's own name is the caller's to hold.
    if (found.State == JournalState::kInterrupted || found.State == JournalState::kCommitted)
        found.HeldElsewhere = std::move(found.Held);
    found.Held.reset();
    if (look == Look::kSealOnly) return found;
    switch (found.State) {
        case JournalState::kIncomplete:
            found.HalfWritten = true;
            found.State = JournalState::kStalePointer;
            break;
        case JournalState::kNone:
        case JournalState::kKept:
        case JournalState::kFinished:
        case JournalState::kNotAFile:
        case JournalState::kNotAJournal:
        case JournalState::kStalePointer:
        case JournalState::kOtherFile:
        case JournalState::kSpent:
            found.State = JournalState::kStalePointer;
            break;
        case JournalState::kInterrupted:
        case JournalState::kCommitted:
        case JournalState::kDamaged:
        case JournalState::kInUse:
        case JournalState::kNotRead:
            break;
    }
    return found;
}

FoundJournal LookAt(CFileEffects& files, const char16_t* journalPath, Look look) {
    FoundJournal found;
    FileFacts facts;
    DWORD error = 0;
    if (!files.QueryName(journalPath, &facts, &error)) {
        found.State = JournalState::kNotRead;
        found.SystemError = error;
        return found;
    }
    found.Kind = facts.Kind;
    if (facts.Kind == FileKind::kMissing) return found;
    if (facts.Kind != FileKind::kRegular) {
        found.State = JournalState::kNotAFile;
        return found;
    }
    // A run under way holds its journal open for writing and lets others only read: this open,
    // which lets nobody else write, is refused then.
    // What is found may be removed (once it proves nothing, or has restored the target): held
    // with the right to, its entry itself, so that the file judged is the one removed. Where that
    // right is not given, it is only read.
    std::unique_ptr<CVELK_IFile> journal = files.Open(journalPath, kModeReadHeld, kShareRead);
    if (!journal && GetLastError() == ERROR_ACCESS_DENIED)
        journal = files.Open(journalPath, kModeRead, kShareRead);
    if (!journal) {
        found.SystemError = GetLastError();
        found.State = found.SystemError == ERROR_SHARING_VIOLATION ? JournalState::kInUse
                                                                   : JournalState::kNotRead;
        return found;
    }
    // Judged through what was opened: a link put at the name since the look above is no journal.
    FileFacts opened;
    if (journal->Describe(&opened) &&
        (opened.Kind != FileKind::kRegular || (opened.Id != facts.Id && facts.Id != FileId{}))) {
        found.Kind = opened.Kind == FileKind::kRegular ? FileKind::kLink : opened.Kind;
        found.State = JournalState::kNotAFile;
        return found;
    }
    std::u16string elsewhere;
    if (look != Look::kPointed && ReadJournalPointer(*journal, &elsewhere)) {
        FoundJournal through = ThroughPointer(files, elsewhere, look);
        // The pointer is what stands at this name: held for its removal once it is stale or
        // its journal has restored.
        through.Held = std::move(journal);
        return through;
    }
    if (ReadJournalSeal(*journal, &found.Seal)) {
        switch (found.Seal.Mark) {
            case JournalMark::kComplete:
                found.State = JournalState::kInterrupted;
                found.Held = std::move(journal);
                break;
            case JournalMark::kFinished:
                found.State = JournalState::kFinished;
                found.Held = std::move(journal);
                break;
            case JournalMark::kKept:
                found.State = JournalState::kKept;
                break;
            case JournalMark::kCommitted:
                found.State = JournalState::kCommitted;
                found.Held = std::move(journal);
                break;
        }
        return found;
    }
    if (look == Look::kSealOnly) {
        found.State = JournalState::kNotAJournal;
        return found;
    }
    // No seal: a run that stopped before its journal was whole, so before the target changed,
    // leaves one begun as every journal begins (or empty, killed right after making it); a
    // journal of an earlier release has a whole trailer instead. Anything else is not druv's.
    LocatedTrailer trailer;
    const bool begun = BegunAsJournal(*journal);
    switch (begun || look == Look::kWhole ? CheckTrailer(*journal, 0, &trailer)
                                          : TrailerStatus::kNone) {
        case TrailerStatus::kOk:
            // Through a pointer only a seal counts: a pointer never names an earlier release's
            // journal, and a patch named there is no journal.
            // One begun as a journal there is this release's, cut short before its seal.
            found.State = look == Look::kWhole ? JournalState::kInterrupted
                          : begun              ? JournalState::kIncomplete
                                               : JournalState::kNotAJournal;
            if (look == Look::kWhole || begun) found.Held = std::move(journal);
            break;
        case TrailerStatus::kNone:
        case TrailerStatus::kDamaged:
            // Without a seal the target never changed after this journal was begun.
            found.State = begun ? JournalState::kIncomplete : JournalState::kNotAJournal;
            if (begun) found.Held = std::move(journal);
            break;
        case TrailerStatus::kNotRead:
            found.State = JournalState::kNotRead;
            found.SystemError = trailer.SystemError;
            break;
    }
    return found;
}

}  // namespace

FoundJournal FindJournal(CFileEffects& files, const char16_t* journalPath) {
    FoundJournal found = LookAt(files, journalPath, Look::kWhole);
    found.Name = journalPath;
    return found;
}

bool SealNames(const JournalSeal& seal, const FileFacts& target, bool strict) {
    if (!seal.HasTarget || seal.Target != target.Id) return false;
    if (seal.TargetCreated == 0) return !strict || target.Created == 0;
    return target.Created == 0 || seal.TargetCreated == target.Created;
}

std::uint32_t ProbeSizeFor(std::uint64_t originalSize, std::uint64_t lowestKept) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>({kMaxProbe, originalSize, lowestKept}));
}

bool TargetProven(CVELK_IFile& target, const JournalSeal& seal, bool named) {
    const std::int64_t size = target.GetFileSize();
    if (size < 0) return false;
    const auto at = static_cast<std::uint64_t>(size);
    std::uint32_t crc = 0;
    switch (seal.Mark) {
        case JournalMark::kComplete:
            // The run left the original's size, or one on the way to the result (the result's,
            // or the reserved end of its records, the larger of which the seal keeps), never
            // past the larger of the two; the probe's bytes are never written by it.
            if (at != seal.OriginalSize && at != seal.ReservedSize &&
                at > std::min(seal.OriginalSize, seal.ReservedSize)) {
                return false;
            }
            if (seal.ProbeSize == 0) return true;
            return at >= seal.ProbeSize &&
                   RangeCrc32(target, 0, seal.ProbeSize, &crc).Status == SumStatus::kOk &&
                   crc == seal.ProbeCrc32;
        case JournalMark::kCommitted:
            if (at != seal.OriginalSize && at != seal.ReservedSize) return false;
            if (seal.PatchedCrc32 == 0) return named;
            return seal.ReservedSize <= static_cast<std::uint64_t>(INT64_MAX) &&
                   RangeCrc32(target, 0, static_cast<std::int64_t>(seal.ReservedSize), &crc)
                           .Status == SumStatus::kOk &&
                   crc == seal.PatchedCrc32;
        case JournalMark::kFinished:
        case JournalMark::kKept:
            break;
    }
    return false;
}

std::u16string SpareJournalPathFor(const char16_t* target) {
    return JournalNameFor(target, 2);
}

FoundJournal FindJournalOf(CFileEffects& files, const char16_t* target,
                           const char16_t* journalPath) {
    FoundJournal found = FindJournal(files, journalPath);
    FileFacts facts;
    DWORD error = 0;
    const bool regular =
        files.QueryFile(target, &facts, &error) && facts.Kind == FileKind::kRegular;
    const bool known = regular && (facts.Id.IndexHigh | facts.Id.IndexLow) != 0;
    // The target's bytes, read as they are now, against the state the seal's run left.
    const auto proven = [&files, target](const JournalSeal& seal, bool named) {
        const std::unique_ptr<CVELK_IFile> file = files.Open(target, kModeRead, kShareReadWrite);
        return file && TargetProven(*file, seal, named);
    };
    // A sealed journal that names another file, or whose target is no longer in a state its run
    // left (a new file at the name, as when a volume gave the old id to it): elsewhere, through a
    // pointer, only the pointer is stale; at the target's own name it is left alone, and this
    // target's journal goes elsewhere.
    if (regular && found.State == JournalState::kInterrupted && found.Seal.BodySize != 0 &&
        ((known && found.Seal.HasTarget &&
          !SealNames(found.Seal, facts, !found.Elsewhere.empty())) ||
         !proven(found.Seal, true))) {
        found.State =
            found.Elsewhere.empty() ? JournalState::kOtherFile : JournalState::kStalePointer;
        found.HeldElsewhere.reset();
    }
    // A committed journal finishes only a target proven to be its run's, by the result's bytes:
    // any other (the original put back, a new file, one truncated or grown) it cannot serve.
    if (regular && found.State == JournalState::kCommitted) {
        const bool named =
            known && found.Seal.HasTarget && SealNames(found.Seal, facts, !found.Elsewhere.empty());
        if ((known && found.Seal.HasTarget && !named) || !proven(found.Seal, named))
            found.State = JournalState::kSpent;
    }
    if (!known || (found.State != JournalState::kNone && found.State != JournalState::kOtherFile))
        return found;
    const std::u16string own(journalPath);
    const std::size_t cut = own.find_last_of(u"\\/");
    // The folder's own name; the root keeps its separator.
    const std::u16string folder =
        cut == std::u16string::npos ? u"" : own.substr(0, cut == 0 ? 1 : cut);
    std::vector<std::u16string> names;
    if (!files.ListFolder(folder, &names)) return found;
    for (const std::u16string& name : names) {
        if (!IsJournalName(name)) continue;
        const std::u16string path = folder.empty() ? name : own.substr(0, cut + 1) + name;
        if (SameFullPath(path, own)) continue;
        FoundJournal other = LookAt(files, path.c_str(), Look::kSealOnly);
        if ((other.State == JournalState::kInterrupted ||
             other.State == JournalState::kCommitted) &&
            SealNames(other.Seal, facts, true) && proven(other.Seal, true)) {
            other.Name = path;
            return other;
        }
    }
    return found;
}

JournalResult RemoveLeftover(CFileEffects& files, const FoundJournal& found) {
    switch (found.State) {
        case JournalState::kIncomplete:
        case JournalState::kFinished:
        case JournalState::kStalePointer:
            if (!found.Held) return {JournalStatus::kNotRemoved, ERROR_FILE_NOT_FOUND};
            if (!files.RemoveHeld(*found.Held, found.Name.c_str()))
                return {JournalStatus::kNotRemoved, GetLastError()};
            return {};
        case JournalState::kSpent:
            // The committed journal, then the pointer that named it.
            if (found.JournalHeld() == nullptr || (!found.Elsewhere.empty() && !found.Held))
                return {JournalStatus::kNotRemoved, ERROR_FILE_NOT_FOUND};
            if (!files.RemoveHeld(*found.JournalHeld(), found.Journal().c_str()) ||
                (!found.Elsewhere.empty() && !files.RemoveHeld(*found.Held, found.Name.c_str())))
                return {JournalStatus::kNotRemoved, GetLastError()};
            return {};
        default:
            return {JournalStatus::kNotRemoved, 0};
    }
}

LeftoverAct ActOn(JournalState state) {
    switch (state) {
        case JournalState::kNone:
        case JournalState::kNotRead:
            return LeftoverAct::kNothing;
        case JournalState::kIncomplete:
        case JournalState::kFinished:
        case JournalState::kStalePointer:
        case JournalState::kSpent:
            return LeftoverAct::kRemove;
        case JournalState::kCommitted:
            return LeftoverAct::kFinish;
        case JournalState::kInterrupted:
            return LeftoverAct::kRestore;
        case JournalState::kInUse:
            return LeftoverAct::kInUse;
        case JournalState::kOtherFile:
            return LeftoverAct::kSidestep;
        case JournalState::kKept:
        case JournalState::kDamaged:
        case JournalState::kNotAFile:
        case JournalState::kNotAJournal:
            break;
    }
    return LeftoverAct::kInTheWay;
}

}  // namespace druv
