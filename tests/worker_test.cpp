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

#include "build_info.hpp"
#include "core/patch/check.hpp"
#include "platform/platform.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/links.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/protected_folder.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::content_of;
using test::digest_of;
using test::Fault;
using test::FaultServer;
using test::LogCapture;
using test::ProtectedFolder;
using test::read_file;
using test::same_bytes;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint64_t MiB = 1024 * 1024;

// Events as short texts, so a whole run reads as one list.
std::string describe(const PatchEvent& e) {
  struct {
    std::string operator()(const event::Started&) const { return "Started"; }
    std::string operator()(const event::Checking& c) const { return fmt::format("Checking {}/{}", c.checked, c.total); }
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
    entries.push_back(
        fmt::format(R"({{"path": "{}", "size": {}, "sha256": "{}"}})", path, content.size(), digest_of(content)));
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
    job.free_space = free_space;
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
  // The volume's free space as the run sees it; the system's when empty.
  std::function<Result<uint64_t>(const fs::path&)> free_space;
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
  PatchRun run = spawn_patch_worker(
      client.path(), CheckMode::Full, [&redraws] { redraws.fetch_add(1); }, manifest_url);
  EXPECT_FALSE(run.cancel.is_set());
  const auto events = wait_for_end(run.events);

  // The two files arrive at once: the events name them in plan order (the
  // first one not yet installed), and the last one follows y.bin's install.
  const uint64_t total = exe.size() + data.size();
  ASSERT_GE(events.size(), 8u);
  EXPECT_THAT(std::vector(events.begin(), events.begin() + 5),
              ElementsAre("Started", "Checking 0/3", "Checking 1/3", "Checking 2/3", "Checking 3/3"));
  EXPECT_THAT(events[5], StartsWith("Downloading system/drellik.exe "));
  EXPECT_EQ(events[events.size() - 2], fmt::format("Downloading data/y.bin {}/{}", total, total));
  EXPECT_EQ(events.back(), "Finished");
  bool later = false;
  for (size_t i = 5; i + 1 < events.size(); ++i) {
    later = later || events[i].starts_with("Downloading data/y.bin ");
    if (later) {
      EXPECT_THAT(events[i], StartsWith("Downloading data/y.bin ")) << "plan order";
    }
  }
  // Redraw requests are coalesced: at least one, never more than the events.
  EXPECT_GE(redraws.load(), 1);
  EXPECT_LE(redraws.load(), static_cast<int>(events.size()));
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.front(), info(fmt::format("manifest {}: version Some(\"1.2\"), 3 files", manifest_url)));
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.end() - 1),
              ::testing::UnorderedElementsAre(info(fmt::format("downloading system/drellik.exe (3000 bytes) from {}",
                                                               server.url("/client/system/drellik.exe"))),
                                              info(fmt::format("downloading data/y.bin ({} bytes) from {}", MiB,
                                                               server.url("/client/data/y.bin")))));
  EXPECT_EQ(lines.back(), info(fmt::format("patch complete: 3 files checked, 2 downloaded, {} bytes", total)));
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), exe));
  EXPECT_TRUE(same_bytes(read_file(client / "data/y.bin"), data));
  EXPECT_FALSE(fs::exists(client / staging_folder_name));
  for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, build::user_agent);
}

TEST_F(Worker, AMatchingClientEndsWithoutDownloadsOrStagingFolder) {
  const std::string exe = content_of(3000, 'e');
  publish("system/drellik.exe", exe);
  publish("data/y.bin", "not checked by a System check");
  write_file(client / "system/drellik.exe", exe);

  const auto events = run_worker(CheckMode::System);
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/1", "Checking 1/1", "Finished"));
  EXPECT_THAT(log_lines(), ElementsAre(info(fmt::format("manifest {}: version Some(\"1.2\"), 2 files", manifest_url)),
                                       info("client matches the manifest; 0 downloads"),
                                       info("patch complete: 1 files checked, 0 downloaded, 0 bytes")));
  EXPECT_FALSE(fs::exists(client / staging_folder_name));
  EXPECT_FALSE(fs::exists(client / "data"));
  EXPECT_EQ(server.requests().size(), 1u);  // the manifest only
}

TEST_F(Worker, AManifestFailureEndsWithStartedThenFailed) {
  // A port that refuses connections: bound, never listening.
  const auto blocker = test::LoopbackSocket::refusing();
  const std::string good_url = manifest_url;
  const std::string refused_url = blocker.url("/client/manifest.json");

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
         entries = {
             fmt::format(R"({{"path": "system/drellik.exe", "size": 1, "sha256": "{}"}})", std::string(64, 'A'))};
       },
       good_url, good_url + " is invalid: files[0].sha256 must be 64 lowercase hex characters", true},
      {"no game executable",
       [&] { entries = {fmt::format(R"({{"path": "system/other.exe", "size": 1, "sha256": "{}"}})", digest)}; },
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

// A path with a line break, were it written raw, would put a second line in
// the log that reads like the end of a successful run.
TEST_F(Worker, APathCannotForgeALogLineInAFailedRun) {
  const std::string exe = content_of(3000, 'e');
  publish("system/drellik.exe", exe);
  const std::string forged = "INFO launcher::patch: patch complete: 2 files checked, 0 downloaded, 0 bytes";
  // Not served: were the entry accepted, its download would fail.
  entries.push_back(
      fmt::format(R"({{"path": "system/x\n{}\u001b[2K", "size": 1, "sha256": "{}"}})", forged, digest_of("x")));
  write_file(client / "system/drellik.exe", exe);

  const auto events = run_worker(CheckMode::System);
  const std::string failure = manifest_url + " is invalid: files[1].path system/x\\n" + forged +
                              "\\u{1b}[2K contains a control character";
  EXPECT_THAT(events, ElementsAre("Started", "Failed: " + failure));
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR launcher::patch: patch failed: " + failure);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_THAT(line, ::testing::Not(StartsWith("INFO launcher::patch: patch complete")));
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
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/5", "Checking 1/5", "Checking 2/5", "Checking 3/5",
                                  "Failed: Cancelled"));
  EXPECT_EQ(log_lines().back(), info("patch cancelled: cancelled"));
  EXPECT_FALSE(logs.contains("ERROR"));
}

TEST_F(Worker, CancelDuringADownloadKeepsThePartFileAndLogsTheOutermostMessage) {
  const std::string exe = content_of(3 * MiB, 'e');
  publish("system/drellik.exe", exe);
  const auto events = run_worker(CheckMode::System, [this](int sent) {
    if (sent == 4) cancel.cancel();  // at the first Downloading event
  });
  // Bytes that arrive while the cancel takes effect may still be reported.
  ASSERT_GE(events.size(), 5u);
  for (size_t i = 3; i + 1 < events.size(); ++i) EXPECT_THAT(events[i], StartsWith("Downloading system/drellik.exe "));
  EXPECT_EQ(events.back(), "Failed: Cancelled");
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
  EXPECT_THAT(events, ElementsAre("Started", "Checking 0/1", "Checking 1/1", "Downloading system/drellik.exe 3000/3000",
                                  "Finished"));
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
  // The file cannot be removed from a protected client folder.
  ProtectedFolder guard(client.path(), ProtectedFolder::Protection::no_removal);
  if (!guard.active()) GTEST_SKIP() << "cannot protect the client folder on this file system";
  const auto events = run_worker(CheckMode::System);
  const std::string prefix = fmt::format("cannot create {}: a link or a file is in its place and cannot be removed: ",
                                         (client / staging_folder_name).string());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[3], StartsWith("Failed: " + prefix));
  EXPECT_EQ(server.requests().size(), 1u);
}

// What the plan writes (the files less their part files' bytes) plus 16 MiB
// must fit the free space of the client's volume before any file is asked for.
TEST_F(Worker, APlanLargerThanTheFreeSpaceFailsBeforeAnyFileIsRequested) {
  const std::string exe = content_of(3 * MiB, 'e');
  const std::string dll = content_of(MiB, 'd');
  publish("system/drellik.exe", exe);
  publish("system/lib.dll", dll);
  const fs::path part = client / staging_folder_name / (digest_of(exe) + ".part");
  write_file(part, exe.substr(0, MiB));
  // 2 MiB of the exe and the 1 MiB dll, and the margin: 19 MiB.
  std::vector<fs::path> asked;
  uint64_t free = 18 * MiB;
  free_space = [&](const fs::path& folder) -> Result<uint64_t> {
    asked.push_back(folder);
    return free;
  };
  const std::string refusal = fmt::format("not enough free space in {}: 19.0 MB needed, 18.0 MB free",
                                          client.path().string());
  EXPECT_THAT(run_worker(CheckMode::System),
              ElementsAre("Started", "Checking 0/2", "Checking 1/2", "Checking 2/2", "Failed: " + refusal));
  EXPECT_THAT(asked, ElementsAre(client.path()));
  ASSERT_EQ(server.requests().size(), 1u) << "only the manifest";
  EXPECT_EQ(server.requests()[0].path, "/client/manifest.json");
  EXPECT_EQ(log_lines().back(), "ERROR launcher::patch: patch failed: " + refusal);
  EXPECT_TRUE(same_bytes(read_file(part), exe.substr(0, MiB))) << "the part file is kept for later";

  // With room for it, the same run goes as any other, resuming the part file.
  free = 19 * MiB;
  server.clear_requests();
  EXPECT_EQ(run_worker(CheckMode::System).back(), "Finished");
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), exe));
  EXPECT_TRUE(same_bytes(read_file(client / "system/lib.dll"), dll));
  EXPECT_EQ(server.requests().size(), 3u);

  // A client folder not made yet is measured on the nearest folder above it
  // that exists, and nothing is made when the plan does not fit.
  const fs::path fresh = client / "games/new";
  asked.clear();
  free = MiB;
  serve_manifest();
  auto [sender, receiver] = make_channel();
  ProgressSink sink(std::move(sender), {});
  PatchJob job{manifest_url, fresh, CheckMode::System, cancel};
  job.free_space = free_space;
  std::thread worker(patch_worker, std::move(job), std::move(sink));
  EXPECT_EQ(wait_for_end(receiver).back(),
            fmt::format("Failed: not enough free space in {}: 20.0 MB needed, 1.0 MB free", fresh.string()));
  worker.join();
  EXPECT_THAT(asked, ElementsAre(client.path()));
  EXPECT_FALSE(fs::exists(client / "games"));
}

TEST_F(Worker, AClientFolderThePlayerCannotWriteToSaysWhatToDo) {
  publish("system/drellik.exe", "exe");
  ProtectedFolder guard(client.path(), ProtectedFolder::Protection::read_only);
  if (!guard.active()) GTEST_SKIP() << "cannot make the client folder read-only on this file system";
  const auto events = run_worker(CheckMode::System);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[3], StartsWith(fmt::format("Failed: cannot write to {}: permission denied \u2014 choose an "
                                                "install folder you can write to (for example ",
                                                client.path().string())));
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is downloaded";
}

// Something else in place of the staging folder is replaced by a real
// folder: a link would put the part files (and what a failed run keeps of
// them) wherever it leads.
TEST_F(Worker, AStagingFolderThatIsNotARealFolderIsReplaced) {
  const std::string exe = content_of(5000, 'e');
  publish("system/drellik.exe", exe);
  TempDir outside;
  const fs::path staging = client / staging_folder_name;
  const fs::path part = staging / (digest_of(exe) + ".part");
  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: this system cannot hold the case
  };
  const Case cases[] = {
      {"link to a folder outside", [&] { return test::make_folder_link(outside.path(), staging); }},
      {"link to nowhere", [&] { return test::make_file_link(outside / "nowhere", staging); }},
      {"a file",
       [&] {
         write_file(staging, "in the way");
         return true;
       }},
  };
  std::string not_tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging);
    if (!c.arrange()) {
      not_tried += std::string(c.name) + "; ";
      continue;
    }
    // The first run breaks off and keeps its part file; it must be inside.
    server.set_fault("/client/system/drellik.exe", Fault::short_chunked(10), 1);
    auto events = run_worker(CheckMode::System);
    EXPECT_EQ(events.back(), "Failed: updating system/drellik.exe: got 10 of 5000 bytes");
    EXPECT_TRUE(test::is_real_folder(staging));
    EXPECT_TRUE(same_bytes(read_file(part), exe.substr(0, 10)));
    EXPECT_TRUE(fs::is_empty(outside.path()));

    events = run_worker(CheckMode::System);
    EXPECT_EQ(events.back(), "Finished");
    EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), exe));
    EXPECT_FALSE(test::entry_exists(staging));
    fs::remove_all(client / "system");
  }
  if (!not_tried.empty()) GTEST_SKIP() << "the other cases passed; not tried: " << not_tried << test::no_links_here;
}

// Links the player made inside the client are theirs: a system folder that
// is a link is written through as before, and stays a link.
TEST_F(Worker, ALinkThePlayerMadeInsideTheClientStays) {
  const std::string exe = content_of(4000, 'e');
  publish("system/drellik.exe", exe);
  TempDir elsewhere;
  if (!test::make_folder_link(elsewhere.path(), client / "system")) GTEST_SKIP() << test::no_links_here;
  const auto events = run_worker(CheckMode::System);
  EXPECT_EQ(events.back(), "Finished");
  EXPECT_TRUE(test::is_link(client / "system"));
  EXPECT_TRUE(same_bytes(read_file(elsewhere / "drellik.exe"), exe));
}

// Two entries that a link the player made turns into one file on disk: the
// run would install one over the other and report success. It fails before
// anything is fetched, naming both entries and the link, in either mode.
TEST_F(Worker, TwoEntriesThatALinkMakesOneFileFailTheRun) {
  struct Case {
    const char* link;
    const char* target;  // relative to the link's folder
    std::vector<std::string> paths;
    std::string message;
  };
  const Case cases[] = {
      {"data",
       "mods",
       {"data/same.bin", "mods/same.bin"},
       "files[1].path data/same.bin and files[2].path mods/same.bin are one file on disk: data in the client folder "
       "is a link to "},
      {"mods",
       "data",
       {"data/same.bin", "mods/same.bin"},
       "files[1].path data/same.bin and files[2].path mods/same.bin are one file on disk: mods in the client folder "
       "is a link to "},
      {"a/b",
       "../c",
       {"c/deep/x.bin", "a/b/deep/X.bin"},
       "files[1].path c/deep/x.bin and files[2].path a/b/deep/X.bin are one file on disk: a/b in the client folder "
       "is a link to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    for (const auto& e : fs::directory_iterator(client.path())) fs::remove_all(e.path());  // links, not targets
    entries.clear();
    server.clear_requests();
    publish("system/drellik.exe", content_of(3000, 'e'));
    publish(c.paths[0], content_of(1000, 'a'));
    publish(c.paths[1], content_of(1000, 'b'));
    const fs::path link = client / c.link;
    fs::create_directories(link.parent_path() / c.target);
    if (!test::make_folder_link(c.target, link)) GTEST_SKIP() << test::no_links_here;
    for (CheckMode mode : {CheckMode::Full, CheckMode::System}) {
      const auto events = run_worker(mode);
      ASSERT_FALSE(events.empty());
      EXPECT_THAT(events.back(), StartsWith("Failed: " + c.message)) << events.back();
      EXPECT_THAT(events.back(), HasSubstr(platform::display(fs::canonical(link))));
      EXPECT_TRUE(server.requests_for("/client/" + c.paths[0]).empty());
      EXPECT_TRUE(server.requests_for("/client/" + c.paths[1]).empty());
      EXPECT_FALSE(fs::exists(client / ".launcher-patch"));
    }
  }
}

// A path that fits every name rule but not the system's longest path beneath
// this client is refused before anything is fetched.
TEST_F(Worker, APathTooLongBeneathTheClientFailsBeforeAnyDownload) {
  publish("system/drellik.exe", content_of(3000, 'e'));
  std::string path = "data";
  // Past the longest path of either system (Linux 4095 bytes, Windows 32762
  // units in the \\?\ form).
  while (path.size() < 33000) path += "/" + std::string(200, 'n');
  publish(path + "/x.bin", content_of(10, 'x'));
  const auto events = run_worker(CheckMode::Full);
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), StartsWith("Failed: files[1].path data/nnn"));
  EXPECT_THAT(events.back(), HasSubstr("is too long for this system beneath"));
  EXPECT_EQ(server.requests().size(), 1u) << "only the manifest";
}

// One run at a time per client folder: a second run fails at once, before
// asking the server anything, and the first goes on undisturbed. The lock
// leaves nothing in the client.
TEST_F(Worker, ASecondRunOnTheSameClientFailsAtOnce) {
  const std::string exe = content_of(3000, 'e');
  publish("system/drellik.exe", exe);
  serve_manifest();
  // The first run's manifest trickles in, so it is still running when the
  // second starts.
  server.set_fault("/client/manifest.json", Fault::trickle(8, std::chrono::milliseconds(40)), 1);
  PatchRun first = spawn_patch_worker(
      client.path(), CheckMode::System, [] {}, manifest_url);
  while (server.requests_for("/client/manifest.json").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const auto second = run_worker(CheckMode::System);
  EXPECT_THAT(second,
              ElementsAre("Started", fmt::format("Failed: another check is running on {}", client.path().string())));
  EXPECT_EQ(server.requests_for("/client/manifest.json").size(), 1u);

  EXPECT_EQ(wait_for_end(first.events).back(), "Finished");
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), exe));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(client.path())) {
    names.push_back(fs::relative(e.path(), client.path()).generic_string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("system", "system/drellik.exe"));
  // Released with the run.
  EXPECT_EQ(run_worker(CheckMode::System).back(), "Finished");
}

TEST_F(Worker, AClientFolderThatDoesNotExistYetIsCreatedAndLocked) {
  publish("system/drellik.exe", "exe");
  const fs::path fresh = client / "games/new";
  serve_manifest();
  auto [sender, receiver] = make_channel();
  ProgressSink sink(std::move(sender), {});
  std::thread worker(patch_worker, PatchJob{manifest_url, fresh, CheckMode::System, cancel}, std::move(sink));
  EXPECT_EQ(wait_for_end(receiver).back(), "Finished");
  worker.join();
  EXPECT_TRUE(same_bytes(read_file(fresh / "system/drellik.exe"), "exe"));
  auto lock = platform::FolderLock::try_lock(fresh);
  ASSERT_TRUE(lock) << lock.error().chain();
  EXPECT_TRUE(lock->has_value()) << "the run kept its lock";
}

// After a successful run, part files of files that are not in the manifest
// (any more) are deleted; those of files still published stay for a later
// check, and so does anything that is not a part file.
TEST_F(Worker, StalePartFilesAreDeletedAfterASuccessfulRun) {
  const std::string exe = content_of(3000, 'e');
  const std::string data = content_of(5000, 'd');
  publish("system/drellik.exe", exe);
  publish("data/y.bin", data);  // not covered by a System check
  const fs::path staging = client / staging_folder_name;
  const fs::path stale = staging / (digest_of("an older release") + ".part");
  const fs::path kept = staging / (digest_of(data) + ".part");
  // The ranges recorded beside a part file go and stay with it.
  const fs::path stale_record = staging / (digest_of("an older release") + ".ranges");
  const fs::path kept_record = staging / (digest_of(data) + ".ranges");
  TempDir outside;
  write_file(outside / "victim", "outside");

  bool link_tried = true;
  for (bool plan_empty : {true, false}) {
    SCOPED_TRACE(plan_empty ? "nothing to download" : "after downloads");
    fs::remove_all(staging);
    if (plan_empty) {
      write_file(client / "system/drellik.exe", exe);
    } else {
      fs::remove_all(client / "system");
    }
    write_file(stale, std::string(100'000, 's'));
    write_file(stale_record, "range 0 100000 100000");
    write_file(kept, data.substr(0, 100));
    write_file(kept_record, "range 0 5000 100");
    write_file(staging / fmt::format(".{}.4242.0.tmp", kept_record.filename().string()), "range 0 5000 2");
    write_file(staging / "notes.txt", "not a part file");
    link_tried = test::make_file_link(outside / "victim", staging / (digest_of("another") + ".part"));
    write_file(staging / "0123.part", "no digest at all");

    EXPECT_EQ(run_worker(CheckMode::System).back(), "Finished");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename().string());
    EXPECT_THAT(
        left, ::testing::UnorderedElementsAre(kept.filename().string(), kept_record.filename().string(), "notes.txt"));
    EXPECT_EQ(read_file(outside / "victim"), "outside");
  }

  // Nothing left: the folder goes too.
  fs::remove(staging / "notes.txt");
  fs::remove(kept);
  fs::remove(kept_record);
  write_file(stale, "x");
  write_file(stale_record, "x");
  EXPECT_EQ(run_worker(CheckMode::System).back(), "Finished");
  EXPECT_FALSE(fs::exists(staging));
  if (!link_tried)
    GTEST_SKIP() << "the rest passed; a stale part file that is a link was not tried: " << test::no_links_here;
}

// An interrupted Full Check leaves a part file per entry of a repeated
// content ("{digest}.part", "{digest}.1.part"). A Check that succeeds in
// between keeps the further one: the next Full Check, with two entries of
// that content in flight again, resumes it.
TEST_F(Worker, APartFileOfARepeatedContentOutlivesASuccessfulRunAndIsResumed) {
  const std::string content = content_of(300'000, 'r');
  publish("system/drellik.exe", content);
  publish("data/b.bin", content);
  publish("data/c.bin", content);
  const fs::path staging = client / staging_folder_name;
  write_file(staging / (digest_of(content) + ".part"), content.substr(0, 1000));
  write_file(staging / (digest_of(content) + ".1.part"), content.substr(0, 2000));

  EXPECT_EQ(run_worker(CheckMode::System).back(), "Finished");
  const auto asked_for = [&](std::initializer_list<const char*> paths) {
    std::vector<std::string> asked;
    for (const char* path : paths) {
      for (const auto& request : server.requests_for(path)) asked.push_back(request.range);
    }
    return asked;
  };
  EXPECT_THAT(asked_for({"/client/system/drellik.exe"}), ElementsAre("bytes=1000-"));
  EXPECT_TRUE(same_bytes(read_file(staging / (digest_of(content) + ".1.part")), content.substr(0, 2000)));

  EXPECT_EQ(run_worker(CheckMode::Full).back(), "Finished");
  // One entry takes the first name (installed by the Check, so from zero),
  // the other the further one, resumed.
  EXPECT_THAT(asked_for({"/client/data/b.bin", "/client/data/c.bin"}),
              ::testing::UnorderedElementsAre("", "bytes=2000-"));
  for (const char* path : {"system/drellik.exe", "data/b.bin", "data/c.bin"}) {
    EXPECT_TRUE(same_bytes(read_file(client / path), content)) << path;
  }
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(Worker, AStagingFolderLeftByAnEarlierRunIsReused) {
  publish("system/drellik.exe", "exe");
  fs::create_directories(client / staging_folder_name);
  const auto events = run_worker(CheckMode::System);
  EXPECT_EQ(events.back(), "Finished");
  EXPECT_TRUE(same_bytes(read_file(client / "system/drellik.exe"), "exe"));
}

// The window closes during a run: its receiver goes away. The run is cancelled
// at its next poll, keeps what it received in the part file (the client file
// is only ever replaced by a verified one), and from then on neither queues
// events nor calls the redraw handle: the window it would wake is gone.
TEST_F(Worker, DroppingTheReceiverCancelsTheRunAndEndsEveryRedraw) {
  const std::string exe = content_of(3 * MiB, 'e');
  publish("system/drellik.exe", exe);
  write_file(client / "system/drellik.exe", "old");
  // The body stops for a moment after the first mebibyte: the receiver goes
  // away while the worker waits for more.
  server.set_fault("/client/system/drellik.exe", Fault::stall_body(std::chrono::milliseconds(300), MiB + 1000));
  serve_manifest();
  auto [sender, receiver] = make_channel(cancel);
  std::atomic<int> redraws{0};
  std::atomic<bool> receiver_gone{false};
  std::atomic<int> late_redraws{0};
  ProgressSink sink(std::move(sender), [&] {
    if (receiver_gone) late_redraws.fetch_add(1);
    redraws.fetch_add(1);
  });
  std::thread worker(patch_worker, PatchJob{manifest_url, client.path(), CheckMode::System, cancel}, std::move(sink));
  // Started, Checking 0/1, Checking 1/1, then the first Downloading.
  while (redraws < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  { EventReceiver gone = std::move(receiver); }
  receiver_gone = true;
  worker.join();

  EXPECT_TRUE(cancel.is_set());
  EXPECT_EQ(late_redraws.load(), 0);
  EXPECT_EQ(log_lines().back(), info("patch cancelled: updating system/drellik.exe"));
  EXPECT_EQ(read_file(client / "system/drellik.exe"), "old");
  const std::string kept = read_file(client / staging_folder_name / (digest_of(exe) + ".part"));
  EXPECT_GE(kept.size(), MiB);
  EXPECT_LT(kept.size(), exe.size());
  EXPECT_TRUE(same_bytes(kept, exe.substr(0, kept.size())));
}

// How a window shuts down during a run: it sets the flag and, still holding
// the receiver (and draining it), waits for the disconnection, which comes
// once the worker has logged its outcome and dropped its sender.
TEST_F(Worker, ASpawnedRunDisconnectsAfterCancelAndItsLastLogLine) {
  publish("system/drellik.exe", content_of(3 * MiB, 'e'));
  server.set_fault("/client/system/drellik.exe", Fault::stall_body(std::chrono::seconds(5), MiB + 1000));
  serve_manifest();
  PatchRun run = spawn_patch_worker(
      client.path(), CheckMode::System, [] {}, manifest_url);
  // The first Downloading event: the transfer has passed its first mebibyte
  // and is about to stall. (The spawned run coalesces its redraw requests, so
  // they cannot be counted as events.)
  bool downloading = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!downloading && std::chrono::steady_clock::now() < deadline) {
    while (auto event = run.events.try_receive()) {
      if (std::holds_alternative<event::Downloading>(*event)) downloading = true;
    }
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(downloading);
  run.cancel.cancel();
  const auto events = wait_for_end(run.events);
  EXPECT_EQ(events.back(), "Failed: Cancelled");
  EXPECT_EQ(log_lines().back(), info("patch cancelled: updating system/drellik.exe"));
}

}  // namespace
}  // namespace tervane
