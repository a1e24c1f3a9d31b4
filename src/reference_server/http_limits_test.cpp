// The limits on the head of a request and the checks of its body's length, against the real
// qlupdate-server program over connections that send exactly the bytes a test gives.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/sandbox.h"
#include "testing/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql::reference_server {
namespace {

using ::ql::testing::Sandbox;
using testing::MakeStoreWithAcme;
using testing::RunResult;
using testing::ServerProcess;

// Only there so that a broken server fails the test instead of hanging it.
constexpr int kGuardMilliseconds = 60'000;

constexpr const char* kLookup = "GET /scripts/qlwebupdater.EXE?1;AB-1 HTTP/1.1\r\n";
constexpr const char* kAcmeName = "<NAME>Acme Ltd</NAME>";

struct Reply {
  int status = 0;
  std::string head;  // the status line and the headers
  std::string body;
};

// A connection to the server from a loopback address of the test's choice (Linux takes all
// of 127.0.0.0/8 as this machine's), so that connections still being closed on the server's
// side never count against the next case's; closed when it goes.
class Connection {
 public:
  Connection(const std::string& from, int port)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot connect from " + from);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(fd_); }

  [[nodiscard]] int fd() const { return fd_; }

  /// All of bytes, unless the server has closed the connection already; that shows when
  /// reading.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// The next reply; nullopt when the connection ends before a whole one came.
  std::optional<Reply> ReadReply() {
    std::size_t end = 0;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return std::nullopt;
    }
    Reply reply;
    reply.head = received_.substr(0, end + 2);
    reply.status = std::stoi(reply.head.substr(9, 3));
    const std::string field = "\r\nContent-Length: ";
    auto at = reply.head.find(field);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t length = std::stoul(reply.head.substr(at + field.size()));
    while (received_.size() < end + 4 + length) {
      if (!Receive()) return std::nullopt;
    }
    reply.body = received_.substr(end + 4, length);
    received_.erase(0, end + 4 + length);
    return reply;
  }

  /// What comes until the server ends the connection.
  std::string ReadToEnd() {
    while (Receive()) {
    }
    return std::exchange(received_, "");
  }

  /// Appends what arrives to received_; false at the end of the connection (or a reset).
  bool Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kGuardMilliseconds) <= 0) throw std::runtime_error("no reply in time");
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_;
  std::string received_;
};

// Header lines of exactly bytes bytes in all, line ends included; none longer than 4000.
std::string Filler(std::size_t bytes) {
  std::string lines;
  for (int i = 0; bytes > 0; ++i) {
    std::string start = "X-Fill-" + std::to_string(i) + ": ";
    std::size_t size = std::min<std::size_t>(bytes, 4000);
    // Each line needs its name and at least one byte of value.
    if (bytes - size > 0 && bytes - size < start.size() + 3) size -= start.size() + 3;
    lines += start + std::string(size - start.size() - 2, 'f') + "\r\n";
    bytes -= size;
  }
  return lines;
}

// count short header lines.
std::string HeaderLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": y\r\n";
  return lines;
}

// A request line of exactly bytes bytes, line end included, for a path nothing serves.
std::string RequestLineOf(std::size_t bytes) {
  const std::string start = "GET /";
  const std::string end = " HTTP/1.1\r\n";
  return start + std::string(bytes - start.size() - end.size(), 'p') + end;
}

// A database with client AB-1 made through the program's own subcommands, and the server
// serving it.
class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeStoreWithAcme(db_, box_.root());
    if (HasFatalFailure()) return;
    server_.emplace(db_, box_.root());
  }

  // A plain request on a connection of its own.
  std::string Lookup() {
    httplib::Client client(server_->host(), server_->port());
    client.set_url_encode(false);
    client.set_read_timeout(kGuardMilliseconds / 1000, 0);
    auto res = client.Get("/scripts/qlwebupdater.EXE?1;AB-1");
    if (!res) return "no reply: " + httplib::to_string(res.error());
    return res->body;
  }

  Sandbox box_;
  std::string db_ = box_.Path("upd.db");
  std::optional<ServerProcess> server_;
};

TEST_F(HttpLimitsTest, HeadsOverTheLimitsBodiesAndErrorsEndTheConnection) {
  const std::string host = "Host: x\r\n";  // a header line of 9 bytes
  const std::string post = "POST /elsewhere HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;                  // 200 is served; every other status ends the connection
    const char* body = nullptr;  // the refusal's text, when it is not "Error STATUS"
  };
  const Case cases[] = {
      {"100 header lines", kLookup + host + HeaderLines(99) + "\r\n", 200},
      {"101 header lines", kLookup + host + HeaderLines(100) + "\r\n", 431},
      {"16 KiB of header lines", kLookup + host + Filler(16384 - 9) + "\r\n", 200},
      {"a byte more", kLookup + host + Filler(16385 - 9) + "\r\n", 431},
      {"a line of 7,999 bytes", kLookup + host + "X-Long: " + std::string(7991, 'a') + "\r\n\r\n",
       200},
      {"a line of 8,000 bytes", kLookup + host + "X-Long: " + std::string(7992, 'a') + "\r\n\r\n",
       431},
      {"a request line of 8,192 bytes, for nothing served", RequestLineOf(8192) + host + "\r\n",
       404, "Not found\n"},
      {"a request line of 8,193 bytes", RequestLineOf(8193) + host + "\r\n", 414},
      {"Content-Length and Transfer-Encoding",
       post + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"the same in other letters and order",
       post + host + "transfer-encoding: chunked\r\nCONTENT-LENGTH: 5\r\n\r\n0\r\n\r\n", 400},
      {"two different Content-Length",
       post + host + "Content-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", 400},
      {"a POST with a body", post + host + "Content-Length: 3\r\ncontent-length:  3\r\n\r\nabc",
       400},
      {"a POST without one", post + host + "Content-Length: 0\r\n\r\n", 404, "Not found\n"},
      {"a GET with a body", kLookup + host + "Content-Length: 3\r\n\r\nabc", 400},
      {"a GET with a chunked body", kLookup + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"a length in hex", kLookup + host + "Content-Length: 0x0\r\n\r\n", 400},
      {"a length with a sign", kLookup + host + "Content-Length: +0\r\n\r\n", 400},
      {"an empty length", kLookup + host + "Content-Length:\r\n\r\n", 400},
      {"a GET with a body of none", kLookup + host + "Content-Length: 0\r\n\r\n", 200},
      {"a body of none, in two zeros", kLookup + host + "Content-Length: 00\r\n\r\n", 200},
      {"a request the library cannot read", "GET\r\n" + host + "\r\n", 400},
      {"another method", "DELETE /scripts/qlwebupdater.EXE?1;AB-1 HTTP/1.1\r\n" + host + "\r\n",
       404, "Not found\n"},
  };
  // Sent after each reply on the same connection: served only where the first request was.
  const std::string next = std::string(kLookup) + host + "Connection: close\r\n\r\n";
  int from = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection("127.0.0." + std::to_string(from++), server_->port());
    connection.Send(c.request);
    std::optional<Reply> reply = connection.ReadReply();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, c.status) << reply->head;
    connection.Send(next);
    if (c.status == 200) {
      std::optional<Reply> second = connection.ReadReply();
      ASSERT_TRUE(second) << "the connection ended after a served request";
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(second->body.rfind(kAcmeName, 0), 0u) << second->body;
    } else {
      EXPECT_EQ(reply->body, c.body ? c.body : "Error " + std::to_string(c.status) + "\n");
      EXPECT_NE(reply->head.find("\r\nContent-Type: text/plain"), std::string::npos);
      EXPECT_NE(reply->head.find("\r\nConnection: close\r\n"), std::string::npos) << reply->head;
      EXPECT_EQ(reply->head.find("Keep-Alive"), std::string::npos) << reply->head;
    }
    EXPECT_EQ(connection.ReadToEnd(), "") << "more than one reply";
  }
  std::string after = Lookup();
  EXPECT_EQ(after.rfind(kAcmeName, 0), 0u) << after;
}

TEST_F(HttpLimitsTest, PipelinedRequestsAreAnsweredInTurnUntilOneIsRefused) {
  Connection connection("127.0.0.1", server_->port());
  // In one write: two lookups, a POST whose body must not be taken for a request, and a
  // lookup after it that is never read.
  connection.Send(std::string(kLookup) + "Host: x\r\n\r\n" + kLookup + "Host: x\r\n\r\n" +
                  "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nGET " + kLookup +
                  "Host: x\r\nConnection: close\r\n\r\n");
  const std::pair<int, std::string> expected[] = {
      {200, kAcmeName}, {200, kAcmeName}, {400, "Error 400"}};
  for (const auto& [status, bodyStart] : expected) {
    std::optional<Reply> reply = connection.ReadReply();
    ASSERT_TRUE(reply) << "a reply is missing";
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body.rfind(bodyStart, 0), 0u) << reply->body;
  }
  EXPECT_EQ(connection.ReadToEnd(), "");
}

// Behind a trusted proxy, a request smuggled in the body of another would be recorded as an
// installation of whatever client its X-Forwarded-For names. The proxy (127.0.0.5 here)
// passes each of these on as it came.
TEST_F(HttpLimitsTest, NoRequestIsSmuggledInTheBodyOfARefusedOne) {
  server_.reset();
  server_.emplace(db_, box_.root(), std::vector<std::string>{"--trusted-proxy", "127.0.0.5"});
  const std::string smuggled =
      "GET /scripts/qlwebupdater.EXE?4;AB-1;F;1;smuggled HTTP/1.1\r\nHost: x\r\n"
      "X-Forwarded-For: 203.0.113.66\r\nConnection: close\r\n\r\n";
  const std::string get = "GET /scripts/qlwebupdater.EXE?1;AB-1 HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"a negative chunk size", get + chunked + "-1\r\n" + smuggled},
      {"a chunk size of 17 hex digits", get + chunked + "10000000000000000\r\n" + smuggled},
      {"a trailer", get + chunked + "0\r\nX-Trailer: 1\r\n" + smuggled},
      {"a length in hex", get + "Content-Length: 0x5\r\n\r\n" + smuggled},
      {"a body on a POST", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"a request the library cannot read", "GET /x HTTP/9\r\n\r\n" + smuggled},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    Connection connection("127.0.0.5", server_->port());
    connection.Send(request);
    std::optional<Reply> reply = connection.ReadReply();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_GE(reply->status, 400) << reply->head;
    EXPECT_EQ(connection.ReadToEnd(), "") << "the rest was read as a request";
  }
  // The same posting on its own is recorded: the cases above fail for the framing alone.
  Connection plain("127.0.0.5", server_->port());
  plain.Send(smuggled);
  std::optional<Reply> reply = plain.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  RunResult listed =
      testing::RunProgram({"list-installations", "--db", db_, "--id", "AB-1"}, box_.root());
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(testing::Lines(listed.out).size(), 1u) << listed.out;
}

TEST_F(HttpLimitsTest, AHeadThatNeverEndsIsRefusedWhileItIsStillBeingSent) {
  struct Case {
    const char* what;
    std::string start;
    std::string repeated;
    int status;
  };
  const Case cases[] = {
      {"header lines without end", std::string(kLookup) + "Host: x\r\n", "X-Flood: y\r\n", 431},
      {"a header line without end", std::string(kLookup) + "X-Flood: ", "a", 431},
      {"a request line without end", "GET /", "p", 414},
  };
  // Far more than the server reads before it answers; a server that waited for the end
  // would leave the sender stuck until the guard.
  constexpr std::size_t kMostSent = 64 * 1024 * 1024;
  int from = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection("127.0.0." + std::to_string(from++), server_->port());
    connection.Send(c.start);
    std::string block;
    while (block.size() < 65536) block += c.repeated;
    // Sends until the reply comes or the server ends the connection.
    std::size_t sent = 0;
    while (sent < kMostSent) {
      pollfd p{connection.fd(), POLLIN | POLLOUT, 0};
      ASSERT_GT(poll(&p, 1, kGuardMilliseconds), 0) << "neither sent nor answered";
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;  // a reply, the end, a reset
      ssize_t n = send(connection.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    ASSERT_LT(sent, kMostSent) << "the server took it all without a reply";
    std::optional<Reply> reply = connection.ReadReply();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "Error " + std::to_string(c.status) + "\n");
  }
  std::string after = Lookup();
  EXPECT_EQ(after.rfind(kAcmeName, 0), 0u) << after;
}

}  // namespace
}  // namespace ql::reference_server
