#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kovftp/process_guard.h"

namespace ql::kovftp {

namespace {

// The signal that asked for the stop; 0 while none has.
volatile sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
  // The second request is not waited on: what a kill leaves behind is in order as well.
  if (stopSignal != 0) ::_exit(1);
  stopSignal = signal;
}

}  // namespace

std::string KeepOutOfCoreDumps() {
  std::string why;
  // Not dumpable: no core file, and other processes of the user may neither attach to this
  // one nor read its memory through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    why = std::string("cannot keep this process out of core dumps: ") + std::strerror(errno);
  }
  // Where fs.suid_dumpable is 2, the kernel still dumps a process that is not dumpable (for
  // root to read); a core size limit of 0 stops that where cores are written to files.
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0 && why.empty()) {
    why = std::string("cannot turn core files off: ") + std::strerror(errno);
  }
  return why;
}

void CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on; the run notices the request at its next progress call,
  // which comes within a tenth of a second even when nothing moves.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

std::string StopRequest() {
  switch (stopSignal) {
    case 0:
      return "";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(stopSignal);
  }
}

void StopCompleted() {}

}  // namespace ql::kovftp
