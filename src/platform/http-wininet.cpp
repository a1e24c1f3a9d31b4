// The HTTP client on WinINet: the access types are WinINet's own open types, so the system's
// proxy configuration, a direct connection and a named proxy mean what they mean to every
// other program on the workstation.

#include <chrono>
#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/win32.h"

#include <wininet.h>

namespace ql {

namespace {

/// Owns a WinINet handle; closing a session also ends every request still open on it.
using InternetHandle = win32::Owned<HINTERNET, ::InternetCloseHandle>;

// The text for an error number. WinINet's own numbers (12000 and up) are described by
// wininet.dll, not by the system's message table.
std::string ErrorText(DWORD error) {
  HMODULE wininet = GetModuleHandleA("wininet.dll");
  if (error < INTERNET_ERROR_BASE || error > INTERNET_ERROR_LAST || wininet == nullptr) {
    return win32::ErrorText(error) + " (" + std::to_string(error) + ")";
  }
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      wininet, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text.assign(buffer, length);
  }
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    text = "Internet error";
  }
  return text + " (" + std::to_string(error) + ")";
}

// What the last WinINet call that failed says, with the server's own words when WinINet
// only passes them on (an FTP or proxy reply, say).
std::string LastInternetError() {
  const DWORD error = GetLastError();
  if (error == ERROR_INTERNET_EXTENDED_ERROR) {
    DWORD code = 0;
    char text[1024] = "";
    DWORD length = sizeof text;
    if (InternetGetLastResponseInfoA(&code, text, &length) && length > 0) {
      return std::string(text, length);
    }
  }
  return ErrorText(error);
}

// WinINet rewrites each backslash of a URL as '/', as a browser would, so a Windows path in a
// request's arguments would reach the server with its separators changed. Percent-encoded it
// arrives as written; a backslash is not a character a URL may carry as it is anyway.
std::string WithEncodedBackslashes(const std::string& url) {
  std::string result;
  result.reserve(url.size());
  for (const char c : url) {
    if (c == '\\') {
      result += "%5C";
    } else {
      result += c;
    }
  }
  return result;
}

class WinInetHttpClient final : public HttpClient {
 public:
  explicit WinInetHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void SetAccessType(AccessType type) override {
    if (type != access_) {
      access_ = type;
      session_.reset();
    }
  }

  void SetProxy(const std::string& proxy) override {
    if (proxy != proxy_) {
      proxy_ = proxy;
      if (access_ == AccessType::kNamedProxy) {
        session_.reset();
      }
    }
  }

  FetchResult OpenURL(const std::string& url) override {
    FetchResult result;
    if (!session_ && !OpenSession(result.error)) {
      return result;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string encoded = WithEncodedBackslashes(url);
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    // Non-zero lengths with no buffers: the parts come back as pointers into the URL.
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlA(encoded.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      result.error = "not an http or https address: " + url;
      return result;
    }
    const std::string host(parts.lpszHostName, parts.dwHostNameLength);
    std::string object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) {
      object = "/";
    }

    // The time-outs go on every handle: a request made from the session alone does not take
    // them over everywhere (Wine's WinINet ignores them there).
    const InternetHandle connection(InternetConnectA(
        session_.get(), host.c_str(), parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection || !SetTimeouts(connection.get(), result.error)) {
      if (result.error.empty()) {
        result.error = LastInternetError();
      }
      return result;
    }
    // Always the server's answer of now: nothing from the cache, nothing into it, no cookie
    // and no dialog asking the person anything.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                  INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
      flags |= INTERNET_FLAG_SECURE;
    }
    const InternetHandle request(HttpOpenRequestA(connection.get(), "GET", object.c_str(), nullptr,
                                                  nullptr, nullptr, flags, 0));
    if (!request || !SetTimeouts(request.get(), result.error)) {
      if (result.error.empty()) {
        result.error = LastInternetError();
      }
      return result;
    }
    // One request per conversation: the connection ends with the reply instead of waiting
    // in WinINet's pool, where it would also keep the server busy after we are done.
    static constexpr char kHeaders[] = "Connection: close\r\n";
    if (!HttpSendRequestA(request.get(), kHeaders, sizeof kHeaders - 1, nullptr, 0)) {
      result.error = LastInternetError();
      return result;
    }
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                        &statusSize, nullptr)) {
      result.error = LastInternetError();
      return result;
    }
    if (status < 200 || status > 299) {
      // An error page is no reply of the update server's.
      result.error = "HTTP status " + std::to_string(status);
      return result;
    }
    char buffer[16 * 1024];
    for (;;) {
      DWORD read = 0;
      if (!InternetReadFile(request.get(), buffer, sizeof buffer, &read)) {
        result.error = LastInternetError();
        result.text.clear();
        return result;
      }
      if (read == 0) {
        break;
      }
      if (result.text.size() + read > kMaxReplyBytes) {
        result.text.clear();
        result.error = "the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes";
        return result;
      }
      result.text.append(buffer, read);
      // WinINet's time-outs count per call; a server that trickles its reply in small pieces
      // must not hold the program longer than one time-out in all.
      if (std::chrono::steady_clock::now() - started > timeout_) {
        result.error = ErrorText(ERROR_INTERNET_TIMEOUT);
        result.text.clear();
        return result;
      }
    }
    result.ok = true;
    return result;
  }

 private:
  bool OpenSession(std::string& error) {
    DWORD type = INTERNET_OPEN_TYPE_PRECONFIG;
    const char* proxy = nullptr;
    const char* bypass = nullptr;
    if (access_ == AccessType::kDirect) {
      type = INTERNET_OPEN_TYPE_DIRECT;
    } else if (access_ == AccessType::kNamedProxy) {
      type = INTERNET_OPEN_TYPE_PROXY;
      proxy = proxy_.c_str();
      // The named proxy carries everything, the workstation's own addresses included: WinINet
      // would otherwise go round it for the loopback address.
      bypass = "<-loopback>";
    }
    InternetHandle session(InternetOpenA("qlstep1", type, proxy, bypass, 0));
    if (!session) {
      error = LastInternetError();
      return false;
    }
    if (!SetTimeouts(session.get(), error)) {
      return false;
    }
    session_ = std::move(session);
    return true;
  }

  bool SetTimeouts(HINTERNET handle, std::string& error) const {
    const auto ms = static_cast<DWORD>(timeout_.count());
    for (const DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                               INTERNET_OPTION_RECEIVE_TIMEOUT}) {
      DWORD value = ms;
      if (!InternetSetOptionA(handle, option, &value, sizeof value)) {
        error = LastInternetError();
        return false;
      }
    }
    return true;
  }

  std::chrono::milliseconds timeout_;
  AccessType access_ = AccessType::kDefault;
  std::string proxy_;
  InternetHandle session_;
};

}  // namespace

std::unique_ptr<HttpClient> MakeHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<WinInetHttpClient>(timeout);
}

}  // namespace ql
