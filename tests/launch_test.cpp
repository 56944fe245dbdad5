#include "core/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "build_info.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// A descriptor the launcher holds open without close-on-exec; the game must
// not get it.
constexpr int leaked_fd = 57;

// A stand-in game: records its arguments, its working folder, its process and
// session, and whether it got the descriptor above, then exits.
void install_stand_in(const fs::path& exe, const fs::path& record) {
  write_file(exe, "#!/bin/sh\n"
                  "{\n"
                  "  echo \"argc=$#\"\n"
                  "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
                  "  echo \"cwd=$(pwd -P)\"\n"
                  "  echo \"pid=$$\"\n"
                  "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                  "  if [ -e /proc/$$/fd/57 ]; then echo fd=open; else echo fd=closed; fi\n"
                  "} > '" + record.string() + ".tmp'\n"
                  "mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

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

// True once no process `pid` exists any more, not even as a zombie.
bool reaped(const std::string& pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(fs::path("/proc") / pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Launch : public ::testing::Test {
 protected:
  Launch() : client(dir / "my games" / "client"), exe(client / "system" / "drellik.exe"), record(dir / "record") {
    install_stand_in(exe, record);
  }

  TempDir dir;
  fs::path client;
  fs::path exe;
  fs::path record;
};

TEST_F(Launch, StartsTheGameInItsOwnFolderWithTheServerArgumentAlone) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, leaked_fd), leaked_fd);
  ::close(fd);

  ASSERT_TRUE(launch_game(exe, "203.0.113.7"));
  const auto seen = wait_for_record(record);
  ::close(leaked_fd);

  EXPECT_EQ(value(seen, "argc"), "1");
  EXPECT_EQ(value(seen, "arg"), "IP=203.0.113.7");
  EXPECT_EQ(value(seen, "cwd"), fs::canonical(client / "system").string());
  EXPECT_EQ(value(seen, "fd"), "closed");
  EXPECT_EQ(value(seen, "sid"), value(seen, "pid"));  // a session of its own
  // Nobody waits for the game, yet it does not stay behind as a zombie.
  EXPECT_TRUE(reaped(value(seen, "pid")));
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
  const Status launched = launch_game(fs::path("client") / "system" / "drellik.exe", "192.0.2.1");
  fs::current_path(before);
  ASSERT_TRUE(launched) << launched.error().chain();
  const auto seen = wait_for_record(record);
  EXPECT_EQ(value(seen, "cwd"), fs::canonical(client / "system").string());
}

TEST_F(Launch, FailuresSayWhatIsWrong) {
  fs::create_directories(dir / "folder.exe");
  write_file(dir / "plain.exe", "not a program");
  fs::permissions(dir / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    fs::path exe;
    std::string chain;
  };
  const Case cases[] = {
      {dir / "missing.exe", "game executable not found at " + (dir / "missing.exe").string()},
      {dir / "folder.exe", "game executable not found at " + (dir / "folder.exe").string()},
      {dir / "plain.exe", "failed to start " + (dir / "plain.exe").string() + ": Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    const Status launched = launch_game(c.exe, "192.0.2.1");
    ASSERT_FALSE(launched) << c.exe;
    EXPECT_EQ(launched.error().chain(), c.chain);
  }

  // A file named without any folder has no folder to start in.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const Status bare = launch_game("plain.exe", "192.0.2.1");
  fs::current_path(before);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain(), "game executable has no parent directory");
}

}  // namespace
}  // namespace tervane
