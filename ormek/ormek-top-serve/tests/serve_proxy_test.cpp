#include "ormek_top_serve/serve_proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "node_fake.hpp"
#include "scripted_upstream.hpp"

namespace ormek_top::serve {
namespace {

using vesk_http_client::testing::ScriptedUpstream;
using vesk_http_client::testing::TestAuthority;

const std::string kCutOff =
    "node reply cut off: Connection timed out \xE2\x80\x94 for a POST the "
    "request may already have been applied; "
    "check before repeating it";

// Long enough for a loaded machine's scheduling; only a stalled reply waits it out, and those
// cases use kStall.
constexpr std::chrono::milliseconds kPatient{5'000};
constexpr std::chrono::milliseconds kStall{1'000};

std::string err(const std::string& text) { return R"({"error":")" + text + R"("})"; }
std::string base_of(const ScriptedUpstream& up) { return "http://127.0.0.1:" + std::to_string(up.port()); }

// The proxy's settings and the own node's status (the host's fake), restored after each test.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ORMEK_NODE_URL");
    ::unsetenv("ORMEK_FEED_URL");
    set_proxy_for_tests({kPatient, "", "", {}});
  }
  void TearDown() override {
    ::unsetenv("ORMEK_NODE_URL");
    ::unsetenv("ORMEK_FEED_URL");
    set_proxy_for_tests({});
    ormek_top::testing::installed_fake_node().caught_up.reset();
  }
  // The own node live at `api`; the host calls it caught up (near the network's tip) or not.
  static void own_node_at(const std::string& api, bool caught_up) {
    auto& host = ormek_top::testing::installed_fake_node();
    host.caught_up = caught_up ? std::optional<std::string>(api) : std::nullopt;
  }
};

TEST(ProxyAddress, BaseUrlsGiveHostPortAndScheme) {
  struct Case {
    std::string base, host;
    std::uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"https://node.example:8443/some/path", "node.example", 8443, true},
      {"https://ormek.network", "ormek.network", 443, true},
      {"http://127.0.0.1", "127.0.0.1", 18181, false},
      {"10.0.0.2", "10.0.0.2", 18181, false},
      {"http://h:+8080/", "h", 8080, false},
      {"http://h:65535", "h", 65535, false},
      {"http://h:65536", "h", 18181, false},
      {"http://h:", "h", 18181, false},
      {"https://h:8a", "h", 443, true},
      {"http://h:-1", "h", 18181, false},
      {"http://http://h:9", "h", 9, false},
      {"http://https://h", "h", 443, true},
      {"http://[::1]:9000/x", "[::1]", 9000, false},
      {"http://[::1]", "[::1]", 18181, false},
      {"http://a:b:7", "a:b", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const NodeAddress a = node_address(c.base);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.tls, c.tls);
  }
}

// Any reply bytes and way of ending become one answer.
TEST(ProxyReply, RepliesBecomeAnswers) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string reply;
    ReplyEnd end;
    std::string status, body;
  };
  const std::string broken = err("node reply had broken chunked framing");
  const Case cases[] = {
      {"length exact", ok + "Content-Length: 2\r\n\r\n{}", ReplyEnd::closed, "200 OK", "{}"},
      {"one chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ReplyEnd::closed, "200 OK",
       "hello"},
      {"chunks with extension, upper hex, plus, trailer",
       ok + "transfer-encoding: gzip, Chunked\r\n\r\nA;x=1\r\n0123456789\r\n+1 "
            "\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
       ReplyEnd::closed, "200 OK", "0123456789!"},
      {"zero chunk missing", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", ReplyEnd::closed,
       "502 Bad Gateway", broken},
      {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n", ReplyEnd::closed,
       "502 Bad Gateway", broken},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", ReplyEnd::closed, "502 Bad Gateway",
       broken},
      {"chunk size line unended", ok + "Transfer-Encoding: chunked\r\n\r\n5", ReplyEnd::closed, "502 Bad Gateway",
       broken},
      {"chunk size overflows", ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", ReplyEnd::closed,
       "502 Bad Gateway", broken},
      {"10 of 10 then a time-out", ok + "Content-Length: 10\r\n\r\n0123456789", ReplyEnd::cut_off, "200 OK",
       "0123456789"},
      {"9 of 10 then a time-out", ok + "Content-Length: 10\r\n\r\n012345678", ReplyEnd::cut_off, "504 Gateway Timeout",
       err(kCutOff)},
      {"9 of 10 then a close", ok + "Content-Length: 10\r\n\r\n012345678", ReplyEnd::closed, "200 OK", "012345678"},
      {"longer than its length", ok + "Content-Length: 1\r\n\r\n{}", ReplyEnd::closed, "200 OK", "{}"},
      {"first parsable length counts", ok + "Content-Length: x\r\ncontent-LENGTH: +3\r\n\r\nabc", ReplyEnd::cut_off,
       "200 OK", "abc"},
      {"time-out without a length", ok + "\r\n{}", ReplyEnd::cut_off, "504 Gateway Timeout", err(kCutOff)},
      {"time-out in the head", ok + "Content-Length: 0", ReplyEnd::cut_off, "504 Gateway Timeout", err(kCutOff)},
      {"event stream stalls", ok + "Transfer-Encoding: chunked\r\n\r\n6\r\ndata:1\r\n", ReplyEnd::cut_off,
       "504 Gateway Timeout", err(kCutOff)},
      {"chunked, whole, then a time-out",
       ok + "Content-Length: 2\r\nTransfer-Encoding: "
            "chunked\r\n\r\n2\r\n{}\r\n0\r\n",
       ReplyEnd::cut_off, "200 OK", "{}"},
      {"status trimmed", "HTTP/1.1   404 Not Found \r\n\r\nno", ReplyEnd::closed, "404 Not Found", "no"},
      {"no status line", "garbage", ReplyEnd::closed, "502 Bad Gateway", "garbage"},
      {"nothing", "", ReplyEnd::closed, "502 Bad Gateway", ""},
      {"no space in the status line", "HTTP/1.1\r\n\r\nx", ReplyEnd::closed, "502 Bad Gateway", "HTTP/1.1\r\n\r\nx"},
      {"control byte in the status", "HTTP/1.1 200 O\rK\r\n\r\n", ReplyEnd::closed, "502 Bad Gateway",
       "HTTP/1.1 200 O\rK\r\n\r\n"},
      {"head never ended", ok + "Content-Le", ReplyEnd::closed, "502 Bad Gateway", ok + "Content-Le"},
      {"too large", ok + "\r\n{}", ReplyEnd::too_large, "502 Bad Gateway", err("node reply too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Proxied p = answer_from_reply(c.reply, c.end, "Connection timed out");
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.content_type, "application/json");
  }
  EXPECT_EQ(answer_from_reply("", ReplyEnd::cut_off, "a \"b\"\n").body,
            err(R"(node reply cut off: a \"b\"\n — for a POST the request may already have been applied; )"
                "check before repeating it"));
}

// What goes out: method, target, host without port, Accept, the content type without its
// line breaks, the body's length, Connection: close, the body. Nothing else of the
// browser's.
TEST_F(ProxyTest, SendsOnlyTheRequestItself) {
  ScriptedUpstream up;
  up.script("HTTP/1.1 201 Created\r\nSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\n{}");
  const Proxied p = proxy_api_to(base_of(up) + "/ignored/base/path", "POST", "/api/v1/x?y=1", "abc",
                                 "application/json\r\nOrigin: http://evil\n");
  EXPECT_EQ(p.status, "201 Created");
  EXPECT_EQ(p.body, "{}");
  EXPECT_EQ(p.label, "network");
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0],
            "POST /api/v1/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
            "application/json\r\nContent-Type: "
            "application/jsonOrigin: http://evil\r\nContent-Length: "
            "3\r\nConnection: close\r\n\r\nabc");
}

// Over real connections: how the node's bytes and its ending become the answer.
TEST_F(ProxyTest, ScriptedUpstreamReplies) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    std::string status, body;
  };
  const std::string limit_body(kMaxNodeReply - 19,
                               'x');  // with its 19-byte head: exactly the bound
  const Case cases[] = {
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "200 OK", "hello"},
      {"10 of 10, stalls", ok + "Content-Length: 10\r\n\r\n0123456789", true, "200 OK", "0123456789"},
      {"9 of 10, stalls", ok + "Content-Length: 10\r\n\r\n012345678", true, "504 Gateway Timeout", err(kCutOff)},
      {"no length, closes", ok + "\r\n{\"a\":1}", false, "200 OK", "{\"a\":1}"},
      {"closes at once", "", false, "502 Bad Gateway", ""},
      {"closes in the head", "HTTP/1.1 200", false, "502 Bad Gateway", "HTTP/1.1 200"},
      {"at the bound", ok + "\r\n" + limit_body, false, "200 OK", limit_body},
      {"over the bound", ok + "\r\n" + limit_body + "x", false, "502 Bad Gateway", err("node reply too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream up;
    up.script(c.reply, c.hold);
    set_proxy_for_tests({c.hold ? kStall : kPatient, "", "", {}});
    const Proxied p = proxy_api_to(base_of(up), "GET", "/v1/x", "", "application/json");
    EXPECT_EQ(p.status, c.status);
    EXPECT_TRUE(p.body == c.body) << p.body.substr(0, 200);
  }
  std::uint16_t closed = 0;
  {
    ScriptedUpstream gone;
    closed = gone.port();
  }
  const Proxied refused = proxy_api_to("http://127.0.0.1:" + std::to_string(closed), "GET", "/v1/x", "", "");
  EXPECT_EQ(refused.status, "502 Bad Gateway");
  EXPECT_EQ(refused.body, err("node unreachable: Connection refused"));

  ScriptedUpstream resets;
  resets.reset_at_once();
  set_proxy_for_tests({std::chrono::milliseconds(10'000), "", "", {}});  // the reset ends the write
  const Proxied unsent = proxy_api_to(base_of(resets), "POST", "/v1/transactions", std::string(32 << 20, 'b'), "");
  EXPECT_EQ(unsent.status, "502 Bad Gateway");
  EXPECT_EQ(unsent.body, err("node write failed"));
}

// An https base is reached over TLS, checked against the trusted authority.
TEST_F(ProxyTest, HttpsBaseSpeaksTls) {
  TestAuthority ca;
  ScriptedUpstream up(&ca);
  up.script("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{\"a\"");
  const std::string base = "https://localhost:" + std::to_string(up.port()) + "/x";
  set_proxy_for_tests({kPatient, ca.ca_file(), "", {}});
  const Proxied p = proxy_api_to(base, "GET", "/v1/supply", "", "application/json");
  EXPECT_EQ(p.status, "200 OK");
  EXPECT_EQ(p.body, "{\"a\"");
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].rfind("GET /v1/supply HTTP/1.1\r\nHost: localhost\r\n", 0), 0u);

  set_proxy_for_tests({kPatient, "", "", {}});  // the system's authorities
  const Proxied untrusted = proxy_api_to(base, "GET", "/v1/supply", "", "application/json");
  EXPECT_EQ(untrusted.status, "502 Bad Gateway");
  EXPECT_EQ(untrusted.body.rfind(R"({"error":"node unreachable: certificate verify failed: )", 0), 0u)
      << untrusted.body;
}

// Which node answers: the own node for the fixed reads while caught up (once more at the
// network after its 502 or 504), ORMEK_NODE_URL or the public site for the rest.
TEST_F(ProxyTest, TargetChoiceAndRetry) {
  const std::string own_502 = "HTTP/1.1 502 Bad Gateway\r\n\r\nown";
  const std::string own_ok = "HTTP/1.1 200 OK\r\n\r\nown";
  struct Case {
    const char* name;
    std::string method, target;
    bool caught_up;
    std::string own_reply;                // "" = the own node refuses connections
    std::optional<std::string> node_url;  // "NAMED" = the named stand-in
    std::size_t own_asked, network_asked, named_asked;
    std::string status, body, label;
  };
  const Case cases[] = {
      {"fast read, caught up",
       "GET",
       "/api/v1/balance?wallet=ab",
       true,
       own_ok,
       {},
       1,
       0,
       0,
       "200 OK",
       "own",
       "your-node"},
      {"fast read without /api",
       "GET",
       "/v1/shielded/nullifiers",
       true,
       own_ok,
       {},
       1,
       0,
       0,
       "200 OK",
       "own",
       "your-node"},
      {"not caught up", "GET", "/api/v1/balance?wallet=ab", false, own_ok, {}, 0, 1, 0, "200 OK", "net", "network"},
      {"not a fast read", "GET", "/v1/blocks", true, own_ok, {}, 0, 1, 0, "200 OK", "net", "network"},
      {"a POST", "POST", "/v1/transactions", true, own_ok, {}, 0, 1, 0, "200 OK", "net", "network"},
      {"HEAD is not GET", "HEAD", "/v1/supply", true, own_ok, {}, 0, 1, 0, "200 OK", "net", "network"},
      {"own 502, retried", "GET", "/v1/supply", true, own_502, {}, 1, 1, 0, "200 OK", "net", "network"},
      {"own 504, retried",
       "GET",
       "/v1/supply",
       true,
       "HTTP/1.1 504 Gateway Timeout\r\n\r\n",
       {},
       1,
       1,
       0,
       "200 OK",
       "net",
       "network"},
      {"own 503 stands",
       "GET",
       "/v1/supply",
       true,
       "HTTP/1.1 503 Busy\r\n\r\nown",
       {},
       1,
       0,
       0,
       "503 Busy",
       "own",
       "your-node"},
      {"own refuses, retried", "GET", "/v1/integrity", true, "", {}, 0, 1, 0, "200 OK", "net", "network"},
      {"node named", "GET", "/v1/supply", true, own_ok, "NAMED", 0, 0, 1, "200 OK", "named", "network"},
      {"node named, not text", "GET", "/v1/supply", true, own_ok, "\xff", 0, 1, 0, "200 OK", "net", "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream network, named;
    network.script("HTTP/1.1 200 OK\r\n\r\nnet");
    named.script("HTTP/1.1 200 OK\r\n\r\nnamed");
    std::optional<ScriptedUpstream> own;
    std::string own_api;
    if (c.own_reply.empty()) {
      ScriptedUpstream gone;
      own_api = base_of(gone);
    } else {
      own.emplace();
      own->script(c.own_reply);
      own_api = base_of(*own);
    }
    own_node_at(own_api, c.caught_up);
    set_proxy_for_tests({kPatient, "", base_of(network), {}});
    if (c.node_url)
      ::setenv("ORMEK_NODE_URL", *c.node_url == "NAMED" ? base_of(named).c_str() : c.node_url->c_str(), 1);
    const Proxied p = proxy_api(c.method, c.target, "", "application/json");
    ::unsetenv("ORMEK_NODE_URL");
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.label, c.label);
    EXPECT_EQ(own ? own->requests().size() : 0u, c.own_asked);
    EXPECT_EQ(network.requests().size(), c.network_asked);
    EXPECT_EQ(named.requests().size(), c.named_asked);
  }
}

TEST(ProxyFeed, OnlyTheFourFeedNames) {
  for (const char* yes : {"ormek-tip.json", "ormek-tip-live.json", "ormek-anchor-key.json", "ormek-recent-blocks.json"})
    EXPECT_TRUE(is_feed_path(yes)) << yes;
  for (const char* no : {"data/ormek-recent-blocks.json", "/ormek-tip.json", "ormek-tip.json/", "ormek-status.json",
                         "ORMEK-TIP.JSON", "ormek-tip.json?x=1", ""})
    EXPECT_FALSE(is_feed_path(no)) << no;
}

// Mirrors in order: a failing, non-2xx, untyped or non-JSON answer moves on to the next.
TEST_F(ProxyTest, FeedFromTheFirstMirrorThatServesJson) {
  const std::string body = R"({"blocks":[]})";
  const std::string json_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
      "13\r\n\r\n" +
      body;
  ScriptedUpstream html, missing, untyped, json, later;
  html.script(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
      "13\r\n\r\n" +
      body);
  missing.script(
      "HTTP/1.1 404 Not Found\r\nContent-Type: "
      "application/json\r\nContent-Length: 2\r\n\r\n{}");
  untyped.script("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n" + body);
  json.script(json_reply);
  later.script(json_reply);
  std::uint16_t closed = 0;
  {
    ScriptedUpstream gone;
    closed = gone.port();
  }
  set_proxy_for_tests({kPatient,
                       "",
                       "",
                       {"http://127.0.0.1:" + std::to_string(closed), base_of(html), base_of(missing) + "/",
                        base_of(untyped), base_of(json) + "//", base_of(later)}});
  const auto got = proxy_feed("ormek-recent-blocks.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, body);
  EXPECT_EQ(got->second, "application/json; charset=utf-8");
  for (auto* up : {&html, &missing, &untyped, &json}) {
    ASSERT_EQ(up->requests().size(), 1u);
    EXPECT_EQ(up->requests()[0].rfind("GET /ormek-recent-blocks.json HTTP/1.1\r\n", 0), 0u);
  }
  EXPECT_TRUE(later.requests().empty());

  set_proxy_for_tests({kPatient, "", "", {base_of(html), base_of(missing)}});
  EXPECT_FALSE(proxy_feed("ormek-tip.json").has_value());
  set_proxy_for_tests({kPatient, "", "", {base_of(later)}});
  EXPECT_FALSE(proxy_feed("data/ormek-tip.json").has_value());  // not a feed name: nothing asked
  EXPECT_TRUE(later.requests().empty());
}

// With no feed answering (a devnet publishes none), the recent blocks are the node's own
// list out of its envelope; the other feed files stay unanswered.
TEST_F(ProxyTest, RecentBlocksFromTheNodeWhenNoFeedAnswers) {
  const std::string listed = R"([{"height":9,"hash":"ab","proposer":"cd","tx_count":0,"timestamp_ms":1}])";
  const std::string envelope = R"({"ok":true,"data":)" + listed + R"(,"ts":5})";
  ScriptedUpstream missing, node;
  missing.script(
      "HTTP/1.1 404 Not Found\r\nContent-Type: "
      "application/json\r\nContent-Length: 2\r\n\r\n{}");
  node.script("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
  set_proxy_for_tests({kPatient, "", "", {base_of(missing)}});
  ::setenv("ORMEK_NODE_URL", base_of(node).c_str(), 1);
  const auto got = proxy_feed("ormek-recent-blocks.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, listed);
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0].rfind("GET /v1/blocks/recent?limit=64 HTTP/1.1\r\n", 0), 0u);
  EXPECT_FALSE(proxy_feed("ormek-tip.json").has_value());
  EXPECT_EQ(node.requests().size(), 1u);
}

// ORMEK_FEED_URL, when it holds more than blanks, is the one base; blank falls back to the
// mirrors.
TEST_F(ProxyTest, FeedSettingReplacesTheMirrors) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: "
      "application/json\r\nContent-Length: 2\r\n\r\n{}";
  ScriptedUpstream configured, mirror;
  configured.script(reply);
  mirror.script(reply);
  set_proxy_for_tests({kPatient, "", "", {base_of(mirror)}});
  ::setenv("ORMEK_FEED_URL", (base_of(configured) + "/feeds/").c_str(), 1);
  ASSERT_TRUE(proxy_feed("ormek-tip-live.json").has_value());
  ASSERT_EQ(configured.requests().size(), 1u);
  EXPECT_EQ(configured.requests()[0].rfind("GET /feeds/ormek-tip-live.json HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(mirror.requests().empty());

  ::setenv("ORMEK_FEED_URL", " \t ", 1);
  ASSERT_TRUE(proxy_feed("ormek-anchor-key.json").has_value());
  EXPECT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(configured.requests().size(), 1u);
}

}  // namespace
}  // namespace ormek_top::serve
