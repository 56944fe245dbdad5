#include "app/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/launch.hpp"
#include "core/log.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view cancelled = "Cancelled";
constexpr std::string_view folder_changed = "Selected folder changed";
constexpr std::string_view folder_changed_status = "Selected folder changed; check it again.";
constexpr std::string_view worker_vanished_status = "The check stopped unexpectedly; check it again.";

// Paths and error chains may carry any bytes a folder name can hold: they are
// escaped before they reach a log line or the status line, but not cut short
// as ordinary outside text is, since a path is only useful whole.
constexpr size_t path_text_limit = 4096;

std::string outside_text(std::string_view text) { return text::escape_for_log(text, path_text_limit); }

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) { return tervane::same_folder(a, b); }

AppServices make_default_services() {
  AppServices services;
  services.spawn = [](fs::path root, CheckMode mode, RedrawHandle redraw, uint64_t rate_limit) {
    PatchJob job = default_job(std::move(root), mode);
    job.rate_limit = rate_limit;
    return spawn_patch_worker(std::move(job), std::move(redraw));
  };
  services.launch_game = [](const fs::path& game_exe) { return tervane::launch_game(game_exe); };
  services.relocate = [](const fs::path& game_folder) { return relocate_into(game_folder); };
  services.own_file_name = [] {
    auto exe = platform::current_exe();
    return exe ? exe->filename() : fs::path();
  };
  services.save_config = [](const LauncherConfig& config) { return config.save(); };
  return services;
}

LauncherApp::LauncherApp(LauncherConfig loaded, AppServices services)
    : config(std::move(loaded)), services_(std::move(services)) {}

fs::path LauncherApp::current_client_root() const {
  // game_exe is {root}/system/drellik.exe: the root is the folder holding
  // "system", which locate_game_exe may have found one level below
  // install_dir.
  if (config.game_exe) {
    const fs::path system = config.game_exe->parent_path();
    if (!system.empty() && system.has_parent_path()) return system.parent_path();
  }
  return config.install_dir;
}

void LauncherApp::start_check(CheckMode mode) {
  check_state = CheckState::InProgress;
  fs::path root = current_client_root();
  // The previous run's receiver and flag are dropped here: its worker, if it
  // still runs, is no longer heard and not stopped.
  const uint64_t rate_limit = config.download_rate_limit;
  PatchRun run = services_.spawn(root, mode, services_.redraw, rate_limit);
  events = std::move(run.events);
  cancel = std::move(run.cancel);
  run_ = RunState(event::Started{});
  rate_.reset();
  pending_check = PendingCheck{std::move(root), mode, rate_limit};
  // The screen shows a running check at once, before the worker says anything.
  progress = event::Started{};
  status.reset();
}

void LauncherApp::cancel_check() {
  // The run stays in flight until its worker answers.
  cancel.cancel();
  check_state = CheckState::Unverified;
}

void LauncherApp::change_install_folder() {
  if (!services_.pick_folder) return;
  const auto chosen = services_.pick_folder("Choose install folder", config.install_dir);
  if (!chosen) return;

  config.install_dir = *chosen;
  config.game_exe = locate_game_exe(config.install_dir);
  check_state = CheckState::Unverified;
  progress.reset();
  status.reset();
  pending_check.reset();
  // The screen offers this only when no run is in flight; should one be, its
  // result belongs to the old folder and is no longer listened to.
  events.reset();
  save();
}

void LauncherApp::start_game() {
  // Start is enabled only with game_exe set; without it, the launch fails on
  // the place the executable would have.
  const fs::path game_exe = config.game_exe.value_or(config.install_dir / "system" / "drellik.exe");
  if (Status launched = services_.launch_game(game_exe); launched) {
    status.reset();
  } else {
    status = outside_text(launched.error().chain());
  }
}

void LauncherApp::poll_worker() {
  if (!events) return;

  // Older events of a burst are dropped unread: only the newest is shown. The
  // run's outcome is the newest whenever one came.
  if (run_.drain(*events) > 0) {
    const PatchEvent newest = run_.outcome() ? *run_.outcome() : *run_.last();
    if (!pending_check) {
      // A run without its record cannot be judged; it is not listened to.
      events.reset();
      return;
    }
    const PendingCheck pending = *pending_check;
    progress = newest;
    if (const auto* downloading = std::get_if<event::Downloading>(&newest)) {
      rate_.note(downloading->done, downloading->total,
                 services_.now ? services_.now() : std::chrono::steady_clock::now());
    }
    if (const auto* failed = std::get_if<event::Failed>(&newest)) {
      end_run(failed->message, CheckState::CheckFailed);
      return;
    }
    if (std::holds_alternative<event::Finished>(newest)) {
      events.reset();
      pending_check.reset();
      complete_check(pending);
      return;
    }
  }

  // The worker's end is gone without a Finished or Failed: it died. Nothing
  // more will come, so the run ends here as a failure, reported as "Cancelled"
  // when the player had asked for that, as the worker itself would have.
  if (run_.abandoned(*events)) {
    log::error(log::Target::app, RunState::abandoned_log_line);
    end_run(cancel.is_set() ? std::string(cancelled) : std::string(worker_vanished_status), CheckState::CheckFailed);
  }
}

void LauncherApp::end_run(std::string message, CheckState state) {
  events.reset();
  pending_check.reset();
  check_state = state;
  progress = event::Failed{message};
  status = outside_text(message);
}

void LauncherApp::complete_check(const PendingCheck& pending) {
  if (cancel.is_set()) {
    // The worker finished before it saw the flag: the player asked to stop,
    // so the result is not taken.
    check_state = CheckState::Unverified;
    progress = event::Failed{std::string(cancelled)};
    status = std::string(cancelled);
    return;
  }

  const auto reject_changed_folder = [this] {
    check_state = CheckState::Unverified;
    progress = event::Failed{std::string(folder_changed)};
    status = std::string(folder_changed_status);
  };
  if (!same_folder(current_client_root(), pending.root)) return reject_changed_folder();
  // The run may just have installed the executable, or none may be found.
  config.game_exe = locate_game_exe(config.install_dir);
  if (!same_folder(current_client_root(), pending.root)) return reject_changed_folder();

  check_state = CheckState::Verified;
  const std::string message = pending.mode == CheckMode::Full ? "Full check complete." : "System check complete.";

  const auto relocated = services_.relocate ? services_.relocate(pending.root)
                                            : Result<Relocation>(relocation::AlreadyThere{});
  if (!relocated) {
    log::warn(log::Target::app,
              fmt::format("could not move launcher into the game folder: {}", outside_text(relocated.error().chain())));
    // The player can do something about a folder they may not write to.
    status = platform::permission_denied(relocated.error())
                 ? message + " Launcher not moved to the game folder \u2014 permission denied."
                 : message;
  } else {
    // The log names the launcher's new place: the game folder joined with its
    // own file name.
    const auto target_text = [&](const fs::path& reported) {
      fs::path name = services_.own_file_name ? services_.own_file_name() : fs::path();
      return outside_text(platform::display(name.empty() ? reported : pending.root / name));
    };
    std::visit(
        [&](const auto& outcome) {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, relocation::Moved>) {
            log::info(log::Target::app, fmt::format("launcher moved to {}", target_text(outcome.target)));
            status = message + " Launcher moved to the game folder.";
          } else if constexpr (std::is_same_v<T, relocation::Copied>) {
            log::info(log::Target::app,
                      fmt::format("launcher copied to {}, original left behind", target_text(outcome.target)));
            status = message + " Launcher copied to the game folder — you can delete the one you downloaded.";
          } else {
            status = message;
          }
        },
        *relocated);
  }
  save();
}

void LauncherApp::save() {
  if (!services_.save_config) return;
  if (Status saved = services_.save_config(config); !saved) {
    log::warn(log::Target::app, fmt::format("could not persist config: {}", outside_text(saved.error().chain())));
  }
}

bool LauncherApp::run_active() const { return progress && is_running(*progress); }

bool LauncherApp::start_enabled() const {
  if (check_state != CheckState::Verified || !config.game_exe) return false;
  return platform::is_regular_file(*config.game_exe);
}

std::optional<std::string> LauncherApp::transfer_text() const {
  if (!progress || !std::holds_alternative<event::Downloading>(*progress)) return std::nullopt;
  return rate_.text(pending_check ? pending_check->rate_limit : 0);
}

bool LauncherApp::status_is_error() const { return progress && std::holds_alternative<event::Failed>(*progress); }

void LauncherApp::shut_down(std::chrono::milliseconds wait) {
  if (!events) return;
  cancel.cancel();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The channel reports its end only once it is empty.
    run_.drain(*events);
    if (events->disconnected()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  events.reset();
  pending_check.reset();
}

}  // namespace tervane::app
