// The few socket operations the loopback test servers need, the same on
// Linux and Windows (sockets_posix.cpp, win32/sockets_win32.cpp). A socket is
// an int on both (Windows socket handles are small values); -1 is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tervane::test::net {

// A listening TCP socket on 127.0.0.1 with a free port, or (backlog 0) a
// socket bound to one but not listening, so that connections to it are
// refused. Throws std::runtime_error.
int listen_loopback(uint16_t& port, int backlog);
// The next connection, close-on-exec and non-blocking; -1 on failure.
int accept_connection(int listener);
void close_socket(int fd);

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

// Sends without blocking and without a signal; -1 when nothing could be sent
// (would_block() tells whether to wait and retry).
long send_some(int fd, std::string_view data);
// Receives without blocking once poll said readable; 0 at the peer's end, -1
// on failure.
long receive_some(int fd, char* buffer, size_t size);
bool would_block();
std::string last_error_text();

// Sends FIN; the socket stays open for reading.
void shutdown_send(int fd);
// Makes the coming close send RST instead of FIN.
void reset_on_close(int fd);

// A pair whose read end becomes readable once wake() is called: lets a
// server's destructor interrupt every poll.
void wake_pair(int& read_end, int& write_end);
void wake(int write_end);
void close_wake_pair(int read_end, int write_end);

// A loopback port that refuses connections: bound but never listening, so no
// other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(listen_loopback(port_, 0)) {}
  ~RefusingPort() { close_socket(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
};

}  // namespace tervane::test::net
