// Keeps a user from running two launchers at once: an exclusive lock on
// config_dir()/launcher.lock, held for the life of the window and dropped by
// the operating system when the handle closes or the process dies.
#pragma once

#include <filesystem>
#include <variant>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace tervane {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

  struct AlreadyRunning {};
  struct Unavailable {
    Error error;
  };
  using Outcome = std::variant<InstanceLock, AlreadyRunning, Unavailable>;

  // Takes the lock in config_dir(). Unavailable is logged at WARN here.
  static Outcome acquire();
  // The same with an explicit lock-file path (tests).
  static Outcome acquire_at(const std::filesystem::path& lock_path);

 private:
  explicit InstanceLock(platform::LockFile file) : file_(std::move(file)) {}
  platform::LockFile file_;
};

}  // namespace tervane
