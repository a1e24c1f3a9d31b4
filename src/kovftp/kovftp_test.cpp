// The real kovftp program against the real FTP server of tools/ftpserver.py on a loopback
// port. Each test lays out a program folder (a copy of kovftp with its kovftp.ini), the
// server's folder and a local folder in a sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "formats/signing.h"
#include "formats/text.h"
#include "testing/ftp_server.h"
#include "testing/loopback.h"
#include "testing/sandbox.h"

#ifndef KOVFTP_PATH
#error "KOVFTP_PATH must name the kovftp program"
#endif

namespace ql::kovftp {
namespace {

namespace stdfs = std::filesystem;
using testing::ChildResult;
using testing::FtpServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestBytes;

constexpr char kSection[] = "QL_Update_Service_Step1";
constexpr char kUser[] = "stepuser";
// Distinctive, so that finding it anywhere in the output can only mean a leak.
constexpr char kPassword[] = "Qz7-kovPw-93xL";

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lines of text that start with head and end with tail.
int CountLines(const std::string& text, const std::string& head, const std::string& tail) {
  int n = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

std::string Passive() {
  return std::string(testing::kClient.passiveCommand) + " passive";
}

std::string Active() {
  return std::string(testing::kClient.activeCommand) + " active";
}

class KovftpTest : public ::testing::Test {
 protected:
  KovftpTest() {
    sandbox.MakeDir("srv");
    sandbox.MakeDir("prog");
    sandbox.MakeDir("out");
    sandbox.MakeDir("run");
    program = sandbox.Path("prog/" + stdfs::path(KOVFTP_PATH).filename().string());
    stdfs::copy_file(KOVFTP_PATH, program);
  }

  void StartServer(const std::vector<std::string>& extra = {},
                   const std::string& password = kPassword) {
    server.reset();
    server = std::make_unique<FtpServerProcess>(sandbox.Path("srv"), kUser, password,
                                                sandbox.Path("run/server.log"), extra);
    port = server->port();
  }

  /// kovftp.ini beside the program; changes replace or add keys ("" keeps a key empty).
  void WriteIni(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> keys = {
        {"FTPServer", "127.0.0.1"}, {"FTPUser", kUser},
        {"FTPPassword", kPassword}, {"FTPDestDir", "\\VAZ22\\STEP1"},
        {"FTPPassive", "TRUE"},     {"FTPBinary", "TRUE"},
        {"FTPProxy", ""},           {"FTPPortNo", std::to_string(port)}};
    for (const auto& [k, v] : changes) keys[k] = v;
    std::string text = "[Other]\r\nFTPServer=wrong.invalid\r\n[" + std::string(kSection) + "]\r\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
    sandbox.Write("prog/kovftp.ini", text);
  }

  std::string ServerFile(const std::string& relative, const std::string& bytes) {
    return sandbox.Write("srv/" + relative, bytes);
  }

  /// The script file, lines ended with CR LF.
  std::string WriteScript(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    return sandbox.Write("run/script.txt", text);
  }

  std::string GetArg(const std::string& script) {
    return std::string(kSection) + ";" + script + ";GET";
  }

  /// GET with a digest report.
  std::string GetArg(const std::string& script, const std::string& digests) {
    return GetArg(script) + ";" + digests;
  }

  /// The report's line for a file of these bytes, named as the script names it.
  static std::string DigestLine(const std::string& bytes, const std::string& local) {
    return "sha256 " + Sha256Hex(bytes) + " " + std::to_string(bytes.size()) + " " + local + "\r\n";
  }

  ChildResult RunKovftp(const std::vector<std::string>& args, testing::EnvChanges env = {}) {
    // No display: progress goes to stderr. A proxy in the environment must be ignored.
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("KOVFTP_TRACE", std::nullopt);
    env.emplace("ftp_proxy", "http://127.0.0.1:9");
    env.emplace("all_proxy", "http://127.0.0.1:9");
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r = testing::Run(argv, env, sandbox.Path("run"));
    EXPECT_FALSE(r.timedOut) << "kovftp did not end";
    EXPECT_THAT(r.out, Not(HasSubstr(kPassword)));
    EXPECT_THAT(r.err, Not(HasSubstr(kPassword)));
    return r;
  }

  /// Every file below folder, with its contents.
  std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::string root = sandbox.Path(folder);
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) {
        files[e.path().lexically_relative(root).generic_string()] =
            testing::ReadFile(e.path().string()).value_or("?");
      }
    }
    return files;
  }

  /// The files below folder are exactly the expected ones; a difference is told by name
  /// and size, not by dumping megabytes of bytes.
  void ExpectFiles(const std::string& folder, const std::map<std::string, std::string>& expected) {
    std::map<std::string, std::string> got = Tree(folder);
    for (const auto& [name, bytes] : expected) {
      auto it = got.find(name);
      if (it == got.end()) {
        ADD_FAILURE() << folder << "/" << name << " is missing";
      } else if (it->second != bytes) {
        ADD_FAILURE() << folder << "/" << name << " differs: " << it->second.size()
                      << " bytes, expected " << bytes.size();
      }
    }
    for (const auto& [name, bytes] : got) {
      if (expected.count(name) == 0)
        ADD_FAILURE() << folder << "/" << name << " should not be there";
    }
  }

  static bool CanMakeCertificates() {
    return std::system("/usr/bin/python3 -c 'import OpenSSL' >/dev/null 2>&1") == 0 &&
           stdfs::exists("/usr/bin/openssl");
  }

  struct Certificate {
    std::string cert;    // the certificate, for FTPCAFile
    std::string server;  // the certificate and its key, for the server's --tls
  };

  /// A self-signed certificate for the names of san ("IP:127.0.0.1,DNS:localhost") in run/.
  /// Throws std::runtime_error when openssl fails.
  Certificate MakeCertificate(const std::string& name, const std::string& san) {
    Certificate made{sandbox.Path("run/" + name + "-cert.pem"),
                     sandbox.Path("run/" + name + "-server.pem")};
    std::string key = sandbox.Path("run/" + name + "-key.pem");
    std::string make =
        "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
        " -addext subjectAltName=" + san + " -keyout '" + key + "' -out '" + made.cert +
        "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl failed: " + make);
    sandbox.Write("run/" + name + "-server.pem", sandbox.Read("run/" + name + "-cert.pem") +
                                                     sandbox.Read("run/" + name + "-key.pem"));
    return made;
  }

  /// The file's bytes so far while a .part may still be growing; nullopt while it is absent.
  std::optional<std::string> PartFile(const std::string& relative) {
    if (!sandbox.Exists(relative)) return std::nullopt;
    return sandbox.Read(relative);
  }

  ql::testing::Sandbox sandbox;
  std::string program;
  std::unique_ptr<FtpServerProcess> server;
  int port = 0;
};

TEST_F(KovftpTest, DownloadsEveryFileOfTheScriptByteForByte) {
  StartServer();
  WriteIni();
  // Sizes around the read buffer and the write buffer, and nothing at all.
  const std::pair<const char*, std::size_t> files[] = {
      {"QLADMIN32.EXE", 5 * 1024 * 1024 + 1},
      {"EMPTY.DAT", 0},
      {"ONE.BYTE", 1},
      {"PAGE.DLL", 4096},
      {"BUFFER.DLL", 100 * 1024},
      {"BUFFER1.DLL", 100 * 1024 + 1},
      {"MEG.OCX", 1024 * 1024 + 3},
  };
  std::vector<std::string> lines;
  std::map<std::string, std::string> expected;
  unsigned seed = 1;
  for (const auto& [name, size] : files) {
    std::string bytes = TestBytes(size, seed++);
    ServerFile(std::string("VAZ22/STEP1/") + name, bytes);
    expected[std::string("20261212/") + name] = bytes;
    lines.push_back(sandbox.Path("out/20261212/") + name + ";/" + name);
    if (lines.size() == 3) lines.push_back("");  // blank lines are skipped
  }
  sandbox.MakeDir("out/20261212");
  // An older copy is replaced; a .part of an earlier run is not built on.
  sandbox.Write("out/20261212/PAGE.DLL", "old version");
  sandbox.Write("out/20261212/MEG.OCX.part", std::string(5000, 'x'));

  ChildResult r = RunKovftp({GetArg(WriteScript(lines))});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  ExpectFiles("out", expected);
  EXPECT_THAT(r.err, HasSubstr("[1/7] QLADMIN32.EXE"));
  EXPECT_THAT(r.err, HasSubstr("[7/7] MEG.OCX done"));
  EXPECT_THAT(r.err, HasSubstr("7 of 7 files downloaded"));
}

struct VariantCase {
  const char* name;
  std::map<std::string, std::string> ini;
  std::string serverDir;     // where the files lie on the server
  std::string serverLogHas;  // what the server must have seen
  std::string text;          // a text file as it lies on the server...
  std::string arrivesAs;     // ...and as it arrives
};

class KovftpVariantTest : public KovftpTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(KovftpVariantTest, Downloads) {
  const VariantCase& c = GetParam();
  StartServer();
  WriteIni(c.ini);
  std::string bin = TestBytes(300 * 1024, 5);
  ServerFile(c.serverDir + "DATA.BIN", bin);
  ServerFile(c.serverDir + "README.TXT", c.text);
  std::string script = WriteScript({sandbox.Path("out/DATA.BIN") + ";/DATA.BIN",
                                    sandbox.Path("out/README.TXT") + ";README.TXT"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.Read("out/README.TXT"), c.arrivesAs);
  if (c.ini.count("FTPBinary") == 0) {
    EXPECT_TRUE(sandbox.Read("out/DATA.BIN") == bin) << "DATA.BIN differs";
  }
  EXPECT_THAT(server->Log(), HasSubstr(c.serverLogHas));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KovftpVariantTest,
    ::testing::Values(
        VariantCase{"PassiveBinary", {}, "VAZ22/STEP1/", Passive(), "a\r\nb\n", "a\r\nb\n"},
        VariantCase{
            "Active", {{"FTPPassive", "FALSE"}}, "VAZ22/STEP1/", Active(), "a\r\nb\n", "a\r\nb\n"},
        VariantCase{"ActiveWhenNotTrue",
                    {{"FTPPassive", "yes"}},
                    "VAZ22/STEP1/",
                    Active(),
                    "a\r\nb\n",
                    "a\r\nb\n"},
        VariantCase{"PassiveInLowerCase",
                    {{"FTPPassive", " true "}},
                    "VAZ22/STEP1/",
                    Passive(),
                    "a\r\nb\n",
                    "a\r\nb\n"},
        // Text mode: the server sends CR LF line ends and the client makes them its system's.
        VariantCase{
            "Text",
            {{"FTPBinary", "FALSE"}},
            "VAZ22/STEP1/",
            "RETR",
            "a\r\nb\n",
            std::string("a") + testing::kClient.textLineEnd + "b" + testing::kClient.textLineEnd},
        VariantCase{"DestDirWithSlashes",
                    {{"FTPDestDir", "/VAZ22/STEP1/"}},
                    "VAZ22/STEP1/",
                    "RETR /VAZ22/STEP1/README.TXT",
                    "t",
                    "t"},
        VariantCase{"NoDestDir", {{"FTPDestDir", ""}}, "", "RETR /README.TXT", "t", "t"},
        VariantCase{"HostName", {{"FTPServer", "localhost"}}, "VAZ22/STEP1/", "RETR", "t", "t"}),
    CaseName<VariantCase>);

TEST_F(KovftpTest, AFileMissingOnTheServerFailsAloneAndIsNotRetried) {
  StartServer();
  WriteIni();
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  ServerFile("VAZ22/STEP1/C.EXE", "c");
  std::string script = WriteScript(
      {sandbox.Path("out/A.EXE") + ";/A.EXE", sandbox.Path("out/MISSING.EXE") + ";/MISSING.EXE",
       sandbox.Path("out/X.EXE") + ";/NODIR/X.EXE", sandbox.Path("out/C.EXE") + ";/C.EXE"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1);
  ExpectFiles("out", (std::map<std::string, std::string>{{"A.EXE", "a"}, {"C.EXE", "c"}}));
  EXPECT_THAT(r.err, HasSubstr("cannot download MISSING.EXE"));
  EXPECT_THAT(r.err, HasSubstr("does not exist"));
  // Clients name the file in SIZE with or without its folder.
  EXPECT_EQ(CountLines(server->Log(), "SIZE ", "MISSING.EXE"), 1) << "asked once only";
  // A folder missing on the server fails the file, and is not made there.
  EXPECT_THAT(r.err, HasSubstr("cannot download X.EXE"));
  EXPECT_FALSE(sandbox.Exists("srv/VAZ22/STEP1/NODIR"));
}

TEST_F(KovftpTest, ADownServerFailsEveryFileAfterTryingTheFirst) {
  port = ql::testing::loopback::UnusedPort();
  WriteIni();
  std::string script =
      WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE", sandbox.Path("out/B.EXE") + ";/B.EXE",
                   sandbox.Path("out/C.EXE") + ";/C.EXE"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1);
  ExpectFiles("out", {});
  // Three attempts at the first file; the others are not tried against a dead server.
  EXPECT_THAT(r.err, HasSubstr("A.EXE: attempt 2 of 3 failed"));
  EXPECT_THAT(r.err, HasSubstr("cannot download A.EXE"));
  EXPECT_THAT(r.err, Not(HasSubstr("cannot download B.EXE")));
  EXPECT_THAT(r.err, HasSubstr("not downloaded: B.EXE"));
  EXPECT_THAT(r.err, HasSubstr("not downloaded: C.EXE"));
}

TEST_F(KovftpTest, AWrongPasswordEndsTheRunWithoutShowingIt) {
  StartServer({}, "the-right-one");
  WriteIni();
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  std::string script =
      WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE", sandbox.Path("out/B.EXE") + ";/B.EXE"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1);
  ExpectFiles("out", {});
  EXPECT_THAT(r.err, HasSubstr("Login denied"));
  EXPECT_THAT(r.err, HasSubstr("not downloaded: B.EXE"));
}

// CHECK with the account on standard input: the section holds none, nothing is written
// into it, and only the line with a local name moves a file.
TEST_F(KovftpTest, ACheckAsksEachSizeWithTheGivenAccountAndMovesNothingElse) {
  StartServer();
  WriteIni({{"FTPUser", ""}, {"FTPPassword", ""}, {"FTPDestDir", ""}});
  const std::string ini = sandbox.Read("prog/kovftp.ini");
  ServerFile("VAZ22/STEP1/A.EXE", std::string(1000, 'a'));
  ServerFile("VAZ22/STEP1/B.CFG", "0123456789");
  ServerFile("VAZ22/STEP1/LIST.MANIFEST", "signed");
  const std::string script =
      WriteScript({";/A.EXE", ";/B.CFG", ";/GONE.EXE",
                   sandbox.Path("out/LIST.MANIFEST") + ";/LIST.MANIFEST;100"});
  const std::string account = std::string("FTPUser=") + kUser + "\r\nFTPPassword=";
  const std::string destDir = "\r\nFTPDestDir=\\VAZ22\\STEP1\r\n";

  struct Case {
    std::string name;
    std::string input;
    int exitCode;
    std::vector<std::string> report;  // the lines on standard output, each as it starts
  };
  const std::vector<Case> cases = {
      {"the right account",
       account + kPassword + destDir,
       1,
       {"SIZE\t/A.EXE\t1000", "SIZE\t/B.CFG\t10", "MISSING\t/GONE.EXE\t",
        "FETCHED\t/LIST.MANIFEST"}},
      {"a wrong password", account + "not-it" + destDir, 1, {"STOPPED\t"}},
      {"a key kovftp.ini does not have", "FTPUsr=x\n", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.Write("run/given", c.input);
    stdfs::remove(sandbox.Path("out/LIST.MANIFEST"));
    testing::ChildProcess child({program, std::string(kSection) + ";" + script + ";CHECK"},
                                {testing::Stream::ReadFile(sandbox.Path("run/given")),
                                 testing::Stream::WriteFile(sandbox.Path("run/check.out")),
                                 testing::Stream::WriteFile(sandbox.Path("run/check.err"))},
                                {{"DISPLAY", std::nullopt}});
    const ChildResult r = child.Wait(std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), c.report.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.report[i], 0), 0u) << lines[i];
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("not-it")));
  }
  // Asked, never fetched: only the file with a local name moved, once.
  const std::string log = server->Log();
  EXPECT_EQ(CountOf(log, "RETR /VAZ22/"), 1) << log;
  EXPECT_EQ(CountOf(log, "RETR /VAZ22/STEP1/LIST.MANIFEST "), 1) << log;
  EXPECT_EQ(sandbox.Read("prog/kovftp.ini"), ini);
}

TEST_F(KovftpTest, BrokenDownloadsResumeAndArriveIdentical) {
  StartServer({"--flaky-after", "250000"});
  WriteIni();
  std::map<std::string, std::string> expected = {{"BIG1.BIN", TestBytes(1024 * 1024, 11)},
                                                 {"BIG2.BIN", TestBytes(3 * 1024 * 1024, 12)},
                                                 {"SMALL.TXT", TestBytes(1000, 13)}};
  std::vector<std::string> lines;
  for (const auto& [name, bytes] : expected) {
    ServerFile("VAZ22/STEP1/" + name, bytes);
    lines.push_back(sandbox.Path("out/") + name + ";/" + name);
  }

  ChildResult r = RunKovftp({GetArg(WriteScript(lines))});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  ExpectFiles("out", expected);
  std::string log = server->Log();
  for (const char* big : {"BIG1.BIN", "BIG2.BIN"}) {
    std::string path = std::string("/VAZ22/STEP1/") + big;
    EXPECT_THAT(log, HasSubstr("CUT " + path + " AT 250000"));
    EXPECT_EQ(CountOf(log, "RETR " + path + " FROM "), 2) << log;
    EXPECT_EQ(CountOf(log, "RETR " + path + " FROM 0"), 1) << "the second time resumes: " << log;
  }
}

TEST_F(KovftpTest, TheDigestReportHasALineForEachFileInScriptOrderAndNothingOlder) {
  StartServer();
  WriteIni();
  // Around the write buffer, nothing at all, and a local path in another letter case than
  // the folder's, which the report keeps as the script writes it.
  const std::pair<std::string, std::string> files[] = {
      {sandbox.Path("out/QLADMIN32.EXE"), TestBytes(1024 * 1024 + 3, 51)},
      {sandbox.Path("out/EMPTY.DAT"), ""},
      {sandbox.Path("OUT/sub/CASE.DLL"), TestBytes(100 * 1024 + 1, 52)},
      {sandbox.Path("out/ONE.BYTE"), "\n"},
  };
  std::map<std::string, std::string> arrived;
  std::vector<std::string> lines;
  std::string expected;
  for (const auto& [local, bytes] : files) {
    std::string name = stdfs::path(local).filename().string();
    ServerFile("VAZ22/STEP1/" + name, bytes);
    lines.push_back(local + ";/" + name);
    expected += DigestLine(bytes, local);
    arrived[name == "CASE.DLL" ? "sub/" + name : name] = bytes;
  }
  // A report of an earlier run, longer than this one's, vouches for nothing now.
  std::string report =
      sandbox.Write("run/step1 digests.txt", std::string(100, 'x') + "\r\n" + expected + expected);

  ChildResult r = RunKovftp({GetArg(WriteScript(lines), " " + report + " ")});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.Read("run/step1 digests.txt"), expected);
  ExpectFiles("out", arrived);
}

struct DigestResumeCase {
  const char* name;
  std::vector<std::string> serverOptions;
  std::size_t partOfAnEarlierRun;  // bytes of an older BIG.BIN.part left before the run
  std::string serverLogHas;        // how the download went on
  int fromTheStart;                // how many of the two fetches start at byte 0
};

class KovftpDigestResumeTest : public KovftpTest,
                               public ::testing::WithParamInterface<DigestResumeCase> {};

// A download that breaks off is reported with the digest of the whole file: one that goes on
// from the .part file this run wrote, and one that breaks off before its first byte, beside
// an older .part file of an earlier run that must not be built on.
TEST_P(KovftpDigestResumeTest, AResumedDownloadHasTheDigestOfTheWholeFile) {
  const DigestResumeCase& c = GetParam();
  StartServer(c.serverOptions);
  WriteIni();
  const std::pair<std::string, std::string> files[] = {
      {"BIG.BIN", TestBytes(3 * 1024 * 1024 + 7, 53)},
      {"SMALL.BIN", TestBytes(1000, 54)},
  };
  std::vector<std::string> lines;
  std::string expected;
  for (const auto& [name, bytes] : files) {
    ServerFile("VAZ22/STEP1/" + name, bytes);
    lines.push_back(sandbox.Path("out/" + name) + ";/" + name);
    expected += DigestLine(bytes, sandbox.Path("out/" + name));
  }
  if (c.partOfAnEarlierRun > 0) {
    sandbox.Write("out/BIG.BIN.part", TestBytes(c.partOfAnEarlierRun, 99));
  }
  std::string report = sandbox.Path("run/digests.txt");

  ChildResult r = RunKovftp({GetArg(WriteScript(lines), report)});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.Read("run/digests.txt"), expected);
  EXPECT_TRUE(sandbox.Read("out/BIG.BIN") == files[0].second) << "BIG.BIN differs";
  std::string log = server->Log();
  EXPECT_EQ(CountOf(log, "RETR /VAZ22/STEP1/BIG.BIN FROM "), 2) << log;
  EXPECT_EQ(CountOf(log, "RETR /VAZ22/STEP1/BIG.BIN FROM 0"), c.fromTheStart) << log;
  EXPECT_THAT(log, HasSubstr(c.serverLogHas));
}

INSTANTIATE_TEST_SUITE_P(
    Resumes, KovftpDigestResumeTest,
    ::testing::Values(
        // Cut after a part of the file that this run wrote and hashed.
        DigestResumeCase{
            "CutMidway", {"--flaky-after", "250000"}, 0, "CUT /VAZ22/STEP1/BIG.BIN AT 250000", 1},
        // Cut before the first byte, beside an older .part file of an earlier
        // run: the next attempt starts afresh too.
        DigestResumeCase{"CutAtOnceBesideAnEarlierRunsPart",
                         {"--flaky-after", "0"},
                         700000,
                         "CUT /VAZ22/STEP1/BIG.BIN AT 0",
                         2}),
    CaseName<DigestResumeCase>);

TEST_F(KovftpTest, AFileThatDoesNotArriveHasItsReasonInsteadOfADigest) {
  StartServer();
  WriteIni();
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  ServerFile("VAZ22/STEP1/C.EXE", "c");
  std::string script = WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE",
                                    sandbox.Path("out/MISSING.EXE") + ";/MISSING.EXE",
                                    sandbox.Path("out/C.EXE") + ";/C.EXE"});

  ChildResult r = RunKovftp({GetArg(script, sandbox.Path("run/digests.txt"))});

  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot download MISSING.EXE"));
  const std::string report = sandbox.Read("run/digests.txt");
  const std::string failed = "failed\t" + sandbox.Path("out/MISSING.EXE") + "\t";
  ASSERT_THAT(report, HasSubstr(failed));
  // The server's word for it, whichever client asked.
  EXPECT_THAT(report.substr(report.find(failed)), HasSubstr("550"));
  EXPECT_EQ(report.substr(0, report.find(failed)), DigestLine("a", sandbox.Path("out/A.EXE")));
  EXPECT_THAT(report, ::testing::EndsWith(DigestLine("c", sandbox.Path("out/C.EXE"))));
}

// Why the files did not come, as the wizard is to tell it: the run's own cause for each file,
// or what stopped the run before any.
struct ReasonCase {
  const char* name;
  std::map<std::string, std::string> ini;  // changes to kovftp.ini
  bool serverUp;
  int exitCode;
  std::string reportLine;            // each file's line (LOCAL stands for its path), or the run's
  std::vector<std::string> reasons;  // parts of each reason (PORT: the server's port)
};

class KovftpReasonTest : public KovftpTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(KovftpReasonTest, TheReportSaysWhyForEachFile) {
  const ReasonCase& c = GetParam();
  if (c.serverUp) {
    StartServer({}, "the-right-one");
  } else {
    port = ql::testing::loopback::UnusedPort();
  }
  WriteIni(c.ini);
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  std::string script =
      WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE", sandbox.Path("out/B.EXE") + ";/B.EXE"});

  ChildResult r = RunKovftp({GetArg(script, sandbox.Path("run/digests.txt"))});

  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  std::vector<std::string> reasons = c.reasons;
  for (std::string& reason : reasons) {
    if (std::size_t at = reason.find("PORT"); at != std::string::npos) {
      reason.replace(at, 4, std::to_string(port));
    }
  }
  std::vector<std::string> lines;
  for (const std::string& local : {sandbox.Path("out/A.EXE"), sandbox.Path("out/B.EXE")}) {
    std::string line = c.reportLine;
    if (std::size_t at = line.find("LOCAL"); at != std::string::npos) line.replace(at, 5, local);
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  const std::string report = sandbox.Read("run/digests.txt");
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const std::size_t at = report.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << " not in\n" << report;
    const std::size_t end = report.find("\r\n", at);
    for (const std::string& reason : reasons) {
      EXPECT_THAT(report.substr(at, end - at), HasSubstr(reason)) << report;
    }
    from = end;
  }
  EXPECT_THAT(report, Not(HasSubstr(kPassword))) << report;
  EXPECT_THAT(report, Not(HasSubstr("the-right-one"))) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, KovftpReasonTest,
    // Each file's reason names the server (host and port) and what it said or did.
    ::testing::Values(
        ReasonCase{"LoginRefused", {}, true, 1, "failed\tLOCAL\t", {"127.0.0.1:PORT", "530"}},
        ReasonCase{"NoServer", {}, false, 1, "failed\tLOCAL\t", {"127.0.0.1:PORT"}},
        ReasonCase{"BadSettings",
                   {{"FTPPortNo", "ftp"}},
                   true,
                   2,
                   "stopped\t",
                   {"FTPPortNo \"ftp\" is not a port number"}}),
    CaseName<ReasonCase>);

struct ReportFaultCase {
  const char* name;
  std::string report;  // "SANDBOX/" stands for the sandbox's folder
  std::string message;
  std::map<std::string, std::string> arrived;  // what is in out/ afterwards
};

class KovftpReportFaultTest : public KovftpTest,
                              public ::testing::WithParamInterface<ReportFaultCase> {};

// A report that cannot be written fails the run, saying which; it never just lacks lines.
TEST_P(KovftpReportFaultTest, AReportThatCannotBeWrittenFailsTheRun) {
  const ReportFaultCase& c = GetParam();
  StartServer();
  WriteIni();
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  ServerFile("VAZ22/STEP1/B.EXE", "b");
  std::string script =
      WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE", sandbox.Path("out/B.EXE") + ";/B.EXE"});
  std::string report = c.report;
  if (report.rfind("SANDBOX/", 0) == 0) report = sandbox.Path(report.substr(8));

  ChildResult r = RunKovftp({GetArg(script, report)});

  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.message + report + ": "));
  ExpectFiles("out", c.arrived);
  if (c.arrived.empty()) {
    EXPECT_THAT(server->Log(), Not(HasSubstr("RETR ")));
  } else {
    EXPECT_THAT(r.err, HasSubstr("not downloaded: B.EXE"));
  }
}

std::vector<ReportFaultCase> ReportFaults() {
  std::vector<ReportFaultCase> cases = {
      // Found out before anything is fetched.
      {"InAFolderThatDoesNotExist",
       "SANDBOX/no such folder/digests.txt",
       "cannot create the digest report ",
       {}},
  };
#ifndef _WIN32
  // Created, but its first line does not fit: the run ends with the file it was for.
  cases.push_back({"OnAFullDisk",
                   "/dev/full",
                   "A.EXE arrived, but cannot write the digest report ",
                   {{"A.EXE", "a"}}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Reports, KovftpReportFaultTest, ::testing::ValuesIn(ReportFaults()),
                         CaseName<ReportFaultCase>);

TEST_F(KovftpTest, AKilledRunLeavesOnlyAPartFileAndTheNextRunStartsAfresh) {
  StartServer({"--rate", "1000000"});
  WriteIni();
  std::string big = TestBytes(30 * 1024 * 1024, 21);
  ServerFile("VAZ22/STEP1/BIG.BIN", big);
  std::string script = WriteScript({sandbox.Path("out/BIG.BIN") + ";/BIG.BIN"});
  std::string part = sandbox.Path("out/BIG.BIN.part");
  {
    testing::ChildProcess child({program, GetArg(script)}, {{"DISPLAY", std::nullopt}},
                                sandbox.Path("run/killed.out"), sandbox.Path("run/killed.err"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto partSize = [&] {
      std::error_code ec;
      std::uintmax_t size = stdfs::file_size(part, ec);
      return ec ? 0 : size;
    };
    while (std::chrono::steady_clock::now() < deadline && partSize() <= 200000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(partSize(), 200000u) << "the download did not get under way";
    child.Kill();
    ChildResult killed = child.Wait(std::chrono::seconds(10));
    EXPECT_FALSE(killed.exitCode.has_value());
  }
  EXPECT_FALSE(sandbox.Exists("out/BIG.BIN"));
  EXPECT_TRUE(sandbox.Exists("out/BIG.BIN.part"));

  StartServer();
  WriteIni();
  ChildResult r = RunKovftp({GetArg(script)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ExpectFiles("out", (std::map<std::string, std::string>{{"BIG.BIN", big}}));
}

TEST_F(KovftpTest, PutStoresEveryLocalFileInTheFolderOfTheSettings) {
  StartServer();
  WriteIni({{"FTPDestDir", "\\VAZ22\\UPLOAD"}});  // not on the server yet
  std::map<std::string, std::string> expected = {{"VAZ22/UPLOAD/LOG.TXT", "log\r\n"},
                                                 {"VAZ22/UPLOAD/EMPTY.DAT", ""},
                                                 {"VAZ22/UPLOAD/DATA.BIN", TestBytes(700000, 31)}};
  std::vector<std::string> lines;
  for (const auto& [path, bytes] : expected) {
    std::string name = stdfs::path(path).filename().string();
    lines.push_back(sandbox.Write("out/" + name, bytes) + ";/" + name);
  }
  ChildResult r = RunKovftp({std::string(kSection) + ";" + WriteScript(lines) + ";PUT"});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  ExpectFiles("srv", expected);
  EXPECT_THAT(r.err, HasSubstr("3 of 3 files uploaded"));
}

TEST_F(KovftpTest, PutOfAMissingLocalFileFailsAlone) {
  StartServer();
  WriteIni();
  std::string script = WriteScript({sandbox.Path("out/NOT-HERE.TXT") + ";/NOT-HERE.TXT",
                                    sandbox.Write("out/HERE.TXT", "here") + ";/HERE.TXT"});
  ChildResult r = RunKovftp({std::string(kSection) + ";" + script + ";put"});

  EXPECT_EQ(r.exitCode, 1);
  ExpectFiles("srv", (std::map<std::string, std::string>{{"VAZ22/STEP1/HERE.TXT", "here"}}));
  EXPECT_THAT(r.err, HasSubstr("cannot upload " + sandbox.Path("out/NOT-HERE.TXT")));
}

TEST_F(KovftpTest, TheTraceHidesThePassword) {
  StartServer();
  WriteIni();
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  std::string script = WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE"});
  ChildResult r = RunKovftp({GetArg(script)}, {{"KOVFTP_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("> PASS ****"));
  EXPECT_THAT(r.err, HasSubstr("> USER stepuser"));
}

TEST_F(KovftpTest, UsesTlsWhenTheServerOffersItAndChecksTheServer) {
  if (!testing::kClient.tls) GTEST_SKIP() << "this platform's FTP client has no TLS";
  if (!CanMakeCertificates()) {
    GTEST_SKIP() << "needs python3-openssl and openssl for the test server's certificate";
  }
  Certificate made = MakeCertificate("localhost", "IP:127.0.0.1,DNS:localhost");
  const std::string& cert = made.cert;
  // The server refuses anything not under TLS, so success means TLS was used.
  StartServer({"--tls", made.server, "--require-tls"});
  std::string bytes = TestBytes(400000, 41);
  ServerFile("VAZ22/STEP1/A.EXE", bytes);
  std::string script = WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE"});

  // A certificate nobody vouches for: nothing is fetched and the account is never sent.
  WriteIni();
  ChildResult refused = RunKovftp({GetArg(script)});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_FALSE(sandbox.Exists("out/A.EXE"));
  EXPECT_THAT(server->Log(), Not(HasSubstr("PASS received")));
  EXPECT_THAT(refused.err, Not(HasSubstr(kPassword)));

  // Trusted through the settings, it works.
  WriteIni({{"FTPCAFile", cert}});
  ChildResult r = RunKovftp({GetArg(script)});
  EXPECT_EQ(r.exitCode, 0) << r.err << server->Log();
  ExpectFiles("out", {{"A.EXE", bytes}});
  EXPECT_THAT(server->Log(), HasSubstr("AUTH "));
  EXPECT_THAT(server->Log(), HasSubstr("PASS received"));
}

TEST_F(KovftpTest, RequiredTlsRefusesAServerWithoutItAndNeverSendsTheAccount) {
  StartServer();
  WriteIni({{"FTPRequireTLS", "TRUE"}});
  ServerFile("VAZ22/STEP1/A.EXE", "a");
  ServerFile("VAZ22/STEP1/B.EXE", "b");
  std::string script =
      WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE", sandbox.Path("out/B.EXE") + ";/B.EXE"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1);
  ExpectFiles("out", {});
  EXPECT_THAT(r.err, HasSubstr("FTPRequireTLS=TRUE"));
  EXPECT_THAT(r.err, HasSubstr("not downloaded: B.EXE"));
  EXPECT_THAT(server->Log(), Not(HasSubstr("PASS received")));
  EXPECT_THAT(server->Log(), Not(HasSubstr("USER received")));
}

TEST_F(KovftpTest, RequiredTlsLogsInOnlyToAServerWhoseCertificateChecksOut) {
  if (!testing::kClient.tls) GTEST_SKIP() << "this platform's FTP client has no TLS";
  if (!CanMakeCertificates()) {
    GTEST_SKIP() << "needs python3-openssl and openssl for the test server's certificate";
  }
  Certificate good = MakeCertificate("localhost", "IP:127.0.0.1,DNS:localhost");
  Certificate otherName = MakeCertificate("other", "DNS:other.invalid");
  struct Case {
    const char* name;
    const Certificate& served;
    std::string caFile;
    bool works;
  };
  const Case cases[] = {
      {"a certificate nobody vouches for", good, "", false},
      {"a trusted certificate for another name", otherName, otherName.cert, false},
      {"a trusted certificate for the server", good, good.cert, true},
  };
  std::string bytes = TestBytes(300000, 42);
  ServerFile("VAZ22/STEP1/A.EXE", bytes);
  std::string script = WriteScript({sandbox.Path("out/A.EXE") + ";/A.EXE"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server offers TLS and would take the account without it too.
    StartServer({"--tls", c.served.server});
    WriteIni({{"FTPRequireTLS", "TRUE"}, {"FTPCAFile", c.caFile}});
    ChildResult r = RunKovftp({GetArg(script)});
    if (c.works) {
      EXPECT_EQ(r.exitCode, 0) << r.err << server->Log();
      ExpectFiles("out", {{"A.EXE", bytes}});
      EXPECT_THAT(server->Log(), HasSubstr("PROT P"));
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      ExpectFiles("out", {});
      EXPECT_THAT(r.err, HasSubstr("certificate does not check out"));
      EXPECT_THAT(server->Log(), Not(HasSubstr("PASS received")));
      EXPECT_THAT(server->Log(), HasSubstr("AUTH "));
    }
  }
}

struct LengthCase {
  const char* name;
  std::vector<std::string> serverOptions;
  std::string serverLogHas;
};

class KovftpLengthTest : public KovftpTest, public ::testing::WithParamInterface<LengthCase> {};

// The server's SIZE is the file's length: a download that ends up with another is no success,
// however the server closes it.
TEST_P(KovftpLengthTest, AFileOfAnotherLengthThanItsSizeNeverTakesItsName) {
  const LengthCase& c = GetParam();
  StartServer(c.serverOptions);
  WriteIni();
  std::string bytes = TestBytes(300000, 43);
  ServerFile("VAZ22/STEP1/A.BIN", bytes);
  std::string script = WriteScript({sandbox.Path("out/A.BIN") + ";/A.BIN"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1) << r.err;
  ExpectFiles("out", {});
  EXPECT_THAT(r.err, HasSubstr("A.BIN: attempt 1 of 3 failed"));
  EXPECT_THAT(r.err, HasSubstr("cannot download A.BIN"));
  EXPECT_GE(CountOf(server->Log(), "RETR /VAZ22/STEP1/A.BIN FROM "), 2) << server->Log();
  EXPECT_THAT(server->Log(), HasSubstr(c.serverLogHas));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KovftpLengthTest,
    ::testing::Values(LengthCase{"SizeTooSmall", {"--lie-size", "-1000"}, "SIZE"},
                      LengthCase{"SizeTooLarge", {"--lie-size", "1000"}, "SIZE"},
                      // Cut off with the reply that the transfer is complete.
                      LengthCase{"EndsEarly",
                                 {"--truncate-after", "50000"},
                                 "TRUNCATE /VAZ22/STEP1/A.BIN AT 50000"}),
    CaseName<LengthCase>);

// A server that goes on past the SIZE it announced could fill the disk: the download stops
// where the announced length ends, not where the server stops sending.
TEST_F(KovftpTest, AServerThatSendsMoreThanItsSizeIsStoppedThere) {
  constexpr std::int64_t kServed = 48 * 1024 * 1024;
  constexpr std::int64_t kAnnounced = 4096;
  StartServer({"--lie-size", std::to_string(kAnnounced - kServed)});
  WriteIni();
  ServerFile("VAZ22/STEP1/BIG.BIN", std::string(static_cast<std::size_t>(kServed), 'x'));
  std::string script = WriteScript({sandbox.Path("out/BIG.BIN") + ";/BIG.BIN"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1) << r.err;
  ExpectFiles("out", {});
  EXPECT_THAT(r.err, HasSubstr("the server sent more than the 4096 bytes that SIZE announced; "
                               "the transfer was stopped there"));
  // Every attempt broke off long before the server's end (what it sent is at most what the
  // sockets on the way could hold).
  const std::string log = server->Log();
  int attempts = 0;
  for (std::size_t at = log.find("SENT /VAZ22/STEP1/BIG.BIN "); at != std::string::npos;
       at = log.find("SENT /VAZ22/STEP1/BIG.BIN ", at + 1)) {
    ++attempts;
    const std::int64_t sent = std::stoll(log.substr(at + 26));
    EXPECT_LT(sent, kServed / 2) << log;
  }
  EXPECT_GE(attempts, 1) << log;
}

// A server that neither tells a file's size nor ever ends it: the script's limit alone stops
// the download, in binary mode and in text mode (where no client may trust SIZE), and
// nothing of it is left behind.
TEST_F(KovftpTest, AnEndlessDownloadWithoutASizeStopsAtTheScriptsLimit) {
  constexpr int kLimit = 300000;
  StartServer({"--no-size", "--endless"});
  ServerFile("VAZ22/STEP1/BIG.BIN", std::string(4096, 'x') + "\n");
  for (const char* binary : {"TRUE", "FALSE"}) {
    SCOPED_TRACE(std::string("FTPBinary=") + binary);
    WriteIni({{"FTPBinary", binary}});
    std::string script =
        WriteScript({sandbox.Path("out/BIG.BIN") + ";/BIG.BIN;" + std::to_string(kLimit)});

    ChildResult r = RunKovftp({GetArg(script)});

    EXPECT_EQ(r.exitCode, 1) << r.err;
    ExpectFiles("out", {});
    EXPECT_THAT(r.err, HasSubstr("would grow past the " + std::to_string(kLimit) +
                                 " bytes allowed for it"));
    // Tried once: the same server would send the same again.
    const std::string log = server->Log();
    std::size_t attempts = 0;
    for (std::size_t at = log.find("RETR /VAZ22/STEP1/BIG.BIN"); at != std::string::npos;
         at = log.find("RETR /VAZ22/STEP1/BIG.BIN", at + 1)) {
      ++attempts;
    }
    EXPECT_EQ(attempts, std::string(binary) == "TRUE" ? 1u : 2u) << log;
  }
}

struct PaceCase {
  const char* name;
  std::vector<std::string> serverOptions;
  bool silent;  // the data connection falls silent
};

class KovftpPaceTest : public KovftpTest, public ::testing::WithParamInterface<PaceCase> {};

// With a limit of a second without progress and 1 KiB a second over 3 s, a server that stops
// sending or sends a few bytes at a time is given up on within the file's first attempts:
// the window spans them all, so that retrying cannot stretch it, and the files after it are
// not tried.
TEST_P(KovftpPaceTest, AServerThatStallsOrTricklesIsGivenUpOnWithinTheLimits) {
  const PaceCase& c = GetParam();
  StartServer(c.serverOptions);
  WriteIni({{"FTPStallSeconds", "1"}, {"FTPMinRateBytes", "1024"}, {"FTPMinRateSeconds", "3"}});
  ServerFile("VAZ22/STEP1/A.BIN", TestBytes(1024 * 1024, 44));
  ServerFile("VAZ22/STEP1/B.BIN", "b");
  std::string script =
      WriteScript({sandbox.Path("out/A.BIN") + ";/A.BIN", sandbox.Path("out/B.BIN") + ";/B.BIN"});

  ChildResult r = RunKovftp({GetArg(script)});

  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(sandbox.Exists("out/A.BIN"));
  EXPECT_FALSE(sandbox.Exists("out/B.BIN"));
  if (c.silent && !testing::kClient.breaksOffSilence) {
    EXPECT_THAT(r.err, HasSubstr("cannot be broken off; giving up"));
    return;
  }
  ExpectFiles("out", {});
  EXPECT_THAT(r.err, HasSubstr("cannot download A.BIN"));
  EXPECT_THAT(r.err, HasSubstr("too slow"));
  EXPECT_THAT(r.err, HasSubstr("not downloaded: B.BIN (given up after A.BIN"));
  EXPECT_LT(CountOf(server->Log(), "RETR /VAZ22/STEP1/A.BIN FROM "), 3) << server->Log();
  EXPECT_THAT(server->Log(), Not(HasSubstr("RETR /VAZ22/STEP1/B.BIN")));
}

INSTANTIATE_TEST_SUITE_P(Servers, KovftpPaceTest,
                         ::testing::Values(PaceCase{"Stalls", {"--stall-after", "1000"}, true},
                                           PaceCase{"Trickles", {"--trickle", "100"}, false}),
                         CaseName<PaceCase>);

TEST_F(KovftpTest, AStopRequestEndsTheRunAtOnceAndKeepsThePartFile) {
  const std::vector<std::string> requests = testing::StopRequests();
  if (requests.empty()) GTEST_SKIP() << "no stop request a test can send here";
  StartServer({"--stall-after", "100000"});
  WriteIni();
  const std::string bytes = TestBytes(1024 * 1024, 45);
  ServerFile("VAZ22/STEP1/A.BIN", bytes);
  ServerFile("VAZ22/STEP1/B.BIN", "b");
  std::string script =
      WriteScript({sandbox.Path("out/A.BIN") + ";/A.BIN", sandbox.Path("out/B.BIN") + ";/B.BIN"});
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    std::remove(sandbox.Path("out/A.BIN.part").c_str());
    testing::ChildProcess child({program, GetArg(script)}, {{"DISPLAY", std::nullopt}},
                                sandbox.Path("run/stopped.out"), sandbox.Path("run/stopped.err"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !PartFile("out/A.BIN.part")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(PartFile("out/A.BIN.part")) << "the download did not get under way";
    child.Request(request);
    // The limit is a guard against a program that does not stop, not a measure of how fast.
    ChildResult r = child.Wait(std::chrono::seconds(10));

    EXPECT_FALSE(r.timedOut) << "kovftp did not stop";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("A.BIN: stopped by " + request + "; the partial file"));
    EXPECT_THAT(r.err, HasSubstr("not downloaded: B.BIN (stopped by " + request + ")"));
    EXPECT_THAT(r.err, Not(HasSubstr(kPassword)));
    std::optional<std::string> part = PartFile("out/A.BIN.part");
    ASSERT_TRUE(part) << "the partial file is gone";
    EXPECT_TRUE(bytes.compare(0, part->size(), *part) == 0)
        << "the partial file is not the start of the file (" << part->size() << " bytes)";
    EXPECT_FALSE(sandbox.Exists("out/A.BIN"));
    EXPECT_FALSE(sandbox.Exists("out/B.BIN"));
  }
}

TEST_F(KovftpTest, TheProgramKeepsItsMemoryOutOfCoreDumps) {
  StartServer({"--stall-after", "1000"});
  WriteIni();
  ServerFile("VAZ22/STEP1/A.BIN", TestBytes(100000, 46));
  std::string script = WriteScript({sandbox.Path("out/A.BIN") + ";/A.BIN"});
  testing::ChildProcess child({program, GetArg(script)}, {{"DISPLAY", std::nullopt}},
                              sandbox.Path("run/dump.out"), sandbox.Path("run/dump.err"));
  // Under way, and so past its start and its settings.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !PartFile("out/A.BIN.part")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(PartFile("out/A.BIN.part")) << "the download did not get under way";
  std::optional<bool> dumpable = child.Dumpable();
  child.Kill();
  if (!dumpable) GTEST_SKIP() << "nothing of the kind to look at here";
  EXPECT_FALSE(*dumpable);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "SCRIPT" stands for a good script's path
  bool writeIni;
  std::string scriptText;
  std::string message;
};

class KovftpUsageTest : public KovftpTest, public ::testing::WithParamInterface<UsageCase> {};

// One clear line; a mistake in the argument's form is followed by the usage.
TEST_P(KovftpUsageTest, ExitsWithTwoAndOneClearLine) {
  const UsageCase& c = GetParam();
  port = 2121;
  if (c.writeIni) WriteIni({{"FTPPortNo", c.name == std::string("BadPort") ? "ftp" : "2121"}});
  std::string script = sandbox.Write("run/script.txt", c.scriptText);
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (std::size_t at = a.find("SCRIPT"); at != std::string::npos) a.replace(at, 6, script);
    args.push_back(a);
  }

  ChildResult r = RunKovftp(args);

  EXPECT_EQ(r.exitCode, 2);
  // The Windows C runtime ends stderr's lines with CR LF.
  std::string err = r.err;
  err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
  const std::size_t lineEnd = err.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << r.err;
  EXPECT_THAT(err.substr(0, lineEnd), HasSubstr(c.message));
  const std::string rest = err.substr(lineEnd + 1);
  const std::string name = c.name;
  const bool argumentForm =
      name == "NoArgument" || name == "TwoFields" || name == "UnknownTransfer";
  EXPECT_EQ(rest.rfind("Usage:\n", 0) == 0, argumentForm) << r.err;
  if (!argumentForm) {
    EXPECT_EQ(rest, "") << r.err;
  }
  EXPECT_EQ(r.out, "");
  ExpectFiles("out", {});
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, KovftpUsageTest,
    ::testing::Values(
        UsageCase{"NoArgument", {}, true, "", "no argument"},
        UsageCase{
            "TwoFields", {"QL_Update_Service_Step1;SCRIPT"}, true, "", "expected 3 or 4 fields"},
        UsageCase{"UnknownTransfer",
                  {"QL_Update_Service_Step1;SCRIPT;FETCH"},
                  true,
                  "",
                  "unknown transfer"},
        UsageCase{"MissingSection",
                  {"Nowhere;SCRIPT;GET"},
                  true,
                  "",
                  "no FTPServer in section [Nowhere]"},
        UsageCase{"MissingSettingsFile",
                  {"QL_Update_Service_Step1;SCRIPT;GET"},
                  false,
                  "",
                  "cannot read the settings file"},
        UsageCase{"BadPort",
                  {"QL_Update_Service_Step1;SCRIPT;GET"},
                  true,
                  "",
                  "FTPPortNo \"ftp\" is not a port number"},
        UsageCase{"MissingScript",
                  {"QL_Update_Service_Step1;/nonexistent/script.txt;GET"},
                  true,
                  "",
                  "cannot read the script file /nonexistent/script.txt"},
        UsageCase{"BadScriptLine",
                  {"QL_Update_Service_Step1;SCRIPT;GET"},
                  true,
                  "/tmp/a;/a\r\n/tmp/b\r\n",
                  "line 2 is not \"local;remote\" or \"local;remote;most bytes\""}),
    CaseName<UsageCase>);

}  // namespace
}  // namespace ql::kovftp
