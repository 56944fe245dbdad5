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
#include "core/sha256.hpp"
#include "platform/platform.hpp"
#include "support/content.hpp"
#include "support/canned_server.hpp"
#include "support/fault_server.hpp"
#include "support/links.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::digest_of;
using test::content_of;
using test::CannedServer;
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

struct Progress {
  std::string path;
  uint64_t done;
  uint64_t total;
  bool operator==(const Progress&) const = default;
};
void PrintTo(const Progress& p, std::ostream* os) {
  *os << "{" << p.path << ", " << p.done << ", " << p.total << "}";
}

// The events of one file whose done count went from `start` to `end`: an
// event each time another full mebibyte has arrived since the last one (reads
// bring up to 1 MiB, so never 2 MiB or more), then one after the install.
::testing::AssertionResult throttled(const std::vector<Progress>& events, uint64_t start,
                                     uint64_t end) {
  if (events.empty() || events.back().done != end) {
    return ::testing::AssertionFailure() << "no install event with done = " << end;
  }
  uint64_t last = start;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const uint64_t step = events[i].done - last;
    if (events[i].done < last || step < MiB || step >= 2 * MiB) {
      return ::testing::AssertionFailure()
             << "event " << i << " at " << events[i].done << " after " << last;
    }
    last = events[i].done;
  }
  if (end - last >= MiB) {
    return ::testing::AssertionFailure() << "a mebibyte after " << last << " went unreported";
  }
  return ::testing::AssertionSuccess();
}

// The events of a phase over `manifest`, however many files arrived at once:
// they name the files in plan order, `done` never decreases and never passes
// the total, and every event carries the plan's total.
::testing::AssertionResult in_plan_order(const std::vector<Progress>& events, const Manifest& manifest) {
  uint64_t total = 0;
  for (const ManifestFile& f : manifest.files) total += f.size();
  size_t file = 0;
  uint64_t done = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Progress& e = events[i];
    while (file < manifest.files.size() && manifest.files[file].path() != e.path) ++file;
    if (file == manifest.files.size()) {
      return ::testing::AssertionFailure() << "event " << i << " names " << e.path << " out of plan order";
    }
    if (e.done < done || e.done > total || e.total != total) {
      return ::testing::AssertionFailure() << "event " << i << " has done " << e.done << " after " << done
                                           << ", total " << e.total << " of " << total;
    }
    done = e.done;
  }
  return ::testing::AssertionSuccess();
}

// The run's client, counting the requests in flight: from send() until the
// body's reader is gone.
class CountingClient final : public http::Client {
 public:
  explicit CountingClient(std::unique_ptr<http::Client> inner) : inner_(std::move(inner)) {}

  Result<http::Response> send(const http::Request& request) override {
    const size_t now = ++in_flight_;
    for (size_t most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
    }
    Result<http::Response> response = inner_->send(request);
    if (!response) {
      --in_flight_;
      return response;
    }
    response->reader = std::make_unique<Reader>(std::move(response->reader), in_flight_);
    return response;
  }
  const http::ClientSettings& settings() const override { return inner_->settings(); }
  size_t most() const { return most_.load(); }

 private:
  class Reader final : public http::BodyReader {
   public:
    Reader(std::unique_ptr<http::BodyReader> inner, std::atomic<size_t>& count) : inner_(std::move(inner)), count_(count) {}
    ~Reader() override { --count_; }
    Result<size_t> read(std::span<std::byte> buffer) override { return inner_->read(buffer); }

   private:
    std::unique_ptr<http::BodyReader> inner_;
    std::atomic<size_t>& count_;
  };

  std::unique_ptr<http::Client> inner_;
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> most_{0};
};

// A client folder, a file server for it, and one download phase over every
// entry of the manifest (each run plans all of them, as if none matched).
class Download : public ::testing::Test {
 protected:
  Download() { job.manifest_url = server.url("/client/manifest.json"); }

  ManifestFile add(std::string path, const std::string& content) {
    server.serve("/client/" + path, content);
    manifest.files.push_back(ManifestEntry{std::move(path), content.size(), digest_of(content), {}});
    return manifest.files.back();
  }

  fs::path staging() const { return client / staging_folder_name; }
  fs::path part_of(const std::string& content) const {
    return staging() / (digest_of(content) + ".part");
  }
  // With the system's separators, as the engine writes the path in messages.
  fs::path dest(std::string_view path) const { return (client / path).make_preferred(); }

  // A run whose cancel flag is raised `after` it started, and how long it
  // took in all.
  struct CancelledRun {
    Result<PatchSummary> outcome;
    std::chrono::steady_clock::duration elapsed;
  };
  CancelledRun run_cancelled_after(std::chrono::milliseconds after) {
    std::thread canceller([this, after] {
      std::this_thread::sleep_for(after);
      job.cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    return {std::move(outcome), elapsed};
  }

  Result<PatchSummary> run() {
    std::vector<DownloadItem> plan;
    uint64_t total = 0;
    for (const ManifestFile& f : manifest.files) {
      plan.push_back(DownloadItem{f, *resolve_destination(client.path(), f.path())});
      total += f.size();
    }
    fs::create_directories(staging());
    auto made = http::make_client(settings);
    if (!made) return fail(made.error().wrap("test client"));
    CountingClient client_of_run(std::move(*made));
    events.clear();
    auto channel = make_channel();
    ProgressSink sink(std::move(channel.sender), [this] {
      if (on_redraw) on_redraw();
    });
    receiver = std::move(channel.receiver);
    const DownloadPhase phase{plan, staging(), total,          42,        manifest,
                              job,  transfers, progress_interval, ranged_from, max_ranges};
    Result<PatchSummary> result = download_all(phase, client_of_run, sink);
    most_in_flight = client_of_run.most();
    while (auto e = receiver.try_receive()) {
      const auto& d = std::get<event::Downloading>(*e);
      events.push_back({d.path, d.done, d.total});
    }
    return result;
  }

  // The Range values of the requests for one manifest path.
  std::vector<std::string> ranges(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_for("/client/" + std::string(path))) out.push_back(r.range);
    return out;
  }

  TempDir client;
  FaultServer server;
  Manifest manifest;
  PatchJob job;
  http::ClientSettings settings = http::default_settings();
  // Several files at once, as players have it; events by time only where a
  // test asks for them, so that the others see exactly one per mebibyte.
  size_t transfers = 8;
  size_t most_in_flight = 0;  // requests at once in the last run
  std::chrono::milliseconds progress_interval = std::chrono::hours(1);
  // Files are fetched in ranges from this size on, as the build does from 64 MiB.
  uint64_t ranged_from = 64 * MiB;
  size_t max_ranges = 4;
  LogCapture logs;
  std::vector<Progress> events;
  std::function<void()> on_redraw;
  EventReceiver receiver{nullptr};
};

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
  EXPECT_THAT(logs.lines(),
              ElementsAre(fmt::format("INFO launcher::patch: downloading system/drellik.exe "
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
  EXPECT_THAT(events, ElementsAre(Progress{"system/one.bin", MiB, MiB},
                                  Progress{"system/one.bin", MiB, MiB}));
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

TEST_F(Download, ABodyThatEndsEarlyIsKeptAndResumedByTheNextRun) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;  // after "updating system/big.bin: "
    bool exact;         // the whole error, or only its start
  };
  const Case cases[] = {
      {"clean end", Fault::short_chunked(3 * MiB), "got 3145728 of 5242880 bytes", true},
      {"closed early", Fault::truncate(3 * MiB), "connection dropped: ", false},
      {"reset", Fault::reset(3 * MiB), "connection dropped: ", false},
  };
  const std::string content = content_of(5 * MiB, 4);
  add("system/big.bin", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    write_file(dest("system/big.bin"), "old");
    server.clear_requests();
    server.set_fault("/client/system/big.bin", c.fault, 1);

    auto failed = run();
    ASSERT_FALSE(failed);
    if (c.exact) {
      EXPECT_EQ(failed.error().chain(), "updating system/big.bin: " + c.error);
    } else {
      EXPECT_THAT(failed.error().chain(), StartsWith("updating system/big.bin: " + c.error));
    }
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), "old"));  // only a verified file replaces it
    const std::string kept = read_file(part_of(content));
    EXPECT_TRUE(same_bytes(kept, content.substr(0, kept.size())));
    if (c.exact) {
      EXPECT_EQ(kept.size(), 3 * MiB);
    }
    ASSERT_GT(kept.size(), 0u);

    logs.clear();
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    EXPECT_FALSE(fs::exists(part_of(content)));
    EXPECT_THAT(ranges("system/big.bin"),
                ElementsAre("", fmt::format("bytes={}-", kept.size())));
    EXPECT_TRUE(logs.contains(
        fmt::format("INFO launcher::patch: resuming system/big.bin at {} bytes", kept.size())));
    // The first event of the resumed file already counts the earlier bytes.
    EXPECT_TRUE(throttled(events, kept.size(), content.size()));
  }
}

TEST_F(Download, AServerThatIgnoresRangeRestartsTheFileFromZero) {
  const std::string content = content_of(2 * MiB, 5);
  add("system/a.bin", content);
  write_file(part_of(content), content_of(MiB, 99));  // a prefix that is not this file's
  server.set_fault("/client/system/a.bin", Fault::ignore_range());

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-"));
  EXPECT_FALSE(logs.contains("resuming"));
  EXPECT_EQ(events.back().done, content.size());  // the stale prefix was not counted
}

TEST_F(Download, ADigestMismatchDeletesThePartFileAndTheNextRunStartsOver) {
  const std::string content = content_of(300'000, 6);
  const ManifestFile file = add("system/a.bin", content);
  const std::string impostor = content_of(content.size(), 7);
  server.serve("/client/system/a.bin", impostor);
  write_file(dest("system/a.bin"), "old");

  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            fmt::format("updating system/a.bin: sha256 mismatch: got {}, expected {}",
                        digest_of(impostor), file.sha256().hex()));
  EXPECT_FALSE(fs::exists(part_of(content)));
  EXPECT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
  EXPECT_THAT(events, IsEmpty());

  server.serve("/client/system/a.bin", content);
  ASSERT_TRUE(run());
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre("", ""));
}

TEST_F(Download, ACompletePartFileIsInstalledWithoutARequestOrAnEvent) {
  const std::string ready = content_of(2 * MiB, 8);
  const std::string fresh = content_of(5000, 9);
  add("system/ready.bin", ready);
  add("system/fresh.bin", fresh);
  write_file(part_of(ready), ready);

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(summary->downloaded, 2u);
  EXPECT_EQ(summary->bytes, ready.size() + fresh.size());
  EXPECT_TRUE(same_bytes(read_file(dest("system/ready.bin")), ready));
  EXPECT_THAT(ranges("system/ready.bin"), IsEmpty());
  // Its size still counts in the progress of the files after it.
  const uint64_t total = ready.size() + fresh.size();
  EXPECT_THAT(events, ElementsAre(Progress{"system/fresh.bin", total, total}));
  EXPECT_TRUE(logs.contains("downloading system/ready.bin (2097152 bytes) from "));
}

TEST_F(Download, AFullSizedOrLongerPartFileWithOtherContentIsFetchedFromZero) {
  const std::string content = content_of(100'000, 10);
  add("system/a.bin", content);
  for (const std::string& stale : {content_of(content.size(), 11), content + "x"}) {
    write_file(part_of(content), stale);
    server.clear_requests();
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre(""));
  }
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
      {[&] { manifest.files.set_url(0, refused); },
       fmt::format("updating system/a.bin: requesting {}: ", refused)},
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

TEST_F(Download, AStalledBodyFailsAsADroppedConnectionAndKeepsWhatArrived) {
  settings.read_timeout = std::chrono::milliseconds(500);
  const std::string content = content_of(50'000, 13);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::stall_body(std::chrono::seconds(10), 20'000));
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating system/a.bin: connection dropped: "));
  EXPECT_TRUE(same_bytes(read_file(part_of(content)), content.substr(0, 20'000)));
}

TEST_F(Download, CancellingDuringATransferKeepsEveryByteReceived) {
  const std::string content = content_of(4 * MiB, 14);
  add("system/a.bin", content);
  write_file(dest("system/a.bin"), "old");
  on_redraw = [this] { job.cancel.cancel(); };  // at the first progress event
  auto failed = run();
  ASSERT_FALSE(failed);
  // Seen between two reads, or by the read that was waiting.
  EXPECT_THAT(failed.error().chain(),
              ::testing::AnyOf("updating system/a.bin: cancelled", "updating system/a.bin: connection dropped: cancelled"));
  ASSERT_GE(events.size(), 1u);
  const std::string kept = read_file(part_of(content));
  EXPECT_GE(kept.size(), events.back().done);
  EXPECT_LT(kept.size(), content.size());
  EXPECT_TRUE(same_bytes(kept, content.substr(0, kept.size())));
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
}

// A server that sends more than the manifest's size must not grow the part
// file past that size. What was kept is judged by the next run like any
// complete part file: installed when its digest matches, else fetched anew.
TEST_F(Download, ABodyLongerThanTheFileIsCutAtItsSize) {
  const std::string content = content_of(MiB + 10, 15);
  add("system/a.bin", content);
  for (Fault fault : {Fault::oversized(5000), Fault::endless()}) {
    fs::remove_all(staging());
    server.clear_requests();
    server.set_fault("/client/system/a.bin", fault, 1);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "updating system/a.bin: got more than 1048586 bytes");
    EXPECT_TRUE(same_bytes(read_file(part_of(content)), content));
    EXPECT_FALSE(fs::exists(dest("system/a.bin")));

    auto next = run();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre(""));  // no second request
    fs::remove(dest("system/a.bin"));
  }
}

TEST_F(Download, AnEmptyFileWithABodyIsCutToo) {
  add("system/empty.cfg", "");
  server.serve("/client/system/empty.cfg", "surprise");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "updating system/empty.cfg: got more than 0 bytes");
  EXPECT_EQ(fs::file_size(part_of("")), 0u);
}

// A 206 whose bytes do not start where the part file ends, or that belong to a
// file of another size, is never appended: the part file is discarded so that
// the next run starts the file over.
TEST_F(Download, AMisplacedPartialAnswerIsNeverAppended) {
  const std::string content = content_of(2 * MiB, 16);
  const std::string tail = content.substr(MiB);
  const auto canned = [&](std::string content_range) {
    return fmt::format("HTTP/1.1 206 Partial Content\r\n{}Content-Length: {}\r\n\r\n{}",
                       content_range, tail.size(), tail);
  };
  struct Case {
    const char* name;
    std::optional<Fault> fault;  // from the file server, else:
    std::string response;        // a canned answer
    std::string error;
  };
  const Case cases[] = {
      {"starts later", Fault::wrong_content_range(100), "",
       "server answered bytes 1048676- for a request from 1048576"},
      {"starts earlier", Fault::wrong_content_range(-100), "",
       "server answered bytes 1048476- for a request from 1048576"},
      {"no Content-Range", std::nullopt, canned(""),
       "server answered 206 without a valid Content-Range for a request from 1048576"},
      {"unparsable Content-Range", std::nullopt, canned("Content-Range: bytes soon\r\n"),
       "server answered 206 without a valid Content-Range for a request from 1048576"},
      {"another file's length", std::nullopt,
       canned("Content-Range: bytes 1048576-2097151/3000000\r\n"),
       "server answered a file of 3000000 bytes, expected 2097152"},
  };
  const ManifestFile file = add("system/a.bin", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(part_of(content), content.substr(0, MiB));
    write_file(dest("system/a.bin"), "old");
    std::optional<CannedServer> other;
    manifest.files.set_url(0, std::nullopt);
    if (c.fault) {
      server.set_fault("/client/system/a.bin", *c.fault, 1);
    } else {
      other.emplace(c.response);
      manifest.files.set_url(0, other->url("/a.bin"));
    }
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "updating system/a.bin: " + c.error);
    EXPECT_FALSE(fs::exists(part_of(content)));
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), "old"));
    if (other) {
      ASSERT_EQ(other->request_heads().size(), 1u);
      EXPECT_THAT(other->request_heads()[0], ::testing::HasSubstr("Range: bytes=1048576-\r\n"));
    }
  }
  // The next run starts over from zero.
  manifest.files.set_url(0, std::nullopt);
  server.clear_requests();
  ASSERT_TRUE(run());
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  EXPECT_THAT(ranges(file.path()), ElementsAre(""));
}

TEST_F(Download, AnInstallFailureKeepsTheVerifiedPartFileForTheNextRun) {
  const std::string content = content_of(3000, 17);
  add("system/a.bin", content);
  fs::create_directories(dest("system/a.bin/inside"));  // a folder in the way
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(),
              StartsWith(fmt::format("updating system/a.bin: cannot replace {}: ",
                                     dest("system/a.bin").string())));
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

// Anything at a part file's path that is not a plain file of its own (a link
// to a file elsewhere, a second name of such a file) is removed, never written
// or read through, and the file is fetched from zero. The outside file stays
// as it was, and the installed file is a plain file, not a link.
TEST_F(Download, APartFilePathThatIsALinkIsNeverWrittenThrough) {
  const std::string content = content_of(300'000, 18);
  add("system/drellik.exe", content);
  TempDir outside;
  const fs::path victim = outside / "victim.bin";
  struct Case {
    const char* name;
    std::string victim_content;
    bool hard;
  };
  const Case cases[] = {
      // A shorter file would be resumed: appended to.
      {"symbolic link to a prefix", content.substr(0, 1000), false},
      // A complete, matching file would be installed: the client's file would
      // become the link.
      {"symbolic link to the whole file", content, false},
      {"hard link to a prefix", content.substr(0, 1000), true},
      // A longer file would be truncated and rewritten.
      {"hard link to a longer file", content + "tail", true},
  };
  bool symbolic_tried = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    fs::remove_all(dest("system"));
    fs::create_directories(staging());
    write_file(victim, c.victim_content);
    if (c.hard) {
      fs::create_hard_link(victim, part_of(content));
    } else if (test::make_file_link(victim, part_of(content))) {
      symbolic_tried = true;
    } else {
      continue;
    }
    server.clear_requests();

    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(read_file(victim) == c.victim_content) << "the outside file was changed";
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_TRUE(test::is_real_file(dest("system/drellik.exe")));
    EXPECT_TRUE(same_bytes(read_file(dest("system/drellik.exe")), content));
    EXPECT_THAT(ranges("system/drellik.exe"), ElementsAre(""));
    EXPECT_FALSE(test::entry_exists(part_of(content)));
  }
  if (!symbolic_tried) GTEST_SKIP() << "the hard links passed; " << test::no_links_here;
}

// A FIFO at a part file's path is removed without being opened: opening it to
// write would wait for a reader for ever. (The reader below only lets an
// implementation that opens it go on, so that it fails instead of hanging.)
TEST_F(Download, AFifoAtAPartFilePathIsRemovedUnopened) {
  const std::string content = content_of(200'000, 19);
  add("system/drellik.exe", content);
  fs::create_directories(staging());
  test::DrainedFifo fifo(part_of(content));
  if (!fifo.made()) GTEST_SKIP() << test::no_fifos_here;
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/drellik.exe")), content));
  EXPECT_FALSE(test::entry_exists(part_of(content)));
}

// A 416 answer to a resume means the part file does not fit the file the
// server has: it is discarded so the next run starts from zero instead of
// failing the same way for ever. Other failures keep it.
TEST_F(Download, ARangeNotSatisfiableAnswerDiscardsThePartFile) {
  const std::string content = content_of(2 * MiB, 20);
  add("system/a.bin", content);
  const struct {
    int status;
    bool kept;
  } cases[] = {{416, false}, {404, true}, {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    write_file(part_of(content), content.substr(0, MiB));
    server.clear_requests();
    server.set_fault("/client/system/a.bin", Fault::status(c.status), 1);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(),
                StartsWith(fmt::format("updating system/a.bin: bad status from {}: HTTP status {}",
                                       server.url("/client/system/a.bin"), c.status)));
    EXPECT_EQ(fs::exists(part_of(content)), c.kept);

    auto next = run();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"),
                ElementsAre("bytes=1048576-", c.kept ? "bytes=1048576-" : ""));
  }
}

// A file that drips in below the low-speed floor fails with "transfer too
// slow", and the part file keeps what arrived.
TEST_F(Download, ADripBelowTheFloorFailsAndKeepsWhatArrived) {
  const std::string content = content_of(64 * 1024, 23);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::trickle(10, std::chrono::milliseconds(50)));  // 200 bytes per second
  settings.low_speed_limit = 1000;
  settings.low_speed_window = std::chrono::seconds(1);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr("transfer too slow"));
  const std::string kept = read_file(part_of(content));
  EXPECT_GE(kept.size(), 10u);
  EXPECT_TRUE(same_bytes(kept, content.substr(0, kept.size())));
}

// A file that a cache on the way serves from an older copy fails its digest;
// it is asked for once more, past the cache, before the run fails. Without a
// sign of a cache, a mismatch fails at once.
TEST_F(Download, AStaleCopyFromACacheIsRequestedAgainPastTheCache) {
  const std::string content = content_of(300 * 1024, 24);
  add("system/a.bin", content);
  server.set_fault("/client/system/a.bin", Fault::stale_cache(content_of(300 * 1024, 25)));
  auto result = run();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
  const auto requests = server.requests_for("/client/system/a.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Cache-Control"), "");
  EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[1].header("Pragma"), "no-cache");
  EXPECT_LE(events.back().done, events.back().total);

  // A cache that keeps its stale copy: the second mismatch ends the run.
  const std::string other = content_of(1000, 26);
  add("system/b.bin", other);
  server.set_fault("/client/system/b.bin", Fault::stale_cache(content_of(1000, 27)));
  server.serve("/client/system/b.bin", content_of(1000, 28));  // the server itself is wrong too
  server.clear_requests();
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), StartsWith("updating system/b.bin: sha256 mismatch: "));
  EXPECT_EQ(server.requests_for("/client/system/b.bin").size(), 2u);
}

// An answer to a resume that is not 2xx, and not one of the failures above,
// carries no part of the file: the part file keeps its bytes.
TEST_F(Download, AnAnswerWithoutTheFileKeepsThePartFile) {
  const std::string content = content_of(2 * MiB, 22);
  add("system/a.bin", content);
  for (int status : {304, 300, 399}) {
    SCOPED_TRACE(status);
    write_file(part_of(content), content.substr(0, MiB));
    server.clear_requests();
    server.set_fault("/client/system/a.bin", Fault::status(status), 1);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(),
                StartsWith(fmt::format("updating system/a.bin: bad status from {}: HTTP status {}",
                                       server.url("/client/system/a.bin"), status)));
    EXPECT_TRUE(same_bytes(read_file(part_of(content)), content.substr(0, MiB)));

    auto next = run();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/a.bin")), content));
    EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-", "bytes=1048576-"));
  }
}

// The digest covers the bytes a part file already held: a resumed file whose
// earlier bytes are not the file's fails its digest like any other.
TEST_F(Download, AResumedPartFileWithWrongEarlierBytesFailsItsDigest) {
  const std::string content = content_of(2 * MiB + 500, 21);
  const ManifestFile file = add("system/a.bin", content);
  std::string spoiled = content.substr(0, MiB);
  spoiled[1234] ^= 0x55;
  write_file(part_of(content), spoiled);
  auto failed = run();
  ASSERT_FALSE(failed);
  std::string whole = spoiled + content.substr(MiB);
  EXPECT_EQ(failed.error().chain(), fmt::format("updating system/a.bin: sha256 mismatch: got {}, expected {}",
                                                digest_of(whole), file.sha256().hex()));
  EXPECT_FALSE(fs::exists(part_of(content)));
  EXPECT_THAT(ranges("system/a.bin"), ElementsAre("bytes=1048576-"));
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
  for (int i = 0; i < 12; ++i) add(fmt::format("data/f{:02}.bin", i), content_of(3000 + static_cast<uint64_t>(i), 70 + i));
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
  for (size_t i = 0; i < manifest.files.size(); ++i) manifest.files.set_url(i, blocker.url(fmt::format("/{}", manifest.files[i].path())));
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

// Large files in ranges: a small threshold stands in for the build's 64 MiB.
class RangedDownload : public Download {
 protected:
  RangedDownload() {
    ranged_from = 256 * 1024;
    content = content_of(4 * MiB, 40);
    add("system/big.bin", content);
    write_file(dest("system/big.bin"), "old");
  }

  fs::path record() const { return staging() / (digest_of(content) + ".ranges"); }

  // The byte ranges asked for the big file since the server's requests were
  // last cleared ("bytes=A-B" each; anything else fails the test).
  std::vector<std::pair<uint64_t, uint64_t>> asked() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const std::string& r : ranges("system/big.bin")) {
      unsigned long long first = 0;
      unsigned long long last = 0;
      if (std::sscanf(r.c_str(), "bytes=%llu-%llu", &first, &last) != 2) {
        ADD_FAILURE() << "not a closed range: \"" << r << "\"";
        continue;
      }
      out.emplace_back(first, last);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  uint64_t bytes_asked() const {
    uint64_t n = 0;
    for (const auto& [first, last] : asked()) n += last - first + 1;
    return n;
  }

  std::string content;
};

TEST_F(RangedDownload, ALargeFileArrivesAsRangesOnTheSpareConnections) {
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
  EXPECT_EQ(summary->bytes, content.size());
  EXPECT_FALSE(fs::exists(staging()));  // no part file, no record left

  // Four adjacent ranges cover the file once, each asked once.
  const auto pieces = asked();
  ASSERT_EQ(pieces.size(), 4u);
  uint64_t next = 0;
  for (const auto& [first, last] : pieces) {
    EXPECT_EQ(first, next);
    next = last + 1;
  }
  EXPECT_EQ(next, content.size());
  EXPECT_TRUE(throttled(events, 0, content.size()));
}

// Beside other files, the ranges take only connections the other transfers
// leave (how many depends on how fast those start), and hand them back as
// they end: never more requests at once than the phase may make.
TEST_F(RangedDownload, RangesBesideOtherFilesStayWithinThePhasesConnections) {
  transfers = 4;
  std::vector<std::string> smalls;
  uint64_t total = content.size();
  for (int i = 0; i < 12; ++i) {
    smalls.push_back(content_of(200'000 + static_cast<size_t>(i), 41 + i));
    add(fmt::format("system/small{}.bin", i), smalls.back());
    total += smalls.back().size();
  }
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(staging());
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    for (size_t i = 0; i < smalls.size(); ++i) {
      EXPECT_TRUE(same_bytes(read_file(dest(fmt::format("system/small{}.bin", i))), smalls[i]));
    }
    EXPECT_EQ(summary->bytes, total);
    EXPECT_LE(most_in_flight, transfers);
    EXPECT_TRUE(in_plan_order(events, manifest));
    EXPECT_EQ(events.back().done, total);
  }
}

// A large file that starts while every connection is busy still goes in
// ranges: the first on its own connection, the others on connections the
// other transfers free. Its first range stalls here, so only borrowed
// connections can ask for the others.
TEST_F(RangedDownload, ALargeFileStartedWhileEveryConnectionIsBusyBorrowsThemAsTheyComeFree) {
  transfers = 4;
  manifest.files.clear();  // the small files first: they hold every connection when the big one starts
  for (int i = 0; i < 3; ++i) {
    add(fmt::format("system/small{}.bin", i), content_of(1000, 60 + i));
    server.set_fault(fmt::format("/client/system/small{}.bin", i), Fault::stall_body(std::chrono::milliseconds(300), 0));
  }
  add("system/big.bin", content);
  server.set_fault("/client/system/big.bin", Fault::stall_body(std::chrono::seconds(60), 100'000), 1);
  std::jthread cancel_when_asked([this](std::stop_token done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.stop_requested() && std::chrono::steady_clock::now() < give_up &&
           server.requests_for("/client/system/big.bin").size() < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    job.cancel.cancel();
  });
  auto cancelled = run();
  cancel_when_asked.request_stop();
  cancel_when_asked.join();
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().chain(), ::testing::AllOf(StartsWith("updating system/big.bin: "),
                                                          ::testing::EndsWith("cancelled")));
  // One connection at the start, unless a small file ended before the big
  // one started (a very slow machine): the ranges are asked for either way.
  EXPECT_TRUE(logs.contains("connections, more as others come free"));
  // The four ranges were asked for while the first one stalled.
  const auto pieces = asked();
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces.front().first, 0u);
  EXPECT_EQ(pieces.back().second, content.size() - 1);
  EXPECT_LE(most_in_flight, transfers);

  job.cancel = CancelFlag();
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
}

// However the ranged transfer ends early, the run reports it and keeps what
// arrived; the next run asks only for what is missing and installs the file.
TEST_F(RangedDownload, ARangedTransferEndedEarlyIsResumedRangeByRange) {
  struct Case {
    const char* name;
    Fault fault;
    int times;
    bool cancel;        // at the first progress event
    std::string error;  // part of the error after "updating system/big.bin: "
    bool kept;          // bytes arrived before the end
  };
  const Case cases[] = {
      {"a range closed early", Fault::truncate(300'000), 1, false, "connection dropped: ", true},
      {"a range reset", Fault::reset(300'000), 1, false, "connection dropped: ", true},
      {"a bad status for a range", Fault::status(503), 1, false, "HTTP status 503", false},
      {"cancelled", Fault::trickle(64 * 1024, std::chrono::milliseconds(20)), -1, true, "cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    write_file(dest("system/big.bin"), "old");
    server.clear_requests();
    server.clear_fault("/client/system/big.bin");
    // The first request (the first range) gets the fault; the others follow
    // only once it was answered, so a failing answer may still leave them
    // with bytes of their own.
    server.set_fault("/client/system/big.bin", c.fault, c.times);
    if (c.cancel) on_redraw = [this] { job.cancel.cancel(); };

    auto failed = run();
    on_redraw = nullptr;
    job.cancel = CancelFlag();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().chain(), ::testing::AllOf(StartsWith("updating system/big.bin: "),
                                                         ::testing::HasSubstr(c.error)));
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), "old"));
    ASSERT_TRUE(fs::exists(record()));
    const uint64_t done = events.empty() ? 0 : events.back().done;

    server.clear_fault("/client/system/big.bin");
    server.clear_requests();
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    EXPECT_FALSE(fs::exists(staging()));
    // Only what was missing was asked for again: at most the file less what
    // the first run reported.
    EXPECT_LE(bytes_asked(), content.size() - done);
    if (c.kept) {
      EXPECT_LT(bytes_asked(), content.size());
    }
    if (c.cancel) {
      // Every range had bytes when the run stopped: each resumes where it stood.
      const auto pieces = asked();
      EXPECT_EQ(pieces.size(), 4u);
      for (const auto& [first, last] : pieces) EXPECT_NE(first % MiB, 0u) << first;
    }
    EXPECT_TRUE(in_plan_order(events, manifest));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().done, content.size());
  }
}

TEST_F(RangedDownload, AServerThatIgnoresRangeGetsTheFileInOneStream) {
  server.set_fault("/client/system/big.bin", Fault::ignore_range());
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
  // One range asked, answered with the whole file; then the file in one
  // request, without a Range.
  EXPECT_THAT(ranges("system/big.bin"), ElementsAre(StartsWith("bytes=0-"), ""));
  EXPECT_TRUE(throttled(events, 0, content.size()));
  EXPECT_FALSE(fs::exists(staging()));
}

// A record that is torn, edited, or does not fit its part file is never
// trusted: the file is fetched from zero. One that fits but whose bytes were
// changed is caught by the digest. Either way only the right file is ever
// installed, at the latest by the run after.
TEST_F(RangedDownload, ARecordThatCannotBeTrustedNeverMakesAWrongFile) {
  struct Case {
    const char* name;
    std::function<void(std::string& record, std::string& part)> tamper;
    bool trusted;  // the record is used, and the digest catches the bytes
  };
  const Case cases[] = {
      {"torn", [](std::string& record, std::string&) { record.resize(record.size() / 2); }, false},
      {"a count raised",
       [](std::string& record, std::string&) {
         // The first range's written count, one digit more: its check no longer matches.
         const size_t line = record.find("range ");
         const size_t end = record.find('\n', line);
         record = record.substr(0, end) + '0' + record.substr(end);
       },
       false},
      {"whole, but of another file",
       [](std::string& record, std::string&) {
         // Another digest, and a check line made for the result.
         const size_t digest = record.find("sha256 ") + 7;
         record.replace(digest, 64, digest_of("another file"));
         record.resize(record.find("check "));
         Sha256 check;
         check.update(std::string_view(record));
         record += "check " + std::move(check).finalize() + "\n";
       },
       false},
      {"the part file replaced by a short prefix",
       [this](std::string&, std::string& part) { part = content.substr(0, 1000); }, false},
      {"the part file gone", [](std::string&, std::string& part) { part.clear(); }, false},
      {"the bytes changed",
       [](std::string&, std::string& part) {
         for (size_t i = 0; i < 1000 && i < part.size(); ++i) part[i] = static_cast<char>(~part[i]);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging());
    write_file(dest("system/big.bin"), "old");
    server.clear_requests();
    server.set_fault("/client/system/big.bin", Fault::truncate(300'000), 1);
    ASSERT_FALSE(run());
    ASSERT_TRUE(fs::exists(record()));
    std::string record_text = read_file(record());
    std::string part = read_file(part_of(content));
    c.tamper(record_text, part);
    write_file(record(), record_text);
    fs::remove(part_of(content));
    if (!part.empty()) write_file(part_of(content), part);

    server.clear_requests();
    logs.clear();
    auto second = run();
    if (c.trusted) {
      ASSERT_FALSE(second);
      EXPECT_THAT(second.error().chain(), StartsWith("updating system/big.bin: sha256 mismatch"));
      EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), "old"));
      EXPECT_FALSE(fs::exists(record()));
      second = run();
    } else {
      EXPECT_TRUE(logs.contains("cannot be trusted"));
      EXPECT_EQ(asked().front().first, 0u);  // from the start
    }
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
    EXPECT_FALSE(fs::exists(staging()));
  }
}

// A file with a block index and nothing on the client to build it from is
// fetched whole, and so in ranges like any other large file.
TEST_F(RangedDownload, AFileWithABlockIndexButNothingToBuildFromArrivesInRanges) {
  TempDir scratch;
  write_file(scratch / "f", content);
  auto opened = platform::File::open_read(scratch / "f");
  ASSERT_TRUE(opened);
  std::vector<std::byte> buffer(MiB);
  auto index = blocks::build_index(*opened, buffer);
  ASSERT_TRUE(index);
  uint64_t groups = 0;
  for (int i = 0; i < 8; ++i) groups |= static_cast<uint64_t>(static_cast<uint8_t>(index->bytes[56 + i])) << (8 * i);
  const uint64_t head = blocks::header_size + groups * blocks::group_entry_size;
  const std::string index_path = ".launcher-blocks/" + digest_of(content) + ".blocks";
  server.serve("/client/" + index_path, index->bytes);
  // The large file, first in the manifest, now names its index.
  ManifestFiles files;
  for (const ManifestFile file : manifest.files) {
    ManifestEntry entry = file.entry();
    if (files.size() == 0) entry.blocks = BlockIndexRef{index_path, head, digest_of(index->bytes.substr(0, head)), std::nullopt};
    files.push_back(entry);
  }
  manifest.files = std::move(files);
  fs::remove(dest("system/big.bin"));

  auto summary = run();
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_TRUE(same_bytes(read_file(dest("system/big.bin")), content));
  EXPECT_EQ(asked().size(), 4u);
  EXPECT_EQ(bytes_asked(), content.size());
  EXPECT_EQ(events.back().done, content.size());
}

}  // namespace
}  // namespace tervane
