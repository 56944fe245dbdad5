// Loopback sockets for test servers, each owned by a scope guard so that no
// path of a test leaks a descriptor or leaves a thread blocked.
//
//   LoopbackSocket server = LoopbackSocket::listening();  // 127.0.0.1:<free port>, accepting
//   LoopbackSocket refused = LoopbackSocket::refusing();  // bound, never listening: connects are refused
//   server.url("/x")                                       // "http://127.0.0.1:{port}/x"
//   WakePipe wake;  wake.signal();                         // wake.read_fd() turns readable for every poll
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tervane::test {

// Owns one file descriptor and closes it at the end of its scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A TCP socket bound to 127.0.0.1 on a port the system picked. Throws
// std::runtime_error when the socket cannot be made.
class LoopbackSocket {
 public:
  // Accepting connections, with the given backlog.
  static LoopbackSocket listening(int backlog = 64);
  // Bound but never listening: connections to its port are refused, and no
  // other program can take the port while it lives.
  static LoopbackSocket refusing();

  int fd() const { return fd_.get(); }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

 private:
  LoopbackSocket(UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}
  static LoopbackSocket bind_any(int backlog);

  UniqueFd fd_;
  uint16_t port_ = 0;
};

// True when a TCP connection to 127.0.0.1:`port` is accepted right now.
bool accepts_connections(uint16_t port);

// A pipe whose read end turns readable, for good, once signal() is called: a
// server's threads poll it beside their sockets to stop at once.
class WakePipe {
 public:
  WakePipe();  // throws std::runtime_error
  void signal();
  int read_fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace tervane::test
