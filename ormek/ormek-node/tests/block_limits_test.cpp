// The consensus block limits (16 MiB of body, 262,144 mutations and events), the decode
// budget one peer message shares, and the door's check that a block's events are the ones
// its transition hashes.
#include <gtest/gtest.h>

#include "ormek_relays/range_tasks.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"
#include "pipeline_support.hpp"

namespace ormek_node {
namespace {

using ormek_chain_log::block::Block;
using ormek_chain_log::chain_log::kMaxBlockBody;
using ormek_chain_log::chain_log::kMaxBlockElements;
using vesk_core::Bytes;
using vesk_core::Hash32;

// A block of `n` mutations of one kind (the limits are about the record, not the ledger).
Block block_of(size_t n, const ormek_state::StateMutation& m) {
  Block b;
  b.header.height = 7;
  b.transition.at_height = 7;
  b.transition.mutations.assign(n, m);
  return b;
}

size_t body_size(const Block& b) { return ormek_chain_log::block::to_msgpack_named(b).size(); }

const ormek_state::StateMutation kBalance = ormek_state::SetBalance{Hash32{}, Hash32{}, 1};
const ormek_state::StateMutation kLeaf = ormek_state::PushEventHash{Hash32{}};

// Mutations of `m` whose named body comes to about `bytes`.
size_t count_for(size_t bytes, const ormek_state::StateMutation& m) {
  const size_t per = body_size(block_of(1001, m)) - body_size(block_of(1, m));
  return bytes / (per / 1000);
}

Bytes record(const Block& b) {
  auto r = ormek_chain_log::chain_log::encode_record(b);
  EXPECT_TRUE(r.ok());
  return *r;
}

Bytes records_answer(const std::vector<Bytes>& recs) { return ormek_relays::serve_read::encode_raw_records_resp_cut(recs, false); }

TEST(BlockLimits, RecordsPastEitherLimitAreRefusedAndOnesWithinDecode) {
  struct Case {
    const char* name;
    Block block;
    bool within;
  };
  const size_t big = count_for(kMaxBlockBody + (kMaxBlockBody >> 5), kBalance);
  ASSERT_LT(big, kMaxBlockElements);  // only the byte limit is passed
  const size_t fits = count_for(kMaxBlockBody - (kMaxBlockBody >> 4), kBalance);
  std::vector<Case> cases = {
      {"body past 16 MiB", block_of(big, kBalance), false},
      {"body under 16 MiB", block_of(fits, kBalance), true},
      {"one element past the count", block_of(kMaxBlockElements + 1, kLeaf), false},
      {"exactly the count", block_of(kMaxBlockElements, kLeaf), true},
  };
  Block events = block_of(kMaxBlockElements - 1, kLeaf);
  events.events.push_back(ormek_events::Send{});
  cases.push_back({"mutations and events together at the count", events, true});
  events.events.push_back(ormek_events::Send{});
  cases.push_back({"mutations and events together past the count", events, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("count") != std::string::npos) {
      ASSERT_LT(body_size(c.block), kMaxBlockBody);
    }
    ASSERT_EQ(body_size(c.block) <= kMaxBlockBody && ormek_chain_log::chain_log::within_block_limits(c.block), c.within);
    const Bytes rec = record(c.block);
    auto back = ormek_chain_log::chain_log::decode_record(rec);
    EXPECT_EQ(back.has_value(), c.within);
    if (back) {
      EXPECT_TRUE(*back == c.block);
    }
    // The older record form holds to the same limits.
    ::setenv("ORMEK_CHAINLOG_V1", "1", 1);
    const Bytes v1 = record(c.block);
    ::unsetenv("ORMEK_CHAINLOG_V1");
    EXPECT_EQ(ormek_chain_log::chain_log::decode_record(v1).has_value(), c.within);
  }
}

// A records answer whose records each expand to a large body: together they pass the
// answer's 64 MiB budget, and the answer is refused whole, on every reader of answers.
TEST(DecodeBudget, AnExpandingAnswerIsRefusedWhole) {
  const Block large = block_of(count_for(14u << 20, kBalance), kBalance);
  ASSERT_LT(body_size(large), kMaxBlockBody);
  const Bytes rec = record(large);
  ASSERT_LT(rec.size(), size_t{1} << 20);  // a small message that expands
  const Bytes five = records_answer(std::vector<Bytes>(5, rec));
  const Bytes two = records_answer(std::vector<Bytes>(2, rec));

  auto refused = ormek_relays::serve_read::decode_backfill_resp(five);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ormek_relays::serve_read::kBudgetError);
  auto task = ormek_relays::range_tasks::decode_answer(five);
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error(), ormek_relays::serve_read::kBudgetError);

  auto kept = ormek_relays::serve_read::decode_backfill_resp(two);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 2u);
  auto kept_task = ormek_relays::range_tasks::decode_answer(two);
  ASSERT_TRUE(kept_task.ok());
  EXPECT_EQ(kept_task->blocks.size(), 2u);

  // The budget is what is left of it: a record is decompressed no further than that.
  ormek_chain_log::chain_log::DecodeBudget budget{size_t{1} << 20};
  EXPECT_FALSE(ormek_chain_log::chain_log::decode_record(rec, &budget));
  EXPECT_TRUE(budget.spent);
  ormek_chain_log::chain_log::DecodeBudget ample;
  ASSERT_TRUE(ormek_chain_log::chain_log::decode_record(rec, &ample));
  // The body's bytes and at least the mutations' in-memory size were charged.
  EXPECT_LE(ample.left, ormek_chain_log::chain_log::kAnswerDecodeBudget - body_size(large) -
                            large.transition.mutations.size() * sizeof(ormek_state::StateMutation));
  EXPECT_FALSE(ample.spent);
}

// Records that each inflate past the block limit are refused one by one, but what they
// inflated comes out of the answer's budget: a few KiB of them are refused whole after
// the budget's worth of inflating, not inflated record after record (an answer of such
// records once cost 16 MiB of inflating each and came back as an empty answer).
TEST(DecodeBudget, RecordsInflatingPastTheLimitSpendTheBudget) {
  const Bytes zeros(size_t{60} << 20, 0);
  auto bomb = ormek_chain_log::chain_log::record_v2_from_body(vesk_core::ByteSpan(zeros), 7);
  ASSERT_TRUE(bomb.ok());
  ASSERT_LT(bomb->size(), size_t{64} << 10);
  struct Case {
    size_t records;
    bool refused;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{4, true}, Case{5, true}}) {
    SCOPED_TRACE(c.records);
    const Bytes answer = records_answer(std::vector<Bytes>(c.records, *bomb));
    auto task = ormek_relays::range_tasks::decode_answer(answer);
    auto resp = ormek_relays::serve_read::decode_backfill_resp(answer);
    EXPECT_EQ(!task.ok(), c.refused);
    EXPECT_EQ(!resp.ok(), c.refused);
    if (c.refused) {
      EXPECT_EQ(task.error(), ormek_relays::serve_read::kBudgetError);
      EXPECT_EQ(resp.error(), ormek_relays::serve_read::kBudgetError);
    } else {
      EXPECT_TRUE(task->blocks.empty());
    }
  }
}

// While an answer is decoded its decompressed bytes and its decoded values are charged
// to the sender: a peer whose answers in decoding would pass its share gets the answer
// refused (and is reported), and a decoding gives back all it charged.
TEST(DecodeBudget, AnAnswerInDecodingIsChargedToItsSender) {
  const Block large = block_of(count_for(6u << 20, kBalance), kBalance);
  const Bytes two = records_answer(std::vector<Bytes>(2, record(large)));
  // A record the node wrote states its body's size: that is its room, not the limit.
  EXPECT_EQ(ormek_relays::range_tasks::record_room(record(large), kMaxBlockBody), body_size(large));
  EXPECT_EQ(ormek_relays::range_tasks::record_room(Bytes{0x7b, 0x7d}, kMaxBlockBody), 2u);
  std::vector<vesk_p2p::PeerId> reported;
  auto account = std::make_shared<vesk_p2p::HeldBytes>(
      vesk_p2p::HeldBytes::Limits{size_t{96} << 20, size_t{1} << 30},
      [&](const vesk_p2p::PeerId& p) { reported.push_back(p); });
  const auto peer = vesk_p2p::PeerId::random();
  auto ok = ormek_relays::range_tasks::decode_answer(two, account, peer);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->blocks.size(), 2u);
  EXPECT_EQ(account->total(), 0u);
  EXPECT_TRUE(reported.empty());
  // The same answer while the peer already holds 80 MiB: the first record's body fits its
  // share, its values (about 20 MiB in memory) no longer do.
  ASSERT_EQ(account->charge(peer, size_t{80} << 20), vesk_p2p::HeldBytes::Charge::Held);
  auto refused = ormek_relays::range_tasks::decode_answer(two, account, peer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ormek_relays::range_tasks::kHeldError);
  EXPECT_EQ(account->held(peer), size_t{80} << 20);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], peer);
}

// The door takes a block's events only as the transition's PushEventHash leaves name
// them, one for one and in order.
TEST(EventsCheck, TheDoorRefusesEventsTheTransitionDoesNotHash) {
  pipeline_testing::TestChain c;
  ormek_events::Send one;
  one.amount = 5;
  ormek_events::Send two;
  two.amount = 6;
  const auto leaf = [](const ormek_events::OrmekEvent& e) {
    return ormek_state::PushEventHash{ormek_events::OrmekEvent::leaf_hash(e)};
  };
  Block genuine = pipeline_testing::forge(c.tip, {leaf(one), leaf(two)}, 0);
  genuine.events = {one, two};
  struct Case {
    const char* name;
    std::vector<ormek_events::OrmekEvent> events;
  };
  ormek_events::Send changed = two;
  changed.fee = 1;
  const std::vector<Case> cases = {
      {"an event added", {one, two, two}},
      {"an event left out", {one}},
      {"no events", {}},
      {"the order swapped", {two, one}},
      {"an event changed", {one, changed}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Block b = genuine;
    b.events = k.events;
    ASSERT_FALSE(ormek_pipeline::chain::check_events(b).ok());
    ormek_pipeline::block::ChainTip tip = c.tip;
    auto r = tip.apply_with_schedule(b, ormek_state::MASTER_WALLET_ROTATIONS, c.gate);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("events refused at height 1: ", 0), 0u) << r.error().to_string();
    auto run = tip.apply_run_with_schedule({b}, ormek_state::MASTER_WALLET_ROTATIONS, c.gate);
    EXPECT_EQ(run.applied, 0u);
    EXPECT_EQ(tip.next_height(), 1u);
  }
  ormek_pipeline::block::ChainTip tip = c.tip;
  EXPECT_TRUE(ormek_pipeline::chain::check_events(genuine).ok());
  ASSERT_TRUE(tip.apply_with_schedule(genuine, ormek_state::MASTER_WALLET_ROTATIONS, c.gate).ok());
  EXPECT_EQ(tip.next_height(), 2u);
}

// Long event lists are checked on the pool: the verdict and the first event named are the
// serial ones.
TEST(EventsCheck, LongListsNameTheFirstEventThatDiffers) {
  Block b;
  b.header.height = 3;
  for (uint64_t i = 0; i < 3000; ++i) {
    ormek_events::Send e;
    e.amount = i;
    b.transition.mutations.push_back(ormek_state::PushEventHash{ormek_events::OrmekEvent::leaf_hash(e)});
    b.events.push_back(e);
  }
  EXPECT_TRUE(ormek_pipeline::chain::check_events(b).ok());
  for (size_t at : {size_t(0), size_t(1777), size_t(2999)}) {
    Block bad = b;
    std::get<ormek_events::Send>(static_cast<ormek_events::OrmekEventVariant&>(bad.events[at])).fee = 9;
    if (at != 2999) std::get<ormek_events::Send>(static_cast<ormek_events::OrmekEventVariant&>(bad.events[2999])).fee = 9;
    auto r = ormek_pipeline::chain::check_events(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "events refused at height 3: event " + std::to_string(at) + " does not hash to its event hash");
  }
}

}  // namespace
}  // namespace ormek_node
