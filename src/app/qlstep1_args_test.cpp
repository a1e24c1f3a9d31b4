/*
 * Checks the --configure side of the parser through ParseQlstep1Args, the same entry the program
 * uses. One test follows a full, valid command line into the parsed settings; the other runs a
 * table of bad ones and expects kBad, a telling message and no settings left. Nothing is written
 * to a settings file in either.
 */
#include "app/qlstep1_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ql {
namespace {

using ::testing::HasSubstr;
using Mode = Qlstep1Command::Mode;

// Ends in '=', so it also shows that a pair is split at its first '=' only.
constexpr const char* kManifestKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// What the installer passes: every key, some of them empty.
TEST(Qlstep1ArgsTest, ConfigureTakesTheSettingsKeysAndThePasswordOnlyFromStandardInput) {
  const Qlstep1Command command = ParseQlstep1Args(
      {"--configure", "UpdateServerUrl=http://updates.example.com:8080",
       "manifestkey=" + std::string(kManifestKey), "ManifestKey2=", "FTPServer=ftp.example.com",
       "FTPPortNo=", "--ftp-password-stdin"});
  ASSERT_EQ(command.mode, Mode::kConfigure) << command.error;
  EXPECT_TRUE(command.ftpPasswordFromStdin);
  // All five pairs are listed, the two empty ones included. ASSERT stops the test here, before the
  // indexes below could run past a shorter list.
  ASSERT_EQ(command.settings.size(), 5u);
  EXPECT_EQ(command.settings[1].key, "ManifestKey");  // as the file spells it
  EXPECT_EQ(command.settings[1].value, kManifestKey);
  EXPECT_EQ(command.settings[2].value, "");

  const Qlstep1Command alone = ParseQlstep1Args({"--configure"});
  EXPECT_EQ(alone.mode, Mode::kConfigure);
  EXPECT_FALSE(alone.ftpPasswordFromStdin);
  EXPECT_TRUE(alone.settings.empty());
}

TEST(Qlstep1ArgsTest, ConfigureRefusesWhatItCannotWriteBeforeAnythingIsWritten) {
  // Each row pairs the arguments with a part of the message expected. The last two rows are
  // refused before the KEY=VALUE parser is reached, the others by that parser.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--configure", "FtpPassword=secret"}, "never given on the command line"},
      {{"--configure", "FTPPASSWORD="}, "never given on the command line"},
      {{"--configure", "RequireManifest=FALSE"}, "does not set RequireManifest"},
      {{"--configure", "UpdateServerUrl"}, "takes KEY=VALUE"},
      {{"--configure", "=x"}, "takes KEY=VALUE"},
      {{"--configure", "--unattended"}, "takes KEY=VALUE"},
      {{"--configure", "FTPPortNo=1", "ftpportno=2"}, "FTPPortNo given twice"},
      {{"--configure", "--ftp-password-stdin", "--ftp-password-stdin"}, "given twice"},
      {{"--configure", "FTPPortNo=70000"}, "is not a port number"},
      {{"--configure", "ManifestKey=abc"}, "is not a manifest key"},
      {{"--configure", "UpdateServerUrl=file:///x"}, "is not an http:// or https:// address"},
      {{"--configure", "FTPServer=a\x01"}, "control character"},
      {{"--unattended", "--client-id", "A", "--configure"}, "--configure comes first"},
      {{"--configure=UpdateServerUrl=http://a"}, "--configure comes first"},
  };
  for (const auto& [args, problem] : cases) {
    const Qlstep1Command command = ParseQlstep1Args(args);
    EXPECT_EQ(command.mode, Mode::kBad) << args.back();
    EXPECT_THAT(command.error, HasSubstr(problem)) << args.back();
    // Matters most for the row with FTPPortNo twice, where the first pair had already been
    // accepted and must be dropped again.
    EXPECT_TRUE(command.settings.empty());
  }
}

}  // namespace
}  // namespace ql
