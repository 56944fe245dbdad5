// A real nginx serving a folder over plain HTTP on a loopback port chosen at
// start, as a child process of the test in a private temporary prefix.
// Throws std::runtime_error when it cannot be started: a test that cannot set
// up its server fails, it does not skip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane::test {

// A free TCP port on 127.0.0.1 at the moment of the call (bound to port 0 and
// released again; a server started right after usually gets it).
uint16_t free_loopback_port();

// nginx (/usr/sbin/nginx, or $TERVANE_NGINX) serving `root` on 127.0.0.1.
// One process (no master, no daemon), configuration, pid file, logs and temp
// folders inside a private temporary prefix. `location_directives` are placed
// inside `location / { ... }` (for example "limit_rate 2m;").
// The access log has one line per request:
//   METHOD URI STATUS BODY_BYTES "RANGE"
// for example: GET /client/system/drellik.exe 206 1048576 "bytes=1048576-"
// How an HTTPS nginx serves: TLS with a certificate for "localhost" made for
// the test (certificate()), HTTP/2 offered by ALPN unless `http2` is false,
// and `server_directives` inside `server { ... }` (for example
// "http2_max_concurrent_streams 1;"). Its access log lines end in
//   PROTOCOL CONNECTION
// for example: GET /a.bin 200 4096 "" HTTP/2.0 1
struct NginxHttps {
  bool http2 = true;
  std::string server_directives;
};

class Nginx {
 public:
  explicit Nginx(std::filesystem::path root, std::string location_directives = {});
  Nginx(std::filesystem::path root, NginxHttps https, std::string location_directives = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" followed by `path` (without a leading slash);
  // "https://localhost:PORT/" for an HTTPS nginx.
  std::string url(std::string_view path = {}) const;
  // The certificate (PEM) a client of an HTTPS nginx must trust.
  std::filesystem::path certificate() const { return prefix_ / "cert.pem"; }
  // The access log as written so far (nginx writes each line as a request ends).
  std::string access_log() const;
  std::string error_log() const;

 private:
  void start();
  bool try_start(uint16_t port);

  TempDir prefix_;
  std::filesystem::path root_;
  std::string location_directives_;
  std::optional<NginxHttps> https_;
  uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace tervane::test
