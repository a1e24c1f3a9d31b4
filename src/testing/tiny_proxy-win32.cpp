/*
 * Runs tinyproxy through the Unix host and ends it by destroying the UnixProcess.
 */
#include "testing/tiny_proxy.h"

#include <optional>

#include "testing/unix_host.h"

namespace ql::testing {

struct TinyProxy::Process {
  std::optional<wine::UnixProcess> proxy;
};

TinyProxy::ProcessHandle TinyProxy::Start(const std::string& conf, const std::string& log) {
  ProcessHandle process(new Process);
  // Only conf needs translating here: UnixProcess takes the log as a Windows path and converts it
  // itself.
  process->proxy.emplace(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", wine::UnixPath(conf)}, log, log);
  return process;
}

void TinyProxy::Stopper::operator()(Process* process) const {
  delete process;  // the host ends the proxy when its connection closes
}

}  // namespace ql::testing
