// A run whose memory runs out ends like any failed run: a Failed event and
// the error log line, never an abort. The allocation failures are injected by
// this program's own operator new, which refuses allocations of chosen
// sizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/patch/worker.hpp"
#include "support/canned_server.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {
// Allocations of sizes from refused_from to refused_to fail.
std::atomic<size_t> refused_from{1};
std::atomic<size_t> refused_to{0};
}  // namespace

void* operator new(size_t size) {
  if (size >= refused_from.load(std::memory_order_relaxed) && size <= refused_to.load(std::memory_order_relaxed))
    throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Arrays too: a sanitizer's allocator would otherwise serve them without
// asking the function above.
void* operator new[](size_t size) { return ::operator new(size); }
// The replacement pair above allocates with malloc, so free is the match; GCC
// cannot tell once it inlines these into code built against the library's
// operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tervane {
namespace {

using ::testing::ElementsAre;

// Runs patch_worker on a thread of the test and returns its events as texts.
std::vector<std::string> run(const std::string& manifest_url, const test::TempDir& client) {
  auto [sender, receiver] = make_channel();
  CancelFlag cancel;
  PatchJob job{manifest_url, client.path(), CheckMode::System, cancel};
  std::thread worker(patch_worker, std::move(job), ProgressSink(std::move(sender), [] {}));
  worker.join();
  std::vector<std::string> events;
  while (auto e = receiver.try_receive()) {
    if (std::holds_alternative<event::Started>(*e)) events.push_back("Started");
    if (auto* failed = std::get_if<event::Failed>(&*e)) events.push_back("Failed: " + failed->message);
    if (std::holds_alternative<event::Finished>(*e)) events.push_back("Finished");
  }
  return events;
}

struct RefuseAllocations {
  RefuseAllocations(size_t from, size_t to) {
    refused_from.store(from);
    refused_to.store(to);
  }
  ~RefuseAllocations() {
    refused_to.store(0);
    refused_from.store(1);
  }
};

TEST(OutOfMemory, WhileReadingTheManifestEndsTheRunWithAMessage) {
  // A body announced at 200 MB: the reader reserves room for it at once.
  constexpr size_t announced = 200'000'000;
  test::CannedServer server(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{{\"files\": []}}", announced));
  const std::string url = server.url("/manifest.json");
  test::TempDir client;
  test::LogCapture logs;
  std::vector<std::string> events;
  {
    RefuseAllocations refuse(announced, announced + 64);
    events = run(url, client);
  }
  EXPECT_THAT(events, ElementsAre("Started", "Failed: reading " + url + ": out of memory"));
  EXPECT_THAT(logs.lines(), ElementsAre("ERROR launcher::patch: patch failed: reading " + url + ": out of memory"));
}

TEST(OutOfMemory, AnywhereElseInTheRunEndsItWithAMessage) {
  // The read buffers of the check and of the download are one mebibyte.
  test::FaultServer server;
  const std::string exe = "abc";
  server.serve("/client/system/drellik.exe", exe);
  server.serve("/client/manifest.json",
               fmt::format(R"({{"files": [{{"path": "system/drellik.exe", "size": 3, "sha256": "{}"}}]}})",
                           test::digest_of(exe)));
  test::TempDir client;
  test::LogCapture logs;
  std::vector<std::string> events;
  {
    RefuseAllocations refuse(1024 * 1024, 1024 * 1024);
    events = run(server.url("/client/manifest.json"), client);
  }
  EXPECT_THAT(events, ElementsAre("Started", "Failed: out of memory"));
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().back(), "ERROR launcher::patch: patch failed: out of memory");
}

}  // namespace
}  // namespace tervane
