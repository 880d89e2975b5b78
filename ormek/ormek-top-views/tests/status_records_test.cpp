/*
 * Checks how node status and feed JSON is decoded, and which HTTP answers and files yield a
 * status. The decoders return a result whose ok() is asked before value() or error() is read, and
 * refused inputs are matched on a fragment of the message. The fetch tests go one layer up, where
 * a failure is only an empty optional, with no reason given.
 */
#include "ormek_top_views/status_records.hpp"

#include <gtest/gtest.h>

#include "ormek_top_views/http_client.hpp"

namespace sr = ormek_top::status_records;

TEST(StatusRecords, EmptyObjectIsAllDefaults) {
  auto s = sr::decode_node_status("{}");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().height, 0u);
  EXPECT_EQ(s.value().network, "");
  EXPECT_FALSE(s.value().tip.has_value());
  // The one default here that is not zero, empty or absent: a node that leaves the field out
  // counts as ready.
  EXPECT_TRUE(s.value().index_ready);
  EXPECT_EQ(s.value().native_supply, 0u);
}

// Aliases count as one field, so peers with peer_count is a duplicate, named after the main key.
// The large numbers are limits: 18446744073709551616 is 2^64, one too many for height, while
// native_supply still takes 2^128 - 1 and refuses 2^128. Unknown keys such as extra are skipped.
TEST(StatusRecords, NodeStatusTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"peer_count":5})", nullptr},
      {R"({"peers":1,"peer_count":5})", "duplicate field `peers`"},
      {R"({"height":1,"tip_height":2})", "duplicate field `height`"},
      {R"({"supply":123})", nullptr},
      {R"({"supply":"123"})", "invalid type"},
      {R"({"index_ready":false,"tip":null,"extra":[1,2]})", nullptr},
      {R"({"blocks_per_sec":3})", nullptr},
      {R"({"height":-1})", "invalid value"},
      {R"({"height":1.5})", "invalid type"},
      {R"({"height":18446744073709551616})", "out of range"},
      {R"({"native_supply":340282366920938463463374607431768211455})", nullptr},
      {R"({"native_supply":340282366920938463463374607431768211456})", "out of range"},
      {R"({"tip":{"height":3,"hash":"ab","roots":{"wallet_state_root":[1,2]}}})", "invalid length"},
      {R"("text")", "invalid type"},
      {R"({"height":1)", "EOF"},
      {R"({"height":1} x)", "trailing"},
      {R"({"network":"g3","version":"5.1.1"})", nullptr},
      {R"(["g3","v",7,2])", nullptr},
      {R"({"uptime":1,"uptime_secs":2})", "duplicate field `uptime_secs`"},
  };
  for (const auto& c : cases) {
    auto s = sr::decode_node_status(c.json);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.json << " -> " << (s.ok() ? "" : s.error());
    } else {
      ASSERT_FALSE(s.ok()) << c.json;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.json << " -> " << s.error();
    }
  }
  EXPECT_EQ(sr::decode_node_status(R"({"peer_count":5})").value().peers, 5u);
  EXPECT_EQ(sr::decode_node_status(R"({"supply":123})").value().native_supply, 123u);
  EXPECT_EQ(sr::decode_node_status(R"({"blocks_per_sec":3})").value().blocks_per_sec, 3.0);
  EXPECT_FALSE(sr::decode_node_status(R"({"index_ready":false})").value().index_ready);
  // A status may also be an array read by position, with network first, height third and peers
  // fourth. A short one leaves the remaining fields at their defaults, hence index_ready.
  auto arr = sr::decode_node_status(R"(["g3","v",7,2])").value();
  EXPECT_EQ(arr.network, "g3");
  EXPECT_EQ(arr.height, 7u);
  EXPECT_EQ(arr.peers, 2u);
  EXPECT_TRUE(arr.index_ready);
}

TEST(StatusRecords, FeedAndRoots) {
  std::string roots = "[";
  // Multiples of 8 keep all 32 entries within a byte: the last is 31 * 8 = 248.
  for (int i = 0; i < 32; ++i) roots += (i ? "," : "") + std::to_string(i * 8);
  roots += "]";
  const std::string feed = R"({"status":{"height":9,"supply":"123","live":true},"tip":{"height":9,"hash":"h","roots":{"wallet_state_root":)" +
                           roots + R"(}},"blocks":[{"height":9,"txs":2},[8,"h8","p",1,5]]})";
  auto f = sr::decode_feed(feed);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().status.supply, "123");
  EXPECT_TRUE(f.value().status.live);
  ASSERT_TRUE(f.value().tip.has_value());
  EXPECT_EQ(f.value().tip->roots.wallet_state_root[31], 248);
  EXPECT_EQ(f.value().tip->roots.dex_state_root[0], 0);
  ASSERT_EQ(f.value().blocks.size(), 2u);
  EXPECT_EQ(f.value().blocks[1].tip_ms, 5u);
  // The feed's supply is text, the reverse of the node status, where a number decodes and a string
  // is refused.
  EXPECT_FALSE(sr::decode_feed_status(R"({"supply":123})").ok());
  std::string big = roots;
  // 256 is one past what a byte holds; the array still has 32 entries, so only the value is wrong.
  big.replace(big.rfind("248"), 3, "256");
  EXPECT_FALSE(sr::decode_tip_roots("{\"dex_state_root\":" + big + "}").ok());
  EXPECT_FALSE(sr::decode_feed(R"({"blocks":{}})").ok());
  // Deep nesting is refused, never a stack overflow.
  EXPECT_FALSE(sr::decode_node_status("{\"x\":" + std::string(100000, '[') + "}").ok());
}

TEST(StatusFetch, ObjectInsideAResponse) {
  namespace hc = ormek_top::http_client;
  auto s = hc::status_from_response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"height\":42}\ntrailer");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->height, 42u);
  // The closing brace comes before the opening one, so there is no object to cut out.
  EXPECT_FALSE(hc::status_from_response("} then {").has_value());
  EXPECT_FALSE(hc::status_from_response("no json").has_value());
  EXPECT_FALSE(hc::status_from_response("{\"height\":-4}").has_value());
  EXPECT_FALSE(hc::fetch("ftp://example/status").has_value());
  EXPECT_FALSE(hc::fetch("file:/no/such/status.json").has_value());
  // mkstemp writes the chosen name over the X's, so this must be a writable array; fetch then
  // opens the file by that name.
  char tmpl[] = "/tmp/ormek-top-status-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  const std::string body = "{\"peers\":3}";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  auto f = hc::fetch(std::string("file:") + tmpl);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->peers, 3u);
  ::unlink(tmpl);
}

TEST(StatusFetch, OnlyASuccessAnswerIsAStatus) {
  namespace hc = ormek_top::http_client;
  // The body alone does not decide. The 500 row carries the same object as the 200 row, and the {}
  // of the 302 row would decode to defaults, so it is the status line that refuses them.
  struct Case {
    const char* response;
    bool status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"height\":7}", true},
      {"HTTP/1.1 204 No Content\r\n\r\n{\"height\":7}", true},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n{\"height\":7}", false},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"no route\"}", false},
      {"HTTP/1.0 302 Found\r\n\r\n{}", false},
      {"HTTP/1.1\r\n\r\n{}", false},
      {"{\"height\":7}", true},  // a file's document has no status line
  };
  for (const auto& c : cases) EXPECT_EQ(hc::status_from_response(c.response).has_value(), c.status) << c.response;
}
