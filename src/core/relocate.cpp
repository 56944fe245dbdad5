#include "core/relocate.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;

// The components of a path that name something: "." and the empty component
// of a trailing separator are left out, so "games/./client/" and
// "games/client" compare equal.
std::vector<fs::path> significant_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& component : path) {
    if (component.empty() || component == ".") continue;
    out.push_back(component);
  }
  return out;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  auto ca = platform::canonical(a);
  auto cb = platform::canonical(b);
  if (ca && cb) return *ca == *cb;
  // One of them does not resolve (typically a game folder not created yet):
  // compare the paths as they are written.
  return significant_components(a) == significant_components(b);
}

Result<Relocation> relocate_into(const fs::path& game_folder) {
  return relocate_into(game_folder, platform::current_exe());
}

Result<Relocation> relocate_into(const fs::path& game_folder, const Result<fs::path>& executable) {
  if (!executable) return fail(executable.error().wrap("cannot determine current executable"));
  const fs::path& source = *executable;
  if (!source.has_filename()) return fail("executable path has no file name");
  const fs::path target = game_folder / source.filename();
  if (!source.has_parent_path()) return fail("executable path has no parent");

  if (same_folder(source.parent_path(), game_folder)) return relocation::AlreadyThere{};

  if (Status created = platform::create_folders(game_folder); !created) {
    return fail(std::move(created.error()).wrap(fmt::format("cannot create {}", platform::display(game_folder))));
  }

  // A move is all it takes on the same volume; the rename replaces an older
  // launcher of the same name and never copies (across volumes it fails).
  if (platform::replace_file(source, target)) return relocation::Moved{target};

  // Typically another volume. The rename's error says nothing the copy's
  // would not. The copy goes to a temporary name beside the target and is
  // renamed over it only when complete: a failed copy leaves a working older
  // launcher as it was, never half of the new one.
  if (Status copied = platform::copy_file_atomically(source, target); !copied) {
    return fail(std::move(copied.error()).wrap(fmt::format("cannot copy launcher to {}", platform::display(target))));
  }

  // A running program's file cannot be deleted on Windows: the original
  // stays, and the player is told it may go.
  if (Status removed = platform::remove_entry(source); !removed) {
    log::debug(log::Target::relocate,
               fmt::format("left original launcher at {}: {}", platform::display(source), removed.error().chain()));
    return relocation::Copied{target};
  }
  return relocation::Moved{target};
}

}  // namespace tervane
