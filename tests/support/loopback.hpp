// Loopback sockets for test servers, the same on Linux and Windows
// (loopback.cpp, win32/loopback_win32.cpp), each owned by a scope guard so
// that no path of a test leaks a socket or leaves a thread blocked. A socket
// is an int on both systems (Windows socket handles are small values); -1 is
// none.
//
//   LoopbackSocket server = LoopbackSocket::listening();  // 127.0.0.1:<free port>, accepting
//   LoopbackSocket refused = LoopbackSocket::refusing();  // bound, never listening: connects are refused
//   server.url("/x")                                       // "http://127.0.0.1:{port}/x"
//   WakePipe wake;  wake.signal();                         // wake.read_fd() turns readable for every poll
//   net::poll, net::send_some, net::receive_some ...       // the few socket calls the servers make
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tervane::test {

namespace net {
// Closes a socket (on Linux any descriptor); -1 is ignored.
void close_socket(int fd);
}  // namespace net

// Owns one socket (on Linux, any file descriptor) and closes it at the end of
// its scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) net::close_socket(fd_);
    fd_ = fd;
  }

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

// Something whose read end turns readable, for good, once signal() is called:
// a server's threads poll it beside their sockets to stop at once. A pipe on
// Linux; a connected pair of loopback sockets on Windows, where only sockets
// can be polled together.
class WakePipe {
 public:
  WakePipe();  // throws std::runtime_error
  void signal();
  int read_fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// The socket calls of the test servers.
namespace net {

// The next connection on a listening socket, close-on-exec and non-blocking;
// -1 on failure.
int accept_connection(int listener);

struct PollEntry {
  int fd = -1;
  short events = 0;
  short revents = 0;
};
inline constexpr short poll_in = 0x1;    // readable (or a connection to accept)
inline constexpr short poll_out = 0x4;   // writable
inline constexpr short poll_err = 0x8;   // error
inline constexpr short poll_hup = 0x10;  // hung up
// Waits for the entries (-1: no time limit); the count of ready ones, 0 on
// time-out, -1 on failure. An interrupted wait is retried.
int poll(PollEntry* entries, size_t count, int timeout_ms);

// A socket that has started, without waiting, to connect to 127.0.0.1:`port`.
UniqueFd start_connect(uint16_t port);

// Sends without blocking and without a signal; -1 when nothing could be sent
// (would_block() tells whether to wait and retry).
long send_some(int fd, std::string_view data);
// Receives without blocking; 0 at the peer's end, -1 on failure (or, with
// would_block(), when nothing is there yet).
long receive_some(int fd, char* buffer, size_t size);
bool would_block();
std::string last_error_text();

// Sends FIN; the socket stays open for reading.
void shutdown_send(int fd);
// Makes the coming close send RST instead of FIN.
void reset_on_close(int fd);

}  // namespace net

}  // namespace tervane::test
