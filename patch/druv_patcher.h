// CDruvPatcher: writes a DRUV patch into a target file in place and reports the outcome as text.
#pragma once

#include <cstdint>

class CVELK_IFile;

struct CDruvPatcher {
    // Checks the patch at `baseOffset` of `patchPath` (its trailer, where it has one, and its
    // whole record stream), saves what the records will overwrite in the undo journal, and only
    // then sets `targetPath` to the size it needs and writes the records, flushing the target
    // before success. A failed resize, seek or write puts the original back from the journal.
    // Non-zero on success. Message holds the outcome in both cases.
    int Apply(const char16_t* patchPath, const char16_t* targetPath, std::int64_t baseOffset);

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
    bool NoJournal = false;    // none: a failure part way leaves the target partly patched
    // The system's error code behind the last failure of a system call (0 when none), for a
    // caller that names the cause.
    std::uint32_t SystemError = 0;

  private:
    // Puts the original back from the open journal with the same steps as Apply's writing.
    bool Rollback(CVELK_IFile& journal, CVELK_IFile& target);
};
