// The HTTP client on WinHTTP, in its synchronous mode: each GET is one
// request handle, and a body read is one WinHttpReadData call that blocks
// until bytes arrive, the body ends or the receive time-out passes. TLS is
// verified by the system against its certificate store; the proxy comes from
// the standard proxy variables when they are set, else from the system's
// configuration.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "build_info.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "platform/win32.hpp"

namespace tervane::http {

namespace {

namespace win32 = platform::win32;

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

int timeout_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 1, INT32_MAX));
}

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

// The error of a failed send or receive, named by what failed.
Error request_error(DWORD code, const ClientSettings& settings) {
  if (is_timeout(code)) return Error(fmt::format("no response within {}", describe(settings.response_timeout)));
  Error os = win32::error(code);
  if (is_tls_failure(code)) return std::move(os).wrap("server certificate verification failed");
  return os;
}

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (value.size() < 6 || !text::ascii_iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_u64(value.substr(0, dash));
  auto last = parse_u64(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  auto total = value.substr(slash + 1);
  if (total != "*") {
    range.complete_length = parse_u64(total);
    if (!range.complete_length || *last >= *range.complete_length) return std::nullopt;
  }
  return range;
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

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The proxies named by the standard variables, read as curl reads them: a
// lower-case variable wins over its upper-case form (there is no upper-case
// HTTP_PROXY, which CGI programs could set from a request header).
struct EnvProxy {
  std::optional<std::string> http;   // host:port for http URLs
  std::optional<std::string> https;  // host:port for https URLs
  std::vector<std::string> no_proxy;  // host names and domains that go direct; "*" for all
};

// "http://user@host:port/" -> "host:port": WinHTTP speaks HTTP to a proxy
// and wants its address alone.
std::string proxy_address(std::string_view value) {
  if (const auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
  if (const auto at = value.find('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  return std::string(value.substr(0, value.find('/')));
}

std::optional<EnvProxy> proxy_from_environment() {
  auto pick = [](const char* lower, const char* upper) {
    auto v = env(lower);
    return v ? v : env(upper);
  };
  const auto http = env("http_proxy");
  const auto https = pick("https_proxy", "HTTPS_PROXY");
  const auto all = pick("all_proxy", "ALL_PROXY");
  if (!http && !https && !all) return std::nullopt;

  EnvProxy out;
  if (const auto& h = http ? http : all) out.http = proxy_address(*h);
  if (const auto& h = https ? https : all) out.https = proxy_address(*h);
  if (const auto no = pick("no_proxy", "NO_PROXY")) {
    std::string_view rest = *no;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry.starts_with('.')) entry.remove_prefix(1);
      if (!entry.empty()) out.no_proxy.push_back(text::ascii_lower(entry));
    }
  }
  return out;
}

// Whether no_proxy sends requests for `host` direct: "*", the host itself, or
// a domain it lies in.
bool bypasses_proxy(const EnvProxy& proxy, std::string_view host) {
  const std::string name = text::ascii_lower(host);
  for (const std::string& entry : proxy.no_proxy) {
    if (entry == "*" || name == entry) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// A session shared by the client and the readers it returned.
struct Session {
  Internet handle;  // direct, or through the system's proxy configuration
  ClientSettings settings;
  // When the proxy variables decide: one session per proxy (a session's
  // proxy is the one setting every WinHTTP honours), the direct one above for
  // the rest.
  std::optional<EnvProxy> proxy;
  Internet through_http_proxy;
  Internet through_https_proxy;

  // The session for a request to `host` over http or https.
  HINTERNET for_request(bool secure, std::string_view host) const {
    if (!proxy || bypasses_proxy(*proxy, host)) return handle.get();
    const Internet& chosen = secure ? through_https_proxy : through_http_proxy;
    return chosen ? chosen.get() : handle.get();
  }
};

class WinHttpBodyReader final : public BodyReader {
 public:
  WinHttpBodyReader(std::shared_ptr<Session> session, Internet connection, Internet request,
                    std::optional<uint64_t> expected)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        expected_(expected) {}

  ~WinHttpBodyReader() override {
    // The request before its connection, both before the session.
    request_ = Internet();
    connection_ = Internet();
  }

  Result<size_t> read(std::span<std::byte> buffer) override {
    if (buffer.empty() || done_) return size_t{0};
    if (failed_) return fail(*failed_);
    // Waits until bytes are there (or the body ends, or the receive time-out
    // passes), then takes no more than what is there, so the read does not
    // wait to fill the whole buffer.
    DWORD available = 0;
    if (::WinHttpQueryDataAvailable(request_.get(), &available) == 0) return fail(remember(::GetLastError()));
    DWORD got = 0;
    if (available > 0) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), available));
      if (::WinHttpReadData(request_.get(), buffer.data(), want, &got) == 0) return fail(remember(::GetLastError()));
    }
    if (got == 0) {
      done_ = true;
      // WinHTTP ends the body quietly when the server closes early.
      if (expected_ && received_ < *expected_) {
        return fail(fmt::format("connection closed after {} of {} bytes", received_, *expected_));
      }
      return size_t{0};
    }
    received_ += got;
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<Session> session_;
  Internet connection_;
  Internet request_;
  // A failed request handle is not used again: later reads repeat the error.
  Error remember(DWORD code) {
    Error error = is_timeout(code) ? Error(fmt::format("no data received for {}", describe(session_->settings.read_timeout)))
                                   : win32::error(code);
    failed_ = error;
    return error;
  }

  std::optional<uint64_t> expected_;
  uint64_t received_ = 0;
  bool done_ = false;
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

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<HttpBody> get(std::string_view url, uint64_t offset) override {
    // Redirects are followed here rather than by WinHTTP, which would follow
    // them to any scheme it knows and word its refusals vaguely.
    std::string current(url);
    for (long redirects = 0;; ++redirects) {
      const std::string_view scheme = scheme_of(current);
      if (!is_http_scheme(scheme)) {
        return fail(redirects == 0 ? fmt::format("unsupported protocol \"{}\"", scheme)
                                   : fmt::format("redirected to an unsupported protocol: {}", current));
      }
      auto exchange = send(current, offset);
      if (!exchange) return fail(std::move(exchange.error()));
      auto& [body, connection, request, location] = *exchange;
      if (!location) {
        body.reader = std::make_unique<WinHttpBodyReader>(session_, std::move(connection), std::move(request),
                                                          body.content_length);
        return std::move(body);
      }
      if (redirects >= session_->settings.max_redirects) {
        return fail(fmt::format("too many redirects (more than {})", session_->settings.max_redirects));
      }
      std::string next = resolve_location(current, *location);
      if (text::ascii_iequals(scheme, "https") && !text::is_https_url(next) && is_http_scheme(scheme_of(next))) {
        return fail(fmt::format("redirect from https to http refused: {}", next));
      }
      current = std::move(next);
    }
  }

 private:
  struct Exchange {
    HttpBody body;
    Internet connection;
    Internet request;
    std::optional<std::string> location;  // set when the answer is a redirect to follow
  };

  // One request and its response's headers.
  Result<Exchange> send(const std::string& url, uint64_t offset) {
    const ClientSettings& settings = session_->settings;
    const std::wstring wide_url = win32::widen(url);

    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts) == 0) {
      return fail(win32::last_error().wrap("invalid URL"));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail("unsupported protocol");
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    Exchange out;
    out.connection =
        Internet(::WinHttpConnect(session_->for_request(secure, win32::narrow(host)), host.c_str(), parts.nPort, 0));
    if (!out.connection) return fail(win32::last_error());
    out.request = Internet(::WinHttpOpenRequest(out.connection.get(), L"GET", target.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                secure ? WINHTTP_FLAG_SECURE : 0));
    if (!out.request) return fail(win32::last_error());
    HINTERNET request = out.request.get();

    // Name resolution and connecting share the connect limit; sending the
    // request and waiting for the headers the response limit; each body
    // read the read limit. WinHTTP's receive time-out does not cover the
    // wait for the headers, which has its own option.
    if (::WinHttpSetTimeouts(request, timeout_ms(settings.connect_timeout), timeout_ms(settings.connect_timeout),
                             timeout_ms(settings.response_timeout), timeout_ms(settings.read_timeout)) == 0) {
      return fail(win32::last_error());
    }
    DWORD option = static_cast<DWORD>(timeout_ms(settings.response_timeout));
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &option, sizeof(option));
    option = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &option, sizeof(option));

    std::wstring headers;
    if (offset > 0) headers = win32::widen(fmt::format("Range: bytes={}-", offset));
    if (::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) == 0) {
      return fail(request_error(::GetLastError(), settings));
    }
    if (::WinHttpReceiveResponse(request, nullptr) == 0) return fail(request_error(::GetLastError(), settings));

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) == 0) {
      return fail(win32::last_error().wrap("no status in the response"));
    }
    HttpBody& body = out.body;
    body.status = static_cast<long>(status);
    body.partial = body.status == 206;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // A redirect without a Location is an answer of its own.
      if (auto location = query_text(request, WINHTTP_QUERY_LOCATION)) {
        out.location = std::string(trim(win32::narrow(*location)));
        if (out.location->empty()) out.location.reset();
      }
    }
    if (auto reason = query_text(request, WINHTTP_QUERY_STATUS_TEXT)) {
      body.reason = std::string(trim(win32::narrow(*reason)));
    }
    if (auto length = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
      body.content_length = parse_u64(trim(win32::narrow(*length)));
    }
    if (body.partial) {
      if (auto range = query_text(request, WINHTTP_QUERY_CONTENT_RANGE)) {
        body.content_range = parse_content_range(win32::narrow(*range));
      }
    }
    return out;
  }

  std::shared_ptr<Session> session_;
};

}  // namespace

Result<std::unique_ptr<Client>> make_client(const ClientSettings& settings) {
  auto session = std::make_shared<Session>();
  session->settings = settings;
  const std::wstring agent = win32::widen(settings.user_agent);
  session->proxy = proxy_from_environment();
  if (session->proxy) {
    // The variables decide for each request (Session::for_request).
    session->handle = Internet(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                             WINHTTP_NO_PROXY_BYPASS, 0));
    auto through = [&](const std::optional<std::string>& address) {
      if (!address || address->empty()) return Internet();
      const std::wstring name = win32::widen(*address);
      return Internet(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    };
    session->through_http_proxy = through(session->proxy->http);
    session->through_https_proxy = through(session->proxy->https);
    if ((session->proxy->http && !session->through_http_proxy) ||
        (session->proxy->https && !session->through_https_proxy)) {
      return fail(win32::last_error().wrap("cannot initialise the HTTP client for the proxy"));
    }
  } else {
    // The system's proxy configuration (automatic detection included where
    // the system offers it).
    session->handle = Internet(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session->handle) {
      session->handle = Internet(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
  }
  if (!session->handle) return fail(win32::last_error().wrap("cannot initialise the HTTP client"));
  // TLS 1.2 and later only.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  if (::WinHttpSetOption(session->handle.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)) == 0) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session->handle.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  return std::unique_ptr<Client>(std::make_unique<WinHttpClient>(std::move(session)));
}

// The backend-neutral part of the interface, the same on every platform.

ClientSettings default_settings() {
  ClientSettings settings;
  settings.user_agent = build::user_agent;
  return settings;
}

Result<HttpBody> http_get(Client& client, std::string_view url, uint64_t offset) {
  auto body = client.get(url, offset);
  if (!body) return fail(std::move(body.error()).wrap(fmt::format("requesting {}", url)));
  if (body->status >= 400 && body->status <= 599) {
    std::string status = body->reason.empty() ? fmt::format("HTTP status {}", body->status)
                                              : fmt::format("HTTP status {} {}", body->status, body->reason);
    return fail(Error(fmt::format("bad status from {}", url), Error(std::move(status))));
  }
  return body;
}

}  // namespace tervane::http
