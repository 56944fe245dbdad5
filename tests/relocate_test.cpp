/*
 * Exercises relocate_into, which brings the launcher into a game folder and answers AlreadyThere,
 * Moved or Copied, or an error. Most tests hand it the path of a small file in a temporary folder,
 * then check both the answer and what is left on disk at source and target. The last tests use a
 * second file system, where a rename cannot work, to reach the copying route and its failures.
 * Tests whose surroundings cannot be set up are skipped, not failed.
 */
#include "core/relocate.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <csignal>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "support/links.hpp"
#include "support/log_capture.hpp"
#include "support/protected_folder.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ProtectedFolder;
using test::read_file;
using test::TempDir;
using test::write_file;

// Windows counts only some file name extensions as executable.
constexpr const char* k_name = test::on_windows ? "tervane-launcher.exe" : "tervane-launcher";
// expect_launcher_at compares with exactly this text, so a test that writes other content into the
// launcher must check the result itself.
constexpr const char* k_content = "launcher build 2";

// The relocation tests move a stand-in file, never the test program itself.
class Relocate : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order of declaration, and both paths below
  // are built from it.
  TempDir tmp;
  fs::path downloads = tmp / "downloads";
  fs::path launcher = downloads / k_name;

  // Nothing creates the downloads folder beforehand, so write_file has to make missing parent
  // folders.
  void SetUp() override { make_launcher(launcher); }

  // Static and separate from SetUp because a successful move takes the source away: a test that
  // relocates several times calls it again before each round.
  static void make_launcher(const fs::path& path) {
    write_file(path, k_content);
    fs::permissions(path, fs::perms(0755));
  }

  // The target holds the launcher, executable as before.
  static void expect_launcher_at(const fs::path& path) {
    // Comparing the whole content also catches a longer older file that was overwritten without
    // being cut short.
    EXPECT_EQ(read_file(path), k_content) << path;
    std::error_code ec;
    // Only the owner's execute bit is compared: 0755 masked with owner_exec leaves 0100, and the
    // other bits may differ.
    EXPECT_EQ(fs::status(path, ec).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << path;
  }
};

TEST_F(Relocate, SameFolderThroughAnotherPathIsAlreadyThere) {
  // False where no link can be made. Only the cases marked through_link are then left out, and the
  // skip at the end reports it after the rest have been checked.
  const bool linked = test::make_folder_link(downloads, tmp / "link");
  // The path through "sub/.." can only be resolved if "sub" exists.
  fs::create_directories(downloads / "sub");
  const struct {
    fs::path executable;
    fs::path game_folder;
    bool through_link = false;
  } cases[] = {
      {launcher, downloads},
      {launcher, tmp / "downloads/./"},
      {launcher, tmp / "downloads/"},
      {launcher, tmp / "link", true},
      {tmp / "link" / k_name, downloads, true},
      {tmp / "downloads/sub/.." / k_name, downloads},
      // Neither resolves: the paths are compared as written.
      {tmp / "ghost/launcher", tmp / "ghost/./"},
  };
  for (const auto& c : cases) {
    if (c.through_link && !linked) continue;
    auto outcome = relocate_into(c.game_folder, c.executable);
    ASSERT_TRUE(outcome) << c.game_folder << ": " << outcome.error().chain();
    EXPECT_TRUE(std::holds_alternative<relocation::AlreadyThere>(*outcome)) << c.executable << " in " << c.game_folder;
  }
  expect_launcher_at(launcher);
  // Being compared as written must not lead to the folder being created.
  EXPECT_FALSE(fs::exists(tmp / "ghost"));
  if (!linked) GTEST_SKIP() << "the other cases passed; paths through a link were not tried: " << test::no_links_here;
}

TEST_F(Relocate, RunningProgramInItsOwnFolderIsAlreadyThere) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().chain();
  // Without a second argument the running program is the one to relocate. Its own folder is the
  // target, so the test binary stays where it is.
  auto outcome = relocate_into(exe->parent_path());
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_TRUE(std::holds_alternative<relocation::AlreadyThere>(*outcome));
}

TEST_F(Relocate, MovesIntoTheGameFolder) {
  const struct {
    const char* game_folder;  // under the temporary folder
    const char* older;        // an older launcher already there, or null
  } cases[] = {
      {"games/fresh/nested", nullptr},
      {"downloads/Client", nullptr},  // started from the folder above the client
      {"games/upgrade", "launcher build 1, much longer than the new one"},
  };
  for (const auto& c : cases) {
    // The previous round moved the launcher away, so each case starts with a new one.
    make_launcher(launcher);
    const fs::path game = tmp / c.game_folder;
    if (c.older != nullptr) write_file(game / k_name, c.older);

    auto outcome = relocate_into(game, launcher);
    ASSERT_TRUE(outcome) << c.game_folder << ": " << outcome.error().chain();
    const auto* moved = std::get_if<relocation::Moved>(&*outcome);
    // A plain rename or a copy with removal may lie behind Moved; either way the source must be
    // gone, as checked below.
    ASSERT_NE(moved, nullptr) << c.game_folder;
    EXPECT_EQ(moved->target, game / k_name);
    expect_launcher_at(game / k_name);
    EXPECT_FALSE(fs::exists(launcher)) << "the download folder no longer holds the launcher";
  }
}

TEST_F(Relocate, FailuresNameWhatFailed) {
  write_file(tmp / "blocker", "a file where the game folder should be");
  const fs::path occupied = tmp / "occupied";
  // The file inside makes the folder non-empty, and reading it again at the end shows that the
  // failed attempt did not clear the folder away.
  write_file(occupied / k_name / "keep.txt", "a folder named like the launcher");

  const struct {
    // A Result rather than a path, so that a failure to find the executable can be passed in as
    // well.
    Result<fs::path> executable;
    fs::path game_folder;
    std::string message;
    // True when the failure comes from the file system, so that a cause with a system error code
    // must hang below the message.
    bool os_cause;
  } cases[] = {
      {fail(Error("no proc")), tmp / "games", "cannot determine current executable", false},
      {tmp / "downloads/", tmp / "games", "executable path has no file name", false},
      {fs::path(k_name), tmp / "games", "executable path has no parent", false},
      {launcher, tmp / "blocker/games", "cannot create " + (tmp / "blocker/games").string(), true},
      // Rename and copy both fail onto a folder of the launcher's name.
      {launcher, occupied, "cannot copy launcher to " + (occupied / k_name).string(), true},
  };
  for (const auto& c : cases) {
    auto outcome = relocate_into(c.game_folder, c.executable);
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_EQ(outcome.error().message(), c.message);
    if (c.os_cause) {
      ASSERT_NE(outcome.error().cause(), nullptr) << c.message;
      EXPECT_NE(outcome.error().cause()->os_code(), 0) << outcome.error().chain();
    }
  }
  // The error passed in is kept as the cause, so the chain reads from the outer message to the
  // inner one.
  EXPECT_EQ(relocate_into(tmp / "games", fail(Error("no proc"))).error().chain(),
            "cannot determine current executable: no proc");
  expect_launcher_at(launcher);
  EXPECT_EQ(read_file(occupied / k_name / "keep.txt"), "a folder named like the launcher");
}

TEST_F(Relocate, ReadOnlyGameFolderCannotReceiveACopy) {
  const fs::path game = tmp / "read-only";
  fs::create_directories(game);
  ProtectedFolder guard(game, ProtectedFolder::Protection::read_only);
  if (!guard.active()) GTEST_SKIP() << "cannot make a read-only folder on this file system";
  auto outcome = relocate_into(game, launcher);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "cannot copy launcher to " + (game / k_name).string());
  // The root cause is asked for because the system error may lie more than one level down.
  EXPECT_NE(outcome.error().root_cause().os_code(), 0);
  expect_launcher_at(launcher);
}

#ifndef _WIN32
// Across volumes, with POSIX means: a tmpfs for the second volume, a file
// size limit that breaks a copy part-way. On Windows, relocate_win32_test
// moves and copies a running launcher across volumes instead.

// A folder on another file system (tmpfs), removed with its contents.
class OtherVolume {
 public:
  // mkdtemp writes the final name over the X characters in place, hence the writable string. On
  // failure path_ stays empty and apart_from answers false, which makes the tests skip.
  OtherVolume() {
    std::string pattern = "/dev/shm/tervane-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~OtherVolume() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other is still in use.
  OtherVolume(const OtherVolume&) = delete;
  OtherVolume& operator=(const OtherVolume&) = delete;

  // True when `path` lies on another device, so a rename there must fail.
  bool apart_from(const fs::path& other) const {
    struct stat a {
    }, b{};
    // Device numbers decide, not paths: if the temporary folder itself lies on /dev/shm, both are
    // equal and the answer is false.
    return !path_.empty() && stat(path_.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(Relocate, AcrossVolumesTheLauncherIsCopiedThenRemoved) {
  OtherVolume volume;
  if (!volume.apart_from(tmp.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path game = volume.path() / "client";

  auto outcome = relocate_into(game, launcher);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  const auto* moved = std::get_if<relocation::Moved>(&*outcome);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->target, game / k_name);
  expect_launcher_at(game / k_name);
  // Copying alone would leave this file behind; Moved promises that it is gone.
  EXPECT_FALSE(fs::exists(launcher));
}

TEST_F(Relocate, AFailedCopyLeavesTheOlderLauncherWhole) {
  OtherVolume volume;
  if (!volume.apart_from(tmp.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path game = volume.path() / "client";
  const std::string older = "launcher build 1";
  write_file(game / k_name, older);
  // The copy fails part-way: the new launcher is larger than the file size
  // limit set for the duration of the call.
  write_file(launcher, std::string(256 * 1024, 'L'));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 256 KiB
  // source is already written; its copy breaks at 64 KiB.
  limited.rlim_cur = 64 * 1024;
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto outcome = relocate_into(game, launcher);
  // Limit and signal handler are put back before the first assertion on the outcome, since a
  // failing ASSERT returns at once and would leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "cannot copy launcher to " + (game / k_name).string());
  EXPECT_EQ(outcome.error().root_cause().os_code(), EFBIG);
  const std::string left = read_file(game / k_name);
  EXPECT_TRUE(left == older) << "the older launcher became " << left.size() << " bytes of something else";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(game)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{k_name}) << "the temporary copy is removed";
  EXPECT_EQ(fs::file_size(launcher), 256u * 1024);
}

TEST_F(Relocate, UndeletableSourceIsLeftBehindAndReportedAsCopied) {
  OtherVolume volume;
  if (!volume.apart_from(tmp.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  // The launcher can still be read and copied, but not removed from its folder.
  ProtectedFolder guard(downloads, ProtectedFolder::Protection::no_removal);
  if (!guard.active()) GTEST_SKIP() << "cannot protect the download folder on this file system";
  const fs::path game = volume.path() / "client";

  // The expected line has level DEBUG, so the filter is opened for the call and set back before
  // any assertion can return.
  log::set_filter(*log::parse_filter("launcher=debug"));
  LogCapture log;
  auto outcome = relocate_into(game, launcher);
  log::set_filter(*log::parse_filter(log::default_filter));

  ASSERT_TRUE(outcome) << outcome.error().chain();
  const auto* copied = std::get_if<relocation::Copied>(&*outcome);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->target, game / k_name);
  expect_launcher_at(game / k_name);
  // Both places hold a complete launcher: the failed removal costs nothing but a leftover file.
  expect_launcher_at(launcher);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string prefix = "DEBUG launcher::relocate: left original launcher at " + launcher.string() + ": ";
  EXPECT_TRUE(log.lines()[0].starts_with(prefix)) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with(")")) << "the OS error with its code: " << log.lines()[0];
}

#endif  // !_WIN32

}  // namespace
}  // namespace tervane
