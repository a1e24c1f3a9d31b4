/*
 * Tests the checks on single values and then the writing of whole files in a sandbox folder. The
 * first two tests run tables of values against the expected reason, where an empty reason means
 * the value is taken. The fixture lays out sample files beside a program folder, and its tests
 * compare the resulting files byte for byte, line ends included. They cover a folder without
 * settings, one with its own settings, and one where a sample is missing.
 */
#include "setup/workstation_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/app_error.h"
#include "run/run_context.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using ::testing::HasSubstr;

// The Base64 of the 32 bytes 0, 1, ... 31: a key of the right length.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Most rows sit at an edge of a rule: ports 0 and 65536 lie just outside the range and 65535 just
// inside, "2l" ends in a letter, and the shorter manifest key decodes to 31 bytes, one too few.
TEST(WorkstationSettingsTest, EachKeyTakesOnlyWhatItsReaderCanUse) {
  struct Case {
    const char* key;
    std::string value;
    const char* problem;  // "" when taken
  };
  const Case cases[] = {
      {"UpdateServerUrl", "http://updates.example.com:8080", ""},
      {"UpdateServerUrl", "HTTPS://10.1.2.3/", ""},
      {"UpdateServerUrl", "", ""},  // changes nothing
      {"UpdateServerUrl", "ftp://updates.example.com", "is not an http:// or https:// address"},
      {"UpdateServerUrl", "updates.example.com", "is not an http:// or https:// address"},
      {"UpdateServerUrl", "http://", "is not an http:// or https:// address"},
      {"UpdateServerUrl", "http:///path", "names no host"},
      {"UpdateServerUrl", "http://a b", "has a blank"},
      {"UpdateServerUrl", "http://a\r\nManifestKey=x", "has a control character"},
      {"ManifestKey", kKey, ""},
      {"manifestkey2", kKey, ""},
      {"ManifestKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "is not a manifest key"},
      {"ManifestKey2", "not base64!", "is not a manifest key"},
      {"FTPServer", "ftp.example.com", ""},
      {"FTPServer", "[::1]", ""},
      {"FTPServer", "ftp example", "is not a host name or address"},
      {"FTPServer", "ftp\x7f", "has a control character"},
      {"FTPPortNo", "21", ""},
      {"FTPPortNo", "65535", ""},
      {"FTPPortNo", "0", "is not a port number"},
      {"FTPPortNo", "65536", "is not a port number"},
      {"FTPPortNo", "000021", "is not a port number"},
      {"FTPPortNo", "-1", "is not a port number"},
      {"FTPPortNo", "2l", "is not a port number"},
      {"FtpPassword", "secret", "is not a setting that can be given this way"},
      {"RequireManifest", "FALSE", "is not a setting that can be given this way"},
  };
  for (const Case& c : cases) {
    // Keys go in as a caller might type them; the row with "manifestkey2" passes only if the
    // lookup ignores letter case.
    const std::string why = SettingValueProblem(c.key, c.value);
    if (*c.problem == '\0') {
      EXPECT_EQ(why, "") << c.key << "=" << c.value;
    } else {
      // Only a part is compared, because the full message also carries the key and, in some cases,
      // the value.
      EXPECT_THAT(why, HasSubstr(c.problem)) << c.key << "=" << c.value;
    }
  }
  // The message never repeats a value that could break its line.
  EXPECT_EQ(SettingValueProblem("FTPServer", "a\nb"), "FTPServer has a control character in it");
  EXPECT_EQ(ConfigurableSettingKey("ftpportno"), "FTPPortNo");
  // The password is not a key of the table, so it gets the same empty answer as an unknown name.
  EXPECT_EQ(ConfigurableSettingKey("FtpPassword"), "");
}

// The lengths 254 and 255 lie on either side of the limit. The password that begins with "inner"
// in quotes is taken, since its last character is an s and the quotes do not enclose the whole.
TEST(WorkstationSettingsTest, APasswordMustComeBackFromTheFileAsItWasWritten) {
  const std::pair<std::string, const char*> cases[] = {
      {"pkg-ftp-Pw 2231", ""},
      {"\"inner\" quotes", ""},
      {"", "empty"},
      {"pw\tx", "control character"},
      {std::string(255, 'x'), "longer than 254"},
      {std::string(254, 'x'), ""},
      {" pw", "blank"},
      {"pw ", "blank"},
      {"\"pw\"", "quotes"},
      {"'pw'", "quotes"},
  };
  for (const auto& [password, problem] : cases) {
    if (*problem == '\0') {
      EXPECT_EQ(FtpPasswordProblem(password), "") << password;
    } else {
      EXPECT_THAT(FtpPasswordProblem(password), HasSubstr(problem)) << password;
    }
  }
}

// Each test gets a fresh sandbox with the samples in place but no settings files beside the
// program; a test that wants some writes them itself.
class ConfigureWorkstationTest : public ::testing::Test {
 protected:
  // The samples as the packages carry them, beside the program in examples.
  void SetUp() override {
    // ManifestKey is there but empty, and there is no ManifestKey2 line at all, so a test can see
    // whether an empty value adds one.
    box_.Write("program/examples/QLSTEP1.INI",
               "; sample\r\n[INet]\r\nAccessType=ICUSEDEFAULT\r\n[Service]\r\n"
               "UpdateServerUrl=http://updates.example.com:8080\r\nFtpPassword=\r\n"
               "ManifestKey=\r\nRequireManifest=TRUE\r\n");
    box_.Write("program/examples/QLSTEP1.CFG", "Files\r\n%APPPATH%;qlstep1.exe;0\r\n");
    // FTPStallSeconds is not a key that can be set, so it shows whether the other lines of the
    // section survive.
    box_.Write("program/examples/kovftp.ini",
               "; sample\r\n[QL_Update_Service_Step1]\r\nFTPServer=ftp.example.com\r\n"
               "FTPPortNo=21\r\nFTPStallSeconds=30\r\n");
  }

  // Must stay declared before app_, whose initialiser calls box_.Path: members are set up in the
  // order of their declaration.
  testing::Sandbox box_;
  AppInfo app_{box_.Path("program"), "qlstep1"};
};

// ManifestKey2 is given empty on purpose: it must add neither a line to the file nor a line to the
// report.
TEST_F(ConfigureWorkstationTest, MissingFilesComeFromTheSamplesAndOnlyTheGivenLinesChange) {
  const std::vector<std::string> said =
      ConfigureWorkstation(app_,
                           {{"UpdateServerUrl", "http://127.0.0.1:8080"},
                            {"ManifestKey", kKey},
                            {"ManifestKey2", ""},
                            {"FTPServer", "ftp.customer.example"},
                            {"FTPPortNo", "2121"}},
                           std::string("pkg-ftp-Pw 2231"));
  EXPECT_EQ(box_.Read("program/QLSTEP1.INI"),
            "; sample\r\n[INet]\r\nAccessType=ICUSEDEFAULT\r\n[Service]\r\n"
            "UpdateServerUrl=http://127.0.0.1:8080\r\nFtpPassword=pkg-ftp-Pw 2231\r\n"
            "ManifestKey=" +
                std::string(kKey) + "\r\nRequireManifest=TRUE\r\n");
  EXPECT_EQ(box_.Read("program/kovftp.ini"),
            "; sample\r\n[QL_Update_Service_Step1]\r\nFTPServer=ftp.customer.example\r\n"
            "FTPPortNo=2121\r\nFTPStallSeconds=30\r\n");
  // No key goes to this file, so it has to equal its sample exactly.
  EXPECT_EQ(box_.Read("program/QLSTEP1.CFG"), box_.Read("program/examples/QLSTEP1.CFG"));
  // Three files made, four keys and the password set; the password itself is never said.
  EXPECT_EQ(said.size(), 8u);
  // The text looked for is the end of the password. The port given above, 2121, does not contain
  // it, so a match would come from the password.
  for (const std::string& line : said) EXPECT_THAT(line, ::testing::Not(HasSubstr("2231")));
}

// All three files exist beforehand and differ from the samples, so a copy made over one of them
// would show up in the comparisons.
TEST_F(ConfigureWorkstationTest, TheWorkstationsOwnFilesStayButForTheGivenKeys) {
  const std::string ini =
      "[Service]\r\nUpdateServerUrl=http://old:1\r\nFtpPassword=kept\r\n"
      "ManifestKey2=" +
      std::string(kKey) + "\r\n[Mine]\r\nX=1\r\n";
  // The same key name under another section: a write that went by the key alone would change this
  // line.
  const std::string ftp = "[Other]\r\nFTPServer=other\r\n";
  const std::string cfg = "Files\r\n%APPPATH%;qlstep1.exe;0\r\n%WINDIR%;x;0\r\n";
  box_.Write("program/QLSTEP1.INI", ini);
  box_.Write("program/kovftp.ini", ftp);
  box_.Write("program/QLSTEP1.CFG", cfg);

  // Empty values and no password: nothing changes.
  ConfigureWorkstation(app_, {{"UpdateServerUrl", ""}, {"FTPServer", ""}}, std::nullopt);
  EXPECT_EQ(box_.Read("program/QLSTEP1.INI"), ini);
  EXPECT_EQ(box_.Read("program/kovftp.ini"), ftp);

  // Without a password the line FtpPassword=kept must come through, even though another key of its
  // section changes.
  ConfigureWorkstation(app_, {{"UpdateServerUrl", "https://new"}, {"FTPPortNo", "990"}},
                       std::nullopt);
  // The new address replaces the old one in its place; the order of the lines stays.
  EXPECT_EQ(box_.Read("program/QLSTEP1.INI"),
            "[Service]\r\nUpdateServerUrl=https://new\r\nFtpPassword=kept\r\n"
            "ManifestKey2=" +
                std::string(kKey) + "\r\n[Mine]\r\nX=1\r\n");
  // The wizard's section is added; the other one stays.
  EXPECT_EQ(box_.Read("program/kovftp.ini"),
            "[Other]\r\nFTPServer=other\r\n[QL_Update_Service_Step1]\r\nFTPPortNo=990\r\n");
  EXPECT_EQ(box_.Read("program/QLSTEP1.CFG"), cfg);
}

// The files are made in the order INI, CFG, kovftp.ini, so two copies already exist when the third
// sample is not found.
TEST_F(ConfigureWorkstationTest, WithoutASampleNothingIsLeftHalfMade) {
  // No kovftp.ini sample anywhere: the files made before it was missed go again.
  testing::Sandbox other;
  // This test uses a sandbox of its own, because the fixture's already holds a kovftp.ini sample.
  const AppInfo bare{other.MakeDir("program"), "qlstep1"};
  other.Write("program/examples/QLSTEP1.INI", "[Service]\r\n");
  other.Write("program/examples/QLSTEP1.CFG", "Files\r\n");
  try {
    // The error comes while the files are being made, so the address given here is never written.
    ConfigureWorkstation(bare, {{"UpdateServerUrl", "http://a"}}, std::nullopt);
    FAIL() << "no error without a sample kovftp.ini";
  } catch (const AppError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no sample kovftp.ini"));
  }
  // Only the samples' folder is left: both copies are gone, and the clean-up did not touch their
  // sources.
  EXPECT_EQ(other.List("program"), std::vector<std::string>{"examples"});
}

}  // namespace
}  // namespace ql
