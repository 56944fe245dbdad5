// The WinHTTP client honours the standard proxy variables: the loopback fault
// server plays the proxy and sees the absolute-form request; no_proxy sends
// the request past it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "support/fault_server.hpp"
#include "support/scoped_env.hpp"

namespace tervane::http {
namespace {

using test::FaultServer;
using test::ScopedEnvs;
using ::testing::HasSubstr;

const test::EnvChanges no_proxy_settings = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                            {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                            {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                            {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};

TEST(WinHttpProxy, TheProxyVariablesAreHonoured) {
  FaultServer proxy;
  const std::string url = "http://patch.example.invalid/client/manifest.json";

  struct Case {
    const char* name;
    test::EnvChanges env;
    bool through_proxy;
  };
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy_url}}, true},
      {"all_proxy", {{"ALL_PROXY", proxy_url}}, true},
      {"https_proxy only covers https", {{"https_proxy", proxy_url}}, false},
      {"no_proxy names the host", {{"http_proxy", proxy_url}, {"no_proxy", "localhost,patch.example.invalid"}}, false},
      {"no_proxy names the domain", {{"http_proxy", proxy_url}, {"NO_PROXY", ".example.invalid"}}, false},
      {"no_proxy is *", {{"http_proxy", proxy_url}, {"no_proxy", "*"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvs cleared(no_proxy_settings);
    ScopedEnvs env(c.env);
    proxy.clear_requests();
    auto client = make_client(default_settings());
    ASSERT_TRUE(client) << client.error().chain();
    auto body = http_get(**client, url, 0, CancelFlag());
    if (c.through_proxy) {
      // The proxy answers (here with a 404 for a URL it does not know).
      ASSERT_TRUE(body || body.error().message().starts_with("bad status")) << body.error().chain();
      ASSERT_EQ(proxy.requests().size(), 1u);
      // A proxy gets the absolute form (WinHTTP may add the default port).
      EXPECT_THAT(proxy.requests()[0].path, ::testing::StartsWith("http://patch.example.invalid"));
      EXPECT_THAT(proxy.requests()[0].path, ::testing::EndsWith("/client/manifest.json"));
      EXPECT_EQ(proxy.requests()[0].user_agent, "tervane-launcher/0.1.0");
    } else {
      // Straight to a name that does not resolve.
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), "requesting " + url);
      EXPECT_THAT(proxy.requests(), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tervane::http
