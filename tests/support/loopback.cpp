// The POSIX side of the loopback sockets (loopback.hpp).
#include "support/loopback.hpp"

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

#include <fmt/format.h>

namespace tervane::test {

LoopbackSocket LoopbackSocket::listening(int backlog) { return bind_any(backlog); }

// A negative backlog makes bind_any skip listen(), which leaves the port taken but closed to
// connections.
LoopbackSocket LoopbackSocket::refusing() { return bind_any(-1); }

LoopbackSocket LoopbackSocket::bind_any(int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(fmt::format("socket failed: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  socklen_t len = sizeof addr;
  // The chain stops at the first call that fails, so errno below belongs to that call.
  // getsockname() overwrites the zero port in addr with the one the system picked, which is why it
  // comes after bind().
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && ::listen(fd.get(), backlog) != 0) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(fmt::format("cannot bind a loopback port: {}", std::strerror(errno)));
  }
  return LoopbackSocket(std::move(fd), ntohs(addr.sin_port));
}

std::string LoopbackSocket::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

bool accepts_connections(uint16_t port) {
  // The guard closes the probing connection on return, so a server sees it open and end at once.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

WakePipe::WakePipe() {
  int fds[2];
  // Non-blocking, so that signal() cannot hang on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(fmt::format("pipe failed: {}", std::strerror(errno)));
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
}

// The class never reads the byte back, which keeps the read end readable. A write refused because
// the pipe is full loses nothing, since the pipe is readable then anyway.
void WakePipe::signal() { [[maybe_unused]] auto n = ::write(write_.get(), "x", 1); }

namespace net {

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

UniqueFd start_connect(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On a non-blocking socket connect() usually returns -1 with EINPROGRESS, so the result says
  // little and is dropped. The caller learns the outcome by polling the socket. If no socket could
  // be made, the guard returned is empty.
  if (fd) (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

int poll(PollEntry* entries, size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    // The poll_* bits are translated to the system's own on the way in and back on the way out, so
    // callers depend only on the header's values.
    fds[i] = pollfd{entries[i].fd,
                    static_cast<short>(((entries[i].events & poll_in) ? POLLIN : 0) |
                                       ((entries[i].events & poll_out) ? POLLOUT : 0)),
                    0};
  }
  int r;
  do {
    r = ::poll(fds.data(), count, timeout_ms);
  } while (r < 0 && errno == EINTR);
  for (size_t i = 0; i < count; ++i) {
    // After a failure every revents is cleared, so a caller does not act on results from an
    // earlier round.
    const short got = r < 0 ? 0 : fds[i].revents;
    entries[i].revents = static_cast<short>(((got & POLLIN) ? poll_in : 0) | ((got & POLLOUT) ? poll_out : 0) |
                                            ((got & POLLERR) ? poll_err : 0) | ((got & POLLHUP) ? poll_hup : 0));
  }
  return r;
}

long send_some(int fd, std::string_view data) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test program. The count returned may be less than data.size(); the caller
    // sends the rest.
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

// Reads errno, so it must be asked right after the failed call, before another call can change it.
// The same holds for last_error_text().
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

std::string last_error_text() { return std::strerror(errno); }

void shutdown_send(int fd) { ::shutdown(fd, SHUT_WR); }

void reset_on_close(int fd) {
  // Lingering switched on with a time of zero makes close() drop unsent data and reset the
  // connection.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace net
}  // namespace tervane::test
