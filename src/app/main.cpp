// qlstep1: the first step of the setup wizard.

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <initializer_list>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "app/fltk_window.h"
#include "common/run_context.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/process.h"
#include "toolkit/fltk.h"
#include "wizard/frm_step1.h"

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
  static_cast<ql::FltkWindow*>(data)->RequestClose();
}

// Ctrl+C, kill and a closed terminal close the window as its close box does, so that the
// logic tidies up on the way out. Without the pipe the signals keep their default action.
void CloseOnTerminationSignals(ql::FltkWindow& window) {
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
  // Dates follow the user's settings; character classes and number parsing stay ASCII.
  std::setlocale(LC_TIME, "");

  const ql::SystemClock clock;
  // The update server gets a minute to answer each request.
  const std::unique_ptr<ql::HttpClient> inet = ql::MakeHttpClient(std::chrono::seconds(60));
  ql::FltkWindow window;
  ql::FrmStep1 form(window, clock, *inet, ql::AppInfo::Current());
  window.SetHandlers(ql::HandlersFor(form));
  CloseOnTerminationSignals(window);

  // The load handler may end the process, or show messages before the window appears.
  window.Dispatch([&form] { form.OnLoad(); });
  if (window.Show()) {
    window.SetFocus(ql::Control::kTxtClientID);
    Fl::run();
  }
  return 0;
}
