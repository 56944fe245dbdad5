// The Winsock side of the loopback sockets (loopback.hpp). Pipes cannot be
// polled together with sockets here, so the wake pipe is a connected pair of
// loopback sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform/win32.hpp"
#include "support/loopback.hpp"

namespace tervane::test {
namespace {

// Winsock must be started before its first use. If the start throws, the flag stays unset and the
// next call tries again.
void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}

// Going through unsigned avoids sign extension: an int with the bits 0x80000004 becomes that same
// value in a 64-bit SOCKET, not 0xFFFFFFFF80000004.
SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int as_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

void set_nonblocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

// Starts Winsock first, so the functions that begin by making a socket need no startup of their
// own. The socket is not inherited by child processes; on failure the result is empty and callers
// must check it.
UniqueFd new_socket() {
  startup();
  return UniqueFd(as_int(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

LoopbackSocket LoopbackSocket::listening(int backlog) { return bind_any(backlog); }

// A negative backlog means bound but never listening; 0 would still listen.
LoopbackSocket LoopbackSocket::refusing() { return bind_any(-1); }

// The exclusive option has to be set before bind() to take effect. getsockname() then replaces
// port 0 in addr with the port that was chosen.
LoopbackSocket LoopbackSocket::bind_any(int backlog) {
  UniqueFd fd = new_socket();
  if (!fd) throw std::runtime_error("socket failed: " + net::last_error_text());
  // Nobody else may bind this port while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(as_socket(fd.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr = loopback_address(0);  // any free port
  int len = sizeof addr;
  if (::bind(as_socket(fd.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog >= 0 && ::listen(as_socket(fd.get()), backlog) != 0) ||
      ::getsockname(as_socket(fd.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The message is built before unwinding releases fd, so the error code is still that of the
    // failed call.
    throw std::runtime_error("cannot bind a loopback port: " + net::last_error_text());
  }
  return LoopbackSocket(std::move(fd), ntohs(addr.sin_port));
}

std::string LoopbackSocket::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// The connect blocks until the handshake succeeds or fails. Success needs only a listening socket
// with room in its backlog, not a server that has called accept().
bool accepts_connections(uint16_t port) {
  const UniqueFd fd = new_socket();
  if (!fd) return false;
  const sockaddr_in addr = loopback_address(port);
  return ::connect(as_socket(fd.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// One thread can make both ends because the connection waits in the listener's backlog: connect()
// returns before accept() is called. The listener is needed only until then.
WakePipe::WakePipe() {
  const LoopbackSocket listener = LoopbackSocket::listening(1);
  write_ = new_socket();
  const sockaddr_in addr = loopback_address(listener.port());
  if (!write_ || ::connect(as_socket(write_.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot make a wake pair: " + net::last_error_text());
  }
  read_.reset(as_int(::accept(as_socket(listener.fd()), nullptr, nullptr)));
  if (!read_) throw std::runtime_error("cannot make a wake pair: " + net::last_error_text());
  // Lets a reader empty the pipe until it would block, without hanging on it.
  set_nonblocking(as_socket(read_.get()));
}

void WakePipe::signal() { ::send(as_socket(write_.get()), "x", 1, 0); }

namespace net {

void close_socket(int fd) {
  if (fd >= 0) ::closesocket(as_socket(fd));
}

// Winsock's accept() takes no flags, so inheritance and blocking are switched off on the new
// socket afterwards.
int accept_connection(int listener) {
  const SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  set_nonblocking(s);
  return as_int(s);
}

// Made non-blocking before connect(), which then returns while the connection is still being set
// up. Its result is ignored; the caller learns the outcome later by polling the socket.
UniqueFd start_connect(uint16_t port) {
  UniqueFd fd = new_socket();
  if (!fd) return fd;
  set_nonblocking(as_socket(fd.get()));
  const sockaddr_in addr = loopback_address(port);
  (void)::connect(as_socket(fd.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd;
}

// The bits must be translated both ways, because Winsock numbers them differently: poll_in is 0x1,
// which is POLLERR there. Asking for poll_in and poll_out, 0x5, becomes POLLRDNORM | POLLWRNORM.
int poll(PollEntry* entries, size_t count, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = as_socket(entries[i].fd);
    fds[i].events = static_cast<short>(((entries[i].events & poll_in) ? POLLRDNORM : 0) |
                                       ((entries[i].events & poll_out) ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(count), timeout_ms);
  for (size_t i = 0; i < count; ++i) {
    // After a failure every entry reports no events, so results of an earlier call cannot linger.
    const short got = r < 0 ? 0 : fds[i].revents;
    entries[i].revents = static_cast<short>(((got & (POLLRDNORM | POLLRDBAND)) ? poll_in : 0) |
                                            ((got & POLLWRNORM) ? poll_out : 0) | ((got & POLLERR) ? poll_err : 0) |
                                            ((got & POLLHUP) ? poll_hup : 0));
  }
  return r < 0 ? -1 : r;
}

// Winsock has no flag for a single non-blocking send, so this relies on the socket having been
// made non-blocking, as accept_connection() and start_connect() do. At most 1 MiB goes out per
// call, which also keeps the length within an int: 3 MiB takes at least three calls, each
// continuing after the count returned.
long send_some(int fd, std::string_view data) {
  const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
  const int n = ::send(as_socket(fd), data.data(), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Reads at most 1 MiB per call, whatever the buffer size; 0 still means the peer's end.
long receive_some(int fd, char* buffer, size_t size) {
  const int n = ::recv(as_socket(fd), buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Winsock keeps its error apart from errno, and a later call may replace it, so ask right after
// the failure.
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

std::string last_error_text() {
  return platform::win32::error(static_cast<unsigned long>(::WSAGetLastError())).message();
}

void shutdown_send(int fd) { ::shutdown(as_socket(fd), SD_SEND); }

// Lingering for zero seconds makes closesocket() discard unsent data and reset the connection.
void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(as_socket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

}  // namespace net
}  // namespace tervane::test
