#include "core/patch/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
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

ManifestFile entry(std::string path, std::string_view content) {
  return ManifestFile{std::move(path), content.size(), digest_of(content), std::nullopt};
}

std::vector<std::string> paths_of(const std::vector<std::reference_wrapper<const ManifestFile>>& v) {
  std::vector<std::string> out;
  for (const ManifestFile& f : v) out.push_back(f.path);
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
      {"system/drellik.exe", true}, {"System\\x.dll", true}, {"SYSTEM/x", true},
      {"system", true},             {"sYsTeM\\a/b", true},   {"./system/x", false},
      {"systems/x", false},         {"data/system/x", false}, {"/system/x", false},
      {"sys", false},               {"", false},             {"system.dll", false},
  };
  Manifest manifest;
  std::vector<std::string> expected_system;
  std::vector<std::string> all;
  for (const Case& c : cases) {
    manifest.files.push_back(ManifestFile{c.path, 0, std::string(64, '0'), std::nullopt});
    all.push_back(c.path);
    if (c.system) expected_system.push_back(c.path);
  }
  EXPECT_EQ(paths_of(select_files(manifest, CheckMode::System)), expected_system);
  EXPECT_EQ(paths_of(select_files(manifest, CheckMode::Full)), all);
  // The selection refers into the manifest; it does not copy entries.
  EXPECT_EQ(&select_files(manifest, CheckMode::Full)[3].get(), &manifest.files[3]);
}

TEST(BuildPlan, PutsEveryMissingOrDifferentFileIntoThePlanAndHashesOnlyRightSizedFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "plants symbolic links, which need privileges on Windows";
#endif
  TempDir client;
  const std::string good = "the right content";
  Manifest manifest;
  manifest.files = {
      entry("system/good.bin", good),       // matches
      entry("system/missing.bin", good),    // absent
      entry("system/folder.bin", good),     // a folder in its place
      entry("system/longer.bin", good),     // right content and one byte more
      entry("system/wrong.bin", good),      // right size, other content
      entry("system\\linked.bin", good),    // a link to a matching file
      entry("system/dangling.bin", good),   // a link to nothing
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
  for (const DownloadItem& item : *plan) planned.push_back(item.file.get().path);
  EXPECT_THAT(planned, ElementsAre("system/missing.bin", "system/folder.bin", "system/longer.bin",
                                   "system/wrong.bin", "system/dangling.bin"));
  EXPECT_EQ(&(*plan)[0].file.get(), &manifest.files[1]);  // refers into the manifest
  EXPECT_EQ((*plan)[0].dest, client / "system" / "missing.bin");
  EXPECT_THAT(rec.checking(), ElementsAre(std::pair{1u, 7u}, std::pair{2u, 7u}, std::pair{3u, 7u},
                                          std::pair{4u, 7u}, std::pair{5u, 7u}, std::pair{6u, 7u},
                                          std::pair{7u, 7u}));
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
  manifest.files = {entry("system/drellik.exe", "exe"), entry("data/a.bin", "a"),
                    entry("SYSTEM/b.dll", "b")};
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
  EXPECT_EQ((*plan)[0].file.get().path, "system/locked.bin");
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
      EXPECT_THAT(rec.checking(),
                  ElementsAre(std::pair{1u, 5u}, std::pair{2u, 5u}, std::pair{3u, 5u}));
    }
  }
}

}  // namespace
}  // namespace tervane
