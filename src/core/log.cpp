/*
 * Turns log calls into lines on a standard stream and, when asked, in a file of the current run,
 * filtered by a level kept for each target. A shared state, built on first use with the default
 * filter, holds the levels, the loggers and an optional observer. The init step chooses the sinks,
 * gives each its own formatter, installs one logger per target over those shared sinks, and then
 * applies the filter from the environment. A message is checked against its target's level first,
 * then goes to the observer, then to the logger. Until init has run there are no loggers, so only
 * the observer can receive events.
 */
#include "core/log.hpp"

#include "base/text.hpp"
#include "platform/platform.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

namespace tervane::log {
namespace {

// The enum value of a target is used as its index into arrays of this size, so a new target must
// be added here too, or its index falls outside them.
constexpr std::array<Target, 5> all_targets = {Target::app, Target::config, Target::instance, Target::patch,
                                               Target::relocate};

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// No match is not yet an error for a bare word: parse_filter then tries the same text as a target
// name.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error" || lower == "err") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// True when `target` is `prefix` or lies beneath it as a module path.
bool covers(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  // The first test has shown that target is at least as long as prefix, so this substr cannot
  // throw. Requiring "::" makes "launcher" cover "launcher::patch" but not "launcher2".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Upper-case level names, padded to one width so messages line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Trace has no case of its own below and keeps this initial name.
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        name = "ERROR";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The levels are atomics because write() reads them on any thread without a lock. The loggers have
// no such protection, so init() must finish before other threads start to log.
struct State {
  std::array<std::atomic<Level>, all_targets.size()> levels;
  std::array<std::shared_ptr<spdlog::logger>, all_targets.size()> loggers;
  std::mutex observer_mutex;
  Observer observer;
  std::atomic<bool> has_observer{false};

  State() { apply(*parse_filter(default_filter)); }
  void apply(const Filter& f) {
    for (Target t : all_targets) {
      const Level l = f.level_for(target_name(t));
      levels[static_cast<size_t>(t)].store(l, std::memory_order_relaxed);
      // The logger's own level has to follow the filter: a new spdlog logger starts at info and
      // would drop a debug line that enabled() had let through.
      if (auto& lg = loggers[static_cast<size_t>(t)]) lg->set_level(to_spdlog(l));
    }
  }
};

State& state() {
  static State s;
  return s;
}

bool no_color() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

namespace fs = std::filesystem;

// Plain lines to a standard stream, written straight to its handle: a file or
// a pipe the stream was redirected to gets every line, a GUI program without
// the stream drops them.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StreamSink(platform::Stream stream) : stream_(stream) {}

 protected:
  // Runs with the mutex of base_sink held, so lines from different threads do not mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    platform::write_stream(stream_, std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}

 private:
  platform::Stream stream_;
};

// Plain lines to this run's log file, each handed to the system as it comes
// (nothing is held back in the program), so a crash loses no line.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(platform::File file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Once a write has failed this stays set, and later lines skip even the formatting.
    if (failed_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    failed_ = !file_.write(std::as_bytes(std::span(formatted.data(), formatted.size())));
  }
  void flush_() override {}

 private:
  platform::File file_;
  bool failed_ = false;  // a full disk: the rest of the run goes unlogged
};

// A new log file for this run in `folder`, after deleting all but the newest
// `kept - 1` earlier ones. The names sort by their time.
Result<std::pair<fs::path, platform::File>> open_run_file(const fs::path& folder, const std::string& prefix,
                                                          size_t kept) {
  if (Status created = platform::create_folders(folder); !created) return fail(std::move(created.error()));
  std::vector<fs::path> earlier;
  Result<std::vector<fs::path>> entries = platform::list_folder(folder);
  // A folder that cannot be listed counts as having no earlier files: nothing is deleted, and the
  // new file is still tried.
  const std::vector<fs::path> listed = entries ? std::move(*entries) : std::vector<fs::path>();
  for (const fs::path& path : listed) {
    const std::string name = platform::display(path.filename());
    if (name.starts_with(prefix + "-") && name.ends_with(".log")) earlier.push_back(path);
  }
  std::sort(earlier.begin(), earlier.end());
  const size_t keep = kept > 0 ? kept - 1 : 0;
  // With kept = 5 and seven earlier files, keep is 4 and indexes 0 to 2, the oldest, are removed;
  // four remain and the new file makes five. Adding keep to i, rather than subtracting it from the
  // size, avoids unsigned wraparound when there are fewer files than keep. An entry that cannot be
  // removed is passed over.
  for (size_t i = 0; i + keep < earlier.size(); ++i) (void)platform::remove_entry(earlier[i]);

  const auto now = std::chrono::system_clock::now();
  // The time is split so that the name carries whole seconds and then exactly three digits: 42 ms
  // past the second is written as ".042". The fixed widths are what make sorting by name equal to
  // sorting by time.
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  std::random_device random;
  const fs::path path = folder / platform::path_from_utf8(fmt::format("{}-{:%Y%m%dT%H%M%S}.{:03}Z-{:08x}.log", prefix,
                                                                      seconds, millis, random()));
  Result<platform::File> file = platform::File::create(path);
  if (!file) return fail(std::move(file.error()));
  return std::pair{path, std::move(*file)};
}

}  // namespace

std::string_view target_name(Target target) {
  switch (target) {
    case Target::app:
      return "launcher::app";
    case Target::config:
      return "launcher::config";
    case Target::instance:
      return "launcher::instance";
    case Target::patch:
      return "launcher::patch";
    case Target::relocate:
      return "launcher::relocate";
  }
  return "launcher";
}

// The order of directives matters only between equals. With
// "launcher::patch=debug,launcher=info,warn", the patch target gets debug, the app target gets
// info, and warn is left for names outside "launcher".
Level Filter::level_for(std::string_view target) const {
  std::optional<Level> global;
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      global = d.level;
    } else if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  if (best != nullptr) return best->level;
  return global.value_or(Level::off);
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t pos = 0;
  // At the last part comma equals the text's size, so pos becomes size + 1 and the loop ends. For
  // "info,launcher::patch=debug" pos goes 0, 5, 27. After a trailing comma pos equals the size,
  // which is still a valid start for substr and gives an empty part that is skipped.
  while (pos <= text.size()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const std::string part = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string::npos) {
      // A bare word is either a level for everything or a target at trace level.
      if (auto level = parse_level(part)) {
        f.directives.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives.push_back({part, Level::trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string target = trim(std::string_view(part).substr(0, eq));
      const auto level = parse_level(trim(std::string_view(part).substr(eq + 1)));
      // One bad directive rejects the whole filter, so a caller never gets part of it. A second
      // "=" ends up in the level text and fails there.
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives.push_back({target, *level});
    }
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

Filter filter_from_environment() {
  if (const char* v = std::getenv("SPDLOG_LEVEL")) {
    if (auto f = parse_filter(v)) return *f;
  }
  // Dereferenced without a check, as in State's constructor: default_filter must remain text that
  // parse_filter accepts.
  return *parse_filter(default_filter);
}

namespace {

std::optional<fs::path>& run_file() {
  static std::optional<fs::path> path;
  return path;
}

}  // namespace

Status init(const Options& options) {
  try {
    const bool to_stderr = options.stream == Stream::standard_error;
    const auto stream = to_stderr ? platform::Stream::standard_error : platform::Stream::standard_output;
    bool colour = !no_color();
    // Where colour is part of the text, unless_no_color keeps it even when the stream goes to a
    // pipe or a file; otherwise the stream must be a terminal.
    if (options.colour == Colour::terminal_only || !platform::colour_is_in_text()) {
      colour = colour && platform::is_terminal(stream);
    }

    std::vector<spdlog::sink_ptr> sinks;
    if (!colour) {
      sinks.push_back(std::make_shared<StreamSink>(stream));
    } else if (to_stderr) {
      // The choice of colour has been made above, so spdlog is told not to repeat its own terminal
      // check, which could overrule it.
      sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always));
    } else {
      sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always));
    }
    // Held until the loggers are installed, because a warning written at this point would not
    // reach the new sinks.
    std::optional<Error> file_error;
    // Cleared first, so that log_file() does not name the file of an earlier init() when this one
    // opens none.
    run_file().reset();
    if (options.file_folder) {
      auto opened = open_run_file(*options.file_folder, options.file_prefix, options.kept_files);
      if (opened) {
        run_file() = opened->first;
        sinks.push_back(std::make_shared<FileSink>(std::move(opened->second)));
      } else {
        file_error = std::move(opened.error());
      }
    }
    for (const spdlog::sink_ptr& sink : sinks) {
      auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
      // The '*' flag must be registered before set_pattern, which compiles the pattern and looks
      // up custom flags as it goes. Only the level stands between %^ and %$, the range that a
      // colour sink paints.
      formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
      sink->set_formatter(std::move(formatter));
    }

    State& s = state();
    for (Target t : all_targets) {
      auto logger = std::make_shared<spdlog::logger>(std::string(target_name(t)), sinks.begin(), sinks.end());
      // Asks for a flush after every line. This matters to the colour sinks; the two sinks defined
      // here have nothing to flush.
      logger->flush_on(spdlog::level::trace);
      s.loggers[static_cast<size_t>(t)] = std::move(logger);
    }
    // Must follow the installation of the loggers, since apply() sets the level only on those that
    // exist.
    s.apply(filter_from_environment());
    if (file_error) {
      warn(Target::app,
           fmt::format("cannot keep a log file in {}: {}",
                       text::escape_for_log(platform::display(*options.file_folder)), file_error->chain()));
    }
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::optional<fs::path> log_file() { return run_file(); }

bool enabled(Level level, Target target) {
  const Level min = state().levels[static_cast<size_t>(target)].load(std::memory_order_relaxed);
  // off is the highest value, so without the first test an event of level off would pass every
  // minimum. With a minimum of info, warn passes and debug does not.
  return level != Level::off && min != Level::off && level >= min;
}

void write(Level level, Target target, std::string_view message) {
  if (!enabled(level, target)) return;
  State& s = state();
  // The flag spares the usual case, no observer, from taking the lock. The function is tested
  // again under the lock because it may have been removed in between.
  if (s.has_observer.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.observer_mutex);
    // Called with observer_mutex held, which is not recursive: an observer must not call
    // set_observer() or write an event that passes the filter.
    if (s.observer) s.observer(level, target, message);
  }
  if (auto& logger = s.loggers[static_cast<size_t>(target)]) logger->log(to_spdlog(level), message);
}

void set_observer(Observer observer) {
  State& s = state();
  // Waits for an observer call in progress, so once this returns the previous observer is no
  // longer running.
  std::lock_guard lock(s.observer_mutex);
  // The flag is taken from the parameter before the move below, which leaves the parameter in an
  // unspecified state.
  s.has_observer.store(static_cast<bool>(observer), std::memory_order_release);
  s.observer = std::move(observer);
}

void set_filter(const Filter& filter) { state().apply(filter); }

}  // namespace tervane::log
