// The write-back thread behind a file's writer.
#include "file/write_behind.h"

CWriteBehind::CWriteBehind(CVELK_IFile& file) : File(file) {
    Thread.Start(&CWriteBehind::Run, this);
}

CWriteBehind::~CWriteBehind() {
    if (!Thread.Joinable()) return;
    {
        CLockHold hold(Guard);
        Stopping = true;
        Woken.WakeAll();
    }
    Thread.Join();
}

void CWriteBehind::Wrote(std::int64_t end) {
    if (!Thread.Joinable()) return;
    CLockHold hold(Guard);
    if (end <= Furthest) return;
    const bool wasDue = Due();
    Furthest = end;
    // Woken once as a start comes due; the thread takes all that is due when it runs.
    if (!wasDue && Due()) Woken.WakeAll();
}

void CWriteBehind::Run(void* self) {
    auto& behind = *static_cast<CWriteBehind*>(self);
    for (;;) {
        std::int64_t from = 0;
        std::int64_t to = 0;
        {
            CLockHold hold(behind.Guard);
            behind.Woken.Wait(hold, [&] { return behind.Stopping || behind.Due(); });
            if (behind.Stopping) return;
            from = behind.Started;
            to = behind.Furthest - kLag;
            behind.Started = to;
        }
        // Outside the lock: the writer goes on writing while the system takes the range.
        behind.File.StartWriteBack(from, to - from);
    }
}
