// tervane-patch: checks and updates a game client folder from the command
// line, through the same worker the launcher window uses. See usage().
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/patch/run_state.hpp"
#include "core/patch/worker.hpp"
#include "platform/platform.hpp"
#include "patch-cli/cli.hpp"
#include "patch-cli/console.hpp"

namespace tervane::patch_cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// At most this many progress redraws a second.
constexpr auto redraw_interval = 100ms;
// A redraw waits this long after a log line, so that the worker's line is
// written before the progress line returns beneath it.
constexpr auto settle_after_log = 30ms;

// The progress line on standard error. Log lines come from the worker thread
// and are written right after the log observer runs, so the observer clears
// the progress line first and the main loop draws it again afterwards.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  void draw(const std::string& text) {
    std::lock_guard lock(mutex_);
    write("\r" + text + "\x1b[K");
    open_ = true;
    console::set_progress_line_open(true);
  }

  // Ends the line so that whatever follows starts on a fresh one.
  void finish() {
    std::lock_guard lock(mutex_);
    if (open_) write("\n");
    open_ = false;
    console::set_progress_line_open(false);
  }

  // From any thread, right before a log line is written.
  void clear_for_log() {
    last_log_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (open_) write("\r\x1b[K");
    open_ = false;
    console::set_progress_line_open(false);
  }

  Clock::time_point last_log() const {
    return Clock::time_point(Clock::duration(last_log_.load(std::memory_order_relaxed)));
  }

 private:
  static void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  const bool enabled_;
  std::mutex mutex_;
  bool open_ = false;
  std::atomic<Clock::rep> last_log_{0};
};

int run(const Options& options) {
  if (auto installed = console::install(); !installed) {
    log::error(log::Target::app, installed.error().chain());
    return exit_failed;
  }

  ProgressLine progress(console::stderr_is_terminal());
  if (progress.enabled()) {
    log::set_observer([&progress](log::Level, log::Target, std::string_view) {
      progress.clear_for_log();
      console::wake();
    });
  }

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(options.dir, ec);
  if (ec) dir = options.dir;

  PatchJob job = default_job(dir, options.mode);
  job.manifest_url = options.manifest_url;
  job.public_keys = options.public_keys;
  job.rate_limit = options.rate_limit;
  job.ranges = options.ranges;
  // The worker is joined before run() returns: its thread, and whatever its
  // TLS library keeps per thread, is gone before main ends.
  JoinablePatchRun started = start_patch_worker(std::move(job), [] { console::wake(); });
  PatchRun& run = started.run;

  RunState seen(event::Started{});  // Started is shown until the worker speaks
  bool json_ok = options.json;
  int cancelled_by = 0;
  bool dirty = progress.enabled();
  Clock::time_point last_draw{};

  for (;;) {
    if (cancelled_by == 0 && console::interrupt_signal() != 0) {
      cancelled_by = console::interrupt_signal();
      run.cancel.cancel();
      log::info(log::Target::app, fmt::format("{}: cancelling the check; interrupt again to quit at once",
                                              cancelled_by == SIGTERM ? "terminated" : "interrupted"));
    }

    const size_t received = seen.drain(run.events, [&json_ok](const PatchEvent& event) {
      if (!json_ok) return;
      const std::string line = event_json(event) + "\n";
      // A reader that went away does not stop the run; it just stops getting
      // lines.
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        json_ok = false;
      }
    });
    if (received > 0) dirty = progress.enabled();

    // A log line cleared the progress line: draw it again beneath.
    if (progress.enabled() && progress.last_log() > last_draw) dirty = true;

    const auto now = Clock::now();
    if (dirty) {
      const auto due = std::max(last_draw + redraw_interval, progress.last_log() + settle_after_log);
      if (seen.ended() || now >= due) {
        const size_t columns = console::stderr_columns();
        progress.draw(progress_line(*seen.last(), columns > 1 ? columns - 1 : columns));
        last_draw = now;
        dirty = false;
      }
    }

    if (run.events.disconnected()) {
      // The worker disconnects as its last act: it is about to end.
      started.thread.join();
      break;
    }

    // The worker wakes us after every event; the time-outs cover a pending
    // redraw and the moment between the final event and the disconnection.
    auto timeout = std::chrono::milliseconds(250);
    if (seen.ended())
      timeout = 10ms;
    else if (dirty)
      timeout = redraw_interval;
    console::wait(timeout);
  }

  if (progress.enabled()) {
    progress.finish();
    log::set_observer({});
  }
  if (!seen.ended()) log::error(log::Target::app, RunState::abandoned_log_line);
  return exit_status(seen.outcome(), cancelled_by);
}

}  // namespace
}  // namespace tervane::patch_cli

int main(int argc, char** argv) {
  using namespace tervane;
  using namespace tervane::patch_cli;

  // UTF-8 on every system, so that a folder named in any script arrives whole.
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  const std::vector<std::string_view> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  const auto options = parse_args(args);
  if (!options) {
    // The message, the synopsis (the first line of the help) and a pointer to
    // the rest.
    const std::string help = usage();
    fmt::print(stderr, "tervane-patch: {}\n{}\nRun 'tervane-patch --help' for details.\n", options.error().message(),
               help.substr(0, help.find('\n')));
    return exit_usage;
  }
  if (options->help) {
    fmt::print("{}", usage());
    return exit_ok;
  }
  log::Options log_options;
  log_options.stream = log::Stream::standard_error;
  log_options.colour = log::Colour::terminal_only;
  if (auto logging = log::init(log_options); !logging) {
    fmt::print(stderr, "Error: cannot start logging: {}\n", logging.error().chain());
    return exit_failed;
  }
  return run(*options);
}
