// The launcher program's start-up, run as a child process without a display:
// which outcome of the single-instance lock leads where, and the exit
// statuses. The window itself is tested under Xvfb by window_e2e.sh.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/instance.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#ifndef TERVANE_LAUNCHER_BIN
#define TERVANE_LAUNCHER_BIN ""
#endif

namespace tervane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_already_running = "The launcher is already running \u2014 check your taskbar.";

// The launcher with a private home and configuration folder and no display
// at all. GTK and GLFW keep allocations for the life of the process, which
// the leak checker of a sanitizer build would report as leaks of ours.
RunResult run_launcher(const TempDir& dir) {
  return run_process(TERVANE_LAUNCHER_BIN, {TERVANE_LAUNCHER_BIN},
                     {{"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"HOME", (dir / "home").string()},
                      {"XDG_CONFIG_HOME", (dir / "config").string()},
                      {"XDG_DATA_HOME", (dir / "data").string()},
                      {"XDG_STATE_HOME", (dir / "state").string()},
                      {"NO_COLOR", "1"},
                      {"SPDLOG_LEVEL", std::nullopt},
                      {"ASAN_OPTIONS", "detect_leaks=0"}},
                     60s);
}

fs::path lock_path(const TempDir& dir) { return dir / "config" / "tervane" / "config" / "launcher.lock"; }

TEST(LauncherStartUp, OutcomesOfTheLockWithoutADisplay) {
  ASSERT_STRNE(TERVANE_LAUNCHER_BIN, "") << "tervane-launcher is not built";

  enum class Setup { fresh, stale_lock_file, lock_held, config_folder_is_a_file };
  struct Case {
    const char* name;
    Setup setup;
    int status;
    bool window_tried;  // went past the lock to the window (which fails here)
  };
  const Case cases[] = {
      {"fresh configuration folder", Setup::fresh, 1, true},
      {"lock file left by an earlier run", Setup::stale_lock_file, 1, true},
      {"another launcher holds the lock", Setup::lock_held, 0, false},
      {"lock unusable: runs unguarded", Setup::config_folder_is_a_file, 1, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<InstanceLock::Outcome> held;
    switch (c.setup) {
      case Setup::fresh:
        break;
      case Setup::stale_lock_file:
        write_file(lock_path(dir), "");
        break;
      case Setup::lock_held:
        held.emplace(InstanceLock::acquire_at(lock_path(dir)));
        ASSERT_TRUE(std::holds_alternative<InstanceLock>(*held));
        break;
      case Setup::config_folder_is_a_file:
        write_file(dir / "config" / "tervane", "not a folder");
        break;
    }

    const RunResult run = run_launcher(dir);
    EXPECT_EQ(run.status, (ExitStatus{true, c.status, 0})) << describe(run.status) << "\nstderr:\n" << run.err;
    if (c.window_tried) {
      // "Error: " and the toolkit's error, on one line.
      EXPECT_TRUE(run.err.starts_with("Error: ") || run.err.find("\nError: ") != std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(k_already_running), std::string::npos) << run.err;
    } else {
      // No display for the message box: its text goes to standard error.
      EXPECT_NE(run.err.find(k_already_running), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("Error: "), std::string::npos) << run.err;
    }
    if (c.setup == Setup::config_folder_is_a_file) {
      EXPECT_NE(run.out.find("could not use single-instance lock at"), std::string::npos) << run.out;
      // The same lines are kept in the run's log file, for a player who saw
      // no console.
      const fs::path logs = dir / "state" / "tervane" / "logs";
      ASSERT_TRUE(fs::is_directory(logs));
      std::string kept;
      for (const auto& entry : fs::directory_iterator(logs)) kept += read_file(entry.path());
      EXPECT_NE(kept.find("could not use single-instance lock at"), std::string::npos) << kept;
      EXPECT_NE(kept.find("Error: "), std::string::npos) << "the start-up error is logged too:\n" << kept;
    } else {
      EXPECT_TRUE(fs::exists(lock_path(dir)));
      EXPECT_EQ(fs::file_size(lock_path(dir)), 0u) << "the lock file is never written";
    }
  }
}

}  // namespace
}  // namespace tervane::test
