/*
 * Checks that one launcher at a time can hold the lock file, that the lock ends with its holder,
 * and that the file's content stays as it was. Every attempt is reduced to a Seen value, which can
 * cross a process boundary as an exit code. The view of a second process comes from a forked
 * child, or on Windows from this same program started again with the probe test selected. Locks
 * are released by scope, so the inner braces in the tests decide when a lock ends.
 */
#include "core/instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

enum class Seen { Held, AlreadyRunning, Unavailable };

// Tests the two named alternatives first; whatever else the outcome holds counts as Unavailable.
Seen seen(const InstanceLock::Outcome& outcome) {
  if (std::holds_alternative<InstanceLock>(outcome)) return Seen::Held;
  if (std::holds_alternative<InstanceLock::AlreadyRunning>(outcome)) return Seen::AlreadyRunning;
  return Seen::Unavailable;
}

#ifdef _WIN32
// The other process of the Windows tests: this program started again with
// only the probe below selected, which takes the lock named in the
// environment and reports (and, asked to, keeps holding it).
constexpr const char* k_probe_variable = "TERVANE_LOCK_PROBE";
// Only the presence of this variable is tested, so its value does not matter.
constexpr const char* k_probe_hold_variable = "TERVANE_LOCK_PROBE_HOLD";

TEST(LockProbe, ReportsWhatAnotherLauncherSees) {
  const char* path = std::getenv(k_probe_variable);
  // In an ordinary run of the whole suite the variable is not set, and the probe must not take a
  // lock or end the process. An empty value counts as unset.
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "runs only as the child of a lock test";
  const std::string text(path);
  // Going through u8string makes the path read the bytes as UTF-8; a plain string would be read in
  // the system's code page on Windows.
  auto outcome = InstanceLock::acquire_at(fs::path(std::u8string(text.begin(), text.end())));
  if (std::getenv(k_probe_hold_variable) != nullptr) {
    std::printf("%c\n", seen(outcome) == Seen::Held ? 'H' : 'x');
    // Output to a pipe is buffered and the loop below never returns, so without the flush the
    // parent would wait for the letter in vain.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Leaves before the test framework can set its own exit code. The offset of 10 keeps the answers
  // (10 Held, 11 AlreadyRunning, 12 Unavailable) apart from the framework's usual 0 and 1.
  std::exit(10 + static_cast<int>(seen(outcome)));
}

test::EnvChanges probe_environment(const fs::path& lock_path, bool hold) {
  test::EnvChanges env{{k_probe_variable, platform::display(lock_path)}};
  if (hold) env[k_probe_hold_variable] = "1";
  return env;
}

std::vector<std::string> probe_arguments() { return {"--gtest_filter=LockProbe.*"}; }
#endif

// What a second launcher (another process) sees when it tries the lock.
// nullopt: the child did not report.
std::optional<Seen> seen_by_other_process(const fs::path& lock_path) {
#ifdef _WIN32
  auto self = platform::current_exe();
  if (!self) return std::nullopt;
  const auto run = test::run_process(*self, probe_arguments(), probe_environment(lock_path, false));
  // Codes outside 10 to 12 did not come from the probe's report, for example when the child failed
  // early.
  if (!run.status.exited || run.status.code < 10 || run.status.code > 12) return std::nullopt;
  return static_cast<Seen>(run.status.code - 10);
#else
  const pid_t child = fork();
  // Uses _exit so that the child runs no exit handlers and does not write out buffered output
  // copied from the parent. The codes here are the plain enum values, 0 to 2.
  if (child == 0) _exit(static_cast<int>(seen(InstanceLock::acquire_at(lock_path))));
  if (child < 0) return std::nullopt;
  int status = 0;
  // A child ended by a signal has no exit code to read; the empty result then compares unequal to
  // every Seen value.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return static_cast<Seen>(WEXITSTATUS(status));
#endif
}

class InstanceLockTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so it must stay declared after it. The config folder is not created here,
  // which leaves that to the lock.
  fs::path lock_path = tmp / "config" / "launcher.lock";
};

TEST_F(InstanceLockTest, ExcludesOtherProcessesUntilReleased) {
  {
    auto held = InstanceLock::acquire_at(lock_path);
    ASSERT_EQ(seen(held), Seen::Held);
    EXPECT_TRUE(fs::is_regular_file(lock_path)) << "parent folders are created";
    EXPECT_EQ(seen_by_other_process(lock_path), Seen::AlreadyRunning);
    // Tried from the holding process itself: a lock owned per process, like a classic POSIX record
    // lock, would be granted here.
    EXPECT_EQ(seen(InstanceLock::acquire_at(lock_path)), Seen::AlreadyRunning) << "a second open conflicts too";
    EXPECT_EQ(seen_by_other_process(lock_path), Seen::AlreadyRunning) << "a refused attempt leaves the lock alone";
  }
  EXPECT_EQ(seen_by_other_process(lock_path), Seen::Held);
  EXPECT_EQ(read_file(lock_path), "") << "a new lock file stays empty";
}

TEST_F(InstanceLockTest, LockOfAKilledLauncherIsGoneWithIt) {
#ifdef _WIN32
  auto self = platform::current_exe();
  ASSERT_TRUE(self);
  {
    test::Process holder(*self, probe_arguments(), probe_environment(lock_path, true));
    ASSERT_TRUE(holder.wait_for_out("H", std::chrono::seconds(60))) << holder.out() << holder.err();
    EXPECT_EQ(seen(InstanceLock::acquire_at(lock_path)), Seen::AlreadyRunning);
    holder.signal(9);
    ASSERT_TRUE(holder.wait(std::chrono::seconds(60)));
  }
  ASSERT_TRUE(fs::exists(lock_path)) << "the crashed launcher left its file behind";
  EXPECT_EQ(seen(InstanceLock::acquire_at(lock_path)), Seen::Held);
#else
  // The child reports through this pipe once its attempt is over, so the parent never tests the
  // lock too early.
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
  // With the parent's write end closed, a child that dies before reporting makes the read below
  // return 0 instead of blocking forever.
  close(ready[1]);
  // Never leave the child behind, whatever fails below.
  struct Reaper {
    pid_t pid;
    // A failed ASSERT returns from the test at once, and this destructor still kills and collects
    // the child.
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
  // The child is already collected and its pid may be reused, so the reaper must not signal it
  // again.
  reaper.pid = -1;

  ASSERT_TRUE(fs::exists(lock_path)) << "the crashed launcher left its file behind";
  auto after = InstanceLock::acquire_at(lock_path);
  EXPECT_EQ(seen(after), Seen::Held);
#endif
}

// Other programs may read or copy the lock file while a launcher runs; closing
// their handles must not drop the launcher's lock.
TEST_F(InstanceLockTest, ReadersAndCopiesDoNotDisturbTheHolder) {
  auto held = InstanceLock::acquire_at(lock_path);
  ASSERT_EQ(seen(held), Seen::Held);

  {
    std::ifstream reader(lock_path, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
  }
#ifndef _WIN32
  // Opened and closed in the holder's own process on purpose: closing any descriptor of a file
  // drops that process's POSIX record locks on it.
  const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
#endif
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
  // A regular file named config makes it impossible to create the lock's parent folder.
  write_file(tmp / "config", "a file where the folder should be");
  LogCapture log;
  auto outcome = InstanceLock::acquire_at(lock_path);
  ASSERT_EQ(seen(outcome), Seen::Unavailable);
  const Error& error = std::get<InstanceLock::Unavailable>(outcome).error;
  EXPECT_NE(error.root_cause().os_code(), 0) << error.chain();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "WARN launcher::instance: could not use single-instance lock at " + lock_path.string() +
                                ": " + error.chain() + "; continuing unguarded");
}

TEST_F(InstanceLockTest, AcquireUsesTheConfigurationFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the configuration folder comes from the XDG variables on Linux only";
#endif
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_CONFIG_HOME", tmp.path().string().c_str(), 1);

  const fs::path expected = tmp / "tervane" / "config" / "launcher.lock";
  {
    auto held = InstanceLock::acquire();
    // These checks are EXPECT, not ASSERT, so that a failure still reaches the code that restores
    // the variable.
    EXPECT_EQ(seen(held), Seen::Held);
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(seen_by_other_process(expected), Seen::AlreadyRunning);
  }

  // A variable that was unset is removed again rather than left empty.
  if (saved) {
    setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tervane
