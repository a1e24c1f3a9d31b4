/*
 * Fetches a URL with libcurl and holds the whole reply in memory. The access type and proxy are
 * only stored when set and take effect at the next OpenURL, which builds a new transfer handle
 * each time, so no options carry over between calls. AppendReply gathers the body in the result's
 * text; when a transfer fails, that text is emptied and the error says why, so a partial reply is
 * not handed on.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/http.h"

namespace ql {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl calls this for each piece of the body as it arrives. The limit is tested before
// appending, so the text never grows past kMaxReplyBytes, while a reply of exactly that length is
// accepted.
std::size_t AppendReply(char* data, std::size_t size, std::size_t count, void* target) {
  auto* text = static_cast<std::string*>(target);
  if (text->size() + size * count > kMaxReplyBytes) return 0;  // libcurl stops: a failure
  text->append(data, size * count);
  return size * count;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    static std::once_flag once;
    // libcurl's global setup must run before its other calls and is done once per process, however
    // many clients are made and from whichever threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  void SetAccessType(AccessType type) override { access_ = type; }
  void SetProxy(const std::string& proxy) override { proxy_ = proxy; }

  FetchResult OpenURL(const std::string& url) override {
    FetchResult result;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
      result.error = "cannot start an HTTP transfer";
      return result;
    }
    char errorText[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, redirects included; to libcurl, 0 means no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendReply);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.text);
    // libcurl's default already follows the environment's proxy variables; an empty proxy
    // turns every proxy off, whatever the environment says.
    if (access_ == AccessType::kDirect) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else if (access_ == AccessType::kNamedProxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, proxy_.c_str());
      // An empty list overrides the environment's no_proxy, so the named proxy serves all hosts.
      curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    }
    CURLcode rc = curl_easy_perform(c);
    // This is what AppendReply's refusal turns into, so it is handled ahead of the general case to
    // name the size limit.
    if (rc == CURLE_WRITE_ERROR) {
      result.text.clear();
      result.error = "the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes";
      return result;
    }
    if (rc != CURLE_OK) {
      result.text.clear();
      // libcurl does not fill the buffer for every failure; when it is still empty, the code's
      // general text is used.
      result.error = errorText[0] ? errorText : curl_easy_strerror(rc);
      return result;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for any completed exchange, a 404 included, so the status is checked
    // separately; after redirects it is the last reply's.
    if (status < 200 || status > 299) {
      // An error page is no reply of the update server's.
      result.text.clear();
      result.error = "HTTP status " + std::to_string(status);
      return result;
    }
    result.ok = true;
    return result;
  }

 private:
  std::chrono::milliseconds timeout_;
  AccessType access_ = AccessType::kDefault;
  std::string proxy_;
};

}  // namespace

std::unique_ptr<HttpClient> MakeHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlHttpClient>(timeout);
}

}  // namespace ql
