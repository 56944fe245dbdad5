/*
 * Drives LauncherApp through checks, folder changes, game starts and shutdown while a harness
 * stands in for its services and records what they were asked. start_check makes the app call
 * spawn, which gives it a channel's receiver and leaves the sender with the harness. A test queues
 * events on that sender and then calls poll_worker, where the app takes them in, so what was sent
 * shows in the state only after a poll. A few tests put a real thread or the real patch worker at
 * the sending end. The speed tests supply their own times instead of waiting.
 */
#include "app/app.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tervane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::content_of;
using test::digest_of;
using test::FaultServer;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Events as short texts, so that expectations read as one line.
std::string describe(const std::optional<PatchEvent>& e) {
  // An app that has not run a check, or whose folder was just changed, has no event; "none" keeps
  // that apart from every event's text. std::visit needs an overload for each alternative of
  // PatchEvent, so a new kind of event stops this from compiling until it gets a text here.
  if (!e) return "none";
  struct {
    std::string operator()(const event::Started&) const { return "Started"; }
    std::string operator()(const event::Checking& c) const { return fmt::format("Checking {}/{}", c.checked, c.total); }
    std::string operator()(const event::Downloading& d) const {
      return fmt::format("Downloading {} {}/{}", d.path, d.done, d.total);
    }
    std::string operator()(const event::Finished&) const { return "Finished"; }
    std::string operator()(const event::Failed& f) const { return "Failed: " + f.message; }
  } visitor;
  return std::visit(visitor, *e);
}

// Puts down the one file that makes a folder count as a client for these tests. Its content is no
// real program, which is enough because the harness records launches instead of starting anything.
void install_client(const fs::path& root) { write_file(root / "system" / "drellik.exe", "game"); }

// The harness answers own_file_name with this, and the relocation test builds the path it expects
// in the log from it, so both must keep using the same constant.
constexpr std::string_view launcher_name = "tervane-launcher";

// A LauncherApp over fake services. spawn hands out real channels and keeps
// their sending ends, so a test plays the worker; the other services record
// their calls and answer what the test asks.
class Harness {
 public:
  Harness() : Harness(LauncherConfig{}) {}
  explicit Harness(LauncherConfig config) : app(std::move(config), services()) {}

  // Looks for the executable at the moment of the call. A test that wants game_exe filled in must
  // call install_client first; on an empty folder game_exe stays nullopt, which the first-run
  // tests rely on.
  static LauncherConfig config_for(const fs::path& install_dir) {
    return LauncherConfig{install_dir, locate_game_exe(install_dir)};
  }

  // The worker's end of the newest run.
  EventSender& worker() { return runs.back().sender; }
  // Expects each send to be accepted, which holds only while the app still keeps the receiver. For
  // a run that has ended or been replaced, call worker().send directly and expect false. Needs a
  // recorded run, since worker() takes the last element of runs.
  void send(std::initializer_list<PatchEvent> events) {
    for (const auto& e : events) EXPECT_TRUE(worker().send(e));
  }
  // The worker ends: its sending end goes away.
  void worker_exits() { runs.back().sender = EventSender(nullptr); }

  // What spawn was asked for, with the test's ends of the run. The cancel flag is a copy that
  // shares its state with the one handed to the app, so is_set() here shows whether the app
  // cancelled this particular run.
  struct Run {
    fs::path root;
    CheckMode mode;
    EventSender sender;
    CancelFlag cancel;
    uint64_t rate_limit = 0;
  };
  // Oldest first, one entry for each fake run. Earlier runs stay in the list with their senders,
  // so a test can show that a replaced run is no longer heard.
  std::vector<Run> runs;
  // Empty means the picker was closed without a choice, which is also the default.
  std::optional<fs::path> picked;       // the picker's answer
  std::vector<fs::path> picker_starts;  // where the picker opened
  std::vector<std::string> picker_titles;
  // Success by default; a test assigns a failure before start_game to see how it is shown.
  Status launch_result;
  std::vector<fs::path> launched;
  // By default the launcher is already in the client's folder, so a finished check adds nothing to
  // the status line and writes no log line about a move.
  Result<Relocation> relocation = relocation::AlreadyThere{};
  std::vector<fs::path> relocated_into;
  Status save_result;
  std::vector<LauncherConfig> saved;
  std::string manifest_url;  // when set, spawn starts the real worker against it
  // Shared with the worker thread, whose last redraw request may come after
  // the test has seen the run end.
  std::shared_ptr<std::atomic<int>> redraws = std::make_shared<std::atomic<int>>(0);
  std::chrono::steady_clock::time_point clock{};  // the fake clock the speed is measured with
  // Must stay the last member. Its initializer calls services(), which copies redraws and hands
  // out lambdas that use the other members through this, so those have to be constructed before it
  // and destroyed after it. For the same reason a Harness must stay where it was built.
  LauncherApp app;

 private:
  AppServices services() {
    AppServices s;
    s.spawn = [this](fs::path root, CheckMode mode, RedrawHandle redraw, uint64_t rate_limit) {
      EXPECT_TRUE(redraw) << "the run gets the window's redraw handle";
      // Returns before anything is added to runs, so worker(), send() and runs cannot be used for
      // a run against a manifest. Such a test follows the run through the app's state and the
      // files on disk.
      if (!manifest_url.empty()) return spawn_patch_worker(std::move(root), mode, std::move(redraw), manifest_url);
      Channel channel = make_channel();
      CancelFlag cancel;
      // The sender stays here and the receiver goes to the app below. As long as this entry holds
      // the sender the worker counts as alive, even if it sends nothing.
      runs.push_back(Run{std::move(root), mode, std::move(channel.sender), cancel, rate_limit});
      return PatchRun{std::move(channel.receiver), cancel};
    };
    s.pick_folder = [this](std::string_view title, const fs::path& start) {
      picker_titles.emplace_back(title);
      picker_starts.push_back(start);
      return picked;
    };
    s.launch_game = [this](const fs::path& exe) {
      launched.push_back(exe);
      return launch_result;
    };
    s.relocate = [this](const fs::path& folder) {
      relocated_into.push_back(folder);
      return relocation;
    };
    s.own_file_name = [] { return fs::path(launcher_name); };
    s.save_config = [this](const LauncherConfig& c) {
      // Recorded before the answer is given, so a save that is told to fail still counts as an
      // attempt in saved.
      saved.push_back(c);
      return save_result;
    };
    // Captures the shared counter and not this, so a late call from the worker's thread does not
    // touch the harness.
    s.redraw = [counter = redraws] { ++*counter; };
    // Reads the harness's clock at each call, so time stands still for the app until a test adds
    // to clock.
    s.now = [this] { return clock; };
    return s;
  }
};

// --- Event sequences --------------------------------------------------------

struct SequenceCase {
  std::string name;
  bool cancel_first;               // "Cancel" pressed before the events arrive
  std::vector<PatchEvent> events;  // all queued before one frame
  bool worker_exits;               // the worker's end goes away after them
  // The text describe() gives for the app's last event after the poll. It can differ from the last
  // event sent, as when a vanished worker or a cancelled run is turned into a Failed.
  std::string progress;
  CheckState state;
  // Empty when the app shows no status line, which is expected while the run is still in flight.
  std::optional<std::string> status;
  bool still_listening;  // events kept: the run is still in flight
  // Settings saved by the poll. The test expects the same number of relocations, as both follow a
  // check that succeeded.
  size_t saves;
  bool logs_vanished_worker = false;
};

// Counts 1 to n out of a fixed total of 10, so downloads(2) ends with 2/10. Keep n at 10 or below
// for a believable count.
std::vector<PatchEvent> downloads(int n) {
  std::vector<PatchEvent> out;
  for (int i = 1; i <= n; ++i) out.push_back(event::Downloading{"data/x.bin", static_cast<uint64_t>(i), 10});
  return out;
}

// Takes both lists by value, so the joined list can be built from temporaries inside a table
// entry.
std::vector<PatchEvent> then(std::vector<PatchEvent> a, std::vector<PatchEvent> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cancel rows differ in what follows the press. A worker that reports Failed, or goes away
// without a word, leaves CheckFailed. One that reports Finished anyway leaves Unverified with
// "Cancelled" and saves nothing, so a cancelled run is never taken as verified. While the worker
// has not answered, the state is already Unverified but the app keeps listening. Rows with
// worker_exits after a final event show that queued events count before the closed channel does.
const SequenceCase sequence_cases[] = {
    {"NoEventYet", false, {}, false, "Started", CheckState::InProgress, std::nullopt, true, 0},
    {"TenDownloadsCollapseToTheLast", false, downloads(10), false, "Downloading data/x.bin 10/10",
     CheckState::InProgress, std::nullopt, true, 0},
    {"DownloadingThenFinishedInOneFrame", false, then(downloads(1), {event::Finished{}}), true, "Finished",
     CheckState::Verified, "System check complete.", false, 1},
    {"FailedShowsTheWorkersMessage",
     false,
     {event::Started{}, event::Failed{"requesting u: refused"}},
     true,
     "Failed: requesting u: refused",
     CheckState::CheckFailed,
     "requesting u: refused",
     false,
     0},
    {"CancelThenFailedCancelled",
     true,
     {event::Failed{"Cancelled"}},
     true,
     "Failed: Cancelled",
     CheckState::CheckFailed,
     "Cancelled",
     false,
     0},
    {"CancelThenFinished", true, then(downloads(3), {event::Finished{}}), true, "Failed: Cancelled",
     CheckState::Unverified, "Cancelled", false, 0},
    {"CancelWhileRunning", true, downloads(2), false, "Downloading data/x.bin 2/10", CheckState::Unverified,
     std::nullopt, true, 0},
    {"WorkerVanishesMidRun",
     false,
     {event::Checking{1, 4}},
     true,
     "Failed: The check stopped unexpectedly; check it again.",
     CheckState::CheckFailed,
     "The check stopped unexpectedly; check it again.",
     false,
     0,
     true},
    {"WorkerVanishesWithoutAnyEvent",
     false,
     {},
     true,
     "Failed: The check stopped unexpectedly; check it again.",
     CheckState::CheckFailed,
     "The check stopped unexpectedly; check it again.",
     false,
     0,
     true},
    {"WorkerVanishesAfterCancel",
     true,
     {},
     true,
     "Failed: Cancelled",
     CheckState::CheckFailed,
     "Cancelled",
     false,
     0,
     true},
};

class EventSequence : public ::testing::TestWithParam<SequenceCase> {};

// Runs one row: start a check, queue the row's events, optionally close the channel, then draw a
// single frame. All events are in the channel before the poll, so the result shows how one frame
// handles a whole batch.
TEST_P(EventSequence, EndsInTheExpectedState) {
  const SequenceCase& c = GetParam();
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  // Gives start_check something to clear; otherwise the check for an empty status below would pass
  // without it doing anything.
  h.app.status = "an earlier message";
  h.app.start_check(CheckMode::System);
  EXPECT_EQ(h.app.check_state, CheckState::InProgress);
  EXPECT_EQ(describe(h.app.progress), "Started");
  EXPECT_FALSE(h.app.status);

  if (c.cancel_first) h.app.cancel_check();
  for (const auto& e : c.events) ASSERT_TRUE(h.worker().send(e));
  if (c.worker_exits) h.worker_exits();
  // Starts capturing after start_check and cancel_check, so the expected lines are those written
  // by poll_worker.
  LogCapture logs;
  h.app.poll_worker();

  EXPECT_EQ(describe(h.app.progress), c.progress);
  EXPECT_EQ(h.app.check_state, c.state);
  EXPECT_EQ(h.app.status, c.status);
  EXPECT_EQ(h.app.events.has_value(), c.still_listening);
  EXPECT_EQ(h.app.pending_check.has_value(), c.still_listening);
  EXPECT_EQ(h.app.run_active(), c.still_listening);
  // The app judges an error by its last event and not by the status text, so this follows
  // progress.
  EXPECT_EQ(h.app.status_is_error(), c.progress.starts_with("Failed"));
  EXPECT_EQ(h.saved.size(), c.saves);
  EXPECT_EQ(h.relocated_into.size(), c.saves);  // relocation only with a save, after a success
  EXPECT_EQ(h.app.start_enabled(), c.state == CheckState::Verified);
  if (c.logs_vanished_worker) {
    EXPECT_THAT(logs.lines(), ElementsAre("ERROR launcher::app: the patch worker ended without reporting an outcome"));
  } else {
    EXPECT_THAT(logs.lines(), IsEmpty());
  }

  // A later frame with nothing new changes nothing.
  const std::string progress = describe(h.app.progress);
  // For an ended run this shows that the outcome is not handled twice; for one still listening,
  // that an empty but open channel is not mistaken for a vanished worker.
  h.app.poll_worker();
  EXPECT_EQ(describe(h.app.progress), progress);
  EXPECT_EQ(h.app.check_state, c.state);
}

// GoogleTest builds each test's name from this text, so the names in the table must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(App, EventSequence, ::testing::ValuesIn(sequence_cases),
                         [](const auto& param_info) { return param_info.param.name; });

// Feeds a run in three batches with a poll after each, and expects the state to stand at the last
// event of the batch just sent. Finished makes the app drop its receiver although the worker has
// not gone away.
TEST(AppRuns, EachFrameHandlesOnlyWhatArrivedAndTheRunEndsOnItsTerminalEvent) {
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::Full);
  ASSERT_EQ(h.runs.size(), 1u);
  EXPECT_EQ(h.runs[0].root, dir.path());
  EXPECT_EQ(h.runs[0].mode, CheckMode::Full);
  EXPECT_EQ(h.app.pending_check->root, dir.path());

  h.send({event::Started{}, event::Checking{0, 2}});
  h.app.poll_worker();
  EXPECT_EQ(describe(h.app.progress), "Checking 0/2");
  h.send({event::Checking{1, 2}});
  h.app.poll_worker();
  EXPECT_EQ(describe(h.app.progress), "Checking 1/2");
  h.send({event::Checking{2, 2}, event::Finished{}});
  h.app.poll_worker();
  EXPECT_EQ(h.app.status, "Full check complete.");
  EXPECT_FALSE(h.app.events);
  // The worker's end still exists; once the receiver is gone its sends are
  // discarded and nothing reaches the state.
  EXPECT_FALSE(h.worker().send(event::Failed{"late"}));
  h.app.poll_worker();
  EXPECT_EQ(describe(h.app.progress), "Finished");
}

// Starting a second check replaces the receiver, so the first worker's sends are refused from then
// on. The first run's flag stays unset: cancel_check reaches the current run, and start_check does
// not cancel the one it replaces.
TEST(AppRuns, ANewRunNeitherHearsNorStopsThePreviousOne) {
  TempDir dir;
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::System);
  h.app.start_check(CheckMode::Full);
  ASSERT_EQ(h.runs.size(), 2u);
  EXPECT_FALSE(h.runs[0].sender.send(event::Finished{}));  // its receiver was dropped
  h.app.cancel_check();
  EXPECT_FALSE(h.runs[0].cancel.is_set());
  EXPECT_TRUE(h.runs[1].cancel.is_set());
  h.send({event::Failed{"Cancelled"}});
  h.app.poll_worker();
  EXPECT_EQ(h.app.status, "Cancelled");
}

TEST(AppRuns, ARealThreadDeliveringABurstEndsInOneOutcome) {
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::System);
  // Moves the sender into the thread's closure, so the channel closes once the thread is done. The
  // entry in runs is left with a moved-from sender, and h.send must not be used after this.
  std::thread worker([sender = std::move(h.worker())]() mutable {
    for (uint64_t i = 0; i <= 500; ++i) sender.send(event::Checking{i, 500});
    sender.send(event::Finished{});
  });
  // Poll as frames would, while the worker sends.
  std::vector<uint64_t> seen;
  while (h.app.events) {
    h.app.poll_worker();
    // progress holds the last event a poll took in, so values that arrive together in one frame
    // are skipped and seen may be much shorter than 501. What must hold is the order: the counts
    // may jump but not go back.
    if (const auto* c = h.app.progress ? std::get_if<event::Checking>(&*h.app.progress) : nullptr) {
      if (seen.empty() || seen.back() != c->checked) seen.push_back(c->checked);
    }
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_EQ(h.saved.size(), 1u);
}

// Frames until the run has ended (the state no longer listens), as the window
// would draw them on the worker's redraw requests.
void poll_until_ended(LauncherApp& app) {
  // Uses the real clock, not the harness's, because a real worker needs real time. A failed ASSERT
  // leaves only this function, so the caller carries on and its own expectations fail as well.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (app.events) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end";
    app.poll_worker();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(AppRuns, ARealWorkerInstallsTheClientAndTheCheckIsVerified) {
  FaultServer server;
  const std::string exe = content_of(5000, 1);
  const std::string data = content_of(70000, 2);
  // The files are served beside the manifest because its paths are relative to the manifest's own
  // folder: "data/a.bin" is fetched from /client/data/a.bin.
  server.serve("/client/system/drellik.exe", exe);
  server.serve("/client/data/a.bin", data);
  // The text goes through fmt::format, so each brace of the JSON is doubled and the single pairs
  // take the size and the digest. These must match the content served above for the worker to
  // accept the files.
  server.serve("/client/manifest.json",
               fmt::format(R"({{"files": [{{"path": "system/drellik.exe", "size": {}, "sha256": "{}"}},)"
                           R"( {{"path": "data/a.bin", "size": {}, "sha256": "{}"}}]}})",
                           exe.size(), digest_of(exe), data.size(), digest_of(data)));
  TempDir dir;
  Harness h(Harness::config_for(dir.path()));
  h.manifest_url = server.url("/client/manifest.json");

  h.app.start_check(CheckMode::Full);
  poll_until_ended(h.app);
  EXPECT_EQ(describe(h.app.progress), "Finished");
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_EQ(h.app.status, "Full check complete.");
  // The folder was empty when the config was made, so this path was found after the worker had
  // installed the client.
  EXPECT_EQ(h.app.config.game_exe, dir / "system" / "drellik.exe");
  EXPECT_EQ(read_file(dir / "data" / "a.bin"), data);
  EXPECT_GT(h.redraws->load(), 0);
  EXPECT_EQ(h.saved.size(), 1u);
  EXPECT_TRUE(h.app.start_enabled());

  // Cancel pressed at once: the worker stops before the first file.
  h.app.start_check(CheckMode::Full);
  h.app.cancel_check();
  poll_until_ended(h.app);
  EXPECT_EQ(describe(h.app.progress), "Failed: Cancelled");
  EXPECT_EQ(h.app.status, "Cancelled");
  // CheckFailed and not Unverified shows that the worker did not complete: a Finished arriving
  // after the cancel would have given Unverified. The count of saves below stays at the one from
  // the first run.
  EXPECT_EQ(h.app.check_state, CheckState::CheckFailed);
  EXPECT_EQ(h.saved.size(), 1u);
}

// --- Completing a check ------------------------------------------------------

TEST(AppCompleteCheck, AFirstRunOnAnEmptyFolderAdoptsTheInstalledExecutable) {
  TempDir dir;
  Harness h(Harness::config_for(dir.path()));
  // Makes sure the config really starts without an executable, so that the path seen later can
  // only come from the finished check.
  ASSERT_FALSE(h.app.config.game_exe);
  h.app.start_check(CheckMode::Full);
  EXPECT_EQ(h.runs[0].root, dir.path());
  install_client(dir.path());  // what the worker did
  h.send({event::Finished{}});
  h.app.poll_worker();

  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_EQ(h.app.config.game_exe, dir.path() / "system" / "drellik.exe");
  EXPECT_THAT(h.relocated_into, ElementsAre(dir.path()));
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].install_dir, dir.path());
  EXPECT_EQ(h.saved[0].game_exe, h.app.config.game_exe);
  EXPECT_TRUE(h.app.start_enabled());
}

// The run's root is the folder that holds system, not the install folder itself. The launcher is
// moved to that same root, so dir / "Game" is expected in both places.
TEST(AppCompleteCheck, AClientOneLevelDownIsCheckedAndRelocatedInto) {
  TempDir dir;
  install_client(dir / "Game");
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::System);
  EXPECT_EQ(h.runs[0].root, dir / "Game");
  h.send({event::Finished{}});
  h.app.poll_worker();
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_THAT(h.relocated_into, ElementsAre(dir / "Game"));
  EXPECT_EQ(h.saved.size(), 1u);
}

TEST(AppCompleteCheck, AnInstallFolderWithATrailingSeparatorStillMatches) {
  TempDir dir;
  // Appending an empty path adds a trailing separator. With no executable known, the run's root is
  // "dir/"; at the end the root is taken from "dir/system/drellik.exe" and comes out as "dir".
  // Paths compare element by element and the trailing separator counts as an empty one, so a plain
  // == would reject the finished check as a changed folder.
  Harness h(LauncherConfig{dir.path() / "", std::nullopt});
  h.app.start_check(CheckMode::System);
  install_client(dir.path());
  h.send({event::Finished{}});
  h.app.poll_worker();
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_EQ(h.app.status, "System check complete.");
}

TEST(AppCompleteCheck, AFolderChangedUnderTheRunIsRejectedAndNothingSaved) {
  // Before the executable is looked for again: the settings now name another
  // folder.
  {
    TempDir dir;
    install_client(dir / "a");
    install_client(dir / "b");
    Harness h(LauncherConfig{dir / "a", dir / "a" / "system" / "drellik.exe"});
    h.app.start_check(CheckMode::System);
    // Replaces the settings behind the app's back, without change_install_folder, which would have
    // dropped the run. The run's root is still a, the current root is b, and Finished must not
    // verify b.
    h.app.config = LauncherConfig{dir / "b", dir / "b" / "system" / "drellik.exe"};
    h.send({event::Finished{}});
    h.app.poll_worker();
    EXPECT_EQ(h.app.check_state, CheckState::Unverified);
    EXPECT_EQ(describe(h.app.progress), "Failed: Selected folder changed");
    EXPECT_EQ(h.app.status, "Selected folder changed; check it again.");
    EXPECT_TRUE(h.app.status_is_error());
    EXPECT_THAT(h.relocated_into, IsEmpty());
    EXPECT_THAT(h.saved, IsEmpty());
  }
  // After it: the run checked a client one level down, and by its end the
  // install folder holds a client of its own, which locate_game_exe prefers.
  {
    TempDir dir;
    install_client(dir / "sub");
    Harness h(Harness::config_for(dir.path()));
    h.app.start_check(CheckMode::System);
    EXPECT_EQ(h.runs[0].root, dir / "sub");
    // Moves the root during the run: at the start the client in sub is the only one, at the end
    // the install folder's own is preferred. The files the worker checked are then not the ones
    // that would be started.
    install_client(dir.path());
    h.send({event::Finished{}});
    h.app.poll_worker();
    EXPECT_EQ(h.app.check_state, CheckState::Unverified);
    EXPECT_EQ(h.app.status, "Selected folder changed; check it again.");
    EXPECT_EQ(h.app.config.game_exe, dir / "system" / "drellik.exe");  // the new value is kept
    EXPECT_THAT(h.relocated_into, IsEmpty());
    EXPECT_THAT(h.saved, IsEmpty());
    EXPECT_FALSE(h.app.start_enabled());
  }
}

// Runs a successful check for each answer the relocation can give. Whatever it is, the check stays
// verified and the settings are saved; the answer changes only the end of the status line and the
// log.
TEST(AppCompleteCheck, RelocationOutcomesBecomeTheStatusLineAndLogLines) {
  struct Case {
    CheckMode mode;
    Result<Relocation> outcome;
    std::string status;
    std::vector<std::string> logs;  // {target} stands for the launcher's new path
  };
  // The path inside Moved and Copied, "/reported", appears in none of the expected texts: the log
  // names the client's folder joined with the launcher's own file name. A failure is logged in
  // both error rows, but only the permission error also reaches the status line, and it does so
  // although it has been wrapped in another message.
  const Case cases[] = {
      {CheckMode::System,
       relocation::Moved{"/reported"},
       "System check complete. Launcher moved to the game folder.",
       {"INFO launcher::app: launcher moved to {target}"}},
      {CheckMode::Full,
       relocation::Moved{"/reported"},
       "Full check complete. Launcher moved to the game folder.",
       {"INFO launcher::app: launcher moved to {target}"}},
      {CheckMode::System,
       relocation::Copied{"/reported"},
       "System check complete. Launcher copied to the game folder — you can delete the one you downloaded.",
       {"INFO launcher::app: launcher copied to {target}, original left behind"}},
      {CheckMode::Full, relocation::AlreadyThere{}, "Full check complete.", {}},
      {CheckMode::System,
       fail(Error("cannot copy launcher to /x/l", Error("Read-only file system (os error 30)"))),
       "System check complete.",
       {"WARN launcher::app: could not move launcher into the game folder: cannot copy launcher to /x/l: "
        "Read-only file system (os error 30)"}},
      // A folder the player may not write to: the status line says so.
      {CheckMode::System,
       fail(Error::os(std::error_code(EACCES, std::generic_category())).wrap("cannot copy launcher to /x/l")),
       "System check complete. Launcher not moved to the game folder \u2014 permission denied.",
       {"WARN launcher::app: could not move launcher into the game folder: cannot copy launcher to /x/l: "
        "Permission denied (os error 13)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    install_client(dir.path());
    Harness h(Harness::config_for(dir.path()));
    h.relocation = c.outcome;
    LogCapture logs;
    h.app.start_check(c.mode);
    h.send({event::Finished{}});
    h.app.poll_worker();

    EXPECT_EQ(h.app.check_state, CheckState::Verified);
    EXPECT_EQ(h.app.status, c.status);
    EXPECT_FALSE(h.app.status_is_error());
    std::vector<std::string> expected;
    for (const std::string& line : c.logs) {
      // fmt::runtime is needed because the pattern is not known at compile time. Lines without
      // {target} ignore the extra argument, but a literal brace in an expected line would have to
      // be doubled.
      expected.push_back(fmt::format(fmt::runtime(line), fmt::arg("target", (dir / launcher_name).string())));
    }
    EXPECT_EQ(logs.lines(), expected);
    EXPECT_EQ(h.saved.size(), 1u);  // the settings are saved whatever the relocation did
  }
}

TEST(AppCompleteCheck, ASaveThatFailsIsLoggedAndTheResultStands) {
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  // An error with a cause prints as "context: cause", which is why the expected log line joins the
  // two texts with a colon.
  h.save_result = fail(Error("cannot create /ro/config", Error("Permission denied (os error 13)")));
  LogCapture logs;
  h.app.start_check(CheckMode::System);
  h.send({event::Finished{}});
  h.app.poll_worker();
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_EQ(h.app.status, "System check complete.");
  EXPECT_THAT(logs.lines(), ElementsAre("WARN launcher::app: could not persist config: cannot create /ro/config: "
                                        "Permission denied (os error 13)"));
}

// --- The install folder -------------------------------------------------------

TEST(AppFolder, APickerClosedWithoutAChoiceChangesAndSavesNothing) {
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::System);
  h.send({event::Finished{}});
  h.app.poll_worker();
  // Forgets the save made by the finished check, so the list shows only what the picker causes.
  h.saved.clear();

  h.picked = std::nullopt;
  h.app.change_install_folder();
  EXPECT_THAT(h.picker_titles, ElementsAre("Choose install folder"));
  EXPECT_THAT(h.picker_starts, ElementsAre(dir.path()));
  EXPECT_EQ(h.app.config.install_dir, dir.path());
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_EQ(describe(h.app.progress), "Finished");
  EXPECT_EQ(h.app.status, "System check complete.");
  EXPECT_THAT(h.saved, IsEmpty());
}

TEST(AppFolder, AChosenFolderResetsTheStateAndIsSaved) {
  // Starts from a failed check, so that there is a state, an event and a status line to be reset.
  // The new folder holds its client one level down, which shows that the executable is searched
  // for again and not derived from the old path.
  TempDir dir;
  install_client(dir / "old");
  install_client(dir / "new" / "Client");
  Harness h(Harness::config_for(dir / "old"));
  h.app.start_check(CheckMode::System);
  h.send({event::Failed{"bad status from u: 404"}});
  h.app.poll_worker();
  ASSERT_EQ(h.app.check_state, CheckState::CheckFailed);

  h.picked = dir / "new";
  h.app.change_install_folder();
  EXPECT_EQ(h.app.config.install_dir, dir / "new");
  EXPECT_EQ(h.app.config.game_exe, dir / "new" / "Client" / "system" / "drellik.exe");
  EXPECT_EQ(h.app.current_client_root(), dir / "new" / "Client");
  EXPECT_EQ(h.app.check_state, CheckState::Unverified);
  EXPECT_FALSE(h.app.progress);
  EXPECT_FALSE(h.app.status);
  EXPECT_FALSE(h.app.pending_check);
  EXPECT_FALSE(h.app.run_active());
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0].install_dir, dir / "new");
  EXPECT_EQ(h.saved[0].game_exe, h.app.config.game_exe);

  // A folder without a client: no executable, and a failed save is logged.
  h.picked = dir / "empty";
  h.save_result = fail(Error("No space left on device (os error 28)"));
  LogCapture logs;
  h.app.change_install_folder();
  EXPECT_FALSE(h.app.config.game_exe);
  EXPECT_EQ(h.app.current_client_root(), dir / "empty");
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN launcher::app: could not persist config: No space left on device (os error 28)"));
  // The failed attempt is recorded too, so the count goes from one to two.
  EXPECT_EQ(h.saved.size(), 2u);
}

TEST(AppFolder, AnEmptyInstallFolderOpensThePickerAtItsOwnDefault) {
  Harness h(LauncherConfig{fs::path(), std::nullopt});
  h.app.change_install_folder();
  EXPECT_THAT(h.picker_starts, ElementsAre(fs::path()));
}

// The root is the executable's grandparent, whatever the folder between them is called:
// "/games/t/Client/SYSTEM/drellik.exe" gives "/games/t/Client". For "system/drellik.exe" the
// second step up leaves an empty path, and the install folder is used instead.
TEST(AppFolder, TheClientRootIsTheFolderHoldingSystem) {
  struct Case {
    LauncherConfig config;
    fs::path root;
  };
  const Case cases[] = {
      {{"/games/t", std::nullopt}, "/games/t"},
      {{"/games/t", "/games/t/system/drellik.exe"}, "/games/t"},
      {{"/games/t", "/games/t/Client/SYSTEM/drellik.exe"}, "/games/t/Client"},
      {{"/games/t", "system/drellik.exe"}, "/games/t"},  // no grandparent: the install folder
      {{"/games/t", "drellik.exe"}, "/games/t"},
  };
  for (const Case& c : cases) {
    Harness h(c.config);
    EXPECT_EQ(h.app.current_client_root(), c.root) << c.config.game_exe.value_or("none");
  }
}

// Canonical forms settle symbolic links but need folders that exist. For paths that do not resolve
// the components decide: doubled and trailing separators make no difference, while upper and lower
// case do.
TEST(AppFolder, SameFolderComparesComponentsOrCanonicalForms) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_folder(dir / "real", dir / "link"));  // both resolve
  EXPECT_TRUE(same_folder(dir / "real/", dir.path() / "." / "real"));
  EXPECT_TRUE(same_folder("/no/such//dir/", "/no/such/dir"));  // neither resolves
  EXPECT_FALSE(same_folder("/no/such/Dir", "/no/such/dir"));   // exact text
  EXPECT_FALSE(same_folder(dir / "real", dir.path()));
}

// --- Starting the game ----------------------------------------------------------

TEST(AppGame, ALaunchClearsTheStatusOrShowsItsErrorAndLeavesTheCheckAlone) {
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::System);
  h.send({event::Finished{}});
  h.app.poll_worker();
  ASSERT_TRUE(h.app.start_enabled());

  // A refused or failed launch is shown in the status line, yet the check stays verified and the
  // button enabled, so the player can try again at once without another check.
  h.launch_result = fail(Error("Launch cancelled — the game needs permission to start."));
  h.app.start_game();
  EXPECT_EQ(h.app.status, "Launch cancelled — the game needs permission to start.");
  EXPECT_FALSE(h.app.status_is_error());  // the last event is still Finished
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_TRUE(h.app.start_enabled());

  h.launch_result = fail(Error("failed to start /g/drellik.exe", Error("Permission denied (os error 13)")));
  h.app.start_game();
  EXPECT_EQ(h.app.status, "failed to start /g/drellik.exe: Permission denied (os error 13)");

  // An empty Status is a success, and a success removes the message of the failed attempt before
  // it.
  h.launch_result = {};
  h.app.start_game();
  EXPECT_FALSE(h.app.status);
  EXPECT_EQ(h.app.check_state, CheckState::Verified);
  EXPECT_THAT(h.launched, ElementsAre(dir / "system" / "drellik.exe", dir / "system" / "drellik.exe",
                                      dir / "system" / "drellik.exe"));
  EXPECT_THAT(h.saved.size(), 1u);  // launching changes no setting
}

// start_enabled looks at the disk as well as at the check's state. Nothing is polled or checked
// again between the last two expectations, and removing the file is enough to turn the answer.
TEST(AppGame, StartIsEnabledOnlyForAVerifiedFolderWithAnExistingExecutable) {
  TempDir dir;
  install_client(dir.path());
  Harness h(Harness::config_for(dir.path()));
  EXPECT_FALSE(h.app.start_enabled());  // not checked yet
  h.app.start_check(CheckMode::System);
  EXPECT_FALSE(h.app.start_enabled());
  h.send({event::Finished{}});
  h.app.poll_worker();
  EXPECT_TRUE(h.app.start_enabled());
  fs::remove(dir / "system" / "drellik.exe");
  fs::create_directory(dir / "system" / "drellik.exe");  // a folder of that name is no executable
  EXPECT_FALSE(h.app.start_enabled());
}

// start_game does not ask start_enabled first and works without a known executable: it tries
// system/drellik.exe under the client root and leaves it to the launch to report that the file is
// absent.
TEST(AppGame, AMissingExecutableIsLaunchedFromWhereItWouldBe) {
  TempDir dir;
  Harness h(Harness::config_for(dir.path()));
  h.launch_result = fail(Error("game executable not found at x"));
  h.app.start_game();
  EXPECT_THAT(h.launched, ElementsAre(dir / "system" / "drellik.exe"));
  EXPECT_EQ(h.app.status, "game executable not found at x");
}

// --- Shutting down -------------------------------------------------------------

TEST(AppShutDown, CancelsTheRunAndWaitsForItsWorkerToEnd) {
  TempDir dir;
  Harness h(Harness::config_for(dir.path()));
  h.app.shut_down(1s);  // no run: nothing to do
  h.app.start_check(CheckMode::System);
  // A copy that shares its state with the app's flag, taken so that the thread can hold its own
  // and see the cancel that shut_down sets.
  const CancelFlag flag = h.runs[0].cancel;
  std::atomic<bool> ended{false};
  // A worker that answers the flag after a while, with more events than a
  // frame would drain at once.
  std::thread worker([sender = std::move(h.worker()), flag, &ended]() mutable {
    while (!flag.is_set()) std::this_thread::sleep_for(1ms);
    for (uint64_t i = 0; i < 100; ++i) sender.send(event::Downloading{"f", i, 100});
    std::this_thread::sleep_for(50ms);
    sender.send(event::Failed{"Cancelled"});
    // Set after the last send, so finding it true after shut_down calls for a wait that goes on
    // past the Failed event, until the thread lets go of the sender.
    ended = true;
  });
  h.app.shut_down(2min);
  EXPECT_TRUE(flag.is_set());
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(h.app.events);
  worker.join();
  // Events drained during shutdown end the run without saving settings.
  EXPECT_THAT(h.saved, IsEmpty());
}

// The sender stays in runs, so the channel never closes and only the time limit ends the wait. The
// run is still cancelled and its receiver dropped.
TEST(AppShutDown, GivesUpOnAWorkerThatDoesNotEnd) {
  TempDir dir;
  Harness h(Harness::config_for(dir.path()));
  h.app.start_check(CheckMode::System);
  h.app.shut_down(20ms);  // the worker's end is still held by the harness
  EXPECT_TRUE(h.runs[0].cancel.is_set());
  EXPECT_FALSE(h.app.events);
}

// --- Speed and time left ------------------------------------------------------

TEST(AppTransfer, TimeLeftAndRateTexts) {
  // Below a minute the seconds are given as they are; from there on the time is rounded up to
  // whole minutes and then split into hours. So 61 s is 2 min, 3599 s becomes 60 min and prints as
  // 1 h, and 7500 s is 125 min, or 2 h 5 min. A negative time counts as zero.
  struct Case {
    long long seconds;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0 s left"}, Case{59, "59 s left"}, Case{60, "1 min left"}, Case{61, "2 min left"},
        Case{180, "3 min left"}, Case{3599, "1 h left"}, Case{3600, "1 h left"}, Case{3660, "1 h 1 min left"},
        Case{7500, "2 h 5 min left"}, Case{36000, "10 h left"}, Case{-5, "0 s left"}}) {
    EXPECT_EQ(format_time_left(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
  EXPECT_EQ(format_rate(0), "0 B/s");
  // Plain bytes are cut, not rounded: 512.9 gives 512. Larger units step by 1024 and keep one
  // decimal, so 13002342.4 / 1048576 is 12.4 MB/s.
  EXPECT_EQ(format_rate(512.9), "512 B/s");
  EXPECT_EQ(format_rate(13002342.4), "12.4 MB/s");
  // The speed is capped at the range of a 64-bit count: 2^64 bytes over 2^40 for a TB is 16777216.
  EXPECT_EQ(format_rate(1e30), "16777216.0 TB/s");
}

TEST(AppTransfer, SpeedIsSmoothedOverTheLastSecondsAndGivesTheTimeLeft) {
  using Clock = TransferRate::Clock;
  const Clock::time_point t0{};
  const uint64_t mib = 1 << 20;
  TransferRate rate;
  EXPECT_FALSE(rate.text()) << "no samples";
  rate.note(0, 400 * mib, t0);
  rate.note(mib, 400 * mib, t0 + 500ms);
  EXPECT_FALSE(rate.text()) << "less than a second measured";

  // 2 MiB a second, in uneven bursts: the window evens them out.
  uint64_t done = mib;
  for (int tick = 2; tick <= 20; ++tick) {
    // Alternates half a MiB and one and a half, so single steps measure 1 or 3 MiB/s. Ten even and
    // nine odd ticks bring the count from 1 to 19.5 MiB by the tenth second, close to 2 MiB/s
    // overall. The tolerance below allows for where the window cuts the bursts.
    done += (tick % 2 == 0) ? mib / 2 : 3 * mib / 2;
    rate.note(done, 400 * mib, t0 + tick * 500ms);
  }
  ASSERT_TRUE(rate.bytes_per_second());
  EXPECT_NEAR(*rate.bytes_per_second(), 2.0 * mib, 0.25 * mib);
  // 20 MiB of 400 done: 380 MiB at 2 MiB/s is 190 s.
  EXPECT_EQ(rate.text(), "2.0 MB/s \u00b7 4 min left");
  ASSERT_TRUE(rate.time_left());
  EXPECT_NEAR(static_cast<double>(rate.time_left()->count()), 190, 20);

  // The line stalls: within the window the speed falls to nothing and the
  // time left is no longer given.
  for (int tick = 21; tick <= 40; ++tick) rate.note(done, 400 * mib, t0 + tick * 500ms);
  EXPECT_EQ(rate.text(), "0 B/s");
  EXPECT_FALSE(rate.time_left());

  // A count that goes back (a new plan) starts again.
  rate.note(0, 400 * mib, t0 + 20500ms);
  EXPECT_FALSE(rate.text());
}

TEST(AppTransfer, TheStateGivesTheTextOnlyWhileDownloading) {
  Harness h;
  const uint64_t mib = 1 << 20;
  h.app.start_check(CheckMode::Full);
  h.send({event::Checking{1, 2}});
  h.app.poll_worker();
  EXPECT_FALSE(h.app.transfer_text());
  for (int i = 0; i <= 4; ++i) {
    // Moves the clock before the poll, because the app stamps a sample when it handles the event.
    // The first of the five samples is only the starting point, so five samples span 2 s and not
    // 2.5 s.
    h.clock += 500ms;
    h.send({event::Downloading{"data/world.pak", i * 3 * mib, 600 * mib}});
    h.app.poll_worker();
  }
  // 12 MiB in 2 s: 6 MiB a second, 588 MiB left: 98 s.
  EXPECT_EQ(h.app.transfer_text(), "6.0 MB/s \u00b7 2 min left");

  // A new run measures afresh.
  h.send({event::Finished{}});
  h.app.poll_worker();
  EXPECT_FALSE(h.app.transfer_text());
  h.app.start_check(CheckMode::Full);
  h.clock += 500ms;
  // 100 MiB is more than the 12 MiB the last run ended on, so the rule for a count that goes back
  // does not apply. Only start_check clearing the samples keeps this from reading as a burst of 88
  // MiB.
  h.send({event::Downloading{"data/world.pak", 100 * mib, 600 * mib}});
  h.app.poll_worker();
  EXPECT_FALSE(h.app.transfer_text());
}

// The limit is in bytes a second, with 0 for none. The fake worker does not slow anything down;
// the measured 1 MiB/s comes from the samples sent, and the limit in the text comes from the
// setting.
TEST(AppTransfer, TheSettingsRateLimitGoesToTheRunAndStandsBesideTheSpeed) {
  const uint64_t mib = 1 << 20;
  LauncherConfig config = LauncherConfig::defaults();
  config.download_rate_limit = mib;
  Harness h(config);
  h.app.start_check(CheckMode::Full);
  ASSERT_EQ(h.runs.size(), 1u);
  EXPECT_EQ(h.runs.back().rate_limit, mib);
  for (int i = 0; i <= 4; ++i) {
    h.clock += 500ms;
    h.send({event::Downloading{"data/world.pak", i * mib / 2, 200 * mib}});
    h.app.poll_worker();
  }
  // 2 MiB in 2 s, 198 MiB left: 198 s.
  EXPECT_EQ(h.app.transfer_text(), "1.0 MB/s (limit 1.0 MB/s) \u00b7 4 min left");

  // Without the setting the run has no limit and the line does not name one.
  h.send({event::Finished{}});
  h.app.poll_worker();
  // Changed between runs, as the limit is handed over when a run starts.
  h.app.config.download_rate_limit = 0;
  h.app.start_check(CheckMode::Full);
  EXPECT_EQ(h.runs.back().rate_limit, 0u);
  for (int i = 0; i <= 4; ++i) {
    h.clock += 500ms;
    h.send({event::Downloading{"data/world.pak", i * mib / 2, 200 * mib}});
    h.app.poll_worker();
  }
  EXPECT_EQ(h.app.transfer_text(), "1.0 MB/s \u00b7 4 min left");
}

}  // namespace
}  // namespace tervane::app
