#include "core/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

enum class Seen { Held, AlreadyRunning, Unavailable };

Seen seen(const InstanceLock::Outcome& outcome) {
  if (std::holds_alternative<InstanceLock>(outcome)) return Seen::Held;
  if (std::holds_alternative<InstanceLock::AlreadyRunning>(outcome)) return Seen::AlreadyRunning;
  return Seen::Unavailable;
}

// What a second launcher (another process) sees when it tries the lock.
// nullopt: the child did not report.
std::optional<Seen> seen_by_other_process(const fs::path& lock_path) {
  const pid_t child = fork();
  if (child == 0) _exit(static_cast<int>(seen(InstanceLock::acquire_at(lock_path))));
  if (child < 0) return std::nullopt;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return static_cast<Seen>(WEXITSTATUS(status));
}

class InstanceLockTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path lock_path = tmp / "config" / "launcher.lock";
};

TEST_F(InstanceLockTest, ExcludesOtherProcessesUntilReleased) {
  {
    auto held = InstanceLock::acquire_at(lock_path);
    ASSERT_EQ(seen(held), Seen::Held);
    EXPECT_TRUE(fs::is_regular_file(lock_path)) << "parent folders are created";
    EXPECT_EQ(seen_by_other_process(lock_path), Seen::AlreadyRunning);
    EXPECT_EQ(seen(InstanceLock::acquire_at(lock_path)), Seen::AlreadyRunning) << "a second open conflicts too";
    EXPECT_EQ(seen_by_other_process(lock_path), Seen::AlreadyRunning) << "a refused attempt leaves the lock alone";
  }
  EXPECT_EQ(seen_by_other_process(lock_path), Seen::Held);
  EXPECT_EQ(read_file(lock_path), "") << "a new lock file stays empty";
}

TEST_F(InstanceLockTest, LockOfAKilledLauncherIsGoneWithIt) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(ready[0]);
    auto held = InstanceLock::acquire_at(lock_path);
    const char report = seen(held) == Seen::Held ? 'H' : 'x';
    if (write(ready[1], &report, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  // Never leave the child behind, whatever fails below.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  char report = 0;
  ASSERT_EQ(read(ready[0], &report, 1), 1);
  close(ready[0]);
  ASSERT_EQ(report, 'H');

  EXPECT_EQ(seen(InstanceLock::acquire_at(lock_path)), Seen::AlreadyRunning);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reaper.pid = -1;

  ASSERT_TRUE(fs::exists(lock_path)) << "the crashed launcher left its file behind";
  auto after = InstanceLock::acquire_at(lock_path);
  EXPECT_EQ(seen(after), Seen::Held);
}

// Other programs may read or copy the lock file while a launcher runs; closing
// their handles must not drop the launcher's lock.
TEST_F(InstanceLockTest, ReadersAndCopiesDoNotDisturbTheHolder) {
  auto held = InstanceLock::acquire_at(lock_path);
  ASSERT_EQ(seen(held), Seen::Held);

  { std::ifstream reader(lock_path, std::ios::binary); ASSERT_TRUE(reader.is_open()); }
  const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  fs::copy_file(lock_path, tmp / "copy.lock");

  EXPECT_EQ(seen_by_other_process(lock_path), Seen::AlreadyRunning);
}

TEST_F(InstanceLockTest, ExistingContentIsNeverTouched) {
  const std::string content = "left by someone\n\x01\x02 keep me";
  write_file(lock_path, content);
  {
    auto held = InstanceLock::acquire_at(lock_path);
    ASSERT_EQ(seen(held), Seen::Held);
    EXPECT_EQ(read_file(lock_path), content);
    EXPECT_EQ(seen_by_other_process(lock_path), Seen::AlreadyRunning);
  }
  EXPECT_EQ(read_file(lock_path), content);
}

TEST_F(InstanceLockTest, UnusableFolderIsLoggedAndReported) {
  write_file(tmp / "config", "a file where the folder should be");
  LogCapture log;
  auto outcome = InstanceLock::acquire_at(lock_path);
  ASSERT_EQ(seen(outcome), Seen::Unavailable);
  const Error& error = std::get<InstanceLock::Unavailable>(outcome).error;
  EXPECT_NE(error.root_cause().os_code(), 0) << error.chain();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "WARN launcher::instance: could not use single-instance lock at " +
                                lock_path.string() + ": " + error.chain() + "; continuing unguarded");
}

TEST_F(InstanceLockTest, AcquireUsesTheConfigurationFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);

  const fs::path expected = tmp / "tervane" / "config" / "launcher.lock";
  {
    auto held = InstanceLock::acquire();
    EXPECT_EQ(seen(held), Seen::Held);
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(seen_by_other_process(expected), Seen::AlreadyRunning);
  }

  if (saved) {
    setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tervane
