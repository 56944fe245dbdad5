// The launcher's entry: logger, single-instance lock, window icon, the window
// and its loop, then the lock's release. The command line has one hidden
// option, for tests (--test-lose-device: the window's first present fails as
// a lost graphics device); any other argument is ignored.
// Exit status 0, also when another launcher already runs; 1 with "Error: ..."
// on standard error when the window or its renderer fails.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/assets.hpp"
#include "app/dialogs.hpp"
#include "app/shell.hpp"
#include "core/instance.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace {

constexpr const char* k_app_name = "tervane Launcher";

int run(const tervane::app::WindowOptions& options) {
  // Besides standard output, which only a redirection shows, the log lines of
  // the last few runs are kept in a folder of their own for support.
  tervane::log::Options log_options;
  log_options.file_folder = tervane::platform::log_dir();
  if (!tervane::log::init(log_options)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }

  std::optional<tervane::InstanceLock> lock;
  auto outcome = tervane::InstanceLock::acquire();
  if (std::holds_alternative<tervane::InstanceLock::AlreadyRunning>(outcome)) {
    tervane::app::dialogs::message_box(k_app_name, "The launcher is already running \u2014 check your taskbar.");
    return EXIT_SUCCESS;
  }
  if (auto* held = std::get_if<tervane::InstanceLock>(&outcome)) lock.emplace(std::move(*held));
  // Unavailable: already logged; the launcher runs unguarded.

  // Stops the program with "embedded icon.png is not a valid image" when the
  // embedded image does not decode.
  const tervane::app::Image icon = tervane::app::icon_image();

  // The lock goes as soon as the window has disappeared: a check still
  // ending must not keep a new launcher from opening (the folder's own run
  // lock keeps two checks apart).
  const tervane::Status result = tervane::app::run_window(
      icon, [&lock] { lock.reset(); }, options);
  lock.reset();
  if (!result) {
    const std::string text = "Error: " + result.error().message();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    tervane::log::error(tervane::log::Target::app, text);
    tervane::app::dialogs::error_box(k_app_name, text);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  tervane::app::WindowOptions options;
  for (const std::string& argument : tervane::platform::utf8_arguments(argc, argv)) {
    if (argument == "--test-lose-device") options.lose_first_present = true;
  }
  return run(options);
}
