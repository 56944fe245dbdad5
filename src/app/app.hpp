// The application state behind the launcher window: the settings, the check in
// flight with its newest event, the status line, and the operations the screen
// calls. Pure logic: no window, no GL, no dialog of its own. Everything it
// reaches outside itself comes in through AppServices, so tests drive every
// transition with fakes. Everything here runs on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/progress_text.hpp"
#include "core/config.hpp"
#include "base/error.hpp"
#include "core/patch/job.hpp"
#include "core/patch/run_state.hpp"
#include "core/patch/worker.hpp"
#include "core/progress.hpp"
#include "core/relocate.hpp"

namespace tervane::app {

enum class CheckState : uint8_t { Unverified = 0, InProgress = 1, Verified = 2, CheckFailed = 3 };

// The folder and mode of the run in flight.
struct PendingCheck {
  std::filesystem::path root;
  CheckMode mode = CheckMode::System;
  uint64_t rate_limit = 0;  // the run's download rate limit; 0: none
};

// The services the state uses. make_default_services() gives the real ones
// (the build's manifest URL, relocate_into, LauncherConfig::save, launch_game);
// the window adds the folder picker and the redraw handle of its shell.
struct AppServices {
  // Starts a check run on `root` (spawn_patch_worker), fetching at most
  // `rate_limit` bytes a second (0: no limit).
  std::function<PatchRun(std::filesystem::path root, CheckMode mode, RedrawHandle redraw, uint64_t rate_limit)> spawn;
  // The platform folder picker, synchronous; nullopt when the player cancels.
  // `start` is empty when the picker should use its own default.
  std::function<std::optional<std::filesystem::path>(std::string_view title, const std::filesystem::path& start)>
      pick_folder;
  // Starts the game with the build's server argument (launch_game).
  std::function<Status(const std::filesystem::path& game_exe)> launch_game;
  // Moves the launcher into a game folder (relocate_into).
  std::function<Result<Relocation>(const std::filesystem::path& game_folder)> relocate;
  // The launcher's own file name, for the relocation log lines.
  std::function<std::filesystem::path()> own_file_name;
  // Persists the settings (LauncherConfig::save).
  std::function<Status(const LauncherConfig&)> save_config;
  // Asks the window to redraw; callable from any thread.
  RedrawHandle redraw;
  // The clock the download's speed is measured with; the steady clock when
  // empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The real services, with the folder picker left empty and no redraw handle:
// the window fills those two in.
AppServices make_default_services();

class LauncherApp {
 public:
  // Takes the loaded and reconciled settings (LauncherConfig::load followed by
  // reconcile_install_dir). The theme and the textures are the window's.
  LauncherApp(LauncherConfig config, AppServices services);

  // The fields the screen reads.
  LauncherConfig config;
  std::optional<PatchEvent> progress;         // newest event of the current or last run
  std::optional<EventReceiver> events;        // present while a run is in flight
  std::optional<PendingCheck> pending_check;  // folder and mode of that run
  CancelFlag cancel;                          // the current run's flag
  std::optional<std::string> status;          // the status line; nullopt = empty
  CheckState check_state = CheckState::Unverified;

  // The folder a check runs on: the grandparent of game_exe when it has one,
  // else install_dir.
  std::filesystem::path current_client_root() const;

  // The operations the screen calls.
  void start_check(CheckMode mode);  // "Check" (System), "Full Check" (Full)
  void cancel_check();               // "Cancel"
  void change_install_folder();      // "Change…"
  void start_game();                 // "Start"

  // The per-frame logic hook: drains the channel without blocking and handles
  // the newest event. A worker that vanished without a Finished or Failed
  // ends its run as failed, so the screen never offers Cancel forever.
  void poll_worker();

  // Queries for the screen.
  bool run_active() const;       // progress holds Started, Checking or Downloading
  bool start_enabled() const;    // game_exe names an existing regular file and the check is Verified
  bool status_is_error() const;  // progress holds Failed
  // While a download runs: its speed and time left ("12.4 MB/s · 3 min
  // left"), once a second of it has been measured.
  std::optional<std::string> transfer_text() const;

  // At shut-down (the shell calls it once the loop has ended): raises the
  // current run's cancel flag, if a run is in flight, and waits at most
  // `wait` for its worker to end, receiving and dropping its events, so that
  // the worker stops between two reads and writes its last log lines.
  // Nothing is saved and no event is handled; afterwards the state no longer
  // listens to that run.
  void shut_down(std::chrono::milliseconds wait);

  const AppServices& services() const { return services_; }

 private:
  void complete_check(const PendingCheck& pending);
  void end_run(std::string message, CheckState state);
  void save();
  AppServices services_;
  RunState run_;       // what the current run's channel has delivered so far
  TransferRate rate_;  // the current run's download speed
};

// Both paths resolved to their canonical form when both resolve, else as
// given; compared component by component, exact text.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tervane::app
