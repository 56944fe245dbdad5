// The command-line tools with folder and file names outside any code page:
// the arguments come from the wide command line, and the paths they name are
// used, and shown in messages, as UTF-8. A manifest is built from such a
// folder, served from loopback and installed into another such folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/fault_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::FaultServer;
using test::read_file;
using test::run_process;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

const fs::path patch_bin = TERVANE_PATCH_BIN;
const fs::path manifest_bin = TERVANE_MANIFEST_BIN;

// Names with letters of Western code pages and letters of none of them.
const std::string source_name = "Spiel-Ordner \xC3\xA4 \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC";           // ä ü 日本
const std::string client_name = "Client \xE6\x97\xA5\xE6\x9C\xAC \xD0\x98\xD0\xB3\xD1\x80\xD0\xB0";  // 日本 Игра
const std::string data_file = "data/K\xC3\xA4rtchen_\xE6\x97\xA5\xE6\x9C\xAC.pak";                   // Kärtchen_日本
// The same path as it goes out in a request: percent-encoded UTF-8.
const std::string data_file_sent = "data/K%C3%A4rtchen_%E6%97%A5%E6%9C%AC.pak";

fs::path under(const fs::path& folder, std::string_view utf8) { return folder / platform::path_from_utf8(utf8); }
std::string arg(const fs::path& path) { return platform::display(path); }

// A plain environment for the tools: no proxy, no colours, default logging.
const test::EnvChanges plain_env = {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}};

TEST(ToolsUnicode, AManifestIsBuiltServedAndInstalledBetweenFoldersNamedInAnyScript) {
  TempDir tmp;
  const fs::path source = under(tmp.path(), source_name);
  write_file(under(source, "system/drellik.exe"), "the game");
  write_file(under(source, data_file), "map data");
  const fs::path output = under(tmp.path(), "Ausgabe \xC3\xB6 \xE6\x97\xA5/manifest.json");
  fs::create_directories(output.parent_path());

  FaultServer server;
  const auto made = run_process(manifest_bin, {"--base-url", server.url("/files"), "-o", arg(output), arg(source)},
                                plain_env);
  ASSERT_EQ(describe(made.status), "exit 0") << made.err;
  EXPECT_THAT(made.err, HasSubstr("wrote " + arg(output) + " (2 files"));
  const std::string manifest = read_file(output);
  EXPECT_THAT(manifest, HasSubstr("\"path\": \"" + data_file + "\""));  // UTF-8, as on disk

  server.serve("/manifest.json", manifest);
  server.serve("/files/system/drellik.exe", "the game");
  server.serve("/files/" + data_file_sent, "map data");
  const fs::path client = under(tmp.path(), client_name);
  const auto installed = run_process(patch_bin, {"--full", "--manifest", server.url("/manifest.json"), arg(client)},
                                     plain_env);
  ASSERT_EQ(describe(installed.status), "exit 0") << installed.err;
  EXPECT_EQ(read_file(under(client, "system/drellik.exe")), "the game");
  EXPECT_EQ(read_file(under(client, data_file)), "map data");
  EXPECT_THAT(installed.err, HasSubstr("2 downloaded"));

  // The same folder named again: nothing left to do.
  const auto again = run_process(patch_bin, {"--full", "--manifest", server.url("/manifest.json"), arg(client)},
                                 plain_env);
  ASSERT_EQ(describe(again.status), "exit 0") << again.err;
  EXPECT_THAT(again.err, HasSubstr("0 downloaded"));
}

TEST(ToolsUnicode, MessagesNameTheFoldersAsGiven) {
  TempDir tmp;
  FaultServer server;
  server.set_fault("/manifest.json", test::Fault::status(404));

  // The patcher names its client folder when another run holds it.
  const fs::path client = under(tmp.path(), client_name);
  fs::create_directories(client);
  auto held = platform::FolderLock::try_lock(client);
  ASSERT_TRUE(held && *held) << "cannot lock the client folder";
  const auto busy = run_process(patch_bin, {"--manifest", server.url("/manifest.json"), arg(client)}, plain_env);
  EXPECT_EQ(describe(busy.status), "exit 1");
  EXPECT_THAT(busy.err, HasSubstr("another check is running on " + arg(client))) << busy.err;

  // The manifest tool names a folder that is not there, and a folder it refuses.
  const fs::path missing = under(tmp.path(), source_name);
  const auto absent = run_process(manifest_bin, {arg(missing)}, plain_env);
  EXPECT_EQ(describe(absent.status), "exit 1");
  EXPECT_THAT(absent.err, HasSubstr("cannot open " + arg(missing))) << absent.err;

  write_file(under(missing,
                   "Stra\xC3\x9F"
                   "e.txt"),
             "no game executable here");
  const auto refused = run_process(manifest_bin, {arg(missing)}, plain_env);
  EXPECT_EQ(describe(refused.status), "exit 1");
  EXPECT_THAT(refused.err, HasSubstr("no manifest written for " + arg(missing))) << refused.err;

  // Two folders: the message quotes both as they were typed.
  const auto two = run_process(patch_bin, {arg(client), arg(missing)}, plain_env);
  EXPECT_EQ(describe(two.status), "exit 2");
  EXPECT_THAT(two.err,
              HasSubstr("only one DIR may be given (got \"" + arg(client) + "\" and \"" + arg(missing) + "\")"));
}

}  // namespace
}  // namespace tervane
