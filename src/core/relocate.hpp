// Moves (or, across volumes, copies) the launcher's own executable into the
// game folder after a successful check.
#pragma once

#include <filesystem>
#include <variant>

#include "base/error.hpp"

namespace tervane {

namespace relocation {
struct AlreadyThere {};
struct Moved {
  std::filesystem::path target;
};
struct Copied {
  std::filesystem::path target;
};
}  // namespace relocation
using Relocation = std::variant<relocation::AlreadyThere, relocation::Moved, relocation::Copied>;

// Whether two paths name the same folder: their canonical forms when both
// resolve, else the paths as written; compared component by component as
// exact text, so redundant separators and "." do not matter.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Relocates the running executable into `game_folder`.
Result<Relocation> relocate_into(const std::filesystem::path& game_folder);
// Relocates `executable` (tests pass a copy, never the test binary itself).
Result<Relocation> relocate_into(const std::filesystem::path& game_folder,
                                 const Result<std::filesystem::path>& executable);

}  // namespace tervane
