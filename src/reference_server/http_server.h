// The reference server's HTTP side: cpp-httplib's server with the connection handling a
// server open to any client needs. The library gives every open connection a worker thread
// of its own, so a few clients that connect and then send slowly, or nothing, could hold
// every worker; here each request has a deadline, one client address may hold only some of
// the workers, and replies leave without waiting for the client's acknowledgements. The
// library also keeps every header line it is sent, and reads a line of any length before it
// looks at it; here the head of a request is read and measured first, as it arrives. A
// request whose body's end is not clear (Content-Length beside Transfer-Encoding, two
// different Content-Length, a body after a method the library reads none for, such as GET)
// gets 400 and the connection ends, so that the server never splits a connection into
// requests other than a proxy in front of it does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ql::reference_server {

struct ConnectionLimits {
  /// Worker threads: how many connections are served at the same time.
  int threads = 64;
  /// Open connections one client address may have; a further one is closed at once. Below
  /// threads, so that one address never holds every worker.
  int perAddress = 8;
  /// How long a client has for sending a whole request, counted from the start of the
  /// connection or the end of the previous reply; a client that has not sent it by then is
  /// dropped without a reply. An idle keep-alive connection ends after the same time.
  std::chrono::milliseconds requestTimeout{5000};
  /// Requests one connection may make before the server closes it.
  int requestsPerConnection = 1000;
  /// The header lines of one request, counted from the end of the request line to the blank
  /// line that ends them: at most this many lines and bytes (line ends included; neither the
  /// request line nor the blank line counts), and no line of tooLongHeaderLine bytes or more
  /// (its line end not included). Beyond any of them the reply is 431 and the connection
  /// ends. The check is made as the bytes arrive, so no connection holds more than this.
  int maxHeaderLines = 100;
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t tooLongHeaderLine = 8000;
  /// The request line, line end included; a longer one gets 414 and the connection ends.
  std::size_t maxRequestLine = 8192;
  /// Peers whose connections perAddress does not limit (the proxies the operator trusts,
  /// whose connections carry many clients); none when empty.
  std::function<bool(const std::string&)> unlimited;
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(const ConnectionLimits& limits);

  /// Binds to address and port (0: a free one) and listens with the longest queue of
  /// waiting connections the system allows. The port, or -1 when it cannot listen.
  [[nodiscard]] int Bind(const std::string& address, int port);

  /// Stops accepting connections and ends the open ones once their current reply is out;
  /// listen_after_bind() returns when every worker is done.
  void Shutdown();

 private:
  class Admission;

  bool process_and_close_socket(socket_t sock) override;

  /// false, and nothing counted, when address has its limit of connections open or the
  /// server is shutting down.
  bool Admit(socket_t sock, const std::string& address);
  void Release(socket_t sock, const std::string& address);

  ConnectionLimits limits_;
  std::mutex mutex_;
  std::map<std::string, int> openPerAddress_;
  std::set<socket_t> open_;
  bool shuttingDown_ = false;
};

}  // namespace ql::reference_server
