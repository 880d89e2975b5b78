// The minted block's body: the reward split with its cuts, and the offered transactions
// through the applied registry (each lands once chain-wide, refusals never half-commit).
#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "ormek_apply/apply.hpp"
#include "ormek_pipeline/coinbase/body.hpp"
#include "ormek_pipeline/coinbase/body_testing.hpp"
#include "ormek_pipeline/mint/mint.hpp"
#include "pipeline_support.hpp"

namespace ormek_node {
namespace {

namespace pt = pipeline_testing;
using ormek_pipeline::coinbase::Candidate;
using ormek_pipeline::coinbase::filled;
using ormek_pipeline::coinbase::u128;
using ormek_state::SetBalance;
using vesk_core::Hash32;

constexpr Hash32 P = filled(0x01), M = filled(0x02), A = filled(0x03), B = filled(0x04);
constexpr Hash32 kToken = filled(0x7A);

std::vector<std::pair<Hash32, u128>> balances(const std::vector<ormek_state::StateMutation>& muts) {
  std::vector<std::pair<Hash32, u128>> out;
  for (const auto& m : muts) {
    auto* sb = std::get_if<SetBalance>(&m);
    EXPECT_NE(sb, nullptr);
    if (sb) out.emplace_back(sb->wallet, sb->amount);
  }
  return out;
}

TEST(CoinbaseSplit, RewardScheduleAndCutsTable) {
  EXPECT_EQ(ormek_pipeline::coinbase::scheduled_reward(2'099'999), u128(50'000'000'000ull));
  EXPECT_EQ(ormek_pipeline::coinbase::scheduled_reward(2'100'000), u128(25'000'000'000ull));
  EXPECT_EQ(ormek_pipeline::coinbase::scheduled_reward(64ull * 2'100'000), u128(0));

  ormek_state::OrmekState no_master;
  no_master.set_balance(P, ormek_state::NATIVE, 5);
  ormek_state::OrmekState with_master;
  with_master.master_wallet = M;
  struct Case {
    const char* name;
    const ormek_state::OrmekState* state;
    u128 reward;
    Hash32 producer;
    ormek_pipeline::coinbase::Shares shares;
    std::vector<std::pair<Hash32, u128>> want;
  };
  const Case cases[] = {
      {"no master: the producer takes all", &no_master, 1'000, P, {}, {{P, 1'005}}},
      {"9,130 / 550 / 120 / 200", &with_master, 10'000, P, {},
       {{P, 9'130}, {M, 550}, {ormek_pipeline::coinbase::COMMONS_WALLET, 120}, {ormek_pipeline::coinbase::WELFARE_TREASURY_WALLET, 200}}},
      {"the master mints: no master cut", &with_master, 10'000, M, {},
       {{M, 9'680}, {ormek_pipeline::coinbase::COMMONS_WALLET, 120}, {ormek_pipeline::coinbase::WELFARE_TREASURY_WALLET, 200}}},
      {"shares 2/2/6", &no_master, 10, P, {{A, 1}, {B, 1}, {P, 2}}, {{A, 2}, {B, 2}, {P, 11}}},
      {"a share worth nothing goes to the producer", &no_master, 10, P, {{A, 1}, {P, 100}}, {{P, 15}}},
      {"zero reward", &with_master, 0, P, {}, {}},
  };
  for (const auto& c : cases) {
    auto muts = ormek_pipeline::coinbase::split_coinbase_mutations(*c.state, 7, c.reward, c.producer, c.shares);
    EXPECT_EQ(balances(muts), c.want) << c.name;
  }
}

// A chain whose two senders hold a token and native coin for fees.
struct RegistryFixture : ::testing::Test {
  struct Sender {
    ormek_tx::Bytes32 seed{}, pk{};
    Hash32 wallet{};
  };
  Sender s[2];
  pt::TestChain chain;
  ormek_pipeline::block::ChainTip tip;

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      vesk_sqisign::ed25519::Seed seed{};
      for (size_t k = 0; k < seed.size(); ++k) seed[k] = uint8_t(0x60 + i * 13 + k);
      const auto kp = vesk_sqisign::ed25519::keypair_from_seed(seed);
      std::copy(seed.begin(), seed.end(), s[i].seed.begin());
      std::copy(kp.public_key.begin(), kp.public_key.end(), s[i].pk.begin());
      s[i].wallet = ormek_tx::wallet_id(vesk_core::ByteSpan(s[i].pk));
    }
    // The funds arrive with block 1 (the chain's genesis is fixed); the tip under test is
    // built from that state.
    tip = chain.tip;
    tip.state.set_balance(s[0].wallet, ormek_state::NATIVE, 1'000'000);
    tip.state.set_balance(s[0].wallet, kToken, 1'000);
    tip.state.set_balance(s[1].wallet, ormek_state::NATIVE, 1'000'000);
    (void)ormek_pipeline::coinbase::take_rejections();
  }
  Candidate send(int from, u128 amount) const {
    Candidate c;
    c.tx = ormek_tx::ed25519_sign_tx(ormek_tx::Send{s[from].wallet, s[1 - from].wallet, amount, kToken, 1},
                                     s[from].seed, s[from].pk);
    c.key = ormek_tx::OrmekTx::hash(c.tx.tx);
    return c;
  }
  // A transfer of the reserved nonce token, which the commit refuses.
  Candidate reserved_send() const {
    Candidate c;
    c.tx = ormek_tx::ed25519_sign_tx(ormek_tx::Send{s[0].wallet, s[1].wallet, 5, ormek_state::NONCE_TOKEN, 1},
                                     s[0].seed, s[0].pk);
    c.key = ormek_tx::OrmekTx::hash(c.tx.tx);
    return c;
  }
  // A shielded deposit of s[1] (a denomination lands through the trial copy).
  Candidate shield_deposit(u128 amount = *ormek_state::largest_denomination_at_most(1'000)) const {
    Candidate c;
    Hash32 cm{};  // a canonical commitment of the current note generation
    for (size_t i = 0; i < cm.size(); ++i) cm[i] = uint8_t(i % 8 == 7 ? 0x11 : 0x21 + i);
    const std::string envelope = R"({"v":1,"suite":"x25519-chacha20poly1305-blake3","eph_pk":")" +
                                 std::string(64, 'a') + R"(","ct":"00ff","vt":"3c"})";
    c.tx = ormek_tx::ed25519_sign_tx(ormek_tx::Shield{s[1].wallet, amount, cm, 1, envelope}, s[1].seed, s[1].pk);
    c.key = ormek_tx::OrmekTx::hash(c.tx.tx);
    return c;
  }
  ormek_pipeline::coinbase::BlockBody body(const ormek_pipeline::block::ChainTip& on, const std::vector<Candidate>& txs, std::string* err = nullptr,
                           std::optional<u128> reward = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto b = ormek_pipeline::coinbase::build_block_body_for_shares_with_schedule(on.state, on.next_height(), reward, txs,
                                                                 ormek_pipeline::coinbase::DEFAULT_PRODUCER_WALLET, {},
                                                                 ormek_state::MASTER_WALLET_ROTATIONS);
    const std::string out = ::testing::internal::GetCapturedStderr();
    if (err) *err = out;
    return b;
  }
  u128 token(const ormek_pipeline::block::ChainTip& on, int i) const { return on.state.balance_of(s[i].wallet, kToken); }
  // Mints `txs` on `on` with producer `p` and applies the block to `on`.
  void land(ormek_pipeline::block::ChainTip& on, int p, const std::vector<Candidate>& txs) {
    auto m = chain.mint(on, p, {}, txs);
    auto r = on.apply_with_schedule(m.block, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
};

TEST_F(RegistryFixture, TwoCopiesInOneBlockLandOnceSilently) {
  const Candidate t = send(0, 10);
  std::string err;
  auto b = body(tip, {t, t}, &err);
  ASSERT_EQ(b.txs.size(), 1u);
  EXPECT_EQ(err.find("tx dropped"), std::string::npos) << err;
  EXPECT_TRUE(ormek_pipeline::coinbase::take_rejections().empty());
  size_t slots = 0;
  for (const auto& m : b.mutations)
    if (auto* c = std::get_if<ormek_state::SetContractSlot>(&m); c && c->slot == t.key) ++slots;
  EXPECT_EQ(slots, 1u);
}

TEST_F(RegistryFixture, RefusedCandidateBetweenGoodOnesLeavesNoTrace) {
  // s1 holds only what good1 brings it.
  const Candidate good1 = send(0, 100), broke = send(1, 5'000), good2 = send(0, 200);
  std::string err;
  auto b = body(tip, {good1, broke, good2}, &err);
  ASSERT_EQ(b.txs.size(), 2u);
  EXPECT_EQ(b.txs[0].key, good1.key);
  EXPECT_EQ(b.txs[1].key, good2.key);
  EXPECT_NE(err.find("\u2717 tx dropped at h=1 (apply_tx: "), std::string::npos) << err;
  auto rej = ormek_pipeline::coinbase::take_rejections();
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0].tx_id, broke.key);
  EXPECT_TRUE(rej[0].reason.starts_with("apply_tx: ")) << rej[0].reason;
  // Committing the body on the tip gives exactly the two transfers and nothing of the third.
  ormek_state::OrmekState after = tip.state;
  ASSERT_TRUE(ormek_state::commit_state_transition_with_master_schedule(
                  after, {1, b.mutations}, 1, ormek_state::MASTER_WALLET_ROTATIONS)
                  .ok());
  EXPECT_EQ(after.balance_of(s[0].wallet, kToken), u128(700));
  EXPECT_EQ(after.balance_of(s[1].wallet, kToken), u128(300));
  EXPECT_FALSE(ormek_state::is_applied(after, broke.key));
  EXPECT_TRUE(ormek_state::is_applied(after, good1.key));
}

// One transaction offered to every producer: a peer lands it first, on a block that
// becomes the spine, or on one of two sibling blocks; later blocks skip it; a node that
// restarts from its log and is offered it again skips it too.
TEST_F(RegistryFixture, AppliedOnceAcrossPeersSiblingsAndRestart) {
  const Candidate t = send(0, 40);
  const ormek_pipeline::block::ChainTip base = tip;
  // Siblings: producers 1 and 2 both mint it on the same parent; the chain takes one.
  auto sib1 = chain.mint(base, 1, {}, {t});
  auto sib2 = chain.mint(base, 2, {}, {t});
  ASSERT_EQ(sib1.settled.size(), 1u);
  ASSERT_EQ(sib2.settled.size(), 1u);
  ormek_pipeline::block::ChainTip live = base;
  ASSERT_TRUE(live.apply_with_schedule(sib1.block, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate).ok());
  // The other sibling cannot land on top of it.
  ormek_pipeline::block::ChainTip copy = live;
  EXPECT_FALSE(copy.apply_with_schedule(sib2.block, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate).ok());
  EXPECT_EQ(copy.tip_hash, live.tip_hash);
  // The next producer, still holding it, skips it without a word.
  std::string err;
  auto next = body(live, {t, send(0, 41)}, &err);
  ASSERT_EQ(next.txs.size(), 1u);
  EXPECT_NE(next.txs[0].key, t.key);
  EXPECT_EQ(err.find("tx dropped"), std::string::npos) << err;
  EXPECT_TRUE(ormek_pipeline::coinbase::take_rejections().empty());
  ASSERT_NO_FATAL_FAILURE(land(live, 2, {t}));
  EXPECT_EQ(token(live, 0), u128(960));
  EXPECT_EQ(token(live, 1), u128(40));
  // Restart: the same blocks applied again from the base give the same ledger, and the
  // transaction offered once more stays out.
  ormek_pipeline::block::ChainTip replayed = base;
  ASSERT_TRUE(replayed.apply_with_schedule(sib1.block, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate).ok());
  auto again = body(replayed, {t});
  EXPECT_TRUE(again.txs.empty());
  EXPECT_EQ(token(replayed, 0), u128(960));
}

// Transfers commit once, in place, on the builder's ledger; whatever takes the trial copy
// (a refusal the commit words, a shielded deposit) leaves the whole-body commit to find
// the roots. Either way the ledger handed on is byte for byte one commit of the body on
// the tip's ledger, and its roots are the body's.
TEST_F(RegistryFixture, HandedOnLedgerIsOneCommitOfTheWholeBody) {
  tip.state.set_balance(s[0].wallet, ormek_state::NONCE_TOKEN, 1'000);
  auto reserved = [&] { return reserved_send(); };
  auto shield = [&](u128 amount) { return shield_deposit(amount); };
  const u128 denomination = *ormek_state::largest_denomination_at_most(1'000);
  const Candidate t1 = send(0, 100), t2 = send(0, 200), t3 = send(1, 50), broke = send(1, 5'000);
  struct Case {
    const char* name;
    std::vector<Candidate> txs;
    size_t included;
    const char* dropped;  // the refusal line's start, or none
  };
  const Case cases[] = {
      {"no transactions: the coinbase alone", {}, 0, nullptr},
      {"transfers only", {t1, t2, t3}, 3, nullptr},
      {"a copy and a refused transfer between good ones", {t1, t1, broke, t2}, 2, "(apply_tx: "},
      {"a reserved token refused by the commit", {t1, reserved(), t2}, 2, "(commit_state_transition: ReservedToken"},
      {"a deposit that is no denomination", {t1, shield(denomination + 1), t2}, 2,
       "(commit_state_transition: Shielded"},
      {"a shielded deposit between transfers", {t1, shield(denomination), t2}, 3, nullptr},
  };
  for (const auto& c : cases) {
    std::string err;
    auto b = body(tip, c.txs, &err);
    (void)ormek_pipeline::coinbase::take_rejections();
    EXPECT_EQ(b.txs.size(), c.included) << c.name << "\n" << err;
    const size_t at = err.find(c.dropped ? c.dropped : "tx dropped");
    EXPECT_EQ(at != std::string::npos, c.dropped != nullptr) << c.name << "\n" << err;
    ormek_state::OrmekState whole = tip.state;
    auto roots = ormek_state::commit_state_transition_with_master_schedule(
        whole, {tip.next_height(), b.mutations}, tip.next_height(), ormek_state::MASTER_WALLET_ROTATIONS);
    ASSERT_TRUE(roots.ok()) << c.name;
    ASSERT_TRUE(b.committed.has_value()) << c.name;
    EXPECT_EQ(b.committed->roots, *roots) << c.name;
    EXPECT_EQ(b.wallet_state_root, roots->wallet_state_root) << c.name;
    EXPECT_EQ(b.event_log_root, roots->event_log_root) << c.name;
    EXPECT_EQ(b.contract_state_root, roots->contract_state_root) << c.name;
    EXPECT_EQ(b.dex_state_root, roots->dex_state_root) << c.name;
    EXPECT_EQ(b.shielded_pool_root, whole.shielded_pool_root()) << c.name;
    EXPECT_EQ(ormek_state::encode_state(b.committed->state), ormek_state::encode_state(whole)) << c.name;
  }
}

// Each event's leaf in the body is that event's hash, in event order, whether the
// builder hashed it on this thread (a small block, a candidate that takes the trial
// copy: the first on a ledger that owes the pool its anchors, with no coinbase to settle
// them) or with a block's worth of others on the pool.
TEST_F(RegistryFixture, EventLeavesAreTheirEventsHashes) {
  for (const auto& w : s) tip.state.set_balance(w.wallet, kToken, 1'000'000);
  tip.state.set_balance(s[0].wallet, ormek_state::NONCE_TOKEN, 1'000);
  // A refusal of the commit; one that lands through the trial copy.
  const Candidate reserved = reserved_send(), shield = shield_deposit();
  auto many = [&](size_t n, bool trials_inside) {
    std::vector<Candidate> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(send(int(i % 2), 1 + i));
      if (trials_inside && i == n / 3) out.push_back(reserved);
      if (trials_inside && i == 2 * n / 3) out.push_back(shield);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> txs;
    size_t included;
    bool anchors_owed;
  };
  const Case cases[] = {
      {"a few transfers", many(3, false), 3, false},
      {"a few, a refusal and a deposit among them", many(3, true), 4, false},
      {"a few on a ledger owing its anchors", many(3, false), 3, true},
      {"enough for the pool", many(400, false), 400, false},
      {"enough for the pool, a refusal and a deposit among them", many(400, true), 401, false},
      {"enough for the pool on a ledger owing its anchors", many(400, true), 401, true},
  };
  for (const auto& c : cases) {
    ormek_pipeline::block::ChainTip on = tip;
    on.state.shielded.anchors_dirty = c.anchors_owed;
    std::string err;
    auto b = body(on, c.txs, &err, c.anchors_owed ? std::optional<u128>(0) : std::nullopt);
    (void)ormek_pipeline::coinbase::take_rejections();
    ASSERT_EQ(b.txs.size(), c.included) << c.name << "\n" << err;
    std::vector<Hash32> leaves;
    for (const auto& m : b.mutations)
      if (auto* e = std::get_if<ormek_state::PushEventHash>(&m)) leaves.push_back(e->hash);
    ASSERT_EQ(leaves.size(), b.events.size()) << c.name;
    ASSERT_GE(leaves.size(), 2 * (c.included - 1)) << c.name;
    for (size_t i = 0; i < leaves.size(); ++i)
      ASSERT_EQ(leaves[i], ormek_events::OrmekEvent::leaf_hash(b.events[i])) << c.name << " #" << i;
    // The ledger handed on holds the same event log as one commit of the body.
    ormek_state::OrmekState whole = on.state;
    auto roots = ormek_state::commit_state_transition_with_master_schedule(
        whole, {on.next_height(), b.mutations}, on.next_height(), ormek_state::MASTER_WALLET_ROTATIONS);
    ASSERT_TRUE(roots.ok()) << c.name;
    ASSERT_TRUE(b.committed.has_value()) << c.name;
    EXPECT_EQ(b.committed->roots, *roots) << c.name;
    EXPECT_EQ(ormek_state::encode_state(b.committed->state), ormek_state::encode_state(whole)) << c.name;
  }
}

// A large block is built with the pool beside the loop (registry tests ahead, the
// registry's slots and every leaf off the loop thread); its body, events, refusals and
// ledger are those of applying the candidates one by one, in order, each through the
// registry test, the transaction's apply and an all-or-nothing commit of the registry
// slot and the transaction's mutations. Transfers among few wallets depend on each
// other; the table mixes in what each rule refuses or skips. Run on a one-thread arena
// too, where no pool task starts before the loop ends and the loop does all of it.
TEST_F(RegistryFixture, LargeBlocksMatchTheCandidatesAppliedOneByOne) {
  // s[1] holds no token: what it sends it received earlier in the block.
  const u128 fee_reserve = 1'000'000;
  for (const auto& w : s) tip.state.set_balance(w.wallet, ormek_state::NATIVE, fee_reserve);
  tip.state.set_balance(s[0].wallet, kToken, 100'000);
  tip.state.set_balance(s[0].wallet, ormek_state::NONCE_TOKEN, 1'000);
  const uint64_t height = tip.next_height();
  // A transfer landed in the tip's ledger already, as an earlier block leaves it.
  const Candidate landed = send(0, 7);
  {
    ormek_state::OrmekState st = tip.state;
    ASSERT_TRUE(ormek_apply::commit_signed_tx(st, landed.tx, height - 1, landed.key).ok());
    st.block_events.clear();
    st.events_acc = ormek_state::StateAccumulator{};
    tip.state = st;
  }
  auto reserved = [&] { return reserved_send(); };
  auto shield = [&] { return shield_deposit(); };
  // n transfers, s[0] -> s[1] three times in four, then s[1] -> s[0] sending 16 more
  // than the three brought it: it lands or overdraws by what the ones before it left.
  auto transfers = [&](size_t n) {
    std::vector<Candidate> out;
    for (size_t i = 0; i < n; ++i) out.push_back(i % 4 == 3 ? send(1, 3 * i + 40) : send(0, i + 10));
    return out;
  };
  auto with = [](std::vector<Candidate> v, std::vector<std::pair<size_t, Candidate>> at) {
    for (auto& [i, c] : at) v.insert(v.begin() + long(std::min(i, v.size())), c);
    return v;
  };
  const std::vector<Candidate> base = transfers(400);
  struct Case {
    const char* name;
    std::vector<Candidate> txs;
    size_t skipped;          // left out without a word
    const char* refusal;     // the start of one refusal's reason, when one is sure
  };
  const Case cases[] = {
      {"dependent transfers and overdrafts", base, 0, "apply_tx: "},
      {"a key the tip's ledger holds, first and inside", with(base, {{0, landed}, {250, landed}}), 2, "apply_tx: "},
      {"copies in the block", with(base, {{300, base[4]}, {301, base[4]}, {399, base[397]}}), 3, "apply_tx: "},
      {"a refusal the commit words (the trial copy) between good ones", with(base, {{100, reserved()}}), 0,
       "commit: "},
      {"a shielded deposit (a trial copy that lands) and copies after it",
       with(base, {{50, shield()}, {200, base[8]}, {260, base[300]}}), 2, "apply_tx: "},
      {"only copies and landed keys after the first", with(std::vector<Candidate>(300, base[1]), {{7, landed}}), 300,
       nullptr},
  };
  // The one-by-one reference: the registry test, apply, and the commit of the slot and
  // the transaction's mutations, on a ledger that takes each candidate that lands.
  struct Reference {
    std::vector<ormek_state::StateMutation> mutations;
    std::vector<Hash32> event_leaves;
    std::vector<Hash32> included;
    std::vector<std::pair<Hash32, std::string>> refused;
  };
  auto reference = [&](const std::vector<Candidate>& txs) {
    Reference r;
    ormek_state::OrmekState st = tip.state;
    for (const auto& c : txs) {
      if (ormek_state::is_applied(st, c.key)) continue;
      auto applied = ormek_apply::apply_tx_at(st, c.tx, height);
      if (!applied.ok()) {
        r.refused.emplace_back(c.key, "apply_tx: " + applied.error().display());
        continue;
      }
      std::vector<ormek_state::StateMutation> muts{ormek_state::SetContractSlot{
          ormek_state::APPLIED_REGISTRY, c.key, ormek_state::applied_registry_value(height)}};
      for (auto& m : applied->mutations) muts.push_back(m);
      ormek_state::OrmekState trial = st;
      auto committed = ormek_state::commit_state_transition_with_master_schedule(
          trial, {height, muts}, height, ormek_state::MASTER_WALLET_ROTATIONS);
      if (!committed.ok()) {
        r.refused.emplace_back(c.key, "commit: " + committed.error().message());
        continue;
      }
      st = std::move(trial);
      for (auto& m : muts) r.mutations.push_back(std::move(m));
      for (const auto& e : applied->events) r.event_leaves.push_back(ormek_events::OrmekEvent::leaf_hash(e));
      r.included.push_back(c.key);
    }
    return r;
  };
  for (const int threads : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (threads ? ", one thread" : ", the pool"));
      ASSERT_GE(c.txs.size(), 256u);  // large enough for the pool
      const Reference want = reference(c.txs);
      // The table means what it says: these skips, and refusals (overdrafts) among landings.
      EXPECT_EQ(want.included.size() + want.refused.size() + c.skipped, c.txs.size());
      if (c.refusal) {
        EXPECT_TRUE(std::any_of(want.refused.begin(), want.refused.end(),
                                [&](const auto& r) { return r.second.starts_with(c.refusal); }));
        EXPECT_GT(want.included.size(), want.refused.size());
      }
      ormek_pipeline::coinbase::BlockBody b;
      std::string err;
      if (threads) {
        tbb::task_arena one(1);
        one.execute([&] { b = body(tip, c.txs, &err, u128(0)); });
      } else {
        b = body(tip, c.txs, &err, u128(0));
      }
      const auto rej = ormek_pipeline::coinbase::take_rejections();
      std::vector<Hash32> included;
      for (const auto& x : b.txs) included.push_back(x.key);
      EXPECT_EQ(included, want.included);
      ASSERT_EQ(rej.size(), want.refused.size()) << err;
      for (size_t i = 0; i < rej.size(); ++i) {
        EXPECT_EQ(rej[i].tx_id, want.refused[i].first) << i;
        EXPECT_EQ(rej[i].reason, want.refused[i].second) << i;
      }
      ASSERT_EQ(b.mutations.size(), want.mutations.size());
      for (size_t i = 0; i < b.mutations.size(); ++i)
        ASSERT_TRUE(static_cast<const ormek_state::StateMutation::variant&>(b.mutations[i]) ==
                    static_cast<const ormek_state::StateMutation::variant&>(want.mutations[i]))
            << "mutation " << i;
      std::vector<Hash32> leaves;
      for (const auto& e : b.events) leaves.push_back(ormek_events::OrmekEvent::leaf_hash(e));
      EXPECT_EQ(leaves, want.event_leaves);
      // The ledger handed on and the roots: one commit of that body on the tip's ledger.
      ormek_state::OrmekState whole = tip.state;
      auto roots = ormek_state::commit_state_transition_with_master_schedule(
          whole, {height, want.mutations}, height, ormek_state::MASTER_WALLET_ROTATIONS);
      ASSERT_TRUE(roots.ok());
      ASSERT_TRUE(b.committed.has_value());
      EXPECT_EQ(b.committed->roots, *roots);
      EXPECT_EQ(b.wallet_state_root, roots->wallet_state_root);
      EXPECT_EQ(b.event_log_root, roots->event_log_root);
      EXPECT_EQ(b.contract_state_root, roots->contract_state_root);
      EXPECT_EQ(ormek_state::encode_state(b.committed->state), ormek_state::encode_state(whole));
    }
  }
}

// The registry writer holding the contract map mid-write when the loop needs it (a
// trial copy): the loop waits for it, and the block is the one a one-thread build makes.
// The pauses fix that order: the writer, once holding the lock with slots queued, waits
// for the loop to reach its lock.
TEST_F(RegistryFixture, TheLoopWaitsForTheRegistryWriterItMeets) {
  tip.state.set_balance(s[0].wallet, kToken, 100'000);
  tip.state.set_balance(s[0].wallet, ormek_state::NONCE_TOKEN, 1'000);
  std::vector<Candidate> txs;
  for (size_t i = 0; i < 400; ++i) txs.push_back(i % 4 == 3 ? send(1, 3 * i + 40) : send(0, i + 10));
  txs.insert(txs.begin() + 300, reserved_send());

  auto build = [&](int threads) {
    ormek_pipeline::coinbase::BlockBody b;
    tbb::task_arena arena(threads);
    arena.execute([&] { b = body(tip, txs, nullptr, u128(0)); });
    return std::make_pair(std::move(b), ormek_pipeline::coinbase::take_rejections());
  };
  const auto [want, want_rej] = build(1);

  std::mutex m;
  std::condition_variable cv;
  bool writer_in = false, loop_waits = false, writer_paused = false, loop_paused = false;
  auto wait = [&](std::unique_lock<std::mutex>& l, bool& flag) {
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return flag; });
  };
  ormek_pipeline::coinbase::testing::set_registry_pauses({
      [&](size_t queued) {
        std::unique_lock l(m);
        if (writer_paused || queued == 0) return;
        writer_paused = true;
        writer_in = true;
        cv.notify_all();
        EXPECT_TRUE(wait(l, loop_waits)) << "the loop never came for the lock";
      },
      [&] {
        std::unique_lock l(m);
        if (loop_paused) return;
        loop_paused = true;
        EXPECT_TRUE(wait(l, writer_in)) << "the writer never held the lock";
        loop_waits = true;
        cv.notify_all();
      },
  });
  // The pauses hold the loop until the writer runs on a worker of its own: one must exist
  // even when this process may use a single processor (the pool sizes itself by them).
  const auto [got, got_rej] = [&] {
    const tbb::global_control workers(tbb::global_control::max_allowed_parallelism, 4);
    return build(4);
  }();
  ormek_pipeline::coinbase::testing::set_registry_pauses({});
  EXPECT_TRUE(writer_paused && loop_paused);

  ASSERT_EQ(got.txs.size(), want.txs.size());
  for (size_t i = 0; i < got.txs.size(); ++i) EXPECT_EQ(got.txs[i].key, want.txs[i].key) << i;
  ASSERT_EQ(got_rej.size(), want_rej.size());
  for (size_t i = 0; i < got_rej.size(); ++i) EXPECT_EQ(got_rej[i].reason, want_rej[i].reason) << i;
  EXPECT_TRUE(std::any_of(got_rej.begin(), got_rej.end(), [](const auto& r) { return r.reason.starts_with("commit: "); }));
  ASSERT_EQ(got.mutations.size(), want.mutations.size());
  for (size_t i = 0; i < got.mutations.size(); ++i)
    ASSERT_TRUE(static_cast<const ormek_state::StateMutation::variant&>(got.mutations[i]) ==
                static_cast<const ormek_state::StateMutation::variant&>(want.mutations[i]))
        << "mutation " << i;
  ASSERT_TRUE(got.committed && want.committed);
  EXPECT_EQ(got.committed->roots, want.committed->roots);
  EXPECT_EQ(ormek_state::encode_state(got.committed->state), ormek_state::encode_state(want.committed->state));
}

// The tick offers each candidate with the id it computed: the block is the one the mint
// makes computing the ids itself.
TEST_F(RegistryFixture, OfferedIdsMakeTheSameBlock) {
  std::vector<Candidate> plain = {send(0, 10), send(1, 3), send(0, 11)}, with_ids = plain;
  for (auto& c : with_ids) c.id = ormek_tx::OrmekTx::hash(c.tx.tx);
  const auto a = chain.mint(tip, 1, {}, plain), b = chain.mint(tip, 1, {}, with_ids);
  ASSERT_EQ(a.settled.size(), 3u);
  EXPECT_EQ(a.block.hash(), b.block.hash());
  EXPECT_EQ(a.block.header.txs_merkle_root, b.block.header.txs_merkle_root);
  ASSERT_EQ(b.settled.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b.settled[i].id, *with_ids[i].id);
}

// The producer's own apply takes the mint's ledger: the same tip as the full apply, the
// same refusal for a block that does not continue the tip, and the full apply whenever
// the handed-on roots are not the header's. The frontier's advance does the same, its
// window keeping only the header, and the next mint on it is the next mint on the full tip.
TEST_F(RegistryFixture, OwnApplyTakesTheMintsLedger) {
  const auto m = chain.mint(tip, 1, {}, {send(0, 10), send(1, 3), send(0, 11)});
  ASSERT_EQ(m.settled.size(), 3u);
  ASSERT_TRUE(m.committed.has_value());
  ASSERT_FALSE(m.block.transition.mutations.empty());
  ormek_pipeline::block::ChainTip full = tip;
  ASSERT_TRUE(full.apply_with_schedule(m.block, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate).ok());
  const auto next_on_full = chain.mint(full, 1, {}, {send(1, 4)});
  auto other = m.committed;
  other->roots.wallet_state_root[0] ^= 1;  // roots that are not the header's: not taken
  other->state.set_balance(s[0].wallet, kToken, 1);
  struct Case {
    const char* name;
    std::optional<ormek_pipeline::coinbase::Committed> committed;
  };
  const Case cases[] = {{"the mint's ledger", m.committed}, {"none", std::nullopt}, {"other roots", other}};
  using Apply = std::function<ormek_pipeline::chain::CheckResult(ormek_pipeline::block::ChainTip&, std::optional<ormek_pipeline::coinbase::Committed>)>;
  const std::pair<const char*, Apply> applies[] = {
      {"own apply",
       [&](ormek_pipeline::block::ChainTip& t, std::optional<ormek_pipeline::coinbase::Committed> c) {
         return ormek_pipeline::mint::apply_own_block(t, m.block, std::move(c), ormek_state::MASTER_WALLET_ROTATIONS, chain.gate);
       }},
      {"frontier advance", [&](ormek_pipeline::block::ChainTip& t, std::optional<ormek_pipeline::coinbase::Committed> c) {
         return ormek_pipeline::mint::advance_frontier(t, m.block, std::move(c), ormek_state::MASTER_WALLET_ROTATIONS, chain.gate);
       }}};
  for (const auto& [how, apply] : applies) {
    for (const auto& c : cases) {
      ormek_pipeline::block::ChainTip own = tip;
      auto r = apply(own, c.committed);
      ASSERT_TRUE(r.ok()) << how << ", " << c.name << ": " << r.error().to_string();
      EXPECT_EQ(own.tip_hash, full.tip_hash) << how << ", " << c.name;
      EXPECT_EQ(own.next_height(), full.next_height()) << how << ", " << c.name;
      EXPECT_EQ(ormek_state::encode_state(own.state), ormek_state::encode_state(full.state)) << how << ", " << c.name;
      ASSERT_FALSE(own.blocks.empty());
      EXPECT_EQ(own.blocks.back().header, m.block.header) << how << ", " << c.name;
      if (std::string_view(how) == "frontier advance") {
        EXPECT_TRUE(own.blocks.back().transition.mutations.empty()) << c.name;
        EXPECT_TRUE(own.blocks.back().events.empty()) << c.name;
        EXPECT_EQ(own.blocks.back().transition.at_height, m.block.transition.at_height) << c.name;
      } else {
        EXPECT_EQ(own.blocks.back(), m.block) << c.name;
      }
      const auto next = chain.mint(own, 1, {}, {send(1, 4)});
      EXPECT_EQ(next.block, next_on_full.block) << how << ", " << c.name;
    }
    // Not on this tip: refused with the door's words, the tip unchanged.
    ormek_pipeline::block::ChainTip ahead = full;
    auto again = apply(ahead, m.committed);
    auto door = ormek_pipeline::block::ChainTip(full).apply_with_schedule(m.block, ormek_state::MASTER_WALLET_ROTATIONS, chain.gate);
    ASSERT_FALSE(again.ok()) << how;
    ASSERT_FALSE(door.ok());
    EXPECT_EQ(again.error().to_string(), door.error().to_string()) << how;
    EXPECT_EQ(ahead.tip_hash, full.tip_hash) << how;
    EXPECT_EQ(ormek_state::encode_state(ahead.state), ormek_state::encode_state(full.state)) << how;
  }
}

}  // namespace
}  // namespace ormek_node
