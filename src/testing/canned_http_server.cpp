/*
 * Serves canned HTTP replies to tests over the loopback helpers, with one thread that handles
 * connections in turn. The setters change the next replies under a mutex, and the thread copies
 * all of them at once for each request, so a change never affects a reply already begun. A request
 * is answered with the set body, left hanging, or fed an endless body.
 */
#include "testing/canned_http_server.h"

namespace ql::testing {

CannedHttpServer::CannedHttpServer() {
  listener_ = loopback::Listen(port_);
  thread_ = std::thread([this] { Serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  stop_ = true;
  // Joined before the sockets are closed, as the thread still uses them until then.
  thread_.join();
  loopback::Close(listener_);
  for (loopback::Socket s : held_) loopback::Close(s);
}

void CannedHttpServer::Reply(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  body_ = body;
}

void CannedHttpServer::Silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void CannedHttpServer::Status(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = code;
}

void CannedHttpServer::Endless(bool endless) {
  std::lock_guard<std::mutex> lock(mutex_);
  endless_ = endless;
}

std::vector<std::string> CannedHttpServer::Targets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void CannedHttpServer::Serve() {
  while (!stop_) {
    if (!loopback::Readable(listener_, 50)) continue;
    const loopback::Socket s = loopback::Accept(listener_);
    if (s == loopback::kNoSocket) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!loopback::Readable(s, 2000)) break;
      const long n = loopback::Receive(s, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string body;
    bool silent = false;
    int status = 200;
    bool endless = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t sp1 = request.find(' ');
      // For "GET /a HTTP/1.1" the blanks are at 3 and 6, which gives "/a". Without two blanks
      // nothing is noted, but a reply still goes out.
      std::size_t sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        targets_.push_back(request.substr(sp1 + 1, sp2 - sp1 - 1));
      }
      body = body_;
      silent = silent_;
      status = status_;
      endless = endless_;
    }
    // Silence comes first: it wins over the status and the endless body.
    if (silent) {
      held_.push_back(s);
      continue;
    }
    const std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " Canned\r\n";
    if (endless) {
      // No length: the body goes on until the client has had enough and hangs up.
      const std::string chunk(64 * 1024, 'x');
      if (loopback::Send(s, statusLine + "Content-Type: text/plain\r\n\r\n<NAME>")) {
        // Checking stop_ between chunks lets the destructor's join return even while a client
        // keeps reading.
        while (!stop_ && loopback::Send(s, chunk)) {
        }
      }
      loopback::Close(s);
      continue;
    }
    loopback::SendAndFinish(s, statusLine + "Content-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body);
    loopback::Close(s);
  }
}

}  // namespace ql::testing
