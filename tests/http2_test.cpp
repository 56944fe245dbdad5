// HTTP/2 against a real server: nginx over TLS on loopback, with HTTP/2 as
// servers have it (many streams, one stream at a time, GOAWAY after some
// requests, a stream reset) and without it, directly and through a proxy.
// The client's transfers run from many threads at once, as the download
// phase runs them.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "http/http.hpp"
#include "support/content.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

namespace tervane::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Result<std::string> read_all(BodyReader& reader) {
  std::string out;
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    auto n = reader.read(chunk);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// The files of a test: small ones of 1 to 8 KiB, as a game's many small files.
struct Tree {
  test::TempDir dir;
  std::vector<std::string> names;
  std::vector<std::string> contents;

  // Every `large_every`th file (0: none) is a large one of 2 MiB.
  explicit Tree(size_t count, size_t large_every = 0) {
    for (size_t i = 0; i < count; ++i) {
      const bool large = large_every > 0 && i % large_every == large_every / 2;
      names.push_back(fmt::format("f{:04}.bin", i));
      contents.push_back(test::content_of(large ? 2 << 20 : 1024 + (i * 997) % (7 * 1024), static_cast<uint32_t>(i)));
      test::write_file(dir / names.back(), contents.back());
    }
  }
};

// What nginx saw: the protocol and connection of every GET.
struct Seen {
  std::set<std::string> protocols;
  std::set<std::string> connections;
  std::set<std::string> http2_connections;
  size_t requests = 0;
};

Seen parse_log(const std::string& log) {
  Seen seen;
  std::istringstream lines(log);
  std::string method, uri, status, bytes, range, protocol, connection;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (!(fields >> method >> uri >> status >> bytes >> range >> protocol >> connection) || method != "GET") continue;
    seen.protocols.insert(protocol);
    seen.connections.insert(connection);
    if (protocol == "HTTP/2.0") seen.http2_connections.insert(connection);
    ++seen.requests;
  }
  return seen;
}

// Fetches `paths` from `threads` threads at once with one client, each
// request saying the length it expects (from `lengths`, when given); returns
// each body, or its error chain prefixed with "error: ".
std::vector<std::string> fetch_all(Client& client, const test::Nginx& server, const std::vector<std::string>& paths,
                                   size_t threads, const std::vector<std::string>* lengths = nullptr) {
  std::vector<std::string> results(paths.size());
  std::atomic<size_t> next = 0;
  const CancelFlag cancel;
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < paths.size(); i = next++) {
        const RequestOptions options{.expected_length = lengths ? (*lengths)[i].size() : 0};
        auto body = http_get(client, server.url(paths[i]), 0, cancel, options);
        auto data = body ? read_all(*body->reader) : fail(body.error());
        results[i] = data ? *data : "error: " + data.error().chain();
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return results;
}

class Http2 : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client_trusting(const test::Nginx& server) {
    trust_.emplace("SSL_CERT_FILE", server.certificate().c_str());
    auto made = make_client(default_settings());
    EXPECT_TRUE(made) << made.error().chain();
    return made ? std::move(*made) : nullptr;
  }

  // No proxy unless a case asks for one.
  test::ScopedEnv https_proxy_{"https_proxy", nullptr}, https_proxy_upper_{"HTTPS_PROXY", nullptr},
      all_proxy_{"all_proxy", nullptr}, all_proxy_upper_{"ALL_PROXY", nullptr}, no_proxy_{"no_proxy", nullptr},
      no_proxy_upper_{"NO_PROXY", nullptr};
  std::optional<test::ScopedEnv> trust_;
};

// Many small files from many threads at once: every byte right, whatever the
// server allows, and the connections the server's rules call for.
TEST_F(Http2, ManySmallFilesAtOnceShareConnectionsAsTheServerAllows) {
  const Tree tree(400);
  const size_t per_host = static_cast<size_t>(default_settings().max_connections_per_host);
  struct Case {
    const char* name;
    test::NginxHttps https;
    bool proxy;
    const char* protocol;
    size_t fewest_connections;
    size_t most_connections;
  };
  const Case cases[] = {
      // One TLS handshake: every request a stream of one connection.
      {"HTTP/2", {}, false, "HTTP/2.0", 1, 1},
      {"HTTP/2 through a proxy's tunnel", {}, true, "HTTP/2.0", 1, 1},
      // A stream at a time: further connections, never more than a host may have.
      {"HTTP/2, one stream per connection", {true, "http2_max_concurrent_streams 1;"}, false, "HTTP/2.0", 2, per_host},
      // The server sends GOAWAY after 50 requests on a connection: the rest go on a new one.
      {"HTTP/2 with GOAWAY after 50 requests",
       {true, "keepalive_requests 50;"},
       false,
       "HTTP/2.0",
       400 / 50,
       per_host * 400 / 50},
      {"HTTP/1.1 only", {false, ""}, false, "HTTP/1.1", 2, per_host},
  };
  std::vector<std::string> paths = tree.names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Nginx server(tree.dir.path(), c.https);
    std::optional<test::Tinyproxy> proxy;
    std::optional<test::ScopedEnv> via;
    if (c.proxy) {
      proxy.emplace();
      via.emplace("https_proxy", proxy->url().c_str());
    }
    auto client = client_trusting(server);
    ASSERT_TRUE(client);
    const auto results = fetch_all(*client, server, paths, 64);
    size_t wrong = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (results[i] != tree.contents[i] && ++wrong <= 3)
        ADD_FAILURE() << paths[i] << ": " << results[i].substr(0, 300);
    }
    EXPECT_EQ(wrong, 0u);
    const Seen seen = parse_log(server.access_log());
    EXPECT_EQ(seen.requests, paths.size());
    EXPECT_THAT(seen.protocols, ::testing::ElementsAre(c.protocol));
    EXPECT_GE(seen.connections.size(), c.fewest_connections);
    EXPECT_LE(seen.connections.size(), c.most_connections);
    if (proxy) {
      EXPECT_THAT(proxy->log(), ::testing::HasSubstr("CONNECT"));
    }
  }
}

// Files expected to be large go on HTTP/1.1 connections of their own (their
// flow control bounds memory when the reader falls behind); the small ones
// beside them still share one HTTP/2 connection.
TEST_F(Http2, LargeBodiesGoOverHttp11WhileSmallOnesShareAConnection) {
  const Tree tree(200, 40);
  test::Nginx server(tree.dir.path(), test::NginxHttps{});
  auto client = client_trusting(server);
  ASSERT_TRUE(client);
  const auto results = fetch_all(*client, server, tree.names, 32, &tree.contents);
  for (size_t i = 0; i < tree.names.size(); ++i) {
    EXPECT_TRUE(results[i] == tree.contents[i]) << tree.names[i] << ": " << results[i].substr(0, 300);
  }
  const Seen seen = parse_log(server.access_log());
  EXPECT_THAT(seen.protocols, ::testing::ElementsAre("HTTP/1.1", "HTTP/2.0"));
  // Mostly one: while an HTTP/1.1 answer has just marked the host as not
  // multiplexing, curl (7.88) opens a further HTTP/2 connection or two.
  EXPECT_LE(seen.http2_connections.size(), static_cast<size_t>(default_settings().max_connections_per_host));
}

// nginx resets the streams of one location (return 444 over HTTP/2 is a
// RST_STREAM): those requests fail, the others on the same connection go on.
TEST_F(Http2, AResetStreamFailsAloneWhileTheOthersGoOn) {
  const Tree tree(120);
  fs::create_directories(tree.dir / "reset");
  test::Nginx server(tree.dir.path(), test::NginxHttps{true, "location /reset/ { return 444; }"});
  auto client = client_trusting(server);
  ASSERT_TRUE(client);
  std::vector<std::string> paths;
  for (size_t i = 0; i < tree.names.size(); ++i) {
    paths.push_back(tree.names[i]);
    if (i % 10 == 5) paths.push_back("reset/" + tree.names[i]);
  }
  const auto results = fetch_all(*client, server, paths, 32);
  size_t files = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].starts_with("reset/")) {
      EXPECT_THAT(results[i], ::testing::StartsWith("error: requesting " + server.url(paths[i]) + ": ")) << paths[i];
    } else {
      EXPECT_EQ(results[i], tree.contents[files++]) << paths[i];
    }
  }
  const Seen seen = parse_log(server.access_log());
  EXPECT_THAT(seen.protocols, ::testing::ElementsAre("HTTP/2.0"));
  EXPECT_EQ(seen.connections.size(), 1u) << "a reset stream must not end its connection";
}

// A body nobody reads for a while fills its buffer and pauses its stream;
// the other streams of the connection go on meanwhile, and the paused one
// then delivers every byte.
TEST_F(Http2, APausedStreamHoldsUpNoOther) {
  const Tree tree(60);
  const std::string big = test::content_of(24 << 20, 7);
  test::write_file(tree.dir / "big.bin", big);
  test::Nginx server(tree.dir.path(), test::NginxHttps{});
  auto client = client_trusting(server);
  ASSERT_TRUE(client);

  const CancelFlag cancel;
  auto body = http_get(*client, server.url("big.bin"), 0, cancel);
  ASSERT_TRUE(body) << body.error().chain();
  std::vector<std::byte> first(1024);
  ASSERT_TRUE(body->reader->read(first));
  std::this_thread::sleep_for(300ms);  // the stream fills its buffer and pauses

  const auto start = std::chrono::steady_clock::now();
  const auto results = fetch_all(*client, server, tree.names, 16);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (size_t i = 0; i < tree.names.size(); ++i) EXPECT_EQ(results[i], tree.contents[i]) << tree.names[i];

  auto rest = read_all(*body->reader);
  ASSERT_TRUE(rest) << rest.error().chain();
  std::string all(reinterpret_cast<const char*>(first.data()), first.size());
  all += *rest;
  EXPECT_TRUE(test::same_bytes(all, big));
  const Seen seen = parse_log(server.access_log());
  EXPECT_EQ(seen.connections.size(), 1u);
}

}  // namespace
}  // namespace tervane::http
