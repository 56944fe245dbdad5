/*
 * A single background thread accepts loopback connections and takes each through the same steps:
 * collect the request head, record it, send the response, half-close, drain. Every wait also polls
 * the wake pipe, so the destructor's signal ends the thread without waiting out a timeout. The
 * thread and request_heads() share heads_ under mutex_.
 */
#include "support/canned_server.hpp"

#include <utility>

namespace tervane::test {

CannedServer::CannedServer(std::string response)
    : response_(std::move(response)), listener_(LoopbackSocket::listening(16)) {
  // Started in the body, once every member serve() uses has been built.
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
    net::PollEntry fds[2] = {{listener_.fd(), net::poll_in, 0}, {wake_.read_fd(), net::poll_in, 0}};
    if (net::poll(fds, 2, -1) < 0) return;
    if (fds[1].revents != 0) return;
    const UniqueFd connection(net::accept_connection(listener_.fd()));
    if (!connection) continue;
    const int fd = connection.get();
    std::string head;
    char buf[4096];
    bool stop = false;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      net::PollEntry rfds[2] = {{fd, net::poll_in, 0}, {wake_.read_fd(), net::poll_in, 0}};
      // Ten seconds of silence moves on to the answer with whatever head arrived; a wake also sets
      // stop, which skips the answer.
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
      // Recorded before the answer goes out, so a client holding its response finds its head in
      // request_heads().
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    std::string_view rest = response_;
    while (!stop && !rest.empty()) {
      net::PollEntry wfds[2] = {{fd, net::poll_out, 0}, {wake_.read_fd(), net::poll_in, 0}};
      if (net::poll(wfds, 2, 10'000) <= 0 || wfds[1].revents != 0) {
        stop = wfds[1].revents != 0;
        break;
      }
      const long n = net::send_some(fd, rest);
      if (n < 0 && net::would_block()) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    net::shutdown_send(fd);
    // Let the client read everything before the socket goes away.
    for (;;) {
      net::PollEntry rfds[2] = {{fd, net::poll_in, 0}, {wake_.read_fd(), net::poll_in, 0}};
      // A wake here leaves stop false, but nothing reads the pipe, so the outer poll sees it again
      // and returns.
      if (net::poll(rfds, 2, 1000) <= 0 || rfds[1].revents != 0) break;
      const long n = net::receive_some(fd, buf, sizeof buf);
      if (n < 0 && net::would_block()) continue;
      if (n <= 0) break;
    }
    if (stop) return;
  }
}

}  // namespace tervane::test
