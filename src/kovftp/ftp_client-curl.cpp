// The FTP client on libcurl. One easy handle serves the whole run, so the control
// connection (and its login) is kept from one file to the next.
#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"

namespace ql::kovftp {

namespace {

// The receive buffer the curl command-line tool asks libcurl for: large reads mean few
// write calls, and a program that must keep up with that tool should read as it does.
constexpr long kReceiveBufferSize = 100L * 1024L;

// The longest wait for socket activity inside a transfer, in milliseconds.
constexpr int kPollMs = 20;

void GlobalInitOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("cannot start libcurl: ") + curl_easy_strerror(result));
  }
}

struct CallState {
  ByteSink* sink = nullptr;
  ByteSource* source = nullptr;
  const ProgressFn* progress = nullptr;
  std::int64_t offset = 0;
  bool upload = false;
  bool cancelled = false;
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::size_t bytes = size * count;
  return state->sink->Write(data, bytes) ? bytes : 0;
}

std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::size_t got = state->source->Read(data, size * count);
  if (got == 0 && state->source->failed()) return CURL_READFUNC_ABORT;
  return got;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
               curl_off_t ulnow) {
  auto* state = static_cast<CallState*>(user);
  if (state->progress == nullptr || !*state->progress) return 0;
  curl_off_t now = state->upload ? ulnow : dlnow;
  curl_off_t total = state->upload ? ultotal : dltotal;
  // A resumed download counts from where it resumed; the display wants the whole file.
  std::int64_t done = state->offset + static_cast<std::int64_t>(now);
  std::int64_t whole = total > 0 ? state->offset + static_cast<std::int64_t>(total) : 0;
  if (!(*state->progress)(done, whole)) {
    state->cancelled = true;
    return 1;
  }
  return 0;
}

struct TraceState {
  std::string password;
};

int OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      return 0;  // file contents and TLS records are no use in a trace
  }
  auto* state = static_cast<TraceState*>(user);
  std::string text(data, size);
  // The server is told the password in a PASS command; the trace is not.
  if (type == CURLINFO_HEADER_OUT && text.rfind("PASS ", 0) == 0) text = "PASS ****\r\n";
  if (type == CURLINFO_HEADER_OUT && text.find("Proxy-Authorization:") != std::string::npos) {
    text = "(proxy request with credentials not shown)\r\n";
  }
  text = Redact(text, state->password);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "kovftp: trace: %s%s\n", prefix, text.c_str());
  return 0;
}

Failure Classify(CURLcode code, long response) {
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return Failure::kFileFinal;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
      // FTP's 4xx replies mean "not now" (busy, no space for the moment); 5xx mean "no".
      return response / 100 == 4 ? Failure::kTransient : Failure::kFileFinal;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::kFileFinal;
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_RANGE_ERROR:
      return Failure::kRestart;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kUnreachable;
    case CURLE_COULDNT_CONNECT:
      // Before the server's first reply it is the server that cannot be reached; after it,
      // only a data connection failed, which the next attempt may well get.
      return response == 0 ? Failure::kUnreachable : Failure::kTransient;
    case CURLE_LOGIN_DENIED:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return Failure::kRunFinal;
    default:
      return Failure::kTransient;
  }
}

class CurlFtpClient final : public FtpClient {
 public:
  explicit CurlFtpClient(const ClientOptions& options) : options_(options) {
    GlobalInitOnce();
    curl_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (curl_ == nullptr || multi_ == nullptr) {
      curl_easy_cleanup(curl_);
      curl_multi_cleanup(multi_);
      throw std::runtime_error("cannot start libcurl: no handle");
    }
    trace_.password = options.password;
    SetCommonOptions();
  }

  ~CurlFtpClient() override {
    curl_easy_cleanup(curl_);
    curl_multi_cleanup(multi_);
  }

  CurlFtpClient(const CurlFtpClient&) = delete;
  CurlFtpClient& operator=(const CurlFtpClient&) = delete;

  TransferResult Download(const std::string& url, std::int64_t offset, ByteSink& sink,
                          const ProgressFn& progress) override {
    CallState state;
    state.sink = &sink;
    state.progress = &progress;
    state.offset = offset;
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    // A folder missing on the server is an error for a download, not one to create.
    curl_easy_setopt(curl_, CURLOPT_FTP_CREATE_MISSING_DIRS,
                     static_cast<long>(CURLFTP_CREATE_DIR_NONE));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    return Perform(url, state, &sink, nullptr);
  }

  TransferResult Upload(const std::string& url, ByteSource& source, std::int64_t size,
                        const ProgressFn& progress) override {
    CallState state;
    state.source = &source;
    state.progress = &progress;
    state.upload = true;
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_FTP_CREATE_MISSING_DIRS,
                     static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &state);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    return Perform(url, state, nullptr, &source);
  }

 private:
  void SetCommonOptions() {
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl_, CURLOPT_USERNAME, options_.user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, options_.password.c_str());
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl_, CURLOPT_ACCEPTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()) * 1000L);
    curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(options_.responseTimeout.count()));
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options_.stallTimeout.count()));
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);

    // TLS is taken when the server offers it, and then the server must prove who it is
    // before the account is sent: a certificate that does not check out ends the transfer.
    // A server with a certificate of a private CA is trusted through FTPCAFile.
    curl_easy_setopt(curl_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.caFile.c_str());

    if (options_.passive) {
      curl_easy_setopt(curl_, CURLOPT_FTP_USE_EPSV, 1L);
    } else {
      curl_easy_setopt(curl_, CURLOPT_FTPPORT, "-");
    }
    curl_easy_setopt(curl_, CURLOPT_TRANSFERTEXT, options_.binary ? 0L : 1L);
    // An empty proxy also keeps libcurl from taking one from the environment. Through a
    // proxy the FTP session is tunnelled, so resuming and uploads still work.
    curl_easy_setopt(curl_, CURLOPT_PROXY, options_.proxy.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPPROXYTUNNEL, options_.proxy.empty() ? 0L : 1L);

    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    if (options_.trace) {
      curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &OnTrace);
      curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, &trace_);
      curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    }
  }

  TransferResult Perform(const std::string& url, CallState& state, ByteSink* sink,
                         ByteSource* source) {
    error_[0] = '\0';
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &state);
    CURLcode code = Run();
    long response = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response);

    TransferResult result;
    result.failure = Classify(code, response);
    if (result.ok()) return result;
    if (code == CURLE_WRITE_ERROR && sink != nullptr && !sink->error().empty()) {
      result.message = sink->error();
    } else if (code == CURLE_ABORTED_BY_CALLBACK && source != nullptr && source->failed()) {
      result.message = source->error();
      result.failure = Failure::kFileFinal;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && state.cancelled) {
      result.message = "cancelled";
    } else {
      std::string text = curl_easy_strerror(code);
      std::string detail = error_;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // libcurl's own words are the more specific; the general text is added only when
      // they do not already say it.
      if (detail.empty()) {
        result.message = text;
      } else if (detail.find(text) != std::string::npos) {
        result.message = detail;
      } else {
        result.message = text + " (" + detail + ")";
      }
    }
    result.message = Redact(result.message, options_.password);
    return result;
  }

  // The transfer driven through a multi handle of our own rather than curl_easy_perform:
  // that one waits on its sockets for up to a second, and libcurl sometimes goes to wait
  // with a data connection it has yet to open, so a reused connection could start a file a
  // second late. A short wait bounds such a stall at a few milliseconds. The multi handle
  // also keeps the control connection from one file to the next.
  CURLcode Run() {
    CURLMcode mc = curl_multi_add_handle(multi_, curl_);
    int running = 1;
    while (mc == CURLM_OK && running > 0) {
      mc = curl_multi_perform(multi_, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
    CURLcode code = mc == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_) code = msg->data.result;
    }
    if (mc != CURLM_OK) {
      std::snprintf(error_, sizeof error_, "%s", curl_multi_strerror(mc));
    }
    curl_multi_remove_handle(multi_, curl_);
    return code;
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  CURL* curl_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  TraceState trace_;
};

}  // namespace

std::unique_ptr<FtpClient> MakeFtpClient(const ClientOptions& options) {
  return std::make_unique<CurlFtpClient>(options);
}

std::optional<std::string> ServerPathOf(const std::string& url) {
  std::optional<std::string> path;
  CURLU* parsed = curl_url();
  char* decoded = nullptr;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PATH, &decoded, CURLU_URLDECODE) == CURLUE_OK) {
    path = decoded;
  }
  curl_free(decoded);
  curl_url_cleanup(parsed);
  return path;
}

}  // namespace ql::kovftp
