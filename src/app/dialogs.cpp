/*
 * Climbs from a path towards its root until it meets an existing folder.
 */
#include "app/dialogs.hpp"

#include <system_error>

namespace tervane::app::dialogs {

std::filesystem::path nearest_existing_folder(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(start, ec);
  if (ec) return {};
  while (!folder.empty()) {
    if (std::filesystem::is_directory(folder, ec)) return folder;
    // A root is its own parent, so without this stop a missing root would loop forever.
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return {};
}

}  // namespace tervane::app::dialogs
