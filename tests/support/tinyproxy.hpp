// A real forward proxy for tests: tinyproxy on a loopback port chosen at
// start, as a child process in a private temporary folder, accepting only
// loopback clients. Plain requests are forwarded (with a Via header naming
// "tervane-test"); https goes through CONNECT tunnels to any port.
// Throws std::runtime_error when it cannot be started.
//
//   Tinyproxy proxy;
//   ScopedEnv env("http_proxy", proxy.url().c_str());
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane::test {

class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  std::string log() const;

 private:
  bool try_start(uint16_t port);

  TempDir dir_;
  uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace tervane::test
