/*
 * Runs tinyproxy as a child process with a configuration written into the private folder. The
 * constructor makes up to five attempts; each starts the process and polls until the port accepts
 * a connection or the process ends. The folder is declared before the process, so it outlives it
 * and the log stays readable for error messages.
 */
#include "support/tinyproxy.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.hpp"

namespace tervane::test {

using namespace std::chrono_literals;

Tinyproxy::Tinyproxy() {
  // Another program may take the port between the probe and the proxy's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(LoopbackSocket::refusing().port())) return;
  }
  throw std::runtime_error("tinyproxy did not start; its log:\n" + log());
}

Tinyproxy::~Tinyproxy() {
  if (process_) {
    process_->signal(SIGTERM);
    (void)process_->wait(10s);  // the Process destructor kills what is left
  }
}

// Returns false only for a port already in use, which the constructor answers with another port;
// other failures throw at once.
bool Tinyproxy::try_start(uint16_t port) {
  const auto conf = dir_ / "tinyproxy.conf";
  write_file(conf, fmt::format(R"(Port {port}
Listen 127.0.0.1
Timeout 30
LogFile "{dir}/tinyproxy.log"
LogLevel Info
MaxClients 32
Allow 127.0.0.1
ViaProxyName "tervane-test"
)",
                               fmt::arg("port", port), fmt::arg("dir", dir_.path().string())));
  const char* binary = std::getenv("TERVANE_TINYPROXY");
  // An empty variable counts as unset.
  const std::filesystem::path program = binary != nullptr && *binary != '\0' ? binary : "/usr/bin/tinyproxy";
  // -d keeps tinyproxy in the foreground, so the child watched and signalled here is the proxy
  // itself.
  process_.emplace(program, std::vector<std::string>{"-d", "-c", conf.string()});

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // This wait is also the pause between two connection attempts.
    if (auto status = process_->wait(20ms)) {
      // Collected before reset() destroys the process that holds the error output.
      const std::string output = log() + process_->err();
      process_.reset();
      if (output.find("in use") != std::string::npos) return false;
      throw std::runtime_error(
          fmt::format("tinyproxy ended ({}) before serving; its output:\n{}", describe(*status), output));
    }
    if (accepts_connections(port)) {
      port_ = port;
      return true;
    }
  }
  process_.reset();
  throw std::runtime_error("tinyproxy did not accept connections within 30 s; its log:\n" + log());
}

std::string Tinyproxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Tinyproxy::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "tinyproxy.log", ec)) return {};
  return read_file(dir_ / "tinyproxy.log");
}

}  // namespace tervane::test
