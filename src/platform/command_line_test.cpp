/*
 * Checks SplitCommandLine against a table of command lines and the words expected from each. The
 * cases show that the first word, the program name, is read by simpler quoting rules than the
 * arguments after it.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(SplitCommandLine, SplitsAsWindowsProgramsDo) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Blanks alone give no word, but an empty pair of quotes gives an empty one.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"  prog  a   b ", {"prog", "a", "b"}},
      {"prog\ta", {"prog", "a"}},
      {"\"/opt/my app/prog\" x", {"/opt/my app/prog", "x"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"\"", {"prog", ""}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},         // backslashes alone stay
      {"prog \"a\\\"b\"", {"prog", "a\"b"}},       // \" is a literal quote
      {"prog \"a\\\\\" b", {"prog", "a\\", "b"}},  // \\" is one backslash, then the quote
      {"C:\\dir\\prog.exe arg", {"C:\\dir\\prog.exe", "arg"}},
      {"\"C:\\dir\\\" arg", {"C:\\dir\\", "arg"}},  // no escapes in the program name
      {"/x/kovftp QL_Update_Service_Step1;/x/QLSTEP1.CTL;GET",
       {"/x/kovftp", "QL_Update_Service_Step1;/x/QLSTEP1.CTL;GET"}},
  };
  for (const Case& c : cases) {
    // The cases share one expectation, so the trace tells which line failed.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.words);
  }
}

}  // namespace
}  // namespace ql
