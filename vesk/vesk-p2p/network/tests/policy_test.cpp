// Mesh health, score table and entanglement routing: the edge-case tables.
#include <cmath>

#include <gtest/gtest.h>

#include "vesk_blake3/blake3.hpp"
#include "vesk_p2p/network/entanglement.hpp"
#include "vesk_p2p/network/mesh.hpp"
#include "vesk_p2p/network/sap.hpp"

namespace vesk_p2p::network {
namespace {

TEST(MeshHealth, QualityTable) {
  struct Case { uint32_t peers; const char* quality; uint32_t fan_out; };
  const Case cases[] = {{0, "empty", 0},   {1, "empty", 1},   {2, "warming", 1},  {3, "warming", 2},
                        {7, "warming", 3}, {8, "healthy", 3}, {100, "healthy", 10}, {4294967295u, "healthy", 65536}};
  for (const auto& c : cases) {
    MeshHealth m;
    m.peer_total = c.peers;
    m.update_quality();
    EXPECT_EQ(m.quality, c.quality) << c.peers;
    EXPECT_EQ(m.fan_out, c.fan_out) << c.peers;
  }
}

PeerChainView view(uint64_t height, uint64_t seen) {
  PeerChainView v;
  v.node = "n";
  v.height = height;
  v.seen_ms = seen;
  return v;
}

TEST(MeshHealth, ViewsExpireAfterFiveMinutesOfTheNewestSeen) {
  MeshHealth m;
  m.peer_heights["last"] = 9;
  m.record_peer_view("A", view(1, 1'000'000));
  m.record_peer_view("B", view(2, 1'300'000));  // exactly 300,000 apart: both stay
  EXPECT_EQ(m.peer_views.size(), 2u);
  m.record_peer_view("C", view(3, 900'000));  // older: removes nothing, stays itself
  EXPECT_EQ(m.peer_views.size(), 3u);
  m.record_peer_view("B", view(4, 1'300'001));  // replaces B, drops A and C
  EXPECT_EQ(m.peer_views.size(), 1u);
  EXPECT_EQ(m.peer_views.at("B").height, 4u);
  EXPECT_EQ(m.peer_heights, (std::map<std::string, uint64_t>{{"B", 4}, {"last", 9}}));
}

TEST(MeshHealth, ViewJsonWritesAllNineMembers) {
  PeerChainView v = view(7, 2);
  v.node = "a\"b";
  v.ts_ms = 1;
  EXPECT_EQ(v.to_json(),
            "{\"node\":\"a\\\"b\",\"height\":7,\"tip_hash\":null,\"state_root\":null,\"finalized\":null,"
            "\"ts_ms\":1,\"seen_ms\":2,\"tip_matches_local\":null,\"state_root_matches_local\":null}");
  v.tip_hash = "ab";
  v.state_root = "cd";
  v.finalized = 5;
  v.tip_matches_local = true;
  v.state_root_matches_local = false;
  EXPECT_NE(v.to_json().find("\"tip_hash\":\"ab\",\"state_root\":\"cd\",\"finalized\":5"), std::string::npos);
  EXPECT_NE(v.to_json().find("\"tip_matches_local\":true,\"state_root_matches_local\":false}"), std::string::npos);
}

double observe(sap::ScoreTable& t, const std::string& p, uint64_t items, double lat, bool ok) {
  t.update(p, sap::ScoreTable::observation_inputs(t.get_full(p), items, lat, ok), 0);
  return t.get_full(p)->score;
}

TEST(ScoreTable, KnownScores) {
  sap::ScoreTable t;
  EXPECT_NEAR(observe(t, "p", 10'000, 100, true), 0.497, 1e-12);
  EXPECT_EQ(t.get_full("p")->inputs, (std::array<double, 5>{1, 1, 0, 1, 0.1}));
  EXPECT_NEAR(observe(t, "p", 10'000, 100, true), 0.6496, 1e-12);
  EXPECT_NEAR(observe(t, "q", 0, 1000, false), 0.007, 1e-12);
  EXPECT_EQ(t.size(), 2u);
}

TEST(ScoreTable, InputTerms) {
  struct Case { uint64_t items; double lat; double yield, latency; };
  const Case cases[] = {{5'000, 550, 0.5, 0.5}, {25'000, 50, 1, 1}, {0, 2'000, 0, 0}, {10'000, 1'000, 1, 0}};
  for (const auto& c : cases) {
    auto x = sap::ScoreTable::observation_inputs(nullptr, c.items, c.lat, true);
    EXPECT_DOUBLE_EQ(x[0], c.yield) << c.items;
    EXPECT_NEAR(x[1], c.latency, 1e-12) << c.lat;
  }
  sap::ScoreTable t;
  for (int i = 0; i < 19; ++i) observe(t, "p", 1, 100, true);
  EXPECT_NEAR(t.get_full("p")->inputs[4], 1.0, 1e-9);  // 0.1 + 18 x 0.05
  observe(t, "p", 1, 100, true);
  EXPECT_EQ(t.get_full("p")->inputs[4], 1.0);
  t.update("nan", {NAN, 0, 0, 0, 0}, 0);
  EXPECT_GE(t.get_full("nan")->score, 0.0);
}

// Every identity a peer mints and gets blamed under is one more record: the table keeps
// its cap, giving up the records rated longest ago.
TEST(ScoreTable, StaysBoundedUnderMintedPeers) {
  sap::ScoreTable t;
  t.update("steady", {1, 1, 1, 1, 1}, 0);
  for (uint64_t i = 0; i < sap::ScoreTable::kMaxPeers + 100; ++i) {
    t.update("minted-" + std::to_string(i), sap::ScoreTable::observation_inputs(nullptr, 0, 0, false), 1'000 + i);
    if (i == 10) t.update("steady", {1, 1, 1, 1, 1}, 1'000'000);  // rated again: the newest
  }
  EXPECT_EQ(t.size(), sap::ScoreTable::kMaxPeers);
  EXPECT_NE(t.get_full("steady"), nullptr);
  EXPECT_EQ(t.get_full("minted-0"), nullptr);
  EXPECT_NE(t.get_full("minted-" + std::to_string(sap::ScoreTable::kMaxPeers + 99)), nullptr);
}

Digest d(uint8_t b) {
  Digest x{};
  x.fill(b);
  return x;
}

TEST(Entanglement, FingerprintSlotsOfTheZeroDigest) {
  // BLAKE3(le32(i) || 32 zero bytes), first 8 bytes LE mod 128 (b3sum): 36, 50, 32, 107.
  TxFingerprint fp("p", 1024);
  fp.insert(Digest{}, 4, 5);
  std::vector<size_t> set;
  for (size_t i = 0; i < fp.bits.size(); ++i)
    if (fp.bits[i]) set.push_back(i);
  EXPECT_EQ(set, (std::vector<size_t>{32, 36, 50, 107}));
  EXPECT_EQ(fp.inserted, 1u);
  EXPECT_EQ(fp.updated_ms, 5u);
  for (auto b : fp.bits) EXPECT_LE(b, 1);
}

TEST(Entanglement, KnotScores) {
  EntanglementRouter r({});
  EXPECT_EQ(r.entanglement_score("x", "x"), 1.0);
  EXPECT_EQ(r.entanglement_score("x", "y"), 0.0);  // never fed: not cached
  EXPECT_EQ(r.pair_cache_size(), 0u);
  r.feed_block("a", {d(1), d(2)}, false, 0);
  r.feed_block("b", {d(2), d(3)}, false, 0);
  EXPECT_EQ(r.get_or_create_knot("a").linking_number(r.get_or_create_knot("b")), 1);
  EXPECT_EQ(r.entanglement_score("b", "a"), 0.5);
  EXPECT_EQ(r.pair_cache_size(), 1u);
  // Same digest over and under: linking number -1, score 1/m.
  r.feed_block("c", {d(9)}, false, 0);
  r.feed_block("e", {d(9)}, true, 0);
  EXPECT_EQ(r.get_or_create_knot("c").linking_number(r.get_or_create_knot("e")), -1);
  EXPECT_EQ(r.entanglement_score("c", "e"), 1.0);
  // No shared digest: falls back to the fingerprints' Jaccard similarity.
  TxFingerprint fa("a", 1024), fb("b", 1024);
  for (auto x : {d(1), d(2)}) fa.insert(x, 4, 0);
  for (auto x : {d(7), d(8)}) fb.insert(x, 4, 0);
  r.feed_block("f", {d(7), d(8)}, false, 0);
  int inter = 0, uni = 0;
  for (size_t i = 0; i < fa.bits.size(); ++i) {
    inter += fa.bits[i] & fb.bits[i];
    uni += fa.bits[i] | fb.bits[i];
  }
  EXPECT_DOUBLE_EQ(r.entanglement_score("a", "f"), double(inter) / uni);
}

TEST(Entanglement, ZeroFingerprintsScoreZeroAndCache) {
  EntanglementRouter r({});
  r.update_peer("a", {}, 0);
  r.update_peer("b", {}, 0);
  EXPECT_EQ(r.entanglement_score("a", "b"), 0.0);
  EXPECT_EQ(r.pair_cache_size(), 1u);
  r.update_peer("a", {}, 0);  // feeding a peer drops its pairs
  EXPECT_EQ(r.pair_cache_size(), 0u);
}

TEST(Entanglement, BoundsAndClearing) {
  EntanglementRouter r({});
  std::vector<Digest> many(600);
  for (size_t i = 0; i < many.size(); ++i) many[i] = vesk_blake3::hash(std::to_string(i));
  r.feed_block("p", many, false, 0);
  const auto& k = r.knots().at("p");
  EXPECT_EQ(k.crossings.size(), 500u);
  EXPECT_EQ(k.crossings.front().digest, many[100]);
  EXPECT_EQ(k.blocks, 1u);
  std::vector<Digest> big(1500, d(1));
  for (int i = 1; i <= 5; ++i) {
    r.update_peer("q", big, 0);
    EXPECT_EQ(r.fingerprints().at("q").inserted, 1000u * i);
  }
  r.update_peer("q", big, 0);  // 6,000 > 5,000: cleared
  EXPECT_EQ(r.fingerprints().at("q").inserted, 0u);
  for (auto b : r.fingerprints().at("q").bits) EXPECT_EQ(b, 0);
}

TEST(Entanglement, TopPeersAndCache) {
  EntanglementRouter r({});
  r.feed_block("p", {d(1), d(2)}, false, 0);
  EXPECT_TRUE(r.top_entangled_peers("p", 8).empty());
  r.feed_block("a", {d(1), d(5)}, false, 0);   // lk 1 / 2
  r.feed_block("b", {d(1), d(2)}, false, 0);   // lk 2 / 2
  r.feed_block("c", {d(6), d(7)}, false, 0);   // Jaccard only
  auto top = r.top_entangled_peers("p", 8);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0], (std::pair<std::string, double>{"b", 1.0}));
  EXPECT_EQ(top[1], (std::pair<std::string, double>{"a", 0.5}));
  EXPECT_EQ(top[2].first, "c");
  // The cache answers any peer until something is fed.
  auto cached = r.top_entangled_peers("zzz", 2);
  EXPECT_EQ(cached, std::vector(top.begin(), top.begin() + 2));
  r.feed_block("c", {d(1)}, false, 0);
  EXPECT_EQ(r.top_entangled_peers("p", 8).size(), 3u);
}

TEST(Entanglement, DisabledAndPeerCap) {
  EntanglementSettings off;
  off.enabled = false;
  EntanglementRouter r(off);
  r.feed_block("p", {d(1)}, false, 0);
  EXPECT_TRUE(r.knots().empty());
  EXPECT_TRUE(r.fingerprints().empty());
  EXPECT_TRUE(r.top_entangled_peers("p", 8).empty());

  EntanglementSettings capped;
  capped.max_peers = 3;
  EntanglementRouter c(capped);
  for (int i = 0; i < 10; ++i) c.feed_block("peer" + std::to_string(i), {d(1)}, false, 0);
  EXPECT_EQ(c.knots().size(), 3u);
  c.feed_block("peer0", {d(2)}, false, 0);  // known authors are still fed
  EXPECT_EQ(c.knots().at("peer0").blocks, 2u);
}

}  // namespace
}  // namespace vesk_p2p::network
