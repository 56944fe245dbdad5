// The operating-system services the core needs, with one implementation file
// per platform (platform_posix.cpp, platform_win32.cpp). No OS type appears
// here.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace tervane::platform {

// Known folders. nullopt when the lookup fails.
// Windows: roaming and local application data, the user's profile.
// Linux: $XDG_CONFIG_HOME (else ~/.config), $XDG_DATA_HOME (else
// ~/.local/share), $HOME (else the passwd entry).
std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> home_dir();

// The full path of the running executable.
Result<std::filesystem::path> current_exe();

// The canonical absolute form of an existing path: links followed, and on
// Windows case and drive form normalised.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// An open lock file. Closing it (destruction) releases any lock held through it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Opens (creating if absent, never truncating) a file for writing, sharing
  // read, write and delete access with other openers.
  static Result<LockFile> open(const std::filesystem::path& path);

  enum class TryLock { Locked, HeldElsewhere };
  // An exclusive lock on the whole file, without waiting.
  Result<TryLock> try_lock_exclusive();

  bool is_open() const;

 private:
  explicit LockFile(long long handle) : handle_(handle) {}
  long long handle_ = -1;  // a file descriptor or a HANDLE value
};

}  // namespace tervane::platform
