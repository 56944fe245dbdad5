// The HTTP client on WinHTTP, in its asynchronous mode: every step of a
// request (sending it, waiting for the response's headers, each body read)
// is started and then waited for here in short slices, so a request sees its
// cancel flag within a fraction of a second in every phase, and the limits
// are kept here whatever WinHTTP does with its own time-outs. A cancelled or
// timed-out request is closed; WinHTTP finishes with it in the background.
// Body bytes land in a buffer owned by the request, never in the caller's,
// because WinHTTP may still write after the caller has gone. Redirects are
// followed here (http and https only, never from https down to http). TLS is
// verified by the system against its certificate store. The proxy is the one
// the caller chose; without one, requests go direct when the environment
// names proxies, else through the system's proxy configuration.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "http/http.hpp"
#include "platform/win32.hpp"

namespace tervane::http {

namespace {

namespace win32 = platform::win32;

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

int timeout_ms(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 1, INT32_MAX)); }

using Clock = std::chrono::steady_clock;

// The longest single wait: the cancel flag is looked at between waits.
constexpr std::chrono::milliseconds max_wait{200};
// Body bytes taken from WinHTTP per read.
constexpr DWORD read_chunk = 256 * 1024;

bool is_timeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// Every failure of the secure channel: an untrusted or expired certificate,
// a wrong host name, a revoked one, or a handshake the system rejected
// without saying why (Wine reports an untrusted server that way).
bool is_tls_failure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

// The reasons the secure-failure callback gave for a rejected certificate
// (WINHTTP_CALLBACK_STATUS_FLAG_*), as text; "" when it gave none. Windows
// reports most certificate problems as one error (12175) and says why only
// through that callback.
std::string certificate_reasons(DWORD flags) {
  static constexpr std::pair<DWORD, const char*> reasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "the server certificate has expired or is not yet valid \u2014 check that this computer's date and time are "
       "right"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the server certificate is for another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "the server certificate is issued by an authority this computer does "
       "not trust"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the server certificate has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "the server certificate's revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the server certificate is invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "the server certificate is not valid for this use"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed"},
  };
  std::string text;
  for (const auto& [flag, reason] : reasons) {
    if ((flags & flag) == 0) continue;
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

// What kind of failure a WinHTTP error code is. `proxied`: the request went
// through a proxy, so the connection that could not be made was the proxy's.
ErrorKind kind_of(DWORD code, bool proxied) {
  if (is_timeout(code)) return ErrorKind::timed_out;
  if (is_tls_failure(code)) return ErrorKind::tls;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return proxied ? ErrorKind::proxy : ErrorKind::unanswered;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNREFUSED:
      return ErrorKind::unanswered;
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE:
    case ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR:
      return ErrorKind::proxy;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_INVALID_HEADER:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH:
      return ErrorKind::malformed;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return ErrorKind::refused_url;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::other;
  }
}

// The error of a failed step, named by what failed, with its kind;
// `secure_flags` are the reasons of a certificate failure, when WinHTTP gave
// them.
Error request_error(DWORD code, bool proxied, DWORD secure_flags = 0) {
  Error os = win32::error(code).with_kind(kind_of(code, proxied));
  if (!is_tls_failure(code)) return os;
  if (const std::string reasons = certificate_reasons(secure_flags); !reasons.empty()) {
    return Error(reasons, std::move(os)).wrap("server certificate verification failed");
  }
  return std::move(os).wrap("server certificate verification failed");
}

Error cancelled() { return Error("cancelled").with_kind(ErrorKind::cancelled); }

// The scheme of an absolute URL ("http", "HTTPS", "file"), or "" for a
// relative reference.
std::string_view scheme_of(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return {};
  }
  return scheme;
}

bool is_http_scheme(std::string_view scheme) {
  return text::ascii_iequals(scheme, "http") || text::ascii_iequals(scheme, "https");
}

// A redirect's Location resolved against the URL that answered with it.
std::string resolve_location(std::string_view base, std::string_view location) {
  if (!scheme_of(location).empty()) return std::string(location);
  const std::string_view scheme = scheme_of(base);
  if (location.starts_with("//")) return fmt::format("{}:{}", scheme, location);
  // The origin: scheme, "://" and the authority up to the path.
  const size_t authority = scheme.size() + 3;
  const size_t path_start = std::min(base.find_first_of("/?#", authority), base.size());
  const std::string_view origin = base.substr(0, path_start);
  if (location.starts_with("/")) return fmt::format("{}{}", origin, location);
  std::string_view path = base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return fmt::format("{}{}{}", origin, path.empty() ? "/" : path, location);
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
  return fmt::format("{}{}{}", origin, folder, location);
}

// An HINTERNET that closes itself.
class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  Internet(Internet&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Internet& operator=(Internet&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// What the status callback reports about the one step of a request that is
// under way. Owned by the request handle: deleted when WinHTTP says the
// handle is closing, which is its last call for that handle.
struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  DWORD error = 0;         // the step failed with this code
  DWORD count = 0;         // bytes available, or bytes read
  DWORD secure_flags = 0;  // why the certificate was rejected (the secure-failure callback)
  std::vector<std::byte> buffer = std::vector<std::byte>(read_chunk);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* completion = reinterpret_cast<Completion*>(context);
  if (completion == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete completion;
    return;
  }
  std::lock_guard lock(completion->mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      completion->count = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      completion->count = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Comes before the request's error, which then says only "secure
      // failure": the reasons are kept for it.
      if (info != nullptr) completion->secure_flags |= *static_cast<const DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      completion->error = result != nullptr && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default:
      return;
  }
  completion->done = true;
  completion->changed.notify_all();
}

// One request handle and its steps. After a failed step the handle is closed
// and every later step fails with the same error.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET request, Completion* completion, CancelFlag cancel, bool proxied)
      : request_(request), completion_(completion), cancel_(std::move(cancel)), proxied_(proxied) {}
  ~AsyncRequest() { close(); }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  HINTERNET handle() const { return request_; }
  Completion* completion() const { return completion_; }

  // Starts a step with `start` (false: it failed at once, GetLastError says
  // why) and waits for its completion until `deadline`; `late` is the error
  // when the deadline passes. Returns the byte count the step reported.
  template <typename Start, typename Late>
  Result<DWORD> step(Start start, Clock::time_point deadline, Late late) {
    if (failed_) return fail(*failed_);
    {
      std::lock_guard lock(completion_->mutex);
      completion_->done = false;
      completion_->error = 0;
      completion_->count = 0;
      completion_->secure_flags = 0;
    }
    if (!start()) return fail(give_up(request_error(::GetLastError(), proxied_)));
    std::unique_lock lock(completion_->mutex);
    while (!completion_->done) {
      if (cancel_.is_set()) {
        lock.unlock();
        return fail(give_up(cancelled()));
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        lock.unlock();
        return fail(give_up(late()));
      }
      completion_->changed.wait_for(lock, std::min<Clock::duration>(max_wait, deadline - now));
    }
    if (completion_->error != 0) {
      const DWORD code = completion_->error;
      const DWORD secure_flags = completion_->secure_flags;
      lock.unlock();
      return fail(give_up(is_timeout(code) ? late() : request_error(code, proxied_, secure_flags)));
    }
    return completion_->count;
  }

  void close() {
    if (request_ != nullptr) ::WinHttpCloseHandle(request_);
    request_ = nullptr;
    completion_ = nullptr;  // WinHTTP deletes it when it is done with the handle
  }

 private:
  Error give_up(Error error) {
    close();
    failed_ = error;
    return error;
  }

  HINTERNET request_;
  Completion* completion_;
  CancelFlag cancel_;
  bool proxied_;  // the request goes through a proxy
  std::optional<Error> failed_;
};

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                            WINHTTP_NO_HEADER_INDEX) == 0) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

// Hands the proxy's user name and password to WinHTTP for one request, for
// `scheme`; WinHTTP sends them in Proxy-Authorization and nothing else
// ever sees them.
bool set_proxy_credentials(HINTERNET request, DWORD scheme, const ProxyCredentials& credentials) {
  const std::wstring user = win32::widen(credentials.user);
  const std::wstring password = win32::widen(credentials.password);
  return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(), password.c_str(), nullptr) !=
         0;
}

// The scheme to answer a proxy's challenge with, strongest first; 0 when it
// offers none WinHTTP can answer with a user name and password.
DWORD preferred_scheme(DWORD offered) {
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                       WINHTTP_AUTH_SCHEME_BASIC}) {
    if ((offered & scheme) != 0) return scheme;
  }
  return 0;
}

// The sessions of a client, shared with the readers it returned: one per
// proxy, since a session's proxy is the one setting every WinHTTP honours.
class Sessions {
 public:
  Sessions(ClientSettings settings, std::wstring agent) : settings_(std::move(settings)), agent_(std::move(agent)) {}

  const ClientSettings& settings() const { return settings_; }

  // The session for `proxy` ("" for none: direct when the environment names
  // proxies, else the system's proxy configuration).
  Result<HINTERNET> for_proxy(const std::string& proxy) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(proxy);
    if (it != sessions_.end()) return it->second.get();
    Internet session;
    if (!proxy.empty()) {
      const std::wstring name = win32::widen(proxy_address(proxy));
      session = Internet(::WinHttpOpen(agent_.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    } else if (environment_names_proxies()) {
      session = Internet(::WinHttpOpen(agent_.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    } else {
      // Automatic detection where the system offers it.
      session = Internet(::WinHttpOpen(agent_.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
      if (!session) {
        session = Internet(::WinHttpOpen(agent_.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
      }
    }
    if (!session) return fail(win32::last_error().wrap("cannot initialise the HTTP client"));
    // TLS 1.2 and later only.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)) == 0) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    // Connections kept per server, for the transfers that run at once.
    DWORD connections = static_cast<DWORD>(std::max(settings_.max_connections_per_host, 1));
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof(connections));
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &connections, sizeof(connections));
    // HTTP/2 where the server offers it by ALPN (Windows 10 1607 and later):
    // requests to one server then share a connection as streams. Systems
    // (and Wine) that do not know the option refuse it, and the session stays
    // on HTTP/1.1 without a word.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2));
    HINTERNET handle = session.get();
    sessions_.emplace(proxy, std::move(session));
    return handle;
  }

 private:
  // "http://user:password@host:port/" -> "host:port": WinHTTP speaks HTTP to
  // a proxy and wants its address alone.
  static std::string proxy_address(std::string_view value) {
    if (const auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    if (const auto at = value.rfind('@', value.find('/')); at != std::string_view::npos) value.remove_prefix(at + 1);
    return std::string(value.substr(0, value.find('/')));
  }

  static bool environment_names_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return true;
    }
    return false;
  }

  ClientSettings settings_;
  std::wstring agent_;
  std::mutex mutex_;
  std::map<std::string, Internet> sessions_;
};

class WinHttpBodyReader final : public BodyReader {
 public:
  WinHttpBodyReader(std::shared_ptr<Sessions> sessions, Internet connection, std::unique_ptr<AsyncRequest> request,
                    std::optional<uint64_t> expected)
      : sessions_(std::move(sessions)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        expected_(expected) {}

  ~WinHttpBodyReader() override {
    // The request before its connection, both before the sessions.
    request_.reset();
    connection_ = Internet();
  }

  Result<size_t> read(std::span<std::byte> buffer) override {
    if (buffer.empty() || done_) return size_t{0};
    if (begin_ < end_) return take(buffer);
    const auto deadline = Clock::now() + sessions_->settings().read_timeout;
    auto late = [this] {
      return Error(fmt::format("no data received for {}", describe(sessions_->settings().read_timeout)))
          .with_kind(ErrorKind::timed_out);
    };
    // Waits until bytes are there (or the body ends), then takes what is there.
    HINTERNET h = request_->handle();
    auto available = request_->step([h] { return ::WinHttpQueryDataAvailable(h, nullptr) != 0; }, deadline, late);
    if (!available) return fail(std::move(available.error()));
    DWORD got = 0;
    if (*available > 0) {
      Completion* completion = request_->completion();
      const DWORD want = std::min<DWORD>(*available, read_chunk);
      auto read = request_->step(
          [h, completion, want] { return ::WinHttpReadData(h, completion->buffer.data(), want, nullptr) != 0; },
          deadline, late);
      if (!read) return fail(std::move(read.error()));
      got = *read;
      begin_ = 0;
      end_ = got;
    }
    if (got == 0) {
      done_ = true;
      // WinHTTP ends the body quietly when the server closes early.
      if (expected_ && received_ < *expected_) {
        return fail(Error(fmt::format("connection closed after {} of {} bytes", received_, *expected_))
                        .with_kind(ErrorKind::unanswered));
      }
      return size_t{0};
    }
    received_ += got;
    return take(buffer);
  }

 private:
  size_t take(std::span<std::byte> out) {
    const size_t n = std::min(out.size(), end_ - begin_);
    std::copy_n(request_->completion()->buffer.data() + begin_, n, out.data());
    begin_ += n;
    return n;
  }

  std::shared_ptr<Sessions> sessions_;
  Internet connection_;
  std::unique_ptr<AsyncRequest> request_;
  std::optional<uint64_t> expected_;
  uint64_t received_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool done_ = false;
};

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(std::shared_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}

  const ClientSettings& settings() const override { return sessions_->settings(); }

  size_t parallel_requests() const override {
    const auto per_host = static_cast<size_t>(std::max(settings().max_connections_per_host, 1));
    return multiplexed_.load(std::memory_order_relaxed) ? std::max<size_t>(per_host, streams_per_connection) : per_host;
  }

  Result<Response> send(const Request& request) override {
    std::string current = request.url;
    for (int redirects = 0;; ++redirects) {
      const std::string_view scheme = scheme_of(current);
      if (!is_http_scheme(scheme)) {
        return fail(Error(redirects == 0
                              ? fmt::format("unsupported protocol \"{}\"", text::escape_for_log(scheme))
                              : fmt::format("redirected to an unsupported protocol: {}", text::escape_for_log(current)))
                        .with_kind(ErrorKind::refused_url));
      }
      auto exchange = send_one(current, request);
      if (!exchange) return fail(std::move(exchange.error()));
      if (!exchange->location) {
        Response& response = exchange->response;
        // The body comes as sent (never decoded here): its length is the Content-Length.
        response.reader = std::make_unique<WinHttpBodyReader>(sessions_, std::move(exchange->connection),
                                                              std::move(exchange->request), response.content_length);
        return std::move(response);
      }
      if (redirects >= sessions_->settings().max_redirects) {
        return fail(Error(fmt::format("too many redirects (more than {})", sessions_->settings().max_redirects))
                        .with_kind(ErrorKind::malformed));
      }
      std::string next = resolve_location(current, *exchange->location);
      if (request.https_only && is_http_scheme(scheme_of(next)) && !text::is_https_url(next)) {
        return fail(Error(fmt::format("refusing a redirect from https to {}", text::escape_for_log(next)))
                        .with_kind(ErrorKind::refused_url));
      }
      current = encode_request_target(next);
    }
  }

 private:
  // Requests worth having in flight at once once the server speaks HTTP/2.
  static constexpr size_t streams_per_connection = 100;

  struct Exchange {
    Response response;
    Internet connection;
    std::unique_ptr<AsyncRequest> request;
    std::optional<std::string> location;  // set when the answer is a redirect to follow
  };

  // One request and its response's headers.
  Result<Exchange> send_one(const std::string& url, const Request& request) {
    const ClientSettings& settings = sessions_->settings();
    const std::wstring wide_url = win32::widen(url);

    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts) == 0) {
      return fail(win32::last_error().wrap("invalid URL").with_kind(ErrorKind::refused_url));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail(Error("unsupported protocol").with_kind(ErrorKind::refused_url));
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    auto session = sessions_->for_proxy(request.proxy);
    if (!session) return fail(std::move(session.error()));
    Exchange out;
    out.connection = Internet(::WinHttpConnect(*session, host.c_str(), parts.nPort, 0));
    if (!out.connection) return fail(win32::last_error());
    HINTERNET handle = ::WinHttpOpenRequest(out.connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (handle == nullptr) return fail(win32::last_error());
    auto* completion = new Completion;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(completion);
    if (::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) == 0 ||
        ::WinHttpSetStatusCallback(handle, &on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      Error error = win32::last_error();
      ::WinHttpCloseHandle(handle);
      delete completion;
      return fail(std::move(error));
    }
    out.request = std::make_unique<AsyncRequest>(handle, completion, request.cancel, !request.proxy.empty());

    // WinHTTP's own limits, as far as it keeps them; the waits below keep
    // them in any case.
    ::WinHttpSetTimeouts(handle, timeout_ms(settings.connect_timeout), timeout_ms(settings.connect_timeout),
                         timeout_ms(settings.response_timeout), timeout_ms(settings.read_timeout));
    DWORD option = static_cast<DWORD>(timeout_ms(settings.response_timeout));
    ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &option, sizeof(option));
    option = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &option, sizeof(option));

    // Credentials named in the proxy setting go with the first request where
    // WinHTTP allows it (Basic, as libcurl sends them); otherwise, and for a
    // proxy that asks for another scheme, the request is sent once more with
    // them after the proxy's challenge (below).
    const std::optional<ProxyCredentials> credentials = request.proxy.empty() ? std::nullopt
                                                                              : request.proxy_credentials;
    DWORD scheme_sent = 0;
    if (credentials && set_proxy_credentials(handle, WINHTTP_AUTH_SCHEME_BASIC, *credentials)) {
      scheme_sent = WINHTTP_AUTH_SCHEME_BASIC;
    }

    std::wstring headers;
    if (!request.options.range.empty()) {
      headers += win32::widen("Range: " + request.options.range + "\r\n");
    } else if (request.offset > 0) {
      headers += win32::widen(fmt::format("Range: bytes={}-\r\n", request.offset));
    }
    if (request.options.revalidate) headers += L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    if (!request.options.if_none_match.empty())
      headers += win32::widen(fmt::format("If-None-Match: {}\r\n", request.options.if_none_match));
    if (!request.options.if_modified_since.empty())
      headers += win32::widen(fmt::format("If-Modified-Since: {}\r\n", request.options.if_modified_since));
    // Asked for here, decoded by http_get: WinHTTP passes the bytes as they came.
    if (request.options.accept_gzip) headers += L"Accept-Encoding: gzip\r\n";

    // Connecting and sending the request: the connect limit, then the
    // response limit for the headers.
    auto late = [&settings] {
      return Error(fmt::format("no response within {}", describe(settings.response_timeout)))
          .with_kind(ErrorKind::timed_out);
    };
    DWORD status = 0;
    for (;;) {
      const auto sent = out.request->step(
          [&] {
            return ::WinHttpSendRequest(handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                        static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                        context) != 0;
          },
          Clock::now() + settings.connect_timeout + settings.response_timeout, late);
      if (!sent) return fail(sent.error());
      const auto answered = out.request->step([&] { return ::WinHttpReceiveResponse(handle, nullptr) != 0; },
                                              Clock::now() + settings.response_timeout, late);
      if (!answered) return fail(answered.error());

      // Whether the answer came over HTTP/2 (a query Windows 10 1607 and
      // later answer): then more requests are worth having in flight.
      DWORD used = 0;
      DWORD used_size = sizeof(used);
      if (::WinHttpQueryOption(handle, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &used_size) != 0 &&
          (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0) {
        multiplexed_.store(true, std::memory_order_relaxed);
      }
      DWORD size = sizeof(status);
      if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) == 0) {
        return fail(win32::last_error().wrap("no status in the response").with_kind(ErrorKind::malformed));
      }
      // The proxy wants its credentials in a scheme not yet tried: the same
      // request once more with them. Otherwise the 407 is the answer.
      if (status != 407 || !credentials) break;
      DWORD offered = 0;
      DWORD first = 0;
      DWORD auth_target = 0;
      if (::WinHttpQueryAuthSchemes(handle, &offered, &first, &auth_target) == 0) break;
      const DWORD scheme = preferred_scheme(offered);
      if (scheme == 0 || scheme == scheme_sent || !set_proxy_credentials(handle, scheme, *credentials)) break;
      scheme_sent = scheme;
    }
    Response& response = out.response;
    response.status = static_cast<int>(status);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // A redirect without a Location is an answer of its own.
      if (auto location = query_text(handle, WINHTTP_QUERY_LOCATION)) {
        out.location = std::string(text::trim_header_space(win32::narrow(*location)));
        if (out.location->empty()) out.location.reset();
      }
    }
    if (auto reason = query_text(handle, WINHTTP_QUERY_STATUS_TEXT)) {
      response.reason = std::string(text::trim_header_space(win32::narrow(*reason)));
    }
    if (auto length = query_text(handle, WINHTTP_QUERY_CONTENT_LENGTH)) {
      response.content_length = text::parse_u64(text::trim_header_space(win32::narrow(*length)));
    }
    if (auto range = query_text(handle, WINHTTP_QUERY_CONTENT_RANGE)) response.content_range = win32::narrow(*range);
    response.cache_headers = query_text(handle, WINHTTP_QUERY_AGE).has_value() ||
                             query_text(handle, WINHTTP_QUERY_VIA).has_value();
    if (auto encoding = query_text(handle, WINHTTP_QUERY_CONTENT_ENCODING)) {
      response.content_encoding = win32::narrow(*encoding);
    }
    if (auto etag = query_text(handle, WINHTTP_QUERY_ETAG)) response.etag = win32::narrow(*etag);
    if (auto modified = query_text(handle, WINHTTP_QUERY_LAST_MODIFIED)) {
      response.last_modified = win32::narrow(*modified);
    }
    if (auto type = query_text(handle, WINHTTP_QUERY_CONTENT_TYPE)) response.content_type = win32::narrow(*type);
    return out;
  }

  std::shared_ptr<Sessions> sessions_;
  std::atomic<bool> multiplexed_ = false;  // a response came over HTTP/2
};

}  // namespace

Result<std::unique_ptr<Client>> make_client(const ClientSettings& settings) {
  auto sessions = std::make_shared<Sessions>(settings, win32::widen(settings.user_agent));
  // The direct session now, so that a client that cannot work fails here.
  if (auto direct = sessions->for_proxy(""); !direct) return fail(std::move(direct.error()));
  return std::unique_ptr<Client>(std::make_unique<WinHttpClient>(std::move(sessions)));
}

}  // namespace tervane::http
