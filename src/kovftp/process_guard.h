// What kovftp does to its own process before it reads its settings: it keeps its memory,
// which holds the FTP password for a while, out of core dumps, and it turns the requests to
// end it (signals, a console being closed) into a stop of the run that keeps what is on the
// disk in order. One file per platform (process_guard-posix.cpp, process_guard-win32.cpp).
#pragma once

#include <string>

namespace ql::kovftp {

/// Keeps this process out of core dumps and away from other processes of the same user that
/// would read its memory. POSIX: not dumpable (PR_SET_DUMPABLE 0), core size limit 0.
/// Windows writes a dump of a program only when someone has set that up, and kovftp keeps
/// the password encrypted there; nothing to do. Returns why it could not, "" when it could.
[[nodiscard]] std::string KeepOutOfCoreDumps();

/// From now on, the requests to end the program ask the run to stop (StopRequest()) rather
/// than ending the program on the spot: SIGTERM, SIGINT and SIGHUP on POSIX; Ctrl+C,
/// Ctrl+Break and closing the console on Windows, when the program has a console. A second
/// request ends the program at once, as a kill would; that is safe too, since a download
/// takes its name only once it is complete.
void CatchStopRequests();

/// The request that asked the run to stop, by name ("SIGTERM", "Ctrl+C"); "" while none
/// has. Safe to call at any time, from any thread.
[[nodiscard]] std::string StopRequest();

/// The run has wound down. On Windows a console that is being closed waits for this (up to a
/// second) before the program ends.
void StopCompleted();

}  // namespace ql::kovftp
