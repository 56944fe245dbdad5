// The operating-system services the core needs, with one implementation file
// per platform (platform_posix.cpp, platform_win32.cpp). No OS type appears
// here.
//
//   Known folders ........ roaming_app_data, local_app_data, home_dir
//   Paths ................ current_exe, canonical, display
//   Files ................ write_file_atomically
//   Lock file ............ LockFile
//   Processes ............ start_detached
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tervane::platform {

// Known folders. nullopt when the lookup fails.
// Windows: roaming and local application data, the user's profile.
// Linux: $XDG_CONFIG_HOME (else ~/.config), $XDG_DATA_HOME (else
// ~/.local/share), $HOME (else the passwd entry). A relative XDG value is
// invalid and ignored, as if unset.
std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> home_dir();

// The full path of the running executable. Fails with the OS error.
Result<std::filesystem::path> current_exe();

// The canonical absolute form of an existing path: links followed, and on
// Windows case and drive form normalised. Fails with the OS error.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// A path as shown in messages (the platform's display form, as UTF-8 text;
// bytes that are not text are shown as they are or replaced, never an error).
std::string display(const std::filesystem::path& path);

// Replaces the content of `file` with `data` so that a crash or a full disk
// leaves either the old or the new content, never a mix: the data goes to a
// new file in the same folder, is flushed to the disk, and is then renamed over
// `file`. The folder must exist. Fails with the OS error; the temporary file is
// removed on failure.
Status write_file_atomically(const std::filesystem::path& file, std::string_view data);

// An open lock file. Closing it (destruction) releases any lock held through it.
// The lock belongs to this open file, not to the process: a second open of the
// same file, even in the same process, does not share it, and closing other
// handles of the file does not release it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Opens (creating if absent, never truncating) a file for writing, sharing
  // read, write and delete access with other openers. Fails with the OS error.
  static Result<LockFile> open(const std::filesystem::path& path);

  enum class TryLock { Locked, HeldElsewhere };
  // An exclusive lock on the whole file, without waiting. HeldElsewhere when
  // another open file holds a conflicting lock; any other failure is the OS
  // error.
  Result<TryLock> try_lock_exclusive();

  bool is_open() const;

 private:
  explicit LockFile(long long handle) : handle_(handle) {}
  void close();
  long long handle_ = -1;  // a file descriptor or a HANDLE value
};

// Starts `program` with the single argument `argument` and `working_dir` as
// its working folder, without waiting for it and without keeping anything of
// it: the program runs on its own and may outlive the launcher. `program` and
// `working_dir` should be absolute.
// Linux: spawned directly (no shell), in a session of its own, with default
// signal handling and none of the launcher's open files beyond standard input,
// output and error; reaped in the background, so it never lingers as a zombie.
// Windows: handed to the shell (ShellExecuteExW), which may first ask the
// user's permission; Declined when the user refuses or the shell cancels the
// start (ERROR_CANCELLED).
// Any other failure is the OS error.
enum class StartOutcome { Started, Declined };
Result<StartOutcome> start_detached(const std::filesystem::path& program, std::string_view argument,
                                    const std::filesystem::path& working_dir);

}  // namespace tervane::platform
