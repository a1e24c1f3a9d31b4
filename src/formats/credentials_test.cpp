#include "formats/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ql {
namespace {

TEST(CredentialsTest, HidesAPasswordWhereItStandsAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://user:p@host:21/VAZ22/STEP1", "ftp://user:****@host:21/VAZ22/STEP1"},
      {"cannot reach ftp://u:pw@h and https://a:b@c:8/x",
       "cannot reach ftp://u:****@h and "
       "https://a:****@c:8/x"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"ftp://user:pa/ss@host:21/x said no", "ftp://user:****@host:21/x said no"},
      {"http://host/a:b/c", "http://host/a:b/c"},
      {"postgresql://u:s3cr%40t@db:5432/up", "postgresql://u:****@db:5432/up"},
      {"postgresql://u@db/up?password=pw&sslmode=require",
       "postgresql://u@db/up?password=****&sslmode=require"},
      {"host=db password='a b\\'c' user=u", "host=db password=**** user=u"},
      {"> PASS p\r\n< 230 ok", "> PASS ****\r\n< 230 ok"},
      {"PASS", "PASS"},
      // A short password's letters elsewhere stay, so that nothing gives it away.
      {"ftp://h:21 said 530 Login incorrect.", "ftp://h:21 said 530 Login incorrect."},
      {"BYPASS the check; passwords=1", "BYPASS the check; passwords=1"},
      {"", ""},
  };
  for (const auto& [text, hidden] : cases) {
    EXPECT_EQ(HideCredentials(text), hidden) << text;
  }
}

TEST(CredentialsTest, AnAddressWithoutASchemeIsAnAuthority) {
  EXPECT_EQ(HideAddressCredentials("admin:Pw-1@proxy.example:3128"),
            "admin:****@proxy.example:3128");
  EXPECT_EQ(HideAddressCredentials("proxy.example:3128"), "proxy.example:3128");
  EXPECT_EQ(HideAddressCredentials("admin:pa/ss@proxy.example:3128"),
            "admin:****@proxy.example:3128");
  EXPECT_EQ(HideAddressCredentials("http://admin:x@proxy:8080"), "http://admin:****@proxy:8080");
  EXPECT_EQ(HideAddressCredentials(""), "");
}

}  // namespace
}  // namespace ql
