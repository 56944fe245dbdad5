// Protects a folder against changes while the object lives, also from root
// (whom permission bits do not stop).
//
// Linux: as root with a file attribute (FS_APPEND_FL for no_removal: nothing
// in it can be removed; FS_IMMUTABLE_FL for read_only: nothing can be added or
// removed), otherwise by taking away write permission, which stops both.
// Windows: no_removal holds every entry of the folder open without delete
// sharing, as a scanner or another program does; read_only
// would need an access-control list, which Wine does not enforce, so it is
// never active there.
#pragma once

#include <filesystem>
#include <vector>

namespace tervane::test {

class ProtectedFolder {
 public:
  enum class Protection { no_removal, read_only };

  ProtectedFolder(std::filesystem::path folder, Protection protection);
  ~ProtectedFolder();
  ProtectedFolder(const ProtectedFolder&) = delete;
  ProtectedFolder& operator=(const ProtectedFolder&) = delete;

  // False when the system refused the protection: the folder is not
  // protected and the test should be skipped.
  bool active() const { return active_; }

 private:
  bool change_attribute(bool on);

  std::filesystem::path folder_;
  Protection protection_;
  bool active_ = false;
  std::vector<void*> handles_;  // Windows: the entries held open
};

}  // namespace tervane::test
