// The download phase under test: a client folder, a fault server for its
// files, and download_all over every entry of the manifest, with the events
// it sent. Shared by the tests of the phase and of the transfers it runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/patch/download.hpp"
#include "core/patch/manifest_paths.hpp"
#include "core/patch/staging.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tervane::test {

namespace fs = std::filesystem;

inline constexpr uint64_t MiB = 1024 * 1024;

struct Progress {
  std::string path;
  uint64_t done;
  uint64_t total;
  bool operator==(const Progress&) const = default;
};
void PrintTo(const Progress& p, std::ostream* os);

// The events of one file whose done count went from `start` to `end`: an
// event each time another full mebibyte has arrived since the last one (reads
// bring up to 1 MiB, so never 2 MiB or more), then one after the install.
::testing::AssertionResult throttled(const std::vector<Progress>& events, uint64_t start, uint64_t end);

// The events of a phase over `manifest`, however many files arrived at once:
// they name the files in plan order, `done` never decreases and never passes
// the total, and every event carries the plan's total.
::testing::AssertionResult in_plan_order(const std::vector<Progress>& events, const Manifest& manifest);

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
    Reader(std::unique_ptr<http::BodyReader> inner, std::atomic<size_t>& count)
        : inner_(std::move(inner)), count_(count) {}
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
  fs::path part_of(const std::string& content) const { return staging() / (digest_of(content) + ".part"); }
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
    const DownloadPhase phase{plan,      staging(),         total,       42,        manifest, job,
                              transfers, progress_interval, ranged_from, max_ranges};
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

}  // namespace tervane::test
