#include "core/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "build_info.hpp"
#include "platform/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The record as key=value pairs; waits for the stand-in to write it.
std::multimap<std::string, std::string> wait_for_record(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::multimap<std::string, std::string> out;
  std::string text = read_file(record);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

std::string value(const std::multimap<std::string, std::string>& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? "(missing)" : it->second;
}

// The game's folder holds a stand-in (tests/support/stand_in), a program
// built with the tests that records its arguments and working folder, among
// other things, to `record`. The folder's name has letters outside ASCII.
class Launch : public ::testing::Test {
 protected:
  Launch()
      : client(dir / "my games" / utf8_path("cli\xC3\xA9nt")),
        exe(client / "system" / "drellik.exe"),
        record(dir / "record"),
        record_variable("TERVANE_STAND_IN_RECORD", platform::display(record).c_str()) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(TERVANE_STAND_IN_BIN, exe);
  }

  // The stand-in ran in the game's folder.
  ::testing::AssertionResult ran_in_game_folder(const std::multimap<std::string, std::string>& seen) {
    std::error_code ec;
    if (fs::equivalent(utf8_path(value(seen, "cwd")), client / "system", ec)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the game ran in " << value(seen, "cwd");
  }

  TempDir dir;
  fs::path client;
  fs::path exe;
  fs::path record;
  test::ScopedEnv record_variable;
};

TEST_F(Launch, StartsTheGameInItsOwnFolderWithTheServerArgumentAlone) {
  ASSERT_TRUE(launch_game(exe, "203.0.113.7"));
  const auto seen = wait_for_record(record);
  EXPECT_EQ(value(seen, "argc"), "1");
  EXPECT_EQ(value(seen, "arg"), "IP=203.0.113.7");
  EXPECT_TRUE(ran_in_game_folder(seen));
}

TEST_F(Launch, TheBuildsServerAddressIsTheDefault) {
  ASSERT_TRUE(launch_game(exe));
  EXPECT_EQ(value(wait_for_record(record), "arg"), std::string("IP=") + build::server_address);
  EXPECT_EQ(server_argument("192.0.2.10"), "IP=192.0.2.10");
}

TEST_F(Launch, ARelativePathStartsTheSameFile) {
  // The game starts in its own folder, where a relative path would name
  // something else.
  const fs::path before = fs::current_path();
  fs::current_path(dir / "my games");
  const Status launched = launch_game(fs::path(client.filename()) / "system" / "drellik.exe", "192.0.2.1");
  fs::current_path(before);
  ASSERT_TRUE(launched) << launched.error().chain();
  EXPECT_TRUE(ran_in_game_folder(wait_for_record(record)));
}

TEST_F(Launch, FailuresSayWhatIsWrong) {
  fs::create_directories(dir / "folder.exe");
  write_file(dir / "plain.exe", "not a program");
  fs::permissions(dir / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);

  for (const fs::path& missing : {dir / "missing.exe", dir / "folder.exe"}) {
    const Status launched = launch_game(missing, "192.0.2.1");
    ASSERT_FALSE(launched) << missing;
    EXPECT_EQ(launched.error().chain(), "game executable not found at " + platform::display(missing));
  }

  // A file that is not a program (POSIX: not executable either).
  const Status not_a_program = launch_game(dir / "plain.exe", "192.0.2.1");
  ASSERT_FALSE(not_a_program);
  if constexpr (test::on_windows) {
    EXPECT_THAT(not_a_program.error().chain(),
                ::testing::StartsWith("failed to start " + platform::display(dir / "plain.exe") + ": "));
    // The file's own fault (ERROR_BAD_EXE_FORMAT), not the failure of an
    // error box the shell tried to show beside the launcher's message (Wine
    // reports ERROR_INVALID_WINDOW_HANDLE then, having no desktop here).
    EXPECT_EQ(not_a_program.error().root_cause().os_code(), 193) << not_a_program.error().chain();
  } else {
    EXPECT_EQ(not_a_program.error().chain(),
              "failed to start " + platform::display(dir / "plain.exe") + ": Permission denied (os error 13)");
  }

  // A file named without any folder has no folder to start in.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const Status bare = launch_game("plain.exe", "192.0.2.1");
  fs::current_path(before);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain(), "game executable has no parent directory");
}

#ifndef _WIN32
// Descriptors, sessions and zombies are POSIX matters; on Windows the shell
// starts the game without our handles, and the launcher closes the process
// handle it gets back (platform_win32.cpp).

// A descriptor the launcher holds open without close-on-exec; the game must
// not get it (the stand-in looks at this number).
constexpr int leaked_fd = 57;

// True once no process `pid` exists any more, not even as a zombie.
bool reaped(const std::string& pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(fs::path("/proc") / pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Launch, TheGameGetsNoDescriptorOfOursAndASessionOfItsOwnAndIsReaped) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, leaked_fd), leaked_fd);
  ::close(fd);

  ASSERT_TRUE(launch_game(exe, "203.0.113.7"));
  const auto seen = wait_for_record(record);
  ::close(leaked_fd);

  EXPECT_EQ(value(seen, "fd"), "closed");
  EXPECT_EQ(value(seen, "sid"), value(seen, "pid"));  // a session of its own
  // Nobody waits for the game, yet it does not stay behind as a zombie.
  EXPECT_TRUE(reaped(value(seen, "pid")));
}
#endif

}  // namespace
}  // namespace tervane
