#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fixtures.hpp"
#include "ormek_usds/usds.hpp"
#include "ormek_vm/talus_cover.hpp"

namespace ormek_apply {
namespace {

using namespace test;
namespace tx = ormek_tx;
const Hash32 ALICE = filled(0xA1), BOB = filled(0xB0), MASTER = filled(0xAA);
const Hash32 X = filled(0x11), Y = filled(0x22);

Hash32 pool_id(const Hash32& a, const Hash32& b, uint16_t fee) { return ormek_state::derive_pool_id(a, b, fee); }

// A ledger with a 1,000,000 / 2,000,000 X/Y pool at 30 bp owned by ALICE's shares.
OrmekState with_pool(bool master) {
  OrmekState s;
  if (master) s.master_wallet = MASTER;
  const Hash32 id = pool_id(X, Y, 30);
  ormek_state::PoolState p{X, Y, 1'000'000, 2'000'000, 1'414'213, 30, 0};
  s.set_pool(id, p);
  s.set_balance(ALICE, lp_token_id(id), 1'414'213);
  s.set_balance(ALICE, X, 50'000);
  s.set_balance(ALICE, NATIVE, 1'000);
  return s;
}

TEST(Apply, WorkedSwapAndProtocolFee) {
  const Hash32 id = pool_id(X, Y, 30);
  for (bool master : {false, true}) {
    OrmekState s = with_pool(master);
    auto r = apply_tx(s, envelope(tx::Swap{ALICE, id, X, 10'000, 0, 7}));
    ASSERT_TRUE(r.ok()) << outcome(r);
    put(s, r->mutations);
    const u128 protocol = master ? 19'743 * 30 / 10'000 : 0;  // 59
    EXPECT_EQ(s.balance_of(ALICE, Y), u128(19'743) - protocol);
    EXPECT_EQ(s.balance_of(MASTER, Y), protocol);
    EXPECT_EQ(s.balance_of(ALICE, X), u128(40'000));
    EXPECT_EQ(s.balance_of(ALICE, NATIVE), u128(993));
    EXPECT_EQ(s.pool(id)->reserve_a, u128(1'010'000));
    EXPECT_EQ(s.pool(id)->reserve_b, u128(1'980'257));
    EXPECT_EQ(s.pool(id)->accrued_fees, u128(30));
    ASSERT_EQ(r->events.size(), 1u);
    // The event's leaf hash is the last mutation.
    EXPECT_EQ(std::get<ormek_state::PushEventHash>(r->mutations.back()).hash,
              ormek_events::OrmekEvent::leaf_hash(r->events[0]));
  }
}

TEST(Apply, OverlayKeepsFeesAndShares) {
  // Into the native coin: the fee is still paid.
  OrmekState s;
  const Hash32 id = pool_id(X, NATIVE, 0);
  s.set_pool(id, ormek_state::PoolState{X, NATIVE, 1'000'000, 1'000'000, 1'000'000, 0, 0});
  s.set_balance(ALICE, X, 10'000);
  s.set_balance(ALICE, NATIVE, 100);
  auto r = apply_tx(s, envelope(tx::Swap{ALICE, id, X, 10'000, 0, 100}));
  ASSERT_TRUE(r.ok()) << outcome(r);
  put(s, r->mutations);
  EXPECT_EQ(s.balance_of(ALICE, NATIVE), u128(9'900));  // 0 + 9,900 out: the fee was debited first
  // The master wallet trading keeps its own share as well as the protocol fee.
  OrmekState m = with_pool(true);
  m.set_balance(MASTER, X, 10'000);
  m.set_balance(MASTER, NATIVE, 1);
  auto q = apply_tx(m, envelope(tx::Swap{MASTER, pool_id(X, Y, 30), X, 10'000, 0, 1}));
  ASSERT_TRUE(q.ok()) << outcome(q);
  put(m, q->mutations);
  EXPECT_EQ(m.balance_of(MASTER, Y), u128(19'743));
}

TEST(Apply, RefusalsAsTable) {
  const Hash32 id = pool_id(X, Y, 30);
  OrmekState s = with_pool(false);
  const u128 max = ~u128(0);
  const struct {
    tx::OrmekTx t;
    std::optional<uint64_t> height;
    std::string want;
  } rows[] = {
      {tx::Send{ALICE, BOB, 1, NATIVE, 0}, 0, "transparent sends are retired as of height 0"},
      {tx::Send{ALICE, BOB, max, NATIVE, 1}, std::nullopt, "integer overflow in tx arithmetic"},
      {tx::Send{ALICE, BOB, 1, Y, 0}, 5, "insufficient balance"},
      {tx::Swap{ALICE, filled(9), X, 1, 0, 0}, 5, "pool not found"},
      {tx::Swap{ALICE, id, filled(3), 1, 0, 0}, 5, "invalid swap token"},
      {tx::Swap{ALICE, id, Y, 1, 0, 0}, 5, "dex error: slippage exceeded: expected at least 0, got 0"},
      {tx::LpDeposit{ALICE, id, X, Y, 10, 20, 31, 0}, 5, "pool mismatch"},
      {tx::LpDeposit{ALICE, pool_id(X, X, 0), X, X, 10, 10, 0, 0}, 5, "pool mismatch"},
      {tx::LpDeposit{ALICE, filled(7), X, filled(8), 10, 10, 0, 0}, 5, "pool mismatch"},
      {tx::LpWithdraw{ALICE, id, 2'000'000, 0}, 5, "insufficient LP shares"},
      {tx::BankExecute{"b", ALICE, BOB, X, 1, BOB, 0}, 5, "signer != fee_payer"},
      {tx::WelfareClaim{BOB, 0}, 5, "not an attested citizen"},
      {tx::OraclePush{BOB, 1, 0}, 5, "oracle"},
      {tx::GaugePush{ALICE, filled(1), 1, 20240101, {}, 0}, 5, "oracle"},
      {tx::ContractCall{ALICE, filled(0x5D), {}, {'{'}, 0, 0}, 5, "contract refused: calldata is not a TalusCall: "},
      {tx::ContractCall{ALICE, filled(0x44), {}, {}, 0, 1'001}, 5, "insufficient balance"},
  };
  for (const auto& r : rows) {
    const auto before = s.roots();
    auto got = apply_tx_inner(s, envelope(r.t), r.height);
    ASSERT_FALSE(got.ok()) << tx::tx_kind_name(r.t.kind());
    const std::string text = got.error().display();
    EXPECT_NE(text.find(r.want), std::string::npos) << tx::tx_kind_name(r.t.kind()) << ": " << text;
    EXPECT_EQ(s.roots(), before);
  }
}

// The cover token moves only through the contract, which settles reflection before a
// balance changes: a fresh wallet handed TALUS by a ledger transfer would have its next
// Settle pay it reflection it never earned, out of the other holders' share.
TEST(Apply, TalusMovesOnlyThroughItsContract) {
  namespace talus = ormek_vm::contracts::talus_cover;
  const Hash32 T = talus::TALUS_TOKEN_ID, FRESH = filled(0xF5);
  OrmekState s = with_pool(true);
  s.set_balance(MASTER, NATIVE, 1'000'000);
  auto call = [&](const Hash32& from, const talus::TalusCall& c) {
    return tx::ContractCall{from, talus::TALUS_CONTRACT_ID, talus::TalusCall::selector(c), talus::TalusCall::encode(c),
                            0, 0};
  };
  uint64_t h = 1;
  ASSERT_TRUE(commit_signed_tx(s, envelope(call(MASTER, talus::call::Bootstrap{MASTER, 1'000'000'000})), h++).ok());
  // A transfer's reflection fee raises the index every holder is settled against.
  ASSERT_TRUE(commit_signed_tx(s, envelope(call(MASTER, talus::call::Transfer{BOB, 100'000'000})), h++).ok());
  ASSERT_GT(talus::reflect_pool(s), u128(0));
  const u128 pool = talus::reflect_pool(s), held = s.balance_of(MASTER, T);

  const tx::OrmekTx moves[] = {
      tx::Send{MASTER, FRESH, 300'000'000, T, 0},
      tx::BankExecute{"t", MASTER, FRESH, T, 300'000'000, MASTER, 0},
      tx::LpDeposit{MASTER, pool_id(T, NATIVE, 30), T, NATIVE, 1'000, 1'000, 30, 0},
  };
  for (const auto& m : moves) {
    auto r = commit_signed_tx(s, envelope(m), h++);
    EXPECT_FALSE(r.ok()) << tx::tx_kind_name(m.kind());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "contract refused: TALUS moves only through its contract's calls");
    }
  }
  ASSERT_TRUE(commit_signed_tx(s, envelope(call(FRESH, talus::call::Settle{})), h++).ok());
  EXPECT_EQ(s.balance_of(FRESH, T), u128(0));
  EXPECT_EQ(s.balance_of(MASTER, T), held);
  EXPECT_EQ(talus::reflect_pool(s), pool);
}

// A shielded send names its inputs at any count (a block or a submission may carry
// hundreds of thousands); the repeat test runs before the commit's verifier refuses a count
// no circuit takes, so it must not cost every pair (here 3.4e10 of them).
TEST(Apply, ShieldedSendWithAHugeInputListIsCheckedWithoutPairwiseWork) {
  OrmekState s = with_pool(false);
  constexpr uint64_t kInputs = uint64_t(1) << 18;
  auto numbered = [](uint64_t i) {
    Hash32 h{};
    std::memcpy(h.data(), &i, sizeof i);
    h[31] = 0x5A;
    return h;
  };
  tx::ShieldedSend send{filled(0x77), numbered(0), {}, {filled(2), filled(3)}, 100'000, {1, 2}, {}};
  for (uint64_t i = 1; i < kInputs; ++i) send.extra_nullifiers.push_back(numbered(i));
  const std::string repeat = "two inputs name the same nullifier";
  auto distinct = apply_tx_inner(s, envelope(send), 5);
  EXPECT_EQ(outcome(distinct).find(repeat), std::string::npos) << outcome(distinct);
  send.extra_nullifiers.back() = send.nullifier;  // the only pair: the first input and the last
  auto twice = apply_tx_inner(s, envelope(send), 5);
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().display().find(repeat), std::string::npos) << twice.error().display();
}

// Leaves left for the caller: the same mutations and events once filled in, the leaves
// (and only they) zero until then, the same refusals.
TEST(Apply, LeavesLeftUnhashedFillToTheHashedResult) {
  const Hash32 id = pool_id(X, Y, 30);
  OrmekState s = with_pool(true);
  s.set_balance(MASTER, X, 10'000);
  s.set_balance(MASTER, NATIVE, 1);
  const tx::OrmekTx rows[] = {
      tx::Send{ALICE, BOB, 7, X, 1},                  // two events
      tx::Send{ALICE, ALICE, 7, X, 1},                // to oneself: still two
      tx::Swap{ALICE, id, X, 10'000, 0, 100},
      tx::Swap{MASTER, id, X, 10'000, 0, 1},          // the master's own share too
      tx::LpWithdraw{ALICE, id, 1'000, 0},
      tx::Send{ALICE, BOB, 1, NATIVE, 0},             // refused: retired at any height
      tx::Swap{ALICE, filled(9), X, 1, 0, 0},         // refused: no pool
  };
  // One result's storage kept across the rows, refusals among them, as a block builder does.
  ApplyResult reused;
  reused.mutations.resize(9);
  for (const auto& t : rows) {
    const std::string name(tx::tx_kind_name(t.kind()));
    const auto want = apply_tx_at(s, envelope(t), 5);
    auto got = apply_tx_leaves_unhashed(s, envelope(t), 5);
    const auto into = apply_tx_leaves_unhashed_into(s, envelope(t), 5, reused);
    ASSERT_EQ(got.ok(), want.ok()) << name;
    ASSERT_EQ(into.ok(), want.ok()) << name;
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error()) << name;
      EXPECT_EQ(into.error(), want.error()) << name;
      continue;
    }
    EXPECT_EQ(reused.mutations, got->mutations) << name;
    EXPECT_EQ(reused.events, got->events) << name;
    ASSERT_FALSE(want->events.empty()) << name;
    ASSERT_EQ(got->mutations.size(), want->mutations.size()) << name;
    const size_t first = want->mutations.size() - want->events.size();
    for (size_t i = 0; i < got->mutations.size(); ++i)
      EXPECT_EQ(got->mutations[i], i < first ? want->mutations[i] : StateMutation{ormek_state::PushEventHash{}})
          << name << " #" << i;
    EXPECT_EQ(got->events, want->events) << name;
    hash_event_leaves(*got);
    EXPECT_EQ(got->mutations, want->mutations) << name;
  }
}

// The balances a transfer's apply reads; other kinds read more and give none.
TEST(Apply, BalanceReadsOfATransfer) {
  using PK = ormek_state::PairKey;
  struct Row {
    tx::OrmekTx t;
    std::vector<PK> want;
  };
  const Row rows[] = {
      {tx::Send{ALICE, BOB, 7, X, 1}, {{ALICE, NATIVE}, {ALICE, X}, {BOB, X}}},
      {tx::Send{ALICE, ALICE, 7, X, 1}, {{ALICE, NATIVE}, {ALICE, X}}},
      {tx::Send{ALICE, BOB, 7, NATIVE, 1}, {{ALICE, NATIVE}, {BOB, NATIVE}}},
      {tx::Send{ALICE, ALICE, 7, NATIVE, 1}, {{ALICE, NATIVE}}},
      {tx::Swap{ALICE, filled(9), X, 1, 0, 0}, {}},
      {tx::WelfareClaim{BOB, 0}, {}},
  };
  for (const auto& r : rows) {
    std::array<PK, 3> got;
    const size_t n = balance_reads(envelope(r.t), got);
    EXPECT_EQ(std::vector<PK>(got.begin(), got.begin() + long(n)), r.want) << tx::tx_kind_name(r.t.kind());
  }
  // The outcome follows those balances alone: another wallet's change leaves it as it was.
  OrmekState a;
  a.set_balance(ALICE, NATIVE, 10);
  a.set_balance(ALICE, X, 50);
  OrmekState b = a;
  b.set_balance(filled(0xC0), X, 99);
  b.set_balance(BOB, NATIVE, 4);
  const auto ra = apply_tx_at(a, envelope(tx::Send{ALICE, BOB, 7, X, 1}), 5);
  const auto rb = apply_tx_at(b, envelope(tx::Send{ALICE, BOB, 7, X, 1}), 5);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->mutations, rb->mutations);
}

TEST(Apply, SendAndWelfareEdges) {
  OrmekState s;
  s.set_balance(ALICE, NATIVE, 10);
  // A native send to oneself: one SetBalance (minus the fee), still both events.
  auto r = apply_tx(s, envelope(tx::Send{ALICE, ALICE, 5, NATIVE, 1}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->mutations.size(), 3u);
  EXPECT_EQ(std::get<ormek_state::SetBalance>(r->mutations[0]).amount, u128(9));
  // Welfare without a height, or at 0, is refused before anything is recorded.
  s.set_contract_slot(filled(0x0B), BOB, filled(1));
  EXPECT_EQ(apply_tx(s, envelope(tx::WelfareClaim{BOB, 0})).error(), TxApplyError::welfare_cooldown(1));
  EXPECT_EQ(apply_tx_at(s, envelope(tx::WelfareClaim{BOB, 0}), 0).error(), TxApplyError::welfare_cooldown(1));
  // A claim 199,999 blocks after the last is early; 200,000 after is on time.
  s.set_contract_slot(filled(0x77), BOB, ormek_bank::welfare::encode_claim_height(10));
  EXPECT_EQ(apply_tx_at(s, envelope(tx::WelfareClaim{BOB, 0}), 200'009).error(),
            TxApplyError::welfare_cooldown(200'010));
  EXPECT_EQ(apply_tx_at(s, envelope(tx::WelfareClaim{BOB, 0}), 200'010).error().kind,
            TxApplyError::Kind::Usds);  // no price: past the cooldown
}

TEST(Apply, ReplayLandsOnceAlsoAfterEncoding) {
  OrmekState s;
  s.set_balance(ALICE, X, 100);
  s.set_balance(ALICE, NATIVE, 100);
  const auto stx = envelope(tx::Send{ALICE, BOB, 10, X, 1});
  ASSERT_TRUE(commit_signed_tx(s, stx, 1).ok());
  const auto bytes = ormek_state::encode_state(s);
  auto again = commit_signed_tx(s, stx, 2);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().already_applied());
  EXPECT_EQ(ormek_state::encode_state(s), bytes);
  auto decoded = ormek_state::decode_state(bytes);
  ASSERT_TRUE(decoded.ok());
  OrmekState d = *decoded;
  EXPECT_TRUE(commit_signed_tx(d, stx, 3).error().already_applied());
  EXPECT_EQ(d.balance_of(BOB, X), u128(10));
  // The same transfer with another fee is another transaction.
  EXPECT_TRUE(commit_signed_tx(d, envelope(tx::Send{ALICE, BOB, 10, X, 2}), 3).ok());
  EXPECT_EQ(d.balance_of(BOB, X), u128(20));
}

// Exchange deltas built from the engine's results pass the commit's re-check.
TEST(Apply, DeltasFromEngineResultsPassTheCommit) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    OrmekState s;
    const u128 ra = 10'000 + rng() % 1'000'000, rb = 10'000 + rng() % 1'000'000;
    const Hash32 id = pool_id(X, Y, 30);
    s.set_balance(ALICE, X, 10'000'000);
    s.set_balance(ALICE, Y, 10'000'000);
    s.set_balance(ALICE, NATIVE, 1'000);
    auto first = ormek_dex::add_liquidity({}, ra, rb, 30);
    ASSERT_TRUE(first.ok());
    PoolState base{X, Y, 0, 0, 0, 0, 0};
    const PoolState p0 = *pool_state_from_dex(base, first->pool);
    ormek_state::StateTransition t{1, {ormek_state::LpDelta{ALICE, id, ra, rb, first->shares, 1, p0}}};
    const bool b_to_a = rng() & 1;
    auto sw = ormek_dex::swap(first->pool, b_to_a, 1 + rng() % 5'000, 0);
    if (!sw.ok()) continue;
    const PoolState p1 = *pool_state_from_dex(p0, sw->pool);
    t.mutations.push_back(ormek_state::SwapDelta{ALICE, id, b_to_a ? Y : X, 0, b_to_a ? X : Y, sw->out, 1, p1});
    std::get<ormek_state::SwapDelta>(t.mutations.back()).in_amt = b_to_a ? p1.reserve_b - p0.reserve_b
                                                                          : p1.reserve_a - p0.reserve_a;
    auto rm = ormek_dex::remove_liquidity(sw->pool, first->shares / 2);
    ASSERT_TRUE(rm.ok());
    const PoolState p2 = *pool_state_from_dex(p1, rm->pool);
    t.mutations.push_back(ormek_state::LpBurnDelta{ALICE, id, first->shares / 2, rm->out_a, rm->out_b, 1, p2});
    auto c = ormek_state::commit_state_transition(s, t, 1);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(*s.pool(id), p2);
    EXPECT_EQ(s.balance_of(ALICE, NATIVE), u128(997));
  }
}

}  // namespace
}  // namespace ormek_apply
