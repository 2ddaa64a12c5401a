// The pause of the programs' test builds: a run held at a point while its test driver asks it to.
#pragma once

#include "platform/win.h"

// With the named events STEM-free, STEM-paused and STEM-go that a driver made (TestEventName
// adds the driver's own ending): unless STEM-free is set, sets STEM-paused and waits for STEM-go,
// for STEM-free or for `stop` (when given), so that the driver can look at the window and act
// without depending on speed. Returns at once where no driver made them.
void TestPause(const char16_t* stem, HANDLE stop = nullptr);
