// tervane-relay: a distant link on loopback for benchmarks and manual runs.
// Forwards every connection to one target and delays every chunk by a fixed
// time each way (delay_relay.hpp). Ends at its time limit, on SIGTERM, SIGINT
// or SIGHUP, and when the process that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/relay/delay_relay.hpp"

namespace {

using namespace std::chrono_literals;

// How the signal handler reaches the relay, as a handler takes no argument of its own; null until
// the relay is built, and cleared once serve() has returned.
std::atomic<tervane::test::DelayRelay*> g_relay{nullptr};

// Runs in signal context, so it must stay at an atomic load and the pipe write in stop(): no
// allocation, locks or stdio.
extern "C" void on_signal(int) {
  if (auto* relay = g_relay.load()) relay->stop();
}

void usage(std::FILE* to) {
  std::fputs(
      "usage: tervane-relay --target HOST:PORT [--delay MS] [--window BYTES]\n"
      "                     [--listen HOST:PORT] [--time-limit SECONDS] [--port-file FILE]\n"
      "Forwards each connection accepted on HOST:PORT of --listen (default\n"
      "127.0.0.1 and a free port) to --target, delivering every chunk MS\n"
      "milliseconds (default 20, fractions allowed) after it arrived, in each\n"
      "direction: a round trip of 2 x MS. With --window, each direction of a\n"
      "connection has at most BYTES (a number, or with K or M for KiB or MiB)\n"
      "read and not yet acknowledged, each byte acknowledged a round trip after\n"
      "it was read: one connection carries at most BYTES per round trip, as a\n"
      "TCP connection with that window does. Hosts are numeric (IPv6 in brackets).\n"
      "Prints the port it listens on, and writes it to FILE (renamed into place)\n"
      "once listening. Stops after SECONDS (default 3600), on SIGTERM, SIGINT or\n"
      "SIGHUP, and when its parent process ends.\n",
      to);
}

// The whole text must be a number, so "20ms" is refused. The negated comparison also refuses NaN,
// which "value < 0" would let through. Infinity passes, so each caller sets its own upper limit.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

// "HOST:PORT" or "[V6]:PORT"
std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons itself: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets then come off. Whether the host is a numeric address
  // is checked later, by the DelayRelay constructor.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_number(text.substr(colon + 1));
  // The range test must come before the cast, which is undefined for a double that does not fit.
  // The comparison after it refuses fractions: 80.5 becomes 80 and differs. Port 0 passes; for
  // --listen it means a free port.
  if (host.empty() || !port || *port > 65535 || *port != static_cast<uint16_t>(*port)) return std::nullopt;
  return std::pair{std::string(host), static_cast<uint16_t>(*port)};
}

// Gives main its exit code for a wrong command line, 2, apart from the 1 of a failure while
// running.
int bad_usage(const std::string& message) {
  std::fprintf(stderr, "tervane-relay: %s\n", message.c_str());
  usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Ask for SIGTERM when the parent ends, then make sure it has not already.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // An orphaned process gets a new parent, so a changed id shows that the old one ended, perhaps
  // before prctl took effect.
  if (::getppid() != parent) return 0;

  tervane::test::RelayOptions options;
  double time_limit = 3600;
  std::string port_file;
  bool have_target = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // Everything but --help takes a value, so this is checked before the name is: an unknown
    // option in last place is reported as missing its value.
    if (i + 1 >= argc) return bad_usage("missing value of " + std::string(arg));
    std::string_view value = argv[++i];
    if (arg == "--target" || arg == "--listen") {
      auto host_port = parse_host_port(value);
      if (!host_port) return bad_usage("not HOST:PORT: " + std::string(value));
      if (arg == "--target") {
        options.target_host = host_port->first;
        options.target_port = host_port->second;
        have_target = true;
      } else {
        options.listen_host = host_port->first;
        options.listen_port = host_port->second;
      }
    } else if (arg == "--delay") {
      auto ms = parse_number(value);
      if (!ms || *ms > 60'000) return bad_usage("not a delay in milliseconds: " + std::string(value));
      // Rounded to the nearest microsecond: 0.5 ms gives 500, and 0.0126 ms gives 12.6 + 0.5, cut
      // to 13.
      options.one_way_delay = std::chrono::microseconds(static_cast<int64_t>(*ms * 1000 + 0.5));
    } else if (arg == "--window") {
      std::string_view digits = value;
      double unit = 1;
      if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'M')) {
        unit = digits.back() == 'K' ? 1024.0 : 1024.0 * 1024.0;
        digits.remove_suffix(1);
      }
      auto bytes = parse_number(digits);
      // The limits apply to the product, so "0.5K" is accepted as 512 bytes. Zero is refused,
      // because a window of 0 in RelayOptions means none at all.
      if (!bytes || *bytes * unit < 1 || *bytes * unit > 1e12) {
        return bad_usage("not a window in bytes: " + std::string(value));
      }
      options.window = static_cast<size_t>(*bytes * unit);
    } else if (arg == "--time-limit") {
      auto seconds = parse_number(value);
      // The cap also keeps the deadline sum below in range: 1e7 seconds are 1e16 nanoseconds, well
      // within 64 bits.
      if (!seconds || *seconds > 1e7) return bad_usage("not a time limit in seconds: " + std::string(value));
      time_limit = *seconds;
    } else if (arg == "--port-file") {
      port_file = value;
    } else {
      return bad_usage("unknown option " + std::string(arg));
    }
  }
  if (!have_target) return bad_usage("--target is required");

  try {
    tervane::test::DelayRelay relay(options);
    // Set before the handlers are installed, so that a signal they catch finds the relay. A stop
    // that comes before serve() is not lost: its byte waits in the pipe and ends the loop at the
    // first poll.
    g_relay = &relay;
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
    // A parent that ended between the check above and now.
    if (::getppid() != parent) relay.stop();

    std::printf("%u\n", static_cast<unsigned>(relay.port()));
    // Stdout to a pipe is buffered in full, so without the flush a waiting parent would not see
    // the port while the relay runs. Clients may connect at once, as the constructor already
    // listens.
    std::fflush(stdout);
    if (!port_file.empty()) {
      // Written under another name in the same folder and then renamed, so that whoever waits for
      // port_file never reads it half written. The inner block closes the stream before the
      // rename.
      std::string temporary = port_file + ".tmp";
      {
        std::ofstream out(temporary);
        out << relay.port() << '\n';
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
      }
      std::filesystem::rename(temporary, port_file);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(time_limit));
    std::string why = relay.serve(deadline);
    // Cleared before the relay is destroyed at the end of the block, so a late signal does
    // nothing.
    g_relay = nullptr;
    auto counters = relay.counters();
    std::fprintf(stderr, "tervane-relay: %s; %llu connections, %llu bytes up, %llu bytes down\n", why.c_str(),
                 static_cast<unsigned long long>(counters.connections),
                 static_cast<unsigned long long>(counters.bytes_up),
                 static_cast<unsigned long long>(counters.bytes_down));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tervane-relay: %s\n", e.what());
    return 1;
  }
}
