// The launcher's one HTTP operation: a GET with an optional open-ended Range
// header, returning a pull-style body reader. The implementation (libcurl on
// Linux, WinHTTP on Windows) lives in its own file; no library type appears
// here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tervane::http {

struct ClientSettings {
  std::string user_agent;                       // sent on every request
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds response_timeout{30'000};  // request sent -> status line and headers
  std::chrono::milliseconds read_timeout{30'000};      // any single body read that delivers nothing
  long max_redirects = 10;
};

// The settings of a patch run: the build's user agent, 30 s limits, 10 redirects.
ClientSettings default_settings();

// A blocking reader of one response body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the body. Blocks until
  // at least one byte arrives, the body ends, or the read time-out passes.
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
  long status = 0;                            // the final status after redirects
  std::string reason;                         // its reason phrase; "" when the status line has none
  std::optional<uint64_t> content_length;     // this body's length, when the server announced one
  std::optional<ContentRange> content_range;  // a 206's Content-Range, when present and well-formed
};

// One client per patch run. Proxy settings come from the standard environment
// variables; TLS certificates are verified (SSL_CERT_FILE and SSL_CERT_DIR, when
// set as the client is made, name the trusted certificates); only http and
// https are spoken, also across redirects. A client and the readers it returned
// are used from one thread at a time (the run's worker); a reader may outlive
// its client.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the GET and waits for the final response's status line and headers.
  // The error is the client's own (no URL context); any status is a response.
  virtual Result<HttpBody> get(std::string_view url, uint64_t offset) = 0;
};

Result<std::unique_ptr<Client>> make_client(const ClientSettings& settings);

// GET `url`; with offset > 0 the request carries "Range: bytes={offset}-".
// Errors: "requesting {url}" wrapping the client's error when no response came;
// "bad status from {url}" wrapping an error naming the status for 400-599.
Result<HttpBody> http_get(Client& client, std::string_view url, uint64_t offset);

}  // namespace tervane::http
