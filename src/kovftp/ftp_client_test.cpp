// This platform's FTP client in the test's own process, against the real FTP server of
// tools/ftpserver.py, where the test must see inside: where the password is and is not.
#include "kovftp/ftp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "kovftp/kovftp_args.h"
#include "kovftp/transfer.h"
#include "testing/ftp_server.h"
#include "testing/sandbox.h"

namespace ql::kovftp {
namespace {

using ::testing::HasSubstr;

class StringSink final : public ByteSink {
 public:
  bool Write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return true;
  }
  [[nodiscard]] std::string error() const override { return ""; }
  std::string bytes;
};

TEST(FtpClientTest, TakesThePasswordFromTheSettingsAndLogsInAgainAfterALostConnection) {
  const std::string password = "Qz7-kovPw-93xL";
  ql::testing::Sandbox sandbox;
  const std::string contents = testing::TestBytes(200000, 3);
  sandbox.Write("srv/A.BIN", contents);
  auto server = std::make_unique<testing::FtpServerProcess>(sandbox.Path("srv"), "u", password,
                                                            sandbox.Path("server.log"));
  const int port = server->port();
  std::string ini = sandbox.Write(
      "kovftp.ini",
      "[S]\r\nFTPServer=127.0.0.1\r\nFTPUser=u\r\nFTPPassword=" + password +
          "\r\nFTPPassive=TRUE\r\nFTPBinary=TRUE\r\nFTPPortNo=" + std::to_string(port) + "\r\n");
  FtpSettings settings = LoadSettings(ini, "S");
  ASSERT_EQ(settings.password.view(), password);

  ClientOptions options = TakeClientOptions(settings);
  EXPECT_TRUE(settings.password.empty()) << "the settings still hold the password";
  std::unique_ptr<FtpClient> client = MakeFtpClient(std::move(options));
  const std::string url = FtpUrl("127.0.0.1", port, "/A.BIN");
  StringSink first;
  TransferResult r = client->Download(url, 0, first, {});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(first.bytes == contents);

  // A server started afresh on the same port: the client's connection is gone, and it must
  // log in again with what it kept of the password. Noticing the lost connection may cost
  // the first try.
  server.reset();
  server = std::make_unique<testing::FtpServerProcess>(
      sandbox.Path("srv"), "u", password, sandbox.Path("server2.log"),
      std::vector<std::string>{"--port", std::to_string(port)});
  StringSink second;
  for (int attempt = 0; attempt < 2; ++attempt) {
    second.bytes.clear();
    r = client->Download(url, 0, second, {});
    if (r.ok()) break;
  }
  EXPECT_TRUE(r.ok()) << r.message << "\n" << server->Log();
  EXPECT_TRUE(second.bytes == contents);
  EXPECT_THAT(server->Log(), HasSubstr("PASS received"));
}

}  // namespace
}  // namespace ql::kovftp
