#include "support/canned_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tervane::test {

CannedServer::CannedServer(std::string response)
    : response_(std::move(response)), listener_(LoopbackSocket::listening(16)) {
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  wake_.signal();
  thread_.join();
}

std::string CannedServer::url(std::string_view path) const { return listener_.url(path); }

std::vector<std::string> CannedServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

// One connection at a time: read the request head, answer, close.
void CannedServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_.read_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const UniqueFd connection(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    const int fd = connection.get();
    std::string head;
    char buf[4096];
    bool stop = false;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd rfds[2] = {{fd, POLLIN, 0}, {wake_.read_fd(), POLLIN, 0}};
      if (poll(rfds, 2, 10'000) <= 0 || rfds[1].revents != 0) {
        stop = rfds[1].revents != 0;
        break;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    std::string_view rest = response_;
    while (!stop && !rest.empty()) {
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    for (;;) {
      pollfd rfds[2] = {{fd, POLLIN, 0}, {wake_.read_fd(), POLLIN, 0}};
      if (poll(rfds, 2, 1000) <= 0 || rfds[1].revents != 0) break;
      if (read(fd, buf, sizeof buf) <= 0) break;
    }
    if (stop) return;
  }
}

}  // namespace tervane::test
