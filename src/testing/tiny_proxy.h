// A real HTTP proxy for tests: tinyproxy on a loopback port picked free. The program is
// started and ended by a file per platform (tiny_proxy-posix.cpp, tiny_proxy-win32.cpp): a
// Windows test program under Wine starts the Linux program through testing/unix_host.h.
#pragma once

#include <memory>
#include <string>

namespace ql::testing {

class TinyProxy {
 public:
  /// Starts tinyproxy with its files in folder (which it creates).
  explicit TinyProxy(const std::string& folder);
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  ~TinyProxy() = default;

  /// "127.0.0.1:<port>"
  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// What the proxy logged so far.
  [[nodiscard]] std::string Log() const;

 private:
  struct Process;   // the platform's hold on the proxy
  struct Stopper {  // ends the proxy and lets it go
    void operator()(Process* process) const;
  };
  using ProcessHandle = std::unique_ptr<Process, Stopper>;
  /// Starts the proxy with this configuration, its output going to log.
  static ProcessHandle Start(const std::string& conf, const std::string& log);

  std::string folder_;
  int port_ = 0;
  ProcessHandle process_;
};

}  // namespace ql::testing
