// The parts of HTTP access that do not depend on the HTTP library: which URLs
// are requested and how their targets are written, which proxy is used, how a
// response is classified, and the error texts. The backend (http_curl.cpp or
// http_winhttp.cpp) only moves bytes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "build_info.hpp"
#include "base/text.hpp"
#include "http/gzip.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

namespace tervane::http {

ClientSettings default_settings() {
  ClientSettings settings;
  settings.user_agent = build::user_agent;
  settings.max_connections_per_host = build::max_connections_per_host;
  return settings;
}

namespace {

// The parts of an absolute URL this file needs: where the authority starts
// and ends. The target is everything after the authority.
struct UrlParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view target;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, colon);
  const std::string_view rest = url.substr(colon + 3);
  const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  parts.authority = rest.substr(0, end);
  parts.target = rest.substr(end);
  return parts;
}

// The host of an authority, without user information, port or IPv6 brackets.
std::string_view host_of(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const size_t digits = std::min(text.find('.'), text.size());
    auto octet = text::parse_u64(text.substr(0, digits));
    if (!octet || *octet > 255 || digits > 3) return std::nullopt;
    value = (value << 8) | static_cast<uint32_t>(*octet);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

// One "no_proxy" entry against a host (both already lower case).
bool no_proxy_entry_matches(std::string_view entry, std::string_view host) {
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = parse_ipv4(entry.substr(0, slash));
    const auto bits = text::parse_u64(entry.substr(slash + 1));
    const auto address = parse_ipv4(host);
    if (!network || !bits || *bits > 32 || !address) return false;
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    return (*network & mask) == (*address & mask);
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // A domain name covers its subdomains; an address covers only itself.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.' &&
         !parse_ipv4(host);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string encode_request_target(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return std::string(url);
  std::string out(url.substr(0, url.size() - parts->target.size()));
  out.reserve(url.size() + 16);
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : parts->target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::optional<ProxySource> proxy_setting_for(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  const std::string scheme = text::ascii_lower(parts->scheme);
  const std::string host = text::ascii_lower(host_of(parts->authority));

  std::optional<std::string> proxy;
  const char* variable = nullptr;
  const auto take = [&](const char* name) {
    if (proxy) return;
    proxy = env(name);
    variable = name;
  };
  // Only the lower-case name for http: a CGI program sees a request's "Proxy:"
  // header as HTTP_PROXY.
  if (scheme == "http") {
    take("http_proxy");
  } else if (scheme == "https") {
    take("https_proxy");
    take("HTTPS_PROXY");
  }
  take("all_proxy");
  take("ALL_PROXY");
  if (!proxy || text::trim_header_space(*proxy).empty()) return std::nullopt;

  auto no_proxy = env("no_proxy");
  if (!no_proxy) no_proxy = env("NO_PROXY");
  if (no_proxy) {
    const std::string list = text::ascii_lower(*no_proxy);
    if (text::trim_header_space(list) == "*") return std::nullopt;
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t comma = std::min(rest.find(','), rest.size());
      if (no_proxy_entry_matches(text::trim_header_space(rest.substr(0, comma)), host)) return std::nullopt;
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return ProxySource{variable, std::string(text::trim_header_space(*proxy))};
}

std::optional<std::string> proxy_for(std::string_view url) {
  auto setting = proxy_setting_for(url);
  if (!setting) return std::nullopt;
  return std::move(setting->value);
}

namespace {

// A proxy setting cut in three: "scheme://" (or ""), the user information
// (up to the last "@", or nothing) and the rest, the host and what follows.
struct ProxyParts {
  std::string_view scheme;  // with "://"
  std::optional<std::string_view> userinfo;
  std::string_view host;
};

ProxyParts split_proxy(std::string_view proxy) {
  ProxyParts parts;
  if (const size_t colon = proxy.find("://"); colon != std::string_view::npos) {
    parts.scheme = proxy.substr(0, colon + 3);
    proxy.remove_prefix(colon + 3);
  }
  // The last "@": a password may hold any character, "@" and "/" too.
  if (const size_t at = proxy.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = proxy.substr(0, at);
    proxy.remove_prefix(at + 1);
  }
  parts.host = proxy;
  return parts;
}

}  // namespace

std::string display_proxy(std::string_view proxy) {
  const ProxyParts parts = split_proxy(proxy);
  return text::escape_for_log(std::string(parts.scheme) + std::string(parts.host));
}

namespace {

// %XX sequences decoded; anything else, a malformed % included, as it is.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<ProxyCredentials> proxy_credentials(std::string_view proxy) {
  const ProxyParts parts = split_proxy(proxy);
  if (!parts.userinfo) return std::nullopt;
  const std::string_view userinfo = *parts.userinfo;
  const size_t separator = userinfo.find(':');
  ProxyCredentials credentials;
  credentials.user = percent_decode(userinfo.substr(0, separator));
  if (separator != std::string_view::npos) credentials.password = percent_decode(userinfo.substr(separator + 1));
  if (userinfo.empty()) return std::nullopt;
  return credentials;
}

std::optional<ParsedProxy> parse_proxy(std::string_view proxy) {
  const ProxyParts parts = split_proxy(proxy);
  std::string_view scheme = parts.scheme.empty() ? std::string_view("http") : parts.scheme;
  if (scheme.ends_with("://")) scheme.remove_suffix(3);
  if (scheme.empty()) return std::nullopt;
  for (char c : scheme) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
    if (!fine) return std::nullopt;
  }
  std::string_view rest = parts.host;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    for (char c : host.substr(1, host.size() - 2)) {
      const bool fine = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                        c == '.';
      if (!fine) return std::nullopt;
    }
    if (host.size() == 2) return std::nullopt;
  } else {
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      if (!fine) return std::nullopt;
    }
  }
  if (!port.empty()) {
    const auto number = text::parse_u64(port);
    if (!number || *number == 0 || *number > 65535) return std::nullopt;
  }
  ParsedProxy parsed;
  parsed.address = fmt::format("{}://{}{}{}", scheme, host, port.empty() ? "" : ":", port);
  parsed.credentials = proxy_credentials(proxy);
  return parsed;
}

namespace {

// What a path leads to, in words, or nullopt when it is a `wanted` one.
std::optional<std::string> other_than(const std::filesystem::path& path, std::filesystem::file_type wanted) {
  using std::filesystem::file_type;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == wanted) return std::nullopt;
  switch (status.type()) {
    case file_type::not_found:
      return std::string("nothing (no such file or folder)");
    case file_type::regular:
      return std::string("a file");
    case file_type::directory:
      return std::string("a folder");
    case file_type::fifo:
      return std::string("a FIFO");
    case file_type::socket:
      return std::string("a socket");
    case file_type::block:
    case file_type::character:
      return std::string("a device");
    default:
      if (ec) return fmt::format("something that cannot be looked at ({})", ec.message());
      return std::string("something else");
  }
}

}  // namespace

Result<CertificateSettings> certificate_settings() {
  CertificateSettings settings;
  const struct {
    const char* variable;
    std::string* value;
    std::filesystem::file_type wanted;
    const char* kind;
  } entries[] = {
      {"SSL_CERT_FILE", &settings.file, std::filesystem::file_type::regular, "a regular file"},
      {"SSL_CERT_DIR", &settings.folder, std::filesystem::file_type::directory, "a folder"},
  };
  for (const auto& entry : entries) {
    const std::optional<std::string> value = env(entry.variable);
    if (!value || value->empty()) continue;
    if (auto what = other_than(platform::path_from_utf8(*value), entry.wanted)) {
      return fail(fmt::format("{} names {}, which is {}, not {}", entry.variable, text::escape_for_log(*value), *what,
                              entry.kind));
    }
    *entry.value = *value;
  }
  return settings;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = text::trim_header_space(value);
  if (value.size() < 6 || !text::ascii_iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = text::trim_header_space(value.substr(6));
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = text::parse_u64(value.substr(0, dash));
  auto last = text::parse_u64(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  auto total = value.substr(slash + 1);
  if (total != "*") {
    range.complete_length = text::parse_u64(total);
    if (!range.complete_length || *last >= *range.complete_length) return std::nullopt;
  }
  return range;
}

namespace {

// The low-speed rule over a backend's reader. Only the time spent waiting in
// read() counts, so a caller that is slow to read (a busy disk) is never
// taken for a slow server. Each window of waiting must bring its share of
// bytes; a window that does not ends the transfer, after the bytes of that
// last read are handed over, so the caller keeps everything that arrived.
class LowSpeedReader final : public BodyReader {
 public:
  LowSpeedReader(std::unique_ptr<BodyReader> inner, uint64_t floor, std::chrono::milliseconds window)
      : inner_(std::move(inner)), floor_(floor), window_(window) {}

  Result<size_t> read(std::span<std::byte> buffer) override {
    if (too_slow_) return fail(*too_slow_);
    const auto start = std::chrono::steady_clock::now();
    Result<size_t> n = inner_->read(buffer);
    if (!n || *n == 0 || floor_ == 0 || window_.count() <= 0) return n;
    waited_ += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    received_ += *n;
    if (waited_ >= window_) {
      const uint64_t needed = floor_ * static_cast<uint64_t>(waited_.count()) / 1000;
      if (received_ < needed) {
        too_slow_ = Error(fmt::format("transfer too slow: {} bytes in {} ms, less than {} bytes per second", received_,
                                      waited_.count(), floor_))
                        .with_kind(ErrorKind::too_slow);
      }
      waited_ = {};
      received_ = 0;
    }
    return n;
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  uint64_t floor_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds waited_{0};
  uint64_t received_ = 0;
  std::optional<Error> too_slow_;
};

// The client's rate limit over a body reader: each read asks for at most
// the limit's chunk (less after short reads), waits for that much budget
// first (watching the cancel flag), and gives back what did not arrive. It
// wraps the low-speed reader, so its waits never count as a slow server.
class RateLimitedReader final : public BodyReader {
 public:
  RateLimitedReader(std::unique_ptr<BodyReader> inner, std::shared_ptr<RateLimit> limit, CancelFlag cancel)
      : inner_(std::move(inner)), limit_(std::move(limit)), cancel_(std::move(cancel)) {}

  Result<size_t> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return inner_->read(buffer);
    const size_t want = std::min(buffer.size(), expected_);
    if (!wait(limit_->reserve(want))) {
      limit_->refund(want);
      return fail(Error("cancelled").with_kind(ErrorKind::cancelled));
    }
    Result<size_t> n = inner_->read(buffer.first(want));
    const size_t got = n ? std::min(*n, want) : 0;
    limit_->refund(want - got);
    // A reservation larger than what reads bring holds the other transfers
    // back until it is given back: ask for about what the last read brought,
    // growing again while reads come full.
    if (got == want) {
      expected_ = std::min(expected_ * 2, limit_->chunk());
    } else if (got > 0) {
      expected_ = std::max(got, min_expected);
    }
    return n;
  }

 private:
  // False when the cancel flag was set during the wait.
  bool wait(RateLimit::Clock::duration left) {
    constexpr auto slice = std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + left;
    for (;;) {
      if (cancel_.is_set()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, slice));
    }
  }

  static constexpr size_t min_expected = 1024;

  std::unique_ptr<BodyReader> inner_;
  std::shared_ptr<RateLimit> limit_;
  CancelFlag cancel_;
  size_t expected_ = limit_->chunk();  // what the next read reserves
};

}  // namespace

Error bad_status_error(std::string_view url, int status, std::string_view reason, std::string_view note) {
  std::string text = reason.empty() ? fmt::format("HTTP status {}", status)
                                    : fmt::format("HTTP status {} {}", status, text::escape_for_log(reason));
  text += note;
  return Error(fmt::format("bad status from {}", text::escape_for_log(url)), Error(std::move(text)))
      .with_kind(ErrorKind::bad_status, status);
}

Result<HttpBody> http_get(Client& client, std::string_view url, uint64_t offset, const CancelFlag& cancel,
                          const RequestOptions& options) {
  const std::string shown = text::escape_for_log(url);
  auto requesting = [&](Error cause) { return fail(std::move(cause).wrap(fmt::format("requesting {}", shown))); };

  // Without a scheme a library would guess one (and send a path to a host
  // named after its first segment); anything but http and https is refused.
  if (!text::is_absolute_http_url(url)) {
    return requesting(Error("only absolute http and https URLs are requested").with_kind(ErrorKind::refused_url));
  }
  if (cancel.is_set()) return requesting(Error("cancelled").with_kind(ErrorKind::cancelled));
  // Validators come from a stored answer; a line break in one would end the
  // header and start another.
  if (text::has_control_character(options.if_none_match) || text::has_control_character(options.if_modified_since))
    return requesting(Error("a validator of the stored copy holds a control character"));
  // The range goes out as a header line of its own.
  if (text::has_control_character(options.range)) return requesting(Error("the Range value holds a control character"));

  Request request;
  request.url = encode_request_target(url);
  request.offset = offset;
  request.options = options;
  // The proxy goes to the backend as its address and credentials apart, so
  // neither the backend nor its library ever holds the setting's text, in
  // which a password may stand unencoded and end up in their messages.
  if (auto setting = proxy_setting_for(url)) {
    auto parsed = parse_proxy(setting->value);
    if (!parsed) {
      return requesting(Error(fmt::format("the proxy variable {} is malformed (its value is not shown: it may hold "
                                          "a password)",
                                          setting->variable))
                            .with_kind(ErrorKind::proxy));
    }
    request.proxy = std::move(parsed->address);
    request.proxy_credentials = std::move(parsed->credentials);
  }
  request.https_only = text::is_https_url(url);
  request.cancel = cancel;
  const std::string proxy_shown = request.proxy.empty() ? std::string() : text::escape_for_log(request.proxy);

  Result<Response> response = client.send(request);
  if (!response) {
    if (proxy_shown.empty() || cancel.is_set()) return requesting(std::move(response.error()));
    return requesting(std::move(response.error()).wrap(fmt::format("through the proxy {}", proxy_shown)));
  }

  const int status = response->status;
  if (status >= 400 && status <= 599) {
    std::string note;
    if (status == 407) {
      note = fmt::format(", from the proxy {}", proxy_shown.empty() ? std::string("on the way") : proxy_shown);
    } else if (!proxy_shown.empty()) {
      note = fmt::format(", through the proxy {}", proxy_shown);
    }
    return fail(bad_status_error(url, status, response->reason, note));
  }

  // Unless gzip was asked for, the body must come as stored; a body
  // compressed anyway would be written to disk or parsed as it came. Only
  // gzip itself is decoded: nothing stacked, nothing else.
  bool decoded = false;
  if (response->content_encoding) {
    const std::string_view encoding = text::trim_header_space(*response->content_encoding);
    if (options.accept_gzip && (text::ascii_iequals(encoding, "gzip") || text::ascii_iequals(encoding, "x-gzip"))) {
      decoded = true;
    } else if (!encoding.empty() && !text::ascii_iequals(encoding, "identity")) {
      return requesting(Error(fmt::format("the body came with Content-Encoding {}, which was never asked for",
                                          text::escape_for_log(encoding)))
                            .with_kind(ErrorKind::malformed));
    }
  }

  HttpBody body;
  body.status = status;
  body.partial = status == 206;
  body.reason = std::move(response->reason);
  body.content_length = response->content_length;
  body.etag = std::move(response->etag).value_or("");
  body.last_modified = std::move(response->last_modified).value_or("");
  body.decoded = decoded;
  body.via_cache = response->cache_headers || !request.proxy.empty();
  if (body.partial && response->content_range) body.content_range = parse_content_range(*response->content_range);
  body.content_type = std::move(response->content_type);
  // The low-speed floor counts the bytes on the wire.
  body.reader = std::make_unique<LowSpeedReader>(std::move(response->reader), client.settings().low_speed_limit,
                                                 client.settings().low_speed_window);
  if (client.settings().rate_limit) {
    body.reader = std::make_unique<RateLimitedReader>(std::move(body.reader), client.settings().rate_limit, cancel);
  }
  // A 304 or 204 has no body to decode.
  if (decoded && status != 304 && status != 204) body.reader = gunzip_reader(std::move(body.reader));
  return body;
}

}  // namespace tervane::http
