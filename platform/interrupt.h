// Removing a half-written temporary file when the process is interrupted or killed.
#pragma once

// Arms removal of `path` (UTF-16, backslash separators) should the process be ended by Ctrl-C,
// SIGTERM, SIGHUP or any other catchable signal that ends a process (SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE; on Windows: Ctrl-C, Ctrl-Break or the console closing); the
// signal then takes its default course (on Windows, Ctrl-C and Ctrl-Break end it with exit code
// 130, as a POSIX shell reports Ctrl-C). One path at a time: arming again replaces it. False, and
// nothing armed, when the path does not fit the buffer set aside for it.
//
// Arming also makes a write past the file-size limit (SIGXFSZ) fail with an error instead of
// ending the process, so that it is reported and cleaned up like any other failed write.
bool ArmRemoveOnInterrupt(const char16_t* path);

// Stops removing the armed path; called once it is renamed into place or deleted.
void DisarmRemoveOnInterrupt();

// For a run that can put things back before it ends (an apply with its journal): Ctrl-C, SIGTERM
// and SIGHUP (on Windows: Ctrl-C and Ctrl-Break) no longer end the process but set a request to
// stop, which the run polls with StopRequested(); later ones change nothing, so that a second
// signal cannot stop the putting back. The other signals that end a process still remove the
// armed path. A write past the file-size limit fails instead of ending
// the process, and a closed pipe is a failed write (SIGPIPE ignored). Signals that were ignored
// when the process started stay ignored.
void CatchStopRequests();
bool StopRequested();
// The signal of the first stop request (SIGINT, SIGTERM or SIGHUP; on Windows SIGINT's number, 2,
// for Ctrl-C and Ctrl-Break alike), or 0 when none came.
int StopSignal();
