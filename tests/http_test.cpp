// The HTTP client against real loopback servers: the fault-injecting HTTP
// server and an HTTPS server with a certificate made for the test.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "support/fault_server.hpp"
#include "support/sockets.hpp"
#if !defined(_WIN32)
// The TLS test server is built on a Linux-only library; the Windows build's
// TLS is tested against the system store instead.
#include "support/tls_fixture.hpp"
#endif

namespace tervane::http {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FaultServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

  auto body = http_get(*client, server.url("/file.bin"), 0);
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
  EXPECT_EQ(requests[0].user_agent, "tervane-launcher/0.1.0");
}

TEST_F(HttpTest, ResumeSendsOpenRangeAndGetsThePartialBody) {
  const std::string content = pattern(4 << 20);
  server.serve("/big.bin", content);

  auto body = http_get(*client, server.url("/big.bin"), 3145728);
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

  auto body = http_get(*client, server.url("/file.bin"), 1000);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 200);
  EXPECT_FALSE(body->partial);
  EXPECT_FALSE(body->content_range);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, content);
  EXPECT_EQ(server.requests_for("/file.bin").at(0).range, "bytes=1000-");
}

TEST_F(HttpTest, ContentRangeIsReportedAsTheServerSentIt) {
  // The caller compares it with the offset it asked for; the client only parses.
  server.serve("/file.bin", pattern(5000));
  server.set_fault("/file.bin", Fault::wrong_content_range(-500));

  auto body = http_get(*client, server.url("/file.bin"), 1000);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_TRUE(body->partial);
  ASSERT_TRUE(body->content_range);
  EXPECT_EQ(body->content_range->first, 500u);
  EXPECT_EQ(body->content_range->last, 4999u);
}

TEST_F(HttpTest, EmptyBodyEndsAtOnce) {
  server.serve("/empty", "");
  auto body = http_get(*client, server.url("/empty"), 0);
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
  auto body = http_get(*client, server.url("/large.bin"), 0);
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
  auto body = http_get(*client, server.url("/stream"), 0);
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
    auto body = http_get(*client, url, 0);
    ASSERT_FALSE(body) << c.path << " " << c.status;
    EXPECT_EQ(body.error().chain(), "bad status from " + url + ": " + c.text);
  }
}

TEST_F(HttpTest, RedirectsAreFollowedWithTheRange) {
  const std::string content = pattern(3000);
  server.serve("/file.bin", content);
  server.set_fault("/old.bin", Fault::redirect("/moved.bin", 301));
  server.set_fault("/moved.bin", Fault::redirect("/file.bin", 307));

  auto body = http_get(*client, server.url("/old.bin"), 1000);
  ASSERT_TRUE(body) << body.error().chain();
  EXPECT_EQ(body->status, 206);
  auto data = read_all(*body->reader);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, content.substr(1000));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/file.bin");
  EXPECT_EQ(requests[2].range, "bytes=1000-");
  EXPECT_EQ(requests[2].user_agent, "tervane-launcher/0.1.0");
}

TEST_F(HttpTest, RedirectLoopStopsAfterTheLimit) {
  server.set_fault("/loop", Fault::redirect("/loop"));
  const std::string url = server.url("/loop");
  auto body = http_get(*client, url, 0);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting " + url);
  EXPECT_THAT(body.error().chain(), HasSubstr("redirect"));
  // The first request and 10 redirects followed.
  EXPECT_EQ(server.requests_for("/loop").size(), 11u);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  server.set_fault("/to-file", Fault::redirect("file:///etc/hostname"));
  for (const std::string& url : {std::string("file:///etc/hostname"), server.url("/to-file"),
                                std::string("ftp://127.0.0.1:1/x")}) {
    auto body = http_get(*client, url, 0);
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error().message(), "requesting " + url);
    EXPECT_THAT(body.error().chain(), HasSubstr("rotocol")) << body.error().chain();
  }
}

TEST_F(HttpTest, ConnectionRefused) {
  auto refusing = std::make_optional<test::net::RefusingPort>();
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing->port()) + "/x";

  auto body = http_get(*client, url, 0);
  refusing.reset();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting " + url);
  EXPECT_THAT(body.error().chain(), HasSubstr("onnect"));
}

TEST_F(HttpTest, MalformedUrlIsARequestError) {
  auto body = http_get(*client, "http://[::1", 0);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting http://[::1");
  EXPECT_NE(body.error().cause(), nullptr);
}

// --- broken and slow bodies ---

TEST_F(HttpTest, TruncatedBodyIsAReadErrorNotAnEnd) {
  const std::string content = pattern(300'000);
  server.serve("/file.bin", content);
  for (const Fault& fault : {Fault::truncate(100'000), Fault::reset(100'000), Fault::cut_chunked(100'000)}) {
    SCOPED_TRACE(static_cast<int>(fault.kind));
#ifdef _WIN32
    // Wine's WinHTTP hides the chunk framing and ends a cut chunked body like
    // a whole one; the engine's size and digest checks still refuse it.
    if (fault.kind == Fault::Kind::cut_chunked) continue;
#endif
    server.set_fault("/file.bin", fault, 1);
    auto body = http_get(*client, server.url("/file.bin"), 0);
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
  auto body = http_get(*client, server.url("/file.bin"), 0);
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
  auto body = http_get(*client, url, 0);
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
  auto body = http_get(*client, server.url("/x"), 0);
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
    auto body = http_get(*client, server.url(path), 0);
    ASSERT_TRUE(body) << body.error().chain();
    auto data = read_all(*body->reader);
    ASSERT_TRUE(data) << path << ": " << data.error().chain();
    EXPECT_EQ(*data, content) << path;
  }
}

// --- TLS ---

#if !defined(_WIN32)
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
    auto body = http_get(*client, url, 0);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "requesting " + url);
    EXPECT_THAT(body.error().chain(), HasSubstr("certificate"));
  }

  {
    // A folder of hashed certificates is trusted the same way.
    test::ScopedEnv file("SSL_CERT_FILE", nullptr);
    test::ScopedEnv dir("SSL_CERT_DIR", server.certificate_dir().c_str());
    auto client = client_with(default_settings());
    auto body = http_get(*client, url, 0);
    ASSERT_TRUE(body) << body.error().chain();
  }

  test::ScopedEnv file("SSL_CERT_FILE", server.certificate().c_str());
  auto client = client_with(default_settings());
  // Twice: the second request may reuse the first one's connection.
  for (uint64_t offset : {uint64_t{0}, uint64_t{60'000}}) {
    auto body = http_get(*client, url, offset);
    ASSERT_TRUE(body) << body.error().chain();
    EXPECT_EQ(body->partial, offset > 0);
    auto data = read_all(*body->reader);
    ASSERT_TRUE(data) << data.error().chain();
    EXPECT_TRUE(*data == content.substr(offset)) << "offset " << offset;
  }

  // A trusted certificate for another name does not pass: the name is checked too.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/manifest.json";
  auto body = http_get(*client, by_address, 0);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "requesting " + by_address);
}
#endif

}  // namespace
}  // namespace tervane::http
