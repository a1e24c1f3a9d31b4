// A tiny HTTP server for tests that answers every request with a reply set by the test
// (or never answers at all), and remembers what was asked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace ql::testing {

class CannedHttpServer {
 public:
  CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;
  ~CannedHttpServer();

  /// The body of every following reply (status 200, text/plain).
  void Reply(const std::string& body);
  /// Accept connections but never answer them.
  void Silent(bool silent);
  /// The status line's code of every following reply (200 at first).
  void Status(int code);
  /// Every following reply is a body that never ends, sent until the client goes.
  void Endless(bool endless);

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The request targets received so far ("/scripts/...?1;AB").
  [[nodiscard]] std::vector<std::string> Targets();

 private:
  void Serve();

  loopback::Socket listener_ = loopback::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string body_;
  bool silent_ = false;
  int status_ = 200;
  bool endless_ = false;
  std::vector<std::string> targets_;
  std::vector<loopback::Socket> held_;
  std::thread thread_;
};

}  // namespace ql::testing
