// The launcher's settings (the game client folder, and an optional download
// rate limit) in launcher.json inside the per-user configuration folder, and
// the search for the game executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace tervane {

// The per-user configuration folder: {roaming app data}/tervane/config, or "."
// when a known folder cannot be found. Not created here.
std::filesystem::path config_dir();

struct LauncherConfig {
  std::filesystem::path install_dir;
  std::optional<std::filesystem::path> game_exe;
  // "download_rate_limit": the most bytes a second a check may fetch, all
  // its transfers together; 0 (or the key absent, or null) for no limit.
  // Only the object form holds it; save() writes it when it is not 0.
  uint64_t download_rate_limit = 0;

  // install_dir = {home}/tervane (or ./tervane), no game_exe.
  static LauncherConfig defaults();
  // Reads config_dir()/launcher.json; never fails (a malformed file is logged
  // at WARN and answered with the defaults).
  static LauncherConfig load();
  // Reads from an explicit settings file; load() calls this.
  static LauncherConfig load_from(const std::filesystem::path& file);
  // Writes config_dir()/launcher.json in the fixed layout.
  Status save() const;
  Status save_to(const std::filesystem::path& file) const;
};

// Parses settings text (object or positional array form). The error's message
// is the reader's message with its line and column.
Result<LauncherConfig> parse_config(std::string_view text);
// The exact text save() writes.
Result<std::string> serialize_config(const LauncherConfig& config);

// The entry of `folder` named `name`, exactly or ignoring ASCII case.
std::optional<std::filesystem::path> find_child_ci(const std::filesystem::path& folder, std::string_view name);

// system/drellik.exe (any ASCII case) in `folder` or in one of its direct
// subfolders.
std::optional<std::filesystem::path> locate_game_exe(const std::filesystem::path& folder);

// Start-up: adopt the launcher's own folder when a client is found around it,
// else re-discover game_exe under install_dir. Nothing is saved.
void reconcile_install_dir(LauncherConfig& config);
// The same with the executable's path given (tests).
void reconcile_install_dir(LauncherConfig& config, const std::optional<std::filesystem::path>& executable);

}  // namespace tervane
