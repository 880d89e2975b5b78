// The commit: every mutation's rules and refusals, activation, anchors, the supply cap,
// the master-wallet schedule, the applied registry, and all-or-nothing failure.
#include <cstring>
#include <random>

#include "balance_run.hpp"
#include "fixtures.hpp"
#include "ormek_header/header.hpp"
#include "ormek_state/precomputed.hpp"

namespace {

using namespace ormek_state;
using fx::filled;
using fx::v1_cm;
using fx::v7_cm;

struct Commit : ::testing::Test {
  fx::StubVerifier stub;
  OrmekState s;
  uint64_t height = 0;

  CommitResult run(std::vector<StateMutation> ms, std::optional<uint64_t> at = std::nullopt) {
    const uint64_t h = height++;
    return commit_state_transition_with_master_schedule(s, StateTransition{at.value_or(h), std::move(ms)}, h,
                                                        MASTER_WALLET_ROTATIONS, stub.fn());
  }
  CommitError fail(std::vector<StateMutation> ms) {
    const auto before = encode_state(s);
    const bool dirty = s.shielded.anchors_dirty;
    auto r = run(std::move(ms));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(encode_state(s), before) << "a refused commit changed the ledger";
    EXPECT_EQ(s.shielded.anchors_dirty, dirty);
    return r.ok() ? CommitError{ce::UnknownPool{}} : r.error();
  }
  // Ledger after genesis (v7 active), with `funds` native coin at filled(1) and a v7 anchor.
  void genesis(u128 funds = 0) {
    ASSERT_TRUE(run({SetMasterWallet{GENESIS_MASTER_WALLET}}).ok());
    if (funds) {
      ASSERT_TRUE(run({SetBalance{filled(1), NATIVE, funds}}).ok());
    }
  }
  Hash32 v7_anchor() const { return s.shielded.anchors.back(); }
};

template <class E>
bool is(const CommitError& e) { return std::holds_alternative<E>(e); }
template <class E>
bool is_shielded(const CommitError& e) {
  return std::holds_alternative<ce::Shielded>(e) && std::holds_alternative<E>(std::get<ce::Shielded>(e).error);
}

TEST_F(Commit, WrongHeightChangesNothing) {
  const auto before = encode_state(s);
  auto r = commit_state_transition_with_master_schedule(s, StateTransition{10, {}}, 11, MASTER_WALLET_ROTATIONS, stub.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "height mismatch in commit: expected 11, got 10");
  EXPECT_EQ(r.error().debug_string(), "WrongHeight { expected: 11, got: 10 }");
  EXPECT_FALSE(s.shielded.v7.has_value());  // not even the due activation
  EXPECT_EQ(encode_state(s), before);
}

TEST_F(Commit, EmptyTransitionActivatesV7AndTakesRoots) {
  s.push_event_hash(filled(4));
  auto r = run({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->event_log_root, filled(4));
  EXPECT_TRUE(s.block_events.empty());
  EXPECT_TRUE(s.events_acc.is_zero());
  ASSERT_TRUE(s.shielded.v7.has_value());
  EXPECT_EQ(s.shielded.v7->epoch, 1u);
  EXPECT_TRUE(s.shielded.v1_closed);
  EXPECT_FALSE(s.shielded.anchors_dirty);
  ASSERT_EQ(s.shielded.anchors.size(), 1u);  // v1 closed: only the v7 root is pushed
  EXPECT_EQ(s.shielded.generation_of_anchor(v7_anchor()), PoolGeneration::V7);
  EXPECT_EQ(s.shielded.generation_of_anchor(s.shielded.archive[0].root), PoolGeneration::V1);
}

TEST_F(Commit, BalancesSlotsAndKeys) {
  genesis(500);
  EXPECT_TRUE(is<ce::ReservedToken>(fail({SetBalance{filled(1), NONCE_TOKEN, 0}})));
  EXPECT_EQ(fail({SetBalance{filled(1), NONCE_TOKEN, 5}}).message(),
            "reserved token: NONCE_TOKEN may not be written via SetBalance");
  ASSERT_TRUE(run({SetBalance{filled(1), NATIVE, 0}}).ok());
  EXPECT_TRUE(s.wallets.empty());
  const auto empty_slots = s.contract_acc;
  ASSERT_TRUE(run({SetContractSlot{filled(7), filled(8), Hash32{}}}).ok());
  EXPECT_TRUE(s.contracts.empty());
  ASSERT_TRUE(run({SetContractSlot{filled(7), filled(8), filled(9)}, SetContractSlot{filled(7), filled(8), Hash32{}}}).ok());
  EXPECT_TRUE(s.contracts.empty());
  EXPECT_EQ(s.contract_acc, empty_slots);
  ASSERT_TRUE(run({RegisterShieldedAddress{filled(1), filled(2), filled(3), std::vector<uint8_t>(128, 1)}}).ok());
  EXPECT_EQ(s.shielded.shielded_address(filled(1)), filled(2));
  EXPECT_EQ(s.shielded.encrypt_key(filled(1)), filled(3));
  EXPECT_TRUE(s.shielded.sqi_keys.empty());
  ASSERT_TRUE(run({RegisterShieldedAddress{filled(1), filled(4), std::nullopt, std::vector<uint8_t>(129, 1)}}).ok());
  EXPECT_EQ(s.shielded.shielded_address(filled(1)), filled(4));
  EXPECT_EQ(s.shielded.sqi_keys.size(), 1u);
}

TEST_F(Commit, ShieldRules) {
  genesis(199);
  for (u128 a : {u128(0), u128(3), u128(300)}) EXPECT_TRUE(is_shielded<se::NotADenomination>(fail({Shield{filled(1), a, v7_cm(1), fx::envelope()}})));
  EXPECT_EQ(fail({Shield{filled(1), 200, v7_cm(1), fx::envelope()}}).message(),
            "delta math invariant failed: shield: wallet holds 199 but tried to shield 200");
  ASSERT_TRUE(run({SetBalance{filled(1), NATIVE, 1000}}).ok());
  EXPECT_TRUE(is_shielded<se::V1DepositsClosed>(fail({Shield{filled(1), 200, v1_cm(9), fx::envelope()}})));
  EXPECT_TRUE(is_shielded<se::CoinbaseUnsupportedInV7>(fail({ShieldedCoinbase{filled(2), 5, v1_cm(9), std::nullopt}})));
  EXPECT_TRUE(is_shielded<se::UntaggedEnvelope>(fail({Shield{filled(1), 200, v7_cm(1), std::nullopt}})));
  const Hash32 anchor_before = v7_anchor();
  ASSERT_TRUE(run({Shield{filled(1), 200, v7_cm(1), fx::envelope()}}).ok());
  EXPECT_EQ(s.balance_of(filled(1), NATIVE), 800u);
  EXPECT_EQ(s.shielded.v7->value_locked, 200u);
  EXPECT_EQ(s.cap_supply(), 1000u);
  EXPECT_NE(v7_anchor(), anchor_before);  // the new root entered the anchor history
  EXPECT_EQ(s.shielded.epoch_of_anchor(v7_anchor()), 1u);
}

TEST_F(Commit, V1EraShieldAndCoinbase) {
  ormek_header::V7_POOL_ACTIVATION_OVERRIDE = 1000;
  ASSERT_TRUE(run({SetBalance{filled(1), NATIVE, 500}}).ok());
  ASSERT_TRUE(run({Shield{filled(1), 200, v1_cm(11), std::nullopt}, ShieldedCoinbase{filled(2), 7, v1_cm(12), std::nullopt}}).ok());
  EXPECT_EQ(s.shielded.value_locked_v1, 207u);
  EXPECT_EQ(s.shielded.notes.size(), 2u);
  ASSERT_EQ(s.shielded.anchors.size(), 1u);
  const Hash32 v1_anchor = s.shielded.anchors.back();
  EXPECT_EQ(v1_anchor, s.shielded.current_root());
  // v1 spends are closed: refused before nullifier tests or any verifier.
  EXPECT_TRUE(is_shielded<se::V1Closed>(fail({ShieldedSpend{v1_anchor, filled(3), {filled(3)}, {}, kShieldedFee, {}, {}}})));
  EXPECT_TRUE(is_shielded<se::V1Closed>(fail({Unshield{filled(1), 200, v1_anchor, filled(3), {}, {}, {}}})));
  EXPECT_EQ(stub.calls, 0);
  ormek_header::V7_POOL_ACTIVATION_OVERRIDE = UINT64_MAX;
  // Activation at the next commit seals the v1 epoch; its anchors stay V1 and closed.
  ASSERT_TRUE(run({}).ok());
  EXPECT_TRUE(s.shielded.v1_closed);
  EXPECT_EQ(s.shielded.generation_of_anchor(v1_anchor), PoolGeneration::V1);
  EXPECT_TRUE(is_shielded<se::V1Closed>(fail({Unshield{filled(1), 200, v1_anchor, filled(3), {}, {}, {}}})));
  EXPECT_EQ(stub.calls, 0);
}

TEST_F(Commit, ShieldedSpendRules) {
  genesis(1000000);
  ASSERT_TRUE(run({Shield{filled(1), 200000, v7_cm(1), fx::envelope()}}).ok());
  const Hash32 anchor = v7_anchor();
  auto spend = [&](std::vector<Hash32> outs, Ciphertexts cts, Hash32 n = filled(0x31), Ids extra = {}) {
    return StateMutation{ShieldedSpend{anchor, n, std::move(extra), std::move(outs), kShieldedFee, {1, 2}, std::move(cts)}};
  };
  auto wrong_fee = spend({}, {});
  std::get<ShieldedSpend>(wrong_fee).fee = 99999;
  std::get<ShieldedSpend>(wrong_fee).anchor = filled(0xee);  // the fee is checked before the anchor
  const CommitError fe = fail({wrong_fee});
  EXPECT_TRUE(is_shielded<se::WrongFee>(fe));
  EXPECT_EQ(fe.debug_string(), "Shielded(WrongFee { expected: 100000, got: 99999 })");
  EXPECT_TRUE(is_shielded<se::NullifierAlreadySpent>(fail({spend({}, {}, filled(0x31), {filled(0x32), filled(0x31)})})));
  EXPECT_EQ(stub.calls, 0);
  auto unknown = spend({}, {});
  std::get<ShieldedSpend>(unknown).anchor = filled(0xab);
  EXPECT_EQ(fail({unknown}).message(), "shielded: unknown anchor " + hex_list(filled(0xab)));
  stub.accept = false;
  EXPECT_EQ(fail({spend({v7_cm(2), v7_cm(3)}, {fx::envelope(), fx::envelope()})}).message(),
            "shielded: spend proof rejected: spend proof rejected: proof check failed");
  stub.accept = true;
  EXPECT_TRUE(is_shielded<se::UntaggedEnvelope>(fail({spend({v7_cm(2), v7_cm(3)}, {fx::envelope()})})));
  // Success: nullifiers scoped by the anchor's epoch, the fee to the master wallet.
  stub.seen.clear();
  ASSERT_TRUE(run({spend({v7_cm(2), v7_cm(3)}, {fx::envelope(), fx::envelope()})}).ok());
  ASSERT_EQ(stub.seen.size(), 1u);
  EXPECT_FALSE(stub.seen[0].unshield_to.has_value());
  EXPECT_EQ(stub.seen[0].public_value, kShieldedFee);
  EXPECT_TRUE(s.shielded.is_spent_in_epoch(1, filled(0x31)));
  EXPECT_FALSE(s.shielded.is_spent(filled(0x31)));
  EXPECT_EQ(s.shielded.v7->value_locked, 100000u);
  EXPECT_EQ(s.balance_of(GENESIS_MASTER_WALLET, NATIVE), 100000u);
  EXPECT_TRUE(is_shielded<se::NullifierAlreadySpent>(fail({spend({v7_cm(4), v7_cm(5)}, {fx::envelope(), fx::envelope()})})));
}

// Distinct ids: `i` little-endian in the first eight bytes, `tag` in the last.
Hash32 numbered(uint64_t i, uint8_t tag = 0x5A) {
  Hash32 h{};
  std::memcpy(h.data(), &i, sizeof i);
  h[31] = tag;
  return h;
}

// The repeated input a spend is refused for is the one a scan of every pair in list order
// meets first, whatever the count.
TEST(FirstRepeated, AnswersAsThePairwiseScan) {
  const Hash32 a = filled(0xA), b = filled(0xB), c = filled(0xC);
  std::vector<Hash32> wide;
  for (uint64_t i = 0; i < 40; ++i) wide.push_back(numbered(i));
  auto with = [&](std::vector<std::pair<size_t, Hash32>> at) {
    std::vector<Hash32> v = wide;
    for (const auto& [i, h] : at) v[i] = h;
    return v;
  };
  const struct {
    std::vector<Hash32> ids;
    std::optional<Hash32> want;
  } rows[] = {
      {{}, std::nullopt},
      {{a}, std::nullopt},
      {{a, b, c}, std::nullopt},
      {{a, b, b, a}, a},
      {{c, b, a, b, c}, c},
      {wide, std::nullopt},
      {with({{39, wide[0]}}), wide[0]},
      {with({{5, b}, {30, b}, {20, a}, {38, a}}), b},  // b's first position is least
      {with({{20, a}, {38, a}, {25, b}, {39, b}, {6, wide[7]}}), wide[7]},  // wide[7] at 6 and 7
      {with({{10, c}, {11, c}, {12, c}}), c},
  };
  for (const auto& r : rows) EXPECT_EQ(first_repeated(r.ids), r.want) << r.ids.size() << " ids";
}

// A spend's inputs come from the sender at any count: a block may carry one spend naming
// hundreds of thousands of them. The repeat test before the verifier must not cost every
// pair of them (this count is 3.4e10 pairs) before the count no circuit takes is refused.
TEST_F(Commit, SpendWithAHugeInputListIsRefusedWithoutPairwiseWork) {
  genesis(1000000);
  ASSERT_TRUE(run({Shield{filled(1), 200000, v7_cm(1), fx::envelope()}}).ok());
  constexpr uint64_t kInputs = uint64_t(1) << 18;
  Ids extra;
  extra.reserve(kInputs);
  for (uint64_t i = 1; i < kInputs; ++i) extra.push_back(numbered(i));
  const Hash32 first = numbered(0);
  auto spend = [&](Ids more) {
    return StateMutation{ShieldedSpend{v7_anchor(), first, std::move(more), {v7_cm(2), v7_cm(3)}, kShieldedFee, {1, 2},
                                       {fx::envelope(), fx::envelope()}}};
  };
  Ids repeated = extra;
  repeated.back() = first;  // the only pair is the first input and the last
  const CommitError twice = fail({spend(std::move(repeated))});
  ASSERT_TRUE(is_shielded<se::NullifierAlreadySpent>(twice)) << twice.message();
  EXPECT_EQ(std::get<se::NullifierAlreadySpent>(std::get<ce::Shielded>(twice).error).nullifier, first);
  EXPECT_EQ(stub.calls, 0);
  stub.accept = false;
  EXPECT_TRUE(is<ce::ShieldedProofRejected>(fail({spend(std::move(extra))})));
  ASSERT_EQ(stub.seen.size(), 1u);
  EXPECT_EQ(stub.seen[0].nullifiers.size(), kInputs);
}

TEST_F(Commit, SpendWithoutMasterCreditsNobody) {
  ASSERT_TRUE(run({SetBalance{filled(1), NATIVE, 300000}}).ok());
  ASSERT_TRUE(run({Shield{filled(1), 200000, v7_cm(1), fx::envelope()}}).ok());
  const u128 supply = s.cap_supply();
  ASSERT_TRUE(run({ShieldedSpend{v7_anchor(), filled(0x31), {}, {}, kShieldedFee, {}, {}}}).ok());
  EXPECT_EQ(s.shielded.v7->value_locked, 100000u);
  EXPECT_EQ(s.cap_supply(), supply - kShieldedFee);
}

TEST_F(Commit, UnshieldRules) {
  genesis(1000);
  ASSERT_TRUE(run({Shield{filled(1), 500, v7_cm(1), fx::envelope()}}).ok());
  const Hash32 anchor = v7_anchor();
  EXPECT_TRUE(is_shielded<se::NotADenomination>(fail({Unshield{filled(9), 300, anchor, filled(0x41), {}, {}, {}}})));
  const CommitError over = fail({Unshield{filled(9), 1000, anchor, filled(0x41), {}, {}, {}}});
  EXPECT_TRUE(is_shielded<se::UnshieldExceedsLocked>(over));
  EXPECT_EQ(stub.calls, 1);  // after the proof check
  EXPECT_EQ(std::get<se::UnshieldExceedsLocked>(std::get<ce::Shielded>(over).error).requested, 1000u);
  stub.seen.clear();
  ASSERT_TRUE(run({Unshield{filled(9), 500, anchor, filled(0x41), {}, {}, {}}}).ok());
  EXPECT_EQ(s.balance_of(filled(9), NATIVE), 500u);
  ASSERT_EQ(stub.seen.size(), 1u);
  EXPECT_EQ(stub.seen[0].unshield_to, filled(9));
  EXPECT_EQ(stub.seen[0].public_value, 500u);
}

TEST_F(Commit, MasterWalletSchedule) {
  genesis();
  EXPECT_TRUE(is<ce::MasterWalletAlreadySet>(fail({SetMasterWallet{filled(1)}})));
  const auto& [at, wallet] = MASTER_WALLET_ROTATIONS[0];
  EXPECT_EQ(scheduled_master_rotation_in(MASTER_WALLET_ROTATIONS, at), wallet);
  const CommitError wrong = fail({RotateMasterWallet{wallet}});
  EXPECT_EQ(wrong.message(), "unscheduled master-wallet rotation at height " + std::to_string(height - 1) + " to " + hex_list(wallet));
  OrmekState fresh;
  for (OrmekState* st : {&s, &fresh}) {
    auto r = commit_state_transition(*st, StateTransition{at, {RotateMasterWallet{wallet}}}, at);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(st->master_wallet, wallet);
  }
  auto other = commit_state_transition(fresh, StateTransition{at, {RotateMasterWallet{filled(3)}}}, at);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(is<ce::UnscheduledMasterRotation>(other.error()));
  const CommitError dbg = CommitError{ce::UnscheduledMasterRotation{7, Hash32{}}};
  std::string expect = "UnscheduledMasterRotation { at_height: 7, wallet: [0";
  for (int i = 1; i < 32; ++i) expect += ", 0";
  EXPECT_EQ(dbg.debug_string(), expect + "] }");
  EXPECT_EQ(CommitError{ce::Invariant{"x"}}.debug_string(true), "Invariant(\n    \"x\",\n)");
}

TEST_F(Commit, SupplyCap) {
  ASSERT_TRUE(run({SetBalance{filled(1), NATIVE, MAX_SUPPLY}}).ok());
  const CommitError e = fail({SetBalance{filled(2), NATIVE, 1}});
  EXPECT_EQ(e.message(), "supply cap exceeded: post-state native supply 210000000000000001 > MAX_SUPPLY 210000000000000000");
}

TEST_F(Commit, AppliedRegistry) {
  genesis();
  const Hash32 key = filled(0x55);
  EXPECT_FALSE(is_applied(s, key));
  ASSERT_TRUE(run({SetContractSlot{APPLIED_REGISTRY, key, applied_registry_value(height)}}).ok());
  EXPECT_TRUE(is_applied(s, key));
  const Hash32 v = applied_registry_value(0x0102030405060708ULL);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 8);
  EXPECT_EQ(v[8], 1);
  EXPECT_EQ(v[9], 0);
  const CommitError again = fail({SetContractSlot{APPLIED_REGISTRY, key, applied_registry_value(9)}});
  EXPECT_EQ(again.message(), "replay refused: authorisation " + hex_list(key) + " already applied");
  EXPECT_TRUE(is<ce::AlreadyApplied>(fail({SetContractSlot{APPLIED_REGISTRY, filled(0x56), Hash32{}}})));
  EXPECT_TRUE(is<ce::AlreadyApplied>(fail({SetContractSlot{APPLIED_REGISTRY, key, Hash32{}}})));
  // Other contracts keep the ordinary slot rules.
  ASSERT_TRUE(run({SetContractSlot{filled(1), key, filled(2)}, SetContractSlot{filled(1), key, Hash32{}}}).ok());
  // Kept through a snapshot round trip.
  auto back = decode_state(encode_state(s));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(is_applied(*back, key));
  s = std::move(*back);
  EXPECT_TRUE(is<ce::AlreadyApplied>(fail({SetContractSlot{APPLIED_REGISTRY, key, applied_registry_value(1)}})));
}

TEST_F(Commit, DefaultVerifierRefuses) {
  genesis(1000000);
  ASSERT_TRUE(run({Shield{filled(1), 200000, v7_cm(1), fx::envelope()}}).ok());
  auto r = commit_state_transition(s, StateTransition{height, {ShieldedSpend{v7_anchor(), filled(3), {}, {}, kShieldedFee, {}, {}}}}, height);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is<ce::ShieldedProofRejected>(r.error()));
}

// Random transitions: roots always equal a from-scratch recomputation over the maps;
// failing ones leave the encoded ledger identical.
TEST_F(Commit, RandomTransitionsMatchRecomputation) {
  genesis(100000);
  std::mt19937_64 rng(99);
  auto small = [&](int n) { return filled(uint8_t(rng() % n + 1)); };
  int failed = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<StateMutation> ms;
    const int n = int(rng() % 6) + 1;
    for (int i = 0; i < n; ++i) {
      switch (rng() % 6) {
        case 0: ms.push_back(SetBalance{small(8), rng() % 2 ? NATIVE : small(3), rng() % 4 ? u128(rng() % 1000) : 0}); break;
        case 1: ms.push_back(SetPool{small(5), PoolState{small(3), small(3), rng() % 9, rng() % 9, rng() % 9, 30, rng() % 9}}); break;
        case 2: ms.push_back(SetContractSlot{small(4), small(4), rng() % 3 ? small(200) : Hash32{}}); break;
        case 3: ms.push_back(PushEventHash{small(250)}); break;
        case 4: ms.push_back(SetBalance{small(8), NONCE_TOKEN, 1}); break;  // always refused
        default: ms.push_back(SetContractSlot{APPLIED_REGISTRY, small(30), applied_registry_value(round)}); break;
      }
    }
    const auto before = encode_state(s);
    std::vector<Hash32> events;
    for (auto& m : ms)
      if (auto* p = std::get_if<PushEventHash>(&m)) events.push_back(p->hash);
    auto r = run(ms);
    if (!r.ok()) {
      ++failed;
      ASSERT_EQ(encode_state(s), before);
      continue;
    }
    StateAccumulator w, p, c;
    s.wallets.for_each([&](const PairKey& k, u128 v) { w.add(wallet_leaf(k.first, k.second, v)); return true; });
    s.pools.for_each([&](const Hash32& k, const PoolState& v) { p.add(pool_leaf(k, v)); return true; });
    s.contracts.for_each([&](const PairKey& k, const Hash32& v) { c.add(contract_leaf(k.first, k.second, v)); return true; });
    ASSERT_EQ(r->wallet_state_root, w.root_bytes());
    ASSERT_EQ(r->dex_state_root, p.root_bytes());
    ASSERT_EQ(r->contract_state_root, c.root_bytes());
    ASSERT_EQ(r->event_log_root, event_log_merkle_root(events));
    u128 native = 0;
    s.wallets.for_each([&](const PairKey& k, u128 v) { if (k.second == NATIVE) native += v; return true; });
    ASSERT_EQ(s.native_supply, native);
  }
  EXPECT_GT(failed, 10);
  EXPECT_LT(failed, 150);
}

}  // namespace

namespace {

// Long transitions on maps several levels deep, while an older copy shares their nodes:
// writes that insert, overwrite and remove (balances and slots, some keys written twice,
// spread over many windows of lookahead) give the roots of a from-scratch recomputation,
// keep the trees well formed and leave the older copy's bytes untouched.
TEST(CommitDeep, LongTransitionsOnSharedTreesMatchRecomputation) {
  std::mt19937_64 rng(7);
  auto id = [&] {
    Hash32 h;
    for (auto& b : h) b = uint8_t(rng());
    return h;
  };
  OrmekState s;
  std::vector<Hash32> wallets, contracts;
  for (int i = 0; i < 4000; ++i) {
    wallets.push_back(id());
    s.set_balance(wallets.back(), i % 3 ? NATIVE : wallets[size_t(i) / 2], u128(rng() % 1000) + 1);
  }
  for (int i = 0; i < 2000; ++i) {
    contracts.push_back(id());
    s.set_contract_slot(contracts.back(), contracts[size_t(i) / 3], id());
  }
  uint64_t h = 0;
  ASSERT_TRUE(commit_state_transition(s, StateTransition{h, {}}, h).ok());
  for (int round = 0; round < 12; ++round) {
    ++h;
    const OrmekState older = s;
    const auto older_bytes = encode_state(older);
    std::vector<StateMutation> ms;
    for (int i = 0; i < 150; ++i) {
      const Hash32& w = wallets[rng() % wallets.size()];
      switch (rng() % 5) {
        case 0: ms.push_back(SetBalance{w, NATIVE, u128(rng() % 1000) + 1}); break;   // mostly overwrites
        case 1: ms.push_back(SetBalance{id(), NATIVE, u128(rng() % 1000) + 1}); break;  // inserts
        case 2: ms.push_back(SetBalance{w, NATIVE, 0}); break;                          // removals
        case 3: ms.push_back(SetContractSlot{contracts[rng() % contracts.size()], contracts[rng() % 50], rng() % 4 ? id() : Hash32{}}); break;
        default: if (!ms.empty()) ms.push_back(ms[rng() % ms.size()]); break;  // a key written again
      }
    }
    auto r = commit_state_transition(s, StateTransition{h, ms}, h);
    ASSERT_TRUE(r.ok()) << r.error().message();
    StateAccumulator w, c;
    u128 native = 0;
    s.wallets.for_each([&](const PairKey& k, u128 v) {
      w.add(wallet_leaf(k.first, k.second, v));
      if (k.second == NATIVE) native += v;
      return true;
    });
    s.contracts.for_each([&](const PairKey& k, const Hash32& v) { c.add(contract_leaf(k.first, k.second, v)); return true; });
    ASSERT_EQ(r->wallet_state_root, w.root_bytes()) << round;
    ASSERT_EQ(r->contract_state_root, c.root_bytes()) << round;
    ASSERT_EQ(s.native_supply, native) << round;
    ASSERT_TRUE(s.wallets.valid() && s.contracts.valid()) << round;
    ASSERT_EQ(encode_state(older), older_bytes) << round;
  }
}

// Long runs of balance writes (applied as one batch in key order) end exactly as
// set_balance on each in list order: entries, accumulator and a native supply whose floor
// and cap make the order matter. Runs hold overwrites, inserts, removals, keys written
// again (through zero too), other tokens, and are cut by other mutations; a reserved
// token inside a run refuses the whole commit. An older copy sharing the nodes is unchanged.
TEST(CommitBalanceRuns, MatchWriteByWrite) {
  static_assert(kBalanceRunMin <= 100, "the runs below must be long enough to be batched");
  std::mt19937_64 rng(11);
  auto id = [&] {
    Hash32 h;
    for (auto& b : h) b = uint8_t(rng());
    return h;
  };
  const Hash32 token = fx::filled(0x33);
  OrmekState s;
  std::vector<PairKey> keys;
  for (int i = 0; i < 5000; ++i) {
    keys.push_back({id(), i % 4 ? NATIVE : token});
    if (i % 7 == 0) std::memcpy(keys.back().first.data(), keys[keys.size() / 2].first.data(), 8 + i % 20);  // keys alike at the front
    if (i % 5 == 0) keys.push_back({keys.back().first, keys.back().second == NATIVE ? token : NATIVE});  // one wallet, two tokens
  }
  for (const auto& [wallet, tok] : keys) s.set_balance(wallet, tok, u128(rng() % 100000) + 1);
  uint64_t h = 0;
  ASSERT_TRUE(commit_state_transition(s, StateTransition{h, {}}, h).ok());
  const u128 max = ~u128(0);
  // The supply a stored ledger carries is taken as it is: a low one floors at zero, where
  // the list order decides the result.
  const std::vector<std::optional<u128>> supplies = {std::nullopt, u128(0), u128(1000)};
  for (size_t round = 0; round < 16; ++round) {
    if (const auto& sup = supplies[round % supplies.size()]) s.native_supply = *sup;
    std::vector<StateMutation> ms;
    auto write_run = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const PairKey k = keys[rng() % keys.size()];
        switch (rng() % 6) {
          case 0: case 1: ms.push_back(SetBalance{k.first, k.second, u128(rng() % 100000) + 1}); break;  // overwrite
          case 2: {  // insert (kept for later writes)
            keys.push_back({id(), rng() % 3 ? NATIVE : token});
            ms.push_back(SetBalance{keys.back().first, keys.back().second, u128(rng() % 100000) + 1});
            break;
          }
          case 3: ms.push_back(SetBalance{rng() % 4 ? k.first : id(), k.second, 0}); break;  // remove, or nothing
          case 4: ms.push_back(SetBalance{k.first, k.second, k.second != NATIVE ? max - rng() % 7 : u128(rng() % 9)}); break;
          default: {  // a key of this list written again
            size_t back = 0;
            while (back < ms.size() && !std::holds_alternative<SetBalance>(ms[ms.size() - 1 - back])) ++back;
            if (back == ms.size()) break;
            SetBalance again = std::get<SetBalance>(ms[rng() % (ms.size() - back)]);
            again.amount = rng() % 3 ? u128(rng() % 100000) : 0;
            ms.push_back(again);
          }
        }
      }
    };
    write_run(int(100 + rng() % 300));
    if (round % 3 == 1) {
      ms.push_back(PushEventHash{id()});  // cuts the run in two batches
      write_run(int(100 + rng() % 100));
    }
    const bool refused = round % 5 == 4;
    if (refused) ms.insert(ms.begin() + std::ptrdiff_t(ms.size() / 2), SetBalance{keys[0].first, NONCE_TOKEN, 0});

    const OrmekState older = s;
    const auto older_bytes = encode_state(older);
    OrmekState want = s;
    for (const auto& m : ms)
      if (const auto* b = std::get_if<SetBalance>(&m)) want.set_balance(b->wallet, b->token, b->amount);
    ++h;
    auto r = commit_state_transition(s, StateTransition{h, ms}, h);
    if (refused) {
      ASSERT_FALSE(r.ok()) << round;
      EXPECT_TRUE(std::holds_alternative<ce::ReservedToken>(r.error()));
      ASSERT_EQ(encode_state(s), older_bytes) << round;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(s.wallets == want.wallets) << round;
    ASSERT_EQ(s.wallet_acc, want.wallet_acc) << round;
    ASSERT_EQ(s.native_supply, want.native_supply) << round;
    ASSERT_EQ(r->wallet_state_root, want.wallet_acc.root_bytes()) << round;
    ASSERT_TRUE(s.wallets.valid()) << round;
    ASSERT_EQ(encode_state(older), older_bytes) << round;
  }
}

// The leaves of one entry under two values are those of the single forms.
TEST(Roots, LeafPairsEqualSingleLeaves) {
  const Hash32 a = fx::pattern(1), b = fx::pattern(2), z{};
  const u128 max = ~u128(0);
  for (const auto& [x, y] : std::vector<std::pair<u128, u128>>{{0, 1}, {5, 5}, {max, 1}, {u128(1) << 64, max}}) {
    Hash32 l1, l2;
    wallet_leaf_pair(a, b, x, y, l1, l2);
    EXPECT_EQ(l1, wallet_leaf(a, b, x));
    EXPECT_EQ(l2, wallet_leaf(a, b, y));
  }
  for (const auto& [x, y] : std::vector<std::pair<Hash32, Hash32>>{{z, a}, {a, a}, {b, fx::filled(0xff)}}) {
    Hash32 l1, l2;
    contract_leaf_pair(a, b, x, y, l1, l2);
    EXPECT_EQ(l1, contract_leaf(a, b, x));
    EXPECT_EQ(l2, contract_leaf(a, b, y));
  }
}

}  // namespace

namespace {

// One random mutation of the kinds a block's commit meets, on keys drawn from small sets
// so that writes meet earlier ones: balances (some removed, some of the reserved token),
// slots (some cleared), event hashes, registry keys (some repeated), and with `pools`
// exchange pools too.
ormek_state::StateMutation random_mutation(std::mt19937_64& rng, uint64_t height, bool pools) {
  using namespace ormek_state;
  auto small = [&](int n) { return fx::filled(uint8_t(rng() % n + 1)); };
  switch (rng() % (pools ? 6 : 5)) {
    case 0: return SetBalance{small(250), small(3), rng() % 4 ? u128(rng() % 1000) : 0};
    case 1: return SetContractSlot{small(9), small(250), rng() % 3 ? small(250) : Hash32{}};
    case 2: return PushEventHash{small(250)};
    case 3: return SetContractSlot{APPLIED_REGISTRY, small(250), applied_registry_value(height)};
    case 4:
      if (pools) return SetPool{small(5), PoolState{small(3), small(3), rng() % 9, rng() % 9, rng() % 9, 30, rng() % 9}};
      [[fallthrough]];
    default: return SetBalance{small(250), rng() % 20 ? small(3) : NONCE_TOKEN, 7};
  }
}

// A run of blocks committed in place on one copy (as the block door does) against the
// all-or-nothing commit on another: the same roots, errors and ledger bytes block after
// block, while the ledger the run started from, sharing the copy's nodes, keeps its bytes.
// After a refusal the run starts again from a fresh copy, as the door drops its copy.
TEST(CommitInPlace, RunOnOneCopyMatchesTheCommitThatCopies) {
  using namespace ormek_state;
  OrmekState ref;
  std::mt19937_64 rng(31);
  auto small = [&](int n) { return fx::filled(uint8_t(rng() % n + 1)); };
  for (int i = 0; i < 600; ++i) ref.set_balance(small(250), small(3), u128(rng() % 5000 + 1));
  for (int i = 0; i < 600; ++i) ref.set_contract_slot(small(9), small(250), small(250));
  uint64_t height = 0;
  ASSERT_TRUE(commit_state_transition(ref, StateTransition{height, {SetMasterWallet{GENESIS_MASTER_WALLET}}}, height).ok());
  ++height;
  const OrmekState start = ref;
  const auto start_bytes = encode_state(start);
  OrmekState run = ref;
  int refused = 0;
  for (int round = 0; round < 200; ++round, ++height) {
    std::vector<StateMutation> ms;
    const int n = int(rng() % 12) + 1;
    for (int i = 0; i < n; ++i) {
      ms.push_back(random_mutation(rng, height, false));
    }
    const StateTransition t{height, std::move(ms)};
    auto a = commit_state_transition_with_master_schedule(ref, t, height, MASTER_WALLET_ROTATIONS);
    auto b = commit_state_transition_in_place(run, t, height, MASTER_WALLET_ROTATIONS);
    ASSERT_EQ(a.ok(), b.ok()) << round;
    if (!a.ok()) {
      EXPECT_EQ(a.error().message(), b.error().message()) << round;
      ++refused;
      run = ref;
      continue;
    }
    ASSERT_EQ(*a, *b) << round;
    ASSERT_EQ(encode_state(ref), encode_state(run)) << round;
  }
  EXPECT_GT(refused, 5);
  EXPECT_LT(refused, 150);
  EXPECT_EQ(encode_state(start), start_bytes);
}

}  // namespace

namespace {

using namespace ormek_state;

// The commit given its transition's leaves and event root computed ahead (as a run's
// pool tasks hand them over) against the commit that hashes everything itself: the same
// roots, refusals and ledger bytes over random overwrites, removals, inserts, events,
// registry writes, refused writes and long runs of balance writes, run on one copy block
// after block.
TEST(CommitAided, PrecomputedLeavesGiveTheSameLedger) {
  OrmekState ref;
  std::mt19937_64 rng(57);
  auto small = [&](int n) { return fx::filled(uint8_t(rng() % n + 1)); };
  for (int i = 0; i < 300; ++i) ref.set_balance(small(250), small(3), u128(rng() % 5000 + 1));
  for (int i = 0; i < 300; ++i) ref.set_contract_slot(small(9), small(250), small(250));
  uint64_t height = 0;
  ASSERT_TRUE(commit_state_transition(ref, StateTransition{height, {SetMasterWallet{GENESIS_MASTER_WALLET}}}, height).ok());
  ++height;
  OrmekState aided = ref;
  int refused = 0;
  for (int round = 0; round < 300; ++round, ++height) {
    std::vector<StateMutation> ms;
    const int n = int(rng() % 12) + 1;
    for (int i = 0; i < n; ++i) {
      // Every fifth round also a run of 64 to 150 balance writes (the batched path), keys
      // repeating and some writes of zero.
      if (i == 0 && round % 5 == 0)
        for (int k = int(rng() % 87) + 64; k > 0; --k)
          ms.push_back(SetBalance{small(60), small(2), rng() % 6 ? u128(rng() % 900 + 1) : 0});
      ms.push_back(random_mutation(rng, height, false));
    }
    const StateTransition t{height, std::move(ms)};
    const PrecomputedLeaves pre = precompute_leaves(t);
    ASSERT_TRUE(pre.shielded_untouched);
    auto a = commit_state_transition_with_master_schedule(ref, t, height, MASTER_WALLET_ROTATIONS);
    auto b = commit_state_transition_in_place(aided, t, height, MASTER_WALLET_ROTATIONS, &pre);
    ASSERT_EQ(a.ok(), b.ok()) << round;
    if (!a.ok()) {
      EXPECT_EQ(a.error().message(), b.error().message()) << round;
      ++refused;
      aided = ref;
      continue;
    }
    ASSERT_EQ(*a, *b) << round;
    ASSERT_EQ(encode_state(ref), encode_state(aided)) << round;
  }
  EXPECT_GT(refused, 5);
  EXPECT_LT(refused, 200);
}

// What the commit takes from precomputed digests, and when it does not.
TEST(CommitAided, EdgeCases) {
  const Hash32 w = fx::filled(3), tok = fx::filled(4), e1 = fx::filled(5), e2 = fx::filled(6), e3 = fx::filled(7);
  OrmekState base;
  ASSERT_TRUE(commit_state_transition(base, StateTransition{0, {SetMasterWallet{GENESIS_MASTER_WALLET}}}, 0).ok());
  const StateTransition t{1, {SetBalance{w, tok, 9}, PushEventHash{e2}, PushEventHash{e3}, SetBalance{w, tok, 0}}};
  const PrecomputedLeaves pre = precompute_leaves(t);
  ASSERT_EQ(pre.leaves.size(), 4u);
  EXPECT_EQ(pre.leaves[0], wallet_leaf(w, tok, 9));
  EXPECT_EQ(pre.leaves[1], Hash32{});
  EXPECT_EQ(pre.leaves[3], Hash32{});  // a write of zero adds no leaf
  EXPECT_EQ(pre.event_root, event_log_merkle_root(std::vector<Hash32>{e2, e3}));

  struct Case {
    const char* what;
    bool events_before;  // the ledger enters the commit with an event already listed
    bool wrong_size;     // digests of another transition's size
  } cases[] = {{"plain", false, false}, {"events listed before", true, false}, {"another size", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrmekState a = base, b = base;
    if (c.events_before) {
      a.restore_block_event_log(std::vector<Hash32>{e1});
      b.restore_block_event_log(std::vector<Hash32>{e1});
    }
    PrecomputedLeaves p = pre;
    if (c.wrong_size) {
      p.leaves.pop_back();
      p.event_root = fx::filled(9);  // would give a wrong root if it were taken
    }
    auto ra = commit_state_transition_in_place(a, t, 1, MASTER_WALLET_ROTATIONS);
    auto rb = commit_state_transition_in_place(b, t, 1, MASTER_WALLET_ROTATIONS, &p);
    ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(rb->event_log_root,
              event_log_merkle_root(c.events_before ? std::vector<Hash32>{e1, e2, e3} : std::vector<Hash32>{e2, e3}));
    EXPECT_EQ(encode_state(a), encode_state(b));
  }

  // Which mutations leave the shielded pool alone.
  const struct {
    StateMutation m;
    bool untouched;
  } kinds[] = {
      {SetBalance{w, tok, 1}, true},
      {SetPool{w, PoolState{}}, true},
      {PushEventHash{e1}, true},
      {SetContractSlot{w, tok, e1}, true},
      {SetMasterWallet{w}, true},
      {RotateMasterWallet{w}, true},
      {SwapDelta{}, true},
      {LpDelta{}, true},
      {LpBurnDelta{}, true},
      {RegisterShieldedAddress{w, e1, std::nullopt, std::nullopt}, false},
      {Shield{w, 1, e1, std::nullopt}, false},
      {ShieldedCoinbase{w, 1, e1, std::nullopt}, false},
      {ShieldedSpend{}, false},
      {Unshield{}, false},
  };
  for (const auto& k : kinds)
    EXPECT_EQ(precompute_leaves(StateTransition{1, {k.m}}).shielded_untouched, k.untouched) << k.m.index();
}

// The digests written into a caller's buffer are precompute_leaves' own, every slot
// written whatever the buffer held, for blocks with few events and with more than fit
// on the stack; a buffer of another size is left alone and gives a view the commit
// ignores.
TEST(CommitAided, LeavesIntoACallersBuffer) {
  std::mt19937_64 rng(91);
  const Hash32 w = fx::filled(3), tok = fx::filled(4);
  for (const int events : {0, 1, 31, 32, 33, 100}) {
    SCOPED_TRACE(events);
    std::vector<StateMutation> ms;
    std::vector<Hash32> listed;
    for (int i = 0; i < events; ++i) {
      Hash32 e{};
      for (auto& x : e) x = uint8_t(rng());
      listed.push_back(e);
      ms.push_back(PushEventHash{e});
      ms.push_back(SetBalance{w, tok, i % 3 ? u128(rng() % 1000 + 1) : 0});
    }
    ms.push_back(SetContractSlot{w, tok, fx::filled(9)});
    ms.push_back(Shield{w, 1, fx::filled(8), std::nullopt});
    const StateTransition t{1, ms};
    const PrecomputedLeaves want = precompute_leaves(t);
    std::vector<Hash32> buf(ms.size(), fx::filled(0xEE));
    const PrecomputedView got = precompute_leaves_into(t, buf);
    EXPECT_EQ(got.leaves.data(), buf.data());
    EXPECT_EQ(buf, want.leaves);
    EXPECT_EQ(got.event_root, want.event_root);
    EXPECT_EQ(got.event_root, event_log_merkle_root(listed));
    EXPECT_FALSE(got.shielded_untouched);

    std::vector<Hash32> short_buf(ms.size() - 1, fx::filled(0xEE));
    const PrecomputedView none = precompute_leaves_into(t, short_buf);
    EXPECT_TRUE(none.leaves.empty());
    EXPECT_EQ(none.event_root, want.event_root);
    EXPECT_EQ(short_buf, std::vector<Hash32>(ms.size() - 1, fx::filled(0xEE)));
  }
  // No mutations: whatever buffer is given, the view commits an empty event log.
  for (const size_t room : {0, 3}) {
    std::vector<Hash32> buf(room, fx::filled(0xEE));
    const PrecomputedView v = precompute_leaves_into(StateTransition{1, {}}, buf);
    OrmekState a, b;
    auto ra = commit_state_transition_in_place(a, StateTransition{1, {}}, 1, MASTER_WALLET_ROTATIONS);
    auto rb = commit_state_transition_in_place(b, StateTransition{1, {}}, 1, MASTER_WALLET_ROTATIONS, &v);
    ASSERT_TRUE(ra.ok() && rb.ok()) << room;
    EXPECT_EQ(*ra, *rb) << room;
  }
}

}  // namespace

namespace {

using namespace ormek_state;

// In-place commits under a CommitUndo, against the commits that copy: kept, the ledger is
// theirs; undone (by undo(), by the destructor, or as the outer of two nested undos whose
// inner one was kept), it is the start's, byte for byte, with the same roots, whatever
// the run did (inserts, overwrites and removals of balances and slots, long balance runs,
// registry writes, pools, events, refusals half way through a transition); an older copy
// that shares the start's nodes keeps its bytes throughout.
TEST(CommitUndo, KeepsTheRunOrPutsTheStartBack) {
  enum class End { Keep, Undo, Destructor, NestedKeptThenOuterUndone };
  struct Row {
    const char* name;
    End end;
    int rounds;
    uint64_t seed;
  };
  const Row rows[] = {{"kept", End::Keep, 120, 1},
                      {"undone", End::Undo, 120, 2},
                      {"dropped", End::Destructor, 120, 3},
                      {"nested", End::NestedKeptThenOuterUndone, 120, 4},
                      {"nothing written", End::Undo, 0, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 rng(row.seed);
    auto small = [&](int n) { return fx::filled(uint8_t(rng() % n + 1)); };
    OrmekState s;
    for (int i = 0; i < 700; ++i) s.set_balance(small(250), small(3), u128(rng() % 5000 + 1));
    for (int i = 0; i < 700; ++i) s.set_contract_slot(small(9), small(250), small(250));
    uint64_t height = 0;
    ASSERT_TRUE(commit_state_transition(s, StateTransition{height, {SetMasterWallet{GENESIS_MASTER_WALLET}}}, height).ok());
    ++height;
    const OrmekState older = s;  // shares every node with the start
    const auto start_bytes = encode_state(s);
    const StateRoots start_roots = s.roots();
    OrmekState ref = s;  // the commits that copy
    int refused = 0;
    {
      std::optional<CommitUndo> outer, inner;
      outer.emplace(s);
      if (row.end == End::NestedKeptThenOuterUndone) inner.emplace(s);
      for (int round = 0; round < row.rounds; ++round, ++height) {
        std::vector<StateMutation> ms;
        if (round % 10 == 3) {
          for (int i = 0; i < 80; ++i) ms.push_back(SetBalance{small(250), small(3), rng() % 5 ? u128(rng() % 900) : 0});
        }
        const int n = int(rng() % 12) + 1;
        for (int i = 0; i < n; ++i) {
          ms.push_back(random_mutation(rng, height, true));
        }
        const StateTransition t{height, std::move(ms)};
        auto a = commit_state_transition_with_master_schedule(ref, t, height, MASTER_WALLET_ROTATIONS);
        auto b = commit_state_transition_in_place(s, t, height, MASTER_WALLET_ROTATIONS);
        ASSERT_EQ(a.ok(), b.ok()) << round;
        if (!a.ok()) {
          // The in-place commit stopped half way; the copying one changed nothing. The
          // rest of the run goes on from the ledger the in-place one left.
          ++refused;
          ref = s;
          ref.block_events.clear();
          ref.events_acc = StateAccumulator{};
          s.block_events.clear();
          s.events_acc = StateAccumulator{};
          continue;
        }
        ASSERT_EQ(*a, *b) << round;
      }
      if (row.rounds) {
        EXPECT_GT(refused, 3);
        EXPECT_NE(encode_state(s), start_bytes);
      }
      switch (row.end) {
        case End::Keep: outer->keep(); break;
        case End::Undo: outer->undo(); break;
        case End::Destructor: break;
        case End::NestedKeptThenOuterUndone:
          inner->keep();
          inner.reset();
          outer->undo();
          break;
      }
    }
    if (row.end == End::Keep) {
      EXPECT_EQ(encode_state(s), encode_state(ref));
      EXPECT_EQ(s.roots(), ref.roots());
    } else {
      EXPECT_EQ(encode_state(s), start_bytes);
      EXPECT_EQ(s.roots(), start_roots);
      EXPECT_TRUE(s.wallets.valid() && s.contracts.valid());
    }
    EXPECT_EQ(encode_state(older), start_bytes);
    // Logging stopped with the undo: later writes stay.
    s.set_balance(fx::filled(0xEE), NATIVE, 5);
    EXPECT_EQ(s.balance_of(fx::filled(0xEE), NATIVE), 5u);
  }
}

}  // namespace
