#include "core/patch/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/content.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::digest_of;
using test::LogCapture;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ManifestEntry entry(std::string path, std::string_view content) {
  return ManifestEntry{std::move(path), content.size(), digest_of(content), std::nullopt};
}

std::vector<std::string> paths_of(const std::vector<ManifestFile>& v) {
  std::vector<std::string> out;
  for (const ManifestFile& f : v) out.push_back(std::string(f.path()));
  return out;
}

// A sink whose events the test reads back, and whose redraw hook the test can
// use to act at a precise point of the run.
struct Recorder {
  Channel channel = make_channel();
  std::function<void(int)> on_redraw;  // called with the number of events sent so far
  int sent = 0;
  ProgressSink sink{std::move(channel.sender), [this] {
                      ++sent;
                      if (on_redraw) on_redraw(sent);
                    }};

  std::vector<std::pair<uint64_t, uint64_t>> checking() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (auto e = channel.receiver.try_receive()) {
      const auto& c = std::get<event::Checking>(*e);
      out.emplace_back(c.checked, c.total);
    }
    return out;
  }
};

#ifdef __linux__
// Counts how often each file of one folder was opened, to show which files
// the check actually read.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  std::map<std::string, int> counts() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        if (ev->len > 0) ++out[ev->name];
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};
#endif

TEST(SelectFiles, SystemTakesTheFirstSegmentIgnoringAsciiCase) {
  struct Case {
    const char* path;
    bool system;
  };
  const Case cases[] = {
      {"system/drellik.exe", true}, {"System\\x.dll", true}, {"SYSTEM/x", true},   {"system", true},
      {"sYsTeM\\a/b", true},        {"./system/x", false},   {"systems/x", false}, {"data/system/x", false},
      {"/system/x", false},         {"sys", false},          {"", false},          {"system.dll", false},
  };
  Manifest manifest;
  std::vector<std::string> expected_system;
  std::vector<std::string> all;
  for (const Case& c : cases) {
    manifest.files.push_back(ManifestEntry{c.path, 0, std::string(64, '0'), std::nullopt});
    all.push_back(c.path);
    if (c.system) expected_system.push_back(c.path);
  }
  EXPECT_EQ(paths_of(select_files(manifest, CheckMode::System)), expected_system);
  EXPECT_EQ(paths_of(select_files(manifest, CheckMode::Full)), all);
  // The selection refers into the manifest; it does not copy entries.
  EXPECT_EQ(select_files(manifest, CheckMode::Full)[3], manifest.files[3]);
}

TEST(BuildPlan, PutsEveryMissingOrDifferentFileIntoThePlanAndHashesOnlyRightSizedFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "plants symbolic links, which need privileges on Windows";
#endif
  TempDir client;
  const std::string good = "the right content";
  Manifest manifest;
  manifest.files = {
      entry("system/good.bin", good),      // matches
      entry("system/missing.bin", good),   // absent
      entry("system/folder.bin", good),    // a folder in its place
      entry("system/longer.bin", good),    // right content and one byte more
      entry("system/wrong.bin", good),     // right size, other content
      entry("system\\linked.bin", good),   // a link to a matching file
      entry("system/dangling.bin", good),  // a link to nothing
  };
  write_file(client / "system/good.bin", good);
  fs::create_directories(client / "system/folder.bin");
  write_file(client / "system/longer.bin", good + "!");
  std::string wrong = good;
  wrong[0] = 'T';
  write_file(client / "system/wrong.bin", wrong);
  write_file(client / "elsewhere/target.bin", good);
  fs::create_symlink(client / "elsewhere/target.bin", client / "system/linked.bin");
  fs::create_symlink(client / "nowhere.bin", client / "system/dangling.bin");

  LogCapture logs;
#ifdef __linux__
  OpenCounter opens(client / "system");
#endif
  Recorder rec;
  PatchJob job{"http://127.0.0.1/client/manifest.json", client.path(), CheckMode::Full, {}};
  auto plan = build_plan(select_files(manifest, CheckMode::Full), job, rec.sink);
  ASSERT_TRUE(plan) << plan.error().chain();

  std::vector<std::string> planned;
  for (const DownloadItem& item : *plan) planned.push_back(std::string(item.file.path()));
  EXPECT_THAT(planned, ElementsAre("system/missing.bin", "system/folder.bin", "system/longer.bin", "system/wrong.bin",
                                   "system/dangling.bin"));
  EXPECT_EQ((*plan)[0].file, manifest.files[1]);  // refers into the manifest
  EXPECT_EQ((*plan)[0].dest, client / "system" / "missing.bin");
  EXPECT_THAT(rec.checking(), ElementsAre(std::pair{1u, 7u}, std::pair{2u, 7u}, std::pair{3u, 7u}, std::pair{4u, 7u},
                                          std::pair{5u, 7u}, std::pair{6u, 7u}, std::pair{7u, 7u}));
  EXPECT_THAT(logs.lines(), IsEmpty());
#ifdef __linux__
  // Only the two files of the right size are read, each exactly once.
  EXPECT_EQ(opens.counts(), (std::map<std::string, int>{{"good.bin", 1}, {"wrong.bin", 1}}));
#endif
  // The check changes nothing on disk.
  EXPECT_FALSE(fs::exists(client / staging_folder_name));
}

TEST(BuildPlan, EmptyOrMissingClientFolderPlansEverySelectedEntry) {
  TempDir tmp;
  Manifest manifest;
  manifest.files = {entry("system/drellik.exe", "exe"), entry("data/a.bin", "a"), entry("SYSTEM/b.dll", "b")};
  for (const fs::path& root : {tmp.path(), tmp / "not-there-yet"}) {
    Recorder rec;
    PatchJob job{"u", root, CheckMode::System, {}};
    auto plan = build_plan(select_files(manifest, CheckMode::System), job, rec.sink);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ((*plan)[0].dest, root / "system" / "drellik.exe");
    EXPECT_EQ((*plan)[1].dest, root / "SYSTEM" / "b.dll");
    EXPECT_THAT(rec.checking(), ElementsAre(std::pair{1u, 2u}, std::pair{2u, 2u}));
  }
  EXPECT_FALSE(fs::exists(tmp / "not-there-yet"));
}

#ifdef __linux__
TEST(BuildPlan, AFileThatCannotBeReadIsLoggedOnceAndPlannedAndTheCheckGoesOn) {
  TempDir client;
  // /proc/self/mem is a regular file of length 0 whose first byte cannot be
  // read, so it fails exactly where a locked client file would: while hashing.
  fs::create_directories(client / "system");
  fs::create_symlink("/proc/self/mem", client / "system/locked.bin");
  write_file(client / "system/after.bin", "x");
  Manifest manifest;
  manifest.files = {entry("system/locked.bin", ""), entry("system/after.bin", "x")};

  LogCapture logs;
  Recorder rec;
  PatchJob job{"u", client.path(), CheckMode::System, {}};
  auto plan = build_plan(select_files(manifest, CheckMode::System), job, rec.sink);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].file.path(), "system/locked.bin");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("WARN launcher::patch: cannot hash " +
                                              (client / "system/locked.bin").string() + ": "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("(os error "));
  EXPECT_THAT(rec.checking(), ElementsAre(std::pair{1u, 2u}, std::pair{2u, 2u}));
}
#endif

TEST(BuildPlan, CancelStopsBeforeTheNextEntry) {
  TempDir client;
  Manifest manifest;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "system/" + std::to_string(i) + ".bin";
    const std::string content(1000 + i, static_cast<char>('a' + i));
    manifest.files.push_back(entry(name, content));
    write_file(client / name, content);
  }
  // Cancel is pressed while the third entry is being examined: the flag is
  // set after that entry's poll, so the run ends right after it.
  for (int cancel_at : {0, 3}) {
    SCOPED_TRACE(cancel_at);
    PatchJob job{"u", client.path(), CheckMode::System, {}};
    Recorder rec;
    if (cancel_at == 0) {
      job.cancel.cancel();
    } else {
      rec.on_redraw = [&](int sent) {
        if (sent == cancel_at) job.cancel.cancel();
      };
    }
    auto plan = build_plan(select_files(manifest, CheckMode::System), job, rec.sink);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().chain(), "cancelled");
    if (cancel_at == 0) {
      EXPECT_THAT(rec.checking(), IsEmpty());
    } else {
      EXPECT_THAT(rec.checking(), ElementsAre(std::pair{1u, 5u}, std::pair{2u, 5u}, std::pair{3u, 5u}));
    }
  }
}

// Many entries of mixed sizes, so that the threads examining them finish out
// of order: the plan, the events and the log lines still follow the manifest,
// and every file of the right size is read exactly once.
TEST(BuildPlan, ManyEntriesComeOutInManifestOrder) {
  TempDir client;
  Manifest manifest;
  std::vector<std::string> expected_plan;
  std::vector<std::string> expected_warnings;
  constexpr int entries = 400;
  for (int i = 0; i < entries; ++i) {
    const std::string name = "system/" + std::to_string(i) + ".bin";
    // Now and then a file of a few MiB among small ones.
    const size_t size = i % 37 == 0 ? (3u << 20) + static_cast<size_t>(i) : 100 + static_cast<size_t>(i) * 13;
    const std::string content = test::content_of(size, static_cast<uint32_t>(i));
    std::string published = content;
    switch (i % 5) {
      case 0:
      case 1:  // up to date
        write_file(client / name, content);
        break;
      case 2: {  // right size, other content
        std::string other = content;
        other[other.size() / 2] ^= 1;
        write_file(client / name, other);
        expected_plan.push_back(name);
        break;
      }
      case 3:  // missing
        expected_plan.push_back(name);
        break;
      case 4:
#ifdef __linux__
        if (i % 45 == 4) {  // unreadable: logged and planned
          fs::create_directories(client / "system");
          fs::create_symlink("/proc/self/mem", client / name);
          published.clear();
          expected_warnings.push_back("WARN launcher::patch: cannot hash " + (client / name).string() + ": ");
          expected_plan.push_back(name);
          break;
        }
#endif
        write_file(client / name, content + "+");  // one byte more: not read
        expected_plan.push_back(name);
        break;
    }
    manifest.files.push_back(entry(name, published));
  }

  LogCapture logs;
#ifdef __linux__
  OpenCounter opens(client / "system");
#endif
  Recorder rec;
  PatchJob job{"u", client.path(), CheckMode::System, {}};
  auto plan = build_plan(select_files(manifest, CheckMode::System), job, rec.sink);
  ASSERT_TRUE(plan) << plan.error().chain();

  std::vector<std::string> planned;
  for (const DownloadItem& item : *plan) {
    planned.push_back(std::string(item.file.path()));
    EXPECT_EQ(item.dest, client / item.file.path());
  }
  EXPECT_EQ(planned, expected_plan);

  const auto checking = rec.checking();
  ASSERT_EQ(checking.size(), static_cast<size_t>(entries));
  for (size_t i = 0; i < checking.size(); ++i) {
    EXPECT_EQ(checking[i], (std::pair<uint64_t, uint64_t>{i + 1, entries})) << i;
  }

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), expected_warnings.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::StartsWith(expected_warnings[i]));

#ifdef __linux__
  std::map<std::string, int> expected_opens;
  for (int i = 0; i < entries; ++i) {
    if (i % 5 <= 2) expected_opens[std::to_string(i) + ".bin"] = 1;
  }
  EXPECT_EQ(opens.counts(), expected_opens);
#endif
}

#ifdef __linux__
// Bytes this process has read through read(2) and its kind, all threads
// together.
uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Cancel pressed while a huge file further down the list is already being
// hashed: the run ends before the next entry, and the hash that nobody will
// use is given up instead of being read to its end. A run cancelled before it
// starts opens no file at all.
TEST(BuildPlan, CancelMidwayStopsPromptly) {
  TempDir client;
  Manifest manifest;
  const std::string small = "small";
  manifest.files.push_back(entry("system/first.bin", small));
  write_file(client / "system/first.bin", small);
  // 1 GiB of holes: costs no disk, but reading it all takes a while.
  constexpr uint64_t huge = uint64_t{1} << 30;
  manifest.files.push_back(ManifestEntry{"system/huge.bin", huge, std::string(64, '0'), std::nullopt});
  { std::ofstream(client / "system/huge.bin"); }
  fs::resize_file(client / "system/huge.bin", huge);
  constexpr uint64_t more = 500;
  for (uint64_t i = 0; i < more; ++i) {
    const std::string name = "system/" + std::to_string(i) + ".bin";
    manifest.files.push_back(entry(name, small));
    write_file(client / name, small);
  }
  const auto selection = select_files(manifest, CheckMode::System);

  {
    OpenCounter opens(client / "system");
    Recorder rec;
    PatchJob job{"u", client.path(), CheckMode::System, {}};
    job.cancel.cancel();
    auto plan = build_plan(selection, job, rec.sink);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().chain(), "cancelled");
    EXPECT_THAT(rec.checking(), IsEmpty());
    EXPECT_THAT(opens.counts(), IsEmpty());
  }

  OpenCounter opens(client / "system");
  Recorder rec;
  PatchJob job{"u", client.path(), CheckMode::System, {}};
  const uint64_t read_before = bytes_read_by_process();
  // After the first entry, wait until the huge file is being read, then
  // press Cancel. The wait is bounded; it only makes the case meaningful.
  rec.on_redraw = [&](int sent) {
    if (sent != 1) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bytes_read_by_process() - read_before < (uint64_t{8} << 20) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    job.cancel.cancel();
  };
  auto plan = build_plan(selection, job, rec.sink);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().chain(), "cancelled");
  EXPECT_THAT(rec.checking(), ElementsAre(std::pair<uint64_t, uint64_t>{1, more + 2}));
  // Given up, not read to its end.
  EXPECT_LT(bytes_read_by_process() - read_before, huge / 4);
  EXPECT_EQ(opens.counts().count("huge.bin"), 1u);
  // Every thread has stopped by the time the run returns: nothing more is
  // opened or read.
  const uint64_t read_after = bytes_read_by_process();
  EXPECT_THAT(opens.counts(), IsEmpty());
  EXPECT_LT(bytes_read_by_process() - read_after, uint64_t{1} << 20);
}
#endif

}  // namespace
}  // namespace tervane
