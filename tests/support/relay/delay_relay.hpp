// A distant link on loopback: a TCP relay that forwards every connection it
// accepts to one target and delivers each chunk, in each direction, a fixed
// one-way delay after it arrived, in order. Connection set-up pays a round
// trip too: what the client sends is held until one round trip after the
// accept (as if its connect had taken that long) and then travels one way,
// so a request's first answer byte comes two round trips after the connect.
// The relay reads eagerly and holds what is on its way in memory, up to a
// bound per direction (then the sender waits, as on a full TCP window), so it
// adds latency, not a rate limit; with a window (RelayOptions::window) each
// connection is limited to window / round trip, as over a real long line.
// Linux only (ppoll).
//
//   DelayRelay relay({.target_port = server.port(), .one_way_delay = 20ms});
//   relay.start();                 // a thread of its own; the destructor stops and joins it
//   http_get(client, relay.url("/a.bin"), ...);
//
//   relay.serve(deadline);         // or: run in this thread until stop() or the deadline
//
// A refused connect to the target closes the client's connection one round
// trip after the accept. When one side ends its sending (FIN), the other side
// gets the end one delay later, after the data before it; a reset, or a
// failed write, ends the connection on both sides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tervane::test {

struct RelayOptions {
  std::string listen_host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  uint16_t listen_port = 0;               // 0: a free port the system picks
  std::string target_host = "127.0.0.1";  // numeric, like listen_host
  uint16_t target_port = 0;
  std::chrono::microseconds one_way_delay{20'000};
  // Bytes held per direction of one connection before the relay stops reading
  // from the sender. 64 MiB over 20 ms is more than 3 GB/s.
  size_t max_in_flight = 64 * 1024 * 1024;
  // A TCP window per direction of one connection (0: none): at most this
  // many bytes read from the sender whose acknowledgement has not come back,
  // a byte's credit returning one round trip after it was read. One
  // connection then carries at most window / round trip, as a real one does.
  size_t window = 0;
};

// What the relay carried, for a closing line or a test.
struct RelayCounters {
  uint64_t connections = 0;
  uint64_t bytes_up = 0;    // client -> target, delivered
  uint64_t bytes_down = 0;  // target -> client, delivered
};

class DelayRelay {
 public:
  // Binds and listens at once (so port() is known); throws std::runtime_error
  // when the address is wrong or the socket cannot be made.
  explicit DelayRelay(RelayOptions options);
  ~DelayRelay();  // stops, joins the thread, closes every connection
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const { return port_; }
  // "http://{listen host}:{port}{path}" (IPv6 hosts in brackets)
  std::string url(std::string_view path) const;

  // Serves in a thread of its own until stop() or destruction.
  void start();
  // Serves in the calling thread until stop() or `deadline`; returns why it
  // ended ("stopped", "time limit").
  std::string serve(std::chrono::steady_clock::time_point deadline);
  // Ends serve() soon. Async-signal-safe (one write to a pipe).
  void stop();

  // Safe to call from any thread; exact once serve() has returned.
  RelayCounters counters() const;

 private:
  struct Loop;

  RelayOptions options_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> bytes_up_{0};
  std::atomic<uint64_t> bytes_down_{0};
  std::thread thread_;
};

}  // namespace tervane::test
