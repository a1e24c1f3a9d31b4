// A real HTTP proxy for tests: tinyproxy on a loopback port picked free.
#pragma once

#include <sys/types.h>

#include <string>

namespace ql::testing {

class TinyProxy {
 public:
  /// Starts tinyproxy with its files in folder (which it creates).
  explicit TinyProxy(const std::string& folder);
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  ~TinyProxy();

  /// "127.0.0.1:<port>"
  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// What the proxy logged so far.
  [[nodiscard]] std::string Log() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ql::testing
