// The FTP client on libcurl. One easy handle serves the whole run, so the control
// connection (and its login) is kept from one file to the next.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "formats/credentials.h"
#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"

namespace ql::kovftp {

namespace {

// The receive buffer the curl command-line tool asks libcurl for: large reads mean few
// write calls, and a program that must keep up with that tool should read as it does.
constexpr long kReceiveBufferSize = 100L * 1024L;

// The longest wait for socket activity inside a transfer, in milliseconds.
constexpr int kPollMs = 20;

// The caller hears from a transfer at least this often, also while nothing moves, so that it
// can end one that has stalled or that it was asked to stop.
constexpr std::chrono::milliseconds kQuietReport{100};

using Clock = std::chrono::steady_clock;

void GlobalInitOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("cannot start libcurl: ") + curl_easy_strerror(result));
  }
}

struct CallState {
  CURLcode code = CURLE_OK;  // how the last transfer ended
  ByteSink* sink = nullptr;
  ByteSource* source = nullptr;
  const ProgressFn* progress = nullptr;
  std::int64_t offset = 0;
  std::int64_t received = 0;          // bytes handed to the sink
  std::int64_t size = 0;              // the whole file's size from SIZE; 0 when not known
  std::optional<std::int64_t> limit;  // SIZE's answer: no byte beyond it is taken
  bool overran = false;               // the server went on past the limit
  bool upload = false;
  bool asking = false;  // only the size is being asked for
  bool cancelled = false;
  std::int64_t done = 0;  // what the caller was last told
  std::int64_t total = 0;
  Clock::time_point reported = Clock::now();
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::size_t bytes = size * count;
  if (state->limit &&
      state->offset + state->received + static_cast<std::int64_t>(bytes) > *state->limit) {
    // A server that goes on past what it announced could fill the disk: stop right here.
    state->overran = true;
    return 0;
  }
  if (!state->sink->Write(data, bytes)) return 0;
  state->received += static_cast<std::int64_t>(bytes);
  return bytes;
}

// What libcurl says in place of a body when only the size is asked for.
std::size_t OnDiscard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Tells the caller; false when it wants the transfer ended.
bool Report(CallState& state) {
  state.reported = Clock::now();
  if (state.progress == nullptr || !*state.progress) return true;
  if (!(*state.progress)(state.done, state.total)) {
    state.cancelled = true;
    return false;
  }
  return true;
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
  curl_off_t now = state->upload ? ulnow : dlnow;
  curl_off_t total = state->upload ? ultotal : dltotal;
  if (!state->asking) {
    // A resumed download counts from where it resumed; the display wants the whole file.
    state->done = state->offset + static_cast<std::int64_t>(now);
    state->total = state->size > 0 ? state->size
                   : total > 0     ? state->offset + static_cast<std::int64_t>(total)
                                   : 0;
  }
  return Report(*state) ? 0 : 1;
}

struct FreeCommands {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CommandList = std::unique_ptr<curl_slist, FreeCommands>;

struct TraceState {
  bool print = false;     // the conversation goes to stderr (KOVFTP_TRACE=1)
  std::string lastReply;  // the server's last reply line, kept for the message of a failure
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
  if (type == CURLINFO_HEADER_IN) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    state->lastReply = HideCredentials(line);
  }
  if (!state->print) return 0;
  // The server is told the password in a PASS command; the trace is not.
  if (type == CURLINFO_HEADER_OUT && text.rfind("PASS ", 0) == 0) text = "PASS ****\r\n";
  if (type == CURLINFO_HEADER_OUT && text.find("Proxy-Authorization:") != std::string::npos) {
    text = "(proxy request with credentials not shown)\r\n";
  }
  text = HideCredentials(std::move(text));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "kovftp: trace: %s%s\n", prefix, text.c_str());
  return 0;
}

Failure Classify(CURLcode code, long response) {
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_OPERATION_TIMEDOUT:
      // Before the server's first reply it is the server that cannot be reached.
      return response == 0 ? Failure::kUnreachable : Failure::kStalled;
    case CURLE_USE_SSL_FAILED:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      // The server will not offer TLS next time either, nor show another certificate.
      return Failure::kRunFinal;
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
  explicit CurlFtpClient(ClientOptions options) : options_(std::move(options)) {
    GlobalInitOnce();
    curl_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (curl_ == nullptr || multi_ == nullptr) {
      curl_easy_cleanup(curl_);
      curl_multi_cleanup(multi_);
      throw std::runtime_error("cannot start libcurl: no handle");
    }
    SetCommonOptions();
    // libcurl has made its copy, which it needs for every login of the run (after a lost
    // connection too); ours is of no further use.
    options_.password.Wipe();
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
    state.done = offset;
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    // A folder missing on the server is an error for a download, not one to create.
    curl_easy_setopt(curl_, CURLOPT_FTP_CREATE_MISSING_DIRS,
                     static_cast<long>(CURLFTP_CREATE_DIR_NONE));

    // A text transfer changes line ends on the way, so only a binary one can be counted.
    std::optional<std::int64_t> size;
    if (options_.binary) {
      if (TransferResult asked = AskSize(url, state, size); !asked.ok()) return asked;
      if (size && offset > *size) {
        return {Failure::kRestart, "the partial file is longer than the file on the server"};
      }
      state.size = size.value_or(0);
      state.total = state.size;
      state.limit = size;
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &state);
    // Told a size, libcurl stops reading there and takes the file for complete, however much
    // more the server sends. It is to read to the end instead (the length is checked below),
    // and then it does not resume by itself: the REST goes just before the RETR.
    curl_easy_setopt(curl_, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    CommandList rest;
    if (offset > 0) {
      rest.reset(curl_slist_append(nullptr, ("REST " + std::to_string(offset)).c_str()));
      if (!rest) return {Failure::kRunFinal, "out of memory"};
    }
    curl_easy_setopt(curl_, CURLOPT_PREQUOTE, rest.get());
    TransferResult result = Perform(url, state, &sink, nullptr);
    curl_easy_setopt(curl_, CURLOPT_PREQUOTE, nullptr);
    if (state.code == CURLE_QUOTE_ERROR && result.failure == Failure::kFileFinal) {
      result = {Failure::kRestart, "the server cannot resume a transfer (" + result.message + ")"};
    }
    const std::string announced =
        size ? " the " + std::to_string(*size) + " that SIZE announced" : std::string();
    if (state.overran) {
      // What arrived is no longer known to be the start of the file the server has.
      return {Failure::kRestart, "the server sent more than the " + std::to_string(*size) +
                                     " bytes that SIZE announced; the transfer was stopped there"};
    }
    if (!result.ok() || !size) return result;
    const std::int64_t got = offset + state.received;
    if (got < *size) {
      return {Failure::kTransient,
              "the transfer ended after " + std::to_string(got) + " bytes of" + announced};
    }
    if (got > *size) {
      // What arrived is no longer known to be the start of the file the server has.
      return {Failure::kRestart,
              "the server sent " + std::to_string(got) + " bytes, more than" + announced};
    }
    return result;
  }

  TransferResult Size(const std::string& url, std::optional<std::int64_t>& size) override {
    CallState state;
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_FTP_CREATE_MISSING_DIRS,
                     static_cast<long>(CURLFTP_CREATE_DIR_NONE));
    return AskSize(url, state, size);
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
    curl_easy_setopt(curl_, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    return Perform(url, state, nullptr, &source);
  }

 private:
  // The file's size from SIZE, when the server tells it; a file the server does not have
  // fails here already. A server that does not know SIZE leaves size empty.
  TransferResult AskSize(const std::string& url, CallState& state,
                         std::optional<std::int64_t>& size) {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &OnDiscard);
    curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl_, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    state.asking = true;
    TransferResult result = Perform(url, state, nullptr, nullptr);
    state.asking = false;
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
    curl_off_t length = -1;
    if (result.ok() &&
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      size = static_cast<std::int64_t>(length);
    }
    return result;
  }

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

    // TLS is taken when the server offers it (and with FTPRequireTLS=TRUE there is no login
    // without it), and then the server must prove who it is before the account is sent: a
    // certificate that does not check out ends the transfer. A server with a certificate of
    // a private CA is trusted through FTPCAFile.
    curl_easy_setopt(curl_, CURLOPT_USE_SSL,
                     static_cast<long>(options_.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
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
    // The conversation is always followed, for the server's last reply in the message of a
    // failure; it is printed only when asked for.
    trace_.print = options_.trace;
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &OnTrace);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, &trace_);
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
  }

  TransferResult Perform(const std::string& url, CallState& state, ByteSink* sink,
                         ByteSource* source) {
    error_[0] = '\0';
    trace_.lastReply.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &state);
    state.reported = Clock::now();
    CURLcode code = Run(state);
    state.code = code;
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
    } else if (code == CURLE_USE_SSL_FAILED) {
      // Refused AUTH (before the account is sent) or PROT P (after it was sent under TLS).
      result.message =
          "the server does not offer TLS for the login and the data, and FTPRequireTLS=TRUE "
          "allows no transfer without it (the account never goes out unprotected)";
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
    // A refusal in the server's own words ("530 Login incorrect."), where it gave one.
    if (response >= 400 && !trace_.lastReply.empty() &&
        result.message.find(trace_.lastReply) == std::string::npos) {
      result.message += "; the server replied \"" + trace_.lastReply + "\"";
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      result.message =
          "the server's certificate does not check out, so the account was not "
          "sent (FTPCAFile names the CA of a private server): " +
          result.message;
    }
    result.message = HideCredentials(result.message);
    return result;
  }

  // The transfer driven through a multi handle of our own rather than curl_easy_perform:
  // that one waits on its sockets for up to a second, and libcurl sometimes goes to wait
  // with a data connection it has yet to open, so a reused connection could start a file a
  // second late. A short wait bounds such a stall at a few milliseconds. The multi handle
  // also keeps the control connection from one file to the next.
  //
  // libcurl calls the progress function as it gets round to it, which while it waits (to
  // connect, for a reply, for data) can be seldom; the loop tells the caller itself when it
  // has not heard from libcurl for a while.
  CURLcode Run(CallState& state) {
    CURLMcode mc = curl_multi_add_handle(multi_, curl_);
    int running = 1;
    bool cancelled = false;
    while (mc == CURLM_OK && running > 0 && !cancelled) {
      mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (Clock::now() - state.reported >= kQuietReport && !Report(state)) {
        cancelled = true;
      } else {
        mc = curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
      }
    }
    CURLcode code = mc == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_) code = msg->data.result;
    }
    // Taken out of the multi handle below, the transfer ends where it stands.
    if (cancelled && code == CURLE_OK) code = CURLE_ABORTED_BY_CALLBACK;
    if (mc != CURLM_OK) {
      std::snprintf(error_, sizeof error_, "%s", curl_multi_strerror(mc));
    }
    curl_multi_remove_handle(multi_, curl_);
    return code;
  }

  ClientOptions options_;  // the password wiped once libcurl has it
  CURLM* multi_ = nullptr;
  CURL* curl_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  TraceState trace_;
};

}  // namespace

std::unique_ptr<FtpClient> MakeFtpClient(ClientOptions options) {
  return std::make_unique<CurlFtpClient>(std::move(options));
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
