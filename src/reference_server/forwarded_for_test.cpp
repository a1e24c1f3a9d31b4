#include "reference_server/forwarded_for.h"

#include <gtest/gtest.h>

namespace ql::reference_server {
namespace {

TEST(ForwardedFor, TheClientIsBelievedOnlyFromATrustedProxy) {
  const TrustedProxies proxies({"10.0.0.1", "::ffff:10.0.0.2", "2001:db8::1"});
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::string> header;
    std::string client;
  };
  const Case cases[] = {
      {"no proxy: the header is anyone's", "192.0.2.9", {"198.51.100.7"}, "192.0.2.9"},
      {"a trusted proxy", "10.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"the proxy as an IPv4-mapped peer", "::ffff:10.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"the client's own entries before the proxy's are not believed",
       "10.0.0.1",
       {"1.2.3.4, 198.51.100.7"},
       "198.51.100.7"},
      {"a chain of trusted proxies", "10.0.0.1", {"198.51.100.7, 10.0.0.2"}, "198.51.100.7"},
      {"several headers, in order",
       "10.0.0.1",
       {"1.2.3.4", "198.51.100.7 , 10.0.0.2"},
       "198.51.100.7"},
      {"an IPv6 client, written as the system writes it",
       "2001:db8::1",
       {"2001:DB8:0:0:0:0:0:7"},
       "2001:db8::7"},
      {"an IPv4-mapped client", "10.0.0.1", {"::ffff:198.51.100.7"}, "198.51.100.7"},
      {"no header: the proxy", "10.0.0.1", {}, "10.0.0.1"},
      {"only proxies: the proxy", "10.0.0.1", {"10.0.0.2"}, "10.0.0.1"},
      {"junk where the client should be: the proxy", "10.0.0.1", {"1.2.3.4, unknown"}, "10.0.0.1"},
      {"an empty entry: the proxy", "10.0.0.1", {"1.2.3.4,"}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxies.ClientOf(c.peer, c.header), c.client);
  }
  EXPECT_EQ(TrustedProxies().ClientOf("::ffff:127.0.0.1", {"1.2.3.4"}), "127.0.0.1");
  EXPECT_THROW(TrustedProxies({"10.0.0.1", "proxy.example"}), std::invalid_argument);
}

TEST(ForwardedFor, EachClientMayHaveItsLimitOfRequestsInProgress) {
  RequestsInProgress inProgress(2);
  EXPECT_TRUE(inProgress.Enter("a"));
  EXPECT_TRUE(inProgress.Enter("a"));
  EXPECT_FALSE(inProgress.Enter("a"));
  EXPECT_TRUE(inProgress.Enter("b"));
  inProgress.Leave("a");
  EXPECT_TRUE(inProgress.Enter("a"));
  EXPECT_FALSE(inProgress.Enter("a"));
}

}  // namespace
}  // namespace ql::reference_server
