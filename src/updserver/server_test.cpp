// The real qlupdate-server program on a loopback port, driven over HTTP and through its
// subcommands.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/sandbox.h"
#include "updserver/account_store.h"
#include "updserver/server_process.h"

namespace ql::updserver {
namespace {

using ::ql::testing::Sandbox;
using testing::RunProgram;
using testing::RunResult;
using testing::ServerProcess;

// The newline that ends the text adds no empty last line, so empty output gives an empty list.
// Tests rely on this to see that nothing was recorded.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept, also at the end of the line: "a<tab><tab>b" gives three fields. A posting
// with blank arguments therefore still shows its full number of columns.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    // On the last field tab is npos; the length is then larger than what is left and substr stops
    // at the end of the line. The return below must come before start is moved on, since npos + 1
    // wraps to 0 and the scan would begin again.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// "2024-05-01T09:30:00Z", any digits.
bool LooksLikeIsoUtc(const std::string& text) {
  // A d stands for one digit; the other characters must match as they are. Ranges are not checked,
  // so month 99 passes. The cast below is needed because isdigit is undefined for negative char
  // values.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                              : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// A database with client AB-1 made through the program's own subcommand, and the server
// serving it.
class ServerTest : public ::testing::Test {
 protected:
  // The account goes in before the server starts. ServerProcess returns once the program has said
  // where it listens, so a test can send requests at once.
  void SetUp() override {
    AddAccount({"--id", "AB-1", "--name", "Acme Ltd", "--address", "1 Main St", "--city",
                "Springfield", "--state", "IL", "--zip", "62701", "--phone", "555-0100"});
    server_.emplace(db_, box_.root());
  }

  void AddAccount(std::vector<std::string> options) {
    std::vector<std::string> args{"add-account", "--db", db_};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = Run(args);
    // ASSERT_EQ leaves only this helper, not the test that called it: the failure is recorded and
    // the caller carries on.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  RunResult Run(const std::vector<std::string>& args) { return RunProgram(args, box_.root()); }

  // The target goes out byte for byte, as the wizard sends it.
  static httplib::Result GetFrom(const ServerProcess& server, const std::string& target) {
    // A new client for each call means that threads calling this at the same time share no
    // connection.
    httplib::Client client(server.host(), server.port());
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);  // a guard against a hang, not a goal
    return client.Get(target);
  }
  httplib::Result Get(const std::string& target) { return GetFrom(*server_, target); }

  // Returns a value, so it cannot use ASSERT. A failed exchange comes back as text starting "no
  // reply: ", which then shows up in the caller's comparison, and a status other than 200 is
  // recorded while the body is still returned.
  std::string Reply(const std::string& query) {
    auto res = Get("/scripts/qlwebupdater.EXE?" + query);
    if (!res) return "no reply: " + httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << query;
    return res->body;
  }

  // The columns are the time, the client id, the three posted arguments and the sender's address.
  // Arguments in extra go to the subcommand, for instance --id to list one client.
  std::vector<std::vector<std::string>> Installations(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"list-installations", "--db", db_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : Lines(r.out)) rows.push_back(Fields(line));
    return rows;
  }

  // The order of these members matters: db_ is built from box_, and destruction runs backwards, so
  // the server is stopped before its folder goes. The server is optional because it may start only
  // once SetUp has made the database.
  Sandbox box_;
  std::string db_ = box_.Path("upd.db");
  std::optional<ServerProcess> server_;
};

// Must agree with the account made in SetUp. The counter is left out because it changes with
// postings; tests append the one they expect.
constexpr const char* kAcme =
    "<NAME>Acme Ltd</NAME><ADDRESS>1 Main St</ADDRESS><CITY>Springfield</CITY>"
    "<STATE>IL</STATE><ZIP>62701</ZIP><PHONE>555-0100</PHONE>";

TEST_F(ServerTest, ThePathMatchesInAnyLetterCaseAndNothingElseIsServed) {
  const std::string acme = std::string(kAcme) + "<COUNTER>1</COUNTER>";
  // Three lookups in a row all expect counter 1, so looking an account up must not raise it. In
  // the case with &x=y the extra text is not dropped as a separate parameter, so the account is
  // not found.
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
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  }
}

TEST_F(ServerTest, RepliesStayUncompressedWhateverTheClientAccepts) {
  httplib::Client client(server_->host(), server_->port());
  // Keeps the client from unpacking the body, so that the checks below see what was really sent.
  client.set_decompress(false);
  for (const char* target : {"/scripts/qlwebupdater.EXE?1;AB-1", "/elsewhere"}) {
    SCOPED_TRACE(target);
    auto res = client.Get(target, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    // A tagged reply begins with < and the 404 text with N; a compressed body would begin with
    // neither.
    EXPECT_EQ(res->body.front(), res->status == 200 ? '<' : 'N') << res->body;
  }
}

TEST_F(ServerTest, StopsCleanlyOnSigtermAndSigint) {
  const std::string target = "/scripts/qlwebupdater.EXE?1;AB-1";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A second server on the same database as the fixture's, which keeps running. Both use port 0,
    // so they do not compete for a port.
    ServerProcess server(db_, box_.root());
    ASSERT_TRUE(GetFrom(server, target));
    // Exit code 0 means that the program caught the signal and ended by itself; ended by the
    // signal, it would give nullopt.
    EXPECT_EQ(server.Stop(signal), 0) << server.Errors();
    EXPECT_FALSE(GetFrom(server, target)) << "it still answers";
  }
}

TEST_F(ServerTest, APostingIsRecordedExactlyAsSent) {
  // Backslashes raw and encoded, blanks encoded, a plus that must stay one.
  ASSERT_EQ(Reply("4;AB-1;VAZ22;3;C:\\Program%20Files\\Quillon\\"), "<RESULT>OK</RESULT>");
  // Hex digits in either case must decode, %5C as well as %5c. The plus must not turn into a
  // blank, as it would in form decoding.
  ASSERT_EQ(Reply("4;AB-1;VAZ22;4;D:%5CMy%20Apps%5cQ+Q%5C"), "<RESULT>OK</RESULT>");
  // Three empty arguments are still a valid posting and make a row of their own.
  ASSERT_EQ(Reply("4;AB-1;;;"), "<RESULT>OK</RESULT>");

  auto rows = Installations();
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"AB-1", "VAZ22", "3", "C:\\Program Files\\Quillon\\", "127.0.0.1"},
      {"AB-1", "VAZ22", "4", "D:\\My Apps\\Q+Q\\", "127.0.0.1"},
      {"AB-1", "", "", "", "127.0.0.1"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Stops the test before the indexing below if a row is short. The time cannot be known in
    // advance, so only its shape is checked and the comparison starts at the second column.
    ASSERT_EQ(rows[i].size(), 6u);
    EXPECT_TRUE(LooksLikeIsoUtc(rows[i][0])) << rows[i][0];
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()), expected[i]);
  }

  // The counter is one more than the client's recorded postings: three postings give 4. The
  // account list must show the same number in its last column.
  EXPECT_EQ(Reply("1;AB-1"), std::string(kAcme) + "<COUNTER>4</COUNTER>");
  RunResult accounts = Run({"list-accounts", "--db", db_});
  EXPECT_EQ(accounts.out, "AB-1\tAcme Ltd\t1 Main St\tSpringfield\tIL\t62701\t555-0100\t4\n");
}

TEST_F(ServerTest, InstallationsCanBeListedForOneClient) {
  // An id and a name are enough for an account that can take postings. The second client's posting
  // below makes sure that the filter has something to leave out.
  AddAccount({"--id", "ZZ-9", "--name", "Other"});
  ASSERT_EQ(Reply("4;ZZ-9;F;1;Z"), "<RESULT>OK</RESULT>");
  ASSERT_EQ(Reply("4;AB-1;F;1;A"), "<RESULT>OK</RESULT>");
  auto rows = Installations({"--id", "ZZ-9"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "ZZ-9");
  EXPECT_EQ(rows[0][4], "Z");
}

TEST_F(ServerTest, SwitchingTheServiceOffWhileItRunsChangesTheNextReply) {
  ASSERT_EQ(Reply("1;AB-1"), std::string(kAcme) + "<COUNTER>1</COUNTER>");

  // A separate process changes the database while the server runs, so the server has to look at
  // the setting again for later requests instead of keeping the value from its start.
  RunResult off = Run({"set-available", "--db", db_, "false"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(Reply("1;AB-1"),
            "<AVAILABLE>FALSE</AVAILABLE>" + std::string(kAcme) + "<COUNTER>1</COUNTER>");
  // While the service is off, a posting is still answered with OK behind the notice but is not
  // recorded; the empty list below proves it.
  EXPECT_EQ(Reply("4;AB-1;F;1;P"), "<AVAILABLE>FALSE</AVAILABLE><RESULT>OK</RESULT>");
  EXPECT_EQ(Reply("9"),
            "<AVAILABLE>FALSE</AVAILABLE><ERROR>TRUE</ERROR>"
            "<REASON>Unknown request 9</REASON>");
  EXPECT_TRUE(Installations().empty());

  RunResult on = Run({"set-available", "--db", db_, "true"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(Reply("4;AB-1;F;1;P"), "<RESULT>OK</RESULT>");
  EXPECT_EQ(Installations().size(), 1u);
}

TEST_F(ServerTest, ManyClientsAtOnceGetTheirOwnRepliesAndNoPostingIsLost) {
  constexpr int kClients = 4;
  constexpr int kThreads = 16;
  constexpr int kRequestsPerThread = 50;
  auto account = [](int k) {
    std::string n = std::to_string(k);
    return std::vector<std::string>{
        "--id",      "C" + n,   "--name", "Client " + n, "--address", "Street " + n, "--city",
        "City " + n, "--state", "S" + n,  "--zip",       "Z" + n,     "--phone",     "P" + n};
  };
  // Ends at the opening COUNTER tag because the number after it depends on how many postings the
  // other threads have already made.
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
    // The thread number is copied because the loop goes on changing t. The rest is captured by
    // reference, which holds because the threads are joined before those variables go.
    threads.emplace_back([&, t] {
      for (int j = 0; j < kRequestsPerThread; ++j) {
        std::string query;
        std::string expected;
        if (j % 2 == 0) {
          // Lookups move through the clients: thread 3 asks for C3, C0, C1 and so on, while other
          // threads ask for different ones. A reply mixed up between connections would carry the
          // wrong name.
          int k = (t + j / 2) % kClients;
          query = "1;C" + std::to_string(k);
          expected = expectedPrefix(k);
        } else {
          // Postings from one thread all go to one client, thread 5 to C1. The path, such as "T5
          // J7" once decoded, is unique to the request, so a lost or repeated posting can be told
          // apart.
          query = "4;C" + std::to_string(t % kClients) + ";F;" + std::to_string(j) + ";T" +
                  std::to_string(t) + "%20J" + std::to_string(j);
          expected = "<RESULT>OK</RESULT>";
        }
        auto res = Get("/scripts/qlwebupdater.EXE?" + query);
        std::string got = res ? res->body : "no reply: " + httplib::to_string(res.error());
        if (got.rfind(expected, 0) != 0) {
          // Guards failures, which the threads share. They only collect here; the verdict comes
          // after the join.
          std::lock_guard lock(mutex);
          failures.push_back(query + " -> " + got);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The streamed part is evaluated only when the check fails, so failures[0] is not read from an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " wrong replies, first: " << failures[0];

  AccountStore store(db_, AccountStore::OpenMode::kExisting);
  // A multiset also shows a posting that was recorded twice, which a set would hide.
  std::multiset<std::string> paths;
  for (const auto& i : store.ListInstallations()) paths.insert(i.path);
  std::multiset<std::string> expectedPaths;
  for (int t = 0; t < kThreads; ++t) {
    // Only odd j were postings: 25 in each thread, 400 altogether.
    for (int j = 1; j < kRequestsPerThread; j += 2) {
      expectedPaths.insert("T" + std::to_string(t) + " J" + std::to_string(j));
    }
  }
  EXPECT_EQ(paths, expectedPaths);
  // 16 / 4 * 50 / 2 = 100 postings for each client, so the next counter is 101.
  const int postsPerClient = kThreads / kClients * kRequestsPerThread / 2;
  for (int k = 0; k < kClients; ++k) {
    EXPECT_EQ(store.NextCounter("C" + std::to_string(k)), postsPerClient + 1);
  }
}

TEST_F(ServerTest, FailuresAreOneClearLineAndAnExitCode) {
  box_.MakeDir("a-folder.db");
  // The fixture's server holds this port, which makes the second bind fail.
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string errorStart;
  };
  // Exit code 1 is for a command that was understood but could not be carried out, 2 for a wrong
  // command line. Only the start of the message is compared, as several cases go on with a reason
  // that is not pinned here.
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
      {{"add-account", "--db", db_, "--id", "AB-1", "--name", "Again"},
       1,
       "qlupdate-server: an account with id AB-1 exists already"},
      {{"frobnicate"}, 2, "qlupdate-server: unknown command frobnicate"},
      {{"serve"}, 2, "qlupdate-server: serve needs --db"},
      {{"serve", "--db", db_, "--port", "70000"}, 2, "qlupdate-server: serve: --port takes"},
      {{"serve", "--db", db_, "--colour", "red"}, 2, "qlupdate-server: serve: unknown option"},
      {{"add-account", "--db", db_, "--id", "X"}, 2, "qlupdate-server: add-account needs --name"},
      {{"set-available", "--db", db_, "maybe"}, 2, "qlupdate-server: set-available takes"},
      {{"set-available", "--db", db_}, 2, "qlupdate-server: set-available takes"},
  };
  for (const Case& c : cases) {
    // Some cases have a single argument, so the third is read only when it is there.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Listing accounts must not create a missing database as a side effect.
  EXPECT_FALSE(box_.Exists("never-made.db"));
  // The failed second server must not have disturbed the first.
  EXPECT_EQ(Reply("1;AB-1"), std::string(kAcme) + "<COUNTER>1</COUNTER>");
}

// The same usage line is looked for on both streams: asked for, it goes to stdout with exit code
// 0; as the answer to an empty command line, it goes to stderr with 2, and stdout stays empty.
TEST(ServerUsage, HelpGoesToStdoutAndNoArgumentsIsAUsageError) {
  Sandbox box;
  RunResult help = RunProgram({"--help"}, box.root());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("qlupdate-server serve --db FILE"), std::string::npos) << help.out;
  RunResult none = RunProgram({}, box.root());
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("qlupdate-server serve --db FILE"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace ql::updserver
