#include "platform/win32.h"

#include <atomic>

#include "kovftp/process_guard.h"

namespace ql::kovftp {

namespace {

constexpr DWORD kNoRequest = 0xFFFFFFFF;

// The console event that asked for the stop; kNoRequest while none has.
std::atomic<DWORD> request{kNoRequest};
// Set once the run has wound down; made before the handler can run.
HANDLE completed = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  DWORD none = kNoRequest;
  // The second request is not waited on: what a kill leaves behind is in order as well.
  if (!request.compare_exchange_strong(none, type)) ::TerminateProcess(::GetCurrentProcess(), 1);
  // The run notices the request at its next progress call, but a WinINet call that waits for
  // the server returns only at its own time-out; a run that has not wound down within a
  // second is ended here. (After a console's close the system ends the program anyway once
  // this returns.)
  if (::WaitForSingleObject(completed, 1000) != WAIT_OBJECT_0) {
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  return TRUE;
}

}  // namespace

std::string KeepOutOfCoreDumps() {
  return "";
}

void CatchStopRequests() {
  completed = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Without the event the handler could not wait for the run; the requests then end the
  // program as they do by default, which leaves the files in order too.
  if (completed != nullptr) ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string StopRequest() {
  switch (request.load()) {
    case kNoRequest:
      return "";
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "closing the console";
    default:
      return "a console event";
  }
}

void StopCompleted() {
  if (completed != nullptr) ::SetEvent(completed);
}

}  // namespace ql::kovftp
