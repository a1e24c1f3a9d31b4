// The client behind a TLS proxy or load balancer: the proxy connects, and says in
// X-Forwarded-For whom it connects for. Anyone can send that header, so it is believed
// only from the proxies the operator names (--trusted-proxy).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ql::reference_server {

/// The address in its one numeric form: IPv4 dotted, IPv6 as the system writes it, an IPv6
/// address that holds an IPv4 one (::ffff:a.b.c.d) as that IPv4 address. nullopt when text
/// is no address.
[[nodiscard]] std::optional<std::string> CanonicalAddress(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;
  /// Throws std::invalid_argument naming an entry that is no address.
  explicit TrustedProxies(const std::vector<std::string>& addresses);

  [[nodiscard]] bool Contains(std::string_view address) const;

  /// The client a request speaks for. From a peer that is not a trusted proxy: the peer, the
  /// header ignored. From a trusted proxy: walking the X-Forwarded-For entries (every such
  /// header, in order, split at commas) from the last, the first that is not itself a
  /// trusted proxy, which the proxies in between vouch for; the entries before it could be
  /// anything the client sent. The proxy itself when there is no such entry or it is no
  /// address.
  [[nodiscard]] std::string ClientOf(const std::string& peer,
                                     const std::vector<std::string>& forwardedFor) const;

 private:
  std::set<std::string> addresses_;
};

/// Requests in progress per client, for the limit on clients that come through a proxy,
/// whose connections carry many clients each.
class RequestsInProgress {
 public:
  explicit RequestsInProgress(int limit) : limit_(limit) {}

  /// Counts a request of the client; false (and nothing counted) when it has its limit of
  /// requests in progress already.
  bool Enter(const std::string& client);
  void Leave(const std::string& client);

 private:
  int limit_;
  std::mutex mutex_;
  std::map<std::string, int> inProgress_;
};

}  // namespace ql::reference_server
