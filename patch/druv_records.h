// Walks a DRUV record stream one record at a time: the one parser of records in the engine.
#pragma once

#include <cstdint>

class CVELK_IFile;

namespace druv {

enum class RecordStatus {
    kRecord,           // a record was read: Position, Length and the data are valid
    kEnd,              // the end opcode
    kOpcodeNotRead,    // the stream ends where an opcode should be
    kDeltaNotRead,     // opcode 1 without its whole 32-bit delta
    kPositionNotRead,  // opcode 2 without its whole 64-bit position
    kBadOpcode,        // an opcode other than 1, 2 and 255
    kLengthNotRead,    // the 16-bit length is cut off
    kDataNotRead,      // the data is cut off, or the length is 0
};

struct Record {
    std::uint64_t Position;  // the running offset, modulo 2^64
    std::uint16_t Length;
};

// Reads records from the patch file's current position. The data of each record goes into
// `data`, which must hold 65,535 bytes; the running offset starts at 0.
class RecordReader {
  public:
    RecordReader(CVELK_IFile& patch, unsigned char* data) : Patch(patch), Data(data) {}

    RecordStatus Next(Record* record);

    // After a k...NotRead status: the system's code of the read that failed, 0 when the stream
    // simply ended there (or the length was 0). A failing disk is no fault of the patch's bytes.
    std::uint32_t SystemError() const { return Failure; }

  private:
    RecordStatus NotRead(RecordStatus status);

    CVELK_IFile& Patch;
    unsigned char* Data;
    std::uint64_t Offset = 0;
    std::uint32_t Failure = 0;
};

// A target position that CVELK_File::Seek refuses: one with the top bit set.
inline bool IsUnseekable(std::uint64_t position) {
    return position >> 63 != 0;
}

}  // namespace druv
