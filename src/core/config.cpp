/*
 * Turns launcher.json into a LauncherConfig and back, and finds the game executable on disk.
 * Reading goes from the whole file through json::parse to a tree, whose values are converted one
 * by one and laid over the defaults; writing formats the fields as text and replaces the file
 * atomically. parse_config reports what is wrong, while load_from turns a failure into the
 * defaults. After loading, reconcile_install_dir overwrites game_exe with what the disk shows, in
 * memory alone, so a caller that wants to keep the result must save it.
 */
#include "core/config.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

using platform::path_from_utf8;
using platform::utf8_of;

// The operating system ends a path at a NUL: a path with one would name
// another file than the one saved back, so it makes the file malformed.
Result<fs::path> path_value(const json::Value& value) {
  if (value.text.find('\0') != std::string::npos)
    return fail(json::invalid_value(value, "a path without NUL characters"));
  return path_from_utf8(value.text);
}

// Null is refused here, unlike for the other two settings: leaving the key out is how a file asks
// for the default folder.
Result<fs::path> install_dir_of(const json::Value& value) {
  if (value.kind != json::Value::Kind::String) return fail(json::invalid_type(value, "a path string"));
  return path_value(value);
}

// The outer Result carries a parse error and the inner optional tells whether a path is set, so
// null is a success with no path.
Result<std::optional<fs::path>> game_exe_of(const json::Value& value) {
  if (value.kind == json::Value::Kind::Null) return std::optional<fs::path>();
  if (value.kind != json::Value::Kind::String) return fail(json::invalid_type(value, "a path string or null"));
  auto path = path_value(value);
  if (!path) return fail(std::move(path.error()));
  return std::optional<fs::path>(std::move(*path));
}

Result<uint64_t> rate_limit_of(const json::Value& value) {
  constexpr std::string_view expected = "a whole number of bytes per second";
  if (value.kind == json::Value::Kind::Null) return uint64_t{0};
  if (value.kind != json::Value::Kind::Number) return fail(json::invalid_type(value, expected));
  // as_u64 takes digits only, so 1e6, 1.0 and -1 have the right kind but fail as invalid values.
  const std::optional<uint64_t> rate = value.as_u64();
  if (!rate) return fail(json::invalid_value(value, expected));
  return *rate;
}

// The checks of locate_game_exe's first step on one folder.
std::optional<fs::path> game_exe_in(const fs::path& folder) {
  const auto system = find_child_ci(folder, "system");
  if (!system) return std::nullopt;
  auto exe = find_child_ci(*system, "drellik.exe");
  // find_child_ci also returns folders, so a folder named drellik.exe has to be ruled out here.
  if (!exe || !platform::is_regular_file(*exe)) return std::nullopt;
  return exe;
}

// The whole content of a regular file; nullopt when it cannot be read.
std::optional<std::string> read_text(const fs::path& file) {
  if (!platform::is_regular_file(file)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // The last read usually fails because it got less than a full chunk, yet its bytes count: a file
  // of 10000 bytes gives 8192, then 1808 through gcount(), then 0, which ends the loop.
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
  // Reaching the end sets only the end and fail bits. The bad bit means a real read error, and a
  // partial text must not be parsed.
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

fs::path config_dir() {
  const auto roaming = platform::roaming_app_data();
  const auto local = platform::local_app_data();
  // Either folder missing leads to the fallback, although the path itself uses only the roaming
  // one.
  if (!roaming || !local) return fs::path(".");
  return *roaming / "tervane" / "config";
}

LauncherConfig LauncherConfig::defaults() {
  const auto home = platform::home_dir();
  return LauncherConfig{(home ? *home : fs::path(".")) / "tervane", std::nullopt};
}

LauncherConfig LauncherConfig::load() { return load_from(config_dir() / "launcher.json"); }

LauncherConfig LauncherConfig::load_from(const fs::path& file) {
  const auto text = read_text(file);
  // A file that is missing, unreadable or not UTF-8 gives the defaults without a log line; only a
  // parse failure below is logged.
  if (!text || !text::valid_utf8(*text)) return defaults();
  auto parsed = parse_config(*text);
  if (!parsed) {
    log::warn(log::Target::config, fmt::format("config at {} is malformed ({}); using defaults",
                                               platform::display(file), parsed.error().message()));
    return defaults();
  }
  return std::move(*parsed);
}

Result<LauncherConfig> parse_config(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail(std::move(document.error()));

  // Starting from the defaults lets an absent key keep its default value. An error returns at
  // once, so a half-filled config never leaves this function.
  LauncherConfig config = LauncherConfig::defaults();
  const json::Value& root = *document;

  if (root.kind == json::Value::Kind::Object) {
    bool have_install_dir = false;
    bool have_game_exe = false;
    bool have_rate_limit = false;
    // The tree keeps repeated keys, so the flags are what detects them: two "game_exe" members
    // fail even when both are null.
    for (const auto& [key, value] : root.members) {
      if (key == "install_dir") {
        if (have_install_dir) return fail(json::error_at("duplicate field `install_dir`", value.begin));
        have_install_dir = true;
        auto dir = install_dir_of(value);
        if (!dir) return fail(std::move(dir.error()));
        config.install_dir = std::move(*dir);
      } else if (key == "game_exe") {
        if (have_game_exe) return fail(json::error_at("duplicate field `game_exe`", value.begin));
        have_game_exe = true;
        auto exe = game_exe_of(value);
        if (!exe) return fail(std::move(exe.error()));
        config.game_exe = std::move(*exe);
      } else if (key == "download_rate_limit") {
        if (have_rate_limit) return fail(json::error_at("duplicate field `download_rate_limit`", value.begin));
        have_rate_limit = true;
        auto rate = rate_limit_of(value);
        if (!rate) return fail(std::move(rate.error()));
        config.download_rate_limit = *rate;
      }
      // Any other key is skipped, whatever its value.
    }
    return config;
  }

  // The positional form is [install_dir, game_exe], and an empty array means all defaults.
  if (root.kind == json::Value::Kind::Array) {
    if (root.items.size() > 2) {
      // items[2] is the first element too many, so the error points there.
      return fail(json::error_at(fmt::format("invalid length {}, expected at most 2 elements", root.items.size()),
                                 root.items[2].begin));
    }
    if (root.items.size() >= 1) {
      auto dir = install_dir_of(root.items[0]);
      if (!dir) return fail(std::move(dir.error()));
      config.install_dir = std::move(*dir);
    }
    if (root.items.size() == 2) {
      auto exe = game_exe_of(root.items[1]);
      if (!exe) return fail(std::move(exe.error()));
      config.game_exe = std::move(*exe);
    }
    return config;
  }

  return fail(json::invalid_type(root, "a settings object"));
}

Result<std::string> serialize_config(const LauncherConfig& config) {
  // A path may hold a name that has no UTF-8 form. Failing here, before save_to writes anything,
  // leaves the earlier settings file as it was.
  const auto install_dir = utf8_of(config.install_dir);
  if (!install_dir) return fail("path contains invalid UTF-8 characters");
  std::string game_exe = "null";
  if (config.game_exe) {
    const auto exe = utf8_of(*config.game_exe);
    if (!exe) return fail("path contains invalid UTF-8 characters");
    game_exe = json::quote(*exe);
  }
  // The fragment brings its own leading comma, so leaving it out at 0 still gives valid JSON.
  std::string rate_limit;
  if (config.download_rate_limit > 0)
    rate_limit = fmt::format(",\n  \"download_rate_limit\": {}", config.download_rate_limit);
  return fmt::format("{{\n  \"install_dir\": {},\n  \"game_exe\": {}{}\n}}", json::quote(*install_dir), game_exe,
                     rate_limit);
}

Status LauncherConfig::save() const { return save_to(config_dir() / "launcher.json"); }

Status LauncherConfig::save_to(const fs::path& file) const {
  if (file.has_parent_path()) {
    if (Status created = platform::create_folders(file.parent_path()); !created) return created;
  }
  auto text = serialize_config(*this);
  if (!text) return fail(std::move(text.error()));
  // Never truncate the settings in place: a crash or a full disk in the middle
  // of the write would lose the player's folder.
  return platform::write_file_atomically(file, *text);
}

// The exact name wins over other spellings, which matters on a case-sensitive file system that
// holds both "system" and "System". Among other spellings the first one listed is returned.
std::optional<fs::path> find_child_ci(const fs::path& folder, std::string_view name) {
  const fs::path exact = folder / path_from_utf8(name);
  // Something there, links followed.
  if (platform::inspect_target(exact)) return exact;
  // With an error code an unreadable folder ends the loop and reads as "not found" instead of
  // throwing.
  std::error_code ec;

  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto entry_name = utf8_of(it->path().filename());
    if (!entry_name) continue;  // not a Unicode name: cannot match
    if (text::ascii_iequals(*entry_name, name)) return it->path();
  }
  return std::nullopt;
}

std::optional<fs::path> locate_game_exe(const fs::path& folder) {
  if (auto exe = game_exe_in(folder)) return exe;

  // One level down, in the order the file system lists the folder.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because a failed query should skip this entry only; stored in ec it
    // would end the whole search.
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    if (auto exe = game_exe_in(it->path())) return exe;
  }
  return std::nullopt;
}

void reconcile_install_dir(LauncherConfig& config) {
  auto exe = platform::current_exe();
  // When the executable's path is unknown, the search falls back to the configured install_dir.
  reconcile_install_dir(config, exe ? std::optional<fs::path>(*exe) : std::nullopt);
}

void reconcile_install_dir(LauncherConfig& config, const std::optional<fs::path>& executable) {
  // A launcher inside a client (or one folder above one) adopts it.
  if (executable && executable->has_parent_path()) {
    const fs::path folder = executable->parent_path();
    // The adopted folder is the launcher's own, even when the client is one level down: a launcher
    // in /games that finds /games/client/system/drellik.exe sets install_dir to /games.
    if (auto exe = locate_game_exe(folder)) {
      config.install_dir = folder;
      config.game_exe = std::move(exe);
      return;
    }
  }
  // This also clears a stored game_exe when nothing is found, so a stale path does not survive
  // start-up.
  config.game_exe = locate_game_exe(config.install_dir);
}

}  // namespace tervane
