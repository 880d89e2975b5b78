// The node's status lines: the texts built from what the braid, GRANDPA, the frontier
// and the committee report, and what a DAG node's log shows at boot and on its
// heartbeats when the braid parks a block above the final height and refuses one at it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fmt/format.h"
#include "ormek_node/arms/status_report.hpp"
#include "ormek_node/runtime/services.hpp"
#include "swarm_support.hpp"
#include "test_support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using arms::FrontierReport;
using arms::GrandpaStatus;
using ormek_deruvarav::BraidStats;
using vesk_core::Hash32;

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

Hash32 filled(uint8_t first) {
  Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(first + i);
  return h;
}

TEST(StatusLines, BootLinesOfDagMode) {
  EXPECT_EQ(arms::topology_line(true),
            "🧶 QTFT topology verification: ENFORCING (rejects mismatches) (ORMEK_TOPOLOGY_ENFORCE=1)");
  EXPECT_EQ(arms::topology_line(false),
            "🧶 QTFT topology verification: observe-only (logs mismatches, never rejects) (ORMEK_TOPOLOGY_ENFORCE=0)");
  EXPECT_EQ(arms::dag_mode_banner(std::nullopt),
            "🕸 DAG mode — real braid ordering: deterministic braid linearization v1 (NOT GHOSTDAG, NOT "
            "DerUvarav-the-paper — docs/ORMEK_DERUVARAV_LANE_v0.md §1)");
  // Any k, 0 included, is a configured k.
  for (uint32_t k : {0u, 18u})
    EXPECT_EQ(arms::dag_mode_banner(k),
              "🕸 DAG mode — v2 GHOSTDAG-style k-cluster blue/red coloring ACTIVE (ORMEK_DAG_GHOSTDAG_K set; still NOT "
              "DerUvarav-the-paper — see ormek-deruvarav's ghostdag module doc for exact scope)");
}

TEST(StatusLines, ParkedLineNamesEachMissingParentWithItsLowestWaitingBlock) {
  BraidStats s;
  s.parked = 3;
  s.final_height = 40;
  s.evicted = 2;
  const arms::MissingParents missing = {
      {filled(0xa0), {{filled(0x10), 44}, {filled(0x20), 45}}},
      {filled(0x05), {}},
  };
  EXPECT_EQ(arms::parked_line(s, missing),
            "🧩 parked 3 · final H=40 · dropped-to-make-room 2 · missing parents: a0a1a2a3a4a5a6a7 ← 2 waiting, lowest "
            "h=44 1011121314151617 | 05060708090a0b0c ← 0 waiting, lowest -");
  EXPECT_EQ(arms::parked_line(BraidStats{}, {}), "🧩 parked 0 · final H=0 · dropped-to-make-room 0 · missing parents: ");
}

TEST(StatusLines, GrandpaLineFoldsTheHeldVotesPerVoter) {
  GrandpaStatus s;
  s.round = 7;
  s.finalized = 96;
  s.blocks_asked = 3;
  EXPECT_EQ(arms::grandpa_line(s),
            "🏁 grandpa status: round 7 · last completed none · finalized H=96 · prefers nothing · votes held this "
            "round [] · blocks asked 3");
  s.last_completed = 6;
  s.preferred = std::pair(uint64_t(101), filled(0xc0));
  // (target, kind: 0 prevote, 1 precommit, voter byte), in arrival order.
  s.held = {{101, 0, 0xbb}, {101, 0, 0x0a}, {101, 1, 0xbb}, {100, 2, 0x0c}};
  EXPECT_EQ(arms::grandpa_line(s),
            "🏁 grandpa status: round 7 · last completed 6 · finalized H=96 · prefers H=101 c0c1c2c3c4c5c6c7 · votes "
            "held this round [(bb, true, true), (0a, true, false), (0c, false, false)] · blocks asked 3");
}

TEST(StatusLines, FrontierLineSaysPathCompleteWithoutAStopReason) {
  FrontierReport f{std::nullopt, 12, 3, 2, 13};
  EXPECT_EQ(arms::frontier_line(f),
            "🧭 frontier: selected tip H=12 · walked 3 · applied 2 · path complete · next block H=13");
  f.reason = "";
  EXPECT_EQ(arms::frontier_line(f),
            "🧭 frontier: selected tip H=12 · walked 3 · applied 2 · path complete · next block H=13");
  f.reason = "body-missing";
  EXPECT_EQ(arms::frontier_line(f),
            "🧭 frontier: selected tip H=12 · walked 3 · applied 2 · body-missing · next block H=13");
}

TEST(StatusLines, TrafficLineNamesEveryKindInThenOut) {
  vesk_p2p::Traffic net;
  net.topics["/ormek/g3/blocks"] = {{10, 52000}, {4, 20999}, {6, 31000}, {}};
  net.ihave.in = {3, 1500};
  net.iwant.out = {1, 80};
  net.protocols["/ormek/backfill/1"] = {{2, 9000}, {1, 120}, {}, {}};
  EXPECT_EQ(arms::traffic_line(net, nullptr),
            "📶 traffic since start, messages/kB in → out: gossip /ormek/g3/blocks 10/52 (seen 6/31) → 4/20 · "
            "IHAVE 3/1 → 0/0 · IWANT 0/0 → 1/0 · GRAFT 0/0 → 0/0 · PRUNE 0/0 → 0/0 · subscriptions 0/0 → 0/0 · "
            "request /ormek/backfill/1 2/9 → 1/0");
  ormek_grandpa::gossip::Traffic fin;
  fin.in[fin.Prevote] = {64, 19200};
  fin.out[fin.Resent] = {5, 1500};
  EXPECT_EQ(arms::traffic_line({}, &fin),
            "📶 traffic since start, messages/kB in → out: IHAVE 0/0 → 0/0 · IWANT 0/0 → 0/0 · GRAFT 0/0 → 0/0 · "
            "PRUNE 0/0 → 0/0 · subscriptions 0/0 → 0/0 · finality prevote 64/19 → 0/0, precommit 0/0 → 0/0, "
            "propose 0/0 → 0/0, commit 0/0 → 0/0, neighbor 0/0 → 0/0, catch-up 0/0 → 0/0, resent 0/0 → 5/1");
  // Own publishes and IHAVE ids come last, only where there are any.
  net.topics["/ormek/g3/finality-votes"] = {{7, 3000}, {40, 12000}, {}, {31, 9300}};
  net.ihave_ids["/ormek/g3/finality-votes"] = {{120, 5160}, {90, 3870}, {}, {}};
  EXPECT_EQ(arms::traffic_line(net, nullptr),
            "📶 traffic since start, messages/kB in → out: gossip /ormek/g3/blocks 10/52 (seen 6/31) → 4/20 · "
            "gossip /ormek/g3/finality-votes 7/3 → 40/12 · "
            "IHAVE 3/1 → 0/0 · IWANT 0/0 → 1/0 · GRAFT 0/0 → 0/0 · PRUNE 0/0 → 0/0 · subscriptions 0/0 → 0/0 · "
            "request /ormek/backfill/1 2/9 → 1/0 · own publishes out /ormek/g3/finality-votes 31/9 · "
            "IHAVE ids /ormek/g3/finality-votes 120/5 → 90/3");
}

TEST(StatusLines, SafetyLinesByMarginAndNewDrops) {
  const std::string exhausted =
      "🚨 finality margin EXHAUSTED — the next finality advance will orphan a pending block (pending=4 "
      "finalized_height=90)";
  const auto low = [](uint64_t m) {
    return fmt::format("⚠ finality margin low: {} heights of safety remain before a pending block is orphaned (pending=4)",
                       m);
  };
  struct Case {
    std::optional<uint64_t> margin;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::nullopt, {}}, {0, {exhausted}}, {1, {low(1)}}, {127, {low(127)}}, {128, {}}, {100000, {}},
  };
  for (const auto& c : cases) {
    BraidStats s;
    s.parked = 4;
    s.final_height = 90;
    s.finality_margin = c.margin;
    uint64_t seen = 0;
    EXPECT_EQ(arms::safety_lines(s, seen), c.lines) << (c.margin ? *c.margin : 999);
  }

  // A drop is reported once, by how much the total grew since the last heartbeat.
  BraidStats s;
  s.final_height = 90;
  s.refused_at_door = 2;
  s.dropped_below_final = 3;
  s.dropped_total = 5;
  uint64_t seen = 1;
  const std::string violation =
      "🚨 FINALITY VIOLATION: 4 block(s) the braid was holding have been PERMANENTLY dropped (parent never arrived, or "
      "finality advanced past them) — total dropped=5 refused_at_door=2 finalized_height=90";
  EXPECT_EQ(arms::safety_lines(s, seen), std::vector<std::string>{violation});
  EXPECT_EQ(seen, 5u);
  EXPECT_TRUE(arms::safety_lines(s, seen).empty());
  // A lower total (a re-seeded braid counts from 0) is no drop, and becomes the new mark.
  s.dropped_total = 1;
  EXPECT_TRUE(arms::safety_lines(s, seen).empty());
  EXPECT_EQ(seen, 1u);
}

TEST(StatusLines, VerdictOnlyWithACommittee) {
  using ormek_finality::finality_wire::FinalityWire;
  using ormek_finality::observer::FinalityObserver;
  const FinalityWire none(FinalityObserver({}, {}), std::nullopt, 0);
  EXPECT_EQ(arms::verdict_line(none, 10), std::nullopt);
  const testing::CommitteeKeys committee(4, 1);
  const FinalityWire wire(FinalityObserver(committee.members, {32, 4096, 65536}), std::nullopt, 0);
  EXPECT_EQ(arms::verdict_line(wire, 600),
            "🔗 finality: observing, no certificate yet · tip=600 depth-rule=88 committee=4 quorum=3 BFT · "
            "retained_votes=0");
}

// A DAG node's log: the boot lines, then on its heartbeats the parked report, the
// committee verdict and, with a block refused at the final height and another parked
// just above it, the violation once and the exhausted margin on every heartbeat.
TEST(StatusLines, ADagNodesLogShowsTheReportsAndTheSafetyLines) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(2);
  SwarmHarness h(true, nullptr, [&](arms::NodeArmsInputs& in) {
    in.dag = true;
    in.dag_cfg.topology_enforce = true;
    in.now = [&] { return now; };
  });
  ASSERT_NE(h.arms->dag(), nullptr);
  EXPECT_EQ(h.err.count("🧶 QTFT topology verification: ENFORCING (rejects mismatches) (ORMEK_TOPOLOGY_ENFORCE=1)\n"), 1u);
  EXPECT_EQ(h.err.count("🕸 DAG mode — real braid ordering: deterministic braid linearization v1"), 1u);

  runtime::NodeServices services;
  const testing::CommitteeKeys committee(4, 1);
  services.finality.emplace(ormek_finality::observer::FinalityObserver(committee.members, {32, 4096, 65536}),
                            std::nullopt, 0);
  h.st.services = &services;

  // Heights 1..3 of the chain; a fork at height 2 (another producer's block on 1) and the
  // fork's own child at height 3, whose parent never comes.
  const auto& chain = SwarmHarness::chain();
  const auto& b = SwarmHarness::blocks();
  ormek_pipeline::block::ChainTip at1 = chain.tip;
  ASSERT_TRUE(at1.apply_with_schedule(b[0], ormek_state::MASTER_WALLET_ROTATIONS, chain.gate).ok());
  const auto fork2 = chain.mint(at1, 0).block;  // b[1] is producer 2's
  ASSERT_NE(fork2.hash(), b[1].hash());
  ormek_pipeline::block::ChainTip at2 = at1;
  ASSERT_TRUE(at2.apply_with_schedule(fork2, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate).ok());
  const auto fork3 = chain.mint(at2, 1).block;
  const auto rec = [](const ormek_chain_log::block::Block& x) { return *ormek_chain_log::chain_log::encode_record(x); };

  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(h.gossip("/ormek/g3/blocks", rec(b[i])));
  h.heartbeat();
  const auto stats0 = h.arms->dag()->braid.stats();
  ASSERT_EQ(stats0.final_height, 2u);
  ASSERT_EQ(stats0.dropped_total, 0u);

  ASSERT_TRUE(h.gossip("/ormek/g3/blocks", rec(fork2)));  // at the final height: refused at the door
  ASSERT_TRUE(h.gossip("/ormek/g3/blocks", rec(fork3)));  // parked, one height above final
  h.heartbeat();  // taken in, not announced yet
  const auto stats = h.arms->dag()->braid.stats();
  ASSERT_EQ(stats.parked, 1u) << h.err.text();
  ASSERT_EQ(stats.dropped_total, 1u) << h.err.text();
  ASSERT_EQ(stats.finality_margin, 0u);
  EXPECT_EQ(h.err.count("⚡ heartbeat"), 0u);
  now += std::chrono::seconds(5);
  h.heartbeat();  // the first announcement: the long reports too
  const std::string log = h.err.text();
  auto hex8 = [](const Hash32& x) { return vesk_core::hex_encode(vesk_core::ByteSpan(x.data(), 8)); };
  EXPECT_NE(log.find(fmt::format("🧩 parked 1 · final H=2 · dropped-to-make-room 0 · missing parents: {} ← 1 waiting, "
                                 "lowest h=3 {}\n",
                                 hex8(fork2.hash()), hex8(fork3.hash()))),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("🔗 finality: observing, no certificate yet · tip={} depth-rule=0 committee=4 "
                                 "quorum=3 BFT · retained_votes=0\n",
                                 h.tip.next_height())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("🚨 FINALITY VIOLATION: 1 block(s) the braid was holding have been PERMANENTLY dropped (parent "
                     "never arrived, or finality advanced past them) — total dropped=1 refused_at_door=1 "
                     "finalized_height=2\n"),
            std::string::npos)
      << log;
  const std::string exhausted =
      "🚨 finality margin EXHAUSTED — the next finality advance will orphan a pending block (pending=1 "
      "finalized_height=2)\n";
  EXPECT_EQ(h.err.count(exhausted), 1u) << log;
  // No producer here: no frontier; no voter: no GRANDPA line.
  EXPECT_EQ(h.err.count("🧭 frontier"), 0u);
  EXPECT_EQ(h.err.count("🏁 grandpa status"), 0u);

  // Five more announcements: the verdict and the margin each time, the drop not again,
  // the long report only with the sixth after the first.
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::seconds(5);
    h.heartbeat();
  }
  EXPECT_EQ(h.arms->status().heartbeats(), 6u);
  EXPECT_EQ(h.err.count("🔗 finality: "), 6u);
  EXPECT_EQ(h.err.count(exhausted), 6u);
  EXPECT_EQ(h.err.count("🚨 FINALITY VIOLATION"), 1u);
  EXPECT_EQ(h.err.count("🧩 parked"), 1u);
  EXPECT_EQ(h.err.count("📶 traffic since start"), 1u);
  now += std::chrono::seconds(5);
  h.heartbeat();
  EXPECT_EQ(h.err.count("🧩 parked"), 2u);
  EXPECT_EQ(h.err.count("📶 traffic since start"), 2u);
  // Between announcements (heartbeats every 250 ms) nothing is reported.
  h.heartbeat();
  EXPECT_EQ(h.err.count("🔗 finality: "), 7u);
}

}  // namespace
}  // namespace ormek_node
