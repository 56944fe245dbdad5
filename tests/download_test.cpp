#include "core/patch/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/patch/block_index.hpp"
#include "core/patch/manifest_paths.hpp"
#include "core/patch/staging.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"
#include "support/canned_server.hpp"
#include "support/content.hpp"
#include "support/download_fixture.hpp"
#include "support/fault_server.hpp"
#include "support/links.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::CannedServer;
using test::content_of;
using test::digest_of;
using test::Download;
using test::Fault;
using test::FaultServer;
using test::in_plan_order;
using test::LogCapture;
using test::MiB;
using test::Progress;
using test::read_file;
using test::same_bytes;
using test::TempDir;
using test::throttled;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST_F(Download, FetchesVerifiesAndInstallsEachFileInPlanOrder) {
  transfers = 1;  // the log lines in plan order
  const std::string exe = content_of(2 * MiB + MiB / 2, 1);
  const std::string data = content_of(1000, 2);
  add("system/drellik.exe", exe);
  add("data/deep/new.bin", data);
  write_file(dest("system/drellik.exe"), "an older release");

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->checked, 42u);
  EXPECT_EQ(summary->downloaded, 2u);
  EXPECT_EQ(summary->bytes, exe.size() + data.size());

  EXPECT_TRUE(same_bytes(read_file(dest("system/drellik.exe")), exe));
  EXPECT_TRUE(same_bytes(read_file(dest("data/deep/new.bin")), data));
  EXPECT_FALSE(fs::exists(staging()));  // emptied, so removed
  EXPECT_THAT(ranges("system/drellik.exe"), ElementsAre(""));
  EXPECT_THAT(logs.lines(), ElementsAre(fmt::format("INFO launcher::patch: downloading system/drellik.exe "
                                                    "(2621440 bytes) from {}",
                                                    server.url("/client/system/drellik.exe")),
                                        fmt::format("INFO launcher::patch: downloading data/deep/new.bin "
                                                    "(1000 bytes) from {}",
                                                    server.url("/client/data/deep/new.bin"))));

  // One event per full mebibyte received, one after each install. The
  // second file may have arrived before the first one's install event.
  const uint64_t total = exe.size() + data.size();
  EXPECT_TRUE(in_plan_order(events, manifest));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), (Progress{"data/deep/new.bin", total, total}));
  events.pop_back();
  EXPECT_EQ(events.back().path, "system/drellik.exe");
  EXPECT_GE(events.back().done, exe.size());
  events.back().done = exe.size();
  EXPECT_TRUE(throttled(events, 0, exe.size()));
}

TEST_F(Download, ExactlyOneMebibyteGivesOneEventForTheDataAndOneForTheInstall) {
  const std::string content = content_of(MiB, 3);
  add("system/one.bin", content);
  ASSERT_TRUE(run());
  EXPECT_THAT(events, ElementsAre(Progress{"system/one.bin", MiB, MiB}, Progress{"system/one.bin", MiB, MiB}));
}

// Whatever is planted at a part file's or its ranges record's path (a folder
// with content, a link to a folder or a file elsewhere, a FIFO) is removed,
// never followed, and the file arrives.
TEST_F(Download, WhatIsPlantedAtAStagingPathIsRemovedNeverFollowed) {
  const std::string content = content_of(300'000, 5);
  add("data/a.bin", content);
  TempDir outside;
  write_file(outside / "keep.txt", "elsewhere");
  const fs::path part = part_of(content);
  const fs::path record = staging::ranges_record_path(part);
  const auto folder = [](const fs::path& at) {
    fs::create_directories(at / "sub");
    write_file(at / "sub" / "x", "planted");
    return true;
  };
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;
    fs::path at;
  };
  const Case cases[] = {
      {"a folder with content at the part file's path", folder, part},
      {"a folder with content at the record's path", folder, record},
      {"a link to a folder at the part file's path",
       [&](const fs::path& at) { return test::make_folder_link(outside.path(), at); }, part},
      {"a link to a file at the record's path",
       [&](const fs::path& at) { return test::make_file_link(outside / "keep.txt", at); }, record},
      {"a FIFO at the record's path", [](const fs::path& at) { return test::make_fifo(at); }, record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    fs::remove(dest("data/a.bin"));
    fs::create_directories(staging());
    if (!c.plant(c.at)) {
      GTEST_LOG_(INFO) << "skipped: " << test::no_links_here;
      continue;
    }
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("data/a.bin")), content));
    EXPECT_EQ(read_file(outside / "keep.txt"), "elsewhere");
  }
}

TEST_F(Download, AnEmptyFileIsRequestedWithoutRangeAndVerified) {
  add("system/empty.cfg", "");
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 1u);
  EXPECT_TRUE(fs::is_regular_file(dest("system/empty.cfg")));
  EXPECT_EQ(fs::file_size(dest("system/empty.cfg")), 0u);
  EXPECT_THAT(ranges("system/empty.cfg"), ElementsAre(""));
  EXPECT_THAT(events, ElementsAre(Progress{"system/empty.cfg", 0, 0}));
}

// Entries that share a digest arrive at once, each into a part file of its
// own, and are installed together with the other small files.
TEST_F(Download, EntriesWithOneDigestAreEachDownloaded) {
  const std::string content = content_of(4096, 12);
  const std::string other = content_of(5000, 13);
  add("system/a.bin", content);
  for (int i = 0; i < 30; ++i) add(fmt::format("data/copy{}.bin", i), content);
  add("data/other.bin", other);
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 32u);
  for (const ManifestFile& f : manifest.files) {
    EXPECT_TRUE(same_bytes(read_file(dest(f.path())), f.path() == "data/other.bin" ? other : content)) << f.path();
    EXPECT_THAT(ranges(f.path()), ElementsAre("")) << f.path();
  }
  EXPECT_TRUE(in_plan_order(events, manifest));
  EXPECT_FALSE(fs::exists(staging()));
}

// A part file of a further entry of one digest ("{digest}.{n}.part") holds a
// prefix of the same content: whichever entry takes that name next resumes it.
TEST_F(Download, APartFileOfAFurtherEntryWithTheDigestIsResumed) {
  const std::string content = content_of(3 * MiB, 14);
  add("system/a.bin", content);
  add("data/b.bin", content);
  server.set_fault("/client/system/a.bin", Fault::stall_body(std::chrono::seconds(2), MiB / 2));
  write_file(staging() / (digest_of(content) + ".1.part"), content.substr(0, MiB));
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_TRUE(same_bytes(read_file(dest("data/b.bin")), content));
  EXPECT_THAT(ranges("data/b.bin"), ElementsAre("bytes=1048576-"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(Download, AnUnderivableUrlIsReportedWithoutTheUpdatingContext) {
  job.manifest_url = "manifest.json";
  add("system/a.bin", "a");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "cannot derive a download base from manifest.json");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(Download, RequestFailuresAreWrappedInUpdatingAndStopThePlan) {
  transfers = 1;  // later files are not attempted: none has started yet
  // A port that refuses connections: bound, never listening.
  const auto blocker = test::LoopbackSocket::refusing();
  const std::string refused = blocker.url("/a.bin");

  add("system/a.bin", "a");
  add("system/b.bin", "b");
  struct Case {
    std::function<void()> arrange;
    std::string prefix;
  };
  const Case cases[] = {
      {[&] { server.set_fault("/client/system/a.bin", Fault::status(404)); },
       fmt::format("updating system/a.bin: bad status from {}: ", server.url("/client/system/a.bin"))},
      {[&] { manifest.files.set_url(0, refused); }, fmt::format("updating system/a.bin: requesting {}: ", refused)},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(), StartsWith(c.prefix));
    EXPECT_FALSE(fs::exists(dest("system/a.bin")));
    EXPECT_TRUE(fs::is_directory(staging()));
  }
  EXPECT_THAT(ranges("system/b.bin"), IsEmpty());  // later items are not attempted
}

TEST_F(Download, CancellingDuringATransferKeepsEveryByteReceived) {
  const std::string content = content_of(4 * MiB, 14);
  add("system/a.bin", content);
  write_file(dest("system/a.bin"), "old");
  on_redraw = [this] { job.cancel.cancel(); };  // at the first progress event
  auto failed = run();
  ASSERT_FALSE(failed);
  // Seen between two reads, or by the read that was waiting.
  EXPECT_THAT(failed.error().chain(), ::testing::AnyOf("updating system/a.bin: cancelled",
                                                       "updating system/a.bin: connection dropped: cancelled"));
  ASSERT_GE(events.size(), 1u);
  const std::string kept = read_file(part_of(content));
  EXPECT_GE(kept.size(), events.back().done);
  EXPECT_LT(kept.size(), content.size());
  EXPECT_TRUE(same_bytes(kept, content.substr(0, kept.size())));
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
}

// Large files arrive at once and are installed (synced, renamed) while others
// arrive; the events still name the files in plan order, and a failed
// install ends the run with that file's error: no event names a later file
// and no later file is put in place.
TEST_F(Download, LargeFilesInstalledWhileOthersArriveKeepTheOrderOfEvents) {
  const std::string a = content_of(2 * MiB + 100, 31), b = content_of(3 * MiB, 32), c = content_of(2 * MiB + 7, 33);
  add("system/a.bin", a);
  add("system/b.bin", b);
  add("system/c.bin", c);
  const uint64_t total = a.size() + b.size() + c.size();
  const auto paths = [&] {
    std::vector<std::string> order;
    for (const Progress& e : events) {
      if (order.empty() || order.back() != e.path) order.push_back(e.path);
    }
    return order;
  };
  // No mebibyte goes unreported: an event follows at the latest with the
  // read (at most 256 KiB) that completes it.
  const auto every_mebibyte = [&] {
    uint64_t last = 0;
    for (const Progress& e : events) {
      EXPECT_LT(e.done - last, MiB + 256 * 1024) << "after " << last;
      last = e.done;
    }
  };

  fs::create_directories(dest("system/a.bin/inside"));  // a folder in the way
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              StartsWith(fmt::format("updating system/a.bin: cannot replace {}: ", dest("system/a.bin").string())));
  EXPECT_TRUE(same_bytes(read_file(part_of(a)), a));
  EXPECT_FALSE(fs::exists(dest("system/b.bin")));
  EXPECT_FALSE(fs::exists(dest("system/c.bin")));
  EXPECT_TRUE(in_plan_order(events, manifest));
  EXPECT_THAT(paths(), ElementsAre("system/a.bin"));  // a is never installed: nothing names a later file
  every_mebibyte();

  // Later files may have arrived meanwhile; start over from nothing.
  fs::remove_all(dest("system/a.bin"));
  fs::remove_all(staging());
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 3u);
  EXPECT_EQ(summary->bytes, total);
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), a));
  EXPECT_TRUE(same_bytes(read_file(dest("system/b.bin")), b));
  EXPECT_TRUE(same_bytes(read_file(dest("system/c.bin")), c));
  EXPECT_TRUE(in_plan_order(events, manifest));
  // Each file is named at least by the event after its install.
  EXPECT_THAT(paths(), ElementsAre("system/a.bin", "system/b.bin", "system/c.bin"));
  EXPECT_EQ(events.back(), (Progress{"system/c.bin", total, total}));
  every_mebibyte();
}

TEST_F(Download, StrayFilesKeepTheStagingFolder) {
  add("system/a.bin", "a");
  write_file(staging() / "0123.part", "left by an older release");
  ASSERT_TRUE(run());
  EXPECT_TRUE(same_bytes(read_file(staging() / "0123.part"), "left by an older release"));
}

TEST_F(Download, CancellingDuringAStalledBodyEndsPromptlyAndKeepsWhatArrived) {
  // The run's 30 s read limit: only the cancel flag can end this wait early.
  const std::string content = content_of(50'000, 15);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::stall_body(std::chrono::seconds(60), 20'000));
  const auto [failed, elapsed] = run_cancelled_after(std::chrono::milliseconds(500));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "updating system/a.bin: connection dropped: cancelled");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(same_bytes(read_file(part_of(content)), content.substr(0, 20'000)));
}

// Many files in flight at once, each on a connection of its own: all are
// installed, the events name them in plan order, and no more connections are
// open at once than transfers may run.
TEST_F(Download, ManyFilesArriveAtOnceAndAreInstalledInPlanOrder) {
  transfers = 6;
  for (int i = 0; i < 40; ++i) {
    const uint64_t size = i % 10 == 3 ? 2 * MiB + static_cast<uint64_t>(i) : 1000 + 97 * static_cast<uint64_t>(i);
    add(fmt::format("data/f{:02}.bin", i), content_of(size, 40 + i));
  }
  // The first file is slow: the others go on meanwhile.
  server.set_fault("/client/data/f00.bin", Fault::stall_body(std::chrono::milliseconds(300), 100));
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 40u);
  for (const ManifestFile& f : manifest.files) {
    EXPECT_EQ(digest_of(read_file(dest(f.path()))), f.sha256()) << f.path();
  }
  EXPECT_TRUE(in_plan_order(events, manifest));
  // Every file is named, at least by the event after its install.
  std::vector<std::string> named;
  for (const Progress& e : events) {
    if (named.empty() || named.back() != e.path) named.push_back(e.path);
  }
  EXPECT_EQ(named.size(), 40u);
  EXPECT_EQ(events.back().done, events.back().total);
  EXPECT_GT(most_in_flight, 1u);
  EXPECT_LE(most_in_flight, transfers);
  EXPECT_FALSE(fs::exists(staging()));
}

// One transfer fails while others are in flight: the run ends with that
// failure once the others have stopped, soon, not when they would have
// ended; what they received stays in their part files, which the next run
// resumes.
TEST_F(Download, OneFailureWhileOthersAreInFlightEndsTheRunAndKeepsTheirBytes) {
  const std::string a = content_of(3 * MiB, 50), b = content_of(3 * MiB, 51), c = content_of(200'000, 52);
  add("system/a.bin", a);
  add("system/b.bin", b);
  const ManifestFile bad = add("system/c.bin", c);
  // a and b would take seconds; c arrives within a fraction of one, wrong.
  const std::string impostor = content_of(c.size(), 53);
  server.serve("/client/system/c.bin", impostor);
  for (const char* path : {"/client/system/a.bin", "/client/system/b.bin"}) {
    server.set_fault(path, Fault::trickle(64 * 1024, std::chrono::milliseconds(50)), 1);
  }
  server.set_fault("/client/system/c.bin", Fault::trickle(64 * 1024, std::chrono::milliseconds(50)), 1);
  write_file(dest("system/a.bin"), "old");

  const auto start = std::chrono::steady_clock::now();
  auto failed = run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), fmt::format("updating system/c.bin: sha256 mismatch: got {}, expected {}",
                                                digest_of(impostor), bad.sha256().hex()));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
  EXPECT_FALSE(fs::exists(dest("system/b.bin")));
  std::map<std::string, size_t> kept;
  for (const auto& [path, content] : {std::pair{"system/a.bin", &a}, std::pair{"system/b.bin", &b}}) {
    const std::string part = read_file(part_of(*content));
    EXPECT_GT(part.size(), 0u) << path;
    EXPECT_LT(part.size(), content->size()) << path;
    EXPECT_TRUE(same_bytes(part, content->substr(0, part.size()))) << path;
    kept[path] = part.size();
  }

  server.serve("/client/system/c.bin", c);
  server.clear_requests();
  auto next = run();
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), a));
  EXPECT_TRUE(same_bytes(read_file(dest("system/b.bin")), b));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre(fmt::format("bytes={}-", kept["system/a.bin"])));
  EXPECT_THAT(ranges("system/b.bin"), ElementsAre(fmt::format("bytes={}-", kept["system/b.bin"])));
}

// Cancel during many transfers stops them all within about a second, and
// each keeps what it received.
TEST_F(Download, CancellingDuringManyTransfersStopsThemAllAndKeepsWhatArrived) {
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(content_of(2 * MiB, 60 + i));
    add(fmt::format("data/f{}.bin", i), contents.back());
    server.set_fault(fmt::format("/client/data/f{}.bin", i), Fault::trickle(32 * 1024, std::chrono::milliseconds(50)));
  }
  const auto [failed, elapsed] = run_cancelled_after(std::chrono::milliseconds(400));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating data/f"));
  EXPECT_THAT(failed.error().chain(), ::testing::EndsWith("cancelled"));
  EXPECT_LT(elapsed, std::chrono::milliseconds(400) + std::chrono::seconds(2));
  EXPECT_GT(most_in_flight, 1u);
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_FALSE(fs::exists(dest(fmt::format("data/f{}.bin", i))));
    if (!fs::exists(part_of(contents[i]))) continue;  // not started
    const std::string part = read_file(part_of(contents[i]));
    EXPECT_TRUE(same_bytes(part, contents[i].substr(0, part.size()))) << i;
  }
  EXPECT_TRUE(in_plan_order(events, manifest));
}

// A server that takes one connection at a time (a further one is closed
// unanswered) still serves the whole plan: the refused files are fetched
// again, fewer at once. A host that answers nothing at all fails the run as
// before, with the first file's error.
TEST_F(Download, AServerThatRefusesASecondConnectionStillServesThePlan) {
  server.limit_connections(1);
  for (int i = 0; i < 12; ++i)
    add(fmt::format("data/f{:02}.bin", i), content_of(3000 + static_cast<uint64_t>(i), 70 + i));
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 12u);
  for (const ManifestFile& f : manifest.files) EXPECT_EQ(digest_of(read_file(dest(f.path()))), f.sha256()) << f.path();
  EXPECT_GT(server.refused_connections(), 0u);
  EXPECT_EQ(server.most_connections(), 1u);
  EXPECT_TRUE(logs.contains("fetching it again"));
  EXPECT_TRUE(in_plan_order(events, manifest));

  // Nothing answers: no retries beyond the first failures.
  const auto blocker = test::LoopbackSocket::refusing();
  for (size_t i = 0; i < manifest.files.size(); ++i)
    manifest.files.set_url(i, blocker.url(fmt::format("/{}", manifest.files[i].path())));
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating data/f"));
  EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr(": requesting " + blocker.url("/data/f")));
}

// On a slow link progress moves by time as well: a file whose transfer has
// started is named before any of its bytes came, and while a file trickles
// in, events name it a few times a second, each counting what has arrived.
TEST_F(Download, ProgressMovesOnASlowLink) {
  transfers = 1;  // nothing else arrives meanwhile: exact counts
  progress_interval = std::chrono::milliseconds(50);
  const std::string a = content_of(4000, 80), b = content_of(5000, 81), c = content_of(100'000, 82);
  add("system/a.bin", a);
  add("system/b.bin", b);
  add("system/c.bin", c);
  server.set_fault("/client/system/b.bin", Fault::stall_body(std::chrono::milliseconds(400), 0));
  server.set_fault("/client/system/c.bin", Fault::trickle(10'000, std::chrono::milliseconds(50)));
  const uint64_t total = a.size() + b.size() + c.size();
  const auto start = std::chrono::steady_clock::now();
  auto summary = run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(in_plan_order(events, manifest));
  EXPECT_THAT(events, ::testing::Contains(Progress{"system/b.bin", a.size(), total}));
  EXPECT_EQ(events.back(), (Progress{"system/c.bin", total, total}));
  std::set<uint64_t> arriving;  // what c's events counted before its install
  for (const Progress& e : events) {
    if (e.path == "system/c.bin" && e.done < total) arriving.insert(e.done);
  }
  EXPECT_GE(arriving.size(), 3u);
  // At most one event per interval, besides the one after each install.
  const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / progress_interval;
  EXPECT_LE(events.size(), static_cast<size_t>(intervals) + 4);
}

}  // namespace
}  // namespace tervane
