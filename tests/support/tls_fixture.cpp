/*
 * Makes a throwaway certificate, then runs an httplib TLS server on its own thread, answering GET
 * requests from two maps in memory. The constructor binds the port before it starts the thread, so
 * url() is right as soon as it returns. Content may be added while the server runs, since the
 * mutex guards both maps against the handler. The destructor joins the thread before the members
 * it uses go away.
 */
#include "support/tls_fixture.hpp"

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace tervane::test {

void make_localhost_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // An EC key is made in milliseconds; the name check needs the subjectAltName.
  const std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '{}' -out '{}' >/dev/null 2>&1",
      key.string(), cert.string());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot create a test certificate with openssl");
}

TlsServer::TlsServer() {
  cert_ = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  make_localhost_certificate(cert_, key);
  // A folder of its own keeps the private key out; rehash adds the hash-named link by which
  // OpenSSL finds a certificate in a folder.
  cert_dir_ = dir_ / "certs";
  std::filesystem::create_directory(cert_dir_);
  std::filesystem::copy_file(cert_, cert_dir_ / "test.pem");
  const std::string rehash = fmt::format("openssl rehash '{}' >/dev/null 2>&1", cert_dir_.string());
  if (std::system(rehash.c_str()) != 0) throw std::runtime_error("cannot hash the test certificate folder");

  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate");
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Redirects are looked up first, so a path in both maps answers 302.
    if (auto to = redirects_.find(req.path); to != redirects_.end()) {
      res.set_redirect(to->second, 302);
      return;
    }
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("404 Not Found\n", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the TLS test server");
  // ended_ lets the wait below finish even if listening fails and the server never counts as
  // running.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
  // stop() is a no-op until the loop runs: wait for it so the destructor cannot hang.
  while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  server_->stop();
  thread_.join();
}

std::string TlsServer::url(std::string_view path) const { return fmt::format("https://localhost:{}{}", port_, path); }

void TlsServer::serve(std::string path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::move(content);
}

void TlsServer::redirect(std::string path, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[std::move(path)] = std::move(location);
}

}  // namespace tervane::test
