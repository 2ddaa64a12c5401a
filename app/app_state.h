// Process-wide state of the patch program, shared by the main dialog and the apply command.
#pragma once

#include <cstdint>

#include "patch/druv_info.h"
#include "platform/win.h"
#include "ui/wide_string.h"

extern HINSTANCE gInstance;
extern char16_t gCaption[100];
extern CWideString gInfoText;
extern CWideString gProgramPath;
extern CWD_DruvInfo gDruvInfo;

// File offset of the patch embedded after the program image; negative in a program that was
// built but never packed, which makes initialisation fail.
std::int64_t PatchBaseOffset();

// The apply button's command: choose the target, recover an interrupted run's journal, then check
// its CRC32 and write the patch on a thread of its own, with the run's row showing the stage.
void ApplyCommand(HWND dialog);

// Makes the run's row (stage, progress bar, 取消), hidden until a run starts.
void CreateRunRow(HWND dialog);
// The run's own messages and its 取消 button; false for any other message.
bool RunMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// A run is going on (its thread works).
bool RunActive();
// The user confirmed leaving during a run: it is cancelled where it can be, its outcome shown,
// then the dialog ends.
void CancelRunThenClose(HWND dialog);
