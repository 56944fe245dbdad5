// The launcher's one HTTP operation: a GET with an optional open-ended Range
// header, returning a pull-style body reader that also watches the run's
// cancel flag.
//
//   Settings ......... ClientSettings, default_settings
//   The operation .... http_get, RequestOptions, HttpBody, BodyReader
//   Backend seam ..... Client, Request, Response, make_client
//   Shared rules ..... encode_request_target, proxy_for, proxy_setting_for, parse_proxy,
//                      display_proxy, proxy_credentials, parse_content_range
//
// http.cpp holds everything that does not depend on the HTTP library: the URL
// checks, the request target's encoding, the choice of proxy, the status and
// encoding rules and the error texts; gzip.cpp decodes gzip bodies. A backend
// file (libcurl on Linux, WinHTTP on Windows) implements Client and
// make_client and holds only library code; no library type appears here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/cancel.hpp"
#include "http/rate_limit.hpp"

namespace tervane::http {

class Client;

struct ClientSettings {
  std::string user_agent;  // sent on every request
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds response_timeout{30'000};  // request sent -> status line and headers
  std::chrono::milliseconds read_timeout{30'000};      // any single body read that delivers nothing
  int max_redirects = 10;
  // A body that brings fewer than low_speed_limit bytes per second, over any
  // low_speed_window of waiting for it, fails with "transfer too slow": a
  // server that drips a byte now and then never holds a run for ever.
  uint64_t low_speed_limit = 100;
  std::chrono::milliseconds low_speed_window{60'000};
  // Connections to one host kept at once (in use and idle, for reuse).
  int max_connections_per_host = 16;
  // The limit every body read through the client draws from, shared by all
  // its requests (and by the copies of these settings); none when null.
  std::shared_ptr<RateLimit> rate_limit = {};
};

// The settings of a patch run: the build's user agent, 30 s limits, 10
// redirects, the build's connections per host.
ClientSettings default_settings();

// What one request asks beyond the GET itself.
struct RequestOptions {
  // "Cache-Control: no-cache" and "Pragma: no-cache": a cache on the way must
  // check with the server instead of handing out a stored copy.
  bool revalidate = false;
  // The validators of a copy the caller already holds, sent as If-None-Match
  // and If-Modified-Since ("" sends nothing). The server may then answer 304
  // Not Modified, with no body: the caller's copy is still current.
  std::string if_none_match = {};
  std::string if_modified_since = {};
  // Asks for a gzip-compressed body ("Accept-Encoding: gzip"), which
  // http_get decodes as it is read (gzip.hpp): the reader returns the decoded
  // bytes. Only the manifest asks.
  bool accept_gzip = false;

  bool conditional() const { return !if_none_match.empty() || !if_modified_since.empty(); }
  // An explicit Range header value, such as "bytes=0-99" or
  // "bytes=0-99,200-299"; when set it replaces the open-ended range of the
  // offset. See http_get_ranges for the answer's checks.
  std::string range{};
  // The body's length as the caller expects it; 0 when it does not know. A
  // backend may choose the connection by it (libcurl: a large body goes
  // over HTTP/1.1, see http_curl.cpp).
  uint64_t expected_length = 0;
};

// A blocking reader of one response body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the body. Blocks until
  // at least one byte arrives, the body ends, the read time-out passes, or the
  // request's cancel flag is set (then the error is "cancelled", within about
  // a second of the flag being set). Readers from http_get also fail with
  // "transfer too slow" below the client's low-speed floor, after handing
  // over every byte that did arrive, and keep to the client's rate limit:
  // they read at most its chunk() at once, after waiting for that much of
  // its budget (the wait is not counted against the low-speed floor).
  virtual Result<size_t> read(std::span<std::byte> buffer) = 0;
};

// The "bytes FIRST-LAST/TOTAL" of a Content-Range answer.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> complete_length;  // nullopt for "*"
};

struct HttpBody {
  std::unique_ptr<BodyReader> reader;
  bool partial = false;                       // the status was 206
  int status = 0;                             // the final status after redirects
  std::string reason;                         // its reason phrase, as sent; "" when the status line has none
  std::optional<uint64_t> content_length;     // this body's length, when the server announced one
  std::optional<ContentRange> content_range;  // a 206's Content-Range, when present and well-formed
  std::string etag;                           // the ETag header as sent; "" when absent
  std::string last_modified;                  // the Last-Modified header as sent; "" when absent
  // The body came compressed and the reader decodes it: content_length counts
  // the bytes on the wire, not the ones read.
  bool decoded = false;
  std::optional<std::string> content_type;  // the raw Content-Type value, when present
  // The body may be a cache's copy: the answer carried an Age or a Via
  // header, or came through a proxy.
  bool via_cache = false;
};

// GET `url`; with offset > 0 the request carries "Range: bytes={offset}-".
// Only absolute http and https URLs are requested; bytes of the request target
// outside visible ASCII are percent-encoded, everything else goes out as
// written. A request that starts on https follows redirects to https only.
// The proxy comes from the standard environment variables (proxy_for).
// Errors (URLs and server texts in them escaped for logs):
//   "requesting {url}" wrapping the reason when no usable response came (a
//     URL that is not absolute http or https, a failed connection, time-outs,
//     a redirect away from https, a body encoded in a way never asked for,
//     validators with control characters, "cancelled" when the flag was set
//     while waiting);
//   "bad status from {url}" wrapping "HTTP status {code} {reason}" for 400-599.
// What happened is the error's kind() (ErrorKind) and, for a bad status,
// http_status(); the errors of the body reader carry a kind as well
// (cancelled, timed_out, too_slow, unanswered for a dropped connection).
// Callers decide on those, never on the text.
// When a proxy was used, the error names it (without user name and password):
// "through the proxy {proxy}" as a context of a failed request or after a bad
// status, "from the proxy {proxy}" after a 407. A proxy variable that cannot
// be read is "the proxy variable {name} is malformed", without its value: no
// message ever holds a proxy password.
Result<HttpBody> http_get(Client& client, std::string_view url, uint64_t offset, const CancelFlag& cancel,
                          const RequestOptions& options = {});

// The error of an answer whose status the caller cannot use: "bad status
// from {url}" wrapping "HTTP status {status} {reason}{note}", of kind
// bad_status with that status. http_get's own for 400-599; callers use it
// for statuses they refuse themselves.
Error bad_status_error(std::string_view url, int status, std::string_view reason, std::string_view note = {});

// --- the backend seam ---

// The user name and password for a proxy (see proxy_credentials).
struct ProxyCredentials {
  std::string user;
  std::string password;  // "" when only a user is named
};

// One request as http_get hands it to the backend. The backend sends
// "Accept-Encoding: gzip" for options.accept_gzip and never decodes a body:
// its reader returns the bytes as they came.
struct Request {
  std::string url;      // absolute http(s); request target already encoded
  uint64_t offset = 0;  // > 0: send "Range: bytes={offset}-" (unless options.range is set)
  RequestOptions options;
  std::string proxy;                                  // the proxy to connect through, "scheme://host:port" without user
                                                      // information; "" for a direct connection
  std::optional<ProxyCredentials> proxy_credentials;  // what to authenticate to the proxy with
  bool https_only = false;                            // redirects may lead only to https URLs
  CancelFlag cancel;                                  // every wait ends with "cancelled" soon after it is set
};

// The final response's head (after redirects) and its body.
struct Response {
  std::unique_ptr<BodyReader> reader;
  int status = 0;
  std::string reason;
  std::optional<uint64_t> content_length;
  std::optional<std::string> content_range;     // the raw header value
  std::optional<std::string> content_encoding;  // the raw header value
  std::optional<std::string> etag;              // the raw header values
  std::optional<std::string> last_modified;
  std::optional<std::string> content_type;  // the raw header value
  bool cache_headers = false;               // an Age or a Via header came with it
};

// One client per patch run. TLS certificates are verified (libcurl:
// SSL_CERT_FILE and SSL_CERT_DIR, when set as the client is made, name the
// trusted certificates; WinHTTP: the system's certificate store); only http and https are spoken, also across
// redirects. send() may be called from several threads at once (the transfers of a run); each reader it returned is
// used from one thread at a time, and may outlive its client. Connections are kept alive and reused by later requests
// from any thread, up to max_connections_per_host per host; over HTTP/2 one connection carries many requests at once.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the GET and waits for the final response's status line and headers.
  // The error is the backend's own (no URL context), with its kind; any
  // status is a response.
  virtual Result<Response> send(const Request& request) = 0;
  // The settings the client was made with.
  virtual const ClientSettings& settings() const = 0;
  // Requests worth having in flight at once: one per connection a host
  // allows, or as many as one connection carries as streams once a server
  // has answered over HTTP/2.
  virtual size_t parallel_requests() const {
    return static_cast<size_t>(std::max(settings().max_connections_per_host, 1));
  }
};

// Made by the backend. Fails before any request when the trusted
// certificates the environment names cannot be used (certificate_settings).
Result<std::unique_ptr<Client>> make_client(const ClientSettings& settings);

// The trusted certificates an operator (or a test) named the usual way for a
// backend that reads them (libcurl): SSL_CERT_FILE, a file of certificates,
// and SSL_CERT_DIR, a folder of hashed ones; "" when unset or empty. A path
// that leads (links followed) to anything but a regular file, or a folder,
// respectively is refused with the variable and the path: "SSL_CERT_FILE
// names {path}, which is {what}, not a regular file" (a FIFO would hang the
// first request, which no cancel reaches). Looked at when a client is made.
struct CertificateSettings {
  std::string file;
  std::string folder;
};
Result<CertificateSettings> certificate_settings();

// --- rules shared by the backends, exposed for tests ---

// `url` with every byte of its request target (what follows the host and
// port) that lies outside visible ASCII (0x21-0x7E: controls, space, DEL and
// every byte >= 0x80) written as %XX in upper-case hex. '%' and all other
// ASCII stay as they are, so targets that are already encoded keep their form.
std::string encode_request_target(std::string_view url);

// The proxy for `url` from the environment, the way command-line HTTP tools
// read it: "http_proxy" for http URLs (lower case only), "https_proxy" or
// "HTTPS_PROXY" for https ones, else "all_proxy" or "ALL_PROXY"; nothing when
// "no_proxy"/"NO_PROXY" lists the host ("*", a host name or a domain suffix,
// an IP address or an IPv4 CIDR block; ports are ignored).
std::optional<std::string> proxy_for(std::string_view url);

// proxy_for with the name of the variable the proxy came from.
struct ProxySource {
  std::string variable;  // "http_proxy", "HTTPS_PROXY", ...
  std::string value;     // trimmed; may hold a password: never for messages
};
std::optional<ProxySource> proxy_setting_for(std::string_view url);

// A proxy as it may appear in a message: without the user name and password.
// The user information reaches up to the last "@" (a password may hold "@",
// "/", "#", spaces and stray "%" without percent-encoding), so nothing of it
// is shown whatever the setting holds.
std::string display_proxy(std::string_view proxy);

// The user name and password of a proxy setting ("http://user:pass@host:port"
// or "user:pass@host:port"), percent-decoded as in any URL, for the backend
// to hand to the proxy (Basic authentication, as the command-line HTTP tools
// send it); nullopt when the setting has no user information. Never for
// messages.
std::optional<ProxyCredentials> proxy_credentials(std::string_view proxy);

// A proxy setting split into what a backend needs: the address to connect to
// ("scheme://host:port", "http" when no scheme is written, a trailing "/"
// dropped), which is also what messages show, and the credentials. nullopt
// when the setting is not a proxy address: no host, a port that is not a
// number from 1 to 65535, a path, or characters no host name has.
struct ParsedProxy {
  std::string address;
  std::optional<ProxyCredentials> credentials;
};
std::optional<ParsedProxy> parse_proxy(std::string_view proxy);

// Parses "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*"; nullopt when malformed.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace tervane::http
