// The HTTP client that reaches the update server: a blocking GET of the whole reply, with
// the internet-access choice of the program's settings. One implementation per platform
// (http-curl.cpp on POSIX).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace ql {

/// How the client reaches the internet.
enum class AccessType {
  kDefault = 0,     // the system's configuration (proxies from the environment)
  kDirect = 1,      // a direct connection, whatever the environment says
  kNamedProxy = 2,  // the proxy set with SetProxy
};

/// No reply of the update server comes near this; one that goes past it is cut off and the
/// request fails (a server that never stops sending would otherwise fill the memory).
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

struct FetchResult {
  bool ok = false;    // false: no reply (connection, name, time-out or any other failure)
  std::string text;   // the whole reply when ok
  std::string error;  // what went wrong when not ok
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  /// Kept for every later request.
  virtual void SetAccessType(AccessType type) = 0;
  /// The named proxy (host:port or a proxy URL); kept for every later request.
  virtual void SetProxy(const std::string& proxy) = 0;

  /// GETs the URL and waits for the whole reply or the time-out. A status other than 2xx
  /// and a reply longer than kMaxReplyBytes are failures, as a broken connection is.
  [[nodiscard]] virtual FetchResult OpenURL(const std::string& url) = 0;
};

/// The platform's client, giving up on a request after the time-out.
[[nodiscard]] std::unique_ptr<HttpClient> MakeHttpClient(std::chrono::milliseconds timeout);

}  // namespace ql
