// The launcher's logger: one line per event (timestamp, level, target,
// message) on standard output or standard error.
//
// Targets are module paths under "launcher" (launcher::patch, ...). The filter
// is a comma-separated list of directives, each "level" or "target=level",
// with prefix semantics: a directive for "launcher" covers "launcher::patch",
// and the longest matching target wins. The default is "launcher=info";
// SPDLOG_LEVEL overrides it when it is set and parses, and is silently
// ignored otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tervane::log {

enum class Level { trace, debug, info, warn, error, off };

enum class Target { app, config, instance, patch, relocate };

// "launcher::app", "launcher::config", ...
std::string_view target_name(Target target);

// A parsed filter: ordered directives; a directive without a target applies to
// every target not matched more specifically.
struct Filter {
  struct Directive {
    std::string target;  // empty: all targets
    Level level;
  };
  std::vector<Directive> directives;

  // The most specific directive's level for a target name, or off when no
  // directive matches.
  Level level_for(std::string_view target) const;
};

inline constexpr std::string_view default_filter = "launcher=info";

// Parses a filter; nullopt when the text is not a valid filter.
std::optional<Filter> parse_filter(std::string_view text);

// The filter in force: SPDLOG_LEVEL when it parses, else the default.
Filter filter_from_environment();

enum class Stream { standard_output, standard_error };
enum class Colour {
  unless_no_color,  // colour unless NO_COLOR is set non-empty
  terminal_only,    // as above, and only when the stream is a terminal
};
// Where the colour is a property of a console window rather than of the text
// (Windows), a stream redirected to a file or a pipe is never coloured: it
// gets the plain lines.

struct Options {
  Stream stream = Stream::standard_output;
  Colour colour = Colour::unless_no_color;
  // When set, every line also goes (without colour) to a new file of this run
  // in that folder, "{file_prefix}-{UTC time to the millisecond}-{random}.log"; the folder keeps
  // the newest `kept_files` of them and older ones are deleted. A folder or
  // file that cannot be made only costs the file (a WARN says why).
  std::optional<std::filesystem::path> file_folder;
  std::string file_prefix = "launcher";
  size_t kept_files = 5;
};

// Installs the process-wide logger. Fails only if the logging library refuses.
Status init(const Options& options = {});

// The file of this run's log lines, when init() opened one.
std::optional<std::filesystem::path> log_file();

// True when an event of this level for this target passes the filter, so that
// callers can skip building an expensive message.
bool enabled(Level level, Target target);

void write(Level level, Target target, std::string_view message);
inline void error(Target t, std::string_view m) { write(Level::error, t, m); }
inline void warn(Target t, std::string_view m) { write(Level::warn, t, m); }
inline void info(Target t, std::string_view m) { write(Level::info, t, m); }
inline void debug(Target t, std::string_view m) { write(Level::debug, t, m); }

// Tests: every event that passes the filter is also handed to the observer
// (on the emitting thread). Pass an empty function to remove it.
using Observer = std::function<void(Level, Target, std::string_view message)>;
void set_observer(Observer observer);

// Tests: replaces the filter in force (init() reads the environment).
void set_filter(const Filter& filter);

}  // namespace tervane::log
