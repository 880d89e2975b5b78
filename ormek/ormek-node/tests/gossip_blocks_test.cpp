// Gossip block intake on a straight-line follower: order, buffering, producer trust,
// forged bodies (never a halt) and the chain-log rule.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "runtime_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using pipeline_testing::TestChain;

struct Follower {
  TestChain c;
  FakeLog log;
  Console err;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::GossipBlocks g{c.gate, &append, err.f};
  ormek_pipeline::block::ChainTip tip = c.tip;
  bool halted = false;
  int applied_calls = 0;
  std::vector<ormek_chain_log::block::Block> chain = c.extend(c.tip, 4);  // heights 1..4

  void give(const ormek_chain_log::block::Block& b, const std::string& from = "12D3KooWpeer") {
    auto rec = ormek_chain_log::chain_log::encode_record(b);
    ASSERT_TRUE(rec.ok());
    give_bytes(*rec, from);
  }
  void give_bytes(const vesk_core::Bytes& bytes, const std::string& from = "12D3KooWpeer") {
    g.on_gossip_block(bytes, from, tip, halted, [this](const ormek_pipeline::block::ChainTip&) { ++applied_calls; });
  }
};

TEST(GossipBlocks, AheadIsBufferedThenAppliedInOneCall) {
  Follower f;
  f.give(f.chain[0]);  // H=1
  ASSERT_EQ(f.tip.next_height(), 2u);
  f.give(f.chain[2]);  // H=3: ahead, buffered
  EXPECT_EQ(f.tip.next_height(), 2u);
  EXPECT_EQ(f.g.pending.size(), 1u);
  f.give(f.chain[1]);  // H=2 applies, then 3 from the buffer
  EXPECT_EQ(f.tip.next_height(), 4u);
  EXPECT_EQ(f.g.backfilled, 1u);
  EXPECT_EQ(f.g.applied_count, 3u);
  EXPECT_TRUE(f.g.pending.empty());
  EXPECT_EQ(f.applied_calls, 2);
  // The log holds the three records in height order, byte for byte what was encoded.
  ASSERT_EQ(f.log.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*ormek_chain_log::chain_log::encode_record(f.chain[i]), f.log.records[i]);
  // Old and undecodable messages change nothing and print nothing.
  f.give(f.chain[0]);
  f.give_bytes({1, 2, 3});
  EXPECT_EQ(f.tip.next_height(), 4u);
  EXPECT_EQ(f.g.received, 4u);
  EXPECT_EQ(f.err.text(), "");
}

TEST(GossipBlocks, UnpinnedProducerIsDroppedNotADivergence) {
  Follower f;
  // Producer 3 is not pinned.
  ormek_chain_log::block::Block forged = f.chain[0];
  pipeline_testing::resign(forged.header, 3);
  for (int i = 0; i < 3; ++i) f.give(forged, "12D3KooWforger");
  // Ahead of the chain too: a forged block neither waits nor raises the height we chase.
  ormek_chain_log::block::Block forged_ahead = f.chain[2];
  pipeline_testing::resign(forged_ahead.header, 3);
  f.give(forged_ahead, "12D3KooWforger");
  EXPECT_TRUE(f.g.pending.empty());
  EXPECT_EQ(f.g.highest_seen, 0u);
  EXPECT_FALSE(f.halted);
  EXPECT_EQ(f.tip.next_height(), 1u);
  EXPECT_EQ(f.g.refused, 4u);
  EXPECT_EQ(f.err.count("\u26a0 gossip block H=1 from 12D3KooWforger refused: "), 1u) << f.err.text();
  EXPECT_EQ(f.err.count("STATE DIVERGENCE"), 0u);
  // The genuine block still applies.
  f.give(f.chain[0]);
  EXPECT_EQ(f.tip.next_height(), 2u);
}

// A genuine signed header over a body that does not produce its roots, from gossip or in
// a range answer: dropped, the sender blamed and the height still wanted (a forged body
// must not halt the node), however many peers send it.
TEST(GossipBlocks, BodyThatFailsToApplyIsTheSendersFaultHoweverManyPeersSendIt) {
  Follower f;
  std::vector<std::string> alerts, blamed;
  f.g.alert = [&](const vesk_codec::JsonValue& v) { alerts.push_back(v.members.at("from").text); };
  f.g.intake.blame = [&](const std::string& peer, const std::string&) { blamed.push_back(peer); };
  ormek_chain_log::block::Block bad = f.chain[0];
  bad.header.wallet_state_root[0] ^= 1;  // roots no longer match the transition
  pipeline_testing::resign(bad.header, 1);
  f.give(bad, "12D3KooWbad");
  EXPECT_FALSE(f.halted);
  f.give(bad, "12D3KooWrelay");  // gossip is relayed: the same body from another peer is no divergence
  EXPECT_FALSE(f.halted);
  f.give(bad, "12D3KooWbad");
  EXPECT_EQ(f.g.body_refused_from, "12D3KooWbad");
  EXPECT_EQ(f.g.behind(f.tip), 1u);  // height 1 is still wanted
  EXPECT_EQ(f.err.count("\u26a0 gossip block H=1 from 12D3KooWbad refused: STATE DIVERGENCE at height 1"), 1u)
      << f.err.text();
  EXPECT_EQ(f.err.count("\U0001f534"), 0u);
  EXPECT_TRUE(alerts.empty());
  f.give(f.chain[0]);  // the genuine block applies
  EXPECT_EQ(f.tip.next_height(), 2u);
  ASSERT_EQ(f.log.records.size(), 1u);
  // A genuine header over a forged body in a range answer: the same, and the height goes
  // back to the range window.
  ormek_chain_log::block::Block forged = f.chain[1];
  forged.transition.mutations.push_back(
      ormek_state::SetBalance{vesk_core::Hash32{0x66}, ormek_state::NATIVE, 1});  // the header never saw this
  f.g.take_range({forged, f.chain[2]}, "12D3KooWforger", f.tip, f.halted, nullptr);
  EXPECT_FALSE(f.halted);
  EXPECT_EQ(f.tip.next_height(), 2u);
  EXPECT_EQ(f.g.refused_range_height, std::optional<uint64_t>(2));
  EXPECT_EQ(f.g.body_refused_from, "12D3KooWforger");
  EXPECT_EQ(f.err.count("\u26a0 range block H=2 from 12D3KooWforger refused: "), 1u)
      << f.err.text();
  EXPECT_EQ(f.g.pending.count(3), 1u);  // the block above it waits for the height
  EXPECT_TRUE(alerts.empty());
  f.g.take_range({f.chain[1]}, "12D3KooWhonest", f.tip, f.halted, nullptr);  // another peer's genuine copy
  EXPECT_EQ(f.tip.next_height(), 4u);
  EXPECT_FALSE(f.halted);
  // Two distinct peers whose bodies under one header agree and still fail: still the
  // senders' fault (peer ids cost nothing), the node does not halt.
  ormek_chain_log::block::Block bad2 = f.chain[3];
  bad2.header.wallet_state_root[0] ^= 1;
  pipeline_testing::resign(bad2.header, 2);
  f.g.refused_range_height.reset();  // as the loop takes it
  f.g.take_range({bad2}, "12D3KooWpeer", f.tip, f.halted, nullptr);
  f.g.take_range({bad2}, "12D3KooWpeer", f.tip, f.halted, nullptr);
  f.g.take_range({bad2}, "12D3KooWother", f.tip, f.halted, nullptr);
  EXPECT_FALSE(f.halted);
  EXPECT_EQ(f.err.count("\U0001f534"), 0u) << f.err.text();
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(blamed, (std::vector<std::string>{"12D3KooWbad", "12D3KooWrelay", "12D3KooWbad", "12D3KooWforger",
                                              "12D3KooWpeer", "12D3KooWpeer", "12D3KooWother"}));
  EXPECT_EQ(f.g.refused_range_height, std::optional<uint64_t>(4));
  f.give(f.chain[3]);  // the genuine block from an honest peer
  EXPECT_EQ(f.tip.next_height(), 5u);
  EXPECT_EQ(f.log.records.size(), 4u);
}

// A forged body that waited above a gap is its own sender's fault, whichever peer's block
// fills the gap and on whichever road either came: the turn that applies it is not the
// forger's, and blaming that turn's peer would let one forger get honest peers dropped.
TEST(GossipBlocks, AWaitingForgedBodyIsItsSendersFaultWhoeverFillsTheGap) {
  for (const bool forged_by_range : {false, true})
    for (const bool gap_by_range : {false, true}) {
      SCOPED_TRACE(fmt::format("forged block by {}, gap by {}", forged_by_range ? "range" : "gossip",
                               gap_by_range ? "range" : "gossip"));
      Follower f;
      std::vector<std::string> blamed;
      f.g.intake.blame = [&](const std::string& peer, const std::string&) { blamed.push_back(peer); };
      ormek_chain_log::block::Block forged = f.chain[1];
      forged.transition.mutations.push_back(ormek_state::SetBalance{vesk_core::Hash32{0x66}, ormek_state::NATIVE, 1});
      if (forged_by_range)
        f.g.take_range({forged, f.chain[2]}, "12D3KooWforger", f.tip, f.halted, nullptr);
      else
        f.give(forged, "12D3KooWforger");
      ASSERT_EQ(f.tip.next_height(), 1u);
      ASSERT_EQ(f.g.pending.sender(2), "12D3KooWforger");
      if (gap_by_range)
        f.g.take_range({f.chain[0]}, "12D3KooWhonest", f.tip, f.halted, nullptr);
      else
        f.give(f.chain[0], "12D3KooWhonest");
      EXPECT_EQ(f.tip.next_height(), 2u);
      EXPECT_FALSE(f.halted);
      EXPECT_EQ(blamed, std::vector<std::string>{"12D3KooWforger"});
      EXPECT_EQ(f.g.body_refused_from, "12D3KooWforger");
      EXPECT_EQ(f.err.count("from 12D3KooWhonest refused"), 0u) << f.err.text();
      // The genuine copy from anyone then applies.
      f.g.take_range({f.chain[1], f.chain[2]}, "12D3KooWother", f.tip, f.halted, nullptr);
      EXPECT_EQ(f.tip.next_height(), 4u);
      EXPECT_EQ(f.tip.state.balance_of(vesk_core::Hash32{0x66}, ormek_state::NATIVE), 0u);
    }
}

// Eight distinct forged bodies under one genuine header, from 1, 2 or 8 peer ids, on the
// range road and on gossip: never a halt; the eighth writes the operator line (the peers
// counted), the next within a minute writes none, one a minute later writes it again;
// the honest body then applies. Only for a header finality certified is the alert sent,
// once.
TEST(GossipBlocks, EightFailedBodiesTellTheOperatorAndNothingHalts) {
  for (const size_t peers : {size_t{1}, size_t{2}, size_t{8}}) {
    for (const bool certified : {false, true}) {
      for (const bool gossip : {false, true}) {
        SCOPED_TRACE(::testing::Message() << peers << " peers, certified " << certified << ", gossip " << gossip);
        Follower f;
        std::vector<vesk_codec::JsonValue> alerts;
        f.g.alert = [&](const vesk_codec::JsonValue& v) { alerts.push_back(v); };
        f.g.node_id = "devnet-2";
        auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        f.g.intake.now = [&] { return t; };
        const auto genuine_hash = f.chain[0].header.hash();
        f.g.intake.certified = [&](uint64_t h, const vesk_core::Hash32& x) {
          return certified && h == 1 && x == genuine_hash;
        };
        const std::string line = fmt::format("\u26a0 no body for height 1 reaches its roots: {} peers tried\n", peers);
        auto forge = [&](size_t i) {
          ormek_chain_log::block::Block forged = f.chain[0];
          forged.transition.mutations.push_back(ormek_state::SetBalance{vesk_core::Hash32{0x66}, ormek_state::NATIVE, i + 1});
          const std::string peer = "12D3KooWforger" + std::to_string(i % peers);
          if (gossip)
            f.give(forged, peer);
          else
            f.g.take_range({forged}, peer, f.tip, f.halted, nullptr);
        };
        for (size_t i = 0; i < 7; ++i) forge(i);
        EXPECT_EQ(f.err.count("reaches its roots"), 0u) << f.err.text();
        forge(7);
        EXPECT_EQ(f.err.count(line), 1u) << f.err.text();
        EXPECT_EQ(alerts.size(), certified ? 1u : 0u);
        t += std::chrono::seconds(59);
        forge(8);
        forge(1);  // a body sent before counts once
        EXPECT_EQ(f.err.count("reaches its roots"), 1u) << f.err.text();
        t += std::chrono::seconds(1);
        forge(9);
        EXPECT_EQ(f.err.count(line), 2u) << f.err.text();
        EXPECT_EQ(alerts.size(), certified ? 1u : 0u);  // once per header
        if (!alerts.empty()) {
          const auto& m = alerts[0].members;
          EXPECT_EQ(m.at("node").text, "devnet-2");
          EXPECT_EQ(m.at("height").text, "1");
          EXPECT_EQ(m.at("from").text, gossip ? "gossip" : "rr-backfill");
          EXPECT_NE(m.at("error").text.find("STATE DIVERGENCE at height 1"), std::string::npos);
        }
        EXPECT_FALSE(f.halted);
        EXPECT_EQ(f.tip.next_height(), 1u);
        EXPECT_EQ(f.g.behind(f.tip), 1u);  // the height is still wanted
        f.give(f.chain[0], "12D3KooWhonest");
        EXPECT_EQ(f.tip.next_height(), 2u);
        EXPECT_EQ(f.log.records.size(), 1u);
      }
    }
  }
}

// A gossip payload is the block's record: it goes into the log as it came, whether the
// block applies at once or waits for the gap below it. Records in the older and the JSON
// forms decode to the same block but differ from what the follower would encode itself.
TEST(GossipBlocks, GossipRecordsAreLoggedAsReceived) {
  auto in_form = [](const ormek_chain_log::block::Block& b, const char* env) {
    if (env) ::setenv(env, "1", 1);
    auto rec = ormek_chain_log::chain_log::encode_record(b);
    if (env) ::unsetenv(env);
    return *rec;
  };
  struct Case {
    const char* name;
    std::vector<size_t> order;       // chain indices in arrival order
    std::vector<const char*> forms;  // per chain index: the form its payload is in (null: current)
  };
  const Case cases[] = {
      {"applied at once, older form", {0, 1}, {"ORMEK_CHAINLOG_V1", nullptr}},
      {"applied at once, JSON form", {0, 1}, {"ORMEK_CHAINLOG_JSON", "ORMEK_CHAINLOG_V1"}},
      {"waiting for the gap", {2, 1, 0}, {nullptr, "ORMEK_CHAINLOG_JSON", "ORMEK_CHAINLOG_V1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    std::vector<vesk_core::Bytes> sent(c.forms.size());
    for (size_t i = 0; i < c.forms.size(); ++i) {
      sent[i] = in_form(f.chain[i], c.forms[i]);
      if (c.forms[i]) {
        ASSERT_NE(sent[i], *ormek_chain_log::chain_log::encode_record(f.chain[i])) << i;
      }
    }
    for (size_t i : c.order) f.give_bytes(sent[i]);
    ASSERT_EQ(f.tip.next_height(), c.forms.size() + 1);
    ASSERT_EQ(f.log.records.size(), c.forms.size());
    for (size_t i = 0; i < c.forms.size(); ++i) EXPECT_EQ(f.log.records[i], sent[i]) << i;
  }
}

// A record a range answer carried goes into the log as it came; a block without one (or
// an answer whose records cannot be paired by height) is encoded here.
TEST(GossipBlocks, RangeRecordsAreLoggedAsReceived) {
  auto mark = [](const ormek_chain_log::block::Block& b) {
    auto rec = ormek_chain_log::chain_log::encode_record(b);
    rec->push_back(0xAB);  // bytes the follower could not have produced itself
    return *rec;
  };
  struct Case {
    const char* name;
    std::vector<size_t> heights;   // chain indices in the answer
    std::vector<bool> with;        // which carry a record (empty list: no records at all)
    std::vector<bool> verbatim;    // per applied height 1..4: the received bytes expected
  };
  const Case cases[] = {
      {"every block with its record", {0, 1, 2, 3}, {true, true, true, true}, {true, true, true, true}},
      {"one record missing", {0, 1, 2, 3}, {true, false, true, true}, {true, false, true, true}},
      {"no records", {0, 1, 2, 3}, {}, {false, false, false, false}},
      {"heights not rising", {0, 1, 1, 2, 3}, {true, true, true, true, true}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    std::vector<ormek_chain_log::block::Block> blocks;
    std::vector<vesk_core::Bytes> records;
    for (size_t k = 0; k < c.heights.size(); ++k) {
      blocks.push_back(f.chain[c.heights[k]]);
      if (!c.with.empty()) records.push_back(c.with[k] ? mark(f.chain[c.heights[k]]) : vesk_core::Bytes{});
    }
    f.g.take_range(blocks, "12D3KooWpeer", f.tip, f.halted, nullptr, records);
    ASSERT_EQ(f.tip.next_height(), 5u);
    ASSERT_EQ(f.log.records.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(f.log.records[i], c.verbatim[i] ? mark(f.chain[i]) : *ormek_chain_log::chain_log::encode_record(f.chain[i])) << i;
  }
  // A waiting range block keeps its record when gossip closes the gap below it.
  Follower f;
  f.g.take_range({f.chain[1]}, "12D3KooWpeer", f.tip, f.halted, nullptr, {mark(f.chain[1])});
  f.give(f.chain[0]);
  ASSERT_EQ(f.log.records.size(), 2u);
  EXPECT_EQ(f.log.records[1], mark(f.chain[1]));
}

// A run is applied as a whole: an append that fails inside it writes one line and keeps
// the rest of the run's records, in order, until the log takes them.
TEST(GossipBlocks, FailedAppendInsideARangeRunKeepsTheRestInOrder) {
  Follower f;
  f.log.fail = true;
  f.g.take_range(f.chain, "12D3KooWpeer", f.tip, f.halted, nullptr);
  EXPECT_EQ(f.tip.next_height(), 5u);
  EXPECT_EQ(f.err.count("\U0001f534 chain log append FAILED at H=1"), 1u) << f.err.text();
  EXPECT_EQ(f.err.count("FAILED"), 1u);
  EXPECT_TRUE(f.append.blocked());
  f.log.fail = false;
  f.g.take_range({}, "12D3KooWpeer", f.tip, f.halted, nullptr);
  EXPECT_FALSE(f.append.blocked());
  ASSERT_EQ(f.log.records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.log.records[i], *ormek_chain_log::chain_log::encode_record(f.chain[i]));
}

// The progress line counts as block-by-block applying would: the 100th block of a
// 101-block answer leaves the tip at 101 with one block still waiting.
TEST(GossipBlocks, ProgressLineOfARangeRun) {
  TestChain c;
  FakeLog log;
  Console err;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::GossipBlocks g{c.gate, &append, err.f};
  ormek_pipeline::block::ChainTip tip = c.tip;
  bool halted = false;
  g.take_range(c.extend(c.tip, 101), "12D3KooWpeer", tip, halted, nullptr);
  EXPECT_EQ(tip.next_height(), 102u);
  EXPECT_EQ(err.count("\u2713 applied 100 blocks ("), 1u) << err.text();
  EXPECT_EQ(err.count("/s) \u2014 recv 0 \u2014 backfilled 100 \u2014 tip H=101 \u2014 buffered 1\n"), 1u) << err.text();
}

TEST(GossipBlocks, FailedAppendStopsApplyingUntilTheRecordLands) {
  Follower f;
  f.log.fail = true;
  f.give(f.chain[0]);  // applied, record waits
  EXPECT_EQ(f.tip.next_height(), 2u);
  EXPECT_EQ(f.err.count("\U0001f534 chain log append FAILED at H=1"), 1u);
  f.give(f.chain[1]);  // not applied while the log lacks H=1; kept
  EXPECT_EQ(f.tip.next_height(), 2u);
  EXPECT_EQ(f.g.pending.count(2), 1u);
  f.log.fail = false;
  f.give(f.chain[2]);  // ahead: buffered
  f.give(f.chain[1]);  // the log catches up, then 2 and 3 apply
  EXPECT_EQ(f.tip.next_height(), 4u);
  ASSERT_EQ(f.log.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ormek_chain_log::chain_log::decode_record(f.log.records[i])->height(), i + 1);
}

}  // namespace
}  // namespace ormek_node

namespace ormek_node {
namespace {

using runtime_testing::Console;

TEST(GossipBlocks, RangeAnswersFillTheGapWithTheSameChecks) {
  Follower f;
  f.give(f.chain[3]);  // H=4 from gossip: we lack 1..3
  EXPECT_EQ(f.g.behind(f.tip), 4u);
  // An answer that starts above the next height is only buffered.
  f.g.take_range({f.chain[1], f.chain[2]}, "12D3KooWpeer", f.tip, f.halted, nullptr);
  EXPECT_EQ(f.tip.next_height(), 1u);
  // A forged block in an answer stops the run there and is dropped, not a divergence.
  ormek_chain_log::block::Block forged = f.chain[0];
  pipeline_testing::resign(forged.header, 3);
  f.g.take_range({forged}, "12D3KooWforger", f.tip, f.halted, nullptr);
  EXPECT_EQ(f.err.count("\u26a0 range answer from 12D3KooWforger: 1 of 1 blocks refused by the producer gate (1 refused)\n"),
            1u)
      << f.err.text();
  EXPECT_FALSE(f.halted);
  EXPECT_EQ(f.tip.next_height(), 1u);
  // The genuine block closes the gap: 1..4 apply in one call.
  f.g.take_range({f.chain[0]}, "12D3KooWpeer", f.tip, f.halted, nullptr);
  EXPECT_EQ(f.tip.next_height(), 5u);
  EXPECT_EQ(f.g.behind(f.tip), 0u);
  EXPECT_EQ(f.log.records.size(), 4u);
  EXPECT_TRUE(f.g.pending.empty());
}

}  // namespace
}  // namespace ormek_node
