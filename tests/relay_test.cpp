// The delaying relay that stands in for a distant link: every byte arrives,
// in order, in both directions; set-up and each direction pay the delay (only
// lower bounds are checked: a loaded machine may add time, never remove it);
// ends and refusals are passed on; the program stops by itself.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "http/http.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/relay/delay_relay.hpp"

#ifndef TERVANE_RELAY_BIN
#define TERVANE_RELAY_BIN ""
#endif

namespace tervane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k_delay = 20ms;  // one way
constexpr auto k_round_trip = 2 * k_delay;

RelayOptions options_to(uint16_t port) {
  RelayOptions options;
  options.target_port = port;
  options.one_way_delay = k_delay;
  return options;
}

// A blocking client socket connected to 127.0.0.1:`port`.
UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Everything up to the peer's end; `first` gets the time the first byte came.
std::string read_to_end(int fd, Clock::time_point* first = nullptr) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    if (out.empty() && first) *first = Clock::now();
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole body of a GET through a fresh client.
Result<std::string> get_whole(const std::string& url) {
  auto client = http::make_client(http::default_settings());
  if (!client) return fail(std::move(client.error()));
  CancelFlag not_cancelled;
  auto body = http::http_get(**client, url, 0, not_cancelled);
  if (!body) return fail(std::move(body.error()));
  std::string received;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    auto n = body->reader->read(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return received;
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// An HTTP body through the relay is the served file, byte for byte, and comes
// no sooner than two round trips after the request starts: the connect's and
// the request's.
TEST(DelayRelay, CarriesAnHttpBodyByteExactAfterTwoRoundTrips) {
  FaultServer server;
  const std::string content = content_of(3 * 1024 * 1024 + 17, 7);
  server.serve("/a.bin", content);
  DelayRelay relay(options_to(server.port()));
  relay.start();

  const auto start = Clock::now();
  const Result<std::string> received = get_whole(relay.url("/a.bin"));
  ASSERT_TRUE(received) << received.error().chain();
  EXPECT_GE(Clock::now() - start, 2 * k_round_trip);
  EXPECT_TRUE(same_bytes(*received, content));
  EXPECT_EQ(server.requests_for("/a.bin").size(), 1u);
  EXPECT_GE(relay.counters().bytes_down, content.size());
  EXPECT_EQ(relay.counters().connections, 1u);
}

// With a window, one connection carries at most a window per round trip:
// 2 MiB through a 256 KiB window needs eight windows, so the body ends no
// sooner than two round trips of set-up and request plus seven more. Every
// byte still arrives.
TEST(DelayRelay, AWindowLimitsAConnectionToAWindowPerRoundTrip) {
  FaultServer server;
  const std::string content = content_of(2 * 1024 * 1024, 8);
  server.serve("/a.bin", content);
  RelayOptions options = options_to(server.port());
  options.window = 256 * 1024;
  DelayRelay relay(options);
  relay.start();

  const auto start = Clock::now();
  const Result<std::string> received = get_whole(relay.url("/a.bin"));
  ASSERT_TRUE(received) << received.error().chain();
  EXPECT_GE(Clock::now() - start, 9 * k_round_trip);
  EXPECT_TRUE(same_bytes(*received, content));
}

// Bytes sent while the answer streams back (an echo) arrive whole and in
// order both ways, and the client's end of sending reaches the server, whose
// end comes back.
TEST(DelayRelay, EchoesBothDirectionsInOrderAndPassesTheEndsOn) {
  LoopbackSocket listener = LoopbackSocket::listening();
  std::thread echo([&] {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    UniqueFd connection(fd);
    int flags = 0;  // the listener is non-blocking; this connection need not be
    ::ioctl(fd, FIONBIO, &flags);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!send_all(fd, std::string_view(buffer, static_cast<size_t>(n)))) break;
    }
    net::shutdown_send(fd);
  });
  DelayRelay relay(options_to(listener.port()));
  relay.start();

  const std::string content = content_of(8 * 1024 * 1024 + 5, 11);
  const auto start = Clock::now();
  UniqueFd fd = connect_to(relay.port());
  std::thread sender([&] {
    // Pieces of changing size, so that chunk borders fall everywhere.
    size_t offset = 0;
    for (size_t piece = 1; offset < content.size(); piece = piece * 7 % 300'007 + 1) {
      size_t n = std::min(piece, content.size() - offset);
      if (!send_all(fd.get(), std::string_view(content).substr(offset, n))) break;
      offset += n;
    }
    ::shutdown(fd.get(), SHUT_WR);
  });
  Clock::time_point first{};
  const std::string echoed = read_to_end(fd.get(), &first);
  sender.join();
  echo.join();
  EXPECT_TRUE(same_bytes(echoed, content));
  // The connect's round trip, then one way up and one way down.
  EXPECT_GE(first - start, 2 * k_round_trip);
  EXPECT_EQ(relay.counters().bytes_up, content.size());
  EXPECT_EQ(relay.counters().bytes_down, content.size());
}

// A target that refuses: the client's connection ends, one round trip after
// it was made (as a refused connect would be seen), without data.
TEST(DelayRelay, ClosesTheClientAfterARoundTripWhenTheTargetRefuses) {
  LoopbackSocket refusing = LoopbackSocket::refusing();
  DelayRelay relay(options_to(refusing.port()));
  relay.start();
  const auto start = Clock::now();
  UniqueFd fd = connect_to(relay.port());
  EXPECT_TRUE(send_all(fd.get(), "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_to_end(fd.get()), "");
  EXPECT_GE(Clock::now() - start, k_round_trip);
}

// tervane-relay ends at its time limit, and when the process that started it
// ends (here a shell that started it in the background and then exits).
TEST(RelayProgram, StopsAtItsTimeLimitAndWhenItsParentEnds) {
  ASSERT_NE(std::string(TERVANE_RELAY_BIN), "") << "tervane-relay is not built";
  LoopbackSocket refusing = LoopbackSocket::refusing();
  const std::string target = "127.0.0.1:" + std::to_string(refusing.port());

  auto timed = run_process(TERVANE_RELAY_BIN, {"--target", target, "--time-limit", "0.3"}, {}, 20s);
  EXPECT_EQ(describe(timed.status), "exit 0") << timed.err;
  EXPECT_NE(timed.err.find("time limit"), std::string::npos) << timed.err;

  const std::string script = std::string("'") + TERVANE_RELAY_BIN + "' --target " + target +
                             " --time-limit 600 & sleep 0.3";
  // The relay holds the shell's output open: the run ends only when it does.
  auto orphaned = run_process("/bin/sh", {"-c", script}, {}, 20s);
  EXPECT_NE(orphaned.err.find("tervane-relay: stopped"), std::string::npos) << orphaned.err;
  const std::string port = orphaned.out.substr(0, orphaned.out.find('\n'));
  ASSERT_FALSE(port.empty());
  EXPECT_FALSE(accepts_connections(static_cast<uint16_t>(std::stoi(port))));

  auto wrong = run_process(TERVANE_RELAY_BIN, {"--target", "example:80"}, {}, 20s);
  EXPECT_EQ(describe(wrong.status), "exit 1") << wrong.err;
}

}  // namespace
}  // namespace tervane::test
