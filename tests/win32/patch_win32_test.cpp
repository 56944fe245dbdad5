// Whole patch runs on the Windows file system (under Wine on the build
// machines), for what a client copied from a disc or an archive, or unpacked
// deep in a folder tree, looks like to the engine: read-only files, and paths
// up to the classic 260-character limit (and staging files beyond it).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/patch/worker.hpp"
#include "platform/platform.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::content_of;
using test::digest_of;
using test::FaultServer;
using test::TempDir;
using ::testing::HasSubstr;

// A published client on a loopback server and a run of the engine over a
// client folder.
class WindowsPatch : public ::testing::Test {
 protected:
  void publish(const std::string& path, const std::string& content) {
    server.serve("/client/" + path, content);
    entries.push_back(
        fmt::format(R"({{"path": "{}", "size": {}, "sha256": "{}"}})", path, content.size(), digest_of(content)));
  }

  Result<PatchSummary> run(const fs::path& client) {
    server.serve("/client/manifest.json", fmt::format(R"({{"files": [{}]}})", fmt::join(entries, ", ")));
    auto made = http::make_client(http::default_settings());
    if (!made) return fail(made.error());
    auto [sender, receiver] = make_channel();
    ProgressSink sink(std::move(sender), {});
    return run_patch(PatchJob{server.url("/client/manifest.json"), client, CheckMode::Full, CancelFlag()}, **made,
                     sink);
  }

  FaultServer server;
  std::vector<std::string> entries;
};

std::string read_all(const fs::path& path) { return test::read_file(path); }

TEST_F(WindowsPatch, ReadOnlyClientFilesAreReplaced) {
  // A client copied from a disc or a backup: every file read-only, the
  // executable and a data file outdated.
  TempDir client;
  const std::string exe = content_of(3000, 'e');
  const std::string data = content_of(5000, 'd');
  publish("system/drellik.exe", exe);
  publish("data/maps/a.bin", data);
  test::write_file(client / "system/drellik.exe", "old executable");
  test::write_file(client / "data/maps/a.bin", "old data");
  for (const char* name : {"system/drellik.exe", "data/maps/a.bin"}) {
    const fs::path file = (client / name).make_preferred();
    ASSERT_NE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  }

  auto summary = run(client.path());
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 2u);
  EXPECT_EQ(read_all(client / "system/drellik.exe"), exe);
  EXPECT_EQ(read_all(client / "data/maps/a.bin"), data);
}

// A client folder of exactly `length` characters beneath `top`.
fs::path folder_of_length(const fs::path& top, size_t length) {
  fs::path folder = top;
  for (int i = 0; folder.native().size() + 1 + 30 + 1 + 1 < length; ++i) {
    folder /= std::string(30, static_cast<char>('a' + i));
  }
  folder /= std::string(length - folder.native().size() - 1, 'z');
  return folder;
}

TEST_F(WindowsPatch, DestinationsUpToTheClassicPathLimitInstallWithStagingBeyondIt) {
  // The longest destination has 259 characters, the most Windows programs
  // reach; the part files beneath the staging folder are longer.
  TempDir top;
  const std::string deepest = "data/textures/landscape/far-mountains.bin";
  const fs::path client = folder_of_length(top.path(), 259 - 1 - deepest.size());
  const std::string exe = content_of(3000, 'e');
  const std::string deep = content_of(70000, 'x');
  publish("system/drellik.exe", exe);
  publish(deepest, deep);
  const fs::path dest = (client / deepest).make_preferred();
  ASSERT_EQ(dest.native().size(), 259u);
  ASSERT_GT((client / ".launcher-patch" / (digest_of(deep) + ".part")).native().size(), 260u);

  auto summary = run(client);
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 2u);
  // Read back through the platform layer.
  auto file = platform::File::open_read(dest);
  ASSERT_TRUE(file) << file.error().chain();
  std::string got(deep.size() + 1, '\0');
  auto n = file->read(std::as_writable_bytes(std::span(got)));
  ASSERT_TRUE(n) << n.error().chain();
  got.resize(*n);
  EXPECT_TRUE(got == deep) << "the installed file differs";
  EXPECT_TRUE(platform::is_regular_file(client / "system" / "drellik.exe"));
  EXPECT_EQ(platform::inspect(client / ".launcher-patch").value().kind, platform::Entry::Kind::missing);

  // A second run finds everything in place.
  auto again = run(client);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->downloaded, 0u);
}

TEST_F(WindowsPatch, ADestinationOfTheClassicPathLimitOrLongerIsRefusedBeforeAnyDownload) {
  // 260 characters: the game, Explorer and most programs could not open the
  // file, though the launcher could write it.
  TempDir top;
  const std::string deepest = "data/textures/landscape/far-mountains.bin";
  const fs::path client = folder_of_length(top.path(), 260 - 1 - deepest.size());
  publish("system/drellik.exe", content_of(3000, 'e'));
  publish(deepest, content_of(1000, 'x'));

  auto summary = run(client);
  ASSERT_FALSE(summary);
  EXPECT_THAT(summary.error().chain(),
              HasSubstr("files[1].path data/textures/landscape/far-mountains.bin is too long for this system"));
  EXPECT_THAT(summary.error().chain(),
              HasSubstr("the path would be 260 long, more than the 259 the system allows; choose an install folder "
                        "with a shorter path"));
  EXPECT_EQ(server.requests().size(), 1u) << "only the manifest";
  EXPECT_FALSE(platform::is_regular_file(client / "system" / "drellik.exe"));
}

}  // namespace
}  // namespace tervane
