// The lookup and the posting against a small server whose replies the test sets.
#include "update_client/client_lookup.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/ini_files.h"
#include "testing/canned_http_server.h"
#include "testing/workstation.h"
#include "update_client/program_settings.h"
#include "update_client/server_request.h"

namespace ql {
namespace {

using testing::CannedHttpServer;
using testing::ProcessEnded;
using testing::Workstation;

// Runs the real HTTP client of the workstation against a local server with set replies, while the
// scripted window records texts and messages. The order of the members matters: server is built
// from ws.inet, so ws must come before it, and run, made from the workstation's window and clock,
// is destroyed before ws.
class LookupTest : public ::testing::Test {
 protected:
  LookupTest() : server(*ws.inet) {
    // The address of the local server reaches the run through the settings file, so the file must
    // be written before InitProgramSettings is called.
    ws.WriteProgramSettings("[Service]\r\nUpdateServerUrl=" + http.Url() + "\r\n");
    run = ws.NewRun();
    InitProgramSettings(*run);
    // The blanks are there on purpose: the addresses expected below hold "AB-1" without them.
    ws.ui.texts[Control::kTxtClientID] = "  AB-1 ";
  }

  // The count of invalid IDs is kept across the calls of one test, as a caller in the program has
  // to keep it.
  ServerStatus Lookup() { return Get_ClientID_Info(*run, server, invalid); }
  std::string Label(Control c) { return ws.ui.texts[c]; }

  Workstation ws;
  CannedHttpServer http;
  std::unique_ptr<RunContext> run;
  ServerConnection server;
  int invalid = 0;
};

TEST_F(LookupTest, AnAccountFillsTheFiveLabels) {
  http.Reply(
      "<NAME>Acme Dental</NAME><ADDRESS>1 Main St</ADDRESS><CITY>Portland</CITY>"
      "<STATE>OR</STATE><ZIP>97201</ZIP><PHONE>503-555-0100</PHONE><COUNTER>3</COUNTER>");
  // Starts from a known state, so the check at the end shows that the lookup leaves the window not
  // busy.
  ws.ui.busy = false;
  EXPECT_EQ(Lookup(), ServerStatus::kDone);
  EXPECT_EQ(Label(Control::kLblCustomer), "Acme Dental");
  EXPECT_EQ(Label(Control::kLblAddress), "1 Main St");
  EXPECT_EQ(Label(Control::kLblCity), "Portland");
  EXPECT_EQ(Label(Control::kLblStateZip), "OR, 97201");
  EXPECT_EQ(Label(Control::kLblPhone), "503-555-0100");
  EXPECT_TRUE(ws.ui.messages.empty());
  EXPECT_FALSE(ws.ui.busy);
  // The client ID goes without the blanks around it.
  EXPECT_EQ(http.Targets(), std::vector<std::string>{"/scripts/qlwebupdater.EXE?1;AB-1"});
}

TEST_F(LookupTest, StateAndZipRules) {
  struct Case {
    const char* reply;
    const char* stateZip;
  };
  // The ZIP is tested for blankness but joined untrimmed, so " OR" and " 97201 " give " OR,  97201
  // " with two blanks after the comma. The last case has a STATUS that differs from kInvalidIdText
  // in case only, and is therefore taken as an account.
  const Case cases[] = {
      {"<STATE>OR</STATE><ZIP>   </ZIP>", "OR"},
      {"<ZIP>97201</ZIP>", ", 97201"},
      {"<STATE>OR</STATE>", "OR"},
      {"<STATE> OR</STATE><ZIP> 97201 </ZIP>", " OR,  97201 "},
      {"<STATUS>invalid</STATUS><NAME>Lower Case Is An Account</NAME>", ""},
  };
  // The cases share one window, so the "OR" of an earlier case has to be overwritten: the last
  // reply has no STATE, and its label must come out empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    http.Reply(c.reply);
    EXPECT_EQ(Lookup(), ServerStatus::kDone);
    EXPECT_EQ(Label(Control::kLblStateZip), c.stateZip);
  }
  EXPECT_EQ(Label(Control::kLblCustomer), "Lower Case Is An Account");
}

TEST_F(LookupTest, AnEmptyClientIdSendsNothing) {
  ws.ui.texts[Control::kTxtClientID] = "   ";
  EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].text, "You must supply a client id before submitting");
  EXPECT_EQ(ws.ui.messages[0].title, "Quillon Update Service");
  EXPECT_EQ(ws.ui.messages[0].icon, MsgIcon::kExclamation);
  // The ID is refused before the request is built, so the server must have seen no address at all.
  EXPECT_TRUE(http.Targets().empty());
}

TEST_F(LookupTest, AnErrorReplyClearsTheLabelsAndShowsTheReason) {
  // Filled beforehand, so that an empty label afterwards proves it was cleared and not merely left
  // unset.
  ws.ui.texts[Control::kLblCustomer] = "earlier";
  // The reply also names an account and says the service is closed. Only the error may take
  // effect: one message with the reason, no name in the label.
  http.Reply(
      "<ERROR>TRUE</ERROR><REASON>Account on hold</REASON><NAME>x</NAME>"
      "<AVAILABLE>FALSE</AVAILABLE>");
  EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
  EXPECT_EQ(Label(Control::kLblCustomer), "");
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "ERROR DETECTED:");
  EXPECT_EQ(ws.ui.messages[0].text, "The following problem was detected:\r\nAccount on hold");
  EXPECT_FALSE(ws.ui.messages[0].busyWhenShown);
  // Not trimmed here: " TRUE" is no error for the lookup.
  http.Reply("<ERROR> TRUE</ERROR><NAME>y</NAME>");
  // The same word with a blank before it goes on as an ordinary reply.
  EXPECT_EQ(Lookup(), ServerStatus::kDone);
}

TEST_F(LookupTest, AClosedServiceWinsOverAnInvalidId) {
  // The reply fits both refusals. Availability is asked first, so the ID is not counted as invalid
  // and the count stays 0.
  http.Reply("<AVAILABLE>FALSE</AVAILABLE><STATUS>INVALID</STATUS>");
  EXPECT_EQ(Lookup(), ServerStatus::kUnavailable);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "Service Not Available");
  EXPECT_EQ(ws.ui.messages[0].text,
            "The Quillon Update Service\r\nis currently not available, please check back later.");
  EXPECT_EQ(invalid, 0);
  // Only the exact text "FALSE" closes the service; lower case or a leading blank leaves it open.
  for (const char* open : {"<AVAILABLE>false</AVAILABLE>", "<AVAILABLE> FALSE</AVAILABLE>"}) {
    http.Reply(open);
    EXPECT_EQ(Lookup(), ServerStatus::kDone) << open;
  }
}

TEST_F(LookupTest, TheFifthInvalidIdEndsTheProcessWithoutUnloading) {
  http.Reply("<STATUS>INVALID</STATUS>");
  for (int i = 1; i <= 4; ++i) {
    // Set again in each round, because the round before has cleared it.
    ws.ui.texts[Control::kLblCustomer] = "shown";
    EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
    EXPECT_EQ(invalid, i);
    EXPECT_EQ(Label(Control::kLblCustomer), "");
  }
  EXPECT_EQ(ws.ui.messages.back().title, "Validating client id");
  EXPECT_EQ(ws.ui.messages.back().text, "Invalid client id entered.\r\n\r\nPlease try again.");
  // A valid lookup between the fourth and the fifth invalid one shows that success does not set
  // the count back to 0.
  http.Reply("<NAME>Valid</NAME>");
  EXPECT_EQ(Lookup(), ServerStatus::kDone);
  http.Reply("<STATUS>INVALID</STATUS>");
  bool cleaned = false;
  run->beforeEnd = [&cleaned] { cleaned = true; };
  // In the tests the end of the process shows as a ProcessEnded exception. It has to get past the
  // lookup's handler for std::exception to arrive here.
  EXPECT_THROW(Lookup(), ProcessEnded);
  EXPECT_FALSE(ws.ui.unloaded);
  EXPECT_TRUE(cleaned);
  // Five invalid lookups gave one message each, the last one before the process ended; the valid
  // one gave none.
  EXPECT_EQ(ws.ui.messages.size(), 5u);
}

TEST_F(LookupTest, AnErrorStatusOrAReplyThatNeverEndsIsACommunicationError) {
  struct Case {
    const char* name;
    int status;
    bool endless;
  };
  // The reply holds a complete account in each case, so the lookup must fail because of the HTTP
  // status or the missing end, not because of the content.
  for (const Case c : {Case{"not found", 404, false}, Case{"URI too long", 414, false},
                       Case{"server error", 500, false}, Case{"endless", 200, true}}) {
    ws.ui.messages.clear();
    http.Reply("<NAME>Acme Dental</NAME><COUNTER>3</COUNTER>");
    http.Status(c.status);
    http.Endless(c.endless);
    ws.ui.Answer({MsgAnswer::kCancel});
    EXPECT_EQ(Lookup(), ServerStatus::kNotDone) << c.name;
    // The first message asks whether to retry; after the answer Cancel the second one reports the
    // failure.
    ASSERT_EQ(ws.ui.messages.size(), 2u) << c.name;
    EXPECT_EQ(ws.ui.messages[0].title, "Communication Error") << c.name;
    EXPECT_EQ(ws.ui.messages[0].buttons, MsgButtons::kRetryCancel) << c.name;
    EXPECT_EQ(Label(Control::kLblCustomer), "") << c.name;
  }
}

TEST_F(LookupTest, AReplyWhoseCounterWouldBreakASettingsFileIsRefused) {
  // Written to a settings file as it is, this counter would end its own line and add a section
  // with a Program Directory entry of the server's choosing.
  http.Reply(
      "<NAME>Acme</NAME><COUNTER>7\r\n[Quillon For Windows]\r\nProgram Directory=C:\\x"
      "</COUNTER>");
  EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "Communication Error:");
  EXPECT_NE(ws.ui.messages[0].text.find("cannot be used"), std::string::npos);
  // The name in the reply was usable, but the counter is checked before any label is filled.
  EXPECT_EQ(Label(Control::kLblCustomer), "");
  EXPECT_FALSE(ws.ui.busy);
}

TEST_F(LookupTest, AClientIdOfControlCharactersOrTooLongIsNotSent) {
  // A line break, a tab and a length far above the limit of 32: each is refused with the same
  // message, and none leads to a request.
  for (const std::string& id :
       {std::string("AB\r\nCN=1"), std::string("A\tB"), std::string(10000, 'A')}) {
    ws.ui.messages.clear();
    ws.ui.texts[Control::kTxtClientID] = id;
    EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
    ASSERT_EQ(ws.ui.messages.size(), 1u);
    EXPECT_EQ(ws.ui.messages[0].text, "A client id is at most 32 printable characters.");
  }
  EXPECT_TRUE(http.Targets().empty());
}

TEST_F(LookupTest, ABlankReplyIsNotRetried) {
  http.Reply("   \r\n ");
  EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
  // Unlike a failed connection, a blank reply brings no question whether to retry: there is just
  // the final message, and the server was asked once.
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "Communication Error:");
  EXPECT_EQ(ws.ui.messages[0].icon, MsgIcon::kError);
  // rfind with position 0 finds the text only at the very start, so this compares the beginning of
  // the message and leaves open what follows the blank lines.
  EXPECT_EQ(
      ws.ui.messages[0].text.rfind("Unable to connect to the Quillon Update Service\r\n"
                                   "Cause: " +
                                       http.Url() +
                                       ": the reply is empty\r\n"
                                       "Verify that your internet connection is working before "
                                       "trying again later\r\nIf it continues to be a problem "
                                       "please contact \r\n\r\n\r\n",
                                   0),
      0u);
  EXPECT_EQ(http.Targets().size(), 1u);
}

TEST_F(LookupTest, AnUnreachableServerAsksToRetry) {
  run->settings.UpdateServerUrl = "http://127.0.0.1:1";
  // Two retries and a cancel make three attempts, each with its own question. The fourth message
  // is the final report.
  ws.ui.Answer({MsgAnswer::kRetry, MsgAnswer::kRetry, MsgAnswer::kCancel});
  EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
  ASSERT_EQ(ws.ui.messages.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ws.ui.messages[i].title, "Communication Error");
    EXPECT_EQ(ws.ui.messages[i].icon, MsgIcon::kQuestion);
    EXPECT_EQ(ws.ui.messages[i].buttons, MsgButtons::kRetryCancel);
    const std::string& text = ws.ui.messages[i].text;
    // The words after this prefix come from the HTTP client and are not fixed here. The test
    // therefore compares the text before the cause and the text after it separately.
    const std::string cause = "\r\nCause: http://127.0.0.1:1: ";
    ASSERT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, text.find(cause)),
              "Unable to communicate with the Quillon Update Service");
    // The cause begins with a CR LF of its own. Starting the search 2 characters later skips that
    // one and finds the line break that ends the cause.
    EXPECT_EQ(text.substr(text.find("\r\n", text.find(cause) + 2)),
              "\r\nThis might be due to a firewall blocking the connection.\r\n\r\nDo you wish "
              "to retry?");
    EXPECT_FALSE(ws.ui.messages[i].busyWhenShown);
  }
  EXPECT_EQ(ws.ui.messages[3].title, "Communication Error:");
  EXPECT_FALSE(ws.ui.busy);
}

// Every lookup leaves its address in the run log, and a failed one the cause as the HTTP
// client knows it, which the message that ends it repeats.
TEST_F(LookupTest, TheRunLogHasTheLookupAndWhyItFailed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;  // a part of it
  };
  const Case cases[] = {
      {"refused", [this] { run->settings.UpdateServerUrl = "http://127.0.0.1:1"; },
       "127.0.0.1:1: "},
      {"HTTP status", [this] { http.Status(503); }, "503"},
      {"blank reply", [this] { http.Reply(" \r\n"); }, ": the reply is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a working server and address, because the arrange step of the case
    // before has broken one of them.
    run->settings.UpdateServerUrl = http.Url();
    http.Status(200);
    http.Reply("<NAME>x</NAME>");
    ws.ui.messages.clear();
    c.arrange();
    ws.ui.Answer({MsgAnswer::kCancel});
    EXPECT_EQ(Lookup(), ServerStatus::kNotDone);
    const std::string url = run->settings.UpdateServerUrl;
    const std::vector<std::string> lines = ws.LogLines();
    ASSERT_GE(lines.size(), 2u);
    // The failed lookup adds two lines at the end of the log, the address first and then the
    // cause. Counting from the back keeps the lines of earlier cases out of the comparison.
    EXPECT_EQ(lines[lines.size() - 2],
              "Asking the update server: " + url + "/scripts/qlwebupdater.EXE?1;AB-1");
    const std::string failed = lines.back();
    EXPECT_EQ(failed.rfind("** ", 0), 0u) << failed;
    EXPECT_THAT(failed, ::testing::HasSubstr(url));
    EXPECT_THAT(failed, ::testing::HasSubstr(c.cause));
    ASSERT_FALSE(ws.ui.messages.empty());
    EXPECT_THAT(ws.ui.messages.back().text, ::testing::HasSubstr("Cause: " + url));
    EXPECT_THAT(ws.ui.messages.back().text, ::testing::HasSubstr(c.cause));
  }
}

// An address with a password in it (which the HTTP client does send): the run log and the
// messages show the address with the password hidden, in the lookup and in its failure.
TEST_F(LookupTest, APasswordInTheAddressIsNeverShown) {
  const std::string url = http.Url();
  // The part of the address after "://" is kept and the user name and password are put before it,
  // so the request still goes to the local server.
  const std::string withPassword = "http://support:Pw-7x@" + url.substr(url.find("://") + 3);
  // 200 takes the path of a lookup that succeeds and 503 that of one that fails, since both write
  // the address to the log and the second shows it in messages as well.
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    run->settings.UpdateServerUrl = withPassword;
    http.Status(status);
    http.Reply("<NAME>x</NAME>");
    ws.ui.messages.clear();
    ws.ui.Answer({MsgAnswer::kCancel});
    (void)Lookup();
    EXPECT_EQ(ws.LogText().find("Pw-7x"), std::string::npos) << ws.LogText();
    // The masked form must be there too; otherwise a log without any address would pass the check
    // above.
    EXPECT_NE(ws.LogText().find("http://support:****@"), std::string::npos) << ws.LogText();
    for (const auto& message : ws.ui.messages) {
      EXPECT_EQ(message.text.find("Pw-7x"), std::string::npos) << message.text;
    }
  }
}

TEST_F(LookupTest, AServerThatNeverAnswersTimesOut) {
  http.Silent(true);
  // A client with a time-out of half a second of its own, so the test does not wait the 5 seconds
  // of the workstation's client. The run and its settings stay the same.
  auto quick = MakeHttpClient(std::chrono::milliseconds(500));
  ServerConnection slow(*quick);
  ws.ui.Answer({MsgAnswer::kCancel});
  EXPECT_EQ(Get_ClientID_Info(*run, slow, invalid), ServerStatus::kNotDone);
  // A time-out is handled like a failed connection: the question whether to retry, then the final
  // message after Cancel.
  ASSERT_EQ(ws.ui.messages.size(), 2u);
  EXPECT_EQ(ws.ui.messages[0].title, "Communication Error");
}

TEST_F(LookupTest, PostingSendsTheFolderOnceReadAndTrimsTheError) {
  ws.WriteWindowsFile("quillon.ini",
                      "[Quillon For Windows]\r\nProgram Directory=/opt/Quillon App/\r\n");
  http.Reply("<RESULT>OK</RESULT>");
  // An empty counter still keeps its place between the semicolons, as the first expected address
  // shows with "VAZ22;;".
  EXPECT_EQ(Post_FullPath_Quillon(*run, server, ""), ServerStatus::kDone);
  // The location file changes; the folder was read once for the run.
  ws.WriteWindowsFile("quillon.ini", "[Quillon For Windows]\r\nProgram Directory=/elsewhere/\r\n");
  // The second address must still name /opt/Quillon App/: the first post stored the folder in
  // run->settings, and the file is read again only while that value is empty.
  EXPECT_EQ(Post_FullPath_Quillon(*run, server, "7"), ServerStatus::kDone);
  EXPECT_EQ(http.Targets(), (std::vector<std::string>{
                                "/scripts/qlwebupdater.EXE?4;AB-1;VAZ22;;/opt/Quillon%20App/",
                                "/scripts/qlwebupdater.EXE?4;AB-1;VAZ22;7;/opt/Quillon%20App/"}));

  // Blanks around TRUE do not hide the error here, whereas the lookup compares the value
  // untrimmed.
  http.Reply("<ERROR>  TRUE </ERROR><REASON>Unknown client</REASON>");
  EXPECT_EQ(Post_FullPath_Quillon(*run, server, "7"), ServerStatus::kNotDone);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].text, "The following error was detected:\r\nUnknown client");
  EXPECT_EQ(ws.ui.messages[0].title, "ERROR DETECTED:");

  http.Reply("<AVAILABLE>FALSE</AVAILABLE>");
  // A closed service is told apart from a failed post, so that the caller can treat the two
  // differently.
  EXPECT_EQ(Post_FullPath_Quillon(*run, server, "7"), ServerStatus::kUnavailable);
}

}  // namespace
}  // namespace ql
