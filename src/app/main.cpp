// qlstep1: the first step of the setup wizard, with its FLTK window or, with --unattended,
// without one (app/qlstep1_args.h). What POSIX adds to the run of every platform
// (app/run_wizard.h): termination signals close the window, and the process, which holds
// the FTP password for the whole run, never dumps core.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/program_main.h"
#include "app/wizard_window.h"
#include "platform/process.h"
#include "toolkit/fltk.h"

namespace {

// Not dumpable: no core file, and other processes of the user may neither attach to this
// one nor read its memory through /proc. Where fs.suid_dumpable is 2 the kernel would still
// dump it for root; a core size limit of 0 stops that. Best effort: a system that refuses
// leaves the run as it would be without.
void KeepOutOfCoreDumps() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
}

// Termination signals reach the event loop through a pipe: a signal handler may do next to
// nothing, the loop can read a file descriptor.
int g_signalPipe[2] = {-1, -1};
// Set by a termination signal of an unattended run, which has no event loop to wake.
volatile std::sig_atomic_t g_stopRequested = 0;

void OnTerminationSignal(int signal) {
  const int savedErrno = errno;
  // A program the run waits for (the FTP helper) ends too, so that the run can end.
  ql::process::PassTerminationSignal(signal);
  const char byte = 1;
  // A full pipe already holds a pending request; nothing is lost by dropping this one.
  g_stopRequested = 1;
  if (g_signalPipe[1] >= 0) {
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
  }
  errno = savedErrno;
}

void OnSignalPipe(FL_SOCKET fd, void* data) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  static_cast<ql::WizardWindow*>(data)->RequestClose();
}

void CatchTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

// Ctrl+C, kill and a closed terminal close the window as its close box does, so that the
// logic tidies up on the way out. Without the pipe the signals keep their default action.
void CloseOnTerminationSignals(ql::WizardWindow& window) {
  if (pipe(g_signalPipe) != 0) {
    return;
  }
  for (const int fd : g_signalPipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  Fl::add_fd(g_signalPipe[0], FL_READ, OnSignalPipe, &window);
  CatchTerminationSignals();
}

}  // namespace

int main(int argc, char** argv) {
  KeepOutOfCoreDumps();
  ql::PlatformEntry platform;
  platform.catchStopRequests = [] {
    CatchTerminationSignals();
    return std::function<bool()>([] { return g_stopRequested != 0; });
  };
  platform.beforeLoad = CloseOnTerminationSignals;
  platform.showStartFailure = [](const std::string& why) {
    std::fprintf(stderr, "qlstep1: %s\n", why.c_str());
  };
  // FLTK ends the process with "Can't open display" when it finds none; asked first, the
  // program can say what to do instead. The connection made is the one FLTK goes on with.
  platform.displayProblem = []() -> std::string {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "there is no display (DISPLAY is not set)";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::string("the display ") + name + " cannot be opened";
    fl_open_display(display);
    return "";
  };
  return ql::ProgramMain(std::vector<std::string>(argv + 1, argv + argc), platform);
}
