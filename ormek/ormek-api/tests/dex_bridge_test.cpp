// The exchange queue: the order of its checks, its refusal texts, the transactions it
// builds, equal operations under other nonces, the applied registry and its give-up line.
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_api/dex.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/roots.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::dex {
namespace {

using vesk_core::hex_encode;
using E = DexSubmitError;

Hash32 filled(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

struct Wallet {
  vesk_sqisign::ed25519::KeyPair key;
  std::string hex;
  explicit Wallet(uint8_t seed) : key(vesk_sqisign::ed25519::keypair_from_seed(filled(seed))), hex(hex_encode(key.public_key)) {}
  std::string sign(std::string_view text) const {
    return hex_encode(vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
};

struct Dex : ::testing::Test {
  pending::Clock::time_point now = pending::Clock::time_point{} + std::chrono::hours(10);
  std::FILE* err = std::tmpfile();
  DexBridge dex{[this] { return now; }, err};
  Wallet w{0x11};
  std::string pool = hex_encode(filled(0x50));
  Hash32 token = filled(0x60);
  ~Dex() override { std::fclose(err); }

  Submitted<Hash32> swap(uint64_t nonce, u128 amount = 100, std::string from = "", std::string dir = "AtoB",
                         std::optional<std::string> sig = std::nullopt, const ormek_state::OrmekState* ledger = nullptr) {
    if (from.empty()) from = w.hex;
    const std::string s = sig ? *sig : w.sign(swap_text(from, pool, dir, amount, 7, nonce));
    return dex.submit_swap(from, pool, dir, token, amount, 7, s, nonce, ledger);
  }
};

TEST(DexErrorText, EveryRefusalHasItsText) {
  const std::pair<E, std::string_view> cases[] = {
      {E::BadFrom, "from must be a 64-hex address"},
      {E::BadPool, "pool must be a 64-hex pool id"},
      {E::BadToken, "token must be a 64-hex token id"},
      {E::BadDir, "dir must be \"AtoB\" or \"BtoA\""},
      {E::ZeroAmount, "amount must be > 0"},
      {E::FeeTooHigh, "fee_bps must be <= 10000 (100%)"},
      {E::QueueFull, "the exchange queue is full \u2014 try again after the next block"},
      {E::BadSig, "sig must be 128 hex chars (64 bytes)"},
      {E::SigMismatch, "signature does not match the sending wallet"},
      {E(E::AlreadyApplied, 41), "already applied at height 41"},
      {E::StaleNonce, "req_nonce must be greater than the last accepted nonce for this wallet"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST_F(Dex, SwapQueuesTheTransaction) {
  auto id = swap(1);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ormek_tx::Swap s;
  s.from = w.key.public_key;
  s.pool = filled(0x50);
  s.in_token = token;
  s.in_amt = 100;
  s.min_out = 7;
  const ormek_tx::OrmekTx tx{s};
  EXPECT_EQ(*id, ormek_tx::OrmekTx::hash(tx));
  auto key = signed_requests::request_key(swap_text(w.hex, pool, "AtoB", 100, 7, 1));
  auto e = dex.queue().find(key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tx, tx);
  EXPECT_EQ(e->attempts, 0u);
  auto out = dex.snapshot_for_mint();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stx, send::to_signed(tx));
  EXPECT_EQ(out[0].key, key);
  EXPECT_EQ(dex.nonces().last(w.key.public_key), 1u);
}

// The first failing check wins; nothing before the nonce check stores a nonce.
TEST_F(Dex, SwapCheckOrder) {
  const std::string bad = std::string(128, '0');
  struct Case {
    const char* what;
    std::string from, pool, dir;
    u128 amount;
    std::string sig;
    E want;
  };
  const std::string good_sig = w.sign(swap_text(w.hex, pool, "AtoB", 100, 7, 5));
  const Case cases[] = {
      {"from before all", "zz", "zz", "x", 0, "", E::BadFrom},
      {"pool before dir", w.hex, "zz", "x", 0, "", E::BadPool},
      {"dir before amount", w.hex, pool, "atob", 0, "", E::BadDir},
      {"amount before sig", w.hex, pool, "AtoB", 0, "", E::ZeroAmount},
      {"sig form", w.hex, pool, "AtoB", 100, "0X" + good_sig, E::BadSig},
      {"sig mismatch", w.hex, pool, "AtoB", 100, bad, E::SigMismatch},
      {"address sent in other case", upper(w.hex), pool, "AtoB", 100, good_sig, E::SigMismatch},
  };
  for (const auto& c : cases) {
    auto r = dex.submit_swap(c.from, c.pool, c.dir, token, c.amount, 7, c.sig, 5);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  EXPECT_EQ(dex.nonces().last(w.key.public_key), std::nullopt);
  EXPECT_EQ(dex.pending_len(), 0u);
  // A bad signature with a stale nonce is refused for the signature; the nonce stays.
  ASSERT_TRUE(swap(5).ok());
  auto r = swap(3, 100, "", "AtoB", bad);
  EXPECT_EQ(r.error(), E::SigMismatch);
  EXPECT_EQ(dex.nonces().last(w.key.public_key), 5u);
  EXPECT_EQ(swap(5).error(), E::StaleNonce);  // the same request again
  EXPECT_EQ(swap(4).error(), E::StaleNonce);
  EXPECT_TRUE(swap(6).ok());
}

TEST_F(Dex, AddressFormsShareOneNonceSequence) {
  ASSERT_TRUE(swap(3, 100, "0x" + w.hex).ok());
  EXPECT_EQ(swap(3, 101, upper(w.hex)).error(), E::StaleNonce);
  EXPECT_TRUE(swap(4, 101, upper(w.hex)).ok());
  EXPECT_EQ(swap(9, 100, "0X" + w.hex).error(), E::BadFrom);
}

// Equal swaps under two nonces: two requests, two entries with one id; both land.
TEST_F(Dex, EqualSwapsBothLand) {
  auto a = swap(1), b = swap(2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(dex.pending_len(), 2u);
  auto out = dex.snapshot_for_mint();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].key, out[1].key);
  EXPECT_EQ(out[0].stx, out[1].stx);
  // The block carrying the first lands: the second is still offered.
  dex.confirm_applied(std::span(&out[0].key, 1));
  auto next = dex.snapshot_for_mint();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].key, out[1].key);
  dex.confirm_applied(std::span(&next[0].key, 1));
  EXPECT_EQ(dex.pending_len(), 0u);
  // The same operation again, new nonce: queued afresh.
  ASSERT_TRUE(swap(3).ok());
  EXPECT_EQ(dex.snapshot_for_mint().at(0).stx, out[0].stx);
}

// A request the API's ledger copy already holds is refused with its height, and its
// nonce is not used up.
TEST_F(Dex, AppliedRequestRefusedNonceUnused) {
  ormek_state::OrmekState ledger;
  const Hash32 key = signed_requests::request_key(swap_text(w.hex, pool, "AtoB", 100, 7, 4));
  ledger.set_contract_slot(ormek_state::APPLIED_REGISTRY, key, ormek_state::applied_registry_value(77));
  auto r = swap(4, 100, "", "AtoB", std::nullopt, &ledger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "already applied at height 77");
  EXPECT_EQ(dex.nonces().last(w.key.public_key), std::nullopt);
  EXPECT_EQ(dex.pending_len(), 0u);
  // The signature comes first: a forged request learns nothing of the registry.
  EXPECT_EQ(swap(4, 100, "", "AtoB", std::string(128, '0'), &ledger).error(), E::SigMismatch);
  // Nonce 4 is still free for another request.
  EXPECT_TRUE(swap(4, 101, "", "AtoB", std::nullopt, &ledger).ok());
}

// A full queue refuses before the signature is checked (a forged request costs nothing).
TEST_F(Dex, FullQueueBeforeSignature) {
  for (uint64_t n = 1; n <= pending::kMaxPerWallet; ++n) ASSERT_TRUE(swap(n, 100 + n).ok()) << n;
  EXPECT_EQ(swap(1000, 1, "", "AtoB", std::string(128, '0')).error(), E::QueueFull);
  EXPECT_EQ(swap(1000).error().message(), "the exchange queue is full \u2014 try again after the next block");
  EXPECT_EQ(dex.nonces().last(w.key.public_key), pending::kMaxPerWallet);
  Wallet other(0x22);
  const std::string t = swap_text(other.hex, pool, "AtoB", 1, 7, 1);
  EXPECT_TRUE(dex.submit_swap(other.hex, pool, "AtoB", token, 1, 7, other.sign(t), 1).ok());
}

TEST_F(Dex, DepositChecksAndPoolId) {
  const std::string a = hex_encode(filled(0x0A)), b = hex_encode(filled(0x0B));
  auto dep = [&](std::string ta, std::string tb, u128 x, u128 y, uint16_t fee, uint64_t n,
                 std::optional<std::string> from = std::nullopt) {
    const std::string f = from ? *from : w.hex;
    return dex.submit_lp_deposit(f, ta, tb, x, y, fee, w.sign(lp_deposit_text(f, ta, tb, x, y, fee, n)), n);
  };
  EXPECT_EQ(dep(a, b, 1, 1, 1, 1, "nope").error(), E::BadFrom);
  EXPECT_EQ(dep("x", "y", 0, 0, 60000, 1).error(), E::BadToken);
  EXPECT_EQ(dep(a, "y", 0, 0, 60000, 1).error(), E::BadToken);
  EXPECT_EQ(dep(a, b, 0, 1, 60000, 1).error(), E::ZeroAmount);
  EXPECT_EQ(dep(a, b, 1, 0, 60000, 1).error(), E::ZeroAmount);
  EXPECT_EQ(dep(a, b, 1, 1, 10001, 1).error(), E::FeeTooHigh);
  auto ab = dep(a, b, 5, 6, 10000, 1);  // 10000 itself is allowed
  ASSERT_TRUE(ab.ok()) << ab.error().message();
  auto ba = dep(b, a, 6, 5, 10000, 2);
  ASSERT_TRUE(ba.ok());
  EXPECT_EQ(ab->second, ba->second);
  EXPECT_EQ(ab->second, ormek_state::derive_pool_id(filled(0x0A), filled(0x0B), 10000));
  EXPECT_NE(ab->first, ba->first);
  auto e = dex.queue().find(signed_requests::request_key(lp_deposit_text(w.hex, b, a, 6, 5, 10000, 2)));
  ASSERT_TRUE(e);
  const auto* d = e->tx.as<ormek_tx::LpDeposit>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->token_a, filled(0x0B));  // in the order given
  EXPECT_EQ(d->amt_a, 6u);
  EXPECT_EQ(d->fee_bps, 10000);
  EXPECT_EQ(d->pool, ab->second);
  // Equal tokens are the ledger's business.
  EXPECT_TRUE(dep(a, a, 1, 1, 30, 3).ok());
}

TEST_F(Dex, WithdrawChecks) {
  auto wd = [&](std::string from, std::string p, u128 shares, uint64_t n) {
    return dex.submit_lp_withdraw(from, p, shares, w.sign(lp_withdraw_text(from, p, shares, n)), n);
  };
  EXPECT_EQ(wd("", "", 0, 1).error(), E::BadFrom);
  EXPECT_EQ(wd(w.hex, "0x" + pool.substr(1), 0, 1).error(), E::BadPool);
  EXPECT_EQ(wd(w.hex, pool, 0, 1).error(), E::ZeroAmount);
  auto id = wd(w.hex, "0x" + pool, 250, 12);
  ASSERT_TRUE(id.ok());
  ormek_tx::LpWithdraw x;
  x.from = w.key.public_key;
  x.pool = filled(0x50);
  x.shares = 250;
  EXPECT_EQ(*id, ormek_tx::OrmekTx::hash(ormek_tx::OrmekTx{x}));
}

TEST_F(Dex, GiveUpLine) {
  auto id = swap(1);
  ASSERT_TRUE(id.ok());
  now += std::chrono::milliseconds(2400000);
  EXPECT_TRUE(dex.snapshot_for_mint().empty());
  EXPECT_EQ(read_all(err), "\u2717 dex action gave up after 0 attempts / 2400.0s (still not landed) hash=" +
                               hex_encode(*id) + "\n");
}

}  // namespace
}  // namespace ormek_api::dex
