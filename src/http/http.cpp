// The parts of HTTP access that do not depend on the HTTP library: which URLs
// are requested and how their targets are written, which proxy is used, how a
// response is classified, and the error texts. The backend (http_curl.cpp or
// http_winhttp.cpp) only moves bytes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "build_info.hpp"
#include "base/text.hpp"
#include "http/http.hpp"

namespace tervane::http {

ClientSettings default_settings() {
  ClientSettings settings;
  settings.user_agent = build::user_agent;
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

std::optional<std::string> proxy_for(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  const std::string scheme = text::ascii_lower(parts->scheme);
  const std::string host = text::ascii_lower(host_of(parts->authority));

  std::optional<std::string> proxy;
  // Only the lower-case name for http: a CGI program sees a request's "Proxy:"
  // header as HTTP_PROXY.
  if (scheme == "http") {
    proxy = env("http_proxy");
  } else if (scheme == "https") {
    proxy = env("https_proxy");
    if (!proxy) proxy = env("HTTPS_PROXY");
  }
  if (!proxy) proxy = env("all_proxy");
  if (!proxy) proxy = env("ALL_PROXY");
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
  return std::string(text::trim_header_space(*proxy));
}

std::string display_proxy(std::string_view proxy) {
  const size_t colon = proxy.find("://");
  const size_t start = colon == std::string_view::npos ? 0 : colon + 3;
  const std::string_view rest = proxy.substr(start);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return text::escape_for_log(proxy);
  return text::escape_for_log(std::string(proxy.substr(0, start)) + std::string(rest.substr(at + 1)));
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
  const size_t colon = proxy.find("://");
  const std::string_view rest = colon == std::string_view::npos ? proxy : proxy.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t separator = userinfo.find(':');
  ProxyCredentials credentials;
  credentials.user = percent_decode(userinfo.substr(0, separator));
  if (separator != std::string_view::npos) credentials.password = percent_decode(userinfo.substr(separator + 1));
  if (userinfo.empty()) return std::nullopt;
  return credentials;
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

Result<HttpBody> http_get(Client& client, std::string_view url, uint64_t offset, const CancelFlag& cancel,
                          const RequestOptions& options) {
  const std::string shown = text::escape_for_log(url);
  auto requesting = [&](Error cause) { return fail(std::move(cause).wrap(fmt::format("requesting {}", shown))); };

  // Without a scheme a library would guess one (and send a path to a host
  // named after its first segment); anything but http and https is refused.
  if (!text::is_absolute_http_url(url)) return requesting(Error("only absolute http and https URLs are requested"));
  if (cancel.is_set()) return requesting(Error("cancelled"));
  // Validators come from a stored answer; a line break in one would end the
  // header and start another.
  if (text::has_control_character(options.if_none_match) || text::has_control_character(options.if_modified_since))
    return requesting(Error("a validator of the stored copy holds a control character"));

  Request request;
  request.url = encode_request_target(url);
  request.offset = offset;
  request.options = options;
  request.proxy = proxy_for(url).value_or("");
  request.https_only = text::is_https_url(url);
  request.cancel = cancel;
  const std::string proxy_shown = request.proxy.empty() ? std::string() : display_proxy(request.proxy);

  Result<Response> response = client.send(request);
  if (!response) {
    if (proxy_shown.empty() || cancel.is_set()) return requesting(std::move(response.error()));
    return requesting(std::move(response.error()).wrap(fmt::format("through the proxy {}", proxy_shown)));
  }

  const int status = response->status;
  if (status >= 400 && status <= 599) {
    std::string text = response->reason.empty()
                           ? fmt::format("HTTP status {}", status)
                           : fmt::format("HTTP status {} {}", status, text::escape_for_log(response->reason));
    if (status == 407) {
      text += fmt::format(", from the proxy {}", proxy_shown.empty() ? std::string("on the way") : proxy_shown);
    } else if (!proxy_shown.empty()) {
      text += fmt::format(", through the proxy {}", proxy_shown);
    }
    return fail(Error(fmt::format("bad status from {}", shown), Error(std::move(text))));
  }

  // "Not modified" means "your copy is still current": without a copy named
  // in the request there is nothing it could refer to, and its empty body
  // must not pass for the content.
  if (status == 304 && !options.conditional()) {
    return requesting(Error("the server answered 304 Not Modified to a request that named no stored copy"));
  }

  // Unless gzip was asked for and the backend decodes it, the body must come
  // as stored; a body compressed anyway would be written to disk or parsed
  // as it came. Only gzip itself is decoded: nothing stacked, nothing else.
  bool decoded = false;
  if (response->content_encoding) {
    const std::string_view encoding = text::trim_header_space(*response->content_encoding);
    if (response->decodes_gzip && (text::ascii_iequals(encoding, "gzip") || text::ascii_iequals(encoding, "x-gzip"))) {
      decoded = true;
    } else if (!encoding.empty() && !text::ascii_iequals(encoding, "identity")) {
      return requesting(Error(fmt::format("the body came with Content-Encoding {}, which was never asked for",
                                          text::escape_for_log(encoding))));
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
  if (body.partial && response->content_range) body.content_range = parse_content_range(*response->content_range);
  body.reader = std::move(response->reader);
  return body;
}

}  // namespace tervane::http
