// Winsock version of the test servers' socket operations. Pipes cannot be
// polled with sockets here, so the wake pair is a connected loopback pair.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/win32.hpp"
#include "support/sockets.hpp"

namespace tervane::test::net {
namespace {

// A throw from the lambda leaves the flag unset, so the next call tries again. listen_loopback is
// the one place that calls this, so it has to run before any other socket call here; wake_pair
// meets that by making its listener first.
void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}

// Going through unsigned fills the wider SOCKET with zero bits instead of copies of the sign bit.
SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

void set_nonblocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

// With a backlog of 0 the socket is bound but does not listen: the port is held while connections
// to it are refused. The port argument is output only and is set on success alone.
int listen_loopback(uint16_t& port, int backlog) {
  startup();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed: " + last_error_text());
  // Nobody else may bind this port while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  int len = sizeof addr;
  // The order matters: bind picks the free port, and getsockname then reads it back into addr.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog > 0 && ::listen(s, backlog) != 0) ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before closesocket, which may replace the thread's last error.
    const std::string text = last_error_text();
    ::closesocket(s);
    throw std::runtime_error("cannot listen on a loopback port: " + text);
  }
  port = ntohs(addr.sin_port);
  return as_int(s);
}

// The listener stays blocking, so this waits for a client. The accepted socket is made
// non-blocking and not inheritable; a child process holding a copy would keep the connection open
// after it is closed here.
int accept_connection(int listener) {
  const SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  set_nonblocking(s);
  return as_int(s);
}

void close_socket(int fd) {
  if (fd >= 0) ::closesocket(as_socket(fd));
}

int poll(PollEntry* entries, size_t count, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = as_socket(entries[i].fd);
    fds[i].events = static_cast<short>(((entries[i].events & poll_in) ? POLLRDNORM : 0) |
                                       ((entries[i].events & poll_out) ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(count), timeout_ms);
  // Every entry's revents is overwritten, also after a timeout, so no flags from an earlier call
  // remain. Errors and hang-ups are reported even when they were not asked for.
  for (size_t i = 0; i < count; ++i) {
    const short got = fds[i].revents;
    entries[i].revents = static_cast<short>(((got & (POLLRDNORM | POLLRDBAND)) ? poll_in : 0) |
                                            ((got & POLLWRNORM) ? poll_out : 0) | ((got & POLLERR) ? poll_err : 0) |
                                            ((got & POLLHUP) ? poll_hup : 0));
  }
  return r < 0 ? -1 : r;
}

// Sends at most 1 MiB a call, which also keeps the length within int, and may send less. The
// caller must loop on the returned count: 3 MiB takes at least three calls.
long send_some(int fd, std::string_view data) {
  const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
  const int n = ::send(as_socket(fd), data.data(), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// For a non-zero size, 0 means that the peer has finished sending; -1 is a failure, which
// would_block can tell from having no data yet.
long receive_some(int fd, char* buffer, size_t size) {
  const int n = ::recv(as_socket(fd), buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Only meaningful right after a failed call on the same thread, before another Winsock call
// changes the error.
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

std::string last_error_text() { return platform::win32::error(static_cast<unsigned long>(::WSAGetLastError())).message(); }

void shutdown_send(int fd) { ::shutdown(as_socket(fd), SD_SEND); }

// Lingering for zero seconds makes the later close drop unsent data and reset the connection, so
// this must come before close_socket.
void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(as_socket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void wake_pair(int& read_end, int& write_end) {
  uint16_t port = 0;
  // The backlog of 1 lets connect finish before accept is called, so one thread can make both
  // ends.
  const int listener = listen_loopback(port, 1);
  const SOCKET writer = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (writer == INVALID_SOCKET || ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(listener);
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    throw std::runtime_error("cannot make a wake pair: " + last_error_text());
  }
  const SOCKET reader = ::accept(as_socket(listener), nullptr, nullptr);
  close_socket(listener);
  if (reader == INVALID_SOCKET) {
    ::closesocket(writer);
    throw std::runtime_error("cannot make a wake pair: " + last_error_text());
  }
  // Only the read end is non-blocking, so a reader can empty it until would_block without hanging.
  set_nonblocking(reader);
  read_end = as_int(reader);
  write_end = as_int(writer);
}

// The read end polls readable until the byte is received; repeated wakes just queue more bytes.
void wake(int write_end) { ::send(as_socket(write_end), "x", 1, 0); }

void close_wake_pair(int read_end, int write_end) {
  close_socket(read_end);
  close_socket(write_end);
}

}  // namespace tervane::test::net
