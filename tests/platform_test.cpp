#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tervane::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::span<const std::byte> bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Only a plain file of its own is opened for appending; a link, a second name
// of a file and a FIFO are refused without being followed or waited on.
TEST(File, OpenAppendRefusesEverythingButAPlainFile) {
  TempDir dir;
  write_file(dir / "outside", "outside");
  fs::create_symlink(dir / "outside", dir / "symlink");
  fs::create_hard_link(dir / "outside", dir / "hardlink");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"symlink", "hardlink", "fifo"}) {
    SCOPED_TRACE(name);
    auto file = File::open_append(dir / name);
    EXPECT_FALSE(file);
  }
  EXPECT_EQ(read_file(dir / "outside"), "outside");

  write_file(dir / "plain", "abc");
  auto file = File::open_append(dir / "plain");
  ASSERT_TRUE(file) << file.error().chain();
  EXPECT_EQ(file->size().value(), 3u);
  ASSERT_TRUE(file->write(bytes("def")));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(dir / "plain"), "abcdef");
}

// Creating replaces whatever is at the path with a new plain file; what a
// link led to is left alone.
TEST(File, CreateReplacesALinkInsteadOfFollowingIt) {
  TempDir dir;
  write_file(dir / "outside", "outside");
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(dir / "part");
    if (hard) {
      fs::create_hard_link(dir / "outside", dir / "part");
    } else {
      fs::create_symlink(dir / "outside", dir / "part");
    }
    auto file = File::create(dir / "part");
    ASSERT_TRUE(file) << file.error().chain();
    ASSERT_TRUE(file->write(bytes("new")));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file(dir / "part"), "new");
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    EXPECT_EQ(inspect(dir / "part").value().kind, Entry::Kind::plain_file);
  }
}

TEST(ReplaceFile, TheRetryHookDecidesWhetherAFailedRenameIsTriedAgain) {
  TempDir dir;
  write_file(dir / "new", "new");
  int asked = 0;
  // The first attempt fails (the target's folder is missing); the hook mends
  // that and asks for another attempt.
  auto replaced = replace_file(dir / "new", dir / "later/target", [&](int attempt, const Error& error) {
    ++asked;
    EXPECT_EQ(attempt, 1);
    EXPECT_EQ(error.os_code(), ENOENT);
    fs::create_directories(dir / "later");
    return true;
  });
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read_file(dir / "later/target"), "new");

  auto refused = replace_file(dir / "missing", dir / "target", [](int, const Error&) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ENOENT);
}

// The lock conflicts with any other holder, leaves nothing in the folder,
// and is released by the system when its process dies, even by SIGKILL.
TEST(FolderLock, IsExclusiveAndDiesWithItsProcess) {
  TempDir dir;
  {
    auto first = FolderLock::try_lock(dir.path());
    ASSERT_TRUE(first && first->has_value());
    auto second = FolderLock::try_lock(dir.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto held = FolderLock::try_lock(dir.path());
    const char answer = held && held->has_value() ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  auto while_alive = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(while_alive);
  EXPECT_FALSE(while_alive->has_value());
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  auto after = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());

  auto missing = FolderLock::try_lock(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace tervane::platform
