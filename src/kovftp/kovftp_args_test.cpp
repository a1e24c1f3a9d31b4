/*
 * Checks the parts of kovftp that need no server: the parsing of arguments, ports, scripts, URLs
 * and settings, and the handling of password strings. Tables of inputs run through one function at
 * a time, with a trace naming the row where the row's text alone would not show in a failure. Bad
 * input has to end in a UsageError whose text names the mistake, so the message wording is part of
 * what is fixed here. The settings tests go through real files: a fixture writes an ini file into
 * its sandbox and LoadSettings reads it back.
 */
#include "kovftp/kovftp_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovftp/ftp_client.h"
#include "kovftp/secret.h"
#include "testing/sandbox.h"

namespace ql::kovftp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A row uses either expected or errorPart: the message is looked at only when expected is nullopt,
// so good rows leave it empty.
struct InvocationCase {
  std::vector<std::string> args;
  std::optional<Invocation> expected;  // nullopt: a usage error
  std::string errorPart;               // part of the error message
};

TEST(InvocationTest, ParsesTheJoinedArgument) {
  // The rows also fix how fields are counted and in which order they are checked. "S;/x/s.txt" has
  // two fields and fails on the count, while "S;/x/s.txt;" has an empty third one and fails as an
  // unknown transfer. FETCH with a digest file must be reported as unknown, not as "for GET only".
  const InvocationCase cases[] = {
      {{"QL_Update_Service_Step1;/x/script.txt;GET"},
       Invocation{"QL_Update_Service_Step1", "/x/script.txt", Direction::kGet, ""},
       ""},
      // A caller that went through a shell had the argument split at its blanks.
      {{"S;/x/my", "update", "script.txt;GET"},
       Invocation{"S", "/x/my update script.txt", Direction::kGet, ""},
       ""},
      {{"S;/x/s.txt;put"}, Invocation{"S", "/x/s.txt", Direction::kPut, ""}, ""},
      {{" S ; /x/s.txt ; Get "}, Invocation{"S", "/x/s.txt", Direction::kGet, ""}, ""},
      // The digest report of a download, blanks around it ignored, inner ones kept.
      {{"S;/x/s.txt;GET;/x/d.txt"}, Invocation{"S", "/x/s.txt", Direction::kGet, "/x/d.txt"}, ""},
      {{"S ; /x/s.txt ; get ;", "/x/my", "digests.txt", ""},
       Invocation{"S", "/x/s.txt", Direction::kGet, "/x/my digests.txt"},
       ""},
      {{}, std::nullopt, "no argument"},
      {{"   "}, std::nullopt, "no argument"},
      {{"S;/x/s.txt"}, std::nullopt, "expected 3 or 4 fields"},
      {{"S;/x/s.txt;GET;/x/d.txt;more"}, std::nullopt, "expected 3 or 4 fields"},
      {{"S;/x/s.txt;GET;"}, std::nullopt, "digest report file is empty"},
      {{"S;/x/s.txt;GET;  "}, std::nullopt, "digest report file is empty"},
      {{"S;/x/s.txt;PUT;/x/d.txt"}, std::nullopt, "for GET only"},
      {{"S;/x/s.txt;FETCH;/x/d.txt"}, std::nullopt, "unknown transfer"},
      {{";/x/s.txt;GET"}, std::nullopt, "section is empty"},
      {{"S; ;GET"}, std::nullopt, "script file is empty"},
      {{"S;/x/s.txt;FETCH"}, std::nullopt, "unknown transfer \"FETCH\""},
      {{"S;/x/s.txt;"}, std::nullopt, "unknown transfer"},
  };
  for (const InvocationCase& c : cases) {
    // Joining puts one blank between the words, so "S;/x/my", "update" and "script.txt;GET" become
    // "S;/x/my update script.txt;GET" before the split at semicolons.
    std::string line = JoinArguments(c.args);
    SCOPED_TRACE(line);
    if (c.expected) {
      Invocation got = ParseInvocation(line);
      EXPECT_EQ(got.section, c.expected->section);
      EXPECT_EQ(got.script, c.expected->script);
      EXPECT_EQ(got.direction, c.expected->direction);
      EXPECT_EQ(got.digests, c.expected->digests);
    } else {
      try {
        (void)ParseInvocation(line);
        // Reached only when parsing returned. The failure is not fatal, so the remaining rows
        // still run.
        ADD_FAILURE() << "no usage error";
      } catch (const UsageError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.errorPart));
        EXPECT_THAT(e.what(), HasSubstr("usage: kovftp"));
      }
    }
  }
}

TEST(PortTest, AcceptsOnlyDecimalPortNumbers) {
  // An empty or blank value means the default, 21. The limits are tried on both sides: 1 and 65535
  // pass, 0 and 65536 do not. "0x15" would be 21 in hexadecimal and is still refused, as is a
  // sign.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"", 21},
      {"  ", 21},
      {"21", 21},
      {" 2121 ", 2121},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999", std::nullopt},
      {"-21", std::nullopt},
      {"+21", std::nullopt},
      {"21x", std::nullopt},
      {"abc", std::nullopt},
      {"0x15", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE("FTPPortNo=" + text);
    if (port) {
      EXPECT_EQ(ParsePort(text), *port);
    } else {
      EXPECT_THROW((void)ParsePort(text), UsageError);
    }
  }
}

TEST(ScriptTest, ReadsLocalRemoteLines) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  // Lines may end in CR LF or a bare LF, and the last may have no end at all. Lines of blanks or
  // tabs yield no entry; blanks inside a name stay, those around it go.
  const Case cases[] = {
      {"/x/A.EXE;/A.EXE\r\n/x/B.DLL;/B.DLL\r\n", {{"/x/A.EXE", "/A.EXE"}, {"/x/B.DLL", "/B.DLL"}}},
      {"/x/A.EXE;/A.EXE\n/x/B.DLL;/B.DLL", {{"/x/A.EXE", "/A.EXE"}, {"/x/B.DLL", "/B.DLL"}}},
      {"\r\n/x/A.EXE;/A.EXE\r\n\r\n   \r\n\t\n/x/B.DLL;/B.DLL\r\n\r\n",
       {{"/x/A.EXE", "/A.EXE"}, {"/x/B.DLL", "/B.DLL"}}},
      {" /x/my file.txt ; /remote name.txt \r\n", {{"/x/my file.txt", "/remote name.txt"}}},
      {"", {}},
      {"\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ScriptLine> got = ParseScript(c.text);
    // Fatal on purpose: with more entries than expected, the loop below would index past the end
    // of c.lines.
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].local, c.lines[i].first);
      EXPECT_EQ(got[i].remote, c.lines[i].second);
    }
  }
}

TEST(ScriptTest, NamesTheFirstLineThatIsNotLocalSemicolonRemote) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x/A.EXE;/A.EXE\r\n/x/B.DLL\r\n", "line 2"},
      {"\r\n;/A.EXE\r\n", "line 2"},
      {"/x/A.EXE;\r\n", "line 1"},
      {"/x/A.EXE;/A.EXE;/B.EXE\r\n", "line 1"},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(text);
    try {
      (void)ParseScript(text);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(where));
    }
  }
}

TEST(RemoteTest, JoinsTheFolderAndTheNameWithOneSlash) {
  // Backslashes become slashes, the result starts with a slash, and any run of slashes at the
  // joint shrinks to one: "/VAZ22/STEP1/" and "//QLADMIN32.EXE" meet with three. An empty folder
  // or a lone backslash means the root.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"\\VAZ22\\STEP1", "/QLADMIN32.EXE", "/VAZ22/STEP1/QLADMIN32.EXE"},
      {"\\VAZ22\\STEP1\\", "QLADMIN32.EXE", "/VAZ22/STEP1/QLADMIN32.EXE"},
      {"/VAZ22/STEP1/", "//QLADMIN32.EXE", "/VAZ22/STEP1/QLADMIN32.EXE"},
      {"VAZ22", "sub\\A.EXE", "/VAZ22/sub/A.EXE"},
      {"", "/A.EXE", "/A.EXE"},
      {"\\", "A.EXE", "/A.EXE"},
  };
  for (const auto& [dir, name, path] : cases) {
    EXPECT_EQ(RemotePath(dir, name), path) << dir << " + " << name;
  }
}

// The URL must give the platform's FTP client back exactly the path it was built from,
// whatever the names hold; a '#' or '?' left as it is would cut the path short.
TEST(RemoteTest, BuildsUrlsThatGiveTheSamePathBack) {
  // A percent sign in a name must itself be encoded, "%f" as "%25f", or decoding would take it for
  // the start of an escape. A server given as a URL loses its scheme and final slash, and an IPv6
  // address gets brackets unless it has them, because its colons would run into the port.
  const std::tuple<std::string, int, std::string, std::string> cases[] = {
      {"ftp.example.test", 21, "/VAZ22/STEP1/QLADMIN32.EXE",
       "ftp://ftp.example.test:21/VAZ22/STEP1/QLADMIN32.EXE"},
      {"127.0.0.1", 2121, "/a b/c#d?e%f;g.txt", "ftp://127.0.0.1:2121/a%20b/c%23d%3Fe%25f%3Bg.txt"},
      {"ftp://ftp.example.test/", 21, "/A", "ftp://ftp.example.test:21/A"},
      {"::1", 21, "/A", "ftp://[::1]:21/A"},
      {"[::1]", 21, "/A", "ftp://[::1]:21/A"},
  };
  for (const auto& [server, port, path, url] : cases) {
    SCOPED_TRACE(server + " " + path);
    std::string built = FtpUrl(server, port, path);
    EXPECT_EQ(built, url);
    // Both checks are needed: the round trip alone would also pass if neither function encoded
    // anything.
    EXPECT_EQ(ServerPathOf(built), path);
  }
}

// The keys a check is given on standard input: each once, and only keys of kovftp.ini.
TEST(GivenSettingsTest, TakesEachKeyOnceAndNothingElse) {
  // The value runs from the first equals sign to the line end, so "p;w=x" stays whole. Key case is
  // ignored and the result carries the ini file's spelling: ftppassword comes back as FTPPassword.
  const auto given = ParseGivenSettings("FTPUser=u\r\nftppassword=p;w=x\r\n\r\n");
  EXPECT_EQ(given,
            (std::map<std::string, std::string>{{"FTPUser", "u"}, {"FTPPassword", "p;w=x"}}));
  // A repeated key is caught across spellings, and the line named is that of the repeat. An
  // unknown key gets the same message as a malformed line.
  const std::pair<std::string, std::string> refused[] = {
      {"FTPUser=u\nFTPPassword=a\nftppassword=b\n",
       "line 3 of the settings on standard input "
       "gives FTPPassword a second time"},
      {"FTPUser=u\nNoSuchKey=1\n", "line 2 of the settings on standard input is no KEY=VALUE"},
  };
  for (const auto& [text, why] : refused) {
    try {
      (void)ParseGivenSettings(std::string(text));
      ADD_FAILURE() << "taken: " << text;
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(why));
    }
  }
}

TEST(SecretTest, TakesTheStringAndHandsItOnWithoutCopies) {
  std::string text = "Qz7-kovPw-93xL, long enough for a buffer of its own";
  // Copied before the move, which has to leave text empty.
  const std::string expected = text;
  Secret secret(std::move(text));
  EXPECT_TRUE(text.empty()) << "the string it came in still holds it";
  EXPECT_EQ(secret.view(), expected);

  const char* buffer = secret.c_str();
  Secret moved(std::move(secret));
  EXPECT_TRUE(secret.empty());
  // EXPECT_EQ on two char pointers compares addresses, not characters, so this holds only if the
  // buffer itself changed hands. A short text could sit inside the string object and would move by
  // copying.
  EXPECT_EQ(moved.c_str(), buffer) << "moving copied the password";
  moved.Wipe();
  EXPECT_TRUE(moved.empty());
  // After a wipe c_str() must still give a valid, empty C string.
  EXPECT_STREQ(moved.c_str(), "");
}

TEST(SecretTest, WipeStringOverwritesTheWholeBuffer) {
  // A string that held a longer text keeps it beyond its end until overwritten.
  std::string text = "Qz7-kovPw-93xL, long enough for a buffer of its own";
  // Shrinking changes the size but not the capacity, so the old characters after the third remain
  // in the buffer.
  text.resize(3);
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  WipeString(text);
  EXPECT_TRUE(text.empty());
  // Must stop the test on failure: if the string had given up this block, the next line would read
  // freed memory.
  ASSERT_EQ(text.data(), buffer);
  // Built with an explicit length, so the comparison covers the full capacity instead of ending at
  // the first zero byte.
  EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
}

class SettingsTest : public ::testing::Test {
 protected:
  // Puts body into section [S], behind another section with a different FTPServer; a reader that
  // ignored sections would return wrong.example.test. Returns the path to hand to LoadSettings.
  std::string WriteIni(const std::string& name, const std::string& body) {
    return sandbox.Write(name, "[Other]\r\nFTPServer=wrong.example.test\r\n[S]\r\n" + body);
  }

  ql::testing::Sandbox sandbox;
};

TEST_F(SettingsTest, ReadsTheEightKeysOfTheSection) {
  std::string ini = WriteIni("kovftp.ini",
                             "FTPServer = ftp.example.test\r\nFTPUser=alice\r\n"
                             "FTPPassword=\"p w;x\"\r\nFTPDestDir=\\VAZ22\\STEP1\r\n"
                             "FTPPassive= true \r\nFTPBinary=True\r\n"
                             "FTPProxy=proxy.example.test:8080\r\nFTPPortNo=2121\r\n");
  // The file says [S]: section names match in either case.
  FtpSettings s = LoadSettings(ini, "s");
  EXPECT_EQ(s.server, "ftp.example.test");
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.password.view(), "p w;x");
  EXPECT_EQ(s.destDir, "\\VAZ22\\STEP1");
  EXPECT_TRUE(s.passive);
  EXPECT_TRUE(s.binary);
  EXPECT_EQ(s.proxy, "proxy.example.test:8080");
  EXPECT_EQ(s.port, 2121);
}

TEST_F(SettingsTest, OnlyTrueMeansPassiveOrBinary) {
  // Any other word, "yes" and "1" included, quietly means false and is no error.
  const std::pair<std::string, bool> cases[] = {
      {"TRUE", true}, {"true", true}, {"  True  ", true}, {"FALSE", false},
      {"", false},    {"yes", false}, {"1", false},       {"TRUEISH", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string ini = WriteIni(
        "kovftp.ini", "FTPServer=h\r\nFTPPassive=" + text + "\r\nFTPBinary=" + text + "\r\n");
    FtpSettings s = LoadSettings(ini, "S");
    EXPECT_EQ(s.passive, expected);
    EXPECT_EQ(s.binary, expected);
  }
}

TEST_F(SettingsTest, ReadsTheLimitsAndTheTlsRequirement) {
  struct Case {
    std::string keys;
    long long stall;
    long long minRateBytes;
    long long minRateSeconds;
    bool requireTls;
    std::string error;  // part of the message; "" when the keys are good
  };
  // A missing or empty key gives the defaults 30, 1024 and 60. Zero is allowed for FTPMinRateBytes
  // but not for FTPStallSeconds, whose range starts at 1. The numbers in rows with an error are
  // placeholders that are not compared.
  const Case cases[] = {
      {"", 30, 1024, 60, false, ""},
      {"FTPStallSeconds=5\r\nFTPMinRateBytes=0\r\nFTPMinRateSeconds= 7 \r\n"
       "FTPRequireTLS= true \r\n",
       5, 0, 7, true, ""},
      {"FTPStallSeconds=\r\nFTPRequireTLS=FALSE\r\n", 30, 1024, 60, false, ""},
      {"FTPRequireTLS=yes\r\n", 30, 1024, 60, false, ""},
      {"FTPStallSeconds=0\r\n", 0, 0, 0, false,
       "FTPStallSeconds \"0\" is not a whole number from 1 to 86400"},
      {"FTPMinRateBytes=-1\r\n", 0, 0, 0, false, "FTPMinRateBytes \"-1\""},
      {"FTPMinRateSeconds=1.5\r\n", 0, 0, 0, false, "FTPMinRateSeconds \"1.5\""},
      {"FTPMinRateSeconds=99999999999999\r\n", 0, 0, 0, false, "FTPMinRateSeconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::string ini = WriteIni("kovftp.ini", "FTPServer=h\r\n" + c.keys);
    if (!c.error.empty()) {
      try {
        (void)LoadSettings(ini, "S");
        ADD_FAILURE() << "accepted";
      } catch (const UsageError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
        EXPECT_THAT(e.what(), HasSubstr("in section [S] of " + ini));
      }
      continue;
    }
    FtpSettings s = LoadSettings(ini, "S");
    // count() is compared with the number from the file, so the durations have to tick in seconds.
    EXPECT_EQ(s.pace.stall.count(), c.stall);
    EXPECT_EQ(s.pace.minRateBytes, c.minRateBytes);
    EXPECT_EQ(s.pace.minRateWindow.count(), c.minRateSeconds);
    EXPECT_EQ(s.requireTls, c.requireTls);
  }
}

TEST_F(SettingsTest, TheFileNameIsMatchedWithoutRegardToCase) {
  // The returned path is dropped because it has the upper-case name; the lookup below asks for the
  // lower-case one.
  WriteIni("KOVFTP.INI", "FTPServer=h\r\n");
  EXPECT_EQ(LoadSettings(sandbox.Path("kovftp.ini"), "S").server, "h");
}

TEST_F(SettingsTest, ProblemsAreUsageErrorsThatNeverShowThePassword) {
  const std::string password = "Zq-distinctive-77";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // file body (empty: no file), section, part of the message
      {"", "S", "cannot read the settings file"},
      {"FTPServer=h\r\nFTPPassword=" + password + "\r\n", "Missing",
       "no FTPServer in section [Missing]"},
      {"FTPUser=u\r\nFTPPassword=" + password + "\r\n", "S", "no FTPServer in section [S]"},
      {"FTPServer=h\r\nFTPPassword=" + password + "\r\nFTPPortNo=http\r\n", "S",
       "FTPPortNo \"http\" is not a port number"},
  };
  for (const auto& [body, section, part] : cases) {
    SCOPED_TRACE(part);
    std::string ini = sandbox.Path("case.ini");
    // Clears what the row before left, so that a row with an empty body really meets no file.
    // Nothing to remove is fine.
    std::remove(ini.c_str());
    if (!body.empty()) WriteIni("case.ini", body);
    try {
      (void)LoadSettings(ini, section);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(part));
      EXPECT_THAT(e.what(), HasSubstr(ini));
      // The password stands in the file in the rows that have one, ahead of the bad port in the
      // last, so an error text quoting the section's contents would be caught.
      EXPECT_THAT(e.what(), Not(HasSubstr(password)));
    }
  }
}

}  // namespace
}  // namespace ql::kovftp
