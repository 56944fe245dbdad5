// Relocation of a launcher executable that is running, on the Windows file
// system: a running program's file can be renamed away (Moved), but not
// deleted after a copy to another volume (Copied, the original stays).
#include <gtest/gtest.h>

#include <chrono>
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

TEST(RelocateRunning, OnAnotherVolumeTheRunningLauncherIsCopiedAndLeftInPlace) {
  // Wine shows the Linux root as drive Z:; /dev/shm is another file system
  // than the temporary folder of the prefix.
  const fs::path other_volume = L"Z:\\dev\\shm";
  std::error_code ec;
  if (!fs::is_directory(other_volume, ec)) GTEST_SKIP() << "no second volume at Z:\\dev\\shm";
  TempDir tmp;
  const fs::path game = other_volume / ("tervane-test-game-" + tmp.path().filename().string());
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{game};

  FaultServer server;
  const fs::path launcher = tmp / "downloads" / "tervane-launcher.exe";
  RunningLauncher running(launcher, server, tmp / "client");
  ASSERT_FALSE(server.requests().empty()) << "the stand-in did not start";

  auto outcome = relocate_into(game, launcher);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  if (std::holds_alternative<relocation::Moved>(*outcome)) {
    GTEST_SKIP() << "the two folders are on one volume here";
  }
  const auto* copied = std::get_if<relocation::Copied>(&*outcome);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->target, game / "tervane-launcher.exe");
  EXPECT_EQ(fs::file_size(copied->target), fs::file_size(launcher));
  EXPECT_TRUE(fs::exists(launcher)) << "a running program's file cannot be deleted";
}

}  // namespace
}  // namespace tervane
