/*
 * Runs tables of inputs through the plain string helpers behind an update request and compares the
 * text they return: picking a tagged value out of a reply, percent-encoding an argument, and
 * building a whole request URL. The URL test needs a run as well, because the server's address
 * comes from its settings.
 */
#include "update_client/server_request.h"

#include <gtest/gtest.h>

#include "testing/workstation.h"

namespace ql {
namespace {

TEST(GetResults, PicksTheFirstTaggedValue) {
  struct Case {
    std::string reply;
    const char* tag;
    std::string value;
  };
  // Without an opening tag, the expected value starts after one character fewer than "<Tag>" has.
  // For ZIP that is four, so ABCDEFG gives EFG and AB gives nothing.
  const Case cases[] = {
      {"<NAME>ab</NAME>", "NAME", "ab"},
      {"<NAME></NAME>", "NAME", ""},
      {"<NAME> ab </NAME>", "NAME", " ab "},
      {"<ZIP>12345", "ZIP", ""},       // no closing tag
      {"<name>x</name>", "NAME", ""},  // case matters
      {"<NAME>a</NAME><NAME>b</NAME>", "NAME", "a"},
      {"<A><B>x</B></A>", "A", "<B>x</B>"},
      {"<NAME>a<NAME>b</NAME>", "NAME", "a<NAME>b"},
      {"ABCDEFG</ZIP>", "ZIP", "EFG"},  // closing tag only: counted from the end
      {"AB</ZIP>", "ZIP", ""},
      {"<NAME>x</NAMES>", "NAME", "x"},  // a longer closing tag counts
      {"<NAMES>x</NAMES>", "NAME", "S>x"},
      {"junk<STATE>OR</STATE><ZIP>97201</ZIP>", "ZIP", "97201"},
      {"<ZIP>1</ZIP><STATE>OR</STATE>", "STATE", "OR"},
      {"</ERROR><ERROR>TRUE</ERROR>", "ERROR", ""},  // only the first closing tag counts
      {"", "ERROR", ""},
      {"<ERROR>TRUE</ERROR>", "ERRO", "R>TRUE"},  // no "<ERRO>": counted from the end
      // Far beyond 16-bit positions.
      {std::string(40000, ' ') + "<ERROR>TRUE</ERROR>", "ERROR", "TRUE"},
      {"<AVAILABLE>FALSE</AVAILABLE>" + std::string(70000, 'x'), "AVAILABLE", "FALSE"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that a failure in the 40,000 or 70,000 character replies stays
    // readable.
    SCOPED_TRACE(c.reply.substr(0, 60) + " / " + c.tag);
    EXPECT_EQ(GetResults(c.reply, c.tag), c.value);
  }
}

TEST(EncodeRequestArgument, KeepsPathCharactersAndEncodesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The percent sign must itself be encoded, or decoding would not give the argument back. The
  // \xE9 case pins a byte above 127 to exactly two hex digits, even where char is signed.
  const Case cases[] = {
      {"AB-1", "AB-1"},
      {"a.b_c~d", "a.b_c~d"},
      {"C:\\Program Files\\Quillon\\", "C:\\Program%20Files\\Quillon\\"},
      {"/opt/quillon app/", "/opt/quillon%20app/"},
      {"a;b", "a%3Bb"},
      {"50%", "50%25"},
      {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"},
      {"\xE9", "%E9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeRequestArgument(c.in), c.out) << c.in;
}

TEST(RequestUrl, NumberAndArgumentsAfterTheScriptPath) {
  testing::Workstation ws;
  auto run = ws.NewRun();
  run->settings.UpdateServerUrl = "http://127.0.0.1:8080";
  EXPECT_EQ(RequestUrl(*run, 1, {"AB 1"}),
            "http://127.0.0.1:8080/scripts/qlwebupdater.EXE?1;AB%201");
  // An empty argument keeps its separator, so the path after it stays in fourth place.
  EXPECT_EQ(RequestUrl(*run, 4, {"AB", "VAZ22", "", "/q/"}),
            "http://127.0.0.1:8080/scripts/qlwebupdater.EXE?4;AB;VAZ22;;/q/");
}

}  // namespace
}  // namespace ql
