#include "core/launch.hpp"

#include <fmt/format.h>

#include <system_error>

#include "build_info.hpp"
#include "platform/platform.hpp"

namespace tervane {

namespace fs = std::filesystem;

std::string server_argument(std::string_view server_address) { return fmt::format("IP={}", server_address); }

Status launch_game(const fs::path& game_exe) { return launch_game(game_exe, build::server_address); }

Status launch_game(const fs::path& game_exe, std::string_view server_address, std::uintptr_t owner_window) {
  const auto not_found = [&] {
    return fail(fmt::format("game executable not found at {}", platform::display(game_exe)));
  };
  if (!platform::is_regular_file(game_exe)) return not_found();
  if (!game_exe.has_parent_path()) return fail("game executable has no parent directory");

  // The game starts in its own folder; a relative path would then name the
  // wrong file, so both are made absolute against our working folder first.
  std::error_code ec;
  fs::path program = fs::absolute(game_exe, ec);
  if (ec) program = game_exe;
  const fs::path folder = program.parent_path();

  auto started = platform::start_detached(program, server_argument(server_address), folder, owner_window);
  if (!started) {
    return fail(std::move(started.error()).wrap(fmt::format("failed to start {}", platform::display(game_exe))));
  }
  switch (*started) {
    case platform::StartOutcome::Started:
      return {};
    case platform::StartOutcome::Declined:
      return fail("Launch cancelled — the game needs permission to start.");
    case platform::StartOutcome::NotFound:
      return not_found();  // gone since it was looked at
  }
  return {};
}

}  // namespace tervane
