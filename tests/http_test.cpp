// The HTTP client against real loopback servers: the fault-injecting HTTP
// server and an HTTPS server with a certificate made for the test.
#include <array>
#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_info.hpp"
#include "core/patch/manifest_fetch.hpp"
#include "base/text.hpp"
#include "http/http.hpp"
#include "manifest-tool/builder.hpp"
#include "support/canned_server.hpp"
#include "support/fault_server.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
// The HTTPS server and the real proxy are Linux programs and libraries; the
// Windows build's TLS is tested against the system store (tests/win32).
#include "support/tinyproxy.hpp"
#include "support/tls_fixture.hpp"

#include <sys/stat.h>
#endif

namespace tervane::http {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FaultServer;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The flag of a run nobody cancels.
const CancelFlag not_cancelled;

// Deterministic, position-dependent content: a misplaced byte shows.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

std::unique_ptr<Client> client_with(ClientSettings settings) {
  auto client = make_client(settings);
  EXPECT_TRUE(client.has_value()) << client.error().chain();
  return std::move(*client);
}

// Short limits so time-out cases finish quickly.
ClientSettings quick_settings() {
  ClientSettings s = default_settings();
  s.connect_timeout = 2s;
  s.response_timeout = 1s;
  s.read_timeout = 1s;
  return s;
}

// Reads the whole body in reads of at most `chunk` bytes.
Result<std::string> read_all(BodyReader& reader, size_t chunk = 64 * 1024) {
  std::string out;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    EXPECT_LE(*n, chunk);
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

class HttpTest : public ::testing::Test {
 protected:
  FaultServer server;
  std::unique_ptr<Client> client = client_with(default_settings());
};

// --- requests and ranges ---

TEST_F(HttpTest, FullGetSendsNoRangeAndTheBuildUserAgent) {
  const std::string content = pattern(100'000);
  server.serve("/file.bin", content);

  auto body = http_get(*client, server.url("/file.bin"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 200);
  EXPECT_FALSE(body->partial);
  EXPECT_EQ(body->content_length, content.size());
  EXPECT_FALSE(body->content_range);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, content);

  auto requests = server.requests_for("/file.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[0].user_agent, build::user_agent);
}

TEST_F(HttpTest, ResumeSendsOpenRangeAndGetsThePartialBody) {
  const std::string content = pattern(4 << 20);
  server.serve("/big.bin", content);

  auto body = http_get(*client, server.url("/big.bin"), 3145728, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 206);
  EXPECT_TRUE(body->partial);
  EXPECT_EQ(body->content_length, 1048576u);
  ASSERT_TRUE(body->content_range);
  EXPECT_EQ(body->content_range->first, 3145728u);
  EXPECT_EQ(body->content_range->last, 4194303u);
  EXPECT_EQ(body->content_range->complete_length, 4194304u);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_TRUE(*data == content.substr(3145728)) << "the partial body differs";

  auto requests = server.requests_for("/big.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=3145728-");
}

TEST_F(HttpTest, ServerIgnoringRangeGivesAFullBody) {
  const std::string content = pattern(5000);
  server.serve("/file.bin", content);
  server.set_fault("/file.bin", Fault::ignore_range());

  auto body = http_get(*client, server.url("/file.bin"), 1000, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 200);
  EXPECT_FALSE(body->partial);
  EXPECT_FALSE(body->content_range);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, content);
  EXPECT_EQ(server.requests_for("/file.bin").at(0).range, "bytes=1000-");
}

// The client keeps its transfer handles from one request to the next: nothing
// of a request (its Range, a body left half read, a bad status) may reach the
// next one, and a reader still open when the next request starts keeps
// working.
TEST_F(HttpTest, OneClientServesRequestsInTurnAndAtOnce) {
  const std::string content = pattern(3 << 20);
  server.serve("/file.bin", content);
  server.set_fault("/missing.bin", Fault::status(404));
  auto read_range = [&](uint64_t offset) -> std::string {
    auto body = http_get(*client, server.url("/file.bin"), offset, not_cancelled);
    EXPECT_TRUE(body) << body.error().chain();
    if (!body) return {};
    auto data = read_all(*body->reader);
    EXPECT_TRUE(data) << data.error().chain();
    return data ? *data : std::string();
  };

  EXPECT_TRUE(read_range(1000) == content.substr(1000));
  {
    auto abandoned = http_get(*client, server.url("/file.bin"), 0, not_cancelled);
    ASSERT_TRUE(abandoned) << abandoned.error().chain();
    std::array<std::byte, 4096> some;
    ASSERT_TRUE(abandoned->reader->read(some));
  }
  EXPECT_FALSE(http_get(*client, server.url("/missing.bin"), 0, not_cancelled));
  EXPECT_TRUE(read_range(0) == content);

  auto first = http_get(*client, server.url("/file.bin"), 0, not_cancelled);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(read_range(2000) == content.substr(2000));
  auto rest = read_all(*first->reader);
  ASSERT_TRUE(rest) << rest.error().chain();
  EXPECT_TRUE(*rest == content);

  std::vector<std::string> ranges;
  for (const auto& r : server.requests_for("/file.bin")) ranges.push_back(r.range);
  EXPECT_THAT(ranges, ::testing::ElementsAre("bytes=1000-", "", "", "", "bytes=2000-"));
}

TEST_F(HttpTest, ContentRangeIsReportedAsTheServerSentIt) {
  // The caller compares it with the offset it asked for; the client only parses.
  server.serve("/file.bin", pattern(5000));
  server.set_fault("/file.bin", Fault::wrong_content_range(-500));

  auto body = http_get(*client, server.url("/file.bin"), 1000, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_TRUE(body->partial);
  ASSERT_TRUE(body->content_range);
  EXPECT_EQ(body->content_range->first, 500u);
  EXPECT_EQ(body->content_range->last, 4999u);
}

TEST_F(HttpTest, EmptyBodyEndsAtOnce) {
  server.serve("/empty", "");
  auto body = http_get(*client, server.url("/empty"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->content_length, 0u);
  std::vector<std::byte> buffer(16);
  auto n = body->reader->read(buffer);
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(*n, 0u);
  // The end stays the end.
  n = body->reader->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(HttpTest, LargeBodyArrivesIntactInBoundedReadsEvenAfterTheClientIsGone) {
  const std::string content = pattern(8 << 20);
  server.serve("/large.bin", content);
  auto body = http_get(*client, server.url("/large.bin"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  client.reset();  // the reader keeps what it needs

  // Let the server push while nobody reads: the paused transfer must resume.
  std::this_thread::sleep_for(200ms);
  auto data = read_all(*body->reader, 1000);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(data->size(), content.size());
  EXPECT_TRUE(*data == content) << "the body differs";
}

TEST_F(HttpTest, EndlessBodyCanBeAbandoned) {
  server.serve("/stream", "start");
  server.set_fault("/stream", Fault::endless());
  auto body = http_get(*client, server.url("/stream"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_FALSE(body->content_length);
  std::vector<std::byte> buffer(1 << 20);
  uint64_t total = 0;
  while (total < (16u << 20)) {
    auto n = body->reader->read(buffer);
    ASSERT_TRUE(n) << n.error().chain();
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  body->reader.reset();  // closes the connection; the server's writer stops
}

// --- statuses and redirects ---

TEST_F(HttpTest, ErrorStatusesNameTheStatus) {
  server.serve("/file.bin", "content");
  struct Case {
    const char* path;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"/missing", 0, "HTTP status 404 Not Found"},
      {"/file.bin", 404, "HTTP status 404 Not Found"},
      {"/file.bin", 500, "HTTP status 500 Internal Server Error"},
      {"/file.bin", 503, "HTTP status 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    if (c.status != 0) server.set_fault(c.path, Fault::status(c.status), 1);
    const std::string url = server.url(c.path);
    auto body = http_get(*client, url, 0, not_cancelled);
    ASSERT_FALSE(body) << c.path << " " << c.status;
    EXPECT_EQ(body.error().chain(), "bad status from " + url + ": " + c.text);
  }
}

TEST_F(HttpTest, RedirectsAreFollowedWithTheRange) {
  const std::string content = pattern(3000);
  server.serve("/file.bin", content);
  server.set_fault("/old.bin", Fault::redirect("/moved.bin", 301));
  server.set_fault("/moved.bin", Fault::redirect("/file.bin", 307));

  auto body = http_get(*client, server.url("/old.bin"), 1000, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 206);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, content.substr(1000));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/file.bin");
  EXPECT_EQ(requests[2].range, "bytes=1000-");
  EXPECT_EQ(requests[2].user_agent, build::user_agent);
}

TEST_F(HttpTest, RedirectLoopStopsAfterTheLimit) {
  server.set_fault("/loop", Fault::redirect("/loop"));
  const std::string url = server.url("/loop");
  auto body = http_get(*client, url, 0, not_cancelled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting " + url);
  EXPECT_THAT(body.error().chain(), HasSubstr("redirect"));
  // The first request and 10 redirects followed.
  EXPECT_EQ(server.requests_for("/loop").size(), 11u);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  // Other schemes given directly are refused before anything is sent
  // (OnlyAbsoluteHttpAndHttpsUrlsAreRequested); a redirect cannot reach them either.
  server.set_fault("/to-file", Fault::redirect("file:///etc/hostname"));
  server.set_fault("/to-ftp", Fault::redirect("ftp://127.0.0.1:1/x"));
  for (const std::string& url : {server.url("/to-file"), server.url("/to-ftp")}) {
    auto body = http_get(*client, url, 0, not_cancelled);
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error().message(), "requesting " + url);
    EXPECT_THAT(body.error().chain(), HasSubstr("rotocol")) << body.error().chain();
  }
}

TEST_F(HttpTest, ConnectionRefused) {
  const auto refusing = test::LoopbackSocket::refusing();
  const std::string url = refusing.url("/x");

  auto body = http_get(*client, url, 0, not_cancelled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting " + url);
  EXPECT_THAT(body.error().chain(), HasSubstr("onnect"));
}

TEST_F(HttpTest, MalformedUrlIsARequestError) {
  auto body = http_get(*client, "http://[::1", 0, not_cancelled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting http://[::1");
  EXPECT_NE(body.error().cause(), nullptr);
}

// --- broken and slow bodies ---

TEST_F(HttpTest, TruncatedBodyIsAReadErrorNotAnEnd) {
  const std::string content = pattern(300'000);
  server.serve("/file.bin", content);
  for (const Fault& fault : {Fault::truncate(100'000), Fault::reset(100'000), Fault::cut_chunked(100'000)}) {
#ifdef _WIN32
    // Wine's WinHTTP hides the chunk framing and ends a cut chunked body like
    // a whole one; the engine's size and digest checks still refuse it.
    if (fault.kind == Fault::Kind::cut_chunked) continue;
#endif
    server.set_fault("/file.bin", fault, 1);
    auto body = http_get(*client, server.url("/file.bin"), 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
    if (fault.kind != Fault::Kind::cut_chunked) {
      EXPECT_EQ(body->content_length, content.size());
    }
    std::string received;
    std::vector<std::byte> buffer(64 * 1024);
    Result<size_t> n;
    while ((n = body->reader->read(buffer)) && *n > 0) received.append(reinterpret_cast<char*>(buffer.data()), *n);
    ASSERT_FALSE(n) << "a cut transfer ended like a complete one";
    EXPECT_FALSE(n.error().message().empty());
    // What did arrive is handed over before the error.
    EXPECT_LE(received.size(), 100'000u);
    EXPECT_TRUE(received == content.substr(0, received.size()));
    if (fault.kind != Fault::Kind::reset) {
      EXPECT_EQ(received.size(), 100'000u);
    }
  }
}

TEST_F(HttpTest, ChunkedBodyEndingEarlyIsACleanShortEnd) {
  // Nothing announced a length: only the caller's size check can see this.
  const std::string content = pattern(10'000);
  server.serve("/file.bin", content);
  server.set_fault("/file.bin", Fault::short_chunked(4000));
  auto body = http_get(*client, server.url("/file.bin"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_FALSE(body->content_length);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, content.substr(0, 4000));
}

TEST(HttpTimeouts, ServerThatNeverAnswersFailsAfterTheResponseLimit) {
  FaultServer server;
  server.set_fault("/x", Fault::no_response(30s));
  auto client = client_with(quick_settings());
  const std::string url = server.url("/x");
  const auto start = std::chrono::steady_clock::now();
  auto body = http_get(*client, url, 0, not_cancelled);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().chain(), "requesting " + url + ": no response within 1 s");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(HttpTimeouts, StalledBodyFailsTheReadAfterTheReadLimit) {
  FaultServer server;
  const std::string content = pattern(10'000);
  server.serve("/x", content);
  server.set_fault("/x", Fault::stall_body(30s, 2000));
  auto client = client_with(quick_settings());
  auto body = http_get(*client, server.url("/x"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();

  std::vector<std::byte> buffer(64 * 1024);
  size_t received = 0;
  Result<size_t> n;
  while (received < 2000 && (n = body->reader->read(buffer)) && *n > 0) received += *n;
  EXPECT_EQ(received, 2000u);
  const auto start = std::chrono::steady_clock::now();
  n = body->reader->read(buffer);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().chain(), "no data received for 1 s");
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(HttpTimeouts, SlowButSteadyTransfersAreNotTimedOut) {
  // Each limit bounds one wait, not the whole transfer: a trickle that takes
  // longer than the read limit overall, and a pause shorter than it, both pass.
  // Gaps of half the limit leave a wide margin on a loaded machine.
  FaultServer server;
  const std::string content = pattern(6000);
  server.serve("/trickle", content);
  server.set_fault("/trickle", Fault::trickle(1000, 500ms));  // 2.5 s in all
  server.serve("/pause", content);
  server.set_fault("/pause", Fault::stall_body(1s, 3000));
  ClientSettings settings = quick_settings();
  settings.response_timeout = 2s;
  settings.read_timeout = 2s;
  auto client = client_with(settings);
  for (const char* path : {"/trickle", "/pause"}) {
    auto body = http_get(*client, server.url(path), 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
    auto data = read_all(*body->reader);
    ASSERT_TRUE(data) << path << ": " << data.error().chain();
    EXPECT_EQ(*data, content) << path;
  }
}

// A body that drips in below the low-speed floor fails with "transfer too
// slow" once a window of waiting has brought too little, every byte that
// arrived handed over first; each drip is far quicker than the read limit.
TEST(HttpTimeouts, ADripBelowTheFloorEndsTheTransfer) {
  FaultServer server;
  const std::string content = pattern(100'000);
  server.serve("/drip", content);
  server.set_fault("/drip", Fault::trickle(5, 50ms));  // 100 bytes per second
  ClientSettings settings = default_settings();
  settings.low_speed_limit = 1000;
  settings.low_speed_window = 1s;
  auto client = client_with(settings);
  for (uint64_t offset : {uint64_t{0}, uint64_t{5000}}) {
    SCOPED_TRACE(offset);
    const auto start = std::chrono::steady_clock::now();
    auto body = http_get(*client, server.url("/drip"), offset, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
    std::string received;
    std::array<std::byte, 4096> buffer;
    Result<size_t> n;
    while ((n = body->reader->read(buffer)) && *n > 0)
      received.append(reinterpret_cast<const char*>(buffer.data()), *n);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(n) << "the drip was read to its end";
    EXPECT_THAT(n.error().chain(), StartsWith("transfer too slow: "));
    EXPECT_GE(received.size(), 5u);
    EXPECT_EQ(received, content.substr(offset, received.size()));
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 20s);
  }
}

// --- cancellation ---

// Sets a flag after a delay, from another thread; joined at the end of the scope.
class CancelLater {
 public:
  CancelLater(CancelFlag flag, std::chrono::milliseconds delay)
      : thread_([flag, delay] {
          std::this_thread::sleep_for(delay);
          flag.cancel();
        }) {}
  ~CancelLater() { thread_.join(); }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::thread thread_;
};

TEST(HttpCancel, EveryWaitEndsSoonAfterTheFlagIsSet) {
  // The run's own 30 s limits: only the flag can end these waits early.
  FaultServer server;
  const std::string content = pattern(200'000);
  for (const char* path : {"/headers", "/stalled", "/trickle"}) server.serve(path, content);
  server.set_fault("/headers", Fault::no_response(60s));
  server.set_fault("/stalled", Fault::stall_body(60s, 1000));
  server.set_fault("/trickle", Fault::trickle(10, 100ms));  // 2000 s for the whole body
  // A listener whose accept queue is full: the system drops further SYNs, so
  // a connect waits.
  const auto full = test::LoopbackSocket::listening(0);
  std::vector<test::UniqueFd> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(test::net::start_connect(full.port()));
  std::this_thread::sleep_for(100ms);

  struct Case {
    const char* phase;
    std::string url;
  };
  const Case cases[] = {
      {"connecting", full.url("/x")},
      {"waiting for the response", server.url("/headers")},
      {"a stalled body", server.url("/stalled")},
      {"a trickling body", server.url("/trickle")},
  };
  for (const Case& c : cases) {
    auto client = client_with(default_settings());
    CancelFlag cancel;
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> outcome;
    {
      CancelLater later(cancel, 300ms);
      auto body = http_get(*client, c.url, 0, cancel);
      outcome = body ? read_all(*body->reader) : fail(body.error());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(outcome) << c.phase << ": the transfer ended without the flag";
    EXPECT_EQ(outcome.error().root_cause().message(), "cancelled") << c.phase << ": " << outcome.error().chain();
    // Far below the 30 s limits; a cancelled wait ends within about a second.
    EXPECT_LT(elapsed, 5s) << c.phase;
  }
}

TEST(HttpCancel, AFlagSetBeforehandSendsNothing) {
  FaultServer server;
  server.serve("/x", "x");
  auto client = client_with(default_settings());
  CancelFlag cancel;
  cancel.cancel();
  const std::string url = server.url("/x");
  auto body = http_get(*client, url, 0, cancel);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().chain(), "requesting " + url + ": cancelled");
  EXPECT_TRUE(server.requests().empty());
}

// --- the rate limit ---

TEST(HttpRateLimit, TheBucketsArithmeticOnAnInjectedClock) {
  using Clock = RateLimit::Clock;
  Clock::time_point now{};
  const uint64_t rate = 1'000'000;  // bytes a second: one byte is 1 us
  RateLimit limit(rate, [&] { return now; });
  EXPECT_EQ(limit.burst(), 100'000u);  // a tenth of a second
  EXPECT_EQ(limit.chunk(), 50'000u);   // a twentieth

  // The bucket starts full: a burst goes at once, anything beyond waits for
  // its share of the second.
  EXPECT_EQ(limit.reserve(100'000), Clock::duration::zero());
  EXPECT_EQ(limit.reserve(500'000), 500ms);
  // Readers that come at the same moment queue behind one another.
  EXPECT_EQ(limit.reserve(50'000), 550ms);
  EXPECT_EQ(limit.reserve(50'000), 600ms);
  // Time passing pays the debt off.
  now += 400ms;
  EXPECT_EQ(limit.reserve(1'000), 201ms);

  // A short read gives back what it did not use.
  limit.refund(1'000);
  EXPECT_EQ(limit.reserve(0), 200ms);
  limit.refund(50'000);
  EXPECT_EQ(limit.reserve(0), 150ms);

  // Idle time is credit only up to a full bucket.
  now += 10s;
  EXPECT_EQ(limit.reserve(100'000), Clock::duration::zero());
  EXPECT_EQ(limit.reserve(1), 1us);

  // Chunks stay between 4 KiB and 64 KiB, the burst at least one chunk.
  struct Sizes {
    uint64_t rate;
    size_t chunk;
    uint64_t burst;
  };
  for (const Sizes& c : {Sizes{1, 4096, 4096}, Sizes{40'000, 4096, 4096}, Sizes{100'000, 5000, 10'000},
                         Sizes{16 << 20, 65536, (16 << 20) / 10}, Sizes{UINT64_MAX, 65536, UINT64_MAX / 10}}) {
    RateLimit sized(c.rate, [&] { return now; });
    EXPECT_EQ(sized.chunk(), c.chunk) << c.rate;
    EXPECT_EQ(sized.burst(), c.burst) << c.rate;
  }
  // One byte a second: each byte is a second, rounded up, never overflowing.
  RateLimit slow(1, [&] { return now; });
  EXPECT_EQ(slow.reserve(4096), Clock::duration::zero());
  EXPECT_EQ(slow.reserve(3), 3s);
  EXPECT_EQ(slow.reserve(UINT64_MAX), std::chrono::hours(365 * 24) + 3s);
  RateLimit fast(UINT64_MAX, [&] { return now; });
  EXPECT_EQ(fast.reserve(UINT64_MAX / 10), Clock::duration::zero());
  EXPECT_EQ(fast.reserve(UINT64_MAX), 1s);
}

// Sixteen readers that each read a chunk whenever their wait is over, on a
// simulated clock: over a run, and in every second of it, the bytes keep to
// the limit (a second may carry the starting burst on top).
TEST(HttpRateLimit, ManyReadersTogetherKeepToTheLimitOverARun) {
  using Clock = RateLimit::Clock;
  for (const uint64_t rate : {uint64_t{1} << 20, uint64_t{4} << 20, uint64_t{16} << 20, uint64_t{50'000}}) {
    Clock::time_point now{};
    RateLimit limit(rate, [&] { return now; });
    std::vector<Clock::time_point> ready(16, now);
    std::vector<uint64_t> per_second(21, 0);
    uint64_t total = 0;
    // Some reads come short (the server had less at hand), giving back part
    // of their reservation.
    for (uint64_t step = 0; now < Clock::time_point{} + 20s; ++step) {
      const size_t reader = static_cast<size_t>(std::min_element(ready.begin(), ready.end()) - ready.begin());
      now = ready[reader];
      const Clock::duration wait = limit.reserve(limit.chunk());
      const uint64_t got = step % 3 == 0 ? limit.chunk() / 4 : limit.chunk();
      limit.refund(limit.chunk() - got);
      // The bytes arrive when the wait is over, and the reader reads again
      // a little later.
      const Clock::time_point arrival = now + wait;
      const auto second = static_cast<size_t>(
          std::chrono::duration_cast<std::chrono::seconds>(arrival.time_since_epoch()).count());
      if (second < per_second.size()) per_second[second] += got;
      total += got;
      ready[reader] = arrival + 1ms;
    }
    const double seconds = 20.0;
    const uint64_t counted = std::accumulate(per_second.begin(), per_second.begin() + 20, uint64_t{0});
    EXPECT_NEAR(static_cast<double>(counted) / seconds, static_cast<double>(rate), 0.01 * static_cast<double>(rate))
        << rate;
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_LE(per_second[i], rate + limit.burst() + limit.chunk()) << rate << " in second " << i;
    }
  }
}

TEST(HttpRateLimit, ALimitedClientsReadsComeWholeInChunksAndAWaitEndsOnCancel) {
  FaultServer server;
  const std::string small = pattern(40'000);
  const std::string large = pattern(1'000'000);
  server.serve("/small", small);
  server.serve("/large", large);
  ClientSettings settings = default_settings();
  // 4 KiB a second: a 4 KiB chunk, and a bucket of one chunk.
  settings.rate_limit = std::make_shared<RateLimit>(4096);
  auto client = client_with(settings);

  // Reads ask for one chunk at a time, whatever the buffer.
  {
    ClientSettings quick = default_settings();
    quick.rate_limit = std::make_shared<RateLimit>(64 << 20);
    auto fast = client_with(quick);
    auto body = http_get(*fast, server.url("/small"), 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
    std::vector<std::byte> buffer(256 * 1024);
    std::string got;
    for (;;) {
      auto n = body->reader->read(buffer);
      ASSERT_TRUE(n) << n.error().chain();
      if (*n == 0) break;
      EXPECT_LE(*n, quick.rate_limit->chunk());
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(got, small);
  }

  // A million bytes at 4 KiB a second would take four minutes: the flag
  // ends the wait at once.
  CancelFlag cancel;
  auto body = http_get(*client, server.url("/large"), 0, cancel);
  ASSERT_TRUE(body) << body.error().chain();
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> outcome;
  {
    CancelLater later(cancel, 300ms);
    outcome = read_all(*body->reader);
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().root_cause().message(), "cancelled");
  EXPECT_EQ(outcome.error().kind(), ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// --- which URLs are requested, and how ---

TEST_F(HttpTest, OnlyAbsoluteHttpAndHttpsUrlsAreRequested) {
  // Without a scheme a library guesses http: "127.0.0.1:{port}/x" would reach
  // this server in clear text, "relative/x" a host named "relative".
  server.serve("/x", "x");
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : {hostport + "/x", std::string("relative/x"), std::string("/x"), std::string(""),
                                 std::string("http:/x"), std::string("http:///x"), "//" + hostport + "/x",
                                 "ftp://" + hostport + "/x", std::string("file:///etc/hostname")}) {
    auto body = http_get(*client, url, 0, not_cancelled);
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error().chain(), "requesting " + url + ": only absolute http and https URLs are requested");
  }
  EXPECT_TRUE(server.requests().empty());
  // Scheme letters in any case are still http.
  auto body = http_get(*client, "HTTP://" + hostport + "/x", 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
}

TEST(HttpRequestTarget, BytesOutsideVisibleAsciiArePercentEncodedAndTheRestKept) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/plain/a-b_c.bin", "http://h/plain/a-b_c.bin"},
      {"http://h/caf\xC3\xA9/x y.bin", "http://h/caf%C3%A9/x%20y.bin"},
      {"http://h/already%20encoded/%E9", "http://h/already%20encoded/%E9"},
      {"https://h:8443/a?q=\xFF&r=~!*'()[]#frag", "https://h:8443/a?q=%FF&r=~!*'()[]#frag"},
      {"http://h/tab\there\x7F", "http://h/tab%09here%7F"},
      {"http://user:p%40ss@h?x=\xC3\xA9", "http://user:p%40ss@h?x=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_request_target(c.url), c.expected) << c.url;
}

// --- proxies ---

// The environment of one test: a proxy for http and https, and nothing
// exempt (the test script exempts loopback addresses).
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::string& proxy)
      : http_("http_proxy", proxy.empty() ? nullptr : proxy.c_str()),
        https_("https_proxy", proxy.empty() ? nullptr : proxy.c_str()),
#ifdef _WIN32
        // One variable on Windows, where names ignore letter case.
        https_upper_("HTTPS_PROXY", proxy.empty() ? nullptr : proxy.c_str()),
#else
        https_upper_("HTTPS_PROXY", nullptr),
#endif
        all_("all_proxy", nullptr),
        all_upper_("ALL_PROXY", nullptr),
        no_("no_proxy", nullptr),
        no_upper_("NO_PROXY", nullptr) {
  }

 private:
  test::ScopedEnv http_, https_, https_upper_, all_, all_upper_, no_, no_upper_;
};

TEST(HttpProxy, TheProxyComesFromTheStandardVariables) {
  struct Case {
    const char* url;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://h/x", {}, std::nullopt},
      {"http://h/x", {{"http_proxy", "http://p:3128"}}, "http://p:3128"},
      {"http://h/x", {{"HTTP_PROXY", "http://p:3128"}}, std::nullopt},  // never the upper-case name for http
      {"https://h/x", {{"HTTPS_PROXY", "p:3128"}}, "p:3128"},
      {"HTTPS://h/x", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "http://a:1"},
      {"https://h/x", {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"http://h/x", {{"ALL_PROXY", "socks5://s:1080"}}, "socks5://s:1080"},
      {"http://h/x", {{"http_proxy", ""}}, std::nullopt},
      {"http://h/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, std::nullopt},
      {"http://a.example.org:8080/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "x.net, example.org"}}, std::nullopt},
      {"http://a.example.org/x", {{"http_proxy", "http://p:1"}, {"NO_PROXY", ".EXAMPLE.org"}}, std::nullopt},
      {"http://badexample.org/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "example.org"}}, "http://p:1"},
      {"http://10.1.2.3/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, std::nullopt},
      {"http://11.1.2.3/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://p:1"},
      {"http://[::1]:80/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "::1"}}, std::nullopt},
      {"http://user@127.0.0.1/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Windows names its environment variables without regard to letter case:
    // the rows that tell two spellings apart do not apply there.
    const auto spelled_apart = [&c] {
      for (const auto& [name, value] : c.env) {
        if (std::string_view(name) == "HTTP_PROXY") return true;
        for (const auto& [other, ignored] : c.env) {
          if (name != other && text::ascii_iequals(name, other)) return true;
        }
      }
      return false;
    };
    if (spelled_apart()) continue;
#endif
    ProxyEnv clean("");
    test::ScopedEnv http_upper("HTTP_PROXY", nullptr);
    std::vector<std::unique_ptr<test::ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<test::ScopedEnv>(name, value));
    EXPECT_EQ(proxy_for(c.url), c.expected) << c.url;
  }
  EXPECT_EQ(display_proxy("http://user:secret@p:3128"), "http://p:3128");
  EXPECT_EQ(display_proxy("user:secret@p:3128"), "p:3128");
  EXPECT_EQ(display_proxy("http://p:3128"), "http://p:3128");
}

TEST(HttpProxy, ThroughAPlainHttpProxyTheTargetIsEncodedAsOnADirectRequest) {
  FaultServer origin;
  FaultServer proxy;
  const std::string path = "/dir/caf\xC3\xA9 1%2B.bin";
  const std::string sent_path = "/dir/caf%C3%A9%201%2B.bin";
  // The test servers look paths up as they were sent.
  origin.serve(sent_path, "direct");
  proxy.serve(sent_path, "proxied");
  auto client = client_with(default_settings());

  {
    ProxyEnv env("");
    auto body = http_get(*client, origin.url(path), 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
  }
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].path, sent_path);

  ProxyEnv env(proxy.url(""));
  const std::string far = "http://files.invalid" + path;
  auto body = http_get(*client, far, 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  ASSERT_EQ(proxy.requests().size(), 1u);
  std::string target = proxy.requests()[0].path;
#ifdef _WIN32
  // WinHTTP names the default port in the absolute form.
  if (target.starts_with("http://files.invalid:80/")) target.erase(std::string_view("http://files.invalid").size(), 3);
#endif
  EXPECT_EQ(target, "http://files.invalid" + sent_path);
}

TEST(HttpProxy, ErrorsOnTheWayThroughAProxySaySo) {
  FaultServer proxy;
  proxy.set_fault("/gateway", Fault::status(502));
  proxy.set_fault("/auth", Fault::status(407));
  proxy.set_fault("/missing", Fault::status(404));
  const auto refusing = test::LoopbackSocket::refusing();
  const std::string shown = proxy.url("");
  // Credentials in the proxy setting never reach a message.
  const std::string with_password = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  auto client = client_with(default_settings());

  struct Case {
    std::string proxy;
    std::string url;
    std::string chain;  // expected prefix of the chain
  };
  const Case cases[] = {
      {with_password, "http://files.invalid/gateway",
       "bad status from http://files.invalid/gateway: HTTP status 502 Bad Gateway, through the proxy " + shown},
      {with_password, "http://files.invalid/missing",
       "bad status from http://files.invalid/missing: HTTP status 404 Not Found, through the proxy " + shown},
      {with_password, "http://files.invalid/auth",
       "bad status from http://files.invalid/auth: HTTP status 407 Proxy Authentication Required, from the proxy " +
           shown},
      // The tunnel for https: this proxy answers the CONNECT with 404.
      {with_password, "https://files.invalid/x",
       "requesting https://files.invalid/x: through the proxy " + shown + ": "},
      {refusing.url(""), "http://files.invalid/x",
       "requesting http://files.invalid/x: through the proxy " + refusing.url("") + ": "},
  };
  for (const Case& c : cases) {
    ProxyEnv env(c.proxy);
    auto body = http_get(*client, c.url, 0, not_cancelled);
    ASSERT_FALSE(body) << c.url;
    EXPECT_THAT(body.error().chain(), StartsWith(c.chain));
    EXPECT_THAT(body.error().chain(), Not(HasSubstr("secret")));
  }
  EXPECT_EQ(proxy.requests().size(), 4u);
  EXPECT_EQ(proxy.requests().back().method, "CONNECT");
}

TEST(HttpProxy, CredentialsInTheProxySettingReachTheProxyAndNoMessage) {
  FaultServer proxy;
  proxy.serve("/file.bin", "through the proxy");
  // The password has characters a URL must percent-encode.
  proxy.set_fault("/file.bin", Fault::proxy_auth("player:s3cr@t pw"));
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  auto client = client_with(default_settings());

  struct Case {
    std::string proxy;
    bool admitted;
  };
  const Case cases[] = {
      {"http://player:s3cr%40t%20pw@" + address, true},
      {"player:s3cr%40t%20pw@" + address, true},  // without a scheme
      {"http://player:wrong-s3cr%40t@" + address, false},
      {"http://" + address, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(display_proxy(c.proxy));
    ProxyEnv env(c.proxy);
    proxy.clear_requests();
    auto body = http_get(*client, "http://files.invalid/file.bin", 0, not_cancelled);
    if (c.admitted) {
      ASSERT_TRUE(body) << body.error().chain();
      EXPECT_EQ(read_all(*body->reader).value_or("?"), "through the proxy");
      // With the first request (libcurl), or with the same request again once
      // the proxy has asked for them (WinHTTP, where it cannot send them
      // unasked).
      EXPECT_LE(proxy.requests().size(), 2u);
      EXPECT_THAT(proxy.requests().back().header("Proxy-Authorization"), StartsWith("Basic "));
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().chain(),
                "bad status from http://files.invalid/file.bin: HTTP status 407 Proxy "
                "Authentication Required, from the proxy http://" +
                    address);
      EXPECT_THAT(body.error().chain(), Not(HasSubstr("s3cr")));
    }
    ASSERT_FALSE(proxy.requests().empty());
    // The credentials travel only in the header meant for the proxy.
    for (const auto& request : proxy.requests()) {
      EXPECT_THAT(request.path, Not(HasSubstr("s3cr")));
      EXPECT_EQ(request.header("Authorization"), "");
    }
  }

  // Where no proxy is used, nothing of the setting is sent.
  FaultServer origin;
  origin.serve("/file.bin", "direct");
  {
    ProxyEnv env("");
    auto body = http_get(*client, origin.url("/file.bin"), 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
  }
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].header("Proxy-Authorization"), "");
}

// A password that holds characters a URL would percent-encode, written
// without the encoding: it still reaches the proxy, and no message (event,
// status line or log line) ever shows it, whatever curl or WinHTTP say.
TEST(HttpProxy, APasswordWrittenWithoutEncodingIsNeverShown) {
  const std::string passwords[] = {"pa@ss", "pa ss", "pa/ss", "pa#ss", "100%sure", "a@b/c d#e%"};
  const auto refusing = test::LoopbackSocket::refusing();
  auto client = client_with(default_settings());
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    FaultServer proxy;
    proxy.serve("/file.bin", "through the proxy");
    proxy.set_fault("/file.bin", Fault::proxy_auth("player:" + password));
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    {
      ProxyEnv env("http://player:" + password + "@" + address);
      auto body = http_get(*client, "http://files.invalid/file.bin", 0, not_cancelled);
      ASSERT_TRUE(body) << body.error().chain();
      EXPECT_EQ(read_all(*body->reader).value_or("?"), "through the proxy");
      // A failure through the same setting.
      auto missing = http_get(*client, "http://files.invalid/other.bin", 0, not_cancelled);
      ASSERT_FALSE(missing);
      EXPECT_THAT(missing.error().chain(), AllOf(HasSubstr("through the proxy http://" + address),
                                                 Not(HasSubstr(password)), Not(HasSubstr("player"))));
    }
    {
      // A proxy that is not there: curl's and WinHTTP's own texts name it.
      const std::string port = refusing.url("").substr(refusing.url("").rfind(':'));
      ProxyEnv env("http://player:" + password + "@127.0.0.1" + port);
      auto body = http_get(*client, "http://files.invalid/file.bin", 0, not_cancelled);
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error().chain(), AllOf(StartsWith("requesting http://files.invalid/file.bin: through the "
                                                         "proxy http://127.0.0.1" +
                                                         port),
                                              Not(HasSubstr(password))));
    }
  }
}

// A setting that is no proxy address is named by its variable, never shown.
TEST(HttpProxy, AMalformedProxyVariableIsNamedWithoutItsValue) {
  auto client = client_with(default_settings());
  const char* settings[] = {"http://player:secret@pro xy:3128",
                            "http://player:secret@proxy:31x8",
                            "http://player:secret@proxy:3128/path",
                            "http://player:secret@",
                            "secret stuff",
                            "http://player:secret@[::1:3128",
                            "ht tp://player:secret@proxy:3128"};
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    ProxyEnv env(setting);
    auto body = http_get(*client, "http://files.invalid/file.bin", 0, not_cancelled);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().chain(),
              "requesting http://files.invalid/file.bin: the proxy variable http_proxy is "
              "malformed (its value is not shown: it may hold a password)");
  }
  struct Case {
    const char* setting;
    const char* address;
  };
  const Case fine[] = {{"proxy:3128", "http://proxy:3128"},
                       {"http://u:p@Proxy.example:8080/", "http://Proxy.example:8080"},
                       {"socks5h://[::1]:1080", "socks5h://[::1]:1080"},
                       {"https://proxy", "https://proxy"}};
  for (const Case& c : fine) {
    const auto parsed = parse_proxy(c.setting);
    ASSERT_TRUE(parsed) << c.setting;
    EXPECT_EQ(parsed->address, c.address);
  }
}

TEST(HttpProxy, CredentialsAreTakenFromTheSettingDecoded) {
  struct Case {
    const char* proxy;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"http://user:pass@proxy:3128", std::pair<std::string, std::string>{"user", "pass"}},
      {"user:p%40ss%3Aw%20rd@proxy:3128/", std::pair<std::string, std::string>{"user", "p@ss:w rd"}},
      {"http://d%5Cuser@proxy", std::pair<std::string, std::string>{"d\\user", ""}},
      {"http://proxy:3128", std::nullopt},
      // The user information reaches to the last @, whatever it holds.
      {"http://us/er:p@ss#w rd%@proxy:3128", std::pair<std::string, std::string>{"us/er", "p@ss#w rd%"}},
      {"http://@proxy:3128", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = proxy_credentials(c.proxy);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.proxy;
    if (got) {
      EXPECT_EQ(got->user, c.expected->first) << c.proxy;
      EXPECT_EQ(got->password, c.expected->second) << c.proxy;
    }
  }
}

#ifndef _WIN32
TEST(HttpProxy, ThroughARealProxyTargetsErrorsAndTunnelsBehave) {
  test::Tinyproxy proxy;
  FaultServer origin;
  test::TlsServer tls;
  const std::string sent_path = "/dir/caf%C3%A9%201%2B.bin";
  origin.serve(sent_path, "plain");
  tls.serve("/file.bin", "secure");
  const auto refusing = test::LoopbackSocket::refusing();
  test::ScopedEnv trust("SSL_CERT_FILE", tls.certificate().c_str());
  ProxyEnv env(proxy.url());
  auto client = client_with(default_settings());

  // The target goes out encoded, and the proxy passes it on as it is.
  auto body = http_get(*client, origin.url("/dir/caf\xC3\xA9 1%2B.bin"), 0, not_cancelled, {.revalidate = true});
  ASSERT_TRUE(body) << body.error().chain() << "\n" << proxy.log();
  EXPECT_EQ(read_all(*body->reader).value_or("?"), "plain");
  ASSERT_EQ(origin.requests().size(), 1u);
  const auto seen = origin.requests()[0];
  EXPECT_EQ(seen.path, sent_path);
  EXPECT_THAT(seen.header("Via"), HasSubstr("tervane-test"));  // it did pass the proxy
  EXPECT_EQ(seen.header("Cache-Control"), "no-cache");

  // https through a CONNECT tunnel, the certificate checked end to end.
  body = http_get(*client, tls.url("/file.bin"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain() << "\n" << proxy.log();
  EXPECT_EQ(read_all(*body->reader).value_or("?"), "secure");

  // The proxy cannot reach the server: its own error answer is named as such.
  const std::string unreachable = refusing.url("/x");
  body = http_get(*client, unreachable, 0, not_cancelled);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().chain(), StartsWith("bad status from " + unreachable + ": HTTP status 5"));
  EXPECT_THAT(body.error().chain(), EndsWith(", through the proxy " + proxy.url()));
}

#endif

// --- what the response may be ---

TEST(HttpResponse, ABodyInAnEncodingNeverAskedForIsRefusedByName) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
  test::CannedServer gzip(head + "Content-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00");
  test::CannedServer identity(head + "Content-Encoding: identity\r\n\r\nbody");
  auto client = client_with(default_settings());

  const std::string url = gzip.url("/manifest.json");
  auto refused = http_get(*client, url, 0, not_cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "requesting " + url + ": the body came with Content-Encoding gzip, which was never asked for");
  ASSERT_EQ(gzip.request_heads().size(), 1u);
  EXPECT_THAT(gzip.request_heads()[0], Not(HasSubstr("Accept-Encoding")));

  auto body = http_get(*client, identity.url("/x"), 0, not_cancelled);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(read_all(*body->reader).value_or("?"), "body");
}

// gzip is asked for with "Accept-Encoding: gzip" and decoded here, the same
// on every backend: exactly one gzip member, checked to its end, and nothing
// after it.
TEST(HttpResponse, AGzipBodyIsOneMemberDecodedAsItIsRead) {
  const std::string text = pattern(300 * 1024);
  const std::string one = manifest_tool::gzip(text).value();
  // The member ends with the CRC-32 of the text and its length, 4 bytes each.
  std::string wrong_crc = one;
  wrong_crc[one.size() - 6] ^= 1;
  std::string wrong_length = one;
  wrong_length[one.size() - 2] ^= 1;
  struct Case {
    std::string name;
    std::string encoding;
    std::string body;
    std::string detail;  // "": the body reads as the text
  };
  const std::vector<Case> cases = {
      {"one member", "gzip", one, ""},
      {"x-gzip", "x-gzip", one, ""},
      {"in capitals", "GZIP", one, ""},
      {"two members", "gzip", one + one, "a second gzip member follows the first"},
      {"bytes after the member", "gzip", one + "trailing", "data follows the end of the gzip data"},
      {"zeros after the member", "gzip", one + std::string(8, '\0'), "data follows the end of the gzip data"},
      {"cut short", "gzip", one.substr(0, one.size() / 2), "the gzip data ends early"},
      {"cut in its trailer", "gzip", one.substr(0, one.size() - 3), "the gzip data ends early"},
      {"a wrong CRC", "gzip", wrong_crc, "the gzip data is invalid"},
      {"a wrong length", "gzip", wrong_length, "the gzip data is invalid"},
      {"not gzip at all", "gzip", "{\"files\": []}", "the gzip data is invalid"},
      {"empty", "gzip", "", "the gzip data ends early"},
  };
  test::FaultServer server;
  auto client = client_with(default_settings());
  RequestOptions options;
  options.accept_gzip = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/manifest.json", c.body);
    server.set_fault("/manifest.json", Fault::content_encoding(c.encoding));
    auto body = http_get(*client, server.url("/manifest.json"), 0, not_cancelled, options);
    ASSERT_TRUE(body) << body.error().chain();
    EXPECT_TRUE(body->decoded);
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
    auto decoded = read_all(*body->reader, 4096);
    if (c.detail.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().chain();
      EXPECT_TRUE(decoded->size() == text.size() && *decoded == text);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), "the manifest's compressed data is malformed");
      EXPECT_THAT(decoded.error().chain(), HasSubstr(c.detail));
    }
  }
}

// The manifest asks for gzip and names its stored copy; the files fetched
// next on the same client ask for neither.
TEST(HttpResponse, ValidatorsAndGzipGoOnlyWithTheRequestThatAsksForThem) {
  test::FaultServer server;
  server.serve("/manifest.json", "{}");
  server.serve("/a.bin", "abc");
  auto client = client_with(default_settings());
  RequestOptions manifest_options;
  manifest_options.if_none_match = "\"1\"";
  manifest_options.if_modified_since = "Wed, 01 Jan 2025 00:00:00 GMT";
  manifest_options.accept_gzip = true;
  auto manifest = http_get(*client, server.url("/manifest.json"), 0, not_cancelled, manifest_options);
  ASSERT_TRUE(manifest) << manifest.error().chain();
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(read_all(*manifest->reader).value_or("?"), "{}");
  EXPECT_THAT(manifest->etag, StartsWith("\""));
  EXPECT_THAT(manifest->last_modified, EndsWith(" GMT"));
  auto file = http_get(*client, server.url("/a.bin"), 0, not_cancelled);
  ASSERT_TRUE(file) << file.error().chain();
  EXPECT_EQ(read_all(*file->reader).value_or("?"), "abc");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"1\"");
  EXPECT_EQ(requests[0].header("If-Modified-Since"), "Wed, 01 Jan 2025 00:00:00 GMT");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  for (const char* name : {"If-None-Match", "If-Modified-Since", "Accept-Encoding"}) {
    EXPECT_EQ(requests[1].header(name), "") << name;
  }

  // The stored copy's validators are the server's text: one that would break
  // the request's header apart is refused before anything is sent.
  manifest_options.if_none_match = "\"1\"\r\nX-Injected: 1";
  auto refused = http_get(*client, server.url("/manifest.json"), 0, not_cancelled, manifest_options);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().chain(), HasSubstr("a validator of the stored copy holds a control character"));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpResponse, OutsideTextInErrorsIsEscapedAndCut) {
  const std::string reason = "Not Found\x1b[2J" + std::string(1000, 'r') + "\x07";
  test::CannedServer server("HTTP/1.1 404 " + reason + "\r\nContent-Length: 0\r\n\r\n");
  auto client = client_with(default_settings());
  const std::string url = server.url("/a\nINFO patch complete");
  auto body = http_get(*client, url, 0, not_cancelled);
  ASSERT_FALSE(body);
  const std::string chain = body.error().chain();
  EXPECT_THAT(chain, StartsWith("bad status from " + server.url("/a\\nINFO patch complete") +
                                ": HTTP status 404 Not Found\\u{1b}[2J"));
  EXPECT_THAT(chain, Not(HasSubstr("\x1b")));
  EXPECT_THAT(chain, Not(HasSubstr("\n")));
  EXPECT_THAT(chain, Not(HasSubstr("\x07")));
  EXPECT_THAT(chain, HasSubstr("…"));
  EXPECT_LT(chain.size(), 800u);
  // The raw reason is not part of a request's target either: the newline went out encoded.
  ASSERT_EQ(server.request_heads().size(), 1u);
  EXPECT_THAT(server.request_heads()[0], StartsWith("GET /a%0AINFO%20patch%20complete HTTP/1.1\r\n"));
}

TEST_F(HttpTest, CachesAreAskedToRevalidateOnlyWhenTheRequestSaysSo) {
  server.serve("/manifest.json", "{}");
  for (bool revalidate : {true, false}) {
    server.clear_requests();
    auto body = http_get(*client, server.url("/manifest.json"), 0, not_cancelled, {.revalidate = revalidate});
    ASSERT_TRUE(body) << body.error().chain();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Cache-Control"), revalidate ? "no-cache" : "");
    EXPECT_EQ(server.requests()[0].header("Pragma"), revalidate ? "no-cache" : "");
  }
}

TEST(HttpManifest, TheManifestRequestAsksCachesToRevalidate) {
  FaultServer server;
  server.serve("/client/manifest.json", R"({"files": []})");
  auto client = client_with(default_settings());
  PatchJob job;
  job.manifest_url = server.url("/client/manifest.json");
  auto manifest = fetch_manifest(job, *client);
  ASSERT_TRUE(manifest) << manifest.error().chain();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(server.requests()[0].header("Pragma"), "no-cache");
}

TEST(HttpManifest, ACancelledRunStopsASlowlyTricklingManifest) {
  FaultServer server;
  server.serve("/client/manifest.json", R"({"files": [)" + std::string(100'000, ' ') + "]}");
  server.set_fault("/client/manifest.json", Fault::trickle(16, 50ms));
  auto client = client_with(default_settings());
  PatchJob job;
  job.manifest_url = server.url("/client/manifest.json");
  const auto start = std::chrono::steady_clock::now();
  Result<Manifest> manifest;
  {
    CancelLater later(job.cancel, 300ms);
    manifest = fetch_manifest(job, *client);
  }
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().root_cause().message(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

#ifndef _WIN32
// --- TLS ---

TEST(HttpTls, CertificatesAreVerifiedAndSslCertFileIsTrusted) {
  test::TlsServer server;
  const std::string content = pattern(70'000);
  server.serve("/manifest.json", content);
  const std::string url = server.url("/manifest.json");

  {
    // Neither the system store nor an inherited setting knows this certificate.
    test::ScopedEnv file("SSL_CERT_FILE", nullptr);
    test::ScopedEnv dir("SSL_CERT_DIR", nullptr);
    auto client = client_with(default_settings());
    auto body = http_get(*client, url, 0, not_cancelled);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "requesting " + url);
    EXPECT_THAT(body.error().chain(), HasSubstr("certificate"));
    EXPECT_EQ(body.error().kind(), ErrorKind::tls);
  }

  {
    // A folder of hashed certificates is trusted the same way.
    test::ScopedEnv file("SSL_CERT_FILE", nullptr);
    test::ScopedEnv dir("SSL_CERT_DIR", server.certificate_dir().c_str());
    auto client = client_with(default_settings());
    auto body = http_get(*client, url, 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
  }

  test::ScopedEnv file("SSL_CERT_FILE", server.certificate().c_str());
  auto client = client_with(default_settings());
  // Twice: the second request may reuse the first one's connection.
  for (uint64_t offset : {uint64_t{0}, uint64_t{60'000}}) {
    auto body = http_get(*client, url, offset, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
    EXPECT_EQ(body->partial, offset > 0);
    auto data = read_all(*body->reader);
    ASSERT_TRUE(data) << data.error().chain();
    EXPECT_TRUE(*data == content.substr(offset)) << "offset " << offset;
  }

  // A trusted certificate for another name does not pass: the name is checked too.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/manifest.json";
  auto body = http_get(*client, by_address, 0, not_cancelled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting " + by_address);
}

// Trusted certificates named by the environment must be a regular file and a
// folder (links followed): anything else is refused with its name as the
// client is made, before any request (a FIFO would hang the first one, out
// of reach of any cancel).
TEST(HttpTls, CertificateSettingsThatAreNotAFileAndAFolderAreRefusedByName) {
  test::TlsServer server;
  test::TempDir dir;
  const std::string cert = server.certificate().string();
  const std::string cert_dir = server.certificate_dir().string();
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing.pem").string();
  const std::string link = (dir / "link.pem").string();
  std::filesystem::create_symlink(server.certificate(), link);
  struct Case {
    std::string name;
    const char* file;
    const char* folder;
    std::string error;  // "": the client is made and the server trusted
  };
  const std::vector<Case> cases = {
      {"a file", cert.c_str(), nullptr, ""},
      {"a link to a file", link.c_str(), nullptr, ""},
      {"a folder", nullptr, cert_dir.c_str(), ""},
      {"empty values", "", "", "certificate"},
      {"a FIFO as the file", fifo.c_str(), nullptr,
       "SSL_CERT_FILE names " + fifo + ", which is a FIFO, not a regular file"},
      {"a folder as the file", cert_dir.c_str(), nullptr,
       "SSL_CERT_FILE names " + cert_dir + ", which is a folder, not a regular file"},
      {"a missing file", missing.c_str(), nullptr,
       "SSL_CERT_FILE names " + missing + ", which is nothing (no such file or folder), not a regular file"},
      {"a device as the file", "/dev/null", nullptr,
       "SSL_CERT_FILE names /dev/null, which is a device, not a regular file"},
      {"a FIFO as the folder", nullptr, fifo.c_str(), "SSL_CERT_DIR names " + fifo + ", which is a FIFO, not a folder"},
      {"a file as the folder", nullptr, cert.c_str(), "SSL_CERT_DIR names " + cert + ", which is a file, not a folder"},
  };
  const std::string url = server.url("/x");
  server.serve("/x", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv file("SSL_CERT_FILE", c.file);
    test::ScopedEnv folder("SSL_CERT_DIR", c.folder);
    auto client = make_client(default_settings());
    if (c.error.empty() || c.error == "certificate") {
      ASSERT_TRUE(client) << client.error().chain();
      auto body = http_get(**client, url, 0, not_cancelled);
      if (c.error.empty()) {
        EXPECT_TRUE(body) << body.error().chain();
      } else {
        ASSERT_FALSE(body);  // unset: the system's store, which does not know the server
        EXPECT_THAT(body.error().chain(), HasSubstr(c.error));
      }
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().chain(), c.error);
    }
  }
}

TEST(HttpTls, ARequestThatStartsOnHttpsFollowsRedirectsToHttpsOnly) {
  test::TlsServer server;
  FaultServer plain;
  const std::string content = pattern(5000);
  server.serve("/file.bin", content);
  plain.serve("/file.bin", content);
  server.redirect("/moved.bin", "/file.bin");
  server.redirect("/downgrade.bin", plain.url("/file.bin"));
  plain.set_fault("/up.bin", Fault::redirect(server.url("/file.bin")));
  test::ScopedEnv file("SSL_CERT_FILE", server.certificate().c_str());
  auto client = client_with(default_settings());

  // https to https, and http up to https, are followed.
  for (const std::string& url : {server.url("/moved.bin"), plain.url("/up.bin")}) {
    auto body = http_get(*client, url, 0, not_cancelled);
    ASSERT_TRUE(body) << body.error().chain();
    EXPECT_EQ(read_all(*body->reader).value_or("?"), content) << url;
  }

  const std::string url = server.url("/downgrade.bin");
  plain.clear_requests();
  auto body = http_get(*client, url, 0, not_cancelled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().chain(),
            "requesting " + url + ": refusing a redirect from https to " + plain.url("/file.bin"));
  EXPECT_TRUE(plain.requests().empty());
}

#endif

// --- what failed, as data ---

// Every failure says what it was by its kind and, for a bad status, the
// status; a caller decides on those, and a context wrapped around the error
// keeps them. The error is the request's, or the first failed read's.
TEST(HttpFailures, EachFailureCarriesItsKindAndStatus) {
  FaultServer server;
  const std::string content = pattern(100'000);
  for (const char* path : {"/busy", "/silent", "/stalled", "/drip", "/reset", "/slow-to-answer"})
    server.serve(path, content);
  server.set_fault("/busy", Fault::status(503));
  server.set_fault("/silent", Fault::no_response(30s));
  server.set_fault("/slow-to-answer", Fault::no_response(30s));
  server.set_fault("/stalled", Fault::stall_body(30s, 2000));
  server.set_fault("/drip", Fault::trickle(5, 50ms));  // 100 bytes per second
  server.set_fault("/reset", Fault::reset(10'000));
  server.set_fault("/to-ftp", Fault::redirect("ftp://127.0.0.1:1/x"));
  server.set_fault("/loop", Fault::redirect("/loop"));
  test::CannedServer gzip("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00");
  const auto refusing = test::LoopbackSocket::refusing();
  ClientSettings settings = quick_settings();
  settings.low_speed_limit = 1000;
  settings.low_speed_window = 1s;

  struct Case {
    const char* what;
    std::string url;
    ErrorKind kind;
    int status = 0;
    std::string proxy = {};
    bool cancel_later = false;  // the flag is set 300 ms into the request
  };
  const Case cases[] = {
      {"a refused connection", refusing.url("/x"), ErrorKind::unanswered},
      {"a missing file", server.url("/missing"), ErrorKind::bad_status, 404},
      {"a busy server", server.url("/busy"), ErrorKind::bad_status, 503},
      {"a reset connection", server.url("/reset"), ErrorKind::unanswered},
      {"no response", server.url("/silent"), ErrorKind::timed_out},
      {"a stalled body", server.url("/stalled"), ErrorKind::timed_out},
      {"a drip below the floor", server.url("/drip"), ErrorKind::too_slow},
      {"a cancelled wait", server.url("/slow-to-answer"), ErrorKind::cancelled, 0, "", true},
      {"a URL without a scheme", "127.0.0.1:1/x", ErrorKind::refused_url},
      {"a redirect to ftp", server.url("/to-ftp"), ErrorKind::refused_url},
      {"a redirect loop", server.url("/loop"), ErrorKind::malformed},
      {"an encoding never asked for", gzip.url("/x"), ErrorKind::malformed},
      {"a proxy that refuses", "http://files.invalid/x", ErrorKind::proxy, 0, refusing.url("")},
      {"a missing file through a proxy", "http://files.invalid/missing", ErrorKind::bad_status, 404, server.url("")},
  };
  for (const Case& c : cases) {
    ProxyEnv env(c.proxy);
    auto client = client_with(settings);
    CancelFlag cancel;
    Result<std::string> outcome;
    {
      std::optional<CancelLater> later;
      if (c.cancel_later) later.emplace(cancel, 300ms);
      auto body = http_get(*client, c.url, 0, cancel);
      outcome = body ? read_all(*body->reader) : fail(body.error());
    }
    ASSERT_FALSE(outcome) << c.what;
    const Error& error = outcome.error();
    const Error wrapped = error.wrap("in a context");
    for (const Error* e : {&error, &wrapped}) {
      EXPECT_EQ(e->kind(), c.kind) << c.what << ": " << e->chain();
      EXPECT_EQ(e->http_status(), c.status) << c.what << ": " << e->chain();
    }
  }
  // A cancelled run's flag, set before the request.
  CancelFlag cancelled;
  cancelled.cancel();
  auto client = client_with(settings);
  auto body = http_get(*client, server.url("/busy"), 0, cancelled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::cancelled);
}

}  // namespace
}  // namespace tervane::http
