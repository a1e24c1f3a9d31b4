// The lookup and the posting against the real reference update server, directly and
// through a real proxy.
#include <gtest/gtest.h>

#include "formats/ini_files.h"
#include "testing/loopback.h"
#include "testing/server_process.h"
#include "testing/tiny_proxy.h"
#include "testing/workstation.h"
#include "update_client/client_lookup.h"
#include "update_client/program_settings.h"
#include "update_client/server_request.h"

namespace ql {
namespace {

using reference_server::testing::RunProgram;
using reference_server::testing::ServerProcess;
using testing::ProcessEnded;
using testing::Workstation;

// Gives each test a server process of its own, with a fresh database inside the workstation's
// folder. The tests change that database through Operator, also while the server runs, and reach
// the server through the program's own settings and lookup code.
class ReferenceServerTest : public ::testing::Test {
 protected:
  // The database is created before accounts are added to it, and the URL is built last because the
  // port is known only once the server object exists.
  void SetUp() override {
    ws.box.MakeDir("server");
    dbFile = ws.box.Path("server/updates.db");
    db = reference_server::testing::ServerFileName(dbFile);
    Operator({"init", "--db", db});
    Operator({"add-account", "--db", db, "--id", "AB-1", "--name", "Acme Dental", "--address",
              "1 Main St", "--city", "Portland", "--state", "OR", "--zip", "97201", "--phone",
              "503-555-0100"});
    // This account has no zip code, so that a test can check the label that joins state and zip
    // when one of them is missing.
    Operator({"add-account", "--db", db, "--id", "NOZIP", "--name", "No Zip", "--state", "WA"});
    server = std::make_unique<ServerProcess>(dbFile, ws.box.Path("server"));
    url = "http://127.0.0.1:" + std::to_string(server->port());
  }

  // Settings with this [INet] section; the address of the reference server.
  std::unique_ptr<RunContext> NewRun(const std::string& inet = "") {
    ws.WriteProgramSettings("[Service]\r\nUpdateServerUrl=" + url + "\r\n" + inet);
    auto s = ws.NewRun();
    InitProgramSettings(*s);
    return s;
  }

  // Runs one operator command in the server's folder and returns its output. A nonzero exit code
  // fails the test but does not stop it.
  std::string Operator(const std::vector<std::string>& args) {
    auto r = RunProgram(args, ws.box.Path("server"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  std::string Label(Control c) { return ws.ui.texts[c]; }

  // Members are destroyed in reverse order, so the server goes before the Workstation whose folder
  // holds its database.
  Workstation ws;
  std::string dbFile;
  std::string db;  // as the server's arguments name it
  std::unique_ptr<ServerProcess> server;
  std::string url;
  // The count of rejected client ids, passed to each lookup by reference. It is a member so that
  // it carries over from one lookup to the next within a test; each test starts again at 0.
  int invalid = 0;
};

TEST_F(ReferenceServerTest, AnAccountItsCounterAndThePosting) {
  auto run = NewRun();
  ServerConnection link(*ws.inet);
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  ASSERT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kDone);
  EXPECT_EQ(Label(Control::kLblCustomer), "Acme Dental");
  EXPECT_EQ(Label(Control::kLblAddress), "1 Main St");
  EXPECT_EQ(Label(Control::kLblCity), "Portland");
  EXPECT_EQ(Label(Control::kLblStateZip), "OR, 97201");
  EXPECT_EQ(Label(Control::kLblPhone), "503-555-0100");
  // Read from the raw reply of the lookup just made; the next request through the same link
  // replaces it.
  EXPECT_EQ(GetResults(link.ServerReply, "COUNTER"), "1");

  // An installation folder with blanks and a counter reach the server as they are.
  ws.WriteWindowsFile("quillon.ini",
                      "[Quillon For Windows]\r\nProgram Directory=/opt/Quillon Dental/App 2/\r\n");
  EXPECT_EQ(Post_FullPath_Quillon(*run, link, "1"), ServerStatus::kDone);
  // An empty counter is accepted as well and shows up below as two tabs with nothing between them.
  EXPECT_EQ(Post_FullPath_Quillon(*run, link, ""), ServerStatus::kDone);
  const std::string rows = Operator({"list-installations", "--db", db});
  EXPECT_NE(rows.find("\tAB-1\tVAZ22\t1\t/opt/Quillon Dental/App 2/\t"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\tAB-1\tVAZ22\t\t/opt/Quillon Dental/App 2/\t"), std::string::npos) << rows;
  ASSERT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kDone);
  // The counter was 1 at the first lookup, and the two postings since then bring it to 3.
  EXPECT_EQ(GetResults(link.ServerReply, "COUNTER"), "3");

  ws.ui.texts[Control::kTxtClientID] = "NOZIP";
  ASSERT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kDone);
  EXPECT_EQ(Label(Control::kLblStateZip), "WA");
  EXPECT_TRUE(ws.ui.messages.empty());
}

TEST_F(ReferenceServerTest, InvalidIdsUpToTheFifth) {
  auto run = NewRun();
  ServerConnection link(*ws.inet);
  // "ab-1" differs from the account only in case and must not match. The semicolon in "AB-1;x"
  // separates arguments in a request, so it is sent as %3B and the server sees one unknown id
  // instead of AB-1 and an extra argument.
  for (const char* id : {"NOPE-1", "ab-1", "AB-1;x", "NOPE-4"}) {
    ws.ui.texts[Control::kTxtClientID] = id;
    EXPECT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kNotDone) << id;
  }
  EXPECT_EQ(invalid, 4);
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  // A valid id in between does not reset the count: it stays at 4, so the next wrong id is the
  // fifth and ends the program.
  EXPECT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kDone);
  ws.ui.texts[Control::kTxtClientID] = "NOPE-5";
  EXPECT_THROW((void)Get_ClientID_Info(*run, link, invalid), ProcessEnded);
  EXPECT_EQ(ws.ui.messages.size(), 5u);
  for (const auto& m : ws.ui.messages) EXPECT_EQ(m.title, "Validating client id");
}

TEST_F(ReferenceServerTest, AServiceSwitchedOffIsNotAvailable) {
  auto run = NewRun();
  ServerConnection link(*ws.inet);
  // Switched off while the server is already running; the next request must notice it.
  Operator({"set-available", "--db", db, "false"});
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  EXPECT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kUnavailable);
  EXPECT_EQ(Post_FullPath_Quillon(*run, link, "1"), ServerStatus::kUnavailable);
  ASSERT_EQ(ws.ui.messages.size(), 2u);
  EXPECT_EQ(ws.ui.messages[0].title, "Service Not Available");
  // The refused posting must leave no row behind.
  EXPECT_EQ(Operator({"list-installations", "--db", db}), "");
}

TEST_F(ReferenceServerTest, ANamedProxyCarriesTheRequest) {
  testing::TinyProxy proxy(ws.box.Path("proxy"));
  auto run = NewRun("[INet]\r\nAccessType=ICNAMEDPROXY\r\nProxyHTTP=" + proxy.Address() + "\r\n");
  ServerConnection link(*ws.inet);
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  ASSERT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kDone);
  EXPECT_EQ(Label(Control::kLblCustomer), "Acme Dental");
  // The lookup would also succeed over a direct connection, so only the proxy's log proves that
  // the request went through it.
  EXPECT_NE(proxy.Log().find("127.0.0.1:" + std::to_string(server->port())), std::string::npos)
      << proxy.Log();
}

TEST_F(ReferenceServerTest, DirectIgnoresTheWorkstationsProxyAndDefaultFollowsIt) {
  // Nothing listens on this port, so a request that goes through the workstation's proxy fails.
  // That makes success in the first block and failure in the second tell which way was taken.
  ws.UseWorkstationProxy("127.0.0.1:" + std::to_string(testing::loopback::UnusedPort()));
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  {
    auto run = NewRun("[INet]\r\nAccessType=ICDIRECT\r\n");
    ServerConnection link(*ws.inet);
    EXPECT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kDone);
  }
  {
    auto inet = MakeHttpClient(std::chrono::seconds(5));
    auto run = NewRun("[INet]\r\nAccessType=ICUSEDEFAULT\r\n");
    ServerConnection link(*inet);
    // Cancel ends the retry loop in SendServerRequest, which would otherwise keep asking.
    ws.ui.Answer({MsgAnswer::kCancel});
    EXPECT_EQ(Get_ClientID_Info(*run, link, invalid), ServerStatus::kNotDone);
    ASSERT_FALSE(ws.ui.messages.empty());
    // The retry question comes first; the final message that follows has a title ending in a
    // colon.
    EXPECT_EQ(ws.ui.messages.front().title, "Communication Error");
  }
}

}  // namespace
}  // namespace ql
