// Verified part files put in place by the installer, through the download
// phase that hands them over: a file that cannot be installed keeps its part
// file, and the files around it in a batch are installed all the same.
#include "core/patch/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/content.hpp"
#include "support/download_fixture.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::content_of;
using test::digest_of;
using test::Download;
using test::Fault;
using test::MiB;
using test::Progress;
using test::read_file;
using test::same_bytes;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A part file is renamed onto its destination: missing folders are made,
// an older file is replaced, and a folder in the way fails with the path.
TEST(InstallFile, MakesTheFoldersAndReplacesWhatIsThere) {
  test::TempDir client;
  const fs::path part = client / ".launcher-patch" / "p.part";
  write_file(part, "new");
  ASSERT_TRUE(install_file(part, client / "data/deep/a.bin"));
  EXPECT_EQ(read_file(client / "data/deep/a.bin"), "new");
  EXPECT_FALSE(fs::exists(part));

  write_file(part, "newer");
  ASSERT_TRUE(install_file(part, client / "data/deep/a.bin"));
  EXPECT_EQ(read_file(client / "data/deep/a.bin"), "newer");

  write_file(part, "blocked");
  fs::create_directories(client / "data/b.bin/inside");
  auto blocked = install_file(part, client / "data" / "b.bin");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().chain(),
              StartsWith(fmt::format("cannot replace {}: ", (client / "data" / "b.bin").string())));
  EXPECT_EQ(read_file(part), "blocked");
}

TEST_F(Download, AnInstallFailureKeepsTheVerifiedPartFileForTheNextRun) {
  const std::string content = content_of(3000, 17);
  add("system/a.bin", content);
  fs::create_directories(dest("system/a.bin/inside"));  // a folder in the way
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              StartsWith(fmt::format("updating system/a.bin: cannot replace {}: ", dest("system/a.bin").string())));
  EXPECT_TRUE(same_bytes(read_file(part_of(content)), content));
  EXPECT_THAT(events, IsEmpty());

  fs::remove_all(dest("system"));
  write_file(dest("system"), "a file where a folder belongs");
  failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating system/a.bin: "));
  EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr("(os error "));
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->cause(), nullptr);  // the system's error itself

  fs::remove(dest("system"));
  server.clear_requests();
  ASSERT_TRUE(run());
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges("system/a.bin"), IsEmpty());
}

// Small files are installed in batches. A file of a batch that cannot be
// installed fails the run with its own error; the files before it are
// installed and counted, the files after it stay verified part files that the
// next run installs without a request.
TEST_F(Download, AFailedInstallInABatchKeepsTheFilesAroundIt) {
  const std::string a = content_of(1000, 22), b = content_of(2000, 23), c = content_of(3000, 24);
  add("system/a.bin", a);
  add("system/b.bin", b);
  add("system/c.bin", c);
  fs::create_directories(dest("system/b.bin/inside"));  // a folder in the way
  // a arrives last, so all three go to the installer as one batch: c is then
  // a verified part file when b fails, not a transfer the failure cuts short.
  server.set_fault("/client/system/a.bin", Fault::stall_body(std::chrono::seconds(1), 0), 1);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              StartsWith(fmt::format("updating system/b.bin: cannot replace {}: ", dest("system/b.bin").string())));
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), a));
  EXPECT_TRUE(same_bytes(read_file(part_of(b)), b));
  EXPECT_TRUE(same_bytes(read_file(part_of(c)), c));
  EXPECT_FALSE(fs::exists(dest("system/c.bin")));
  // One event, after a's install; b and c arrived before it.
  const uint64_t total = a.size() + b.size() + c.size();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "system/a.bin");
  EXPECT_GE(events[0].done, a.size());

  fs::remove_all(dest("system/b.bin"));
  server.clear_requests();
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 3u);  // a again: this phase plans every entry
  EXPECT_TRUE(same_bytes(read_file(dest("system/b.bin")), b));
  EXPECT_TRUE(same_bytes(read_file(dest("system/c.bin")), c));
  EXPECT_THAT(ranges("system/b.bin"), IsEmpty());
  EXPECT_THAT(ranges("system/c.bin"), IsEmpty());
  EXPECT_THAT(events, ElementsAre(Progress{"system/a.bin", total, total}));
  EXPECT_FALSE(fs::exists(staging()));
}

}  // namespace
}  // namespace tervane
