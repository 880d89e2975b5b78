#include "vesk_http_client/exchange.hpp"

#include <gtest/gtest.h>

#include "scripted_upstream.hpp"

namespace vesk_http_client {
namespace {

using testing::ScriptedUpstream;
using testing::TestAuthority;

constexpr std::string_view kRequest = "POST /v1/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";

ExchangeOptions quick(std::string ca_file = {}) {
  ExchangeOptions o;
  o.io_timeout = std::chrono::milliseconds(300);
  o.connect_timeout = std::chrono::milliseconds(1000);
  o.ca_file = std::move(ca_file);
  return o;
}

// How the reading ends, over plain TCP and over TLS: the bytes come back as sent.
TEST(Exchange, ReplyEndsAsTheUpstreamEndsIt) {
  TestAuthority ca;
  const std::string big(3 << 20, 'x');
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    std::size_t max_reply;
    ExchangeEnd end;
    std::size_t kept;  // bytes of the reply returned
  };
  const Case cases[] = {
      {"closed", "HTTP/1.1 200 OK\r\n\r\n{}", false, 1 << 20, ExchangeEnd::closed, 21},
      {"empty", "", false, 1 << 20, ExchangeEnd::closed, 0},
      {"large", big, false, 4 << 20, ExchangeEnd::closed, big.size()},
      {"exactly the bound", big, false, big.size(), ExchangeEnd::closed, big.size()},
      {"one past the bound", big, false, big.size() - 1, ExchangeEnd::too_large, big.size() - 1},
      {"stalls", "HTTP/1.1 200 OK\r\n\r\npart", true, 1 << 20, ExchangeEnd::read_failed, 23},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " plain"));
      ScriptedUpstream up(tls ? &ca : nullptr);
      up.script(c.reply, c.hold);
      auto o = quick(ca.ca_file());
      o.max_reply = c.max_reply;
      auto r = exchange({"127.0.0.1", up.port(), tls}, kRequest, o);
      ASSERT_TRUE(r.ok()) << r.error().why;
      EXPECT_EQ(r->end, c.end);
      EXPECT_EQ(r->reply, c.reply.substr(0, c.kept));
      if (c.end == ExchangeEnd::read_failed) {
        EXPECT_EQ(r->why, "Connection timed out");
      }
      ASSERT_EQ(up.requests().size(), 1u);
      EXPECT_EQ(up.requests()[0], kRequest);
    }
  }
}

// A peer that trickles its reply, each byte far inside a read's time-out, cannot hold the
// exchange past the reply's time; one that sends steadily gets a second more per reply_rate.
TEST(Exchange, ATricklingReplyEndsAtTheReplyTime) {
  TestAuthority ca;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    ScriptedUpstream up(tls ? &ca : nullptr);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    up.trickle(head, std::string(200, 't'), std::chrono::milliseconds(50));  // 10 s of bytes
    auto o = quick(ca.ca_file());
    o.reply_time = std::chrono::milliseconds(500);
    auto r = exchange({"127.0.0.1", up.port(), tls}, kRequest, o);
    ASSERT_TRUE(r.ok()) << r.error().why;
    EXPECT_EQ(r->end, ExchangeEnd::read_failed);
    EXPECT_EQ(r->why, "reply not whole within 500 ms");
    EXPECT_EQ(r->reply.rfind(head, 0), 0u);
    EXPECT_LT(r->reply.size(), head.size() + 200);
  }
}

// A TLS peer is reached by name (SNI and name check) or by address, and only with a
// certificate the trusted authority signed for that name or address.
TEST(Exchange, TlsVerifiesTheCertificate) {
  TestAuthority ca("DNS:localhost,IP:127.0.0.1");
  TestAuthority other_name("DNS:other.test");
  TestAuthority stranger;
  struct Case {
    const char* name;
    const TestAuthority& server;
    const TestAuthority& trusted;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"by address", ca, ca, "127.0.0.1", true},
      {"by name", ca, ca, "localhost", true},
      {"bracketless check of a bracketed address", ca, ca, "[127.0.0.1]", true},
      {"another authority", ca, stranger, "127.0.0.1", false},
      {"certificate for another name", other_name, other_name, "127.0.0.1", false},
      {"certificate for another name, by name", other_name, other_name, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream up(&c.server);
    up.script("HTTP/1.1 204 No Content\r\n\r\n");
    auto r = exchange({c.host, up.port(), true}, kRequest, quick(c.trusted.ca_file()));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().why);
    if (c.ok) {
      EXPECT_EQ(r->reply, "HTTP/1.1 204 No Content\r\n\r\n");
    } else {
      EXPECT_EQ(r.error().stage, ExchangeStage::connect);
      EXPECT_EQ(r.error().why.rfind("certificate verify failed: ", 0), 0u) << r.error().why;
      EXPECT_TRUE(up.requests().empty() || up.requests()[0].empty());
    }
  }
}

// No connection, or no TLS on it: a connect failure with the system's or TLS layer's words,
// and nothing sent.
TEST(Exchange, ConnectFailuresSayWhy) {
  TestAuthority ca;
  std::uint16_t closed_port = 0;
  {
    ScriptedUpstream gone;
    closed_port = gone.port();
  }
  auto refused = exchange({"127.0.0.1", closed_port, false}, kRequest, quick());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, ExchangeStage::connect);
  EXPECT_EQ(refused.error().why, "Connection refused");

  ScriptedUpstream plain;
  plain.script("HTTP/1.1 200 OK\r\n\r\n{}");
  auto not_tls = exchange({"127.0.0.1", plain.port(), true}, kRequest, quick(ca.ca_file()));
  ASSERT_FALSE(not_tls.ok());
  EXPECT_EQ(not_tls.error().stage, ExchangeStage::connect);
  EXPECT_FALSE(not_tls.error().why.empty());

  // A peer that resets the connection unread: the request cannot go out whole (the body is
  // larger than both sides' socket buffers together).
  ScriptedUpstream resets;
  resets.reset_at_once();
  const std::string huge = "POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n" + std::string(32 << 20, 'b');
  auto patient = quick();
  patient.io_timeout = std::chrono::milliseconds(10'000);  // the reset, not a time-out, ends the write
  auto unsent = exchange({"127.0.0.1", resets.port(), false}, huge, patient);
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().stage, ExchangeStage::write);
  EXPECT_TRUE(unsent.error().why == "Connection reset by peer" || unsent.error().why == "Broken pipe")
      << unsent.error().why;

  for (const char* host : {"", "[]"}) {
    auto bad = exchange({host, 80, false}, kRequest, quick());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().why, "not a host name");
  }
}

}  // namespace
}  // namespace vesk_http_client
