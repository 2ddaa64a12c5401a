// What the common file dialog takes and gives back, as plain UTF-16 text: flags, filter, selection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/wide_string.h"

// The common-dialog flags this code looks at (the values of OFN_* in <commdlg.h>).
constexpr std::uint32_t kOfnOverwritePrompt = 0x2;
constexpr std::uint32_t kOfnHideReadOnly = 0x4;
constexpr std::uint32_t kOfnEnableHook = 0x20;
constexpr std::uint32_t kOfnEnableTemplate = 0x40;
constexpr std::uint32_t kOfnAllowMultiSelect = 0x200;
constexpr std::uint32_t kOfnExplorer = 0x80000;
constexpr std::uint32_t kOfnEnableSizing = 0x800000;

// Units of the buffers the dialog fills: the selection, which holds the longest path the system
// takes (32,767 units; a buffer of MAX_PATH makes the dialog fail, or worse, on a longer one),
// and the chosen file's title (a name of up to 255 units).
constexpr int kFileNameUnits = 32768;
constexpr int kFileTitleUnits = 256;

// The dialog always runs in its explorer form; a caller template cannot be resized, so sizing is
// dropped when one is asked for.
std::uint32_t DialogFlags(std::uint32_t callerFlags);

// "desc|pattern|...||" -> the same text with every '|' turned into NUL; the length is kept, so
// the list ends with the string's own terminator after its last separator.
CWideString FilterToList(const char16_t* filter);

// Copies an initial file name into a kFileNameUnits buffer, cut at kFileNameUnits - 1 units.
void CopyInitialFileName(const char16_t* name, char16_t* buffer);

// The next full path of a selection held in `buffer` (the dialog's file name buffer of
// `capacity` units; anything beyond it reads as NUL). `position` starts at `buffer` and is
// null once the selection is exhausted. `flags` picks the explorer form (entries separated by
// NUL, list ended by a second NUL) or the old form (entries separated by spaces), and whether
// the selection may hold several files. A component too long for a path, or a result longer
// than 259 units (MAX_PATH and its end), raises CAtlException(E_INVALIDARG).
CWideString NextSelectedPath(const char16_t* buffer, std::size_t capacity, std::uint32_t flags,
                             const char16_t*& position);
