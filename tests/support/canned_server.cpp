#include "support/canned_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tervane::test {

CannedServer::CannedServer(std::string response) : response_(std::move(response)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  (void)!write(wake_write_, "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_read_);
  close(wake_write_);
}

std::string CannedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> CannedServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

// One connection at a time: read the request head, answer, close.
void CannedServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    bool stop = false;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd rfds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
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
      pollfd rfds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (poll(rfds, 2, 1000) <= 0 || rfds[1].revents != 0) break;
      if (read(fd, buf, sizeof buf) <= 0) break;
    }
    close(fd);
    if (stop) return;
  }
}

}  // namespace tervane::test
