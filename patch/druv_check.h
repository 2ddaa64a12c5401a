// The one check of a whole patch that every command makes: its header, then its record stream
// and its trailer, read once through a reader that the writing can read again, checked.
#pragma once

#include <cstdint>
#include <memory>

#include "file/checked_read_file.h"
#include "file/result.h"
#include "patch/druv_format.h"
#include "patch/druv_records.h"

namespace druv {

// What a check of a patch found wrong first (the apply words these as its own ApplyStatus of the
// same name; kNotRead is its kPatchNotRead).
enum class CheckStatus {
    kOk,
    kNoMemory,         // no buffer could be had: nothing is said of the patch
    kBadHeader,        // the header was refused (how far it was read: a header status)
    kBadRecordOffset,  // the record stream does not start inside the patch
    kStreamNotSought,  // the record stream's place cannot be reached
    kBadRecord,        // a record could not be read, or the end opcode is missing
    kUnseekable,       // a record the target cannot be positioned at
    kDamagedTrailer,   // the trailer does not match the patch
    // A read of the patch failed (the system's code beside it): nothing is said of its bytes
    // there; the header status or record status names the field it was to give.
    kNotRead,
    kCancelled,  // the caller's events said stop
};
using CheckResult = Result<CheckStatus>;

// What a walk tells its caller as it goes.
class WalkEvents {
  public:
    virtual ~WalkEvents() = default;
    // Every record read whole, in stream order, with its bytes (valid until the next record).
    virtual void Record(std::uint64_t position, const unsigned char* data,
                        std::uint16_t length) = 0;
    // Every 16 records, with the bytes of the stream done; false stops the walk.
    virtual bool Tick(std::uint64_t done, std::uint64_t total) = 0;
};

class PatchCheck {
  public:
    PatchCheck(CVELK_IFile& patch, std::int64_t base);

    // The header and the record stream's bound: kOk, kNoMemory, kBadHeader (HeaderRead),
    // kBadRecordOffset or kNotRead (a read failed: the system's code; HeaderRead names the field).
    CheckResult ReadHeader();

    // The record stream to its end opcode, then the trailer where the patch has one (a trailer
    // that does not match is named before a damaged record, which only shows it): kOk,
    // kStreamNotSought, kBadRecord (Record, RecordNumber, Position), kUnseekable (Position),
    // kDamagedTrailer, kNotRead (a read of the patch failed: the system's code, and Record,
    // RecordNumber and Position where it was in the stream) or kCancelled (the events' Tick said
    // stop). A trailer found before a certificate table is the patch's only where it starts past
    // the stream's end opcode; one inside the stream makes the patch damaged.
    CheckResult Walk(unsigned char* recordBuffer, WalkEvents* events = nullptr);

    // Finds the trailer from the file's tail, for a caller that must know before the walk whether
    // the patch has one; the walk then checks the one found here rather than looking again.
    TrailerStatus Locate();
    const LocatedTrailer& Located() const { return Found; }

    CCheckedReadFile& Reader() { return *Checked; }
    const OpenedPatch& Opened() const { return Header; }

    HeaderStatus HeaderRead = HeaderStatus::kOk;
    RecordStatus Record = RecordStatus::kEnd;
    std::uint64_t RecordNumber = 0;
    std::uint64_t Position = 0;
    std::uint64_t Records = 0;
    std::uint64_t RecordsEnd = 0;  // the end of the highest byte a record writes
    bool HasTrailer = false;
    Trailer TrailerFields;

  private:
    CheckStatus OpenHeader();
    CheckStatus WalkStream(unsigned char* recordBuffer, WalkEvents* events);
    CheckStatus CheckTrailer();
    CheckResult Told(CheckStatus status) const { return {status, SystemError}; }

    std::uint32_t SystemError = 0;  // the system's code of the read that failed

    CVELK_IFile& Patch;
    std::int64_t Base;
    std::unique_ptr<CCheckedReadFile> Checked;
    OpenedPatch Header;
    bool Looked = false;  // whether Locate ran: its outcome is kept
    TrailerStatus Where = TrailerStatus::kNone;
    std::uint32_t WhereError = 0;
    LocatedTrailer Found;
    // Where the walk ended: past the end opcode, or at the record it could not read.
    std::int64_t WalkEnd = 0;
};

}  // namespace druv
