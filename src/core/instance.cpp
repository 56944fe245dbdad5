/*
 * Opens the lock file, tries to lock it and sorts the result into the three outcomes. The caller
 * must keep the returned InstanceLock alive, since it owns the handle that carries the lock.
 */
#include "core/instance.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

// The error is logged here and still handed on, so the caller can tell it from a running launcher.
InstanceLock::Outcome unavailable(const fs::path& lock_path, Error error) {
  log::warn(log::Target::instance, fmt::format("could not use single-instance lock at {}: {}; continuing unguarded",
                                               platform::display(lock_path), error.chain()));
  return InstanceLock::Unavailable{std::move(error)};
}

}  // namespace

InstanceLock::Outcome InstanceLock::acquire() { return acquire_at(config_dir() / "launcher.lock"); }

InstanceLock::Outcome InstanceLock::acquire_at(const fs::path& lock_path) {
  if (lock_path.has_parent_path()) {
    if (Status created = platform::create_folders(lock_path.parent_path()); !created) {
      return unavailable(lock_path, std::move(created.error()));
    }
  }

  auto file = platform::LockFile::open(lock_path);
  if (!file) return unavailable(lock_path, std::move(file.error()));

  auto locked = file->try_lock_exclusive();
  if (!locked) return unavailable(lock_path, std::move(locked.error()));  // the handle closes here
  // Only this answer proves another holder; a failed attempt counts as Unavailable.
  if (*locked == platform::LockFile::TryLock::HeldElsewhere) return AlreadyRunning{};
  return InstanceLock(std::move(*file));
}

}  // namespace tervane
