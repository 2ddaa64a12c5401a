// The test builds' pause, on the driver's named events.
#include "ui/test_pause.h"

#include <string>

#include "platform/utf16.h"
#include "ui/test_event_name.h"

void TestPause(const char16_t* stem, HANDLE stop) {
    const std::u16string name(stem);
    const HANDLE free =
        OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName((name + u"-free").c_str()).c_str()));
    if (free == nullptr) return;
    const HANDLE paused = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                     AsWide(TestEventName((name + u"-paused").c_str()).c_str()));
    const HANDLE go =
        OpenEventW(SYNCHRONIZE, FALSE, AsWide(TestEventName((name + u"-go").c_str()).c_str()));
    if (paused != nullptr && go != nullptr && WaitForSingleObject(free, 0) == WAIT_TIMEOUT) {
        SetEvent(paused);
        const HANDLE any[] = {go, free, stop};
        WaitForMultipleObjects(stop != nullptr ? 3 : 2, any, FALSE, INFINITE);
    }
    if (go != nullptr) CloseHandle(go);
    if (paused != nullptr) CloseHandle(paused);
    CloseHandle(free);
}
