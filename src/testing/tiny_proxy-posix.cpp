/*
 * Runs tinyproxy as a direct child process with both output streams appended to the log, and ends
 * it with SIGTERM and a bounded wait.
 */
#include "testing/tiny_proxy.h"

#include <optional>

#include "testing/child_process.h"

namespace ql::testing {

struct TinyProxy::Process {
  std::optional<ChildProcess> proxy;
};

TinyProxy::ProcessHandle TinyProxy::Start(const std::string& conf, const std::string& log) {
  ProcessHandle process(new Process);
  process->proxy.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                         Redirects{Stream::Null(), Stream::AppendFile(log), Stream::AsStdout()});
  return process;
}

void TinyProxy::Stopper::operator()(Process* process) const {
  // Empty when emplace threw in Start; then only the handle is freed.
  if (process->proxy) {
    process->proxy->Request("SIGTERM");
    (void)process->proxy->Wait(std::chrono::minutes(1));
  }
  delete process;
}

}  // namespace ql::testing
