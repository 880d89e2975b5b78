#include <gtest/gtest.h>

#include <cstring>

#include "ormek_top_host/mining_relay.hpp"
#include "relay_request.hpp"

namespace {

namespace relay = ormek_top::mining_relay;

// A source that hands out `text` in pieces of `chunk` bytes, then the end of the stream.
std::optional<relay::RelayRequest> read_from(const std::string& text, size_t chunk = 7) {
  size_t pos = 0;
  return relay::read_request([&](char* buf, size_t n) -> long {
    const size_t take = std::min({n, chunk, text.size() - pos});
    std::memcpy(buf, text.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  });
}

std::string headers(size_t n) {
  std::string h;
  for (size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
  return h;
}

TEST(RelayRequest, ReadsMethodTargetAndBody) {
  auto r = read_from("POST /v1/mining/submit HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdEXTRA");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/v1/mining/submit");
  EXPECT_EQ(r->body, "abcd");
}

TEST(RelayRequest, BoundsAndFaultsTable) {
  const std::string long_target(8192 - std::string("GET  HTTP/1.1\r\n").size(), 'a');
  const struct {
    std::string name;
    std::string text;
    bool answered;
    size_t body;
  } cases[] = {
      {"no content length: empty body", "POST /x HTTP/1.1\r\nHost: a\r\n\r\nzzz", true, 0},
      {"bad content length reads 0", "POST /x HTTP/1.1\r\ncontent-length: x\r\n\r\n", true, 0},
      {"later length wins", "POST /x HTTP/1.1\r\nContent-Length: 9\r\nCONTENT-LENGTH: +2\r\n\r\nab", true, 2},
      {"short body", "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", false, 0},
      {"request line at the cap", "GET " + long_target + " HTTP/1.1\r\n\r\n", true, 0},
      {"request line over the cap", "GET a" + long_target + " HTTP/1.1\r\n\r\n", false, 0},
      {"header line over the cap", "GET / HTTP/1.1\r\nX: " + std::string(8190, 'b') + "\r\n\r\n", false, 0},
      {"64 header lines", "GET / HTTP/1.1\r\n" + headers(64) + "\r\n", true, 0},
      {"65 header lines", "GET / HTTP/1.1\r\n" + headers(65) + "\r\n", false, 0},
      {"invalid UTF-8 in the request line", "GET /\xff HTTP/1.1\r\n\r\n", false, 0},
      {"invalid UTF-8 in a header", "GET / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n", false, 0},
      {"bare LF lines", "GET /a HTTP/1.1\nHost: b\n\n", true, 0},
      {"empty stream", "", true, 0},
  };
  for (const auto& c : cases) {
    auto r = read_from(c.text, 4096);
    EXPECT_EQ(r.has_value(), c.answered) << c.name;
    if (r && c.answered) {
      EXPECT_EQ(r->body.size(), c.body) << c.name;
    }
  }
}

TEST(RelayRequest, EmptyStreamHasDefaultTarget) {
  auto r = read_from("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "");
  EXPECT_EQ(r->target, "/");
}

TEST(RelayRequest, ABodyOverOneMebibyteIsRefusedUnread) {
  const std::string head = "POST /v1/mining/submit HTTP/1.1\r\nContent-Length: ";
  // 1 MiB exactly is read whole.
  auto at_cap = read_from(head + std::to_string(relay::kMaxBodyBytes) + "\r\n\r\n" +
                              std::string(relay::kMaxBodyBytes, 'q'),
                          65536);
  ASSERT_TRUE(at_cap);
  EXPECT_FALSE(at_cap->body_too_large);
  EXPECT_EQ(at_cap->body.size(), relay::kMaxBodyBytes);
  // One byte more, or 5,000,000: flagged, nothing of the body read (never cut to 1 MiB).
  for (const uint64_t length : {uint64_t(relay::kMaxBodyBytes) + 1, uint64_t(5'000'000)}) {
    const std::string text = head + std::to_string(length) + "\r\n\r\n" + std::string(relay::kMaxBodyBytes + 1, 'q');
    size_t pos = 0;
    auto r = relay::read_request([&](char* buf, size_t n) -> long {
      const size_t take = std::min({n, size_t(4096), text.size() - pos});
      std::memcpy(buf, text.data() + pos, take);
      pos += take;
      return static_cast<long>(take);
    });
    ASSERT_TRUE(r) << length;
    EXPECT_TRUE(r->body_too_large) << length;
    EXPECT_EQ(r->body, "") << length;
    EXPECT_LT(pos, head.size() + 64 + 8192) << length;  // the head and at most one buffer more
  }
}

TEST(RelayRequest, ReadErrorClosesTheConnection) {
  int calls = 0;
  auto r = relay::read_request([&](char* buf, size_t) -> long {
    if (calls++ == 0) {
      std::memcpy(buf, "GET / HT", 8);
      return 8;
    }
    return -1;
  });
  EXPECT_FALSE(r);
}

TEST(RelayRequest, TargetSplitTable) {
  const struct {
    std::string target, path, query;
  } cases[] = {
      {"/api/v1/mining/challenge?wallet=ab&hps=5", "/v1/mining/challenge", "wallet=ab&hps=5"},
      {"/v1/mining/submit", "/v1/mining/submit", ""},
      {"/api/v1/relay/status", "/v1/relay/status", ""},
      {"/x/api/v1/api/v1/y?a?b", "/x/v1/api/v1/y", "a?b"},
  };
  for (const auto& c : cases) {
    const auto t = relay::split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

}  // namespace
