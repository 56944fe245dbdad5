// Relocation of a launcher executable that is running, on the Windows file
// system: a running program's file can be renamed away (Moved), but not
// deleted after a copy to another drive (Copied, the original stays).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/relocate.hpp"
#include "support/fault_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;
using test::FaultServer;
using test::Process;
using test::TempDir;

// A copy of the patcher standing in for the launcher, kept running: its
// manifest request gets no answer for a minute.
class RunningLauncher {
 public:
  RunningLauncher(const fs::path& exe, FaultServer& server, const fs::path& client) : exe_(exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(TERVANE_PATCH_BIN, exe);
    server.set_fault("/manifest.json", Fault::no_response(60s));
    process_.emplace(exe, std::vector<std::string>{"--manifest", server.url("/manifest.json"), client.string()});
    for (int i = 0; i < 3000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  bool running() { return !process_->wait(0ms); }

 private:
  fs::path exe_;
  std::optional<Process> process_;
};

TEST(RelocateRunning, OnTheSameVolumeTheRunningLauncherIsMoved) {
  TempDir tmp;
  FaultServer server;
  const fs::path launcher = tmp / "downloads" / "tervane-launcher.exe";
  RunningLauncher running(launcher, server, tmp / "client");
  ASSERT_FALSE(server.requests().empty()) << "the stand-in did not start";

  auto outcome = relocate_into(tmp / "game", launcher);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  const auto* moved = std::get_if<relocation::Moved>(&*outcome);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->target, tmp / "game" / "tervane-launcher.exe");
  EXPECT_TRUE(fs::is_regular_file(moved->target));
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_TRUE(running.running()) << "the program runs on from its moved file";
}

// A second drive, as a second disk is on a player's machine: ctest maps a
// drive letter of the Wine prefix to a folder on another file system than the
// prefix's own (a tmpfs) and names it in TERVANE_OTHER_DRIVE ("T:").
fs::path other_drive() {
  const char* drive = std::getenv("TERVANE_OTHER_DRIVE");
  if (drive == nullptr || *drive == '\0') return {};
  return fs::path(std::string(drive) + "\\");
}

TEST(RelocateRunning, OnAnotherDriveTheRunningLauncherIsCopiedAndLeftInPlace) {
  const fs::path drive = other_drive();
  ASSERT_FALSE(drive.empty()) << "TERVANE_OTHER_DRIVE names no second drive (ctest maps one for this test)";
  ASSERT_NE(::GetFileAttributesW(drive.c_str()), INVALID_FILE_ATTRIBUTES) << "no drive at " << drive.string();
  TempDir tmp;
  const fs::path game = drive / ("Games-" + tmp.path().filename().string()) / "tervane";
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{game.parent_path()};

  FaultServer server;
  const fs::path launcher = tmp / "downloads" / "tervane-launcher.exe";
  RunningLauncher running(launcher, server, tmp / "client");
  ASSERT_FALSE(server.requests().empty()) << "the stand-in did not start";

  auto outcome = relocate_into(game, launcher);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // A "move" that copied and left the running original behind would be a lie
  // in the status line.
  ASSERT_FALSE(std::holds_alternative<relocation::Moved>(*outcome) && fs::exists(launcher))
      << "reported as moved, but the original is still there";
  const auto* copied = std::get_if<relocation::Copied>(&*outcome);
  ASSERT_NE(copied, nullptr) << "a running launcher on another drive cannot be moved";
  EXPECT_EQ(copied->target, game / "tervane-launcher.exe");
  EXPECT_EQ(fs::file_size(copied->target), fs::file_size(launcher));
  EXPECT_TRUE(fs::exists(launcher)) << "a running program's file cannot be deleted";
  EXPECT_TRUE(running.running());
  // No temporary copy is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tervane
