// The loop's finality handlers on fake ports: GRANDPA finalised and needed blocks, votes
// from gossip, the voter's bounded feeds and its start at boot.
#include "ormek_grandpa/finality_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fmt/format.h"
#include "ormek_api/app_state.hpp"
#include "ormek_finality/vote.hpp"
#include "ormek_grandpa/held.hpp"
#include "ormek_node/arms/finality_driver.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "test_support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_node {
namespace {

namespace ed = vesk_sqisign::ed25519;
using ormek_grandpa::FinalityDeps;
using ormek_grandpa::FinalityIntake;
using ormek_grandpa::GrandpaLink;
using ormek_chain_log::block::Block;
using ormek_finality::finality_wire::FinalityWire;
using ormek_grandpa::grandpa_node::Finalized;
using ormek_grandpa::grandpa_node::Pending;
using ormek_deruvarav::BlockView;
using ormek_deruvarav::Braid;
using ormek_deruvarav::BraidConfig;
using ormek_deruvarav::CertifyOutcome;
using ormek_finality::FinalityVote;
using ormek_finality::observer::FinalityObserver;
using testing::Capture;
using testing::ScopedEnv;
using vesk_core::Hash32;

// braid_hash and braid_chain must get the same tag: only then is H(n) also the hash of the block
// at height n in the chain chain_to builds, which the certified pairs below rely on.
constexpr uint8_t kTag = 0x5F;
Hash32 H(uint64_t n) { return testing::braid_hash(n, kTag); }
BlockView V(uint64_t n, Hash32 hash, Hash32 parent) { return testing::braid_view(n, hash, parent); }

Braid chain_to(uint64_t tip, BraidConfig cfg = {}) { return testing::braid_chain(tip, kTag, cfg); }

// A chain tip whose next height is `next` (bodies are placeholders).
ormek_pipeline::block::ChainTip tip_at(uint64_t next) {
  ormek_pipeline::block::ChainTip t;
  if (next == 0) return t;
  // One placeholder block starting at next - 1 makes the window end just below next: tip_at(100)
  // has base 99 and one block, and the status line then reads settled H=99. The early return for 0
  // is needed because next - 1 would wrap round to the largest uint64_t.
  t.base_height = next - 1;
  t.blocks.emplace_back();
  t.tip_hash = H(next - 1);
  return t;
}

// Stands in for the loop's clocks, peers and drain, so that tests move time by hand. The two
// clocks drive different limits: wall time spaces the console lines and measures certificate
// assembly, steady time decides when a hash may be asked again. Fetches are only recorded and
// never answered. The wall clock starts at 50,000 ms, well past the one-second mark that begins at
// 0, so the first report of a new intake writes its line.
struct FakePorts : ormek_grandpa::FinalityPorts {
  uint64_t wall = 50'000;
  ormek_relays::parent_fetch::Clock::time_point steady = ormek_relays::parent_fetch::Clock::time_point(std::chrono::hours(1));
  std::vector<vesk_p2p::PeerId> peers;
  std::vector<std::pair<vesk_p2p::PeerId, std::vector<Hash32>>> fetches;
  int drains = 0;

  uint64_t wall_ms() override { return wall; }
  ormek_relays::parent_fetch::Clock::time_point now() override { return steady; }
  std::vector<vesk_p2p::PeerId> connected_peers() override { return peers; }
  void fetch(const vesk_p2p::PeerId& p, std::vector<Hash32> hashes) override { fetches.emplace_back(p, hashes); }
  void drain(ormek_pipeline::block::ChainTip&) override { ++drains; }
};

size_t count(const std::string& text, const std::string& needle) {
  size_t c = 0;
  // The search goes on one character after each hit, not after the whole needle, so overlapping
  // hits count too: "aa" is found twice in "aaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++c;
  return c;
}

// ---------------------------------------------------------------- position 7

struct FinalizedFixture : ::testing::Test {
  FakePorts ports;
  Capture err;
  // Built from ports and err.f, so both must stay declared above it: members are initialised in
  // declaration order and destroyed in reverse. No GrandpaLink is given, as these tests need
  // neither the spine tree nor the vote feed.
  FinalityIntake intake{ports, std::nullopt, err.f};
  ormek_pipeline::block::ChainTip tip = tip_at(100);
  ormek_grandpa::grandpa_node::PendingFinal pending;

  // Made anew for each report, but it points at the fixture's own tip and pending, so a final held
  // by one report is still there for the next. A null braid stands for a straight-line node.
  FinalityDeps deps(Braid* braid) {
    FinalityDeps d;
    d.tip = &tip;
    d.braid = braid;
    d.pending = &pending;
    return d;
  }
  void report(uint64_t height, Braid* braid, uint64_t round = 3) {
    intake.on_finalized(Finalized{H(height), height, round}, deps(braid));
  }
};

// The pending final moves only to a greater height: after 10, a report of 8 leaves 10 in place, 12
// replaces it, and 11 then changes nothing.
TEST_F(FinalizedFixture, LowerOrEqualReportsNeverReplaceThePendingFinal) {
  Braid braid = chain_to(5);  // every report lies above the tip: nothing is taken up
  const std::pair<uint64_t, uint64_t> steps[] = {{10, 10}, {8, 10}, {10, 10}, {12, 12}, {11, 12}};
  for (const auto& [reported, held] : steps) {
    // A fatal check, since the next line dereferences the optional.
    report(reported, &braid);
    ASSERT_TRUE(pending) << reported;
    EXPECT_EQ(*pending, (Pending{held, H(held)})) << reported;
  }
  EXPECT_FALSE(braid.certified());
  // Whatever the outcome, each report drains once in DAG mode.
  EXPECT_EQ(ports.drains, 5);
  // Five reports give a single line because the wall clock stays at 50,000 ms throughout. It shows
  // the pending final as it stood after the first report.
  EXPECT_EQ(err.text(), "\U0001f3c1 grandpa: finalized H=10 (round 3) \u00b7 settled H=99 \u00b7 pending Some(10)\n");
}

// Each outcome is reached by shaping the braid and picking the reported block, not by faking the
// answer. A final stays pending only where a later state of the braid may still take it up (ahead
// of the tip, off the spine); an outcome that settles the matter, refusal included, clears it.
TEST_F(FinalizedFixture, EveryCertifyOutcomeKeepsOrClearsThePendingFinal) {
  struct Case {
    const char* name;
    CertifyOutcome want;
    bool kept;
    const char* line;  // written to the console besides the status line
  };
  const Case cases[] = {
      {"raised", CertifyOutcome::Raised, false, ""},
      {"already covered", CertifyOutcome::AlreadyCovered, false, ""},
      {"ahead of the tip", CertifyOutcome::AheadOfTip, true, ""},
      {"not on the spine", CertifyOutcome::NotOnSpine, true, ""},
      {"followed", CertifyOutcome::Followed, false,
       "\U0001f9ed grandpa: finalized H=25 was off our spine \u2014 fork choice now follows it\n"},
      {"conflicts", CertifyOutcome::ConflictsWithFinal, false,
       "\U0001f6a8 grandpa: finalized H=25 CONFLICTS with this node's finalized prefix \u2014 refused\n"},
  };
  for (const auto& c : cases) {
    BraidConfig cfg;
    // With this off, a final on the side branch is merely not on the spine and stays pending. With
    // it on, fork choice either follows the final or reports a conflict, depending on the depth
    // set next.
    cfg.cert_fork_choice = c.want == CertifyOutcome::Followed || c.want == CertifyOutcome::ConflictsWithFinal;
    // The main chain ends at 40, so a depth of 5 makes everything up to 35 final. The side block
    // at 25 lies below that and cannot be followed any more.
    if (c.want == CertifyOutcome::ConflictsWithFinal) cfg.final_depth = 5;  // final up to 35
    Braid braid = Braid::new_with_base(cfg, H(0), 0);
    for (uint64_t i = 1; i <= 20; ++i) braid.insert(V(i, H(i), H(i - 1)));
    // A side branch 21'..25' from 20, shorter than the main chain.
    for (uint64_t i = 21; i <= 25; ++i) braid.insert(V(i, H(1000 + i), i == 21 ? H(20) : H(1000 + i - 1)));
    // The main chain grows on to 40 after the side branch has stopped at 25, so the spine holds
    // H(21) to H(25) and the side blocks are off it.
    for (uint64_t i = 21; i <= 40; ++i) braid.insert(V(i, H(i), H(i - 1)));
    // A certificate at 30 on the spine already covers the block at 25 that is reported afterwards.
    if (c.want == CertifyOutcome::AlreadyCovered) {
      ASSERT_EQ(braid.set_certified(30, H(30)), CertifyOutcome::Raised);
    }

    uint64_t h = 25;
    Hash32 hash = H(25);
    // The braid ends at 40, so a block at 45 is not known to it yet.
    if (c.want == CertifyOutcome::AheadOfTip) h = 45, hash = H(45);
    // H(1025) is the side branch's block at height 25 (1000 + 25): the height is the same as that
    // of the main chain's block, only the hash differs.
    if (c.want == CertifyOutcome::NotOnSpine || c.want == CertifyOutcome::Followed ||
        c.want == CertifyOutcome::ConflictsWithFinal)
      hash = H(1025);

    FakePorts p;
    Capture e;
    // A new intake with its own ports and console for each case: a shared one would hold back
    // every status line after the first, as the wall clock does not move.
    FinalityIntake in(p, std::nullopt, e.f);
    ormek_pipeline::block::ChainTip t = tip_at(100);
    ormek_grandpa::grandpa_node::PendingFinal held;
    FinalityDeps d;
    d.tip = &t;
    d.braid = &braid;
    d.pending = &held;
    in.on_finalized(Finalized{hash, h, 9}, d);
    EXPECT_EQ(bool(held), c.kept) << c.name;
    const std::string pending = c.kept ? fmt::format("Some({})", h) : "None";
    // The outcome's own line comes before the status line, and the status line already shows the
    // pending final as the outcome left it.
    EXPECT_EQ(e.text(), std::string(c.line) + fmt::format("\U0001f3c1 grandpa: finalized H={} (round 9) \u00b7 settled "
                                                          "H=99 \u00b7 pending {}\n",
                                                          h, pending))
        << c.name;
    // Draining does not depend on the outcome: a refused final drains as well.
    EXPECT_EQ(p.drains, 1) << c.name;
    if (c.want == CertifyOutcome::Raised) {
      EXPECT_EQ(braid.certified(), std::make_pair(uint64_t{25}, H(25)));
    }
    // Following moves the certificate to the side branch: the height is still 25, but the hash is
    // now H(1025).
    if (c.want == CertifyOutcome::Followed) {
      EXPECT_EQ(braid.certified(), std::make_pair(uint64_t{25}, H(1025)));
    }
  }
}

TEST_F(FinalizedFixture, AFinalAboveTheTipIsTakenUpOnceTheTipReachesIt) {
  Braid braid = chain_to(40);
  report(45, &braid);
  EXPECT_EQ(pending, (Pending{45, H(45)}));
  // Inserting the missing blocks does not certify anything by itself. The held final is tried
  // again only when a report or apply_final runs.
  for (uint64_t i = 41; i <= 45; ++i) braid.insert(V(i, H(i), H(i - 1)));
  // By a later (lower) report ...
  report(43, &braid);
  EXPECT_FALSE(pending);
  // The certificate lands on 45, not on the 43 just reported: the lower report leaves the held
  // final in place and only gives it another try.
  EXPECT_EQ(braid.certified(), std::make_pair(uint64_t{45}, H(45)));
  // ... or by the produce tick's re-apply of the same pending final.
  Braid other = chain_to(40);
  // The report of 43 cleared the pending final, so this sets it again, now against a second braid
  // that also ends at 40.
  report(45, &other);
  for (uint64_t i = 41; i <= 45; ++i) other.insert(V(i, H(i), H(i - 1)));
  EXPECT_EQ(ormek_grandpa::grandpa_node::apply_final(other, pending), int(CertifyOutcome::Raised));
  EXPECT_FALSE(pending);
}

TEST_F(FinalizedFixture, StatusLineAtMostOncePerSecondOfWallClock) {
  // (wall ms, line written); the mark starts at 0 and a clock going back counts as 0 ms.
  const std::pair<uint64_t, bool> steps[] = {
      {999, false}, {1000, true}, {1999, false}, {2000, true}, {1500, false}, {2999, false}, {3000, true}};
  size_t lines = 0;
  // A line needs 1000 ms since the last one written: 999 is too early, 1000 writes, 1999 is 999 ms
  // later and does not, 2000 writes. The step back to 1500 must leave the mark at 2000. Were it
  // moved to 1500, the report at 2999 would be 1499 ms later and would write a line.
  for (const auto& [wall, line] : steps) {
    ports.wall = wall;
    report(7, nullptr);
    if (line) ++lines;
    // The console text is never cleared, so the expected count is the running total and not the
    // count for this step.
    EXPECT_EQ(count(err.text(), "grandpa: finalized"), lines) << wall;
  }
}

TEST_F(FinalizedFixture, TheApiSlotFollowsTheNewestFinalizedHeight) {
  JsonSlot slot;
  FinalityDeps d = deps(nullptr);
  d.certificate_slot = &slot;
  EXPECT_FALSE(slot.load());
  intake.on_finalized(Finalized{H(10), 10, 3}, d);
  // The text is compared whole, so the order of the members and the lower height's absence are
  // both pinned. The round is that of the report that set the slot: the refused report for 9
  // carries round 4, and the slot keeps 3.
  const std::string at10 = "{\"gate\":\"grandpa\",\"height\":10,\"round\":3,\"spine_block_hash\":\"" +
                           vesk_core::hex_encode(H(10)) + "\"}";
  EXPECT_EQ(slot.load(), std::optional<std::string>(at10));
  intake.on_finalized(Finalized{H(9), 9, 4}, d);  // lower: the slot never goes back
  EXPECT_EQ(slot.load(), std::optional<std::string>(at10));
  intake.on_finalized(Finalized{H(12), 12, 5}, d);
  EXPECT_EQ(ormek_api::slot_height(*slot.load(), true), std::optional<uint64_t>(12));
}

TEST_F(FinalizedFixture, AStraightLineNodeHoldsAndWritesTheReportWithoutDraining) {
  // No braid, no drain, no pending final of the loop's: the intake keeps its own.
  FakePorts p;
  Capture e;
  FinalityIntake straight(p, std::nullopt, e.f);
  ormek_pipeline::block::ChainTip empty;
  FinalityDeps d;
  d.tip = &empty;
  straight.on_finalized(Finalized{H(12), 12, 4}, d);
  straight.on_finalized(Finalized{H(11), 11, 5}, d);
  EXPECT_EQ(p.drains, 0);
  // An empty tip has no settled block and is shown as H=0. The report for 11 adds no line, because
  // it comes at the same wall time as the one for 12.
  EXPECT_EQ(e.text(), "\U0001f3c1 grandpa: finalized H=12 (round 4) \u00b7 settled H=0 \u00b7 pending Some(12)\n");
  // Exactly 1000 ms after the first line is enough for the next one.
  p.wall += 1000;
  straight.on_finalized(Finalized{H(13), 13, 6}, d);
  EXPECT_NE(e.text().find("finalized H=13 (round 6) \u00b7 settled H=0 \u00b7 pending Some(13)\n"), std::string::npos);
}

// ---------------------------------------------------------------- position 8

struct NeededFixture : ::testing::Test {
  FakePorts ports;
  Capture err;
  // The tree starts with H(0) at height 0 as its root, so block 1 attaches at once, while a block
  // whose parent is absent is parked. It is held by shared_ptr because the intake's link and the
  // test both use it, and it must be declared before the intake that copies the pointer.
  std::shared_ptr<ormek_grandpa::SharedTree> tree = [] {
    auto t = std::make_shared<ormek_grandpa::SharedTree>();
    t->tree = ormek_grandpa::SpineTree::with_root(H(0), 0);
    return t;
  }();
  // The link's first member, the receiver of vote messages, is left empty here; only the spine
  // tree is under test.
  FinalityIntake intake{ports, GrandpaLink{nullptr, tree}, err.f};
  ormek_pipeline::dag::BodyStore bodies;
  // Remembers which hashes were asked and when. It lives in the fixture and not in deps(), so the
  // two-second wait holds across calls.
  ormek_relays::parent_fetch::InFlight in_flight;
  ormek_pipeline::block::ChainTip tip = tip_at(1);

  FinalityDeps deps() {
    FinalityDeps d;
    d.tip = &tip;
    d.bodies = &bodies;
    d.in_flight = &in_flight;
    return d;
  }
  // The body is filed under the hash given, which is not computed from the block. Only the height
  // and the parent are filled in, and these decide where the block goes in the spine tree.
  void store(uint64_t height, const Hash32& hash, const Hash32& parent) {
    Block b;
    b.header.height = height;
    b.header.parent_hash = parent;
    bodies.emplace(hash, b);
  }
  // Three peers, so that the rotation comes round within a few reports. The identifiers are
  // random, hence tests compare with ports.peers by index.
  NeededFixture() {
    for (int i = 0; i < 3; ++i) ports.peers.push_back(vesk_p2p::PeerId::random());
  }
};

TEST_F(NeededFixture, BlocksInTheStoreGoToTheSpineTreeAndAskNoPeerButCountAnAsk) {
  store(1, H(1), H(0));
  store(3, H(3), H(2));  // its parent is not in the tree: parked
  intake.on_needed({H(1), H(3)}, deps());
  EXPECT_TRUE(ports.fetches.empty());
  // The counter goes up once for each report, not for each hash or fetch: two hashes served from
  // the store still make one ask.
  EXPECT_EQ(intake.grandpa_asks(), 1u);
  {
    // The tree is shared with the intake, so its state is read under its mutex, and the braces let
    // go of it straight after.
    std::lock_guard lk(tree->mu);
    EXPECT_TRUE(tree->tree.contains(H(1)));
    EXPECT_FALSE(tree->tree.contains(H(3)));
    EXPECT_EQ(tree->tree.parked_count(), 1u);
  }
  // A parked block counts as handed over as well: H(1) attached and H(3) did not, yet the line
  // says 2.
  EXPECT_EQ(err.text(),
            "\U0001f3c1 grandpa: needs blocks \u2014 2 handed over from our store, 0 asked by hash (1 asks so far)\n");
}

TEST_F(NeededFixture, AppliedBlocksComeFromTheTipsWindowAndAskNoPeer) {
  // The window holds heights 1 to 3 (each hash is its successor's parent link, the newest
  // the tip hash); applied blocks have left the store.
  tip = {};
  tip.base_height = 1;
  for (uint64_t h = 1; h <= 3; ++h) {
    Block b;
    b.header.height = h;
    b.header.parent_hash = H(h - 1);
    tip.blocks.push_back(b);
  }
  tip.tip_hash = H(3);
  // H(1) is recognised as the parent named by block 2 and H(3) as the tip hash. H(9) is in neither
  // the window nor the store, so it alone goes to a peer.
  intake.on_needed({H(1), H(3), H(9)}, deps());
  ASSERT_EQ(ports.fetches.size(), 1u);
  EXPECT_EQ(ports.fetches[0].second, std::vector<Hash32>{H(9)});
  {
    std::lock_guard lk(tree->mu);
    EXPECT_TRUE(tree->tree.contains(H(1)));
    EXPECT_FALSE(tree->tree.contains(H(3)));  // its parent H(2) was not asked: parked
    EXPECT_EQ(tree->tree.parked_count(), 1u);
  }
  EXPECT_EQ(err.text(),
            "\U0001f3c1 grandpa: needs blocks \u2014 2 handed over from our store, 1 asked by hash (1 asks so far)\n");
}

TEST_F(NeededFixture, FetchesRotateOverTheConnectedPeers) {
  store(1, H(1), H(0));
  // (needed, peer index fetched from or -1): an all-in-store report still moves the rotation.
  const std::pair<std::vector<Hash32>, int> steps[] = {
      {{H(10), H(1)}, 0}, {{H(11)}, 1}, {{H(12)}, 2}, {{H(13)}, 0}, {{H(1)}, -1}, {{H(14)}, 2},
  };
  // The peer is picked by the number of reports so far, modulo three. The fifth report finds H(1)
  // in the store and fetches nothing, but uses up peer 1's turn, so the sixth goes to peer 2. The
  // missing hashes all differ, otherwise the two-second wait would hold back a fetch and hide the
  // order.
  for (const auto& [needed, peer] : steps) {
    const size_t before = ports.fetches.size();
    intake.on_needed(needed, deps());
    if (peer < 0) {
      EXPECT_EQ(ports.fetches.size(), before);
      continue;
    }
    ASSERT_EQ(ports.fetches.size(), before + 1);
    EXPECT_EQ(ports.fetches.back().first, ports.peers[size_t(peer)]);
    // H(1) is left out of the first request because the store has it; the missing hash stands
    // first in each list that leads to a fetch.
    EXPECT_EQ(ports.fetches.back().second, std::vector<Hash32>{needed.front()});
  }
}

TEST_F(NeededFixture, AHashIsAskedAgainOnlyAfterTwoSecondsAndNeverWithoutPeers) {
  intake.on_needed({H(20)}, deps());
  ASSERT_EQ(ports.fetches.size(), 1u);
  // The limit is inclusive: nothing is asked after 1999 ms, and one more millisecond lets the hash
  // through again.
  ports.steady += std::chrono::milliseconds(1999);
  intake.on_needed({H(20)}, deps());
  EXPECT_EQ(ports.fetches.size(), 1u);
  ports.steady += std::chrono::milliseconds(1);
  intake.on_needed({H(20)}, deps());
  EXPECT_EQ(ports.fetches.size(), 2u);
  // No peer: let through (and counted in the line), asked of nobody.
  ports.peers.clear();
  Capture e;
  // A new intake counts its asks from zero, hence 1 in the line below. The two fetches still
  // recorded in ports come from the first half of the test.
  FinalityIntake lonely(ports, std::nullopt, e.f);
  FinalityDeps d;
  d.tip = &tip;  // a straight-line node: no store, every hash is missing
  lonely.on_needed({H(30), H(31)}, d);
  EXPECT_EQ(ports.fetches.size(), 2u);
  // The middle number counts the hashes found missing, not requests sent: it says 2 although there
  // was no peer to send to.
  EXPECT_EQ(e.text(),
            "\U0001f3c1 grandpa: needs blocks \u2014 0 handed over from our store, 2 asked by hash (1 asks so far)\n");
}

TEST_F(NeededFixture, TheLineIsWrittenForEveryThirtySecondReport) {
  // Thirty-second is an ordinal here and no span of time; neither clock moves. Lines come at asks
  // 1, 33 and 65, so 65 reports write three.
  for (int i = 0; i < 65; ++i) intake.on_needed({}, deps());
  const std::string text = err.text();
  EXPECT_EQ(count(text, "grandpa: needs blocks"), 3u);
  EXPECT_NE(text.find("(33 asks so far)"), std::string::npos);
  EXPECT_NE(text.find("(65 asks so far)"), std::string::npos);
}

// ---------------------------------------------------------------- votes from gossip

struct Committee : testing::CommitteeKeys {
  explicit Committee(int n) : CommitteeKeys(n, 0x31) {}
  // Each call returns a wire with an observer that has seen no votes, so a case that takes a new
  // one is not affected by votes counted earlier.
  FinalityWire wire() const { return FinalityWire(FinalityObserver(members, {32, 4096, 65536}), std::nullopt, 0); }
  FinalityVote vote(int member, uint64_t h) const {
    // Both hashes depend on the height alone, so two members voting at the same height agree and
    // can form a certificate. The order hash is H(h + 7) and so differs from the spine hash, which
    // would show up a mix-up of the two.
    return FinalityVote::sign(keys[size_t(member)], h, H(h), H(h + 7));
  }
};

std::string nums(std::span<const uint8_t> bytes) {
  // Writes bytes as a JSON array of decimal numbers: 1, 0, 255 becomes [1,0,255].
  std::string s = "[";
  for (size_t i = 0; i < bytes.size(); ++i) s += (i ? "," : "") + std::to_string(bytes[i]);
  return s + "]";
}

// The vote's members as (name, JSON text), in declaration order.
std::vector<std::pair<std::string, std::string>> members_of(const FinalityVote& v) {
  // The order is part of the contract: the array form has no names and is read by position, and
  // the cases below pick members by index (0 height, 1 spine block hash, 4 signature).
  return {{"height", std::to_string(v.height)},
          {"spine_block_hash", nums(v.spine_block_hash)},
          {"order_hash", nums(v.order_hash)},
          {"validator_id", nums(v.validator_id)},
          {"signature", nums(v.signature)}};
}
std::string as_object(const std::vector<std::pair<std::string, std::string>>& m) {
  std::string s = "{";
  // The inner brackets are needed: they build a std::string first, to which the comma can then be
  // joined. Without them the comma and the quote would be two plain character pointers, which
  // cannot be added.
  for (size_t i = 0; i < m.size(); ++i) s += (i ? "," : "") + ("\"" + m[i].first + "\":" + m[i].second);
  return s + "}";
}
std::string as_array(const std::vector<std::pair<std::string, std::string>>& m) {
  std::string s = "[";
  for (size_t i = 0; i < m.size(); ++i) s += (i ? "," : "") + m[i].second;
  return s + "]";
}
// The length comes from the string and not from a terminator, so a payload with a zero byte inside
// is passed whole. The span only refers to the text, so the string must outlive the call.
vesk_core::ByteSpan span_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct VotesFixture : ::testing::Test {
  // Keeps a gate chosen in the caller's environment out of these tests. The certificate test puts
  // its own value over it for as long as it runs.
  ScopedEnv gate{"ORMEK_FINALITY_GATE", nullptr};
  FakePorts ports;
  Capture err;
  std::vector<vesk_core::Bytes> wired;
  ormek_pipeline::block::ChainTip tip = tip_at(50);
};

TEST_F(VotesFixture, WithNeitherMechanismOnlyTheGateAndAProducersDrainRun) {
  FinalityWire wire = Committee(0).wire();
  // A well-formed committee vote: without a committee nobody reads it.
  const vesk_core::Bytes payload = ormek_finality::encode_vote_json(Committee(1).vote(0, 32));
  // (producer, braid present, drains)
  const std::tuple<bool, bool, int> cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
  // The drain needs a producer and a braid together, one of them is not enough. The payload is a
  // real vote, so the empty slot and the uncertified braid show that it went unread, not that it
  // was malformed.
  for (const auto& [producer, with_braid, drains] : cases) {
    FakePorts p;
    Capture e;
    FinalityIntake in(p, std::nullopt, e.f);
    Braid braid = chain_to(40);
    JsonSlot slot;
    FinalityDeps d;
    d.tip = &tip;
    d.braid = with_braid ? &braid : nullptr;
    d.producer = producer;
    d.wire = &wire;
    d.certificate_slot = &slot;
    ::testing::internal::CaptureStderr();
    in.on_gossip_finality_vote(payload, "peer", d);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.drains, drains) << producer << with_braid;
    EXPECT_EQ(e.text(), "");
    EXPECT_FALSE(slot.load());
    EXPECT_FALSE(braid.certified());
  }
}

TEST_F(VotesFixture, CertificatesPrintAtMostOneLineASecondAndAllReachTheGate) {
  ScopedEnv solo{"ORMEK_FINALITY_GATE", "solo"};
  Committee c(2);  // quorum 2
  FinalityWire wire = c.wire();
  Braid braid = chain_to(100);
  JsonSlot slot;
  std::vector<uint64_t> events;
  // The bytes are copied because the span points into the caller's payload, which the loop below
  // destroys after each vote.
  FinalityIntake intake(
      ports, GrandpaLink{[&](vesk_core::ByteSpan p, std::string_view) { wired.emplace_back(p.begin(), p.end()); }, {}},
      err.f);
  FinalityDeps d;
  d.tip = &tip;
  d.braid = &braid;
  d.wire = &wire;
  d.certificate_slot = &slot;
  d.publish_certificate = [&](const ormek_finality::CertificateEvent& e) { events.push_back(e.height); };
  // (member, height, wall ms): certificates at 10,250 (measured over 250 ms), 10,550 and 11,250.
  const std::tuple<int, uint64_t, uint64_t> votes[] = {{0, 32, 10'000}, {1, 32, 10'250}, {0, 64, 10'300},
                                                       {1, 64, 10'550}, {0, 96, 11'200}, {1, 96, 11'250}};
  ::testing::internal::CaptureStderr();
  // The second vote at a height completes its certificate. H=32 completes at 10,250, 250 ms after
  // its first vote, and is printed. H=64 follows only 300 ms after that line and is not printed.
  // H=96 completes at 11,250, exactly 1000 ms after the line, and is printed with the 50 ms since
  // 11,200.
  for (const auto& [member, h, wall] : votes) {
    ports.wall = wall;
    const auto bytes = ormek_finality::encode_vote_json(c.vote(member, h));
    intake.on_gossip_finality_vote(bytes, "peer", d);
  }
  (void)::testing::internal::GetCapturedStderr();  // the gate's settlement lines
  EXPECT_EQ(err.text(),
            "\U0001f512 finality: certificate at H=32 (assembled in 250ms)\n"
            "\U0001f512 finality: certificate at H=96 (assembled in 50ms)\n");
  // The console limit concerns the line alone: H=64 was not printed, but its event is published
  // like the others.
  EXPECT_EQ(events, (std::vector<uint64_t>{32, 64, 96}));
  EXPECT_EQ(braid.certified(), std::make_pair(uint64_t{96}, H(96)));
  // GRANDPA saw every message too.
  EXPECT_EQ(wired.size(), 6u);
  EXPECT_EQ(ports.drains, 0);  // not a producer
}

TEST_F(VotesFixture, VoteFormsAcceptedAndMalformedDroppedSilently) {
  // With a quorum of 2, the single vote sent in each case cannot complete a certificate, so the
  // console has to stay empty even when the vote is accepted.
  Committee c(2);
  const FinalityVote v = c.vote(0, 32);
  auto m = members_of(v);
  auto without = [&](size_t i) {
    auto x = m;
    // Works on a copy, so the member list m stays whole for the cases that follow.
    x.erase(x.begin() + long(i));
    return x;
  };
  auto plus = [&](std::pair<std::string, std::string> extra) {
    auto x = m;
    x.push_back(std::move(extra));
    return x;
  };
  auto reversed = m;
  std::reverse(reversed.begin(), reversed.end());
  const std::string bad_sig = [&] {
    auto x = m;
    // Still 64 numbers long, so the message parses and it is the observer that turns the vote
    // down, not the reader.
    x[4].second = nums(std::vector<uint8_t>(64, 0));
    return as_object(x);
  }();
  // (name, payload, accepted)
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"object", as_object(m), true},
      {"array of five", as_array(m), true},
      {"an unknown member skipped", as_object(plus({"note", "\"x\""})), true},
      {"reversed order", as_object(reversed), true},
      {"trailing white space", as_array(m) + " \n\t", true},
      {"member given twice", as_object(plus({"height", "32"})), false},
      {"missing signature", as_object(without(4)), false},
      {"missing height", as_object(without(0)), false},
      {"trailing text", as_object(m) + " x", false},
      {"two values", as_object(m) + as_object(m), false},
      {"array of four", as_array(without(4)), false},
      {"array of six", as_array(plus({"", "1"})), false},
      {"height as text", as_object([&] { auto x = m; x[0].second = "\"32\""; return x; }()), false},
      {"hash of 31 bytes", as_object([&] { auto x = m; x[1].second = nums(std::vector<uint8_t>(31, 1)); return x; }()),
       false},
      {"empty", "", false},
      {"null", "null", false},
      {"binary", std::string("\x01\x00\xff\x10", 4), false},
      // Well formed but refused by the observer (its business, nothing written here).
      {"bad signature", bad_sig, false},
  };
  for (const auto& [name, payload, accepted] : cases) {
    // A new wire for each case: several payloads carry the very same vote, and the count below
    // must come from this payload alone.
    FinalityWire wire = c.wire();
    FakePorts p;
    Capture e;
    FinalityIntake in(p, std::nullopt, e.f);
    FinalityDeps d;
    d.tip = &tip;
    d.wire = &wire;
    ::testing::internal::CaptureStderr();
    in.on_gossip_finality_vote(span_of(payload), "peer", d);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
    // This count is the only sign that tells an accepted vote from a dropped one, as neither
    // writes anything to stderr or the console.
    EXPECT_EQ(wire.observer().retained_votes(), accepted ? 1u : 0u) << name;
    EXPECT_EQ(e.text(), "") << name;
  }
}

TEST(FinalityLines, CertificateAssemblyTimeOrUnknown) {
  EXPECT_EQ(ormek_grandpa::certificate_line(64, 0), "\U0001f512 finality: certificate at H=64 (assembled in 0ms)");
  EXPECT_EQ(ormek_grandpa::certificate_line(64, 1234), "\U0001f512 finality: certificate at H=64 (assembled in 1234ms)");
  // No known start is written as unknown and is kept apart from a measured 0 ms.
  EXPECT_EQ(ormek_grandpa::certificate_line(7, std::nullopt), "\U0001f512 finality: certificate at H=7 (assembled in unknown)");
  // The settled height is one below the tip's next height: tip_at(1301) gives 1300.
  EXPECT_EQ(ormek_grandpa::finalized_line(1200, 5, tip_at(1301), Pending{1200, H(1)}),
            "\U0001f3c1 grandpa: finalized H=1200 (round 5) \u00b7 settled H=1300 \u00b7 pending Some(1200)");
}

// ---------------------------------------------------------------- feeds and start-up

TEST(GrandpaFeeds, FullFeedsSupersedeFinalisedAndDropNeeded) {
  ormek_grandpa::GrandpaFeeds feeds;
  int woken = 0;
  feeds.set_waker([&] { ++woken; });
  // Two more than fit, with neither feed read meanwhile. With a capacity of C, the finalised feed
  // ends up with 3 to C + 2, having given up its oldest, and the needed feed with 1 to C, having
  // refused the newest.
  for (uint64_t i = 1; i <= ormek_grandpa::kGrandpaFeedCapacity + 2; ++i) {
    feeds.finalized.push_superseding(Finalized{H(i), i, i});
    (void)feeds.needed.push({H(i)});
  }
  EXPECT_EQ(feeds.finalized.size(), ormek_grandpa::kGrandpaFeedCapacity);
  EXPECT_EQ(feeds.finalized.overflowed(), 2u);
  EXPECT_EQ(feeds.needed.overflowed(), 2u);
  // The finalised feed wakes on all C + 2 pushes, as each one gets in. The needed feed wakes on
  // its first C only, which makes 2C + 2 together.
  EXPECT_EQ(woken, int(ormek_grandpa::kGrandpaFeedCapacity) * 2 + 2);  // a dropped report wakes nobody
  std::optional<Finalized> last;
  while (auto f = feeds.finalized.try_pop()) last = f;
  EXPECT_EQ(last->number, ormek_grandpa::kGrandpaFeedCapacity + 2);  // the newest survives
  std::optional<std::vector<Hash32>> last_needed;
  while (auto n = feeds.needed.try_pop()) last_needed = n;
  EXPECT_EQ(*last_needed, std::vector<Hash32>{H(ormek_grandpa::kGrandpaFeedCapacity)});
}

TEST(GrandpaFeeds, TrySourceTakesOneReportOfItsPosition) {
  FakePorts ports;
  Capture err;
  FinalityIntake intake(ports, std::nullopt, err.f);
  ormek_pipeline::block::ChainTip tip = tip_at(3);
  FinalityDeps d;
  d.tip = &tip;
  ormek_grandpa::GrandpaFeeds feeds;
  using ormek_grandpa::GrandpaFeed;
  EXPECT_FALSE(intake.try_take(GrandpaFeed::Finalized, nullptr, d));  // no voter: waits forever
  feeds.finalized.push_superseding(Finalized{H(2), 2, 1});
  feeds.finalized.push_superseding(Finalized{H(3), 3, 1});
  // Two finalised reports are waiting, but a take for the needed position must not touch them.
  EXPECT_FALSE(intake.try_take(GrandpaFeed::Needed, &feeds, d));
  ormek_grandpa::grandpa_node::PendingFinal pending;
  d.pending = &pending;
  EXPECT_TRUE(intake.try_take(GrandpaFeed::Finalized, &feeds, d));
  // Reports come out oldest first and one per call: height 2 is taken, and height 3 stays in the
  // feed for the next turn.
  EXPECT_EQ(pending, (Pending{2, H(2)}));
  EXPECT_EQ(feeds.finalized.size(), 1u);
  (void)feeds.needed.push({H(9)});
  EXPECT_TRUE(intake.try_take(GrandpaFeed::Needed, &feeds, d));
  EXPECT_EQ(intake.grandpa_asks(), 1u);
  // The loop reads the feeds at its positions 7 and 8 only.
  EXPECT_EQ(arms::grandpa_feed_at(runtime::kGrandpaFinalized), GrandpaFeed::Finalized);
  EXPECT_EQ(arms::grandpa_feed_at(runtime::kGrandpaNeeded), GrandpaFeed::Needed);
  // Any position without a feed of its own has to give nullopt, as the parent fetch does here.
  EXPECT_EQ(arms::grandpa_feed_at(runtime::kParentFetch), std::nullopt);
}

TEST(GrandpaStart, OnlyWithTheProtocolABraidAndAnAnchor) {
  testing::TempDir dir("grandpa-start");
  // No committee is configured, so even the case that passes every earlier check ends in a
  // refusal, and no case here starts a voter.
  ScopedEnv committee{"ORMEK_FINALITY_COMMITTEE", nullptr};
  const ormek_pipeline::block::ChainTip empty, tip = tip_at(10);
  auto genesis = [] { return std::optional<Hash32>(H(0xC0)); };
  auto no_genesis = [] { return std::optional<Hash32>(); };
  const std::string refused = "\U0001f3c1 grandpa: NOT started \u2014 no settled tip or genesis to anchor on\n";
  // (protocol, braid, tip, genesis, expected console start)
  struct Case {
    const char* protocol;
    bool braid;
    const ormek_pipeline::block::ChainTip* tip;
    std::function<std::optional<Hash32>()> genesis;
    std::string console;
  };
  // Without the exact protocol name or without a braid the start is declined silently; "Grandpa"
  // with a capital letter does not match. Once both are there, a missing tip or genesis is
  // reported on the console, as the operator did ask for the protocol.
  const Case cases[] = {
      {nullptr, true, &tip, genesis, ""},
      {"grandpa", false, &tip, genesis, ""},
      {"Grandpa", true, &tip, genesis, ""},
      {"grandpa", true, &empty, genesis, refused},
      {"grandpa", true, &tip, no_genesis, refused},
      // Anchored, but no committee: the voter's own refusal.
      {"grandpa", true, &tip, genesis, "\U0001f3c1 grandpa: NOT started \u2014 ORMEK_FINALITY_* config"},
  };
  for (const auto& c : cases) {
    ScopedEnv protocol{"ORMEK_FINALITY_PROTOCOL", c.protocol};
    Capture err;
    ormek_grandpa::GrandpaBoot boot;
    boot.braid_present = c.braid;
    boot.tip = c.tip;
    boot.dir = dir.path;
    boot.err = err.f;
    boot.genesis_hash = c.genesis;
    EXPECT_FALSE(ormek_grandpa::start_grandpa(boot));
    // Only the beginning is compared, because the voter's own refusal goes on after the text given
    // in the table.
    EXPECT_EQ(err.text().substr(0, c.console.size()), c.console);
    // An empty prefix matches any text, so the silent cases need this check of the whole console.
    if (c.console.empty()) {
      EXPECT_EQ(err.text(), "");
    }
  }
}

// A sole validator started at boot finalises what reaches its spine tree, and its reports
// arrive in the bounded feeds with a wake-up each. In a child process: the start fills the
// process-wide block-stored hook.
void sole_validator_feeds() {
  testing::TempDir dir("grandpa-feeds");
  ed::Seed s{};
  s.fill(0x77);
  const auto key = ed::keypair_from_seed(s);
  const std::string pk = vesk_core::hex_encode(key.public_key), seed = vesk_core::hex_encode(key.seed);
  ScopedEnv protocol{"ORMEK_FINALITY_PROTOCOL", "grandpa"};
  // The committee's one public key belongs to the seed set next, so this node's own vote is enough
  // and no peer is needed.
  ScopedEnv committee{"ORMEK_FINALITY_COMMITTEE", pk.c_str()};
  ScopedEnv sign{"ORMEK_FINALITY_SIGN_SEED", seed.c_str()};
  ScopedEnv gossip{"ORMEK_GRANDPA_GOSSIP_MS", "5"};
  Capture err;
  const ormek_pipeline::block::ChainTip tip = tip_at(1);  // anchor (H(0), 0)
  // Atomic because the wake-up may come from the voter's side while this thread polls. It is
  // declared before run, so it outlives the voter that calls it.
  std::atomic<int> woken{0};
  ormek_grandpa::GrandpaBoot boot;
  boot.braid_present = true;
  boot.tip = &tip;
  // Outgoing messages are dropped: there is no other member to hear them.
  boot.publish = [](std::vector<uint8_t>) {};
  boot.dir = dir.path;
  boot.err = err.f;
  boot.wake = [&] { ++woken; };
  boot.genesis_hash = [] { return std::optional<Hash32>(H(0xC0)); };
  auto run = ormek_grandpa::start_grandpa(boot);
  ASSERT_TRUE(run);
  const GrandpaLink link = run->link();
  ASSERT_TRUE(link.spine_tree && link.on_wire);
  {
    std::lock_guard lk(link.spine_tree->mu);
    // Inserted from parent to child starting at the anchor H(0), so each block attaches at once.
    // The voter uses the same tree, hence the lock, which is released before the wait below.
    for (uint64_t i = 1; i <= 5; ++i) link.spine_tree->tree.insert_or_park(H(i), H(i - 1), i);
  }
  uint64_t best = 0;
  // Waits at most about ten seconds (2000 rounds of 5 ms) and stops as soon as height 5 is
  // reported. The voter may finalise several blocks in one step, so the test looks at the greatest
  // height and does not expect five reports.
  for (int spin = 0; spin < 2000 && best < 5; ++spin) {
    while (auto f = run->feeds->finalized.try_pop()) {
      EXPECT_EQ(f->hash, H(f->number));
      best = std::max(best, f->number);
    }
    if (best < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(best, 5u);
  EXPECT_GT(woken.load(), 0);
  // Stopped before the console text is read, so that the voter is not still writing to it.
  run->node.stop();
  EXPECT_NE(err.text().find("\U0001f3c1 grandpa: finality protocol ON (set 1, base H=0, guard "), std::string::npos);
}

TEST(GrandpaStart, ReportsReachTheBoundedFeeds) {
  // This style starts the test program afresh for the child instead of going on from a plain fork,
  // which matters for code that runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed checks inside the child do not reach the parent's results, so the exit code carries
  // them: 1 if any check failed, 0 otherwise. _Exit ends the child at once, without running static
  // destructors or exit handlers.
  EXPECT_EXIT(
      {
        sole_validator_feeds();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ormek_node
