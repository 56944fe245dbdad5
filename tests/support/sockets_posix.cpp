/*
 * Implements the test servers' socket calls over POSIX sockets and a pipe, with plain int
 * descriptors that the caller closes. Failures of sending, receiving and accepting come back as -1
 * with the reason left in errno, which would_block() and last_error_text() read, so those must be
 * called before another call changes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/sockets.hpp"

namespace tervane::test::net {

int listen_loopback(uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
  // A refusing socket goes without SO_REUSEADDR: on Linux another socket with that option could
  // otherwise bind the same port, as this one never listens.
  if (backlog > 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  socklen_t len = sizeof addr;
  // getsockname() fills in the port that bind() chose for port 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Copied first, because close() may change errno.
    const std::string text = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port: " + text);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

int poll(PollEntry* entries, size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{entries[i].fd, entries[i].events, 0};
  int r;
  do {
    r = ::poll(fds.data(), count, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // Errors and hang-ups are reported even when not asked for in events.
  for (size_t i = 0; i < count; ++i) {
    const short got = fds[i].revents;
    entries[i].revents = static_cast<short>(((got & POLLIN) ? poll_in : 0) | ((got & POLLOUT) ? poll_out : 0) |
                                            ((got & POLLERR) ? poll_err : 0) | ((got & POLLHUP) ? poll_hup : 0));
  }
  return r;
}

long send_some(int fd, std::string_view data) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the test program.
    n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long receive_some(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

std::string last_error_text() { return std::strerror(errno); }

void shutdown_send(int fd) { ::shutdown(fd, SHUT_WR); }

// Lingering for zero seconds makes close() drop unsent data and reset the connection.
void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void wake_pair(int& read_end, int& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  read_end = fds[0];
  write_end = fds[1];
}

// A full pipe makes the write fail, which does no harm: its read end is readable already.
void wake(int write_end) { [[maybe_unused]] auto n = ::write(write_end, "x", 1); }

void close_wake_pair(int read_end, int write_end) {
  ::close(read_end);
  ::close(write_end);
}

}  // namespace tervane::test::net
