// The local JSON API over a small block store, a sync record and a cortex
// snapshot: every route's answer byte for byte, the cases that answer nothing
// (so the node answers), and the query-parameter decoding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ormek_block_store/row.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_serve/store_slot.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "stand_in.hpp"
#include "wallet_fake.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_top::local_api::CortexCell;
using ormek_top::local_api::LocalApi;
using ormek_top::local_api::qparam;
using ormek_top::testing::ScopedEnv;
using ormek_top_sync::block_sync::SharedSyncState;

std::string fmt_hex(uint64_t byte) {
  const char *digits = "0123456789abcdef";
  return {digits[(byte >> 4) & 15], digits[byte & 15]};
}

TEST(LocalApiQuery, ParameterDecodingTable) {
  const struct {
    const char *query;
    const char *name;
    std::optional<std::string> want;
  } cases[] = {
      {"limit=5&limit=9", "limit", "5"},
      {"q=a+b%21", "q", "a b!"},
      {"q=%zz", "q", "%zz"},
      {"q=a%2", "q", "a%2"},
      {"q=%2", "q", "%2"},
      {"q=%41%", "q", "A%"},
      {"q=%%41", "q", "%A"},
      {"q=%2B%2b", "q", "++"},
      {"%71=x", "q", std::nullopt},
      {"Q=x", "q", std::nullopt},
      {"q", "q", ""},
      {"x=1&q", "q", ""},
      {"q==a=b", "q", "=a=b"},
      {"&&q=1&", "q", "1"},
      {"qq=1&q=2", "q", "2"},
      {"", "q", std::nullopt},
      {"a=1", "", std::nullopt},
      {"=1", "", "1"},
      {"q=%c3%a9\xc3\xa9", "q", "\xc3\xa9\xc3\xa9"},
      {"q=%ff", "q", "\xef\xbf\xbd"},
      {"q=%e2%82x", "q", "\xef\xbf\xbdx"},                           // a cut-off sequence is one replacement
      {"q=%ed%a0%80", "q", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: three
      {"q=%c0%af", "q", "\xef\xbf\xbd\xef\xbf\xbd"},                 // an overlong form
      {"q=%f4%90%80%80", "q", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"q=%f0%9f%98%80", "q", "\xf0\x9f\x98\x80"},
      {"q=%00", "q", std::string(1, '\0')},
  };
  for (const auto &c : cases) EXPECT_EQ(qparam(c.query, c.name), c.want) << c.query << " / " << c.name;
}

// A store of heights 1..250 (block h has h % 3 transactions) in a temp dir, a
// sync record and a cortex cell, with the API over them.
struct LocalApiFixture : ::testing::Test {
  fs::path dir;
  std::optional<ormek_block_store::BlockStore> store;
  std::shared_ptr<ormek_top::StoreDbSlot> slot = std::make_shared<ormek_top::StoreDbSlot>();
  std::shared_ptr<SharedSyncState> sync = std::make_shared<SharedSyncState>();
  std::shared_ptr<CortexCell> cortex = std::make_shared<CortexCell>();
  std::vector<ormek_header::OrmekBlockHeaderV0> headers;

  void SetUp() override {
    char tmpl[] = "/tmp/ormek-top-localapi-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto s = ormek_block_store::BlockStore::open_blocking(dir / "db");
    ASSERT_TRUE(s.ok());
    store.emplace(std::move(s).value());
    vesk_core::Hash32 parent{};
    for (uint64_t h = 1; h <= 250; ++h) {
      ormek_header::OrmekBlockHeaderV0 hd;
      hd.network_id = ormek_header::kNetworkG3;
      hd.height = h;
      hd.timestamp_ms = 1760000000000ull + h;
      hd.tx_count = uint32_t(h % 3);
      hd.producer[0] = 0xAB;
      hd.producer[1] = uint8_t(h);
      hd.parent_hash = parent;
      parent = hd.hash();
      headers.push_back(hd);
    }
    ASSERT_EQ(store->put_blocks_bulk_trusted(headers), 250u);
    store->persist_best();
    ASSERT_EQ(store->reader().best_height(), 250u);
    slot->set_once(store->db_handle());
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(dir);
  }
  std::string hash(uint64_t h) const { return ormek_block_store::block_hash_text(headers.at(h - 1)); }
  LocalApi api() const { return LocalApi("ormek-g3", slot, cortex, sync); }
  void set_sync(const std::function<void(ormek_top_sync::block_sync::P2PSyncState &)> &f) {
    std::lock_guard lock(sync->mu);
    f(sync->state);
  }
};

TEST_F(LocalApiFixture, StatusAnswers) {
  {
    std::lock_guard lock(cortex->mu);
    cortex->snapshot.loops = 3;
    cortex->snapshot.gain_pct = 1.5;
  }
  set_sync([](auto &s) {
    s.network_tip = 120;
    s.synced_to = 100;
    s.base = 30;
    s.downloaded_to = 110;
    s.verified_to = 90;
    s.spine_headers = 7;
    s.spine_rate = 2.0;
    s.peers = 5;
    s.mesh_peers = 4;
  });
  const std::string tail = R"(,"verified":90,"verify_break":null})";
  EXPECT_EQ(api().handle("/api/v1/status"),
            R"({"base":30,"cortex":{"gain_pct":1.5,"loops":3},"downloaded":70,"fetched":110,"height":120,)"
            R"("mesh_peers":4,"network":"ormek-g3","peers":5,"pos_rate":2.0,"pos_total":7,"source":"ormek-top-local",)"
            R"("status":"ready","sync_failure":null,"synced_to":100,"tip":120)" +
                tail);

  const struct {
    const char *what;
    std::function<void(ormek_top_sync::block_sync::P2PSyncState &)> change;
    std::vector<std::string> pieces;  // each found in the answer
  } cases[] = {
      {"syncing", [](auto &s) { s.engine_active = true; }, {R"("status":"syncing")"}},
      {"a verify break wins over syncing",
       [](auto &s) {
         s.engine_active = true;
         s.verify_break = "h=9: \"bad\" link";
       },
       {R"("status":"spine-break")", R"("sync_failure":null)", R"("verify_break":"h=9: \"bad\" link"})"}},
      {"a sync failure",
       [](auto &s) {
         s.spine_break = "gap · stuck";
         s.spine_break_height = 12;
       },
       {R"("status":"spine-break")", R"("sync_failure":{"height":12,"reason":"gap · stuck"})"}},
      {"base above synced, verified highest",
       [](auto &s) {
         s.base = 500;
         s.verified_to = 900;
       },
       {R"("downloaded":0,)", R"("height":900,)"}},
      {"rate not finite", [](auto &s) { s.spine_rate = std::nan(""); }, {R"("pos_rate":null,)"}},
  };
  for (const auto &c : cases) {
    const auto saved = api().sync_snapshot().value();
    set_sync(c.change);
    const auto got = api().handle("/api/v1/status").value();
    for (const auto &p : c.pieces) EXPECT_NE(got.find(p), std::string::npos) << c.what << ": " << got;
    set_sync([&](auto &s) { s = saved; });
  }
}

TEST_F(LocalApiFixture, PeersRows) {
  const struct {
    uint32_t peers;
    bool vizaraz, delta;
    const char *results;
  } cases[] = {
      {5, true, true,
       R"([{"kind":"bootstrap","name":"Vizaraz"},{"kind":"bootstrap","name":"Delta"},{"kind":"mesh","name":"+3 mesh"}])"},
      {1, true, true, R"([{"kind":"bootstrap","name":"Vizaraz"},{"kind":"bootstrap","name":"Delta"}])"},
      {2, false, true, R"([{"kind":"bootstrap","name":"Delta"},{"kind":"mesh","name":"+1 mesh"}])"},
      {0, false, false, "[]"},
  };
  for (const auto &c : cases) {
    set_sync([&](auto &s) {
      s.set_peers(c.peers);
      s.bootstrap_seen_second = c.vizaraz;
      s.bootstrap_seen_first = c.delta;
    });
    EXPECT_EQ(api().handle("/api/v1/peers"), R"({"mesh_peers":)" + std::to_string(c.peers) + R"(,"peer_count":)" +
                                                 std::to_string(c.peers) + R"(,"results":)" + c.results +
                                                 R"(,"source":"ormek-top-local"})");
  }
}

TEST_F(LocalApiFixture, RecentBlocks) {
  auto row = [&](uint64_t h) {
    return R"({"cid":")" + hash(h) + R"(","h":)" + std::to_string(h) + R"(,"hash":")" + hash(h) + R"(","prod":"ab)" +
           fmt_hex(h) + R"(00","tx_count":)" + std::to_string(h % 3) + R"(,"verified":true})";
  };
  EXPECT_EQ(api().handle("/api/v1/recent?limit=2"),
            R"({"results":[)" + row(250) + "," + row(249) + R"(],"source":"ormek-top-local"})");

  // How many rows each query gives; 0 means nothing is answered.
  const struct {
    const char *query;
    size_t rows;
  } limits[] = {{"", 40},           {"limit=5&limit=9", 5},
                {"limit=abc", 40},  {"limit=", 40},
                {"limit=+7", 7},    {"limit=%2B7", 7},
                {"limit=++7", 40},  {"limit=%2B%2B7", 40},
                {"limit=7+", 40},   {"limit=-1", 40},
                {"limit=999", 200}, {"limit=0", 0},
                {"limit=+", 40},    {"limit=18446744073709551616", 40},
                {"limit=%2B3", 3},  {"kind=block&limit=1", 1},
                {"kind=tx", 0},     {"kind=Block", 0},
                {"kind=", 0}};
  for (const auto &c : limits) {
    const auto got = api().handle(std::string("/api/v1/recent?") + c.query);
    if (c.rows == 0) {
      EXPECT_FALSE(got) << c.query;
      continue;
    }
    ASSERT_TRUE(got) << c.query;
    size_t n = 0;
    for (size_t at = 0; (at = got->find("\"cid\"", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, c.rows) << c.query;
  }
}

TEST_F(LocalApiFixture, SearchAndContentCheck) {
  auto hit = [&](uint64_t h) {
    const uint64_t n = h % 3;
    return R"({"id":")" + hash(h) + R"(","kind":"block","snippet":"verified spine · )" + std::to_string(n) +
           (n == 1 ? " tx" : " txs") + " · b3:" + hash(h).substr(0, 10) + R"(…","title":"Block #)" + std::to_string(h) +
           "\"}";
  };
  const std::string full = hash(100);
  EXPECT_EQ(api().handle("/api/v1/search?q=%20" + full + "%E2%80%83"),
            R"({"results":[)" + hit(100) + R"(],"source":"ormek-top-local"})");
  const auto digit = api().handle("/api/v1/search?q=7").value();
  EXPECT_EQ(digit.rfind(R"({"results":[)" + hit(7), 0), 0u) << digit;
  EXPECT_NE(api().handle("/api/v1/search?q=+2+"),
            std::nullopt);  // "+" is a space here
  for (const char *q : {"q=a", "q=%2B", "q=-", "q=%20%20", "q=", "", "x=12", "q=%C2%A0"})
    EXPECT_FALSE(api().handle(std::string("/api/v1/search?") + q)) << q;

  EXPECT_EQ(api().handle("/api/v1/dezuro?cid=" + hash(4)),
            R"({"content":"local verified spine · producer ab0400 · 1 tx · height 4","found":true,)"
            R"("source":"ormek-top-local","title":"Block #4","verified":true})");
  EXPECT_EQ(api().dezuro("cid=" + hash(5)),
            R"({"content":"local verified spine · producer ab0500 · 2 tx · height 5","found":true,)"
            R"("source":"ormek-top-local","title":"Block #5","verified":true})");
  // A header-only row has no producer.
  ASSERT_TRUE(store->db_handle()
                  .put(vesk_core::ByteSpan(reinterpret_cast<const uint8_t *>("jsonrow"), 7),
                       vesk_core::ByteSpan(reinterpret_cast<const uint8_t *>(R"({"h":3,"hash":"x"})"), 18))
                  .ok());
  EXPECT_EQ(api().dezuro("cid=jsonrow"),
            R"({"content":"local verified spine · producer — · 0 tx · height 3",)"
            R"("found":true,"source":"ormek-top-local","title":"Block #3","verified":false})");
  std::string upper = hash(4);
  for (char &ch : upper) ch = char(std::toupper(ch));
  for (const std::string &q : std::vector<std::string>{"cid=", "", "cid=missing", "cid=%20" + hash(4), "cid=" + upper})
    EXPECT_FALSE(api().dezuro(q)) << q;
}

TEST_F(LocalApiFixture, HeightsFallBackToTheSyncRecord) {
  ASSERT_TRUE(store->db_handle().del(vesk_core::ByteSpan(ormek_block_store::kBestKey.data(), 2)).ok());
  EXPECT_FALSE(api().handle("/api/v1/recent?limit=1"));  // no best height, sync heights 0
  EXPECT_FALSE(LocalApi("ormek-g3", slot, cortex, nullptr).handle("/api/v1/search?q=7"));
  set_sync([](auto &s) { s.verified_to = 20; });
  EXPECT_NE(api().handle("/api/v1/recent?limit=1").value().find(R"("h":20,)"), std::string::npos);
  set_sync([](auto &s) { s.network_tip = 9999; });  // far above the store: nothing in reach
  EXPECT_FALSE(api().handle("/api/v1/recent?limit=1"));
}

TEST_F(LocalApiFixture, WhatReturnsNothing) {
  const LocalApi bare;  // no store, no sync
  const LocalApi no_store("ormek-g3", nullptr, cortex, sync);
  const LocalApi empty_slot("ormek-g3", std::make_shared<ormek_top::StoreDbSlot>(), cortex, sync);
  for (const char *t :
       {"/api/v1/peers", "/api/v1/status", "/api/v1/recent", "/api/v1/search?q=12", "/api/v1/dezuro?cid=x"})
    EXPECT_FALSE(bare.handle(t)) << t;
  for (const char *t : {"/api/v1/recent", "/api/v1/search?q=12", "/api/v1/dezuro?cid=x"}) {
    EXPECT_FALSE(no_store.handle(t)) << t;
    EXPECT_FALSE(empty_slot.handle(t)) << t;
  }
  EXPECT_TRUE(no_store.handle("/api/v1/status"));
  for (const char *t : {"/api/v1/peers/", "/api/v1/Status", "/API/v1/cortex", "/api/v1/cortex/", "/api/v1/recent/",
                        "/api/v1/", "", "?", "/api/v1/mine-wallet/x", "/api/v2/status", "api/v1/status"})
    EXPECT_FALSE(api().handle(t)) << t;
  EXPECT_TRUE(api().handle("/api/v1/cortex?x=1"));
  EXPECT_TRUE(bare.handle("/api/v1/cortex"));
}

TEST_F(LocalApiFixture, CortexAnswers) {
  const std::string e400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\xc3\xa9";
    return s;
  }();
  const struct {
    ormek_top::local_api::CortexSnapshot snap;
    std::string want;
  } cases[] = {
      {{},
       R"({"active":false,"gain_pct":0.0,"loops":0,"source":"ormek-top-local","summary":"","tool":"vesk_cortex_loop"})"},
      {{"a\"b\\c\n\x01 — ok…", "grid", 12, 2.25},
       R"({"active":true,"gain_pct":2.25,"loops":12,"source":"ormek-top-local","summary":"a\"b\\c\n\u0001 — ok…","tool":"grid"})"},
      {{e400 + "xyz", "", 1, std::numeric_limits<double>::infinity()},
       R"({"active":true,"gain_pct":null,"loops":1,"source":"ormek-top-local","summary":")" + e400 +
           R"(","tool":"vesk_cortex_loop"})"},
      {{"", "", 0, std::nan("")},
       R"({"active":false,"gain_pct":null,"loops":0,"source":"ormek-top-local","summary":"","tool":"vesk_cortex_loop"})"},
  };
  for (const auto &c : cases) {
    {
      std::lock_guard lock(cortex->mu);
      cortex->snapshot = c.snap;
    }
    EXPECT_EQ(api().cortex_json(), c.want);
    EXPECT_EQ(api().handle("/api/v1/cortex"), c.want);
  }
}

// The switch hands the query's address to the wallet, which checks and saves it, and shows
// the wallet's own and payout addresses. (Over this process's wallet: ormek-top's
// local_api_wallet_test.)
TEST_F(LocalApiFixture, MiningWalletSwitchAsksTheWallet) {
  ormek_top::testing::FakeWallet fake;
  const ormek_top::testing::ScopedFakeWallet in_place(fake);
  const std::string lower(64, 'c');
  const std::string fail = R"({"ok":false,"error":"address must be 64 hex chars"})";
  fake.own = std::string(64, 'd');
  EXPECT_EQ(api().handle("/api/v1/use-wallet?address=%20%09" + lower + "+"),
            R"({"ok":true,"mining_wallet":")" + lower + "\"}");
  EXPECT_EQ(fake.saved, std::vector<std::string>{" \t" + lower + " "});  // decoded; trimming is the wallet's
  // No address: the wallet is not asked.
  for (const std::string &q : std::vector<std::string>{"", "Address=" + lower, "addresses=" + lower})
    EXPECT_EQ(api().handle("/api/v1/use-wallet?" + q), fail) << q;
  EXPECT_EQ(fake.saved.size(), 1u);
  // The wallet refuses it.
  fake.takes_mining_address = false;
  EXPECT_EQ(api().handle("/api/v1/use-wallet?address=" + lower), fail);
  EXPECT_EQ(fake.saved.size(), 2u);

  EXPECT_EQ(api().handle("/api/v1/mine-wallet"), R"({"mining_wallet":")" + fake.own + R"(","payout":null})");
  fake.payout = std::string(64, 'e');
  EXPECT_EQ(api().handle("/api/v1/mine-wallet"),
            R"({"mining_wallet":")" + fake.own + R"(","payout":")" + *fake.payout + R"("})");
}

}  // namespace
