// A loopback HTTP/1.1 file server for tests, with faults injected per path.
//
//   FaultServer server;                        // listens on 127.0.0.1:<free port>
//   server.serve("/a.bin", content);           // GET /a.bin -> 200, or 206 for "Range: bytes=N-"
//                                              // or "bytes=N-M"; several ranges -> multipart/byteranges
//   server.set_fault("/a.bin", Fault::truncate(1024));   // from now on: cut after 1024 bytes
//   server.set_fault("/a.bin", Fault::status(404), 1);   // only the next request gets a 404
//   http_get(client, server.url("/a.bin"), 0, cancel);
//   server.requests_for("/a.bin")              // what was asked: path, Range value, user agent
//   server.limit_connections(1)                // a second connection at once is closed unanswered
//
// The server also answers as a forward proxy would: a request whose target is
// an absolute URL ("GET http://any.host/a.bin") is served from the target's
// path, and the target is recorded as sent; a CONNECT gets the answer of the
// path "host:port" (404 unless a fault is set for it).
//
// Every response closes its connection. Unknown paths answer 404; a Range start
// at or past the end answers 416. A file's answer carries an ETag and a
// Last-Modified that follow from its content; a request whose If-None-Match
// (or, without one, If-Modified-Since) names them gets 304 Not Modified. Faults shape the answer to a file path: some
// (status, redirect, no_response) need no file behind the path. Waits inside a
// fault (stalls, trickles) end early when the server is destroyed, and the
// destructor joins every thread, so a test never hangs on a stalled connection.
// The server is in-process and thread-safe: faults may be changed while a
// request is being served (the change applies to the next request).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace tervane::test {

struct Fault {
  enum class Kind {
    none,
    ignore_range,         // 200 with the whole file even when a Range was asked
    truncate,             // Content-Length of the full answer, close after `bytes` body bytes
    reset,                // like truncate, but the connection is reset (RST) instead of closed
    short_chunked,        // chunked answer that ends cleanly after `bytes` body bytes
    cut_chunked,          // chunked answer closed after `bytes` body bytes, without its last chunk
    stall_body,           // headers and `bytes` body bytes, then nothing for `delay`, then the rest
    no_response,          // read the request, send nothing for `delay`, then close
    redirect,             // `status` (3xx) with Location `location`
    status,               // a fixed status with a short text body
    oversized,            // the answer followed by `bytes` extra bytes, all announced in Content-Length
    endless,              // chunked: the answer, then filler bytes until the client leaves
    wrong_content_range,  // a ranged request gets 206 for the range starting `shift` bytes off
    trickle,              // `bytes` body bytes every `delay`
    first_range_only,     // a request for several ranges gets the first one alone, as a plain 206
    wrong_part_range,     // in a multipart answer, part `bytes` (from 0) names and carries the
                          // range `shift` bytes off
    proxy_auth,           // 407 with a Basic challenge unless Proxy-Authorization carries
                          // `credentials`; then the file as usual
    not_modified,         // 304 Not Modified, whatever the request named
    content_encoding,     // the file as usual, with "Content-Encoding: {encoding}" (the file
                          // holds the encoded bytes)
    stale_cache,          // a cache holding an older copy: `stale` as a 200 with Age and Via
                          // headers, unless the request says "Cache-Control: no-cache"; then
                          // the file as usual
  };

  Kind kind = Kind::none;
  uint64_t bytes = 0;
  std::chrono::milliseconds delay{0};
  std::string location;  // a path ("/x", made absolute on this server) or a full URL
  int code = 0;
  int64_t shift = 0;
  std::string credentials;  // "user:password", for proxy_auth
  std::string encoding;     // for content_encoding
  std::string stale;        // the older copy, for stale_cache

  static Fault ignore_range() { return with(Kind::ignore_range); }
  static Fault truncate(uint64_t after) { return with(Kind::truncate, after); }
  static Fault reset(uint64_t after) { return with(Kind::reset, after); }
  static Fault short_chunked(uint64_t after) { return with(Kind::short_chunked, after); }
  static Fault cut_chunked(uint64_t after) { return with(Kind::cut_chunked, after); }
  static Fault stall_body(std::chrono::milliseconds delay, uint64_t after = 0) {
    return with(Kind::stall_body, after, delay);
  }
  static Fault no_response(std::chrono::milliseconds delay) { return with(Kind::no_response, 0, delay); }
  static Fault redirect(std::string location, int code = 302) {
    Fault f = with(Kind::redirect);
    f.location = std::move(location);
    f.code = code;
    return f;
  }
  static Fault status(int code) {
    Fault f = with(Kind::status);
    f.code = code;
    return f;
  }
  static Fault oversized(uint64_t extra) { return with(Kind::oversized, extra); }
  static Fault endless() { return with(Kind::endless); }
  static Fault wrong_content_range(int64_t shift) {
    Fault f = with(Kind::wrong_content_range);
    f.shift = shift;
    return f;
  }
  static Fault proxy_auth(std::string credentials) {
    Fault f = with(Kind::proxy_auth);
    f.credentials = std::move(credentials);
    return f;
  }
  static Fault not_modified() { return with(Kind::not_modified); }
  static Fault content_encoding(std::string encoding) {
    Fault f = with(Kind::content_encoding);
    f.encoding = std::move(encoding);
    return f;
  }
  static Fault first_range_only() { return with(Kind::first_range_only); }
  static Fault wrong_part_range(uint64_t part, int64_t shift) {
    Fault f = with(Kind::wrong_part_range, part);
    f.shift = shift;
    return f;
  }
  static Fault stale_cache(std::string stale) {
    Fault f = with(Kind::stale_cache);
    f.stale = std::move(stale);
    return f;
  }
  static Fault trickle(uint64_t bytes, std::chrono::milliseconds interval) {
    return with(Kind::trickle, bytes, interval);
  }

 private:
  static Fault with(Kind kind, uint64_t bytes = 0, std::chrono::milliseconds delay = {}) {
    Fault f;
    f.kind = kind;
    f.bytes = bytes;
    f.delay = delay;
    return f;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;                                          // the request target as sent
  std::string range;                                         // the Range header's value; "" when absent
  std::string user_agent;                                    // "" when absent
  std::vector<std::pair<std::string, std::string>> headers;  // every header, in order

  // The value of the first header named `name` (any case); "" when absent.
  std::string header(std::string_view name) const;
};

class FaultServer {
 public:
  FaultServer();  // throws std::runtime_error when the socket cannot be set up
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Serves `content` at `path` (replacing an earlier file; its fault stays).
  void serve(std::string path, std::string content);
  // Applies `fault` to the next `times` requests of `path` (-1: until changed).
  void set_fault(std::string path, Fault fault, int times = -1);
  void clear_fault(std::string_view path);

  // At most `n` connections are served at once: a further one is closed as
  // soon as it is accepted, unanswered (0: no limit, the default).
  void limit_connections(size_t n);
  // The most connections served at once so far, and how many were closed
  // unanswered by the limit.
  size_t most_connections() const;
  size_t refused_connections() const;

  // Requests received so far, in arrival order (recorded before answering).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  void clear_requests();

 private:
  struct FaultEntry {
    Fault fault;
    int remaining = -1;
  };
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop();
  void handle(UniqueFd fd);
  // Answers one request; true when the connection is to be reset, not closed.
  bool respond(int fd, const RecordedRequest& request);
  // Sleeps for `d`, or less when the server is stopping; false when stopping.
  bool pause_for(std::chrono::milliseconds d);
  bool send_all(int fd, std::string_view data);

  LoopbackSocket listener_;
  WakePipe wake_;  // signalled once the server stops: wakes every poll
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;
  std::map<std::string, FaultEntry, std::less<>> faults_;
  std::vector<RecordedRequest> requests_;
  std::list<Connection> connections_;
  size_t connection_limit_ = 0;
  size_t open_connections_ = 0;
  size_t most_connections_ = 0;
  size_t refused_connections_ = 0;

  std::thread acceptor_;
};

}  // namespace tervane::test
