// tervane-patch, the headless patcher: its command line, the JSON lines it
// prints for --json, and the one-line progress display it draws on a terminal.
// Pure functions, so they can be tested without a process or a terminal.
//
//   Options / parse_args / usage     the command line
//   parse_rate                       the value of --limit-rate
//   event_json                       one PatchEvent as one JSON object
//   format_bytes / progress_line     the progress display
//   exit_status                      how a run's last event maps to the exit status
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "core/progress.hpp"

namespace tervane::patch_cli {

// Exit statuses (an interrupted run ends with 128 + the signal's number).
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

struct Options {
  CheckMode mode = CheckMode::System;  // --full: CheckMode::Full
  bool json = false;                   // --json
  bool help = false;                   // -h, --help (nothing else is then required)
  std::string manifest_url;            // --manifest URL, else the build's default
  // --public-key KEY (up to two), else the build's keys; none: unsigned.
  std::vector<std::string> public_keys;
  std::filesystem::path dir;  // the client folder (required)
  // --test-ranges N[/BYTES], for tests and benchmarks, not in --help: files
  // with BYTES (default: the engine's) left to fetch go in up to N ranges
  // (1 to 16; 1: every file in one stream).
  RangeSteering ranges;
  uint64_t rate_limit = 0;  // --limit-rate RATE in bytes per second; 0: none
};

// A rate as command-line HTTP tools write it: a whole number of bytes per
// second, optionally followed by K, M or G (either case) for 1024, 1024^2 or
// 1024^3 times as many: "500000", "200K", "3m", "1G". 0 means no limit. The
// error says what is wrong with the text.
Result<uint64_t> parse_rate(std::string_view text);

// Parses the arguments after the program name. The error's message says what
// is wrong with the command line ("missing DIR", "unknown option --x", ...).
Result<Options> parse_args(std::span<const std::string_view> args);

// The --help text (ends with a line feed).
std::string usage();

// One event as one JSON object without a line feed:
// {"event":"started"}, {"event":"checking","checked":N,"total":M}, ...
std::string event_json(const PatchEvent& event);

// A byte count for people: "1023 B", "1.5 KB", "1.0 MB", ... up to "TB".
std::string format_bytes(uint64_t bytes);

// The progress line for an event, at most `width` columns (counted as UTF-8
// code points): the stage title ("Connecting", "Checking files",
// "Updating {path}", "Ready to play", "Failed"), the counts or byte sizes, and
// a bar with a percentage when the event gives a fraction.
std::string progress_line(const PatchEvent& event, size_t width);

// The exit status for a run whose final event is `last` (nullopt when the
// worker ended without one); `interrupted_by` is the signal that made this
// program cancel the run, or 0.
int exit_status(const std::optional<PatchEvent>& last, int interrupted_by);

}  // namespace tervane::patch_cli
