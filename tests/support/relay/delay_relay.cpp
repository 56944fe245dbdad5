// The delaying relay (delay_relay.hpp): one thread, one ppoll loop over every
// socket, a queue of timed chunks per direction of each connection.
#include "support/relay/delay_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <vector>

namespace tervane::test {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr size_t k_read_size = 256 * 1024;
// Reads from one socket per wake-up, so that one busy connection cannot starve
// the others (or the deliveries that are due).
constexpr int k_reads_per_wake = 8;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Address parse_address(const std::string& host, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof *v6;
  } else {
    throw std::runtime_error("relay: not a numeric IP address: " + host);
  }
  return a;
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("relay: ") + what + ": " + std::strerror(errno));
}

void set_no_delay(int fd) {
  // Chunks are written when they are due, often small: Nagle's algorithm would
  // hold them back behind an unacknowledged one.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_with_reset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct Chunk {
  TimePoint due;
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t sent = 0;
};

// One direction of a connection: what arrived from the sender and waits to be
// delivered, and the sender's end once it has been read.
struct Direction {
  std::deque<Chunk> queue;
  size_t held = 0;         // bytes in the queue not yet delivered
  bool blocked = false;    // the destination would not take a due chunk: wait until writable
  bool ended = false;      // the sender has ended its side (FIN read)
  TimePoint end_due{};     // when that end reaches the destination
  bool passed_on = false;  // the destination has been shut down for writing
  // With a window: bytes read and not yet acknowledged, and when each read's
  // acknowledgement comes back.
  size_t unacked = 0;
  std::deque<std::pair<TimePoint, size_t>> credits;

  void acknowledge(TimePoint now) {
    while (!credits.empty() && credits.front().first <= now) {
      unacked -= credits.front().second;
      credits.pop_front();
    }
  }
  // Bytes the sender may have read now (SIZE_MAX without a window).
  size_t room(size_t window) const {
    if (window == 0) return SIZE_MAX;
    return unacked < window ? window - unacked : 0;
  }

  // The next moment something of this direction is due; nullopt when nothing waits.
  std::optional<TimePoint> next_due() const {
    if (!queue.empty()) return queue.front().due;
    if (ended && !passed_on) return end_due;
    return std::nullopt;
  }
};

struct Connection {
  int client = -1;
  int target = -1;
  TimePoint opened_until;     // the client's bytes wait until then: the connect's round trip
  bool target_ready = false;  // the connect to the target has completed
  bool refused = false;       // it failed: the client is closed at opened_until
  bool dead = false;
  Direction up;    // client -> target
  Direction down;  // target -> client

  ~Connection() { close_both(false); }
  void close_both(bool reset) {
    if (reset) {
      close_with_reset(client);
      close_with_reset(target);
    } else {
      if (client >= 0) ::close(client);
      if (target >= 0) ::close(target);
    }
    client = target = -1;
    dead = true;
  }
};

}  // namespace

struct DelayRelay::Loop {
  DelayRelay& relay;
  const RelayOptions& options;
  Address target_address;
  std::list<Connection> connections;
  std::unique_ptr<char[]> spare;  // the next read's buffer

  void accept_all(TimePoint now) {
    for (;;) {
      int fd = ::accept4(relay.listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
      set_no_delay(fd);
      relay.connections_.fetch_add(1, std::memory_order_relaxed);
      Connection& c = connections.emplace_back();
      c.client = fd;
      c.opened_until = now + 2 * options.one_way_delay;
      c.target = ::socket(target_address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.target < 0) {
        c.refused = true;
        continue;
      }
      set_no_delay(c.target);
      if (::connect(c.target, reinterpret_cast<const sockaddr*>(&target_address.storage), target_address.length) == 0) {
        c.target_ready = true;
      } else if (errno != EINPROGRESS) {
        c.refused = true;
      }
    }
  }

  // Reads what the sender has into timed chunks. `gate`: nothing is due
  // before gate + delay. False when the connection is to be reset.
  bool read_from(int fd, Direction& d, TimePoint now, TimePoint gate) {
    const TimePoint due = std::max(now, gate) + options.one_way_delay;
    d.acknowledge(now);
    for (int i = 0; i < k_reads_per_wake && !d.ended && d.held < options.max_in_flight && d.room(options.window) > 0;
         ++i) {
      if (!spare) spare = std::make_unique_for_overwrite<char[]>(k_read_size);
      const size_t want = std::min(k_read_size, d.room(options.window));
      ssize_t n = ::recv(fd, spare.get(), want, 0);
      if (n > 0) {
        const auto size = static_cast<size_t>(n);
        if (options.window > 0) {
          // Acknowledged when the answer to what it carried could be back: a
          // round trip after it was read.
          d.unacked += size;
          d.credits.emplace_back(due + options.one_way_delay, size);
        }
        Chunk chunk{due, nullptr, size, 0};
        if (size >= k_read_size / 4) {
          chunk.data = std::move(spare);  // large: keep the buffer, no copy
        } else {
          chunk.data = std::make_unique_for_overwrite<char[]>(size);
          std::memcpy(chunk.data.get(), spare.get(), size);
        }
        d.held += size;
        d.queue.push_back(std::move(chunk));
        if (size < want) return true;  // drained for now
      } else if (n == 0) {
        d.ended = true;
        d.end_due = due;
      } else {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
    }
    return true;
  }

  // Writes the due chunks; passes the sender's end on once everything before
  // it is delivered. False when the destination failed.
  bool deliver(int fd, Direction& d, TimePoint now, std::atomic<uint64_t>& counter) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().due <= now) {
      Chunk& chunk = d.queue.front();
      ssize_t n = ::send(fd, chunk.data.get() + chunk.sent, chunk.size - chunk.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          d.blocked = true;
          return true;
        }
        return false;
      }
      chunk.sent += static_cast<size_t>(n);
      d.held -= static_cast<size_t>(n);
      counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      if (chunk.sent < chunk.size) {
        d.blocked = true;
        return true;
      }
      d.queue.pop_front();
    }
    if (d.queue.empty() && d.ended && !d.passed_on && d.end_due <= now) {
      ::shutdown(fd, SHUT_WR);
      d.passed_on = true;
    }
    return true;
  }

  void pump(Connection& c, TimePoint now) {
    if (c.dead) return;
    if (c.refused) {
      if (c.opened_until <= now) c.close_both(true);
      return;
    }
    c.up.acknowledge(now);
    c.down.acknowledge(now);
    bool ok = deliver(c.client, c.down, now, relay.bytes_down_);
    if (ok && c.target_ready) ok = deliver(c.target, c.up, now, relay.bytes_up_);
    if (!ok) {
      c.close_both(true);
    } else if (c.up.passed_on && c.down.passed_on) {
      c.close_both(false);
    }
  }

  std::optional<TimePoint> next_due(const Connection& c) const {
    if (c.dead) return std::nullopt;
    if (c.refused) return c.opened_until;
    std::optional<TimePoint> next;
    auto consider = [&](const Direction& d) {
      auto due = d.next_due();
      if (due && !d.blocked && (!next || *due < *next)) next = due;
      // A full window opens again when the oldest credit returns.
      if (d.room(options.window) == 0 && !d.credits.empty() && (!next || d.credits.front().first < *next)) {
        next = d.credits.front().first;
      }
    };
    consider(c.down);
    if (c.target_ready) consider(c.up);
    return next;
  }

  short client_events(const Connection& c) const {
    short events = 0;
    if (!c.up.ended && c.up.held < options.max_in_flight && c.up.room(options.window) > 0) events |= POLLIN;
    if (c.down.blocked) events |= POLLOUT;
    return events;
  }

  short target_events(const Connection& c) const {
    if (!c.target_ready) return POLLOUT;  // the connect completing
    short events = 0;
    if (!c.down.ended && c.down.held < options.max_in_flight && c.down.room(options.window) > 0) events |= POLLIN;
    if (c.up.blocked) events |= POLLOUT;
    return events;
  }

  std::string run(TimePoint deadline) {
    std::vector<pollfd> fds;
    std::vector<Connection*> owners;  // per pollfd from index 2: the connection
    for (;;) {
      TimePoint now = Clock::now();
      if (now >= deadline) return "time limit";
      for (Connection& c : connections) pump(c, now);
      connections.remove_if([](const Connection& c) { return c.dead; });

      TimePoint wake = deadline;
      fds.assign({pollfd{relay.wake_read_, POLLIN, 0}, pollfd{relay.listener_, POLLIN, 0}});
      owners.assign(2, nullptr);
      for (Connection& c : connections) {
        if (auto due = next_due(c); due && *due < wake) wake = *due;
        if (c.refused) continue;
        // A socket with nothing asked of it stays out: its hang-up would
        // otherwise wake the loop again and again.
        if (short events = client_events(c)) {
          fds.push_back({c.client, events, 0});
          owners.push_back(&c);
        }
        if (short events = target_events(c)) {
          fds.push_back({c.target, events, 0});
          owners.push_back(&c);
        }
      }
      auto wait = std::max(wake - now, Clock::duration::zero());
      auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
      int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail("poll");
      }
      if (ready == 0) continue;
      if (fds[0].revents) return "stopped";
      now = Clock::now();
      if (fds[1].revents & POLLIN) accept_all(now);
      for (size_t i = 2; i < fds.size(); ++i) {
        Connection& c = *owners[i];
        const short revents = fds[i].revents;
        if (!revents || c.dead) continue;
        if (fds[i].fd == c.target && !c.target_ready) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(c.target, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error == 0) {
            c.target_ready = true;
          } else {
            c.refused = true;
          }
          continue;
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;  // writable: the next pump writes
        bool ok = fds[i].fd == c.client ? read_from(c.client, c.up, now, c.opened_until)
                                        : read_from(c.target, c.down, now, now);
        if (!ok) c.close_both(true);
      }
    }
  }
};

DelayRelay::DelayRelay(RelayOptions options) : options_(std::move(options)) {
  Address listen = parse_address(options_.listen_host, options_.listen_port);
  parse_address(options_.target_host, options_.target_port);  // checked now, used per connection
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  listener_ = ::socket(listen.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&listen.storage), listen.length) != 0) fail("bind");
  if (::listen(listener_, 1024) != 0) fail("listen");
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) fail("getsockname");
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

DelayRelay::~DelayRelay() {
  stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_read_, wake_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string DelayRelay::url(std::string_view path) const {
  const bool v6 = options_.listen_host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + options_.listen_host + "]" : options_.listen_host;
  return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

void DelayRelay::start() {
  thread_ = std::thread([this] { serve(std::chrono::steady_clock::time_point::max()); });
}

std::string DelayRelay::serve(std::chrono::steady_clock::time_point deadline) {
  Loop loop{*this, options_, parse_address(options_.target_host, options_.target_port), {}, nullptr};
  return loop.run(deadline);
}

void DelayRelay::stop() {
  if (wake_write_ >= 0 && ::write(wake_write_, "x", 1) < 0) {
    // The pipe is full: a stop is already pending.
  }
}

RelayCounters DelayRelay::counters() const { return {connections_.load(), bytes_up_.load(), bytes_down_.load()}; }

}  // namespace tervane::test
