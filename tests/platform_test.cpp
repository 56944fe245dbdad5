#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#ifndef _WIN32
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#endif

#include "support/links.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace tervane::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Only a plain file of its own is opened for appending; a link, a second name
// of a file and a FIFO are refused without being followed or waited on.
TEST(File, OpenAppendRefusesEverythingButAPlainFile) {
  TempDir dir;
  write_file(dir / "outside", "outside");
  fs::create_hard_link(dir / "outside", dir / "hardlink");
  std::string not_tried;
  if (!test::make_file_link(dir / "outside", dir / "symlink")) not_tried += std::string(test::no_links_here) + "; ";
  if (!test::make_fifo(dir / "fifo")) not_tried += test::no_fifos_here;
  for (const char* name : {"symlink", "hardlink", "fifo"}) {
    if (!test::entry_exists(dir / name)) continue;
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
  if (!not_tried.empty()) GTEST_SKIP() << "the other cases passed; not tried: " << not_tried;
}

// Creating replaces whatever is at the path with a new plain file; what a
// link led to is left alone.
TEST(File, CreateReplacesALinkInsteadOfFollowingIt) {
  TempDir dir;
  write_file(dir / "outside", "outside");
  bool symbolic_tried = false;
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(dir / "part");
    if (hard) {
      fs::create_hard_link(dir / "outside", dir / "part");
    } else if (!test::make_file_link(dir / "outside", dir / "part")) {
      continue;
    } else {
      symbolic_tried = true;
    }
    auto file = File::create(dir / "part");
    ASSERT_TRUE(file) << file.error().chain();
    ASSERT_TRUE(file->write(bytes("new")));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file(dir / "part"), "new");
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    EXPECT_EQ(inspect(dir / "part").value().kind, Entry::Kind::plain_file);
  }
  if (!symbolic_tried) GTEST_SKIP() << "the hard link passed; " << test::no_links_here;
}

// A tree goes with everything in it, read-only files included; a link in it,
// or at its top, goes itself, and what it leads to stays whole (a junction on
// Windows, a symbolic link on Linux).
TEST(RemoveTree, RemovesTheTreeAndLinksButNothingTheyLeadTo) {
  TempDir dir;
  write_file(dir / "outside" / "keep.bin", "keep");
  write_file(dir / "tree" / "a" / "b" / "file", "x");
  write_file(dir / "tree" / "read-only", "r");
  fs::permissions(dir / "tree" / "read-only", fs::perms::owner_read);
  const bool links = test::make_folder_link(dir / "outside", dir / "tree" / "a" / "to-outside") &&
                     test::make_file_link(dir / "outside" / "keep.bin", dir / "tree" / "to-keep") &&
                     test::make_folder_link(dir / "outside", dir / "top-link");

  ASSERT_TRUE(remove_tree(dir / "tree"));
  EXPECT_EQ(inspect(dir / "tree").value().kind, Entry::Kind::missing);
  if (links) {
    ASSERT_TRUE(remove_tree(dir / "top-link"));
    EXPECT_FALSE(test::entry_exists(dir / "top-link"));
  }
  EXPECT_EQ(read_file(dir / "outside" / "keep.bin"), "keep");
  EXPECT_TRUE(remove_tree(dir / "tree")) << "nothing there is success";

  // A listing shows a link as itself, beside the other entries.
  write_file(dir / "listed" / "file", "f");
  ASSERT_TRUE(create_folders(dir / "listed" / "folder"));
  const bool listed_link = test::make_folder_link(dir / "outside", dir / "listed" / "link");
  auto listed = list_folder(dir / "listed");
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> names;
  for (const fs::path& path : *listed) {
    EXPECT_EQ(path.parent_path(), dir / "listed");
    names.push_back(display(path.filename()));
  }
  std::ranges::sort(names);
  std::vector<std::string> expected{"file", "folder"};
  if (listed_link) expected.push_back("link");
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(list_folder(dir / "missing"));
  if (!links) GTEST_SKIP() << "the tree without links passed; " << test::no_links_here;
}

// Many files are synced at once (several threads on Linux); a file that is
// not open is an error, never a success.
TEST(Sync, ManyFilesAndFoldersAtOnceAndTheirErrors) {
  TempDir dir;
  std::vector<File> files;
  std::vector<fs::path> folders;
  for (int i = 0; i < 40; ++i) {
    const fs::path folder = dir / fmt::format("f{}", i % 5);
    fs::create_directories(folder);
    if (i < 5) folders.push_back(folder);
    Result<File> file = File::create(folder / fmt::format("file{}", i));
    ASSERT_TRUE(file) << file.error().chain();
    const std::string content = fmt::format("content {}", i);
    ASSERT_TRUE(file->write(bytes(content)));
    files.push_back(std::move(*file));
  }
  std::vector<File*> open;
  for (File& file : files) open.push_back(&file);
  EXPECT_TRUE(sync_together(open));
  EXPECT_TRUE(sync_together({}));
  EXPECT_TRUE(sync_folders(folders));

  ASSERT_TRUE(files[7].close());
  EXPECT_FALSE(sync_together(open));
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
    EXPECT_EQ(error.os_code(), test::os_error::path_not_found) << error.chain();
    fs::create_directories(dir / "later");
    return true;
  });
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read_file(dir / "later/target"), "new");

  auto refused = replace_file(dir / "missing", dir / "target", [](int, const Error&) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), test::os_error::file_not_found) << refused.error().chain();
}

// The other process of the lock test: this program started again with only
// this test selected; it locks the folder named in the environment, says so,
// and waits to be killed.
constexpr const char* k_lock_holder_variable = "TERVANE_LOCK_HOLDER_FOLDER";

// The names write_file_atomically gives its temporary files (".{name}.{process}.{n}.tmp")
// name their target; nothing else is taken for one.
TEST(TemporaryFiles, TheirNamesGiveTheTargetBack) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {".a.ranges.4242.0.tmp", "a.ranges"},
      {".signed-release.json.1.17.tmp", "signed-release.json"},
      {"..hidden.9.9.tmp", ".hidden"},
      {".a.4242.tmp", std::nullopt},
      {".a.x.0.tmp", std::nullopt},
      {".a.1.0x.tmp", std::nullopt},
      {"..1.0.tmp", std::nullopt},
      {"a.ranges.4242.0.tmp", std::nullopt},
      {".a.ranges.4242.0.tmp.part", std::nullopt},
      {".a.ranges.4242..tmp", std::nullopt},
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    const std::optional<std::filesystem::path> got = temporary_file_target(path_from_utf8(name));
    ASSERT_EQ(got.has_value(), target.has_value());
    if (got) {
      EXPECT_EQ(*got, path_from_utf8(*target));
    }
  }
}

TEST(FolderLockHolder, LocksTheFolderAndWaits) {
  const char* folder = std::getenv(k_lock_holder_variable);
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "runs only when started by the lock test";
  auto held = FolderLock::try_lock(fs::path(std::u8string(folder, folder + std::char_traits<char>::length(folder))));
  std::cout << (held && held->has_value() ? "lock: held" : "lock: refused") << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

// The lock conflicts with any other holder, leaves nothing in the folder,
// and is released by the system when its process dies, even when killed.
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

  auto self = current_exe();
  ASSERT_TRUE(self) << self.error().chain();
  const auto folder = dir.path().u8string();
  test::Process holder(*self, {"--gtest_filter=FolderLockHolder.*"},
                       {{k_lock_holder_variable, std::string(folder.begin(), folder.end())}});
  ASSERT_TRUE(holder.wait_for_out("lock: ", std::chrono::seconds(60))) << holder.err();
  ASSERT_TRUE(holder.wait_for_out("lock: held", std::chrono::seconds(5))) << holder.out();
  auto while_alive = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(while_alive);
  EXPECT_FALSE(while_alive->has_value());
  holder.signal(SIGKILL);
  ASSERT_TRUE(holder.wait(std::chrono::seconds(30)));
  auto after = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());

  auto missing = FolderLock::try_lock(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), test::os_error::file_not_found) << missing.error().chain();
}

// A launcher started from its game folder works in it: its own working
// folder is the client it locks.
TEST(FolderLock, TheProgramsOwnWorkingFolderCanBeLocked) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  std::string outcome;
  {
    auto lock = FolderLock::try_lock(dir.path());
    outcome = !lock ? lock.error().chain() : lock->has_value() ? "locked" : "refused as if another program held it";
  }
  fs::current_path(before);
  EXPECT_EQ(outcome, "locked");
}

TEST(FreeSpace, IsWhatTheVolumeHasLeftAndFailsForNothingThere) {
  TempDir dir;
  auto free = free_space(dir.path());
  ASSERT_TRUE(free) << free.error().chain();
  std::error_code ec;
  const fs::space_info info = fs::space(dir.path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Both ask the system; another program may write in between.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(info.available), 64.0 * 1024 * 1024);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(free_space(dir / "missing" / "deeper"));
}

#ifdef _WIN32
TEST(SleepBlock, IsHeldOnTheThreadAndReleasedWhenItGoes) {
  auto block = SleepBlock::acquire("tests", "testing");
  ASSERT_TRUE(block) << block.error().chain();
  EXPECT_TRUE(block->is_held());
  SleepBlock moved = std::move(*block);
  EXPECT_FALSE(block->is_held());
  EXPECT_TRUE(moved.is_held());
}
#else
// Where there is no system bus (the test machines have none), nothing is held
// and nothing else happens.
TEST(SleepBlock, WithoutASystemBusNothingIsHeld) {
  TempDir dir;
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
  auto block = SleepBlock::acquire("tests", "testing");
  ASSERT_FALSE(block);
  EXPECT_TRUE(block.error().chain().starts_with("no system bus: ")) << block.error().chain();
  SleepBlock none;
  EXPECT_FALSE(none.is_held());
}

// A bus of the test's own with a stand-in for logind on it: the block is an
// inhibitor lock for idle and sleep, held as logind's descriptor until the
// block goes.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error) ||
        dbus_bus_request_name(connection_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      failure_ = dbus_error_is_set(&error) ? error.message : "cannot own the name";
      dbus_error_free(&error);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
    if (lock_read_ >= 0) ::close(lock_read_);
  }
  const std::string& failure() const { return failure_; }
  std::vector<std::string> arguments() {
    std::lock_guard lock(mutex_);
    return arguments_;
  }
  // True once the client closed every copy of the lock's descriptor.
  bool released(std::chrono::milliseconds wait) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      fd = lock_read_;
    }
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
  }

 private:
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(connection_, 50);
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) answer(message);
        dbus_message_unref(message);
      }
    }
  }
  void answer(DBusMessage* call) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                          DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    int fds[2];
    if (::pipe(fds) != 0) return;
    {
      std::lock_guard lock(mutex_);
      arguments_ = {what ? what : "", who ? who : "", why ? why : "", mode ? mode : ""};
      lock_read_ = fds[0];
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &fds[1], DBUS_TYPE_INVALID);
    dbus_connection_send(connection_, reply, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(reply);
    ::close(fds[1]);  // the message holds its own copy until it is sent
  }

  DBusConnection* connection_ = nullptr;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> arguments_;
  int lock_read_ = -1;
};

TEST(SleepBlock, IsALogindInhibitorLockHeldUntilTheBlockGoes) {
  const fs::path daemon = "/usr/bin/dbus-daemon";
  if (!fs::exists(daemon)) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  TempDir dir;
  const std::string address = "unix:path=" + (dir / "bus").string();
  write_file(dir / "bus.conf",
             fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
                         address));
  test::Process bus(daemon,
                    {"--nofork", "--nopidfile", "--print-address=1", "--config-file=" + (dir / "bus.conf").string()});
  ASSERT_TRUE(bus.wait_for_out("unix:", std::chrono::seconds(10))) << bus.err();

  FakeLogind logind(address);
  ASSERT_EQ(logind.failure(), "");
  test::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
  {
    auto block = SleepBlock::acquire("Tervane tests", "Downloading game files");
    ASSERT_TRUE(block) << block.error().chain();
    EXPECT_TRUE(block->is_held());
    EXPECT_EQ(logind.arguments(),
              (std::vector<std::string>{"idle:sleep", "Tervane tests", "Downloading game files", "block"}));
    // Moved, it is still one lock.
    SleepBlock moved = std::move(*block);
    EXPECT_FALSE(block->is_held());
    EXPECT_FALSE(logind.released(std::chrono::milliseconds(100))) << "released while held";
  }
  EXPECT_TRUE(logind.released(std::chrono::seconds(5))) << "the lock outlived its block";
  bus.signal(SIGTERM);
  bus.wait(std::chrono::seconds(10));
}
#endif

}  // namespace
}  // namespace tervane::platform
