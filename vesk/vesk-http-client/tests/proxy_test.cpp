// Proxies: every request through a SOCKS5 proxy (microsocks, started by the test) with the
// names resolved by the proxy or here, plain and TLS; no proxy whatever the environment
// says; the environment's proxy when the system's settings are asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scripted_upstream.hpp"
#include "socks_proxy.hpp"
#include "vesk_http_client/client.hpp"

namespace vesk_http_client {
namespace {

using testing::ScriptedUpstream;
using testing::SocksProxy;
using testing::TestAuthority;

// The length is counted from the body, "{}" giving 2, so the client can tell where the reply ends
// without waiting for the close.
std::string reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

ClientOptions through(std::string proxy_url) {
  ClientOptions o;
  o.proxy = ProxyMode::socks;
  o.proxy_url = std::move(proxy_url);
  o.allow_private = true;  // the proxy is on this machine
  o.connect_timeout = std::chrono::milliseconds(20'000);
  return o;
}

// A name made to resolve somewhere, for this test only.
class Resolving {
 public:
  // The destructor installs an empty list, so the entries are gone for later tests even when a
  // failed ASSERT leaves the test early.
  explicit Resolving(std::vector<std::string> entries) { set_resolve_for_tests(std::move(entries)); }
  ~Resolving() { set_resolve_for_tests({}); }
};

TEST(Proxy, EveryRequestGoesThroughTheSocksProxy) {
  if (!SocksProxy::available()) GTEST_SKIP() << "microsocks is not installed (scripts/setup installs it)";
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running());
  // The authority deletes its directory, ca.pem included, when destroyed, so it has to outlive the
  // clients that are given ca_file().
  TestAuthority ca;
  ScriptedUpstream plain;
  ScriptedUpstream secure(&ca);
  plain.script(reply("{\"via\":\"plain\"}"));
  secure.script(reply("{\"via\":\"tls\"}"));
  const std::string socks = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string plain_port = std::to_string(plain.port());
  const std::string secure_port = std::to_string(secure.port());
  // Here "localhost" would resolve to an address no connection may go to: with socks5h the
  // proxy resolves it, so the request still arrives; a direct client is refused.
  Resolving r({"localhost:" + plain_port + ":10.9.9.9", "localhost:" + secure_port + ":10.9.9.9"});
  // Three cases go to the plain upstream and one to the TLS one; the differing bodies show which
  // of the two answered.
  struct Case {
    const char* what;
    std::string proxy_url;
    std::string url;
    std::string body;
  } cases[] = {
      {"socks5h, plain", "socks5h://" + socks, "http://localhost:" + plain_port + "/api/chat", "{\"via\":\"plain\"}"},
      {"socks5h, TLS", "socks5h://" + socks, "https://localhost:" + secure_port + "/v1/messages", "{\"via\":\"tls\"}"},
      {"scheme in capitals", "SOCKS5H://" + socks, "http://localhost:" + plain_port + "/api/chat",
       "{\"via\":\"plain\"}"},
      {"socks5, names resolved here", "socks5://" + socks, "http://127.0.0.1:" + plain_port + "/api/chat",
       "{\"via\":\"plain\"}"},
  };
  for (const auto& k : cases) {
    ClientOptions o = through(k.proxy_url);
    // The TLS upstream's certificate is signed by an authority made for this test, so the client
    // has to be told to trust it. The plain cases carry the setting too.
    o.ca_file = ca.ca_file();
    Client c = std::move(Client::create(o).value());
    auto got = c.fetch({.method = Method::post, .url = k.url, .body = "{}", .content_type = "application/json"});
    ASSERT_TRUE(got.ok()) << k.what << ": " << got.error().why;
    EXPECT_EQ(got.value().body, k.body) << k.what;
  }
  // The upstream records a request before it writes the reply, so once fetch has returned a body
  // the counts are settled and need no waiting.
  EXPECT_EQ(plain.requests().size(), 3u);
  EXPECT_EQ(secure.requests().size(), 1u);
  auto refused = Client::create(ClientOptions{}).value().fetch({.url = "http://localhost:" + plain_port + "/api/chat"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().why, kPrivatePeer);
  EXPECT_EQ(plain.requests().size(), 3u);
}

TEST(Proxy, AProxyThatFailsIsAConnectionNotOpened) {
  if (!SocksProxy::available()) GTEST_SKIP() << "microsocks is not installed (scripts/setup installs it)";
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running());
  // The two failures happen at different stages: in the first the client cannot reach the proxy at
  // all, in the second it reaches a live proxy that then fails to connect onward. Callers must see
  // not_opened for both, as the request was never sent to its target.
  struct Case {
    const char* what;
    std::string proxy_url;
    std::string url;
  } cases[] = {
      {"no proxy listening", "socks5h://127.0.0.1:" + std::to_string(testing::unused_port()),
       "http://localhost:11434/api/version"},
      {"the proxy cannot reach the target", "socks5h://127.0.0.1:" + std::to_string(proxy.port()),
       "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/api/version"},
  };
  for (const auto& k : cases) {
    Client c = std::move(Client::create(through(k.proxy_url)).value());
    auto got = c.fetch({.url = k.url});
    ASSERT_FALSE(got.ok()) << k.what;
    EXPECT_EQ(got.error().kind, FailKind::not_opened) << k.what << ": " << got.error().why;
  }
  // The peer rule applies to the proxy's address: a private proxy needs allow_private.
  ClientOptions strict = through("socks5h://127.0.0.1:" + std::to_string(proxy.port()));
  // The target is a public name, so the refusal can only come from the proxy's own loopback
  // address.
  strict.allow_private = false;
  auto got = Client::create(strict).value().fetch({.url = "http://example.com/"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().why, kPrivatePeer);
  // Two wrong schemes, an empty string and a URL with a line break inside are refused by create
  // itself, before there is a client to fetch with.
  for (const char* bad : {"http://127.0.0.1:9050", "socks4://127.0.0.1:9050", "", "socks5h://a\r\nb"}) {
    EXPECT_EQ(Client::create(through(bad)).error(), "the proxy must be socks5h://host:port or socks5://host:port")
        << bad;
  }
}

// The environment's proxy variables for one test.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    // The last argument makes setenv replace a value inherited from the shell that runs the tests.
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(name, proxy.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
  }
  ~ProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  }
};

TEST(Proxy, OffIgnoresTheEnvironmentAndSystemFollowsIt) {
  ScriptedUpstream up;
  up.script(reply("{}"));
  const std::string url = "http://127.0.0.1:" + std::to_string(up.port()) + "/api/version";
  ClientOptions o;
  o.allow_private = true;
  {
    // Nothing listens on the proxy's port, so a fetch that succeeds has ignored the variables and
    // one that fails has followed them. The block ends this object before the next is made: the
    // variables belong to the whole process, and with two alive the first destroyed would remove
    // the other's settings.
    ProxyEnvironment env("socks5h://127.0.0.1:" + std::to_string(testing::unused_port()));
    o.proxy = ProxyMode::off;
    auto got = Client::create(o).value().fetch({.url = url});
    ASSERT_TRUE(got.ok()) << got.error().why;
    o.proxy = ProxyMode::system;
    got = Client::create(o).value().fetch({.url = url});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailKind::not_opened) << got.error().why;
  }
  // Only the fetch with the proxy off arrived; the failed one did not fall back to a direct
  // connection.
  EXPECT_EQ(up.requests().size(), 1u);
  // A plain return, not a skip, because the checks above have already run and should be reported
  // as a result.
  if (!SocksProxy::available()) return;
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running());
  ProxyEnvironment env("socks5h://127.0.0.1:" + std::to_string(proxy.port()));
  // `o` still holds ProxyMode::system from the block above, so the same URL now arrives by way of
  // the live proxy and makes the second request.
  auto got = Client::create(o).value().fetch({.url = url});
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(up.requests().size(), 2u);
}

}  // namespace
}  // namespace vesk_http_client
