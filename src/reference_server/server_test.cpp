// The real qlupdate-server program on a loopback port, driven over HTTP and through its
// subcommands.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "reference_server/account_store.h"
#include "reference_server/store_param_test.h"
#include "testing/postgres_server.h"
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
using testing::ExpectOneLineError;
using testing::Lines;
using testing::RunProgram;
using testing::RunResult;
using testing::ServerProcess;

// Splits at each tab and keeps empty fields, so a column's index stays the same when its
// neighbours are blank: "a\t\tb" gives three fields, and an empty line gives one empty field.
// After the last tab, find returns npos, and substr cuts the oversized count down to what is left
// of the line.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// "2024-05-01T09:30:00Z", any digits.
bool LooksLikeIsoUtc(const std::string& text) {
  // A "d" stands for one digit and any other character for itself. The sizes are compared first,
  // because the loop indexes text by the positions of shape. Ranges are not checked: a month of 99
  // passes.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters for bytes above 127: where char is signed they would reach isdigit as
    // negative numbers, which is undefined.
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                              : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Only there so that a broken server fails the test instead of hanging it.
constexpr std::chrono::seconds kGuard{60};

// A connection to the server on 127.0.0.1:port from another loopback address (Linux takes
// all of 127.0.0.0/8 as this machine's), so that the server counts it apart from the
// test's plain requests; closed when it goes. Throws when it cannot connect.
class ClientSocket {
 public:
  // Binds to the address from before connecting, since that is what the server sees as its peer.
  // The local port stays zero, so the kernel picks a free one and several sockets can share one
  // source address.
  ClientSocket(const char* from, int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      // A constructor that throws gets no destructor call, so the descriptor has to be closed
      // here.
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error(std::string("cannot connect from ") + from);
    }
  }
  // Leaves -1 behind, which the destructor skips. A vector of sockets relies on this when it grows
  // and moves its elements.
  ClientSocket(ClientSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to other, which closes it when it is destroyed. The erase in
  // SlowClients::Collect depends on this: removing b from [a, b, c] swaps it to the end, and the
  // destruction of that last element closes b.
  ClientSocket& operator=(ClientSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~ClientSocket() {
    if (fd_ >= 0) close(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }

  /// The server may have closed the connection already; that shows when reading.
  void Send(std::string_view bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  // Owned by this object; -1 once it has been moved from.
  int fd_;
};

// Connections that each sent the start of a request and then hold it.
class SlowClients {
 public:
  // Opens the connections one after the other and sends start on each at once. Nothing is read
  // here, so a connection the server drops is noticed only in a later Collect.
  SlowClients(const char* from, int port, int count, std::string_view start) {
    for (int i = 0; i < count; ++i) {
      open_.emplace_back(from, port);
      open_.back().Send(start);
    }
  }

  /// Waits until the server has closed at least n of them (or the guard ran out); how many
  /// it has closed.
  std::size_t WaitUntilClosed(std::size_t n) {
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    // One pass without waiting takes in what has already happened. That makes WaitUntilClosed(0) a
    // snapshot: it returns the present count without blocking.
    Collect(0);
    while (closed_ < n && std::chrono::steady_clock::now() < guard) Collect(1000);
    return closed_;
  }

  /// What the server sent on them.
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  // Waits up to the given time for something to happen on an open connection, then reads at most
  // one buffer from each that is ready. Data goes to received_; an end or a reset moves the
  // connection from open_ to the count in closed_.
  void Collect(int milliseconds) {
    std::vector<pollfd> polls;
    // Built in the order of open_, so that index i means the same connection in both.
    for (const auto& s : open_) polls.push_back({s.fd(), POLLIN, 0});
    if (poll(polls.data(), polls.size(), milliseconds) <= 0) return;
    // Runs backwards because erase shifts the later elements down. After erasing index 5, the old
    // 6 sits at 5, but it has been handled already, and indexes 0 to 4 still match polls.
    for (std::size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      char buffer[4096];
      // MSG_DONTWAIT keeps one connection from blocking the pass. If nothing is there after all,
      // EAGAIN leaves the connection in open_.
      ssize_t n = recv(polls[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {  // its end, or a reset
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        ++closed_;
      }
    }
  }

  // Those the server has not been seen to close. Once the constructor is done, open_.size() +
  // closed_ stays equal to the number opened.
  std::vector<ClientSocket> open_;
  std::size_t closed_ = 0;
  std::string received_;
};

// Sends request a byte at a time, half a second apart. True when the server closed the
// connection before the last byte, without sending anything.
bool DroppedWhileTrickling(const char* from, int port, std::string_view request) {
  ClientSocket s(from, port);
  for (char byte : request) {
    s.Send(std::string_view(&byte, 1));
    pollfd p{s.fd(), POLLIN, 0};
    // The poll both sets the pace and watches the server: it takes the full 500 ms while the
    // server is silent and returns early when there is data or the connection ends. A request of
    // 58 bytes therefore takes about 29 seconds to send.
    if (poll(&p, 1, 500) > 0) {
      char c = 0;
      // Readable means either a reply or the end. recv gives 0 for a close and -1 for a reset,
      // both of which count as dropped; a byte of data means the server answered, which gives
      // false.
      return recv(s.fd(), &c, 1, 0) <= 0;
    }
  }
  return false;
}

// A store with client AB-1 made through the program's own subcommands, and the server
// serving it. The store is an SQLite file or a new database of the test program's
// PostgreSQL server, as the test's parameter says.
class ServerTest : public ::testing::TestWithParam<StoreLocation::Kind> {
 protected:
  // For SQLite the member defaults stand, a file in the sandbox and --db. For PostgreSQL both are
  // replaced before first use. The order matters: init makes the store, add-account needs one that
  // exists, and the server starts last on a store that is already filled.
  void SetUp() override {
    if (GetParam() == StoreLocation::Kind::kPostgres) {
      db_ = ::ql::testing::PostgresServer::Shared().NewDatabase();
      storeFlag_ = "--database";
    }
    RunResult init = Run({"init", storeFlag_, db_});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    AddAccount({"--id", "AB-1", "--name", "Acme Ltd", "--address", "1 Main St", "--city",
                "Springfield", "--state", "IL", "--zip", "62701", "--phone", "555-0100"});
    server_.emplace(db_, box_.root());
  }

  // Puts the subcommand and the store's flag in front of options. A failed ASSERT leaves only this
  // function, so the calling test goes on with the failure recorded.
  void AddAccount(std::vector<std::string> options) {
    std::vector<std::string> args{"add-account", storeFlag_, db_};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  RunResult Run(const std::vector<std::string>& args) { return RunProgram(args, box_.root()); }

  // The target goes out byte for byte, as the wizard sends it.
  static httplib::Result GetFrom(const ServerProcess& server, const std::string& target) {
    // Each call has a client of its own, so no connection is reused between requests and threads
    // may call this at the same time.
    httplib::Client client(server.host(), server.port());
    // Otherwise httplib would encode the target itself, and raw backslashes would not reach the
    // server as the test wrote them.
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);  // a guard against a hang, not a goal
    return client.Get(target);
  }
  httplib::Result Get(const std::string& target) { return GetFrom(*server_, target); }

  // Returns the body of a request to the update path. Without a reply it returns the reason as
  // text, so that the caller's comparison fails with a readable message instead of using an empty
  // result.
  std::string Reply(const std::string& query) {
    auto res = Get("/scripts/qlwebupdater.EXE?" + query);
    if (!res) return "no reply: " + httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << query;
    return res->body;
  }

  // Runs list-installations, with extra as further options, and splits its output into rows. The
  // columns are time, client id, folder, counter, path and remote address, so row[4] is the path
  // and row[5] the address.
  std::vector<std::vector<std::string>> Installations(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"list-installations", storeFlag_, db_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : Lines(r.out)) rows.push_back(Fields(line));
    return rows;
  }

  Sandbox box_;
  // Needs box_ to be constructed already, so it has to stay declared after it.
  std::string db_ = box_.Path("upd.db");
  std::string storeFlag_ = "--db";
  // Optional because it can start only once SetUp has settled the store, and because a test may
  // replace it with one that has other options. Declared last, it is destroyed before the sandbox
  // its files are in.
  std::optional<ServerProcess> server_;
};

// What the HTTP side does, whatever the store: run with SQLite only.
class HttpTest : public ServerTest {};
// The values belong to the fixture class, so a test picks its stores by naming HttpTest or
// StoreServerTest in its TEST_P.
INSTANTIATE_TEST_SUITE_P(Sqlite, HttpTest, ::testing::Values(StoreLocation::Kind::kSqlite),
                         StoreName);

// Requests and operator commands: run against both stores.
class StoreServerTest : public ServerTest {};
// Each TEST_P of this fixture becomes two tests, one for each kind of store.
INSTANTIATE_TEST_SUITE_P(Stores, StoreServerTest,
                         ::testing::Values(StoreLocation::Kind::kSqlite,
                                           StoreLocation::Kind::kPostgres),
                         StoreName);

// The account that SetUp adds, as the server writes it. It stops before COUNTER, whose value
// depends on the postings a test has made.
constexpr const char* kAcme =
    "<NAME>Acme Ltd</NAME><ADDRESS>1 Main St</ADDRESS><CITY>Springfield</CITY>"
    "<STATE>IL</STATE><ZIP>62701</ZIP><PHONE>555-0100</PHONE>";

TEST_P(StoreServerTest, ThePathMatchesInAnyLetterCaseAndNothingElseIsServed) {
  // The counter is 1 because nothing has been posted for this client yet.
  const std::string acme = std::string(kAcme) + "<COUNTER>1</COUNTER>";
  // The target, the status and the whole body. A query with "&x=y" behind the id gets the answer
  // of an unknown client: the extra text is not split off as a separate parameter.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"/scripts/qlwebupdater.EXE?1;AB-1", 200, acme},
      {"/SCRIPTS/QLWEBUPDATER.exe?1;AB-1", 200, acme},
      {"/Scripts/QlWebUpdater.Exe?1;AB-1", 200, acme},
      {"/scripts/qlwebupdater.EXE", 200, "<ERROR>TRUE</ERROR><REASON>Empty request</REASON>"},
      {"/scripts/qlwebupdater.EXE?1;AB-1&x=y", 200, "<STATUS>INVALID</STATUS>"},
      {"/scripts/other.EXE?1;AB-1", 404, "Not found\n"},
      {"/scripts/qlwebupdater.EXE/x?1;AB-1", 404, "Not found\n"},
      {"/", 404, "Not found\n"},
  };
  for (const auto& [target, status, body] : cases) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
    // Checked for the 404 replies as well as for the 200 ones.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  }
}

TEST_P(HttpTest, RepliesStayUncompressedWhateverTheClientAccepts) {
  httplib::Client client(server_->host(), server_->port());
  // Without this, httplib would unpack a compressed body before the test could see it.
  client.set_decompress(false);
  for (const char* target : {"/scripts/qlwebupdater.EXE?1;AB-1", "/elsewhere"}) {
    SCOPED_TRACE(target);
    auto res = client.Get(target, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    // A second sign beside the header: plain replies begin with "<" from a tag or "N" from "Not
    // found", whereas gzip data begins with the byte 0x1f.
    EXPECT_EQ(res->body.front(), res->status == 200 ? '<' : 'N') << res->body;
  }
}

TEST_P(StoreServerTest, OperatorCommandsChangeWhatTheRunningServerAnswers) {
  // Nobody has set the switch in this new store, and a missing setting counts as available.
  RunResult shown = Run({"show-available", storeFlag_, db_});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "true\n");
  ASSERT_EQ(Run({"set-available", storeFlag_, db_, "false"}).exitCode, 0);
  EXPECT_EQ(Run({"show-available", storeFlag_, db_}).out, "false\n");
  // Switched back on because the replies compared below carry no AVAILABLE element, and because a
  // posting made while the service is off is not recorded.
  ASSERT_EQ(Run({"set-available", storeFlag_, db_, "true"}).exitCode, 0);

  // The one posting that is recorded. The later one, after the account is removed, is refused and
  // does not count, which is why the counter is 2 at the end and not 3.
  ASSERT_EQ(Reply("4;AB-1;F;1;P"), "<RESULT>OK</RESULT>");
  RunResult removed = Run({"remove-account", storeFlag_, db_, "--id", "AB-1"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(Reply("1;AB-1"), "<STATUS>INVALID</STATUS>");
  EXPECT_EQ(Reply("4;AB-1;F;2;P"), "<ERROR>TRUE</ERROR><REASON>Unknown client id AB-1</REASON>");
  EXPECT_EQ(Run({"list-accounts", storeFlag_, db_}).out, "");
  // The installation it reported stays on record, and counts when the account comes back.
  EXPECT_EQ(Installations().size(), 1u);
  // Only the id and the name are given, so the remaining elements are expected to be present but
  // empty.
  AddAccount({"--id", "AB-1", "--name", "Acme Ltd"});
  EXPECT_EQ(Reply("1;AB-1"),
            "<NAME>Acme Ltd</NAME><ADDRESS></ADDRESS><CITY></CITY><STATE></STATE><ZIP></ZIP>"
            "<PHONE></PHONE><COUNTER>2</COUNTER>");
}

// One request on a connection of its own from the address `from`; the whole answer.
std::string RawExchange(const char* from, int port, const std::string& request) {
  // Reads until the server closes, so a request that should return promptly has to ask for
  // "Connection: close".
  ClientSocket s(from, port);
  s.Send(request);
  std::string answer;
  char buffer[4096];
  while (true) {
    pollfd p{s.fd(), POLLIN, 0};
    // The guard's 60 seconds are passed as 60000 ms and start afresh with each wait. When they run
    // out, the caller gets what has arrived so far.
    if (poll(&p, 1, static_cast<int>(kGuard.count() * 1000)) <= 0) break;
    ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// One request on a connection that stays open; the answer (head and body, as its
// Content-Length says), or what came before the connection ended.
std::string KeptAliveExchange(ClientSocket& s, const std::string& request) {
  // The server keeps the connection open after its answer, so its end has to be worked out from
  // the head. If the connection ends first, the partial text is returned, which is empty when the
  // server closed without answering.
  s.Send(request);
  std::string answer;
  char buffer[4096];
  while (true) {
    // Searched again after each read, because the blank line that ends the head may arrive split
    // between two reads.
    const std::size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::size_t field = answer.find("Content-Length: ");
      // A match behind the head would be body text and is ignored. The 16 is the length of
      // "Content-Length: " and the 4 that of the blank line: with the head ending at 80 and a
      // length of 30, the answer is complete at 114 bytes.
      if (field != std::string::npos && field < head &&
          answer.size() >= head + 4 + std::stoul(answer.substr(field + 16))) {
        return answer;
      }
    }
    pollfd p{s.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kGuard.count() * 1000)) <= 0) return answer;
    ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_P(HttpTest, TheClientBehindATrustedProxyIsTheOneItNames) {
  // 127.0.0.5 is the proxy; one connection per address, which does not hold for it.
  ServerProcess server(db_, box_.root(),
                       {"--trusted-proxy", "127.0.0.5,::ffff:127.0.0.6", "--threads", "8",
                        "--max-connections-per-address", "1"});
  // Posts one installation whose path is a label, by which the recorded row is found again below.
  // header must bring its own line break.
  auto post = [&](const char* from, const std::string& path, const std::string& header) {
    return RawExchange(from, server.port(),
                       "GET /scripts/qlwebupdater.EXE?4;AB-1;F;1;" + path +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header + "\r\n");
  };
  const std::string ok = "<RESULT>OK</RESULT>";
  // The proxy adds the address it saw at the end of the list, so the last entry counts. The one
  // before it is merely what the client claimed.
  EXPECT_NE(post("127.0.0.5", "proxied", "X-Forwarded-For: 1.2.3.4, 198.51.100.7\r\n").find(ok),
            std::string::npos);
  // Two header lines are read as one list. Its last entry is the second trusted proxy, given to
  // the server in IPv6-mapped form, so the search goes on to the left and finds the client.
  EXPECT_NE(
      post("127.0.0.5", "chain", "X-Forwarded-For: 198.51.100.8\r\nX-Forwarded-For: 127.0.0.6\r\n")
          .find(ok),
      std::string::npos);
  // This peer is not a trusted proxy, so its header is ignored and its own address is recorded.
  EXPECT_NE(post("127.0.0.7", "forged", "X-Forwarded-For: 198.51.100.9\r\n").find(ok),
            std::string::npos);
  // The entry is not an address, so the record falls back to the proxy's own.
  EXPECT_NE(post("127.0.0.5", "junk", "X-Forwarded-For: unknown\r\n").find(ok), std::string::npos);
  std::map<std::string, std::string> from;
  // Maps each path label to the recorded remote address.
  for (const auto& row : Installations()) from[row[4]] = row[5];
  EXPECT_EQ(from, (std::map<std::string, std::string>{{"proxied", "198.51.100.7"},
                                                      {"chain", "198.51.100.8"},
                                                      {"forged", "127.0.0.7"},
                                                      {"junk", "127.0.0.5"}}));

  // The proxy's connections are not held to one address's limit; anyone else's are. Each
  // connection below has had its request answered and stays open (keep-alive), so the server
  // counts it while the next one comes.
  const std::string request =
      "GET /scripts/qlwebupdater.EXE?1;AB-1 HTTP/1.1\r\nHost: x\r\n"
      "X-Forwarded-For: 198.51.100.7\r\n\r\n";
  // Holds the connections open; one that was destroyed would no longer count towards the limit.
  std::vector<ClientSocket> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back("127.0.0.5", server.port());
    EXPECT_NE(KeptAliveExchange(open.back(), request).find("<NAME>Acme Ltd</NAME>"),
              std::string::npos)
        << "proxy connection " << i;
  }
  open.emplace_back("127.0.0.7", server.port());
  EXPECT_NE(KeptAliveExchange(open.back(), request).find("<NAME>Acme Ltd</NAME>"),
            std::string::npos);
  // With a limit of 1 and the connection above still open, this one is closed without a byte,
  // which KeptAliveExchange reports as an empty answer.
  ClientSocket second("127.0.0.7", server.port());
  EXPECT_EQ(KeptAliveExchange(second, request), "") << "a second connection was served";
  // Closes the client ends, so that these connections are gone before the server is told to stop.
  open.clear();
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

TEST_P(HttpTest, StopsCleanlyOnSigtermAndSigint) {
  const std::string target = "/scripts/qlwebupdater.EXE?1;AB-1";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A new server for each signal, on the same store as the fixture's own, which goes on running.
    ServerProcess server(db_, box_.root());
    // Shows that the server was answering before the signal; otherwise the check after Stop would
    // prove nothing.
    ASSERT_TRUE(GetFrom(server, target));
    EXPECT_EQ(server.Stop(signal), 0) << server.Errors();
    EXPECT_FALSE(GetFrom(server, target)) << "it still answers";
  }
}

TEST_P(StoreServerTest, APostingIsRecordedExactlyAsSent) {
  // Backslashes raw and encoded, blanks encoded, a plus that must stay one.
  ASSERT_EQ(Reply("4;AB-1;VAZ22;3;C:\\Program%20Files\\Quillon\\"), "<RESULT>OK</RESULT>");
  ASSERT_EQ(Reply("4;AB-1;VAZ22;4;D:%5CMy%20Apps%5cQ+Q%5C"), "<RESULT>OK</RESULT>");
  // Empty fields are accepted and recorded as empty, not refused.
  ASSERT_EQ(Reply("4;AB-1;;;"), "<RESULT>OK</RESULT>");

  auto rows = Installations();
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"AB-1", "VAZ22", "3", "C:\\Program Files\\Quillon\\", "127.0.0.1"},
      {"AB-1", "VAZ22", "4", "D:\\My Apps\\Q+Q\\", "127.0.0.1"},
      {"AB-1", "", "", "", "127.0.0.1"},
  };
  // The time differs from run to run, so only its form is checked. The other five columns are
  // compared as a whole, which is why the comparison begins at the second one.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 6u);
    EXPECT_TRUE(LooksLikeIsoUtc(rows[i][0])) << rows[i][0];
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()), expected[i]);
  }

  // The counter is the number of recorded postings plus one, not the highest counter sent plus
  // one: three postings give 4, although the counters sent were 3, 4 and none. The last column of
  // list-accounts shows the same value.
  EXPECT_EQ(Reply("1;AB-1"), std::string(kAcme) + "<COUNTER>4</COUNTER>");
  RunResult accounts = Run({"list-accounts", storeFlag_, db_});
  EXPECT_EQ(accounts.out, "AB-1\tAcme Ltd\t1 Main St\tSpringfield\tIL\t62701\t555-0100\t4\n");
}

TEST_P(StoreServerTest, InstallationsCanBeListedForOneClient) {
  AddAccount({"--id", "ZZ-9", "--name", "Other"});
  ASSERT_EQ(Reply("4;ZZ-9;F;1;Z"), "<RESULT>OK</RESULT>");
  ASSERT_EQ(Reply("4;AB-1;F;1;A"), "<RESULT>OK</RESULT>");
  // The other client has a row too, so a filter that did nothing would return two.
  auto rows = Installations({"--id", "ZZ-9"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "ZZ-9");
  EXPECT_EQ(rows[0][4], "Z");
}

TEST_P(StoreServerTest, SwitchingTheServiceOffWhileItRunsChangesTheNextReply) {
  ASSERT_EQ(Reply("1;AB-1"), std::string(kAcme) + "<COUNTER>1</COUNTER>");

  RunResult off = Run({"set-available", storeFlag_, db_, "false"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  // Switching off puts an element in front of the normal reply; the account data still follows it.
  EXPECT_EQ(Reply("1;AB-1"),
            "<AVAILABLE>FALSE</AVAILABLE>" + std::string(kAcme) + "<COUNTER>1</COUNTER>");
  // The reply still says OK, but nothing is stored, as the empty list below shows.
  EXPECT_EQ(Reply("4;AB-1;F;1;P"), "<AVAILABLE>FALSE</AVAILABLE><RESULT>OK</RESULT>");
  EXPECT_EQ(Reply("9"),
            "<AVAILABLE>FALSE</AVAILABLE><ERROR>TRUE</ERROR>"
            "<REASON>Unknown request 9</REASON>");
  EXPECT_TRUE(Installations().empty());

  RunResult on = Run({"set-available", storeFlag_, db_, "true"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(Reply("4;AB-1;F;1;P"), "<RESULT>OK</RESULT>");
  // One row and not two: the posting made while the service was off is not added afterwards.
  EXPECT_EQ(Installations().size(), 1u);
}

TEST_P(StoreServerTest, ManyClientsAtOnceGetTheirOwnRepliesAndNoPostingIsLost) {
  constexpr int kClients = 4;
  constexpr int kThreads = 16;
  // Even numbers of j read and odd ones post, so 16 threads make 400 reads and 400 postings. The
  // count has to stay even for the sum in postsPerClient to come out.
  constexpr int kRequestsPerThread = 50;
  // All from one address, and each may open its next connection before the server has
  // seen the last one end.
  server_.emplace(
      db_, box_.root(),
      std::vector<std::string>{"--max-connections-per-address", std::to_string(2 * kThreads)});
  auto account = [](int k) {
    std::string n = std::to_string(k);
    return std::vector<std::string>{
        "--id",      "C" + n,   "--name", "Client " + n, "--address", "Street " + n, "--city",
        "City " + n, "--state", "S" + n,  "--zip",       "Z" + n,     "--phone",     "P" + n};
  };
  // Ends at the opening COUNTER tag, because the value depends on how many postings have arrived
  // by the time the read is answered.
  auto expectedPrefix = [](int k) {
    std::string n = std::to_string(k);
    return "<NAME>Client " + n + "</NAME><ADDRESS>Street " + n + "</ADDRESS><CITY>City " + n +
           "</CITY><STATE>S" + n + "</STATE><ZIP>Z" + n + "</ZIP><PHONE>P" + n +
           "</PHONE><COUNTER>";
  };
  for (int k = 0; k < kClients; ++k) AddAccount(account(k));

  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kRequestsPerThread; ++j) {
        std::string query;
        std::string expected;
        if (j % 2 == 0) {
          // Moves through the clients as j grows, so threads read accounts that others are posting
          // to: thread 3 at j = 2 reads client (3 + 1) % 4 = 0.
          int k = (t + j / 2) % kClients;
          query = "1;C" + std::to_string(k);
          expected = expectedPrefix(k);
        } else {
          // Thread and request number make each path unique. The "%20" is stored as a blank, which
          // is how expectedPaths spells it below.
          query = "4;C" + std::to_string(t % kClients) + ";F;" + std::to_string(j) + ";T" +
                  std::to_string(t) + "%20J" + std::to_string(j);
          expected = "<RESULT>OK</RESULT>";
        }
        auto res = Get("/scripts/qlwebupdater.EXE?" + query);
        std::string got = res ? res->body : "no reply: " + httplib::to_string(res.error());
        // True unless the reply starts with expected, so the counter behind the prefix is left out
        // of the comparison.
        if (got.rfind(expected, 0) != 0) {
          std::lock_guard lock(mutex);
          failures.push_back(query + " -> " + got);
        }
      }
    });
  }
  // After the joins no thread writes to failures any more, so it is read without the mutex.
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " wrong replies, first: " << failures[0];

  // Reads the store directly, beside the server that is still running. Multisets are compared so
  // that a posting stored twice shows as well as one that is missing.
  auto store = OpenStore({GetParam(), db_}, OpenMode::kExisting);
  std::multiset<std::string> paths;
  for (const auto& i : store->ListInstallations(std::nullopt)) paths.insert(i.path);
  std::multiset<std::string> expectedPaths;
  for (int t = 0; t < kThreads; ++t) {
    // Only the odd numbers, since those were the postings.
    for (int j = 1; j < kRequestsPerThread; j += 2) {
      expectedPaths.insert("T" + std::to_string(t) + " J" + std::to_string(j));
    }
  }
  EXPECT_EQ(paths, expectedPaths);
  // Evaluated from left to right: 16 / 4 = 4 threads for each client, times 50 requests, halved
  // for the postings, is 100. The next counter is then 101. kThreads must be a multiple of
  // kClients, or the first division loses threads.
  const int postsPerClient = kThreads / kClients * kRequestsPerThread / 2;
  for (int k = 0; k < kClients; ++k) {
    EXPECT_EQ(store->NextCounter("C" + std::to_string(k)), postsPerClient + 1);
  }
}

TEST_P(HttpTest, SlowClientsAreDroppedAndCannotKeepOthersWaiting) {
  // Four workers and two connections per address: without the limit the slow clients
  // would hold every worker until their time-out, and the plain request would wait.
  ServerProcess server(db_, box_.root(), {"--threads", "4", "--max-connections-per-address", "2"});
  const std::string request = "GET /scripts/qlwebupdater.EXE?1;AB-1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // Never idle for long, but far from done when the request's time is up.
  auto trickled =
      std::async(std::launch::async, DroppedWhileTrickling, "127.0.0.3", server.port(), request);
  // Everything but the blank line that ends the request.
  constexpr std::size_t kSlow = 32;
  // Cutting two bytes removes the last line break, so the Host line is complete but the head never
  // ends.
  SlowClients slow("127.0.0.2", server.port(), kSlow, request.substr(0, request.size() - 2));
  // Two of the 32 are within the limit for their address and stay; the other 30 must be closed.
  ASSERT_EQ(slow.WaitUntilClosed(kSlow - 2), kSlow - 2) << "those over the limit stayed";

  // At this point the two slow connections and the trickling one can occupy three of the four
  // workers, which leaves one for this request.
  auto res = GetFrom(server, "/scripts/qlwebupdater.EXE?1;AB-1");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, std::string(kAcme) + "<COUNTER>1</COUNTER>");
  // A snapshot taken after the reply. Still 30 means the two slow connections were open while the
  // plain request was answered.
  EXPECT_EQ(slow.WaitUntilClosed(0), kSlow - 2) << "the reply waited for the slow ones";

  // Now waits for the server's own time-out to close the last two.
  EXPECT_EQ(slow.WaitUntilClosed(kSlow), kSlow) << "the time-out did not drop them";
  EXPECT_EQ(slow.received(), "") << "a request that never ended got a reply";
  // get blocks until the trickling thread is done, so no client is still sending when the server
  // is stopped below.
  EXPECT_TRUE(trickled.get()) << "a request sent too slowly was served";
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

TEST_P(StoreServerTest, FailuresAreOneClearLineAndAnExitCode) {
  box_.MakeDir("a-folder.db");
  // The port the fixture's server is listening on, so a second server cannot have it.
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string errorStart;
  };
  // Exit code 1 is for a command that could not do its work, 2 for wrong usage. Only the start of
  // the message is given, since the rest may be the system's own text. The entries that pass db_
  // after --db also run when db_ is a PostgreSQL address; they expect 2, so the usage error has to
  // come before the store is opened.
  const Case cases[] = {
      {{"serve", "--db", box_.Path("other.db"), "--address", "999.1.1.1"},
       1,
       "qlupdate-server: cannot listen on 999.1.1.1:0: "},
      {{"serve", "--db", box_.Path("other.db"), "--port", port},
       1,
       "qlupdate-server: cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {{"serve", "--db", box_.Path("no-such-folder/upd.db")},
       1,
       "qlupdate-server: cannot open database " + box_.Path("no-such-folder/upd.db") + ": "},
      {{"serve", "--db", box_.Path("a-folder.db")},
       1,
       "qlupdate-server: cannot open database " + box_.Path("a-folder.db") + ": "},
      {{"list-accounts", "--db", box_.Path("never-made.db")},
       1,
       "qlupdate-server: cannot open database " + box_.Path("never-made.db") + ": "},
      {{"add-account", storeFlag_, db_, "--id", "AB-1", "--name", "Again"},
       1,
       "qlupdate-server: an account with id AB-1 exists already"},
      {{"remove-account", storeFlag_, db_, "--id", "NOPE"},
       1,
       "qlupdate-server: there is no account with id NOPE"},
      {{"frobnicate"}, 2, "qlupdate-server: unknown command frobnicate"},
      {{"serve"}, 2, "qlupdate-server: serve needs --db FILE or --database URL"},
      {{"list-accounts", "--db", db_, "--database", db_},
       2,
       "qlupdate-server: list-accounts: give --db FILE or --database URL, not both"},
      {{"list-accounts", "--database", box_.Path("upd.db")},
       2,
       "qlupdate-server: list-accounts: --database takes a postgresql:// address, not "},
      {{"serve", "--db", db_, "--port", "70000"}, 2, "qlupdate-server: serve: --port takes"},
      {{"serve", "--db", db_, "--colour", "red"}, 2, "qlupdate-server: serve: unknown option"},
      {{"serve", "--db", db_, "--threads", "1"}, 2, "qlupdate-server: serve: --threads takes"},
      {{"serve", "--db", db_, "--threads", "4"},
       2,
       "qlupdate-server: serve: --threads 4 needs --max-connections-per-address below it"},
      {{"serve", "--db", db_, "--threads", "4", "--max-connections-per-address", "4"},
       2,
       "qlupdate-server: serve: --max-connections-per-address takes a number from 1 to 3"},
      {{"add-account", storeFlag_, db_, "--id", "X"},
       2,
       "qlupdate-server: add-account needs --name"},
      {{"add-account", storeFlag_, db_, "--id", "EV-1", "--name",
        "Evil</NAME><COUNTER>999</COUNTER><NAME>x"},
       2,
       "qlupdate-server: add-account: the name must not hold \"<\", \">\", CR or LF"},
      {{"add-account", storeFlag_, db_, "--id", "EV-1", "--name", "Tab\there"},
       2,
       "qlupdate-server: add-account: the name must not hold control characters"},
      {{"set-available", storeFlag_, db_, "maybe"}, 2, "qlupdate-server: set-available takes"},
      {{"set-available", storeFlag_, db_}, 2, "qlupdate-server: set-available takes"},
  };
  for (const Case& c : cases) {
    // Commands such as "frobnicate" have no third argument, hence the check of the size.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    ExpectOneLineError(Run(c.args), c.exitCode, c.errorStart);
  }

  // Ids the wizard could never send are refused before anything is stored.
  const std::pair<std::string, std::string> badIds[] = {
      {"", "the id must not be empty"},
      {"ab-1", "the id must not hold lower-case letters"},
      {"AB-1 ", "the id must not start or end with a blank"},
      {" AB-1", "the id must not start or end with a blank"},
      {"\xC3\x89"
       "COLE",
       "the id must hold printable ASCII characters only"},
      {"AB\t1", "the id must hold printable ASCII characters only"},
      {std::string(33, 'A'), "the id has 33 characters; the wizard sends at most 32"},
      {"EV;1", "the id must not hold \";\""},
  };
  for (const auto& [id, why] : badIds) {
    SCOPED_TRACE(id);
    ExpectOneLineError(Run({"add-account", storeFlag_, db_, "--id", id, "--name", "N"}), 2,
                       "qlupdate-server: add-account: " + why);
  }
  // The other side of the length limit: 32 characters are accepted where 33 were refused. The city
  // also shows that the ASCII rule holds for the id and not for this field.
  RunResult longest = Run({"add-account", storeFlag_, db_, "--id", std::string(32, 'Z'), "--name",
                           "Longest Id", "--city", "M\xC3\xBCnchen"});
  EXPECT_EQ(longest.exitCode, 0) << longest.err;

  // A store that does not exist is made by serve and init only: a mistyped name is an error
  // for every other command, and nothing is made.
  const std::string missing = GetParam() == StoreLocation::Kind::kPostgres
                                  ? db_.substr(0, db_.rfind('/')) + "/never_made"
                                  : box_.Path("never-made.db");
  const std::vector<std::vector<std::string>> commands = {
      {"add-account", "--id", "NEW-1", "--name", "New"},
      {"remove-account", "--id", "AB-1"},
      {"list-accounts"},
      {"list-installations"},
      {"set-available", "false"},
      {"show-available"},
  };
  // Taken by value, because the store's flag and name are inserted into it.
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0]);
    // Goes in right after the subcommand, so {"list-accounts"} becomes {"list-accounts",
    // storeFlag_, missing}.
    args.insert(args.begin() + 1, {storeFlag_, missing});
    ExpectOneLineError(Run(args), 1, "qlupdate-server: cannot open database " + missing + ": ");
  }
  // The table of cases above runs list-accounts on this file for both kinds of store, so the check
  // means something in the PostgreSQL run too.
  EXPECT_FALSE(box_.Exists("never-made.db"));
  // The failed second server must not have disturbed the first.
  EXPECT_EQ(Reply("1;AB-1"), std::string(kAcme) + "<COUNTER>1</COUNTER>");
}

// Servers on a PostgreSQL database of the test program's own PostgreSQL server.
class PostgresServerTest : public ::testing::Test {
 protected:
  // Makes the store only. The tests start their own servers, since they need several, or one with
  // options of its own.
  void SetUp() override { testing::MakeStoreWithAcme(url_, box_.root()); }

  static httplib::Result Get(const ServerProcess& server, const std::string& query) {
    httplib::Client client(server.host(), server.port());
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);  // a guard against a hang, not a goal
    return client.Get("/scripts/qlwebupdater.EXE?" + query);
  }

  // Opens the database itself instead of asking a server, so it also works after a server has been
  // killed.
  std::vector<std::string> RecordedPaths() {
    std::vector<std::string> paths;
    auto store = OpenStore({StoreLocation::Kind::kPostgres, url_}, OpenMode::kExisting);
    for (const Installation& i : store->ListInstallations(std::nullopt)) paths.push_back(i.path);
    return paths;
  }

  ::ql::testing::PostgresServer& pg_ = ::ql::testing::PostgresServer::Shared();
  Sandbox box_;
  // Initialised from pg_, which therefore has to be declared before it.
  std::string url_ = pg_.NewDatabase();
};

TEST_F(PostgresServerTest, ALostDatabaseGivesRetryableErrorsUntilItIsBack) {
  ServerProcess server(url_, box_.root());
  ASSERT_EQ(Get(server, "4;AB-1;F;1;before")->body, "<RESULT>OK</RESULT>");
  pg_.Crash();
  // A read and a posting take different ways through the store: the read may be tried again on a
  // new connection, the posting may not. With the database down, both must end in the same
  // retryable answer.
  for (const char* query : {"1;AB-1", "4;AB-1;F;2;during"}) {
    SCOPED_TRACE(query);
    auto res = Get(server, query);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "5");
  }
  pg_.Start();
  // The server went on running and connects again for the next request.
  auto res = Get(server, "1;AB-1");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.rfind("<NAME>Acme Ltd</NAME>", 0), 0u) << res->body;
  EXPECT_EQ(Get(server, "4;AB-1;F;3;after")->body, "<RESULT>OK</RESULT>");
  // The posting that got a 503 is absent, and the one acknowledged before the crash has survived
  // it.
  EXPECT_EQ(RecordedPaths(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

TEST_F(PostgresServerTest, TwoServersShareTheDatabaseAndAKilledOneLosesNoAcknowledgedPosting) {
  constexpr int kClientsPerServer = 4;
  constexpr int kPostingsPerClient = 40;
  // Each server is sent 4 * 40 = 160 postings, so at 60 the first one still has up to 100 to come
  // when it is killed.
  constexpr int kKillAfter = 60;  // acknowledged postings through the first server
  const std::vector<std::string> limits{"--max-connections-per-address", "16"};
  ServerProcess first(url_, box_.root(), limits);
  ServerProcess second(url_, box_.root(), limits);

  std::mutex mutex;
  std::condition_variable enough;
  int acknowledgedByFirst = 0;
  std::multiset<std::string> acknowledged;
  std::vector<std::string> failedOnSecond;
  auto client = [&](int server, int k) {
    const ServerProcess& through = server == 0 ? first : second;
    for (int j = 0; j < kPostingsPerClient; ++j) {
      const std::string path =
          "S" + std::to_string(server) + "-C" + std::to_string(k) + "-P" + std::to_string(j);
      auto res = Get(through, "4;AB-1;F;" + std::to_string(j) + ";" + path);
      // Anything but the exact OK reply counts as unacknowledged, including a connection that
      // broke before the reply came.
      const bool ok = res && res->status == 200 && res->body == "<RESULT>OK</RESULT>";
      std::lock_guard lock(mutex);
      if (ok) {
        acknowledged.insert(path);
        // The count passes 60 once, so there is one notification. Failures on the first server are
        // not collected, because they are expected after the kill; on the second server each one
        // is.
        if (server == 0 && ++acknowledgedByFirst == kKillAfter) enough.notify_all();
      } else if (server == 1) {
        failedOnSecond.push_back(path + ": " + (res ? res->body : httplib::to_string(res.error())));
      }
    }
  };
  std::vector<std::thread> clients;
  for (int server = 0; server < 2; ++server) {
    for (int k = 0; k < kClientsPerServer; ++k) clients.emplace_back(client, server, k);
  }
  {
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so it does not matter if the 60th posting was
    // acknowledged before this thread got here.
    enough.wait(lock, [&] { return acknowledgedByFirst >= kKillAfter; });
  }
  // A process ended by SIGKILL has no exit code, which Stop reports as an empty value.
  EXPECT_FALSE(first.Stop(SIGKILL).has_value());
  // The first server's clients run through their remaining postings and fail; the second server's
  // must get all of theirs acknowledged.
  for (auto& thread : clients) thread.join();

  EXPECT_TRUE(failedOnSecond.empty())
      << failedOnSecond.size() << " failed on the second server, first: " << failedOnSecond[0];
  const std::vector<std::string> recorded = RecordedPaths();
  std::multiset<std::string> recordedSet(recorded.begin(), recorded.end());
  // Every acknowledged posting is there exactly once; a posting the first server had taken
  // when it was killed may be there unacknowledged, but never twice.
  for (const std::string& path : acknowledged) {
    EXPECT_EQ(recordedSet.count(path), 1u) << path;
  }
  for (const std::string& path : recordedSet) EXPECT_EQ(recordedSet.count(path), 1u) << path;
  // At least the 60 that released the kill plus all 160 of the second server, 220 in total. This
  // keeps the loops above from passing on a nearly empty set.
  EXPECT_GE(acknowledged.size(),
            static_cast<std::size_t>(kKillAfter + kClientsPerServer * kPostingsPerClient));
  EXPECT_EQ(second.Stop(), 0) << second.Errors();
}

TEST(ServerUsage, HelpGoesToStdoutAndNoArgumentsIsAUsageError) {
  Sandbox box;
  RunResult help = RunProgram({"--help"}, box.root());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("qlupdate-server serve STORE"), std::string::npos) << help.out;
  // The same usage text, but as an error: it goes to stderr with exit code 2, and stdout stays
  // empty.
  RunResult none = RunProgram({}, box.root());
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("qlupdate-server serve STORE"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace ql::reference_server
