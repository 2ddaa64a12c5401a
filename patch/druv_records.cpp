// Record parsing for the applier's loop, its checking walk and the tools that inspect a patch.
#include "patch/druv_records.h"

#include "file/velk_file.h"
#include "patch/druv_format.h"

namespace druv {

RecordStatus RecordReader::NotRead(RecordStatus status) {
    Failure = ShortReadError();
    return status;
}

RecordStatus RecordReader::Next(Record* record) {
    Failure = 0;
    SetLastError(ERROR_SUCCESS);  // so that a short read tells a failing read from an end
    unsigned char opcode = 0;
    if (Patch.Read(&opcode, 1) != 1) return NotRead(RecordStatus::kOpcodeNotRead);
    std::uint64_t value = 0;
    switch (opcode) {
        case kOpAdvance:
            if (!ReadLE(Patch, 4, &value)) return NotRead(RecordStatus::kDeltaNotRead);
            Offset += value;  // modulo 2^64
            break;
        case kOpPosition:
            if (!ReadLE(Patch, 8, &value)) return NotRead(RecordStatus::kPositionNotRead);
            Offset = value;
            break;
        case kOpEnd:
            return RecordStatus::kEnd;
        default:
            return RecordStatus::kBadOpcode;
    }
    if (!ReadLE(Patch, 2, &value)) return NotRead(RecordStatus::kLengthNotRead);
    const auto length = static_cast<std::uint16_t>(value);
    // A length of 0 asks for nothing, which counts as a failed read.
    if (length == 0) return RecordStatus::kDataNotRead;
    if (Patch.Read(Data, length) != length) return NotRead(RecordStatus::kDataNotRead);
    record->Position = Offset;
    record->Length = length;
    return RecordStatus::kRecord;
}

}  // namespace druv
