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

  std::error_code ec;
  fs::create_directories(game_folder, ec);
  if (ec) return fail(Error::os(ec).wrap(fmt::format("cannot create {}", platform::display(game_folder))));

  // A move is all it takes on the same volume; rename replaces an older
  // launcher of the same name.
  fs::rename(source, target, ec);
  if (!ec) return relocation::Moved{target};

  // Typically another volume. The rename's error says nothing the copy's
  // would not.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return fail(Error::os(ec).wrap(fmt::format("cannot copy launcher to {}", platform::display(target))));
  }

  fs::remove(source, ec);
  if (ec) {
    log::debug(log::Target::relocate, fmt::format("left original launcher at {}: {}",
                                                  platform::display(source), Error::os(ec).message()));
    return relocation::Copied{target};
  }
  return relocation::Moved{target};
}

}  // namespace tervane
