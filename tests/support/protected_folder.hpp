// Protects a folder against changes while the object lives, also from root
// (whom permission bits do not stop): as root with a file attribute
// (FS_APPEND_FL: nothing in it can be removed; FS_IMMUTABLE_FL: nothing can be
// added or removed), otherwise by taking away write permission, which stops
// both.
#pragma once

#include <filesystem>

namespace tervane::test {

class ProtectedFolder {
 public:
  ProtectedFolder(std::filesystem::path folder, int attribute);
  ~ProtectedFolder();
  ProtectedFolder(const ProtectedFolder&) = delete;
  ProtectedFolder& operator=(const ProtectedFolder&) = delete;

  // False when the file system refused the attribute: the folder is not
  // protected and the test should be skipped.
  bool active() const { return active_; }

 private:
  bool change_attribute(bool on);

  std::filesystem::path folder_;
  int attribute_;
  bool active_ = false;
};

}  // namespace tervane::test
