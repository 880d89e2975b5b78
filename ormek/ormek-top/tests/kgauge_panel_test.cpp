#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "exe_run.hpp"
#include "panels/lenient_json.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "panels_support.hpp"
#include "stand_in.hpp"

namespace {

using namespace ormek_top::kgauge_ui;
using ormek_top::lenient::Json;

Json parse(const std::string& s) {
  auto v = ormek_top::lenient::parse(s);
  EXPECT_TRUE(v) << s;
  return v.value_or(Json{});
}

CertFacts cert(uint64_t height, uint64_t committee, bool bft, std::string gate, uint64_t signers, uint64_t at_ms = 0) {
  return CertFacts{height, at_ms, committee, bft, std::move(gate), signers};
}

std::vector<BlockFact> by_one(uint64_t from, uint64_t to) {
  std::vector<BlockFact> v;
  for (uint64_t h = from; h <= to; ++h) v.push_back(BlockFact{"\"x\"", h, false, false});
  return v;
}

// Worked by hand: two producers of three blocks each, one merged and one red block, one
// of two peer roots differing, peers 0 and 56 blocks from the tip, 2 semantic and 8
// noise rejects against 10 accepted shares, a fresh certificate with 3 of 4 signers.
struct Worked {
  Counters a, b;
  std::vector<BlockFact> blocks;
  Worked() {
    a.height = 100, a.shares_accepted = 50, a.peer_count = 4;
    b.height = 106, b.shares_accepted = 60, b.peer_count = 5;
    b.rejects = {{"bad_proof", 2}, {"late", 8}};
    b.peer_heights = {106, 50};
    b.local_height = 106;
    b.peer_roots = {true, false};
    for (uint64_t h = 101; h <= 106; ++h) blocks.push_back(BlockFact{h % 2 ? "\"x\"" : "\"y\"", h, h == 103, h == 104});
  }
};

TEST(GaugeMeasure, WorkedVector) {
  Worked w;
  const auto r = reading_of(w.a, w.b, 6.0, cert(100, 4, true, "bft", 3), w.blocks, 0);
  EXPECT_DOUBLE_EQ(r.channels[0].value, 1.0 / 6);
  EXPECT_DOUBLE_EQ(r.channels[1].value, 0.5);
  EXPECT_DOUBLE_EQ(r.channels[2].value, (56.0 / 512) / 2);
  EXPECT_DOUBLE_EQ(r.channels[3].value, 2.0 / 20 + 1.0 / 6);
  const double dh = 0.25 * (0.1 + 1.0 / 6) + 0.2 / 6 + 0.35 * 0.5 + 0.2 * (56.0 / 1024);
  EXPECT_DOUBLE_EQ(r.delta_h, dh);
  EXPECT_EQ(r.unmeasured, 0.0);
  EXPECT_DOUBLE_EQ(r.h_norm, 1.0);
  EXPECT_DOUBLE_EQ(r.n_eff, 2.0);
  EXPECT_DOUBLE_EQ(r.w_s, 0.75);
  EXPECT_DOUBLE_EQ(r.depth, 30.0);
  EXPECT_DOUBLE_EQ(r.tau_d, (30.0 / 512 + 1) * 0.5);
  EXPECT_NEAR(r.k_fix, 2 * std::numbers::pi * std::sqrt(dh * r.tau_d * 0.75), 1e-12);
  EXPECT_STREQ(r.regime, "elevated");
  EXPECT_EQ(r.cert_behind, 6u);
  EXPECT_DOUBLE_EQ(r.cert_fresh, 1.0);  // 6 s old against lo = 1,024 s
  EXPECT_DOUBLE_EQ(r.independence, 0.75);
  EXPECT_DOUBLE_EQ(r.w, 0.75);
  EXPECT_STREQ(r.weakest, "independence");
  EXPECT_EQ(r.caveat, "witnessed: low K_fix = evidence of agreement");
  EXPECT_EQ((std::array<uint64_t, 3>{r.rej_noise, r.rej_semantic, r.rej_other}), (std::array<uint64_t, 3>{8, 2, 0}));
  EXPECT_DOUBLE_EQ(r.churn, 0.25);
  EXPECT_EQ(r.near, 2u);
  EXPECT_EQ(r.channels[2].detail, "2 peers, 0 syncing");
}

TEST(GaugeMeasure, Caveats) {
  Worked w;
  struct Case {
    const char* what;
    uint64_t b_height;
    std::optional<CertFacts> c;
    const char* caveat;
    const char* weakest;
  } cases[] = {
      {"clock stopped", 100, cert(100, 4, true, "bft", 3), "clock stopped: no new block, nothing was seen", "clock"},
      {"no certificate", 106, std::nullopt, "no finality certificate served: unknown", "certificate"},
      {"frozen", 20106, cert(100, 4, true, "bft", 3), "certificate frozen: nobody is voting", "certificate"},
      {"SoLo", 106, cert(100, 4, true, "SoLo", 3), "one writer attesting to its own chain", "independence"},
      {"no bft", 106, cert(100, 4, false, "bft", 3), "one writer attesting to its own chain", "independence"},
      {"one signer", 106, cert(100, 4, true, "bft", 1), "one writer attesting to its own chain", "independence"},
  };
  for (const auto& c : cases) {
    Counters a = w.a, b = w.b;
    b.height = c.b_height;
    a.height = c.b_height == 100 ? 100 : c.b_height - 6;  // 1 blk/s; frozen: 20,006 s behind, past hi
    const auto r = reading_of(a, b, 6.0, c.c, w.blocks, 0);
    EXPECT_EQ(r.caveat, c.caveat) << c.what;
    EXPECT_STREQ(r.weakest, c.weakest) << c.what;
  }
  // No new block: W 0 named after the clock (ties go to it), blind below K_fix 1.
  Counters b = w.b;
  b.height = 100;
  b.peer_roots.clear();
  auto blocks = by_one(90, 100);
  auto r = reading_of(w.a, b, 6.0, cert(100, 4, true, "bft", 3), blocks, 0);
  EXPECT_EQ(r.w, 0.0);
  EXPECT_STREQ(r.regime, "blind");
  EXPECT_STREQ(r.regime_k, "stable");
  // The clock-stopped reading falls back to the age of the certificate's timestamp.
  r = reading_of(w.a, b, 6.0, cert(100, 4, true, "bft", 3, 1'000'000), blocks, 1'000'000 + 5'000'000);
  EXPECT_TRUE(r.cert_known);
  EXPECT_EQ(r.cert_fresh, 0.0);  // 5,000 s: beyond hi = 2,000 s (period 100 s)
  r = reading_of(w.a, b, 6.0, cert(100, 4, true, "bft", 3, 1'000'000), blocks, 1'000'000 + 1'100'000);
  EXPECT_DOUBLE_EQ(r.cert_fresh, 1 - (1100.0 - 200) / (2000 - 200));
}

TEST(GaugeMeasure, WindowRejectsAndSpread) {
  Counters a, b;
  a.height = 10, b.height = 11;
  a.rejects = {{"late", 5}, {"duplicate", 4}, {"bad_proof", 1}};
  b.rejects = {{"late", 7}, {"duplicate", 2}, {"bad_proof", 4}, {"weird", 3}, {"state_root_mismatch", 1}};
  b.peer_heights = {11};
  // One new block: the window is all recent blocks, all by one producer.
  auto r = reading_of(a, b, 2.0, std::nullopt, by_one(5, 11), 0);
  EXPECT_EQ(r.window, 7u);
  EXPECT_EQ(r.producers, 1u);
  EXPECT_EQ(r.h_norm, 0.0);
  EXPECT_EQ(r.n_eff, 1.0);
  EXPECT_EQ(r.w_s, 1.0);
  EXPECT_EQ((std::array<uint64_t, 3>{r.rej_noise, r.rej_semantic, r.rej_other}), (std::array<uint64_t, 3>{2, 4, 3}));
  EXPECT_EQ(r.churn, 0.0);  // no peers in the first sample
  // No peer views: the state channel is not measured.
  EXPECT_FALSE(r.channels[1].present);
  EXPECT_DOUBLE_EQ(r.unmeasured, 0.35);
  EXPECT_DOUBLE_EQ(r.channel_sense, 0.65);
  b.peer_heights = {5000};
  r = reading_of(a, b, 2.0, std::nullopt, {}, 0);
  EXPECT_DOUBLE_EQ(r.unmeasured, 0.55);
  EXPECT_DOUBLE_EQ(r.channel_sense, 0.45);
  EXPECT_EQ(r.syncing, 1u);
  EXPECT_EQ(r.window, 0u);
  // Nothing apart: K_fix 0.
  Counters a0, b0;
  b0.height = 5;
  b0.peer_heights = {5};
  r = reading_of(a0, b0, 2.0, std::nullopt, by_one(1, 5), 0);
  EXPECT_EQ(r.delta_h, 0.0);
  EXPECT_EQ(r.k_fix, 0.0);
  EXPECT_STREQ(r.regime_k, "stable");
}

TEST(GaugeMeasure, Readers) {
  const auto c = counters_of(parse(R"({"data":{"height":9,"shares_accepted":"3","rejects":[["late",2],["late",3],[7,1],"x",["dup"]]}})"),
                             parse(R"({"peer_count":2,"peer_heights":{"a":5,"last":9,"z":0,"b":-1,"c":6},)"
                                   R"("local_view":{"height":8},"peer_views":{"p":{"state_root_matches_local":false},"q":{}}})"));
  EXPECT_EQ(c.height, 9u);
  EXPECT_EQ(c.shares_accepted, 0u);
  EXPECT_EQ(c.rejects, (std::map<std::string, uint64_t>{{"dup", 0}, {"late", 5}, {"unknown", 1}}));
  EXPECT_EQ(c.peer_heights, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(c.local_height, 8u);
  EXPECT_EQ(c.peer_roots, (std::vector<bool>{false}));

  struct CertCase {
    const char* body;
    std::optional<uint64_t> signers;
  } certs[] = {
      {R"({"certificate":{"height":0,"votes":[{"validator_id":"a"},{"validator_id":"a"},{"validator_id":"b"}]}})", 2},
      {R"({"data":{"height":3,"votes":[{},{"validator_id":5}]}})", 2},
      {R"({"height":3})", 0},
      {R"({"data":{"height":"3"}})", std::nullopt},
      {R"({"certificate":[1]})", std::nullopt},
  };
  for (const auto& cc : certs) {
    const auto j = parse(cc.body);
    const auto f = cert_of(&j);
    EXPECT_EQ(f ? std::optional(f->signers) : std::nullopt, cc.signers) << cc.body;
  }
  const auto j = parse(R"({"height":3,"gate":7})");
  EXPECT_EQ(cert_of(&j)->gate, "unknown");

  const auto recent = parse(R"({"data":{"blocks":[{"producer":"p","height":4,"merge_parents":[1],"is_blue":false},)"
                            R"({"height":"5","merge_parents":[],"is_blue":"no"}]}})");
  const auto bl = blocks_of(&recent);
  ASSERT_EQ(bl.size(), 2u);
  EXPECT_EQ(bl[0].producer, "\"p\"");
  EXPECT_TRUE(bl[0].merged && bl[0].red);
  EXPECT_EQ(bl[1].producer, "");
  EXPECT_EQ(bl[1].height, 0u);
  EXPECT_FALSE(bl[1].merged || bl[1].red);
}

TEST(GaugeCard, GoldensAndReport) {
  panels_test::AsciiFlag flag(false);
  Worked w;
  auto worked = reading_of(w.a, w.b, 6.0, cert(100, 4, true, "bft\x1b]0;x\x07", 3), w.blocks, 0);
  Counters b = w.b;
  b.height = 100;
  b.peer_roots.clear();
  b.peer_heights.clear();
  auto blind = reading_of(w.a, b, 6.0, std::nullopt, {}, 0);
  std::string got;
  auto card = [&](const Gauge& g) {
    got += panels_test::screen({100, 9}, [&](ormek_top_term::Frame& f) { f.render_widget(card_of(g), f.area()); });
  };
  card(Gauge{worked, false});
  card(Gauge{blind, true});
  card(Gauge{std::nullopt, false});
  card(Gauge{std::nullopt, true});
  got += report(worked) + report(blind);
  EXPECT_EQ(got, panels_test::golden("kgauge.txt", got));
  EXPECT_EQ(got.find("\x1b]0"), std::string::npos);  // the gate's escape never passes

  auto line4 = [](const KReading& r) {
    std::string t;
    const auto lines = card_lines(r);
    for (const auto& s : lines[3].spans) t += s.content;
    return t;
  };
  const std::pair<uint64_t, const char*> behind[] = {{9999, "cert +9999 blk"}, {10000, "cert +10k blk"}, {12345, "cert +12k blk"}};
  for (auto [n, want] : behind) {
    worked.cert_behind = n;
    EXPECT_NE(line4(worked).find(want), std::string::npos) << n;
  }
  EXPECT_NE(line4(blind).find("no cert · 0/0 signer · absent · bft no"), std::string::npos);
}

TEST(GaugeVerb, ReportAndDeadPort) {
  using ormek_top::testing::Scripted;
  using ormek_top::testing::StandIn;
  std::atomic<int> miners{0};
  StandIn node([&](const auto& s) {
    if (s.target == "/v1/mining/miners")
      return Scripted{200, "application/json", R"({"height":)" + std::to_string(100 + 3 * miners++) + "}"};
    if (s.target == "/v1/network/topology") return Scripted{200, "application/json", R"({"data":{"peer_count":1}})"};
    return Scripted{404, "text/plain", "no"};
  });
  const auto ok = ormek_top::testing::run_exe({"kgauge", node.base() + "/api/v1/status"}, {"HOME=/nonexistent"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("  measuring " + node.base() + ": two samples 6 s apart…\n\n  K_fix ", 0), 0u) << ok.out;
  EXPECT_NE(ok.out.find("    → no finality certificate served: unknown\n"), std::string::npos);
  EXPECT_NE(ok.out.find("    │ unmeasured: P2P bytes · tip 103\n\n"), std::string::npos);

  const auto dead = ormek_top::testing::run_exe({"kgauge", "http://user:secret@127.0.0.1:1/"}, {"HOME=/nonexistent"});
  EXPECT_EQ(dead.code, 1);
  EXPECT_EQ(dead.err, "  ✗ http://***@127.0.0.1:1 did not answer /v1/mining/miners and /v1/network/topology\n");
  EXPECT_EQ(dead.out.find("secret"), std::string::npos);
}

}  // namespace
