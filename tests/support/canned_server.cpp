#include "support/canned_server.hpp"

#include <stdexcept>
#include <utility>

#include "support/sockets.hpp"

namespace tervane::test {

CannedServer::CannedServer(std::string response) : response_(std::move(response)) {
  listen_fd_ = net::listen_loopback(port_, 16);
  try {
    net::wake_pair(wake_read_, wake_write_);
  } catch (...) {
    net::close_socket(listen_fd_);
    throw;
  }
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  net::wake(wake_write_);
  thread_.join();
  net::close_socket(listen_fd_);
  net::close_wake_pair(wake_read_, wake_write_);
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
    net::PollEntry fds[2] = {{listen_fd_, net::poll_in, 0}, {wake_read_, net::poll_in, 0}};
    if (net::poll(fds, 2, -1) < 0) return;
    if (fds[1].revents != 0) return;
    const int fd = net::accept_connection(listen_fd_);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    bool stop = false;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      net::PollEntry rfds[2] = {{fd, net::poll_in, 0}, {wake_read_, net::poll_in, 0}};
      if (net::poll(rfds, 2, 10'000) <= 0 || rfds[1].revents != 0) {
        stop = rfds[1].revents != 0;
        break;
      }
      const long n = net::receive_some(fd, buf, sizeof buf);
      if (n < 0 && net::would_block()) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    std::string_view rest = response_;
    while (!stop && !rest.empty()) {
      net::PollEntry wfds[2] = {{fd, net::poll_out, 0}, {wake_read_, net::poll_in, 0}};
      if (net::poll(wfds, 2, 10'000) <= 0 || wfds[1].revents != 0) break;
      const long n = net::send_some(fd, rest);
      if (n < 0 && net::would_block()) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    net::shutdown_send(fd);
    // Let the client read everything before the socket goes away.
    for (;;) {
      net::PollEntry rfds[2] = {{fd, net::poll_in, 0}, {wake_read_, net::poll_in, 0}};
      if (net::poll(rfds, 2, 1000) <= 0 || rfds[1].revents != 0) break;
      const long n = net::receive_some(fd, buf, sizeof buf);
      if (n < 0 && net::would_block()) continue;
      if (n <= 0) break;
    }
    net::close_socket(fd);
    if (stop) return;
  }
}

}  // namespace tervane::test
