/*
 * Writes an nginx configuration into a private prefix, starts nginx on a probed port and waits
 * until it really serves. The constructors go through start(), which repeats try_start() with a
 * new port when the last one was taken in between; other failures throw. The configuration, pid
 * file, logs and any certificate share the prefix, and the log readers simply read the files
 * there.
 */
#include "support/nginx.hpp"

#include "support/loopback.hpp"
#include "support/tls_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tervane::test {

using namespace std::chrono_literals;

uint16_t free_loopback_port() {
  // Bound for a moment to learn a free port, then released for nginx.
  return LoopbackSocket::refusing().port();
}

// ---------------------------------------------------------------- Nginx

Nginx::Nginx(std::filesystem::path root, std::string location_directives)
    : root_(std::filesystem::absolute(std::move(root))), location_directives_(std::move(location_directives)) {
  start();
}

Nginx::Nginx(std::filesystem::path root, NginxHttps https, std::string location_directives)
    : root_(std::filesystem::absolute(std::move(root))),
      location_directives_(std::move(location_directives)),
      https_(std::move(https)) {
  // The certificate and key must exist before start(), because the configuration names them and
  // nginx loads them as it starts.
  make_localhost_certificate(prefix_ / "cert.pem", prefix_ / "key.pem");
  start();
}

void Nginx::start() {
  // Another program may take the port between our probe and nginx's bind;
  // nginx then exits and we try another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // False means only that the port was taken; any other failure leaves the loop as an exception
    // from try_start().
    if (try_start(free_loopback_port())) return;
  }
  throw std::runtime_error("nginx did not start; its error log:\n" + error_log());
}

Nginx::~Nginx() {
  // SIGTERM is nginx's fast shutdown: open (possibly rate-limited) transfers
  // are dropped instead of being waited for.
  if (process_) {
    process_->signal(SIGTERM);
    (void)process_->wait(10s);  // the Process destructor kills what is left
  }
}

bool Nginx::try_start(uint16_t port) {
  const auto& dir = prefix_.path();
  std::error_code ec;
  // A pid file left by an earlier attempt must not be mistaken for this child's. The error code
  // absorbs the usual case that there is none.
  std::filesystem::remove(dir / "nginx.pid", ec);
  std::string listen = fmt::format("listen 127.0.0.1:{};", port);
  std::string log_format = R"('$request_method $uri $status $body_bytes_sent "$http_range"')";
  std::string server_extra;
  if (https_) {
    listen = fmt::format("listen 127.0.0.1:{} ssl{};\n    ssl_certificate \"{}\";\n    ssl_certificate_key \"{}\";",
                         port, https_->http2 ? " http2" : "", (dir / "cert.pem").string(), (dir / "key.pem").string());
    log_format = R"('$request_method $uri $status $body_bytes_sent "$http_range" $server_protocol $connection')";
    server_extra = https_->server_directives;
  }
  // Doubled braces are fmt's escape for a single one: "events {{" comes out as "events {".
  // Inserted values are not parsed again, so directives passed by a test may contain plain braces.
  std::string conf = fmt::format(
      R"(daemon off;
master_process off;
pid "{dir}/nginx.pid";
error_log "{dir}/error.log" info;
events {{ worker_connections 256; }}
http {{
  log_format tervane_test {log_format};
  access_log "{dir}/access.log" tervane_test;
  client_body_temp_path "{dir}/body";
  proxy_temp_path "{dir}/proxy";
  fastcgi_temp_path "{dir}/fastcgi";
  uwsgi_temp_path "{dir}/uwsgi";
  scgi_temp_path "{dir}/scgi";
  types {{ application/json json; }}
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 30s;
  server {{
    {listen}
    root "{root}";
    {server_extra}
    location / {{
      {extra}
    }}
  }}
}}
)",
      fmt::arg("dir", dir.string()), fmt::arg("port", port), fmt::arg("root", root_.string()),
      fmt::arg("extra", location_directives_), fmt::arg("listen", listen), fmt::arg("log_format", log_format),
      fmt::arg("server_extra", server_extra));
  write_file(dir / "nginx.conf", conf);

  // A variable that is set but empty counts as unset.
  const char* binary = std::getenv("TERVANE_NGINX");
  const std::filesystem::path program = binary != nullptr && *binary != '\0' ? binary : "/usr/sbin/nginx";
  // The -e option names the error log on the command line, so that errors from before the
  // configuration is read land in the same file.
  process_.emplace(program, std::vector<std::string>{"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                                     (dir / "error.log").string()});

  // Ready when the pid file names our child (nginx writes it after binding
  // its sockets, so the port is ours) and a connection is accepted.
  const std::string want_pid = std::to_string(process_->pid());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // This wait is both the pause between probes and the check for an early end: a value means
    // that nginx has exited and its output is complete.
    if (auto status = process_->wait(20ms)) {
      // The captured output belongs to the Process, so it is copied before the reset.
      std::string log = read_file(dir / "error.log") + process_->err();
      process_.reset();
      if (log.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error(fmt::format("nginx ended ({}) before serving; its output:\n{}", describe(*status), log));
    }
    std::string pid = read_file(dir / "nginx.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
    // The pid is compared first, since a connection alone could be accepted by another program
    // that took the port. The line end was stripped above, so "1234\n" matches "1234".
    if (pid == want_pid && accepts_connections(port)) {
      port_ = port;
      return true;
    }
  }
  // Destroying the Process kills and reaps the child that never became ready.
  process_.reset();
  throw std::runtime_error("nginx did not accept connections within 30 s; its error log:\n" + error_log());
}

std::string Nginx::url(std::string_view path) const {
  if (https_) return fmt::format("https://localhost:{}/{}", port_, path);
  return fmt::format("http://127.0.0.1:{}/{}", port_, path);
}

std::string Nginx::access_log() const { return read_file(prefix_ / "access.log"); }

std::string Nginx::error_log() const { return read_file(prefix_ / "error.log"); }

}  // namespace tervane::test
