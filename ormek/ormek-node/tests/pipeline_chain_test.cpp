// The tip's door: checks in order, commit with roots, the window, runs, batch checks and
// the frontier fork.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chain/run_hook.hpp"
#include "ormek_node/finality/producers.hpp"

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain/commit_ahead.hpp"
#include "pipeline_support.hpp"

namespace ormek_node {
namespace {

using namespace pipeline_testing;
using ormek_pipeline::chain::check_block;
using ormek_pipeline::chain::hex_short;
const ormek_state::MasterSchedule kSched = ormek_state::MASTER_WALLET_ROTATIONS;

struct TipView {
  ormek_state::StateRoots roots;
  size_t blocks;
  uint64_t base;
  std::optional<Hash32> hash;
  bool operator==(const TipView&) const = default;
};
TipView view(const ChainTip& t) { return {t.state.roots(), t.blocks.size(), t.base_height, t.tip_hash}; }

TEST(ChainCheck, HexShortIsEightDigitsAndEllipsis) {
  Hash32 h{};
  h[0] = 0xAB, h[1] = 0x01, h[2] = 0x00, h[3] = 0xFF, h[4] = 0x77;
  EXPECT_EQ(hex_short(h), "ab0100ff\xE2\x80\xA6");
}

TEST(ChainCheck, EmptyTipTakesGenesisAtZeroWithZeroParent) {
  TestChain c;
  ChainTip empty;
  EXPECT_EQ(empty.next_height(), 0u);
  EXPECT_EQ(empty.expected_parent(), Hash32{});
  ASSERT_TRUE(empty.apply_with_schedule(c.genesis, kSched, c.gate).ok());
  EXPECT_EQ(empty.tip_hash, c.genesis.hash());
  // Any other block at height 0 is not the genesis block.
  Block other = c.genesis;
  other.header.timestamp_ms += 1;
  auto r = ChainTip{}.apply_with_schedule(other, kSched, c.gate);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("must be the genesis block"), std::string::npos);
}

TEST(ChainCheck, ContinuityFailuresNameTheirValuesInOrder) {
  TestChain c;
  auto blocks = c.extend(c.tip, 6);  // heights 1..6
  ChainTip at5 = c.tip;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(at5.apply_with_schedule(blocks[i], kSched, c.gate).ok());
  ASSERT_EQ(at5.next_height(), 5u);

  // Height 6 on a tip expecting 5: the height check fires before the parent is read.
  auto r = check_block(blocks[5], 5, Hash32{}, kSched, c.gate);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "block height mismatch: chain expects 5, block claims 6");

  Hash32 wrong{};
  wrong[0] = 0xDE, wrong[1] = 0xAD, wrong[2] = 0xBE, wrong[3] = 0xEF;
  r = check_block(blocks[4], 5, wrong, kSched, c.gate);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "parent_hash mismatch: chain tip is deadbeef\xE2\x80\xA6, block parent is " +
                                       hex_short(blocks[4].header.parent_hash));

  Block bad_t = blocks[4];
  bad_t.transition.at_height = 9;
  r = check_block(bad_t, 5, at5.expected_parent(), kSched, c.gate);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "transition height mismatch with header: header=5, transition=9");
  EXPECT_TRUE(check_block(blocks[4], 5, at5.expected_parent(), kSched, c.gate).ok());
}

TEST(ChainCheck, ScheduledRotationMustOpenTheBlock) {
  TestChain c;
  const auto [rot_h, wallet] = ormek_state::MASTER_WALLET_ROTATIONS[0];
  ASSERT_EQ(rot_h, 6'591'477u);
  Block b = c.extend(c.tip, 1)[0];
  b.header.height = rot_h;
  b.transition.at_height = rot_h;
  struct Case {
    std::vector<ormek_state::StateMutation> muts;
    std::string described;  // empty: passes
  };
  const Case cases[] = {
      {{}, "none (empty transition)"},
      {{ormek_state::SetBalance{}}, "Discriminant(0)"},
      {{ormek_state::RotateMasterWallet{Hash32{}}}, "Discriminant(13)"},  // wrong wallet
      {{ormek_state::RotateMasterWallet{wallet}}, ""},
  };
  for (const auto& k : cases) {
    b.transition.mutations = k.muts;
    resign(b.header, 1);
    auto r = check_block(b, rot_h, b.header.parent_hash, kSched, c.gate);
    if (k.described.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "block at height 6591477 must open with the scheduled master-wallet rotation to " +
                                           hex_short(wallet) + " \xE2\x80\x94 first mutation is " + k.described);
    }
  }
}

TEST(ChainCommit, RootDivergencesLeaveTheTipUnchanged) {
  TestChain c;
  Block good = c.mint(c.tip, 1).block;
  Block wrong_event = good;
  wrong_event.header.event_log_root[0] ^= 1;
  resign(wrong_event.header, 1);
  Block no_shielded = good;
  no_shielded.header.shielded_pool_root.reset();
  resign(no_shielded.header, 1);
  const std::string local = vesk_core::hex_encode(vesk_core::ByteSpan(c.tip.state.shielded_pool_root()));

  const TipView before = view(c.tip);
  auto r = c.tip.apply_with_schedule(wrong_event, kSched, c.gate);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "STATE DIVERGENCE at height 1 \xE2\x80\x94 local roots != header roots");
  EXPECT_EQ(view(c.tip), before);
  r = c.tip.apply_with_schedule(no_shielded, kSched, c.gate);
  ASSERT_FALSE(r.ok());
  // The header precheck already insists on the root at every height.
  EXPECT_EQ(r.error().to_string(), "header precheck failed: shielded_pool_root missing at height 1 (required from 0)");
  (void)local;
  EXPECT_EQ(view(c.tip), before);
  ASSERT_TRUE(c.tip.apply_with_schedule(good, kSched, c.gate).ok());
  EXPECT_EQ(c.tip.next_height(), 2u);
}

TEST(ChainTipWindow, The8193rdBlockDropsTheOldest) {
  ChainTip t;
  Block b;
  for (uint64_t h = 0; h < 8193; ++h) {
    b.header.height = h;
    t.push_applied(b, Hash32{uint8_t(h)});
    EXPECT_EQ(t.next_height(), h + 1);
  }
  EXPECT_EQ(t.blocks.size(), 8192u);
  EXPECT_EQ(t.base_height, 1u);
  // A fork keeps only the newest block and the same continuation.
  ChainTip f = t.fork_for_frontier();
  EXPECT_EQ(f.blocks.size(), 1u);
  EXPECT_EQ(f.next_height(), t.next_height());
  EXPECT_EQ(f.tip_hash, t.tip_hash);
}

// The drain's door on a body the store keeps: the same result, texts and tip as the door
// on a copy, for bodies copied on the committing thread and on the pool, accepted,
// refused and taken from the node's own remembered ledger; the body is left as it was.
TEST(ChainTipWindow, ACopiedBodyAppliesAsTheBlockItself) {
  enum Fault { None, WrongRoot, BadSignature, OwnLedger };
  for (const size_t writes : {size_t{3}, size_t{300}}) {
    for (const Fault fault : {None, WrongRoot, BadSignature, OwnLedger}) {
      SCOPED_TRACE(::testing::Message() << writes << " writes, fault " << int(fault));
      TestChain c;
      std::vector<ormek_state::StateMutation> muts;
      for (size_t i = 0; i < writes; ++i) {
        Hash32 w{};
        w[0] = 0x5A;
        w[1] = uint8_t(i);
        w[2] = uint8_t(i >> 8);
        muts.push_back(ormek_state::SetBalance{w, ormek_state::NATIVE, 1000 + i});
      }
      Block body = forge(c.tip, muts, 1);
      if (fault == WrongRoot) {
        body.header.wallet_state_root[3] ^= 0x10;
        resign(body.header, 1);
      }
      if (fault == BadSignature) body.header.producer_sig.bytes[10] ^= 1;
      ChainTip by_value = c.tip, by_copy = c.tip;
      constexpr uint64_t kOrigin = 77;  // the body's record entry, as the body store names it
      if (fault == OwnLedger) {
        // A ledger no commit of the block gives: taken by both doors alike.
        ormek_state::OrmekState marker = c.tip.state;
        const auto roots = ormek_state::commit_state_transition_with_master_schedule(marker, body.transition, 1, kSched);
        ASSERT_TRUE(roots.ok());
        marker.set_balance(Hash32{0x3D}, ormek_state::NATIVE, 12'345);
        for (ChainTip* t : {&by_value, &by_copy})
          t->remember_own_ledger(body.hash(), c.tip.expected_parent(), kOrigin, marker, *roots);
      }
      const Block before = body;
      const auto a = by_value.apply_with_schedule(body, kSched, c.gate, kOrigin);
      const auto b = by_copy.apply_copy_with_schedule(body, kSched, c.gate, kOrigin);
      EXPECT_EQ(body, before);
      ASSERT_EQ(a.ok(), b.ok());
      EXPECT_EQ(a.ok(), fault == None || fault == OwnLedger);
      if (!a.ok()) {
        EXPECT_EQ(a.error().to_string(), b.error().to_string());
      }
      EXPECT_EQ(view(by_value), view(by_copy));
      EXPECT_EQ(by_copy.own_ledgers.size(), by_value.own_ledgers.size());
      if (a.ok()) {
        ASSERT_EQ(by_copy.blocks.size(), 2u);
        EXPECT_EQ(by_copy.blocks.back(), before);
        EXPECT_EQ(by_copy.state.balance_of(Hash32{0x3D}, ormek_state::NATIVE), fault == OwnLedger ? 12'345u : 0u);
      }
    }
  }
}

TEST(ChainRuns, FourthBlockFailingLeavesThreeApplied) {
  TestChain c;
  auto run = c.extend(c.tip, 10);
  run[3].header.wallet_state_root[5] ^= 0x40;
  resign(run[3].header, int(run[3].header.height % 3));
  const auto copy = run;
  auto out = c.tip.apply_run_with_schedule(run, kSched, c.gate);
  EXPECT_EQ(out.hashes.size(), 10u);
  EXPECT_EQ(out.applied, 3u);
  EXPECT_EQ(out.failed_at, 3u);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->to_string(), "STATE DIVERGENCE at height 4 \xE2\x80\x94 local roots != header roots");
  EXPECT_EQ(c.tip.next_height(), 4u);
  EXPECT_EQ(c.tip.tip_hash, run[2].hash());
  EXPECT_EQ(run, copy);
}

TEST(ChainRuns, AllPassingRunEqualsSingleApplies) {
  TestChain c;
  auto run = c.extend(c.tip, 12);
  ChainTip single = c.tip;
  for (const auto& b : run) ASSERT_TRUE(single.apply_with_schedule(b, kSched, c.gate).ok());
  const auto copy = run;
  auto out = c.tip.apply_run_with_schedule(run, kSched, c.gate);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.applied, 12u);
  EXPECT_EQ(run, copy);
  EXPECT_EQ(view(c.tip), view(single));
  EXPECT_EQ(c.tip.blocks.back(), run.back());
}

// A run that fills the window drops the oldest blocks as the single road does: the same
// base, window and newest hash, whichever thread frees the dropped blocks.
TEST(ChainRuns, ARunPastAFullWindowDropsTheOldestAsSingleAppliesDo) {
  TestChain c;
  ChainTip single = c.tip, taken = c.tip;
  std::vector<Block> blocks;
  for (size_t k = 0; k < ormek_pipeline::block::kWindowBlocks + 9; ++k) {
    Block b = c.mint(single, int(single.next_height() % 3)).block;
    ASSERT_TRUE(single.apply_with_schedule(b, kSched, c.gate).ok());
    blocks.push_back(std::move(b));
  }
  const size_t first = ormek_pipeline::block::kWindowBlocks - 200;
  const std::vector<Block> head(blocks.begin(), blocks.begin() + long(first)), tail(blocks.begin() + long(first), blocks.end());
  for (const auto* run : {&head, &tail}) {
    auto out = c.tip.apply_run_with_schedule(*run, kSched, c.gate);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.applied, run->size());
  }
  // The same runs handed over whole: the window keeps their own blocks.
  for (const auto* run : {&head, &tail}) {
    auto out = taken.apply_run_with_schedule(std::vector<Block>(*run), kSched, c.gate);
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.applied, run->size());
  }
  EXPECT_EQ(view(taken), view(single));
  EXPECT_TRUE(std::equal(taken.blocks.begin(), taken.blocks.end(), single.blocks.begin(), single.blocks.end()));
  EXPECT_EQ(view(c.tip), view(single));
  ASSERT_EQ(c.tip.blocks.size(), ormek_pipeline::block::kWindowBlocks);
  EXPECT_EQ(c.tip.base_height, 10u);
  EXPECT_EQ(c.tip.blocks.front(), single.blocks.front());
  EXPECT_EQ(c.tip.blocks.back(), blocks.back());
  EXPECT_EQ(c.tip.at(10)->header.height, 10u);
}

// Runs longer than the pool, failing early, in the middle and at the end, at the header
// gate (checked by the pool), at continuity, at the events (checked by the pool, taken in
// order after continuity) and at the commit (checked in order): every
// hash comes back, the tip holds exactly the prefix a block-by-block apply gives, the
// error is that apply's error for the failing block, and the caller's list is unchanged;
// a run handed over whole (the window taking its blocks) gives the same outcome and tip
// and leaves the refused block and those after it in the list as they came.
TEST(ChainRuns, LongRunsStopAtTheirFirstFailureWhereverItIs) {
  TestChain c;
  const auto blocks = c.extend(c.tip, 64);
  // BadEvents: an event the transition does not hash (the header is the genuine one);
  // HeightAndEvents: that and a wrong transition height, which continuity names first.
  enum Fault { None, BadSignature, TransitionHeight, Divergence, BadEvents, HeightAndEvents };
  struct Case {
    Fault fault;
    size_t at;
  };
  const Case cases[] = {{None, 0},          {BadSignature, 0}, {BadSignature, 40}, {TransitionHeight, 1},
                        {TransitionHeight, 63}, {Divergence, 40}, {Divergence, 63}, {BadEvents, 0},
                        {BadEvents, 40},    {BadEvents, 63},   {HeightAndEvents, 40}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << int(cs.fault) << " at " << cs.at);
    auto run = blocks;
    Block& bad = run[cs.at];
    if (cs.fault == BadSignature) bad.header.producer_sig.bytes[3] ^= 0x10;
    if (cs.fault == TransitionHeight || cs.fault == HeightAndEvents) bad.transition.at_height += 1;
    if (cs.fault == BadEvents || cs.fault == HeightAndEvents) bad.events.push_back(ormek_events::Send{});
    if (cs.fault == Divergence) {
      bad.header.event_log_root[0] ^= 1;
      resign(bad.header, int(bad.header.height % 3));
    }
    // The expectation, block by block.
    ChainTip single = c.tip;
    std::optional<std::string> want_error;
    size_t want_applied = 0;
    for (const auto& b : run) {
      auto r = single.apply_with_schedule(b, kSched, c.gate);
      if (!r.ok()) {
        want_error = r.error().to_string();
        break;
      }
      ++want_applied;
    }
    ASSERT_EQ(want_applied, cs.fault == None ? run.size() : cs.at);
    if (cs.fault == BadEvents) {
      ASSERT_EQ(want_error.value_or("").rfind("events refused at height ", 0), 0u) << want_error.value_or("");
    }
    if (cs.fault == HeightAndEvents) {
      ASSERT_EQ(want_error.value_or("").find("events refused"), std::string::npos) << want_error.value_or("");
    }

    for (const bool handed_over : {false, true}) {
      SCOPED_TRACE(handed_over ? "handed over" : "kept by the caller");
      ChainTip tip = c.tip;
      const auto sent = run;
      auto given = run;
      auto out = handed_over ? tip.apply_run_with_schedule(std::move(given), kSched, c.gate)
                             : tip.apply_run_with_schedule(given, kSched, c.gate);
      if (handed_over) {
        ASSERT_EQ(given.size(), sent.size());
        if (want_error) {
          EXPECT_TRUE(std::equal(given.begin() + long(cs.at), given.end(), sent.begin() + long(cs.at)));
        }
      } else {
        EXPECT_EQ(given, sent);
      }
      ASSERT_EQ(out.hashes.size(), run.size());
      for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(out.hashes[i], run[i].hash()) << i;
      EXPECT_EQ(out.applied, want_applied);
      EXPECT_EQ(out.error ? std::optional(out.error->to_string()) : std::nullopt, want_error);
      if (want_error) {
        EXPECT_EQ(out.failed_at, cs.at);
      }
      EXPECT_EQ(view(tip), view(single));
      EXPECT_EQ(ormek_state::encode_state(tip.state), ormek_state::encode_state(single.state));
      ASSERT_EQ(tip.blocks.size(), single.blocks.size());
      EXPECT_TRUE(std::equal(tip.blocks.begin(), tip.blocks.end(), single.blocks.begin()));
    }
  }
}

// A run commits on the tip's own ledger and takes its writes back when it is refused.
// After a run that passed (whose ledger nodes the tip now owns and changes in place), a
// second run of blocks that insert, overwrite and remove balances and slots and write
// the applied registry is refused at a divergence, at a registry replay or not at all:
// the ledger bytes, roots, window and error are the single road's, and so is the ledger
// after a third run that continues from there.
TEST(ChainRuns, ARefusedRunAfterAnAppliedOneLeavesTheLedgerAsTheSingleRoad) {
  TestChain c;
  namespace os = ormek_state;
  ChainTip t = c.tip;
  std::vector<Block> honest;
  for (int k = 0; k < 36; ++k) {
    std::vector<os::StateMutation> muts;
    for (int j = 0; j < 6; ++j)
      muts.push_back(os::SetBalance{ormek_pipeline::coinbase::filled(uint8_t(0x40 + (k * 7 + j) % 50)), ormek_pipeline::coinbase::filled(uint8_t(1 + j % 2)),
                                    (k + j) % 5 ? os::u128(1000 + k * 10 + j) : 0});
    Hash32 key = ormek_pipeline::coinbase::filled(0x90);
    key[0] = uint8_t(k);
    muts.push_back(os::SetContractSlot{os::APPLIED_REGISTRY, key, os::applied_registry_value(t.next_height())});
    muts.push_back(os::SetContractSlot{ormek_pipeline::coinbase::filled(0x21), ormek_pipeline::coinbase::filled(uint8_t(k % 9 + 1)),
                                       k % 4 ? ormek_pipeline::coinbase::filled(uint8_t(k + 1)) : Hash32{}});
    honest.push_back(forge(t, std::move(muts), int(t.next_height() % 3)));
    ASSERT_TRUE(t.apply_with_schedule(honest.back(), kSched, c.gate).ok()) << k;
  }
  enum Fault { None, Divergence, RegistryReplay };
  const struct {
    Fault fault;
    size_t at;  // in the second run
  } cases[] = {{None, 0}, {Divergence, 0}, {Divergence, 9}, {Divergence, 15}, {RegistryReplay, 11}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << int(cs.fault) << " at " << cs.at);
    const std::vector<Block> first(honest.begin(), honest.begin() + 16);
    std::vector<Block> second(honest.begin() + 16, honest.begin() + 32);
    const std::vector<Block> third(honest.begin() + 16, honest.end());
    ChainTip single = c.tip;
    for (const auto& b : first) ASSERT_TRUE(single.apply_with_schedule(b, kSched, c.gate).ok());
    if (cs.fault == Divergence) {
      auto& h = second[cs.at].header;
      h.contract_state_root[5] ^= 0x04;
      resign(h, int(h.height % 3));
    }
    if (cs.fault == RegistryReplay) {
      // A body that writes a registry key an earlier block of the run wrote: its commit
      // refuses after the block's balance writes.
      ChainTip before = single;
      for (size_t i = 0; i < cs.at; ++i) ASSERT_TRUE(before.apply_with_schedule(second[i], kSched, c.gate).ok());
      auto muts = second[cs.at].transition.mutations;
      muts.push_back(second[2].transition.mutations[6]);
      second[cs.at] = forge(before, std::move(muts), int(before.next_height() % 3));
    }
    std::optional<std::string> want_error;
    for (const auto& b : second)
      if (auto r = single.apply_with_schedule(b, kSched, c.gate); !r.ok()) {
        want_error = r.error().to_string();
        break;
      }
    if (cs.fault != None) {
      ASSERT_TRUE(want_error);
    }
    if (cs.fault == RegistryReplay) {
      EXPECT_NE(want_error->find("state commit failed"), std::string::npos) << *want_error;
    }

    ChainTip tip = c.tip;
    ASSERT_FALSE(tip.apply_run_with_schedule(first, kSched, c.gate).error);
    auto out = tip.apply_run_with_schedule(second, kSched, c.gate);
    EXPECT_EQ(out.error ? std::optional(out.error->to_string()) : std::nullopt, want_error);
    if (cs.fault != None) {
      EXPECT_EQ(out.failed_at, cs.at);
    }
    EXPECT_EQ(view(tip), view(single));
    EXPECT_EQ(ormek_state::encode_state(tip.state), ormek_state::encode_state(single.state));
    ASSERT_EQ(tip.blocks.size(), single.blocks.size());
    EXPECT_TRUE(std::equal(tip.blocks.begin(), tip.blocks.end(), single.blocks.begin()));
    // The road goes on from the ledger the refusal left.
    if (cs.fault != None) {
      const std::vector<Block> rest(third.begin() + long(out.applied), third.end());
      auto more = tip.apply_run_with_schedule(rest, kSched, c.gate);
      for (const auto& b : rest) ASSERT_TRUE(single.apply_with_schedule(b, kSched, c.gate).ok());
      EXPECT_FALSE(more.error);
      EXPECT_EQ(ormek_state::encode_state(tip.state), ormek_state::encode_state(single.state));
      EXPECT_EQ(view(tip), view(single));
    }
  }
}

// A pool task that claimed a block of a run and then lost its core (held at a pause
// point) does not hold the run up: the committing thread works that block out itself
// and commits past it, or refuses at it, before the task goes on. Verdict, text, the
// block refused at and the tip are the single road's.
TEST(ChainRuns, ABlockHeldByAStalledTaskDoesNotStopTheCommit) {
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "no pool threads to hold";
  TestChain c;
  const auto blocks = c.extend(c.tip, 24);
  constexpr size_t kHeld = 9;
  enum Fault { None, AtHeld, AfterHeld };
  for (const Fault fault : {None, AtHeld, AfterHeld}) {
    SCOPED_TRACE(::testing::Message() << "fault " << int(fault));
    auto run = blocks;
    if (fault != None) {
      Block& bad = run[fault == AtHeld ? kHeld : kHeld + 3];
      bad.header.wallet_state_root[7] ^= 0x08;
      resign(bad.header, int(bad.header.height % 3));
    }
    ChainTip single = c.tip;
    std::optional<std::string> want_error;
    for (const auto& b : run)
      if (auto r = single.apply_with_schedule(b, kSched, c.gate); !r.ok()) {
        want_error = r.error().to_string();
        break;
      }

    struct {
      std::mutex mu;
      std::condition_variable cv;
      bool held = false, passed = false, released_in_time = false;
    } p;
    const auto committer = std::this_thread::get_id();
    const bool hooked = ormek_pipeline::chain::set_run_hook([&](ormek_pipeline::chain::RunHook point, size_t k) {
      std::unique_lock lk(p.mu);
      const bool pool = std::this_thread::get_id() != committer;
      if (point == ormek_pipeline::chain::RunHook::kClaimed && k == kHeld && pool) {
        p.held = true;
        p.cv.notify_all();
        // Bounded only so that a committing thread waiting here fails the test, not hangs.
        p.released_in_time = p.cv.wait_for(lk, std::chrono::seconds(30), [&] { return p.passed; });
      }
      // The committing thread starts once a pool task holds the block, so it meets it held.
      if (point == ormek_pipeline::chain::RunHook::kBeforeReady && k == 0)
        p.cv.wait_for(lk, std::chrono::seconds(30), [&] { return p.held; });
      if ((point == ormek_pipeline::chain::RunHook::kCommitted || point == ormek_pipeline::chain::RunHook::kRefused) && k == kHeld) {
        p.passed = true;
        p.cv.notify_all();
      }
    });
    if (!hooked) GTEST_SKIP() << "pause points are compiled into Sanitize and Debug builds only";
    ChainTip tip = c.tip;
    auto out = tip.apply_run_with_schedule(run, kSched, c.gate);
    ormek_pipeline::chain::set_run_hook(nullptr);
    EXPECT_TRUE(p.held);
    EXPECT_TRUE(p.released_in_time);
    EXPECT_EQ(out.error ? std::optional(out.error->to_string()) : std::nullopt, want_error);
    if (fault != None) {
      EXPECT_EQ(out.failed_at, fault == AtHeld ? kHeld : kHeld + 3);
    }
    for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(out.hashes[i], run[i].hash()) << i;
    EXPECT_EQ(view(tip), view(single));
    ASSERT_EQ(tip.blocks.size(), single.blocks.size());
    EXPECT_TRUE(std::equal(tip.blocks.begin(), tip.blocks.end(), single.blocks.begin()));
  }
}

// A canonical v7 note commitment and a view-tagged envelope, for a shield inside a run.
Hash32 v7_commitment(uint64_t n) {
  Hash32 h{};
  for (int limb = 0; limb < 4; ++limb) {
    const uint64_t v = (n * 0x9E3779B9ULL + uint64_t(limb) * 977 + 1) & 0x7FFFFFFFFFFFFFFFULL;
    for (int i = 0; i < 8; ++i) h[size_t(8 * limb + i)] = uint8_t(v >> (8 * i));
  }
  return h;
}
const std::string kEnvelope =
    R"({"v":1,"suite":"x25519-chacha20poly1305-blake3","eph_pk":")" + std::string(64, 'a') + R"(","ct":"00ff","vt":"3c"})";

// A run carries the shielded pool root from block to block while the pool is left alone:
// a shield in the middle changes it, and a header with the root from before the shield,
// or a wrong root on a block that leaves the pool alone, is refused at its block with the
// single road's text.
TEST(ChainRuns, ShieldedPoolRootOfEveryBlockOfARun) {
  TestChain c;
  const Hash32 w = ormek_pipeline::coinbase::filled(0x31), v = ormek_pipeline::coinbase::filled(0x32), tok = ormek_pipeline::coinbase::filled(0x33);
  ChainTip t = c.tip;
  std::vector<Block> honest;
  const std::vector<std::vector<ormek_state::StateMutation>> bodies = {
      {ormek_state::SetBalance{w, ormek_state::NATIVE, 1000}},
      {ormek_state::SetBalance{v, tok, 5}},
      {ormek_state::Shield{w, 200, v7_commitment(1), kEnvelope}},
      {ormek_state::SetBalance{v, tok, 6}},
      {ormek_state::SetBalance{v, tok, 7}},
  };
  for (const auto& muts : bodies) {
    honest.push_back(forge(t, muts, int(t.next_height() % 3)));
    ASSERT_TRUE(t.apply_with_schedule(honest.back(), kSched, c.gate).ok());
  }
  ASSERT_NE(*honest[2].header.shielded_pool_root, *honest[1].header.shielded_pool_root);
  ASSERT_EQ(*honest[3].header.shielded_pool_root, *honest[2].header.shielded_pool_root);

  enum Fault { None, StaleRoot, FlippedRoot };
  const struct {
    Fault fault;
    size_t at;
  } cases[] = {{None, 0}, {StaleRoot, 3}, {FlippedRoot, 1}, {FlippedRoot, 4}, {StaleRoot, 2}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << int(cs.fault) << " at " << cs.at);
    auto run = honest;
    if (cs.fault != None) {
      auto& h = run[cs.at].header;
      if (cs.fault == StaleRoot) h.shielded_pool_root = honest[1].header.shielded_pool_root;
      else (*h.shielded_pool_root)[7] ^= 0x20;
      resign(h, int(h.height % 3));
    }
    ChainTip single = c.tip;
    std::optional<std::string> want_error;
    size_t want_applied = 0;
    for (const auto& b : run) {
      auto r = single.apply_with_schedule(b, kSched, c.gate);
      if (!r.ok()) {
        want_error = r.error().to_string();
        break;
      }
      ++want_applied;
    }
    ASSERT_EQ(want_applied, cs.fault == None ? run.size() : cs.at);
    if (want_error) {
      EXPECT_NE(want_error->find("shielded pool root: header "), std::string::npos) << *want_error;
    }

    ChainTip tip = c.tip;
    auto out = tip.apply_run_with_schedule(run, kSched, c.gate);
    EXPECT_EQ(out.applied, want_applied);
    EXPECT_EQ(out.error ? std::optional(out.error->to_string()) : std::nullopt, want_error);
    EXPECT_EQ(view(tip), view(single));
    EXPECT_EQ(tip.state.shielded_pool_root(), single.state.shielded_pool_root());
  }
}

// The remembered header hash is the header's own hash for a header remembered just
// before that differs from it in any one field, for the first and for a repeated call,
// and for headers too large to be remembered.
TEST(ChainHeaderHashes, EveryFieldChangesTheRememberedHash) {
  TestChain c;
  const Block base = c.extend(c.tip, 1).front();
  using Edit = void (*)(ormek_header::OrmekBlockHeaderV0&);
  const struct {
    const char* field;
    Edit edit;
  } edits[] = {
      {"none", [](auto&) {}},
      {"version", [](auto& h) { h.version ^= 1; }},
      {"network", [](auto& h) { h.network_id[1] ^= 1; }},
      {"height", [](auto& h) { h.height += 1; }},
      {"parent's last byte", [](auto& h) { h.parent_hash[31] ^= 1; }},
      {"a merge parent", [](auto& h) { h.merge_parents.push_back(Hash32{}); }},
      {"timestamp", [](auto& h) { h.timestamp_ms += 1; }},
      {"nonce's last byte", [](auto& h) { h.nonce_sqisign.bytes.back() ^= 1; }},
      {"vdf input", [](auto& h) { h.vdf_input[9] ^= 1; }},
      {"vdf proof", [](auto& h) { h.vdf_proof.t += 1; }},
      {"difficulty", [](auto& h) { h.difficulty += 1; }},
      {"dex root", [](auto& h) { h.dex_state_root[31] ^= 1; }},
      {"event root", [](auto& h) { h.event_log_root[31] ^= 1; }},
      {"contract root", [](auto& h) { h.contract_state_root[31] ^= 1; }},
      {"stark proof", [](auto& h) { h.state_transition_proof.bytes.push_back(1); }},
      {"txs root", [](auto& h) { h.txs_merkle_root[31] ^= 1; }},
      {"tx count", [](auto& h) { h.tx_count += 1; }},
      {"artifact", [](auto& h) { h.veskc_artifact_proof.settle_tx = Hash32{}; }},
      {"scheme", [](auto& h) { h.sig_scheme = ormek_header::SigScheme::SqiSign5; }},
      {"producer", [](auto& h) { h.producer[31] ^= 1; }},
      {"signature's middle byte", [](auto& h) { h.producer_sig.bytes[20] ^= 1; }},
      {"topology", [](auto& h) { h.topology_commitment = Hash32{}; }},
      {"shielded root", [](auto& h) { h.shielded_pool_root.reset(); }},
      {"extension", [](auto& h) { h.extensions.push_back({7, {1, 2}}); }},
      {"a 5 KiB proof", [](auto& h) { h.state_transition_proof.bytes.assign(5000, 3); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.field);
    Block b = base;
    e.edit(b.header);
    ASSERT_EQ(ormek_pipeline::chain::header_hash(base), base.hash());
    EXPECT_EQ(ormek_pipeline::chain::header_hash(b), b.hash());
    EXPECT_EQ(ormek_pipeline::chain::header_hash(b), b.hash());
    EXPECT_EQ(ormek_pipeline::chain::header_hash(base), base.hash());
  }
  // Far more headers than the memo keeps: still each one's own hash.
  auto many = c.extend(c.tip, 40);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < many.size(); ++i) {
      for (int k = 0; k < 300; ++k) {
        Block b = many[i];
        b.header.timestamp_ms += uint64_t(1 + k + 1000 * round);
        ormek_pipeline::chain::header_hash(b);
      }
      EXPECT_EQ(ormek_pipeline::chain::header_hash(many[i]), many[i].hash()) << i;
    }
}

TEST(ChainBatch, FifteenAndSixteenBlocksGiveTheSameFlags) {
  TestChain c;
  auto blocks = c.extend(c.tip, 16);
  blocks[2].header.producer_sig.bytes[0] ^= 1;  // bad signature
  blocks[7].header.version = 3;                 // precheck
  blocks[11].header.sig_scheme = ormek_header::SigScheme::SqiSign5;
  blocks[11].header.producer_sig.bytes.assign(292, 0);
  std::vector<Block> first15(blocks.begin(), blocks.begin() + 15);
  auto f15 = ormek_pipeline::chain::verify_all_parallel(first15, c.gate);
  auto f16 = ormek_pipeline::chain::verify_all_parallel(blocks, c.gate);
  ASSERT_EQ(f16.size(), 16u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(f15[i], f16[i]) << i;
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(f16[i], i != 2 && i != 7 && i != 11) << i;
  EXPECT_EQ(ormek_pipeline::chain::checked_blocks(blocks, c.gate).size(), 13u);
}

// A request task's verdict on a batch goes to the loop with what it was checked under;
// the loop takes the batch as it came only under the same pins, genesis and precheck
// setting, and checks it again otherwise, keeping what its own gate keeps.
TEST(ChainBatch, ACheckedBatchIsTakenAsItCameOnlyUnderWhatItWasCheckedUnder) {
  TestChain c;
  auto blocks = c.extend(c.tip, 20);
  blocks[5].header.producer_sig.bytes[0] ^= 1;  // dropped by the task's check
  const auto task = ormek_pipeline::chain::checked_blocks_under(blocks, c.gate);
  ASSERT_EQ(task.blocks.size(), 19u);
  ASSERT_TRUE(task.under.has_value());
  EXPECT_EQ(*task.under, ormek_pipeline::chain::checked_under(c.gate));
  const auto plain = ormek_pipeline::chain::checked_blocks(blocks, c.gate);
  ASSERT_EQ(plain.size(), task.blocks.size());
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].header, task.blocks[i].header) << i;

  ormek_pipeline::chain::ProducerGate only0 = c.gate;
  only0 = ormek_node::producers::gate(ps::ProducerPins(std::vector<ps::Pin>{{test_key(0).public_key, 1}}), only0.genesis_hash);
  ormek_pipeline::chain::ProducerGate other_genesis = c.gate;
  other_genesis.genesis_hash[0] ^= 1;
  // A forged block slipped into a batch after its check: only a verdict that holds lets
  // it through, so where the verdict does not hold the loop's own check must drop it.
  auto slipped = task;
  slipped.blocks[3].header.timestamp_ms += 1;
  struct Case {
    const char* what;
    ormek_pipeline::chain::CheckedBlocks batch;
    const ormek_pipeline::chain::ProducerGate* gate;
    bool verdict_holds;
  };
  const Case cases[] = {
      {"the gate it was checked under", task, &c.gate, true},
      {"other pins", task, &only0, false},
      {"another genesis", task, &other_genesis, false},
      {"no verdict", ormek_pipeline::chain::CheckedBlocks{task.blocks}, &c.gate, false},
      {"a changed block without a verdict", ormek_pipeline::chain::CheckedBlocks{slipped.blocks}, &c.gate, false},
      {"a changed block under other pins", slipped, &only0, false},
  };
  for (const Case& k : cases) {
    std::vector<uint64_t> want;
    for (const Block& b : k.batch.blocks)
      if (k.verdict_holds || ormek_pipeline::chain::check_header(b, *k.gate).ok()) want.push_back(b.height());
    std::vector<uint64_t> got;
    for (const Block& b : ormek_pipeline::chain::still_checked(k.batch, *k.gate)) got.push_back(b.height());
    EXPECT_EQ(got, want) << k.what;
  }
  // Under only producer 0's pin the loop keeps its blocks alone.
  size_t of0 = 0;
  for (const Block& b : task.blocks) of0 += b.header.producer == test_key(0).public_key;
  EXPECT_EQ(ormek_pipeline::chain::still_checked(task, only0).size(), of0);
  EXPECT_LT(of0, task.blocks.size());

  // The precheck's setting, a per-thread value: a batch checked under one is checked again
  // by a loop under another (10 blocks: on the calling thread), and the loop refuses them.
  {
    std::vector<Block> few(blocks.begin() + 6, blocks.begin() + 16);
    const auto checked = ormek_pipeline::chain::checked_blocks_under(few, c.gate);
    ASSERT_EQ(checked.blocks.size(), 10u);
    ormek_header::SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = 50;  // every block's root comes too early
    const auto kept = ormek_pipeline::chain::still_checked(checked, c.gate);
    const auto under50 = ormek_pipeline::chain::checked_under(c.gate);
    ormek_header::SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = ormek_header::kNoOverride;
    EXPECT_TRUE(kept.empty());
    EXPECT_NE(under50, *checked.under);
  }
  // A batch whose headers the pool checked under its threads' setting, not the caller's,
  // names no verdict under the caller's.
  if (tbb::this_task_arena::max_concurrency() > 1) {
    std::optional<ormek_pipeline::chain::CheckedBlocks> out;
    std::thread t([&] {
      ormek_header::SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = 50;
      ormek_pipeline::chain::forget_header_hashes();  // nothing remembered: all 20 are checked on the pool
      out = ormek_pipeline::chain::checked_blocks_under(blocks, c.gate);
      ormek_header::SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = ormek_header::kNoOverride;
    });
    t.join();
    ASSERT_TRUE(out.has_value());
    // This thread refuses every root as premature; a block kept was checked by a pool
    // thread under the default, so no verdict may name this thread's setting.
    EXPECT_FALSE(out->under.has_value() && !out->blocks.empty());
  }
}

}  // namespace
}  // namespace ormek_node
