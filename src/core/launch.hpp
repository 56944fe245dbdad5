// Starting the game: its executable, with the single argument
// "IP={server address}", in its own folder, not waited for. The launcher keeps
// nothing of the started game; only the outcome is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tervane {

// The game's one argument: "IP=" followed by the address.
std::string server_argument(std::string_view server_address);

// Starts `game_exe` with the build's server address. Fails with "game
// executable not found at {path}" unless it is an existing regular file (it
// may have gone since the Start button was drawn), "game executable has no
// parent directory", "Launch cancelled — the game needs permission to start."
// when the user refuses the permission prompt, or "failed to start {path}"
// over the OS error.
Status launch_game(const std::filesystem::path& game_exe);
// The same with another server address (tests), and with the launcher's
// window (a native window handle as an integer, 0 for none) as the owner of
// whatever the system asks first (a permission or zone prompt), so that it
// comes in front of that window.
Status launch_game(const std::filesystem::path& game_exe, std::string_view server_address,
                   std::uintptr_t owner_window = 0);

}  // namespace tervane
