// qlstep1: the first step of the setup wizard, with its FLTK window. What POSIX adds to the
// run of every platform (app/run_wizard.h): termination signals close the window.

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "app/run_wizard.h"
#include "app/wizard_window.h"
#include "platform/process.h"
#include "toolkit/fltk.h"

namespace {

// Termination signals reach the event loop through a pipe: a signal handler may do next to
// nothing, the loop can read a file descriptor.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signal) {
  const int savedErrno = errno;
  // A program the run waits for (the FTP helper) ends too, so that the run can end.
  ql::process::PassTerminationSignal(signal);
  const char byte = 1;
  // A full pipe already holds a pending request; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
  errno = savedErrno;
}

void OnSignalPipe(FL_SOCKET fd, void* data) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  static_cast<ql::WizardWindow*>(data)->RequestClose();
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

  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

int main() {
  return ql::RunWizard(CloseOnTerminationSignals);
}
