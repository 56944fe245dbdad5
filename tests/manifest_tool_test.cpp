// tervane-manifest, the built program, run as a child process on small client
// folders: what it writes reads back through the launcher's own reader and
// checks, and what it refuses, it refuses before writing anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/patch/manifest.hpp"
#include "support/content.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::digest_of;
using test::read_file;
using test::run_process;
using test::RunResult;
using test::TempDir;
using test::write_file;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path manifest_bin = TERVANE_MANIFEST_BIN;

// SHA-256 of "abc" and of empty content (FIPS 180-4 examples).
constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

RunResult make_manifest(std::vector<std::string> args) { return run_process(manifest_bin, std::move(args)); }

// The document read the way the launcher reads it: parsed, validated, and
// required to publish the game executable.
Manifest read_as_launcher(const std::string& document) {
  auto manifest = parse_manifest(document);
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().chain()) << "\n" << document;
  if (!manifest) return {};
  auto valid = validate_manifest(*manifest, "manifest");
  EXPECT_TRUE(valid) << (valid ? "" : valid.error().chain());
  auto exe = require_game_executable(*manifest);
  EXPECT_TRUE(exe) << (exe ? "" : exe.error().chain());
  return *manifest;
}

std::vector<std::string> entries_of(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.files) out.push_back(fmt::format("{} {} {}", f.path, f.size, f.sha256));
  return out;
}

TEST(ManifestTool, ListsEveryFileWithItsSizeAndDigestInPathOrder) {
  TempDir dir;
  const fs::path client = dir / "client";
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  write_file(client / "system" / "drellik.exe", "abc");
  write_file(client / "system" / "empty.dll", "");
  write_file(client / "Data" / "big.pak", big);
  write_file(client / "data2" / "x", "x");
  write_file(client / "readme.txt", "read me");
  // The launcher's staging folder is its own business, not the client's.
  write_file(client / ".launcher-patch" / "0123.part", "partial");
#ifndef _WIN32
  // Links inside the folder are published as what they lead to. (Making links
  // needs privileges on Windows.)
  fs::create_symlink("readme.txt", client / "readme-link.txt");
  fs::create_directory_symlink("../data2", client / "system" / "more");
  const bool links = true;
#else
  const bool links = false;
#endif

  const auto run = make_manifest({"--version", "1.2 \"beta\"", "--base-url", "https://cdn.example.com/c/",
                                  client.string()});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  const Manifest m = read_as_launcher(run.out);
  EXPECT_EQ(m.version, "1.2 \"beta\"");
  EXPECT_EQ(m.baseUrl, "https://cdn.example.com/c/");
  std::vector<std::string> expected = {fmt::format("Data/big.pak {} {}", big.size(), digest_of(big)),
                                       fmt::format("data2/x 1 {}", digest_of("x")),
                                       fmt::format("readme-link.txt 7 {}", digest_of("read me")),
                                       fmt::format("readme.txt 7 {}", digest_of("read me")),
                                       fmt::format("system/drellik.exe 3 {}", abc_digest),
                                       fmt::format("system/empty.dll 0 {}", empty_digest),
                                       fmt::format("system/more/x 1 {}", digest_of("x"))};
  if (!links) {
    std::erase_if(expected, [](const std::string& e) { return e.starts_with("readme-link") || e.starts_with("system/more"); });
  }
  EXPECT_THAT(entries_of(m), ::testing::ElementsAreArray(expected));
  for (const auto& f : m.files) EXPECT_FALSE(f.url) << f.path;
  EXPECT_THAT(run.err, HasSubstr(".launcher-patch"));

  // Without --version and --base-url neither key is written.
  const auto bare = make_manifest({client.string()});
  ASSERT_EQ(describe(bare.status), "exit 0") << bare.err;
  EXPECT_THAT(bare.out, AllOf(::testing::Not(HasSubstr("version")), ::testing::Not(HasSubstr("baseUrl"))));
  EXPECT_EQ(read_as_launcher(bare.out).files.size(), expected.size());
}

TEST(ManifestTool, OutputIsTheSameWhateverTheNumberOfJobs) {
  TempDir dir;
  write_file(dir / "system" / "drellik.exe", "exe");
  for (int i = 0; i < 40; ++i) {
    write_file(dir / fmt::format("d{}", i % 7) / fmt::format("f{:02}.bin", i), std::string(1000 * i + 1, 'a' + i % 26));
  }
  const auto one = make_manifest({"--jobs", "1", dir.path().string()});
  ASSERT_EQ(describe(one.status), "exit 0") << one.err;
  for (const char* jobs : {"4", "64"}) {
    const auto many = make_manifest({"--jobs=" + std::string(jobs), dir.path().string()});
    ASSERT_EQ(describe(many.status), "exit 0") << many.err;
    EXPECT_EQ(many.out, one.out) << "--jobs " << jobs;
  }
  EXPECT_EQ(read_as_launcher(one.out).files.size(), 41u);
}

TEST(ManifestTool, WritesItsFileAtomicallyAndLeavesItOutOfTheListing) {
  TempDir dir;
  write_file(dir / "system" / "drellik.exe", "abc");
  const fs::path output = dir / "manifest.json";
  write_file(output, "the previous manifest");

  // The manifest published beside the client's files is not a client file.
  const auto run = make_manifest({"-o", output.string(), dir.path().string()});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  EXPECT_EQ(run.out, "");
  const Manifest m = read_as_launcher(read_file(output));
  EXPECT_THAT(entries_of(m), ::testing::ElementsAre(fmt::format("system/drellik.exe 3 {}", abc_digest)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_THAT(names, ::testing::ElementsAre("manifest.json", "system")) << "a temporary file was left behind";

  // A refused folder leaves the previous manifest alone.
#ifdef _WIN32
  // (Windows folds letter case itself: a name with a space is refused instead.)
  write_file(dir / "system" / "my map.dll", "a name the launcher refuses");
#else
  write_file(dir / "system" / "Drellik.exe", "a second executable, in another case");
#endif
  const auto refused = make_manifest({"-o", output.string(), dir.path().string()});
  EXPECT_EQ(describe(refused.status), "exit 1");
  EXPECT_EQ(read_as_launcher(read_file(output)).files.size(), 1u);
}

// Each tree has one thing the launcher would reject, or would install
// somewhere else than where it lies; the tool says what and writes nothing.
TEST(ManifestTool, RefusesWhatTheLauncherWouldReject) {
  struct Case {
    const char* name;
    void (*build)(const fs::path& client, const fs::path& outside);
    const char* message;
  };
  const std::vector<Case> cases = {
#ifndef _WIN32
      // Names and kinds of file a Windows file system cannot hold.
      {"paths that differ only in letter case",
       [](const fs::path& c, const fs::path&) {
         write_file(c / "data" / "Map.pak", "1");
         write_file(c / "data" / "map.pak", "2");
       },
       "data/Map.pak and data/map.pak differ only in letter case"},
      {"a file and a folder that differ only in letter case",
       [](const fs::path& c, const fs::path&) {
         write_file(c / "Data", "a file");
         write_file(c / "data" / "x", "in a folder");
       },
       "Data is a file, but data/x uses the same name"},
      {"a link to a file outside",
       [](const fs::path& c, const fs::path& outside) {
         write_file(outside / "secret", "s");
         fs::create_symlink(outside / "secret", c / "data.bin");
       },
       "data.bin links to"},
      {"a relative link that climbs out",
       [](const fs::path& c, const fs::path& outside) {
         fs::create_directories(outside);
         fs::create_directory_symlink("../../outside", c / "system" / "up");
       },
       "system/up links to"},
      {"a link loop",
       [](const fs::path& c, const fs::path&) { fs::create_directory_symlink("..", c / "system" / "loop"); },
       "system/loop links to"},
      {"a broken link",
       [](const fs::path& c, const fs::path&) { fs::create_symlink("nowhere", c / "gone.txt"); },
       "gone.txt is a broken link"},
      {"a link into the staging folder",
       [](const fs::path& c, const fs::path&) {
         write_file(c / ".launcher-patch" / "a.part", "p");
         fs::create_symlink(".launcher-patch/a.part", c / "a.bin");
       },
       "a.bin links into the launcher's staging folder"},
      {"a fifo",
       [](const fs::path& c, const fs::path&) { ASSERT_EQ(mkfifo((c / "pipe").c_str(), 0600), 0); },
       "pipe is a fifo"},
      {"a backslash in a name",
       [](const fs::path& c, const fs::path&) { write_file(c / "system\\x.dll", "1"); },
       "system\\x.dll: the name contains a backslash"},
      {"a colon in a name",
       [](const fs::path& c, const fs::path&) { write_file(c / "C:x", "1"); },
       "C:x: the name contains ':'"},
      {"a device name",
       [](const fs::path& c, const fs::path&) { write_file(c / "data" / "nul.txt", "1"); },
       "data/nul.txt: the name is a device name"},
      {"a trailing dot",
       [](const fs::path& c, const fs::path&) { write_file(c / "data." / "x", "1"); },
       "data.: the name ends with a dot"},
#endif
      {"a space, which the download URL would carry unescaped",
       [](const fs::path& c, const fs::path&) { write_file(c / "my map.pak", "1"); },
       "my map.pak: the name contains ' '"},
      {"a percent sign",
       [](const fs::path& c, const fs::path&) { write_file(c / "a%20b", "1"); },
       "a%20b: the name contains '%'"},
#ifndef _WIN32
      {"a name that is not UTF-8",
       [](const fs::path& c, const fs::path&) { write_file(c / "caf\xe9", "1"); },
       "caf\xe9: the name is not valid UTF-8"},
#endif
      {"the staging folder in another case",
       [](const fs::path& c, const fs::path&) { write_file(c / ".Launcher-Patch" / "x", "1"); },
       ".Launcher-Patch: Windows sees this as the launcher's staging folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path client = dir / "client";
    write_file(client / "system" / "drellik.exe", "exe");
    c.build(client, dir / "outside");
    const fs::path output = dir / "manifest.json";

    const auto run = make_manifest({"-o", output.string(), client.string()});
    EXPECT_EQ(describe(run.status), "exit 1");
    EXPECT_THAT(run.err, AllOf(HasSubstr(std::string("error: ") + c.message), HasSubstr("no manifest written")));
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST(ManifestTool, RefusesAClientWithoutTheGameExecutable) {
  for (const char* exe : {"drellik.exe", "system/drellik.exe/x", "system/sub/drellik.exe", "game/drellik.exe"}) {
    SCOPED_TRACE(exe);
    TempDir dir;
    write_file(dir / exe, "exe");
    const auto run = make_manifest({dir.path().string()});
    EXPECT_EQ(describe(run.status), "exit 1");
    EXPECT_THAT(run.err, HasSubstr("the launcher refuses a manifest without it (\"manifest does not publish "
                                   "system/drellik.exe\")"));
    EXPECT_EQ(run.out, "");
  }
  // The launcher ignores letter case there.
  TempDir dir;
  write_file(dir / "System" / "Drellik.EXE", "exe");
  const auto run = make_manifest({dir.path().string()});
  EXPECT_EQ(describe(run.status), "exit 0") << run.err;
}

TEST(ManifestTool, CommandLineErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"--jobs", "0", "dir"},
      {"--jobs", "many", "dir"},
      {"--base-url", "ftp://host/", "dir"},
      {"--version"},
      {"-o"},
      {"--frobnicate", "dir"},
      {"one", "two"},
  };
  for (const auto& args : wrong) {
    SCOPED_TRACE(fmt::format("arguments: {}", fmt::join(args, " ")));
    const auto run = make_manifest(args);
    EXPECT_EQ(describe(run.status), "exit 2");
    EXPECT_THAT(run.err, AllOf(StartsWith("tervane-manifest: "), HasSubstr("Usage: tervane-manifest")));
  }
  const auto help = make_manifest({"--help"});
  EXPECT_EQ(describe(help.status), "exit 0");
  for (const char* documented : {"--base-url URL", "--version TEXT", "--jobs N", "-o FILE", ".launcher-patch",
                                 "system/drellik.exe", "special files"}) {
    EXPECT_THAT(help.out, HasSubstr(documented));
  }
  // A folder that is not there is a refusal, not a usage error.
  TempDir dir;
  const auto missing = make_manifest({(dir / "absent").string()});
  EXPECT_EQ(describe(missing.status), "exit 1");
}

}  // namespace
}  // namespace tervane
