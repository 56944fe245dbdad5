// The headless patcher end to end: the real tervane-patch and tervane-manifest
// programs against nginx serving a client tree on a loopback port.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/content.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#ifndef TERVANE_PATCH_BIN
#define TERVANE_PATCH_BIN ""
#endif
#ifndef TERVANE_MANIFEST_BIN
#define TERVANE_MANIFEST_BIN ""
#endif

namespace tervane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t MiB = 1024 * 1024;

struct ClientFile {
  std::string path;
  std::string content;
};

// One JSON object per line of the patcher's standard output.
std::vector<json> parse_events(const std::string& out) {
  std::vector<json> events;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    events.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
    EXPECT_FALSE(events.back().is_discarded()) << "not JSON: " << line;
  }
  return events;
}

std::vector<json> of_kind(const std::vector<json>& events, const std::string& kind) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// Regular files beneath `root`, as slash-separated relative paths.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
  }
  return out;
}

// Requests of nginx's access log made after `from` lines, as "METHOD URI STATUS ... RANGE".
std::vector<std::string> log_lines(const std::string& log, size_t from = 0) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i >= from) out.push_back(line);
  }
  return out;
}

class PatcherAgainstNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::string(TERVANE_PATCH_BIN), "") << "tervane-patch is not built";
    ASSERT_NE(std::string(TERVANE_MANIFEST_BIN), "") << "tervane-manifest is not built";

    // Sizes straddle the 1 MiB read and progress unit; one file is empty.
    files_ = {
        {"system/drellik.exe", content_of(300 * 1024 + 17, 1)},
        {"system/engine.dll", content_of(3 * MiB + 5, 2)},
        {"system/config/defaults.ini", "[video]\nwidth=1280\nheight=720\n"},
        {"data/maps/level1.pak", content_of(2 * MiB + MiB / 2, 3)},
        {"data/readme.txt", "Welcome to the game.\n"},
        // Published as it is; the launcher percent-encodes the space and the ä.
        {"data/my map \xC3\xA4.txt", "A map with a space in its name.\n"},
        {"data/empty.bin", ""},
    };
    for (const auto& f : files_) write_file(www_ / ("client/" + f.path), f.content);

    // As a publisher serves it: manifest.json.gz, written by the tool, goes
    // to clients that accept gzip.
    server_.emplace(www_.path(), "gzip_static on;");
    auto made = run_process(TERVANE_MANIFEST_BIN, {"--base-url", server_->url("client"), "--version", "e2e-1", "-o",
                                                   (www_ / "manifest.json").string(), (www_ / "client").string()});
    ASSERT_EQ(describe(made.status), "exit 0") << made.err;
    manifest_ = json::parse(read_file(www_ / "manifest.json"));
    ASSERT_EQ(manifest_["files"].size(), files_.size());
  }

  RunResult patch_in(const fs::path& dir, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--json", "--manifest", server_->url("manifest.json")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.string());
    return run_process(TERVANE_PATCH_BIN, args, {{"NO_COLOR", "1"}});
  }
  RunResult patch(std::vector<std::string> options = {}) { return patch_in(client_.path(), std::move(options)); }

  const ClientFile& file(const std::string& path) const {
    return *std::find_if(files_.begin(), files_.end(), [&](const ClientFile& f) { return f.path == path; });
  }

  std::string sha_of(const std::string& path) const {
    for (const auto& e : manifest_["files"]) {
      if (e["path"] == path) return e["sha256"];
    }
    ADD_FAILURE() << path << " is not in the manifest";
    return {};
  }

  // Manifest paths in manifest order, optionally only those under system/.
  std::vector<std::string> manifest_paths(bool system_only = false) const {
    std::vector<std::string> out;
    for (const auto& e : manifest_["files"]) {
      std::string p = e["path"];
      if (!system_only || p.starts_with("system/")) out.push_back(p);
    }
    return out;
  }

  void expect_client_complete() const {
    for (const auto& f : files_) {
      EXPECT_EQ(read_file(client_ / f.path), f.content) << f.path;
    }
    std::set<std::string> expected;
    for (const auto& f : files_) expected.insert(f.path);
    EXPECT_EQ(files_under(client_.path()), expected);
    EXPECT_FALSE(fs::exists(client_ / ".launcher-patch"));
  }

  TempDir www_;
  TempDir client_;
  std::vector<ClientFile> files_;
  std::optional<Nginx> server_;
  json manifest_;
};

TEST_F(PatcherAgainstNginx, FullInstallIntoAnEmptyFolderThenASecondRunDownloadsNothing) {
  auto run = patch({"--full"});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  expect_client_complete();

  auto events = parse_events(run.out);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "started");
  EXPECT_EQ(events.back()["event"], "finished");
  EXPECT_EQ(of_kind(events, "finished").size(), 1u);
  EXPECT_TRUE(of_kind(events, "failed").empty());

  // Checking counts up one by one from 0 to the number of files, all before
  // the first download.
  const uint64_t n = files_.size();
  auto checking = of_kind(events, "checking");
  ASSERT_EQ(checking.size(), n + 1);
  for (uint64_t i = 0; i <= n; ++i) {
    EXPECT_EQ(checking[i]["checked"], i);
    EXPECT_EQ(checking[i]["total"], n);
  }
  size_t last_checking = 0, first_downloading = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["event"] == "checking") last_checking = i;
    if (events[i]["event"] == "downloading") first_downloading = std::min(first_downloading, i);
  }
  EXPECT_LT(last_checking, first_downloading);

  // Downloads are named in manifest order; done only grows and ends at the
  // plan's total; every file, the empty one too, reports its installation.
  uint64_t total = 0;
  for (const auto& f : files_) total += f.content.size();
  auto downloading = of_kind(events, "downloading");
  ASSERT_FALSE(downloading.empty());
  std::vector<std::string> order;
  uint64_t previous_done = 0;
  for (const auto& e : downloading) {
    EXPECT_EQ(e["total"], total);
    const uint64_t done = e["done"];
    EXPECT_GE(done, previous_done);
    previous_done = done;
    if (order.empty() || order.back() != e["path"]) order.push_back(e["path"]);
  }
  EXPECT_EQ(order, manifest_paths());
  EXPECT_EQ(downloading.back()["done"], total);
  // Progress goes out while the 3 MiB file arrives, besides one event after
  // each installation (the events name the first file not yet installed).
  EXPECT_GT(downloading.size(), n);
  EXPECT_NE(run.err.find(fmt::format("patch complete: {} files checked, {} downloaded, {} bytes", n, n, total)),
            std::string::npos)
      << run.err;

  // A second run only checks, and the manifest has not changed.
  size_t requests_before = log_lines(server_->access_log()).size();
  auto again = patch({"--full"});
  ASSERT_EQ(describe(again.status), "exit 0") << again.err;
  EXPECT_NE(again.err.find("client matches the manifest; 0 downloads"), std::string::npos) << again.err;
  auto events2 = parse_events(again.out);
  EXPECT_TRUE(of_kind(events2, "downloading").empty());
  EXPECT_EQ(of_kind(events2, "checking").size(), n + 1);
  ASSERT_FALSE(events2.empty());
  EXPECT_EQ(events2.back()["event"], "finished");
  auto requests = log_lines(server_->access_log(), requests_before);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /manifest.json 304 0 ")) << requests[0];
  expect_client_complete();
}

// What the manifest costs the server: the compressed copy on the first check,
// nothing but a 304 while it does not change, the new compressed copy after a
// release.
TEST_F(PatcherAgainstNginx, TheManifestTravelsCompressedOnceAndThenOnlyWhenItChanges) {
  const auto manifest_lines = [&](size_t from) {
    std::vector<std::string> out;
    for (auto& line : log_lines(server_->access_log(), from)) {
      if (line.starts_with("GET /manifest.json ")) out.push_back(line);
    }
    return out;
  };
  const auto gz_size = [&] { return fs::file_size(www_ / "manifest.json.gz"); };
  ASSERT_LT(gz_size(), fs::file_size(www_ / "manifest.json"));

  size_t from = log_lines(server_->access_log()).size();
  auto first = patch({"--full"});
  ASSERT_EQ(describe(first.status), "exit 0") << first.err;
  auto lines = manifest_lines(from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("GET /manifest.json 200 {} \"-\"", gz_size()));

  from = log_lines(server_->access_log()).size();
  auto second = patch({"--full"});
  ASSERT_EQ(describe(second.status), "exit 0") << second.err;
  EXPECT_NE(second.err.find("not modified since the last check"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("client matches the manifest; 0 downloads"), std::string::npos) << second.err;
  lines = manifest_lines(from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GET /manifest.json 304 0 \"-\"");

  // A new release: one file changes and the publisher writes the manifest
  // (and its gzip copy) again. nginx's validators follow the file's time and
  // size, so make sure the time moves.
  files_[4].content = "Welcome to the new season.\n";
  write_file(www_ / ("client/" + files_[4].path), files_[4].content);
  auto made = run_process(TERVANE_MANIFEST_BIN, {"--base-url", server_->url("client"), "--version", "e2e-2", "-o",
                                                 (www_ / "manifest.json").string(), (www_ / "client").string()});
  ASSERT_EQ(describe(made.status), "exit 0") << made.err;
  for (const char* name : {"manifest.json", "manifest.json.gz"}) {
    fs::last_write_time(www_ / name, fs::last_write_time(www_ / name) + std::chrono::seconds(5));
  }
  from = log_lines(server_->access_log()).size();
  auto third = patch({"--full"});
  ASSERT_EQ(describe(third.status), "exit 0") << third.err;
  EXPECT_NE(third.err.find("version Some(\"e2e-2\")"), std::string::npos) << third.err;
  lines = manifest_lines(from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("GET /manifest.json 200 {} \"-\"", gz_size()));
  expect_client_complete();
}

// What the run does with a part file found in the staging folder, seen from
// the server's side.
TEST_F(PatcherAgainstNginx, PartFilesInTheStagingFolderAreResumedReusedOrReplaced) {
  const std::string path = "system/engine.dll";
  const std::string& content = file(path).content;
  const uint64_t half = content.size() / 2;
  struct Case {
    const char* name;
    std::string part;
    std::string expect_log;     // "" when the file is not requested
    std::string expect_status;  // "" when the file is not requested
    std::string expect_range;
  };
  const std::vector<Case> cases = {
      {"first half", content.substr(0, half), fmt::format("resuming {} at {} bytes", path, half), "206",
       fmt::format("\"bytes={}-\"", half)},
      {"complete and correct", content, "", "", ""},
      {"complete but wrong", content_of(content.size(), 99), "", "200", "\"-\""},
      {"longer than the file", content + "surplus", "", "200", "\"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / (".launcher-patch/" + sha_of(path) + ".part"), c.part);
    size_t requests_before = log_lines(server_->access_log()).size();

    auto run = patch_in(dir.path());
    ASSERT_EQ(describe(run.status), "exit 0") << run.err;
    EXPECT_EQ(read_file(dir / path), content);
    EXPECT_FALSE(fs::exists(dir / ".launcher-patch"));
    if (c.expect_log.empty()) {
      EXPECT_EQ(run.err.find("resuming"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.expect_log), std::string::npos) << run.err;
    }

    std::vector<std::string> for_file;
    for (const auto& line : log_lines(server_->access_log(), requests_before)) {
      if (line.starts_with("GET /client/" + path + " ")) for_file.push_back(line);
    }
    if (c.expect_status.empty()) {
      EXPECT_TRUE(for_file.empty()) << for_file.front();
    } else {
      ASSERT_EQ(for_file.size(), 1u);
      EXPECT_NE(for_file[0].find(" " + c.expect_status + " "), std::string::npos) << for_file[0];
      EXPECT_TRUE(for_file[0].ends_with(c.expect_range)) << for_file[0];
    }
  }
}

TEST_F(PatcherAgainstNginx, SystemCheckTouchesOnlySystemFilesAndFullCheckRepairsData) {
  auto install = patch({"--full"});
  ASSERT_EQ(describe(install.status), "exit 0") << install.err;

  // Damage one file of each kind: a missing system file, a data file of the
  // right size with other bytes (only a hash shows it), a shortened data file.
  fs::remove(client_ / "system/engine.dll");
  std::string corrupted = file("data/maps/level1.pak").content;
  corrupted[corrupted.size() / 2] ^= 0x5a;
  write_file(client_ / "data/maps/level1.pak", corrupted);
  write_file(client_ / "data/readme.txt", "Welcome");

  size_t requests_before = log_lines(server_->access_log()).size();
  auto system = patch();
  ASSERT_EQ(describe(system.status), "exit 0") << system.err;
  auto events = parse_events(system.out);
  const uint64_t system_files = manifest_paths(true).size();
  ASSERT_FALSE(of_kind(events, "checking").empty());
  EXPECT_EQ(of_kind(events, "checking").back()["checked"], system_files);
  EXPECT_EQ(of_kind(events, "checking").back()["total"], system_files);
  for (const auto& e : of_kind(events, "downloading")) EXPECT_EQ(e["path"], "system/engine.dll");
  EXPECT_EQ(read_file(client_ / "system/engine.dll"), file("system/engine.dll").content);
  EXPECT_EQ(read_file(client_ / "data/maps/level1.pak"), corrupted);
  EXPECT_EQ(read_file(client_ / "data/readme.txt"), "Welcome");
  for (const auto& line : log_lines(server_->access_log(), requests_before)) {
    EXPECT_TRUE(line.starts_with("GET /manifest.json ") || line.starts_with("GET /client/system/")) << line;
  }

  auto full = patch({"--full"});
  ASSERT_EQ(describe(full.status), "exit 0") << full.err;
  std::set<std::string> fetched;
  for (const auto& e : of_kind(parse_events(full.out), "downloading")) fetched.insert(e["path"]);
  EXPECT_EQ(fetched, (std::set<std::string>{"data/maps/level1.pak", "data/readme.txt"}));
  expect_client_complete();
}

TEST_F(PatcherAgainstNginx, AFileMissingOnTheServerEndsTheRunAndKeepsWhatWasInstalled) {
  const std::vector<std::string> order = manifest_paths();
  // The third file of the plan disappears from the server.
  const std::string gone = order.at(2);
  fs::remove(www_ / ("client/" + gone));

  auto run = patch({"--full"});
  EXPECT_EQ(describe(run.status), "exit 1") << run.err;
  auto events = parse_events(run.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "failed");
  std::string message = events.back().value("message", "");
  EXPECT_TRUE(message.starts_with(fmt::format("updating {}: bad status from {}", gone, server_->url("client/" + gone))))
      << message;
  EXPECT_NE(message.find("404"), std::string::npos) << message;
  EXPECT_TRUE(of_kind(events, "finished").empty());

  // Files before it are installed, or, when their transfer was still running
  // as the error came, stopped with what they received kept in their part
  // file; it and the files after it are absent (the first error ends the
  // run); the staging folder stays for the next run.
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    const std::string& content = file(order[i]).content;
    if (i < 2 && fs::exists(client_ / order[i])) {
      EXPECT_EQ(read_file(client_ / order[i]), content);
    } else {
      EXPECT_FALSE(fs::exists(client_ / order[i]));
      const fs::path part = client_ / ".launcher-patch" / (sha_of(order[i]) + ".part");
      if (fs::exists(part)) {
        const std::string kept = read_file(part);
        EXPECT_TRUE(content.compare(0, kept.size(), kept) == 0) << "not a prefix";
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(client_ / ".launcher-patch"));
}

// A large file published with its block index, and a client holding the
// version before it: nginx answers the ranges as multipart/byteranges; the
// patcher fetches a small part of the file and installs it byte for byte.
TEST(DeltaAgainstNginx, UpdatesALargeFileFromItsOldVersionWithRangeRequests) {
  ASSERT_NE(std::string(TERVANE_PATCH_BIN), "") << "tervane-patch is not built";
  ASSERT_NE(std::string(TERVANE_MANIFEST_BIN), "") << "tervane-manifest is not built";
  const std::string old_data = content_of(6 * MiB, 40);
  std::string new_data = old_data.substr(0, 100'000) + content_of(200'000, 41) + old_data.substr(100'000);
  for (size_t k = 0; k < 8; ++k) new_data.replace(500'000 + k * 700'000, 4096, content_of(4096, 50 + k));
  new_data += content_of(300'000, 42);

  TempDir www;
  write_file(www / "client/system/drellik.exe", "game");
  write_file(www / "client/data/world.pak", new_data);
  Nginx server(www.path());
  auto made = run_process(TERVANE_MANIFEST_BIN, {"--base-url", server.url("client"), "--blocks-min", "1048576", "-o",
                                                 (www / "manifest.json").string(), (www / "client").string()});
  ASSERT_EQ(describe(made.status), "exit 0") << made.err;

  TempDir client;
  write_file(client / "system/drellik.exe", "game");
  write_file(client / "data/world.pak", old_data);
  auto run = run_process(TERVANE_PATCH_BIN,
                         {"--full", "--manifest", server.url("manifest.json"), client.path().string()},
                         {{"NO_COLOR", "1"}});
  ASSERT_EQ(describe(run.status), "exit 0") << run.err;
  EXPECT_TRUE(same_bytes(read_file(client / "data/world.pak"), new_data));
  EXPECT_NE(run.err.find("updating data/world.pak: "), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(client / ".launcher-patch"));

  // Every request for the file asked for ranges and got them; the first one
  // several at once, answered as multipart/byteranges.
  uint64_t body_bytes = 0;
  size_t requests = 0;
  for (const std::string& line : log_lines(server.access_log())) {
    if (line.find(" /client/data/world.pak ") == std::string::npos) continue;
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string method, uri, status;
    uint64_t bytes = 0;
    fields >> method >> uri >> status >> bytes;
    EXPECT_EQ(status, "206");
    if (requests == 0) {
      EXPECT_NE(line.find(','), std::string::npos);
    }
    body_bytes += bytes;
    ++requests;
  }
  EXPECT_GE(requests, 1u);
  EXPECT_LT(body_bytes, new_data.size() / 5) << "of " << new_data.size();
}

}  // namespace
}  // namespace tervane::test
