#include "reference_server/forwarded_for.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ql::reference_server {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  const std::string address(Trimmed(text));
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses) {
  for (const std::string& entry : addresses) {
    std::optional<std::string> address = CanonicalAddress(entry);
    if (!address) throw std::invalid_argument(entry + " is no IP address");
    addresses_.insert(*address);
  }
}

bool TrustedProxies::Contains(std::string_view address) const {
  std::optional<std::string> canonical = CanonicalAddress(address);
  return canonical && addresses_.count(*canonical) != 0;
}

std::string TrustedProxies::ClientOf(const std::string& peer,
                                     const std::vector<std::string>& forwardedFor) const {
  const std::string proxy = CanonicalAddress(peer).value_or(peer);
  if (addresses_.count(proxy) == 0) return proxy;
  std::vector<std::string_view> entries;
  for (const std::string& header : forwardedFor) {
    std::string_view rest = header;
    while (true) {
      const std::size_t comma = rest.find(',');
      entries.push_back(Trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The last entry is the one the proxy nearest to us added.
  std::reverse(entries.begin(), entries.end());
  for (std::string_view entry : entries) {
    std::optional<std::string> address = CanonicalAddress(entry);
    if (!address) return proxy;
    if (addresses_.count(*address) == 0) return *address;
  }
  return proxy;
}

bool RequestsInProgress::Enter(const std::string& client) {
  std::lock_guard lock(mutex_);
  int& count = inProgress_[client];
  if (count >= limit_) {
    if (count == 0) inProgress_.erase(client);
    return false;
  }
  ++count;
  return true;
}

void RequestsInProgress::Leave(const std::string& client) {
  std::lock_guard lock(mutex_);
  if (--inProgress_[client] <= 0) inProgress_.erase(client);
}

}  // namespace ql::reference_server
