#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "ormek_api/envelope.hpp"
#include "ormek_api/recent_blocks.hpp"
#include "ormek_top_views/feed.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_http_client/client.hpp"

namespace feed = ormek_top::feed;
namespace sr = ormek_top::status_records;
using u128 = unsigned __int128;

namespace {

// Answers by URL; records what was asked.
struct FakeNet {
  std::map<std::string, vesk_core::Result<ormek_top::top_core::SharedAnswer, std::string>> answers;
  std::map<std::string, ormek_top::NodeStatus> api;
  std::vector<std::string> asked;
  std::vector<std::pair<uint64_t, bool>> eclipse_calls;
  uint64_t now = 1'000'000;

  feed::Sources sources() {
    feed::Sources s;
    s.get = [this](const std::string& url, std::chrono::milliseconds) {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end())
        return vesk_core::Result<ormek_top::top_core::SharedAnswer, std::string>(vesk_core::Err(std::string("refused")));
      return it->second;
    };
    s.api_status = [this](const std::string& url) -> std::optional<ormek_top::NodeStatus> {
      asked.push_back("api " + url);
      auto it = api.find(url);
      if (it == api.end()) return std::nullopt;
      return it->second;
    };
    s.eclipse = [this](uint64_t h, bool v) {
      eclipse_calls.emplace_back(h, v);
      return feed::Eclipse{v ? 1u : 0u, {{"node (verified)", v}}};
    };
    s.now_unix = [this] { return now; };
    return s;
  }
  void ok(const std::string& url, std::string body, uint16_t status = 200) {
    answers.insert_or_assign(url, ormek_top::top_core::SharedAnswer{status, std::move(body)});
  }
};

// The fingerprint computed here from its definition: BLAKE3 over version (u16 LE), the
// network id's length (u32 LE), the id, the height (u64 LE) and the four roots.
std::string fingerprint_of(uint64_t height, const sr::TipRoots& r) {
  std::vector<uint8_t> b = {0, 0, 8, 0, 0, 0};
  for (char c : std::string_view("ormek-g3")) b.push_back(static_cast<uint8_t>(c));
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(height >> (8 * i)));
  for (const auto* root : {&r.wallet_state_root, &r.dex_state_root, &r.event_log_root, &r.contract_state_root})
    b.insert(b.end(), root->begin(), root->end());
  EXPECT_EQ(b.size(), 150u);
  const auto h = vesk_blake3::hash(vesk_core::ByteSpan(b.data(), b.size()));
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : h) out += {d[x >> 4], d[x & 15]};
  return out;
}

sr::Tip make_tip(uint64_t height) {
  sr::Tip t;
  t.height = height;
  for (int i = 0; i < 32; ++i) {
    t.roots.wallet_state_root[i] = static_cast<uint8_t>(i);
    t.roots.dex_state_root[i] = static_cast<uint8_t>(2 * i);
    t.roots.event_log_root[i] = static_cast<uint8_t>(3 * i);
    t.roots.contract_state_root[i] = static_cast<uint8_t>(255 - i);
  }
  t.hash = fingerprint_of(height, t.roots);
  return t;
}

std::string roots_json(const sr::TipRoots& r) {
  auto arr = [](const std::array<uint8_t, 32>& a) {
    std::string s = "[";
    for (size_t i = 0; i < a.size(); ++i) s += (i ? "," : "") + std::to_string(a[i]);
    return s + "]";
  };
  return R"({"wallet_state_root":)" + arr(r.wallet_state_root) + R"(,"dex_state_root":)" + arr(r.dex_state_root) +
         R"(,"event_log_root":)" + arr(r.event_log_root) + R"(,"contract_state_root":)" + arr(r.contract_state_root) + "}";
}

std::string feed_json(const sr::Tip& tip, const std::string& blocks) {
  return R"({"status":{"height":9,"peers":4,"supply":"21,000,000","network_id":"ormek-g3","blocks_per_sec":0.5},)"
         R"("tip":{"height":)" + std::to_string(tip.height) + R"(,"hash":")" + tip.hash + R"(","roots":)" +
         roots_json(tip.roots) + R"(},"blocks":)" + blocks + "}";
}

constexpr const char* kFeed = "http://feed.test/ormek-status.json";
constexpr const char* kApi = "http://node.test:8080/api/v1/status";
constexpr const char* kRecent = "http://node.test:8080/v1/blocks/recent?limit=14";

}  // namespace

TEST(StatusFeed, SupplyTable) {
  struct Case {
    const char* text;
    u128 glyphs;
  } cases[] = {
      {"21,000,000", u128{21'000'000} * 10'000'000'000ull},
      {"21000001", 21'000'001},
      {"no digits", 0},
      {"1234567890123456789012345678901234567890", 0},  // 40 digits: beyond 128 bits
      {"999999999999999999999", u128{21'000'000} * 10'000'000'000ull},
      {"5 coins", u128{5} * 10'000'000'000ull},
  };
  for (const auto& c : cases) EXPECT_TRUE(feed::supply_from_text(c.text) == c.glyphs) << c.text;
}

TEST(StatusFeed, ConversionTakesTipHeightAndRoots) {
  sr::Feed f;
  f.status.height = 9;
  f.tip = make_tip(5);
  f.blocks.push_back({5, "h", "prod-a", 1, 2});
  auto s = feed::convert_feed(f);
  EXPECT_EQ(s.height, 5u);
  EXPECT_EQ(s.producer, "prod-a");
  EXPECT_EQ(s.wallet_root.substr(0, 6), "000102");
  EXPECT_EQ(s.contract_root.substr(0, 4), "fffe");
  EXPECT_FALSE(s.index_ready);
  f.tip->height = 0;
  f.blocks.clear();
  s = feed::convert_feed(f);
  EXPECT_EQ(s.height, 9u);
  EXPECT_EQ(s.producer, "");
  f.tip.reset();
  s = feed::convert_feed(f);
  EXPECT_EQ(s.wallet_root, "");
  EXPECT_EQ(s.event_root, "");
}

TEST(StatusFeed, RecentRowTable) {
  struct Case {
    const char* element;
    bool row;
    uint64_t height;
    const char* hash;
    const char* producer;
    uint64_t txs;
  } cases[] = {
      {R"({"height":0})", false, 0, "", "", 0},
      {R"({"height":-3})", false, 0, "", "", 0},
      {R"({"height":1.5})", false, 0, "", "", 0},
      {R"({"height":1e3})", false, 0, "", "", 0},
      {R"({"height":"7"})", false, 0, "", "", 0},
      {R"({"height":18446744073709551616})", false, 0, "", "", 0},
      {R"({"height":7})", true, 7, "\u2014", "", 0},
      {R"({"height":7,"proposer":"abcdefghijklmnopqrst","tx_count":3})", true, 7, "abcdefghijklmnop",
       "abcdefghijklmnopqrst", 3},
      {R"({"height":7,"proposer":5,"tx_count":-1})", true, 7, "\u2014", "", 0},
      {R"({"height":7,"proposer":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})", true, 7,
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 0},
      {R"({"height":7,"proposer":"aaaaaaaaaaaaaaa\u00e9"})", true, 7, "aaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaa\u00e9", 0},
      {R"([1,2])", false, 0, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = feed::recent_block_row(c.element);
    ASSERT_EQ(r.has_value(), c.row) << c.element;
    if (!r) continue;
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->hash, c.hash) << c.element;
    EXPECT_EQ(r->producer, c.producer);
    EXPECT_EQ(r->txs, c.txs);
    EXPECT_EQ(r->tip_ms, 0u);
  }
}

TEST(StatusFeed, RecentRowsArrayRule) {
  EXPECT_EQ(feed::recent_rows(R"({"data":[{"height":3}]})").size(), 1u);
  EXPECT_EQ(feed::recent_rows(R"({"blocks":{"height":3},"data":[{"height":3}]})").size(), 0u);
  EXPECT_EQ(feed::recent_rows(R"([{"height":3}])").size(), 0u);
  EXPECT_EQ(feed::recent_rows(R"({"blocks":[{"height":0},{"height":4}]})").size(), 1u);
  EXPECT_EQ(feed::recent_rows("not json").size(), 0u);
  std::string many = R"({"blocks":[)";
  for (int i = 1; i <= 600; ++i) many += (i > 1 ? "," : "") + std::string(R"({"height":)") + std::to_string(i) + "}";
  EXPECT_EQ(feed::recent_rows(many + "]}").size(), feed::kMaxRows);
}

TEST(StatusFeed, RecentRowsFromTheNodesOwnAnswer) {
  // What the node's /v1/blocks/recent answers, read by the dashboard's row builder.
  ormek_api::RecentBlocks list;
  vesk_core::Hash32 producer;
  producer.fill(0xab);
  for (uint64_t h = 1; h <= 20; ++h) list.add({{h, vesk_core::Hash32{}, producer, uint32_t(h), 5 * h}});
  vesk_http::Request req;
  req.query = "limit=14";
  const auto rows = feed::recent_rows(ormek_api::blocks_recent(&list, req).body);
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows.front().height, 20u);
  EXPECT_EQ(rows.back().height, 7u);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(rows.front().producer, hex);
  EXPECT_EQ(rows.front().txs, 20u);
}

TEST(StatusFeed, TipCheckIsRebuiltFromTheTip) {
  const auto tip = make_tip(1234);
  auto v = feed::verify_tip(tip);
  EXPECT_TRUE(v.ok);
  EXPECT_TRUE(v.matches);
  EXPECT_FALSE(v.error);
  EXPECT_EQ(v.fingerprint, tip.hash);
  EXPECT_EQ(v.height, 1234u);
  EXPECT_FALSE(v.pq_verified);

  auto upper = tip;
  for (auto& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(feed::verify_tip(upper).ok);

  struct Case {
    std::string hash;
  } lies[] = {{""}, {std::string(64, '0')}, {tip.hash.substr(0, 63)}, {tip.hash + "0"}};
  for (const auto& c : lies) {
    auto t = tip;
    t.hash = c.hash;
    auto r = feed::verify_tip(t);
    EXPECT_FALSE(r.ok) << c.hash;
    EXPECT_FALSE(r.matches);
    EXPECT_EQ(r.error, std::string(feed::kTipMismatch));
  }
  auto other = tip;
  other.roots.dex_state_root[0] ^= 1;  // a root changed under the same stated hash
  EXPECT_FALSE(feed::verify_tip(other).ok);
}

TEST(StatusFeed, FeedErrorsGoToTheMemo) {
  FakeNet net;
  auto s = net.sources();
  EXPECT_FALSE(feed::fetch_feed("http://user:secret@down.test/f.json", s));
  EXPECT_EQ(feed::last_feed_err(), "connect @ http://***@down.test/f.json: refused");
  net.ok("http://bad.test/f", "<html>oops</html>", 502);
  EXPECT_FALSE(feed::fetch_feed("http://bad.test/f", s));
  EXPECT_EQ(feed::last_feed_err().rfind("parse @ http://bad.test/f (HTTP 502): ", 0), 0u);
  net.answers.insert_or_assign("http://big.test/f", vesk_core::Err(std::string(vesk_http_client::kBodyTooLong) + " (4194304 bytes)"));
  EXPECT_FALSE(feed::fetch_feed("http://big.test/f", s));
  EXPECT_EQ(feed::last_feed_err(), "read @ http://big.test/f (HTTP ?): body over 4194304 bytes");
  // A success keeps the last failure's text; an error status with a valid feed is used.
  net.ok(kFeed, feed_json(make_tip(5), "[]"), 503);
  EXPECT_TRUE(feed::fetch_feed(kFeed, s));
  EXPECT_EQ(feed::last_feed_err(), "read @ http://big.test/f (HTTP ?): body over 4194304 bytes");
  feed::set_feed_err(std::string(5000, 'x'));
  EXPECT_EQ(feed::last_feed_err().size(), feed::kMaxKeptText);
}

TEST(StatusFeed, RedactsUserInfo) {
  EXPECT_EQ(feed::redact_url("https://a:b@h/p?q=@"), "https://***@h/p?q=@");
  EXPECT_EQ(feed::redact_url("http://h/p@x"), "http://h/p@x");
  EXPECT_EQ(feed::redact_url("u@h"), "***@h");
}

TEST(StatusFeed, RefreshSourcesTable) {
  const auto tip = make_tip(77);
  struct Case {
    const char* name;
    std::optional<std::string> feed_body;
    bool api_up;
    std::optional<std::string> recent_body;
    bool online;
    std::optional<size_t> rows;
    bool from_node;
    bool asks_recent;
  } cases[] = {
      {"feed with rows", feed_json(tip, R"([{"height":77,"hash":"x","producer":"p","txs":1,"tip_ms":2}])"), true,
       R"({"blocks":[{"height":5}]})", true, 1, false, false},
      {"feed empty, node rows", feed_json(tip, "[]"), true, R"({"blocks":[{"height":5},{"height":6}]})", true, 2, true,
       true},
      {"feed empty, node none", feed_json(tip, "[]"), true, R"({"blocks":[]})", true, 0, false, true},
      {"api only", std::nullopt, true, R"({"data":[{"height":5}]})", true, 1, true, true},
      {"api only, recent junk", std::nullopt, true, "junk", true, std::nullopt, false, true},
      {"nothing", std::nullopt, false, R"({"blocks":[{"height":5}]})", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    FakeNet net;
    if (c.feed_body) net.ok(kFeed, *c.feed_body);
    if (c.api_up) net.api[kApi].height = 3;
    if (c.recent_body) net.ok(kRecent, *c.recent_body);
    auto out = feed::fetch_refresh(kFeed, kApi, false, 0, net.sources());
    EXPECT_EQ(out.online, c.online) << c.name;
    EXPECT_EQ(out.blocks.has_value(), c.rows.has_value()) << c.name;
    if (out.blocks && c.rows) {
      EXPECT_EQ(out.blocks->size(), *c.rows) << c.name;
    }
    EXPECT_EQ(out.blocks_from_node, c.from_node) << c.name;
    EXPECT_EQ(std::count(net.asked.begin(), net.asked.end(), kRecent) == 1, c.asks_recent) << c.name;
    EXPECT_FALSE(out.eclipse) << c.name;
  }
}

namespace {

std::string hex_of(const sr::Root& r) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : r) out += {d[x >> 4], d[x & 15]};
  return out;
}

// The hosted node's /v1/integrity answer, in the node's own shape.
std::string integrity_json(const sr::Tip& tip, const std::string& height, const std::string& supply) {
  return R"({"applied_height":)" + height + R"(,"finalized_height":)" + std::to_string(tip.height - 2) +
         R"(,"height":)" + height + R"(,"native_supply":")" + supply + R"(","ok":true,"roots":{"contract_state_root":")" +
         hex_of(tip.roots.contract_state_root) + R"(","dex_state_root":")" + hex_of(tip.roots.dex_state_root) +
         R"(","event_log_root":")" + hex_of(tip.roots.event_log_root) + R"(","shielded_pool_root":")" +
         std::string(64, '0') + R"(","wallet_state_root":")" + hex_of(tip.roots.wallet_state_root) + R"("}})";
}

constexpr const char* kOwn = "http://127.0.0.1:18791";

}  // namespace

// With a hosted node answering, every figure of the refresh is that node's: height, peers,
// supply, the tip statement its roots make, the block rows (their own hashes) and their
// rate. The operators' feed and status API are not asked at all.
TEST(StatusFeed, RefreshTakesEveryFigureFromTheHostedNode) {
  const auto tip = make_tip(120);
  FakeNet net;
  net.ok(kFeed, feed_json(make_tip(900), R"([{"height":900,"hash":"f","producer":"feed","txs":1,"tip_ms":2}])"));
  net.api[kApi].height = 901;
  net.ok(std::string(kOwn) + "/v1/integrity", integrity_json(tip, "120", "1234567"));
  net.ok(std::string(kOwn) + "/v1/network/topology", R"({"ok":true,"data":{"peer_count":3,"peers":[]}})");
  ormek_api::RecentBlocks list;
  vesk_core::Hash32 producer, hash;
  producer.fill(0xab);
  for (uint64_t h = 111; h <= 120; ++h) {
    hash.fill(static_cast<uint8_t>(h));
    list.add({{h, hash, producer, uint32_t(h % 3), 500 * h}});
  }
  vesk_http::Request req;
  req.query = "limit=14";
  net.ok(std::string(kOwn) + "/v1/blocks/recent?limit=14", ormek_api::blocks_recent(&list, req).body);
  auto s = net.sources();
  s.own_api = [] { return std::string(kOwn) + "/"; };

  auto out = feed::fetch_refresh(kFeed, kApi, false, 0, s);
  EXPECT_TRUE(out.online);
  EXPECT_TRUE(out.from_own_node);
  EXPECT_FALSE(out.blocks_from_node);
  EXPECT_EQ(out.status.height, 120u);
  EXPECT_EQ(out.status.peers, 3u);
  EXPECT_EQ(out.status.native_supply, u128{1234567});  // base units, never read as whole coins
  ASSERT_TRUE(out.status.tip);
  EXPECT_EQ(out.status.tip->height, 120u);
  EXPECT_EQ(out.status.tip->hash, tip.hash);  // the fingerprint of the node's height and roots
  EXPECT_TRUE(feed::verify_tip(*out.status.tip).ok);
  EXPECT_EQ(out.status.wallet_root, hex_of(tip.roots.wallet_state_root));
  ASSERT_TRUE(out.blocks);
  ASSERT_EQ(out.blocks->size(), 10u);
  EXPECT_EQ(out.blocks->front().height, 120u);
  EXPECT_EQ(out.blocks->front().hash, "7878787878787878");  // the block's hash (120 = 0x78), not its producer
  std::string producer_hex;
  for (int i = 0; i < 32; ++i) producer_hex += "ab";
  EXPECT_EQ(out.status.producer, producer_hex);
  EXPECT_DOUBLE_EQ(out.status.blocks_per_sec, 2.0);  // 9 gaps of 500 ms
  for (const auto& url : net.asked) {
    EXPECT_EQ(url.rfind(kOwn, 0), 0u) << url;
  }

  // The node not answering (or knowing no height yet): the feed as before.
  struct Case {
    const char* name;
    std::optional<std::string> integrity;
  } down[] = {{"no answer", std::nullopt}, {"height null", integrity_json(tip, "null", "1")}, {"junk", "<html>"}};
  for (const auto& c : down) {
    FakeNet other;
    other.ok(kFeed, feed_json(make_tip(900), "[]"));
    if (c.integrity) other.ok(std::string(kOwn) + "/v1/integrity", *c.integrity);
    auto so = other.sources();
    so.own_api = [] { return std::string(kOwn); };
    auto fell = feed::fetch_refresh(kFeed, kApi, false, 0, so);
    EXPECT_FALSE(fell.from_own_node) << c.name;
    EXPECT_TRUE(fell.online) << c.name;
    ASSERT_TRUE(fell.status.tip) << c.name;
    EXPECT_EQ(fell.status.tip->height, 900u) << c.name;
  }
}

TEST(StatusFeed, FullRefreshCountsTipSources) {
  FakeNet net;
  net.ok(kFeed, feed_json(make_tip(77), "[]"));
  auto out = feed::fetch_refresh(kFeed, kApi, true, 50, net.sources());
  ASSERT_TRUE(out.eclipse);
  auto lying = make_tip(78);
  lying.hash = std::string(64, 'a');
  net.ok(kFeed, feed_json(lying, "[]"));
  (void)feed::fetch_refresh(kFeed, kApi, true, 50, net.sources());
  FakeNet dead;
  auto none = feed::fetch_refresh(kFeed, kApi, true, 50, dead.sources());
  EXPECT_TRUE(none.eclipse);
  EXPECT_FALSE(none.online);
  EXPECT_FALSE(none.status.index_ready);
  const std::vector<std::pair<uint64_t, bool>> calls = {{77, true}, {50, false}};
  EXPECT_EQ(net.eclipse_calls, calls);
  EXPECT_EQ(dead.eclipse_calls, (std::vector<std::pair<uint64_t, bool>>{{50, false}}));
}

TEST(StatusFeed, BestTriesMirrorsThenTheNode) {
  feed::reset_last_feed_height_for_tests();
  ormek_top::Config cfg;
  cfg.feed = feed::builtin_mirrors()[0];
  cfg.api = kApi;
  FakeNet net;
  auto best = feed::fetch_best(cfg, net.sources());
  EXPECT_EQ(best.source, "offline");
  const std::vector<std::string> order = {feed::builtin_mirrors()[0], feed::builtin_mirrors()[0],
                                          feed::builtin_mirrors()[1], feed::builtin_mirrors()[2],
                                          std::string("api ") + kApi};
  EXPECT_EQ(net.asked, order);

  net.ok(feed::builtin_mirrors()[2], feed_json(make_tip(1000), "[]"));
  best = feed::fetch_best(cfg, net.sources());
  EXPECT_EQ(best.source, "feed");
  EXPECT_EQ(feed::last_feed_height(), 1000u);
  net.answers.clear();
  struct Case {
    uint64_t local;
    const char* source;
  } cases[] = {{249, "offline"}, {250, "local"}, {4000, "local"}};
  for (const auto& c : cases) {
    net.api[kApi].height = c.local;
    EXPECT_EQ(feed::fetch_best(cfg, net.sources()).source, c.source) << c.local;
  }
  feed::reset_last_feed_height_for_tests();
}
