#include "core/patch/worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/patch/check.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/log_capture.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::digest_of;
using test::content_of;
using test::Fault;
using test::FaultServer;
using test::LogCapture;
using test::read_file;
using test::same_bytes;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint64_t MiB = 1024 * 1024;

// Events as short texts, so a whole run reads as one list.
std::string describe(const PatchEvent& e) {
  struct {
    std::string operator()(const event::Started&) const { return "Started"; }
    std::string operator()(const event::Checking& c) const {
      return fmt::format("Checking {}/{}", c.checked, c.total);
    }
    std::string operator()(const event::Downloading& d) const {
      return fmt::format("Downloading {} {}/{}", d.path, d.done, d.total);
    }
    std::string operator()(const event::Finished&) const { return "Finished"; }
    std::string operator()(const event::Failed& f) const { return "Failed: " + f.message; }
  } visitor;
  return std::visit(visitor, e);
}

// Drains the channel until the worker has sent its last event and dropped its
// sender. Only then may the test release the server and the folder the worker
// uses; a worker that never ends would use them after they are gone, so the
// wait ends the process instead of returning.
std::vector<std::string> wait_for_end(EventReceiver& receiver) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::vector<std::string> events;
  for (;;) {
    while (auto e = receiver.try_receive()) events.push_back(describe(*e));
    if (receiver.disconnected()) return events;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fputs("the patch worker did not end\n", stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Worker : public ::testing::Test {
 protected:
  Worker() : manifest_url(server.url("/client/manifest.json")) {}

  // Adds an entry to the published manifest and serves its content.
  void publish(const std::string& path, const std::string& content) {
    server.serve("/client/" + path, content);
    entries.push_back(fmt::format(R"({{"path": "{}", "size": {}, "sha256": "{}"}})", path,
                                  content.size(), digest_of(content)));
  }
  void serve_manifest() {
    server.serve("/client/manifest.json",
                 fmt::format(R"({{"version": "1.2", "files": [{}]}})", fmt::join(entries, ", ")));
  }

  // Runs patch_worker on a thread of the test with a flag the test holds.
  std::vector<std::string> run_worker(CheckMode mode, std::function<void(int)> on_redraw = {}) {
    serve_manifest();
    auto [sender, receiver] = make_channel();
    PatchJob job{manifest_url, client.path(), mode, cancel};
    // The redraw hook runs on the worker thread; it counts the events sent.
    auto sent = std::make_shared<int>(0);
    ProgressSink sink(std::move(sender), [sent, on_redraw] {
      ++*sent;
      if (on_redraw) on_redraw(*sent);
    });
    std::thread worker(patch_worker, std::move(job), std::move(sink));
    auto events = wait_for_end(receiver);
    worker.join();
    return events;
  }

  std::vector<std::string> log_lines() const { return logs.lines(); }
  std::string info(const std::string& m) const { return "INFO launcher::patch: " + m; }

  LogCapture logs;
  TempDir client;
  FaultServer server;
  std::string manifest_url;
  std::vector<std::string> entries;
  CancelFlag cancel;
};

TEST_F(Worker, ASpawnedRunUpdatesTheClientAndEndsWithFinished) {
  const std::string exe = content_of(3000, 'e');
  const std::string dll = content_of(2000, 'd');
  const std::string data = content_of(MiB, 'x');  // exactly: one event at its end
  publish("system/drellik.exe", exe);
  publish("system/x.dll", dll);
  publish("data/y.bin", data);
  serve_manifest();
  write_file(client / "system/x.dll", dll);

  std::atomic<int> redraws{0};
  PatchRun run = spawn_patch_worker(client.path(), CheckMode::Full,
                                    [&redraws] { redraws.fetch_add(1); }, manifest_url);
  EXPECT_FALSE(run.cancel.is_set());
  const auto events = wait_for_end(run.events);

  const uint64_t total = exe.size() + data.size();
  EXPECT_THAT(events,
              ElementsAre("Started", "Checking 0/3", "Checking 1/3", "Checking 2/3", "Checking 3/3",
                          fmt::format("Downloading system/drellik.exe 3000/{}", total),
                          fmt::format("Downloading data/y.bin {}/{}", total, total),
                          fmt::format("Downloading data/y.bin {}/{}", total, total), "Finished"));
  EXPECT_EQ(redraws.load(), static_cast<int>(events.size()));
  EXPECT_THAT(log_lines(),
              ElementsAre(info(fmt::format("manifest {}: version Some(\"1.2\"), 3 files", manifest_url)),
                          info(fmt::format("downloading system/drellik.exe (3000 bytes) from {}",
                                           server.url("/client/system/drellik.exe"))),
                          info(fmt::format("downloading data/y.bin ({} bytes) from {}", MiB,
                                           server.url("/client/data/y.bin"))),
                          info(fmt::format("patch complete: 3 files checked, 2 downloaded, {} bytes",
                                           total))));
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), exe));
  EXPECT_TRUE(same_bytes(read_file(client / "data/y.bin"), data));
  EXPECT_FALSE(fs::exists(client / staging_folder_name));
  for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, "tervane-launcher/0.1.0");
}

TEST_F(Worker, AMatchingClientEndsWithoutDownloadsOrStagingFolder) {
  const std::string exe = content_of(3000, 'e');
  publish("system/drellik.exe", exe);
  publish("data/y.bin", "not checked by a System check");
  write_file(client / "system/drellik.exe", exe);

  const auto events = run_worker(CheckMode::System);
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/1", "Checking 1/1", "Finished"));
  EXPECT_THAT(log_lines(),
              ElementsAre(info(fmt::format("manifest {}: version Some(\"1.2\"), 2 files", manifest_url)),
                          info("client matches the manifest; 0 downloads"),
                          info("patch complete: 1 files checked, 0 downloaded, 0 bytes")));
  EXPECT_FALSE(fs::exists(client / staging_folder_name));
  EXPECT_FALSE(fs::exists(client / "data"));
  EXPECT_EQ(server.requests().size(), 1u);  // the manifest only
}

TEST_F(Worker, AManifestFailureEndsWithStartedThenFailed) {
  const test::net::RefusingPort blocker;
  const std::string good_url = manifest_url;
  const std::string refused_url = fmt::format("http://127.0.0.1:{}/client/manifest.json", blocker.port());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    std::string message;
    bool exact;
  };
  const std::string digest = digest_of("x");
  const Case cases[] = {
      {"unreachable", [] {}, refused_url, "requesting " + refused_url + ": ", false},
      {"404", [&] { server.set_fault("/client/manifest.json", Fault::status(404)); }, good_url,
       "requesting " + good_url + ": ", false},
      {"bad digest",
       [&] {
         entries = {fmt::format(R"({{"path": "system/drellik.exe", "size": 1, "sha256": "{}"}})",
                                std::string(64, 'A'))};
       },
       good_url, good_url + " is invalid: files[0].sha256 must be 64 lowercase hex characters", true},
      {"no game executable",
       [&] {
         entries = {fmt::format(R"({{"path": "system/other.exe", "size": 1, "sha256": "{}"}})",
                                digest)};
       },
       good_url, "manifest does not publish system/drellik.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_fault("/client/manifest.json");
    entries.clear();
    logs.clear();
    c.arrange();
    manifest_url = c.url;
    const auto events = run_worker(CheckMode::System);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "Started");
    EXPECT_THAT(events[1], StartsWith("Failed: " + c.message));
    if (c.exact) {
      EXPECT_EQ(events[1], "Failed: " + c.message);
    }
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR launcher::patch: patch failed: " + events[1].substr(8));
    EXPECT_TRUE(fs::is_empty(client.path()));
  }
}

TEST_F(Worker, CancelDuringTheCheckIsReportedAsCancelled) {
  for (int i = 0; i < 5; ++i) {
    const std::string name = i == 0 ? "system/drellik.exe" : fmt::format("system/{}.dll", i);
    const std::string content = content_of(1000 + i, static_cast<char>('a' + i));
    publish(name, content);
    write_file(client / name, content);
  }
  // Events: Started, Checking 0/5, 1/5, 2/5, 3/5: Cancel is pressed during the
  // third file, so the run stops before the fourth.
  const auto events = run_worker(CheckMode::System, [this](int sent) {
    if (sent == 5) cancel.cancel();
  });
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/5", "Checking 1/5", "Checking 2/5",
                                  "Checking 3/5", "Failed: Cancelled"));
  EXPECT_EQ(log_lines().back(), info("patch cancelled: cancelled"));
  EXPECT_FALSE(logs.contains("ERROR"));
}

TEST_F(Worker, CancelDuringADownloadKeepsThePartFileAndLogsTheOutermostMessage) {
  const std::string exe = content_of(3 * MiB, 'e');
  publish("system/drellik.exe", exe);
  const auto events = run_worker(CheckMode::System, [this](int sent) {
    if (sent == 4) cancel.cancel();  // at the first Downloading event
  });
  ASSERT_EQ(events.size(), 5u);
  EXPECT_THAT(events[3], StartsWith("Downloading system/drellik.exe "));
  EXPECT_EQ(events[4], "Failed: Cancelled");
  EXPECT_EQ(log_lines().back(), info("patch cancelled: updating system/drellik.exe"));
  EXPECT_FALSE(fs::exists(client / "system/drellik.exe"));
  const std::string kept = read_file(client / staging_folder_name / (digest_of(exe) + ".part"));
  EXPECT_GE(kept.size(), MiB);
  EXPECT_TRUE(same_bytes(kept, exe.substr(0, kept.size())));
}

TEST_F(Worker, CancelAfterTheLastInstallStillFinishes) {
  const std::string exe = content_of(3000, 'e');
  publish("system/drellik.exe", exe);
  const auto events = run_worker(CheckMode::System, [this](int sent) {
    if (sent == 4) cancel.cancel();  // the Downloading event sent after the install
  });
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/1", "Checking 1/1",
                                  "Downloading system/drellik.exe 3000/3000", "Finished"));
  EXPECT_EQ(log_lines().back(), info("patch complete: 1 files checked, 1 downloaded, 3000 bytes"));
}

TEST_F(Worker, ADownloadFailureIsReportedWithItsWholeChain) {
  const std::string exe = content_of(3000, 'e');
  publish("system/drellik.exe", exe);
  server.set_fault("/client/system/drellik.exe", Fault::short_chunked(10));
  const auto events = run_worker(CheckMode::System);
  const std::string chain = "updating system/drellik.exe: got 10 of 3000 bytes";
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/1", "Checking 1/1", "Failed: " + chain));
  EXPECT_EQ(log_lines().back(), "ERROR launcher::patch: patch failed: " + chain);
  EXPECT_TRUE(same_bytes(read_file(client / staging_folder_name / (digest_of(exe) + ".part")), exe.substr(0, 10)));
}

TEST_F(Worker, AStagingFolderThatCannotBeCreatedEndsTheRunBeforeAnyDownload) {
  publish("system/drellik.exe", "exe");
  write_file(client / staging_folder_name, "a file in the way");
  const auto events = run_worker(CheckMode::System);
  const std::string prefix =
      fmt::format("cannot create {}: ", (client / staging_folder_name).string());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[3], StartsWith("Failed: " + prefix));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Worker, AStagingFolderLeftByAnEarlierRunIsReused) {
  publish("system/drellik.exe", "exe");
  fs::create_directories(client / staging_folder_name);
  const auto events = run_worker(CheckMode::System);
  EXPECT_EQ(events.back(), "Finished");
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), "exe"));
}

TEST_F(Worker, TheWorkerCarriesOnWhenTheReceiverIsGone) {
  publish("system/drellik.exe", "exe");
  serve_manifest();
  auto [sender, receiver] = make_channel();
  { EventReceiver gone = std::move(receiver); }
  std::atomic<int> redraws{0};
  ProgressSink sink(std::move(sender), [&redraws] { redraws.fetch_add(1); });
  std::thread worker(patch_worker, PatchJob{manifest_url, client.path(), CheckMode::System, cancel},
                     std::move(sink));
  worker.join();
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), "exe"));
  EXPECT_EQ(log_lines().back(), info("patch complete: 1 files checked, 1 downloaded, 3 bytes"));
  EXPECT_EQ(redraws.load(), 5);  // Started, Checking 0/1, 1/1, Downloading, Finished
}

}  // namespace
}  // namespace tervane
