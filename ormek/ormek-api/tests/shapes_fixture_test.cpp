// Every answer shape written with the clock fixed, byte for byte against its fixture in
// shapes_fixtures/ (which shapes_check.py holds to each shape's member rules), and the
// request fixtures decoded in their object and array forms alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "ormek_api/events.hpp"
#include "ormek_api/shapes/artifact.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/shapes/chain.hpp"
#include "ormek_api/shapes/door.hpp"
#include "ormek_api/shapes/envelope.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "ormek_api/shapes/nation.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_http/json_body.hpp"
#include "shapes_fixtures.hpp"

namespace ormek_api::shapes {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const u128 kMax = ~u128(0);

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

using fixtures::Fixture;
using fixtures::fixture_path;
using fixtures::read_file;

std::string seq_text(uint64_t seq, const events::Event& e) {
  events::Sequenced s{seq, e};
  return events::sequenced_json(s);
}

events::Event note(std::optional<uint8_t> vt, std::optional<std::string> eph_pk) {
  events::Event e = events::Event::tip(4, 5);
  e.kind = events::Event::Kind::Note;
  e.epoch = 2;
  e.index = 3;
  e.vt = vt;
  e.eph_pk = std::move(eph_pk);
  return e;
}

std::vector<Fixture> chain_fixtures() {
  return {
      {"ApiResponse.health", [] { return envelope_text(ApiResponse<std::string>::success("ormek-api", 0)); }},
      {"ApiResponse.refused",
       [] { return envelope_text(ApiResponse<std::string>::failure("signature invalid: SignatureInvalid", 7)); }},
      {"SupplyResponse.zero", [] { return to_json_text(SupplyResponse::of(0)); }},
      {"SupplyResponse.max", [] { return to_json_text(SupplyResponse::of(kMax)); }},
      {"EventsStatusResponse.idle", [] { return to_json_text(EventsStatusResponse{}); }},
      {"DagSnapshot.empty", [] { return to_json_text(DagSnapshot{}); }},
      {"DagSnapshot.one",
       [] {
         DagSnapshot d;
         d.blocks.push_back({filled(1), filled(2), {filled(3)}, 9, filled(255), 4, true});
         d.k = 18;
         d.updated_at_ms = 1000;
         return to_json_text(d);
       }},
      {"NetworkTopologyResponse.alone",
       [] {
         NetworkTopologyResponse t;
         t.self_node_id = "12D3KooW";
         t.mesh_quality = "isolated";
         t.estimated_drop_rate = kNaN;
         t.avg_block_latency_ms = std::numeric_limits<double>::infinity();
         return to_json_text(t);
       }},
      {"NetworkTopologyResponse.peer",
       [] {
         NetworkTopologyResponse t;
         t.self_node_id = "a";
         t.listen_addr = "/ip4/127.0.0.1/tcp/1";
         t.started = true;
         t.peer_count = 1;
         t.estimated_drop_rate = 0.25;
         t.avg_block_latency_ms = 12.0;
         t.topics = {"blocks"};
         t.peers.push_back({"b", "/ip4/1.2.3.4/tcp/5", 1, 2, {"/ipfs/ping/1.0.0"}, "ormek/1"});
         t.peer_heights["b"] = 40;
         PeerChainView v;
         v.node = "b";
         v.height = 40;
         v.tip_hash = "ab";
         v.ts_ms = 3;
         v.seen_ms = 4;
         v.tip_matches_local = false;
         t.peer_views["b"] = v;
         t.local_view = v;
         return to_json_text(t);
       }},
      {"SyncQueueSnapshot.bare", [] { return to_json_text(SyncQueueSnapshot{}); }},
      {"SyncQueueSnapshot.busy",
       [] {
         SyncQueueSnapshot s;
         s.in_flight.push_back({10, 20, "p", 5, 1});
         s.done.push_back({0, 9, "q", 30, 10, true, 6});
         s.chunk = 64;
         s.received_blocks = 10;
         s.now_ms = 7;
         return to_json_text(s);
       }},
      {"WebhookRecord.never",
       [] {
         WebhookRecord w;
         w.id = "wh1";
         w.url = "https://example.org/hook";
         w.kinds = {"tx", "tip"};
         w.created_ms = 1;
         w.expires_ms = 3600001;
         return to_json_text(w);
       }},
      {"WebhookRecord.answered",
       [] {
         WebhookRecord w;
         w.id = "wh2";
         w.url = "https://example.org/hook";
         w.tx_hash = "00ff";
         w.once = true;
         w.delivered = 1;
         w.failed = 1;
         w.last_status = 500;
         w.last_error = "status 500";
         return to_json_text(w);
       }},
      {"SearchResponse.hits",
       [] {
         SearchResponse r;
         SearchHit a;
         a.doc_id = "d1";
         a.title = "T \"q\"\n";
         a.score = 1.5;
         a.ranking_factors = RankingFactors{0.5, 0.0, 1.0, 0.25, 2.0, 1.5};
         a.last_crawled = 99;
         SearchHit b;
         b.doc_id = "d2";
         b.score = 0.1;
         b.line = 3;
         b.line_text = "x";
         r.results = {a, b};
         r.total_results = 2;
         r.page = 1;
         r.total_pages = 1;
         r.corrected_query = "ormek";
         return to_json_text(r);
       }},
      {"Sequenced.tip.record", [] { return seq_text(7, events::Event::tip(12, 1000)); }},
      {"Sequenced.tx.no_reason", [] { return seq_text(1, events::Event::tx(filled(0xab), "queued", std::nullopt, 5)); }},
      {"Sequenced.tx.reason", [] { return seq_text(2, events::Event::tx(filled(1), "rejected", "nonce", 6)); }},
      {"Sequenced.note.bare", [] { return seq_text(3, note(std::nullopt, std::nullopt)); }},
      {"Sequenced.note.full", [] { return seq_text(4, note(255, "0a")); }},
      {"MiningChallenge.first", [] { return to_json_text(MiningChallenge{1, filled(7), 20, 1000, 0.0, 16, 100}); }},
      {"MinersResponse.empty", [] { return to_json_text(MinersResponse{}); }},
      {"MinersResponse.two",
       [] {
         MinersResponse m;
         m.height = 5;
         m.net_hps = 1e16;
         m.live_miners = 2;
         m.rejects = {{"stale", 3}};
         m.miners.push_back({"w1", "rig", 1.5e-7, 2, MinerKind::Gpu, true});
         m.miners.push_back({"w2", "", 0.0, 0, MinerKind::Unknown, std::nullopt});
         m.shielded_hps_pct = 50.0;
         m.registered_shield_keys = 1;
         return to_json_text(m);
       }},
      {"HistoryResponse.two",
       [] { return to_json_text(HistoryResponse{{{1000, 2.5, 1}, {2000, kNaN, 0}}}); }},
      {"HistoryAgg.nan", [] { return to_json_text(HistoryAgg{kNaN, 3.0, 4.0, 2, 2}); }},
      {"GaugeNotReady.first", [] { return value_text(gauge_not_ready(0)); }},
      {"Pools.none", [] { return value_text(pools_answer({})); }},
      {"Pools.one", [] { return value_text(pools_answer({{"p", "ta", "tb", "ORMEK", "ABCD0102", 1, kMax, 0, 30}})); }},
      {"BridgeStatusResponse.unset", [] { return to_json_text(BridgeStatusResponse{"v", "0", {}, {}, {}, false, 0, "environment"}); }},
      {"BridgeStatusResponse.set",
       [] { return to_json_text(BridgeStatusResponse{"v", "10", "4", "r", "a", true, 2, "file"}); }},
      {"LockRecord.big",
       [] { return to_json_text(LockRecord{1, "f", u128(1) << 64, "0xdead", "h", {"p1", "p2"}, 9, false}); }},
      {"UsdsLockRecord.big", [] { return to_json_text(UsdsLockRecord{2, "f", kMax, "0xbeef", "h", 9, true}); }},
      {"GaugeFeedResponse.no_reading",
       [] { return to_json_text(GaugeFeedResponse{"earth.k_resid", "f1", {}, {}, {}, {}, 0, {}, false}); }},
      {"GaugeFeedResponse.not_finite",
       [] {
         return to_json_text(GaugeFeedResponse{"bio.ppm", "f2", kNaN, "-1500000", 20260101, 8, 1, "aa", true});
       }},
      {"GaugeStatusResponse.one",
       [] {
         GaugeStatusResponse g;
         g.height = 5;
         g.live_height = 100;
         g.feeder = "fd";
         g.feeds.push_back({"bio.k_bio", "f3", 1.25, "1250000", 20260102, 4, 2, "bb", true});
         return to_json_text(g);
       }},
      {"CatResponse.text", [] { return to_json_text(CatResponse{"n", "1.0.0", "h", "hi", {}, 2, "blob", true}); }},
      {"CatResponse.neither", [] { return to_json_text(CatResponse{"n", "1.0.0", "h", {}, {}, 0, "shards", false}); }},
      {"DoorAnswer.no_cap",
       [] {
         DoorStatus d;
         d.unshield_window_secs = 86400;
         return value_text(door_answer(d, 0));
       }},
      {"DoorAnswer.cap",
       [] {
         DoorStatus d;
         d.deposits_paused = true;
         d.unshield_cap_active = true;
         d.unshield_cap_glyphs = 1000;
         d.unshield_used_glyphs = 400;
         d.unshield_available_glyphs = 600;
         d.unshield_window_secs = 86400;
         d.unshield_admitted_in_window = 3;
         return value_text(door_answer(d, 12));
       }},
      {"AcceptanceReceipt.anonymous",
       [] {
         AcceptanceReceipt r;
         r.kind = "shield";
         r.tx_id = "00";
         r.accepted_at_ms = 1;
         r.settlement = {2, {}, 30, 66, true, "estimate"};
         r.node_pubkey = "pk";
         r.key_provenance = "ephemeral-process-key";
         r.sig = "5e";
         return value_text(receipt_value(r));
       }},
      {"AcceptanceReceipt.full",
       [] {
         AcceptanceReceipt r;
         r.kind = "unshield";
         r.tx_id = "01";
         r.wallet = "w";
         r.req_nonce = 4;
         r.accepted_at_ms = 1;
         r.accepted_at_height = 10;
         r.settlement = {2, 12, 30, 66, false, "n"};
         r.node_pubkey = "pk";
         r.key_provenance = "dedicated-receipt-key";
         r.sig = "5e";
         return value_text(receipt_value(r));
       }},
  };
}

TEST(ShapesFixtures, AnswersMatchTheirFixtures) { fixtures::expect_fixtures(chain_fixtures()); }

TEST(ShapesFixtures, DoneWhenAnswers) {
  EXPECT_EQ(envelope_text(ApiResponse<std::string>::success("ormek-api", 0)), R"({"ok":true,"data":"ormek-api","ts":0})");
  EXPECT_EQ(seq_text(7, events::Event::tip(12, 1000)), R"({"seq":7,"kind":"tip","height":12,"ts_ms":1000})");
  EXPECT_EQ(to_json_text(SupplyResponse::of(0)), R"({"native_supply":"0","max_supply":"210000000000000000","minted_pct":0.0})");
  EXPECT_EQ(to_json_text(DagSnapshot{}), R"({"blocks":[],"k":null,"updated_at_ms":0})");
  EXPECT_EQ(to_json_text(SyncQueueSnapshot{}),
            R"({"in_flight":[],"done":[],"chunk":0,"received_blocks":0,"failed_ranges":0,"now_ms":0})");
  EXPECT_EQ(value_text(pools_answer({})), R"({"ok":true,"pools":[]})");
  EXPECT_EQ(value_text(gauge_not_ready(0)),
            R"({"ok":true,"ready":false,"reason":"a window needs two samples; this call established the baseline. Poll again.","ts_ms":0})");
  EXPECT_EQ(to_json_text<vesk_codec::AmountU128>(u128(0)), R"("0")");
  EXPECT_EQ(to_json_text<vesk_codec::AmountU128>(kMax), R"("340282366920938463463374607431768211455")");
  EXPECT_EQ(to_json_text<vesk_codec::F64>(kNaN), "null");
}

struct RequestFixture {
  const char* name;
  std::function<bool(const std::string&, const std::string&)> same;
};

template <class T>
bool decoded_alike(const std::string& a, const std::string& b) {
  const vesk_http::HeaderList json = {{"Content-Type", "application/json"}};
  auto x = vesk_http::decode_json_body<T>(json, a);
  auto y = vesk_http::decode_json_body<T>(json, b);
  EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().text);
  EXPECT_TRUE(y.ok()) << (y.ok() ? "" : y.error().text);
  return x.ok() && y.ok() && x.value() == y.value();
}

TEST(ShapesFixtures, RequestFormsReadAlike) {
  const RequestFixture reqs[] = {
      {"SignedTx.send", decoded_alike<ormek_tx::SignedTx>},
      {"Submission.solution", decoded_alike<Submission>},
      {"WalletTalusCallRequest.airdrop", decoded_alike<WalletTalusCallRequest>},
  };
  for (const RequestFixture& r : reqs) {
    std::string obj = read_file(fixture_path(std::string(r.name) + ".object"));
    std::string arr = read_file(fixture_path(std::string(r.name) + ".array"));
    ASSERT_FALSE(obj.empty()) << r.name;
    EXPECT_TRUE(r.same(obj, arr)) << r.name;
  }
}

TEST(ShapesFixtures, PythonCheckerAcceptsEveryFixture) {
  std::string cmd = "python3 '" + std::string(ORMEK_TEST_DIR) + "/shapes_check.py' '" + std::string(ORMEK_TEST_DIR) +
                    "/shapes_fixtures' > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace ormek_api::shapes
