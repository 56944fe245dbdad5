/*
 * Takes write access to a folder away on construction and gives it back on destruction, by mode
 * bits for an ordinary user and by inode flags for root. Both ends ask geteuid() afresh, so the
 * effective user must stay the same in between.
 */
#include "support/protected_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tervane::test {

namespace fs = std::filesystem;

ProtectedFolder::ProtectedFolder(fs::path folder, Protection protection)
    : folder_(std::move(folder)), protection_(protection) {
  if (geteuid() != 0) {
    fs::permissions(folder_, fs::perms(0555));
    active_ = true;
  } else {
    active_ = change_attribute(true);
  }
}

ProtectedFolder::~ProtectedFolder() {
  if (geteuid() != 0) {
    fs::permissions(folder_, fs::perms(0755));
  } else if (active_) {
    change_attribute(false);
  }
}

bool ProtectedFolder::change_attribute(bool on) {
  const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    const int attribute = protection_ == Protection::no_removal ? FS_APPEND_FL : FS_IMMUTABLE_FL;
    // FS_IOC_SETFLAGS replaces the whole set, so the folder's other flags are carried over.
    flags = on ? (flags | attribute) : (flags & ~attribute);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

}  // namespace tervane::test
