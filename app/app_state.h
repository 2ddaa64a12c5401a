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

// The apply button's command: choose the target, check its CRC32, write the patch, report.
void ApplyCommand(HWND dialog);
