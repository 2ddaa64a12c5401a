// CDruvPatcher: writes a DRUV patch into a target file in place and reports the outcome as text.
#pragma once

#include <cstdint>

#include "patch/druv_apply.h"

class CFileEffects;
class CVELK_IFile;

namespace druv {
struct ApplyOutcome;
}

struct CDruvPatcher {
    // Applies the patch at `baseOffset` of `patchPath` to `targetPath` as one transaction on the
    // two files held for the whole run (druv::Apply, patch/druv_apply.h: the run alone, which looks
    // at nothing an earlier run left): the target's
    // CRC32 where CrcMismatch is set, the whole record stream and trailer, the undo journal, then
    // the target's size and records, flushed before success. A failed resize, write or flush
    // puts the original back from the journal. Non-zero on success. Message holds the outcome in
    // both cases: the applier's fixed text of the outcome (OutcomeText), "打补丁失败" for a
    // failure beyond them, empty when CrcMismatch declined.
    int Apply(const char16_t* patchPath, const char16_t* targetPath, std::int64_t baseOffset);

    // The applier's fixed text for an outcome, success included; null for an outcome it has no
    // text of its own for (a journal's, the room, a damaged trailer, a cancel), which the front
    // end words.
    static const char16_t* OutcomeText(const druv::ApplyOutcome& outcome);

    // Writes records from the patch file's position until the end opcode (non-zero, no message)
    // or the first failure (zero, with its message). Uses only the interface's virtual calls.
    int ApplyRecords(CVELK_IFile& patch, CVELK_IFile& target);

    // printf-style into Message (see FormatU16), cut to 1,023 units and a NUL.
    void SetMessage(const char16_t* format, ...);

    char16_t Message[1024];
    unsigned char RecordBuffer[65536];

    // Optional progress report from the record loop: every kProgressRecords records it is called
    // with the patch file's position. A window-less caller draws a bar with it; null by default.
    static constexpr unsigned kProgressRecords = 4096;
    void (*Progress)(void* context, std::int64_t patchPosition) = nullptr;
    void* ProgressContext = nullptr;

    // The undo journal (patch/druv_journal.h). By default it goes beside the target, under
    // druv::JournalPathFor(target), and is removed after success and after a rollback; it stays
    // when the run is interrupted or a rollback fails, and then restores the original when
    // applied as a patch. Apply refuses to start while a journal is at that name.
    const char16_t* JournalPath = nullptr;  // another place for it
    bool KeepJournal = false;  // keep it after success, its CRC32 set to the patched image's
    // kNone: none, and a failure part way leaves the target partly patched.
    druv::JournalMode Journal = druv::JournalMode::kBeside;
    // The system's error code behind the last failure of a system call (0 when none), for a
    // caller that names the cause.
    std::uint32_t SystemError = 0;

    // Asked when the patch expects a CRC32 that the target does not have (or that cannot be
    // read); non-zero goes on. Null: the target's CRC32 is not checked.
    int (*CrcMismatch)(void* context) = nullptr;
    void* CrcMismatchContext = nullptr;

    // Where files are opened, removed and renamed; null: the system.
    CFileEffects* Files = nullptr;
};
