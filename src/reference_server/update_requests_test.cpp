/*
 * Checks the parsing helpers against tables of literals, and the request handling against a real
 * SQLite store in a sandbox folder. RequestsTest opens a database with one client for each test,
 * and Ask sends a query through HandleRequest with a fixed address and time, so that replies and
 * recorded rows can be compared word for word. The table of requests runs with the service on and
 * off. The tests after it follow effects over several requests, such as the counter and the
 * switch, and try ids and names that look like SQL or tags.
 */
#include "reference_server/update_requests.h"

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace ql::reference_server {
namespace {

using ::ql::testing::Sandbox;
using namespace std::chrono_literals;

// The last two cases both give "": a caller cannot tell an empty query from a missing one. The
// percent escapes in the second case must survive, because decoding belongs to SplitQuery.
TEST(QueryOfTarget, IsEverythingAfterTheFirstQuestionMarkAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/scripts/qlwebupdater.EXE?1;AB-1", "1;AB-1"},
      {"/scripts/qlwebupdater.EXE?4;A;F;1;C:%5CX%20Y+Z", "4;A;F;1;C:%5CX%20Y+Z"},
      {"/p?a?b=c&d", "a?b=c&d"},
      {"/p?", ""},
      {"/p", ""},
  };
  for (const auto& [target, query] : cases) EXPECT_EQ(QueryOfTarget(target), query) << target;
}

// The path with "X" in place of the dot has the right length, so only the comparison of characters
// can refuse it. The other refused paths already differ in length.
TEST(IsUpdaterPath, IgnoresLetterCaseButNothingElse) {
  const std::pair<std::string, bool> cases[] = {
      {"/scripts/qlwebupdater.EXE", true},  {"/SCRIPTS/QLWEBUPDATER.exe", true},
      {"/Scripts/QlWebUpdater.Exe", true},  {"/scripts/qlwebupdater.EXE/", false},
      {"scripts/qlwebupdater.EXE", false},  {"/scripts/qlwebupdater.EX", false},
      {"/scripts/qlwebupdaterXEXE", false}, {"/", false},
  };
  for (const auto& [path, match] : cases) EXPECT_EQ(IsUpdaterPath(path), match) << path;
}

TEST(SplitQuery, SplitsAtSemicolonsThenDecodesOnlyWellFormedPercentEscapes) {
  using Pieces = std::vector<std::string>;
  // In "%%41%" the first "%" is followed by "%4", which is no pair of hex digits, so it stays;
  // "%41" becomes "A", and the last "%" has nothing after it. The result with the NUL byte needs
  // its length of 2 given, since a plain literal would end at the NUL. "%E4" gives the single byte
  // 0xE4, not a UTF-8 sequence.
  const std::pair<std::string, Pieces> cases[] = {
      {"1;AB-1", {"1", "AB-1"}},
      {"4;AB-1;VAZ22;3;C:\\Program Files\\Q\\",
       {"4", "AB-1", "VAZ22", "3", "C:\\Program Files\\Q\\"}},
      {"4;AB-1;VAZ22;3;C:%5CProgram%20Files%5cQ%5C",
       {"4", "AB-1", "VAZ22", "3", "C:\\Program Files\\Q\\"}},
      {"1;a%3Bb;c%3bd", {"1", "a;b", "c;d"}},
      {"1;a+b%2Bc", {"1", "a+b+c"}},
      {"1;%G1;%4;%", {"1", "%G1", "%4", "%"}},
      {"1;x%", {"1", "x%"}},
      {"1;x%2", {"1", "x%2"}},
      {"1;%%41%", {"1", "%A%"}},
      {"1;%7e%7E", {"1", "~~"}},
      {"1;%00x", {"1", std::string("\0x", 2)}},
      {"1;%E4", {"1", "\xE4"}},
      {"4;AB-1;;;", {"4", "AB-1", "", "", ""}},
      {";;", {"", "", ""}},
      {"", {""}},
  };
  for (const auto& [query, pieces] : cases) EXPECT_EQ(SplitQuery(query), pieces) << query;
}

TEST(UtcTimestamp, IsIsoInUtc) {
  using namespace std::chrono;
  // The extra 900 ms must be dropped, not rounded up to second 08.
  auto when = sys_days{year{2024} / 5 / 1} + 9h + 30min + 7s + 900ms;
  EXPECT_EQ(UtcTimestamp(when), "2024-05-01T09:30:07Z");
}

// A fresh database with one client, AB-1, that has not installed anything yet.
class RequestsTest : public ::testing::Test {
 protected:
  // The account added here is the one that kAcmeRecord spells out as tags, so the two have to
  // change together.
  RequestsTest()
      : owner_(OpenStore({StoreLocation::Kind::kSqlite, box_.Path("upd.db")}, OpenMode::kCreate)),
        store_(*owner_) {
    store_.AddAccount({"AB-1", "Acme Ltd", "1 Main St", "Springfield", "IL", "62701", "555-0100"});
  }

  // Each call passes the same context, so recorded rows carry the same time and address whatever
  // the query.
  std::string Ask(std::string_view query) { return HandleRequest(query, store_, kContext); }

  const RequestContext kContext{"192.0.2.7", "2024-05-01T09:30:00Z"};
  // The order of these members matters. They are built from top to bottom, so box_ exists when the
  // store is opened inside it, and destroyed in reverse, so the store is gone before its folder.
  Sandbox box_;
  std::unique_ptr<AccountStore> owner_;
  AccountStore& store_;
};

constexpr const char* kAcmeRecord =
    "<NAME>Acme Ltd</NAME><ADDRESS>1 Main St</ADDRESS><CITY>Springfield</CITY>"
    "<STATE>IL</STATE><ZIP>62701</ZIP><PHONE>555-0100</PHONE>";

// One row of the request table. The reply is the one expected with the service on; the test adds
// the marker itself for the service off.
struct RequestCase {
  const char* query;
  std::string reply;
  bool records;  // when the service is available
};

// GoogleTest finds this by name and uses it to show a parameter. Without it a failing case would
// be listed as the raw bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << '"' << c.query << '"';
}

// The rows follow the order of the checks in Answer: "7;AB-1" stops at the number, "1;AB-1;x" at
// the count and "1;" at the empty id. "4;AB-1;;;" has four arguments, three of them empty, and
// still counts as a full posting.
const RequestCase kRequestCases[] = {
    {"1;AB-1", std::string(kAcmeRecord) + "<COUNTER>1</COUNTER>", false},
    {"1;AB%2D1", std::string(kAcmeRecord) + "<COUNTER>1</COUNTER>", false},
    {"1;ab-1", "<STATUS>INVALID</STATUS>", false},
    {"1;NOPE", "<STATUS>INVALID</STATUS>", false},
    {"4;AB-1;VAZ22;3;C:\\Program Files\\Q\\", "<RESULT>OK</RESULT>", true},
    {"4;AB-1;;;", "<RESULT>OK</RESULT>", true},
    {"4;NOPE;VAZ22;1;C:\\Q", "<ERROR>TRUE</ERROR><REASON>Unknown client id NOPE</REASON>", false},
    {"", "<ERROR>TRUE</ERROR><REASON>Empty request</REASON>", false},
    {";AB-1", "<ERROR>TRUE</ERROR><REASON>Missing request number</REASON>", false},
    {"7;AB-1", "<ERROR>TRUE</ERROR><REASON>Unknown request 7</REASON>", false},
    {"01;AB-1", "<ERROR>TRUE</ERROR><REASON>Unknown request 01</REASON>", false},
    {"1", "<ERROR>TRUE</ERROR><REASON>Request 1 takes 1 argument, got 0</REASON>", false},
    {"1;AB-1;x", "<ERROR>TRUE</ERROR><REASON>Request 1 takes 1 argument, got 2</REASON>", false},
    {"4;AB-1;F;1", "<ERROR>TRUE</ERROR><REASON>Request 4 takes 4 arguments, got 3</REASON>", false},
    {"4;AB-1;F;1;C:\\Q;x", "<ERROR>TRUE</ERROR><REASON>Request 4 takes 4 arguments, got 5</REASON>",
     false},
    {"1;", "<ERROR>TRUE</ERROR><REASON>Empty client id</REASON>", false},
    {"4;;F;1;C:\\Q", "<ERROR>TRUE</ERROR><REASON>Empty client id</REASON>", false},
};

// The parameter pairs a table row with the position of the switch.
class EveryRequest : public RequestsTest,
                     public ::testing::WithParamInterface<std::tuple<RequestCase, bool>> {};

TEST_P(EveryRequest, GetsItsReplyAndWhileSwitchedOffIsMarkedAndRecordsNothing) {
  const auto& [c, available] = GetParam();
  store_.SetAvailable(available);
  // Being switched off changes nothing in the reply but the marker in front, even for a posting,
  // which still gets its OK.
  std::string expected = available ? c.reply : "<AVAILABLE>FALSE</AVAILABLE>" + c.reply;
  EXPECT_EQ(Ask(c.query), expected);
  // With the switch off the list must stay empty for postings too, although their reply says OK.
  EXPECT_EQ(store_.ListInstallations(std::nullopt).size(), (c.records && available) ? 1u : 0u);
}

// Combine pairs each of the 17 rows with false and true, which makes 34 tests, each with its own
// database.
INSTANTIATE_TEST_SUITE_P(Table, EveryRequest,
                         ::testing::Combine(::testing::ValuesIn(kRequestCases), ::testing::Bool()));

// Both postings must come back from the store field by field, with the time and address taken from
// the context.
TEST_F(RequestsTest, APostingIsRecordedAsSentAndRaisesTheCounter) {
  ASSERT_EQ(Ask("4;AB-1;VAZ22;3;C:%5CProgram%20Files\\Q\\"), "<RESULT>OK</RESULT>");
  // The empty counter is stored as an empty string. "%3B" turns into ";" only after the split, so
  // "a+b;c" stays one argument, and the "+" is not read as a blank.
  ASSERT_EQ(Ask("4;AB-1;VAZ22;;a+b%3Bc"), "<RESULT>OK</RESULT>");
  EXPECT_EQ(
      store_.ListInstallations(std::nullopt),
      (std::vector<Installation>{
          {"2024-05-01T09:30:00Z", "AB-1", "VAZ22", "3", "C:\\Program Files\\Q\\", "192.0.2.7"},
          {"2024-05-01T09:30:00Z", "AB-1", "VAZ22", "", "a+b;c", "192.0.2.7"}}));
  // Two postings are on record, so the next counter is 3; with none it is 1.
  EXPECT_EQ(Ask("1;AB-1"), std::string(kAcmeRecord) + "<COUNTER>3</COUNTER>");
}

// The posting made while the service is off gets an OK but leaves no trace: the counter is still 1
// afterwards.
TEST_F(RequestsTest, SwitchingBackOnRestoresPlainReplies) {
  store_.SetAvailable(false);
  ASSERT_EQ(Ask("4;AB-1;F;1;P"), "<AVAILABLE>FALSE</AVAILABLE><RESULT>OK</RESULT>");
  store_.SetAvailable(true);
  EXPECT_EQ(Ask("1;AB-1"), std::string(kAcmeRecord) + "<COUNTER>1</COUNTER>");
}

// The ids must reach the database as plain values. If "AB-1' --" were pasted into a statement, the
// quote would end the literal and the account AB-1 could be found.
TEST_F(RequestsTest, IdsThatLookLikeSqlAreJustUnknownIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"1;x' OR '1'='1", "<STATUS>INVALID</STATUS>"},
      {"1;x%27%20OR%20%271%27%3D%271", "<STATUS>INVALID</STATUS>"},
      {"1;AB-1' --", "<STATUS>INVALID</STATUS>"},
      {"1;1%3B%20DROP%20TABLE%20accounts%3B--", "<STATUS>INVALID</STATUS>"},
      {"4;1%3B%20DROP%20TABLE%20installations%3B--;F;1;P",
       "<ERROR>TRUE</ERROR><REASON>Unknown client id 1; DROP TABLE installations;--</REASON>"},
      {"4;x' OR '1'='1;F;1;P",
       "<ERROR>TRUE</ERROR><REASON>Unknown client id x' OR '1'='1</REASON>"},
  };
  for (const auto& [query, reply] : cases) EXPECT_EQ(Ask(query), reply) << query;

  // The replies alone would not show a changed database, so the account and the empty list are
  // checked as well, and one more posting proves that both tables still work.
  EXPECT_EQ(store_.ListAccounts().size(), 1u);
  EXPECT_TRUE(store_.ListInstallations(std::nullopt).empty());
  EXPECT_EQ(Ask("4;AB-1;F;1;P"), "<RESULT>OK</RESULT>");
  EXPECT_EQ(Ask("1;AB-1"), std::string(kAcmeRecord) + "<COUNTER>2</COUNTER>");
}

// The reply format has no escapes: a tag in a stored name or in a request's id must never
// reach the wizard as a tag.
TEST_F(RequestsTest, NoReplyCarriesATagThisServerDidNotWrite) {
  // Stored before the operator's command refused such names.
  ASSERT_TRUE(
      store_.AddAccount({"EV-1", "Evil</NAME><COUNTER>999</COUNTER><NAME>x", "", "", "", "", ""}));
  // The store itself takes such names, which is why AccountReply has to check each account again
  // before sending it.
  ASSERT_TRUE(store_.AddAccount({"EV-2", "Two\r\nLines", "", "", "", "", ""}));
  // The id in the third case decodes to a closing REASON tag followed by a whole RESULT tag. Each
  // of its six angle brackets comes back as "?", so the wizard sees one REASON and no RESULT.
  const std::pair<std::string, std::string> cases[] = {
      {"1;EV-1",
       "<ERROR>TRUE</ERROR><REASON>The account of this client id cannot be sent; the vendor "
       "must correct it</REASON>"},
      {"1;EV-2",
       "<ERROR>TRUE</ERROR><REASON>The account of this client id cannot be sent; the vendor "
       "must correct it</REASON>"},
      {"4;%3C/REASON%3E%3CRESULT%3EOK%3C/RESULT%3E;F;1;P",
       "<ERROR>TRUE</ERROR><REASON>Unknown client id ?/REASON??RESULT?OK?/RESULT?</REASON>"},
      {"7%3CX%3E;A", "<ERROR>TRUE</ERROR><REASON>Unknown request 7?X?</REASON>"},
  };
  for (const auto& [query, reply] : cases) EXPECT_EQ(Ask(query), reply) << query;
  EXPECT_TRUE(store_.ListInstallations(std::nullopt).empty());
}

// Each refused account has a single problem, so the expected message also proves that the right
// field is named.
TEST(AccountProblem, RefusesWhatCouldNotBeSentInATag) {
  const Account good{"AB-1", "Acme Ltd", "1 Main St", "Springfield", "IL", "62701", "555-0100"};
  EXPECT_EQ(AccountProblem(good), "");
  struct Case {
    Account account;
    std::string problem;
  };
  // The last id fits in a tag and passes the loop over the fields; only the extra rule for ids
  // refuses it.
  const Case cases[] = {
      {{"AB-1", "Evil</NAME><COUNTER>999</COUNTER><NAME>x", "", "", "", "", ""},
       "the name must not hold \"<\", \">\", CR or LF"},
      {{"A<B", "Acme", "", "", "", "", ""}, "the id must not hold \"<\", \">\", CR or LF"},
      {{"AB-1", "Acme", "1 Main\nSt", "", "", "", ""},
       "the address must not hold \"<\", \">\", CR or LF"},
      {{"AB-1", "Acme", "", "", "", "", "555\r0100"},
       "the phone must not hold \"<\", \">\", CR or LF"},
      {{"AB;1", "Acme", "", "", "", "", ""}, "the id must not hold \";\""},
  };
  for (const Case& c : cases) EXPECT_EQ(AccountProblem(c.account), c.problem) << c.account.name;
}

}  // namespace
}  // namespace ql::reference_server
