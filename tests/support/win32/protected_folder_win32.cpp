// Protection on Windows: every entry of the folder held open without delete
// sharing, so that none of them can be removed or renamed while the object
// lives. The folder itself is left alone: holding it so would look to the
// launcher like another check holding its lock on the folder.
#include <windows.h>

#include "support/protected_folder.hpp"

namespace tervane::test {

namespace fs = std::filesystem;

ProtectedFolder::ProtectedFolder(fs::path folder, Protection protection)
    : folder_(std::move(folder)), protection_(protection) {
  if (protection_ != Protection::no_removal) return;
  auto hold = [this](const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handles_.push_back(h);
    return true;
  };
  active_ = true;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    active_ = active_ && hold(entry.path());
  }
  active_ = active_ && !ec;
}

ProtectedFolder::~ProtectedFolder() {
  for (void* h : handles_) ::CloseHandle(h);
}

bool ProtectedFolder::change_attribute(bool) { return false; }

}  // namespace tervane::test
