// An HTTPS file server on loopback with a self-signed certificate made for the
// test (by the openssl command-line tool) into a temporary folder.
//
//   TlsServer server;                       // certificate for DNS:localhost only
//   server.serve("/m.json", "{}");          // Range requests are honoured
//   setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);   // trust it
//   http_get(client, server.url("/m.json"), 0, cancel);          // https://localhost:{port}/m.json
//
// The server keeps connections alive between requests.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace httplib {
class SSLServer;
}

namespace tervane::test {

// Makes a self-signed certificate for "localhost" (an EC key, valid two
// days) with the openssl tool: `cert` and `key` in PEM. Throws
// std::runtime_error when openssl fails.
void make_localhost_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

class TlsServer {
 public:
  TlsServer();  // throws std::runtime_error when the certificate or the server cannot be made
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:{port}{path}"
  std::string url(std::string_view path) const;
  // The certificate (PEM) a client must trust.
  const std::filesystem::path& certificate() const { return cert_; }
  // A folder holding only that certificate under its hash name (for SSL_CERT_DIR).
  const std::filesystem::path& certificate_dir() const { return cert_dir_; }

  void serve(std::string path, std::string content);
  // GET `path` answers 302 with Location `location` (taken as written).
  void redirect(std::string path, std::string location);

 private:
  TempDir dir_;
  std::filesystem::path cert_;
  std::filesystem::path cert_dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, std::string, std::less<>> redirects_;
};

}  // namespace tervane::test
