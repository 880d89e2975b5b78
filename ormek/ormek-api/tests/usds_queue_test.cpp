// The stablecoin queue: the order of its checks, signature forms, nonces, the applied
// registry, the queue bounds, keys per request, the hand-over's give-up limits and
// confirmation by key.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/envelope.hpp"
#include "ormek_api/market_views.hpp"
#include "ormek_api/signed_requests.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::usds {
namespace {

using vesk_core::hex_encode;
namespace ed = vesk_sqisign::ed25519;
using Kind = UsdsSubmitError::Kind;

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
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

struct UsdsQueue : ::testing::Test {
  std::FILE* err = std::tmpfile();
  pending::Clock::time_point now = pending::Clock::time_point(std::chrono::hours(1));
  UsdsBridge q{[this] { return now; }, err};
  ed::KeyPair key = ed::keypair_from_seed(filled(0x21));
  std::string wallet = hex_encode(key.public_key);
  std::string other = hex_encode(ed::keypair_from_seed(filled(0x22)).public_key);
  ~UsdsQueue() override { std::fclose(err); }

  std::string sign(std::string_view text) const {
    return hex_encode(ed::sign(key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  auto mint(u128 amount, uint64_t nonce, std::string_view from_text = {}, const ormek_state::OrmekState* applied = nullptr) {
    std::string from = from_text.empty() ? wallet : std::string(from_text);
    return q.submit_mint(from, amount, sign(mint_message(from, amount, nonce)), nonce, applied);
  }
  std::string text_of(const vesk_core::Result<Hash32, UsdsSubmitError>& r) const {
    return r.ok() ? "ok" : r.error().message();
  }
};

TEST_F(UsdsQueue, RefusalTextsAndCodes) {
  struct Case {
    UsdsSubmitError e;
    const char* text;
  } cases[] = {
      {UsdsSubmitError::of(Kind::BadFrom), "from must be a 64-hex address"},
      {UsdsSubmitError::of(Kind::BadTo), "to must be a 64-hex address"},
      {UsdsSubmitError::of(Kind::ZeroAmount), "amount must be > 0"},
      {UsdsSubmitError::of(Kind::BadSig), "sig must be 128 hex chars (64 bytes)"},
      {UsdsSubmitError::of(Kind::SigMismatch), "signature does not match the sending wallet"},
      {UsdsSubmitError::of(Kind::StaleNonce), "req_nonce must be greater than the last accepted nonce for this wallet"},
      {UsdsSubmitError::of(Kind::QueueFull), "the usds queue is full \u2014 try again after the next block"},
      {UsdsSubmitError::of(Kind::AlreadyApplied, 42), "already applied at height 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
  EXPECT_EQ(int(Kind::BadFrom), 0);
  EXPECT_EQ(int(Kind::StaleNonce), 5);
}

TEST_F(UsdsQueue, CanonicalTexts) {
  EXPECT_EQ(mint_message("0xAb", 100, 7), "ormek-rpc/v1|usds_mint|0xAb|100|nonce=7");
  EXPECT_EQ(redeem_message("w", 0, 1), "ormek-rpc/v1|usds_redeem|w|0|nonce=1");
  EXPECT_EQ(transfer_message("a", "B", ~u128(0), 18446744073709551615ULL),
            "ormek-rpc/v1|usds_transfer|a|B|340282366920938463463374607431768211455|nonce=18446744073709551615");
}

TEST_F(UsdsQueue, ChecksComeInTheirOrder) {
  const std::string bad_sig(128, '0');
  // Forms before amounts before the signature; the nonce last.
  EXPECT_EQ(text_of(q.submit_transfer("xyz", "abc", 0, bad_sig, 0)), "from must be a 64-hex address");
  EXPECT_EQ(text_of(q.submit_transfer(wallet, wallet.substr(1), 0, bad_sig, 0)), "to must be a 64-hex address");
  EXPECT_EQ(text_of(q.submit_mint(wallet, 0, bad_sig, 0)), "amount must be > 0");
  EXPECT_EQ(text_of(q.submit_mint(wallet, 5, "zz", 0)), "sig must be 128 hex chars (64 bytes)");
  EXPECT_EQ(text_of(q.submit_mint(wallet, 5, bad_sig, 0)), "signature does not match the sending wallet");
  EXPECT_EQ(text_of(mint(5, 0)), "req_nonce must be greater than the last accepted nonce for this wallet");
  EXPECT_EQ(q.pending_len(), 0u);
  EXPECT_FALSE(q.nonces().last(*hex32(wallet)).has_value());
}

TEST_F(UsdsQueue, SignatureForms) {
  const std::string text = mint_message(wallet, 9, 1);
  const std::string sig = sign(text);
  struct Case {
    std::string sig;
    const char* want;
  } cases[] = {
      {"0x" + sig, "ok"},
      {"0X" + sig, "sig must be 128 hex chars (64 bytes)"},
      {sig.substr(0, 127), "sig must be 128 hex chars (64 bytes)"},
      {sig.substr(0, 126), "sig must be 128 hex chars (64 bytes)"},
      {"", "sig must be 128 hex chars (64 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(q.submit_mint(wallet, 9, c.sig, 1)), c.want) << c.sig;
  // Upper-case digits are hex too (a fresh nonce: 1 was taken above).
  EXPECT_EQ(text_of(q.submit_mint(wallet, 9, upper(sign(mint_message(wallet, 9, 2))), 2)), "ok");
}

TEST_F(UsdsQueue, AddressesEnterTheTextAsSent) {
  // Signed over the text as sent: "0x" and upper case are accepted when signed so.
  EXPECT_EQ(text_of(mint(10, 1, "0x" + wallet)), "ok");
  EXPECT_EQ(text_of(mint(10, 2, upper(wallet))), "ok");
  // Signed over the bare lower-case form but sent in upper case.
  const std::string sent = upper(wallet);
  EXPECT_EQ(text_of(q.submit_mint(sent, 10, sign(mint_message(wallet, 10, 3)), 3)),
            "signature does not match the sending wallet");
  // All forms share one nonce sequence.
  EXPECT_EQ(q.nonces().last(*hex32(wallet)), 2u);
}

TEST_F(UsdsQueue, AKeyOffTheCurveIsAMismatch) {
  // y = 2 does not decode to a point of the curve; the form is fine.
  Hash32 off{};
  off[0] = 2;
  ASSERT_FALSE(hex32(hex_encode(off)) == std::nullopt);
  EXPECT_EQ(text_of(q.submit_mint(hex_encode(off), 1, std::string(128, '1'), 1)),
            "signature does not match the sending wallet");
}

TEST_F(UsdsQueue, Nonces) {
  const std::string bad_sig(128, 'a');
  // A bad signature does not use the nonce up.
  EXPECT_EQ(text_of(q.submit_mint(wallet, 1, bad_sig, 7)), "signature does not match the sending wallet");
  EXPECT_EQ(text_of(mint(1, 7)), "ok");
  EXPECT_EQ(text_of(mint(2, 7)), "req_nonce must be greater than the last accepted nonce for this wallet");
  EXPECT_EQ(text_of(mint(2, 5)), "req_nonce must be greater than the last accepted nonce for this wallet");
  // A wrong signature with a stale nonce: the signature's text.
  EXPECT_EQ(text_of(q.submit_mint(wallet, 1, bad_sig, 5)), "signature does not match the sending wallet");
  EXPECT_EQ(text_of(mint(2, 8)), "ok");
  EXPECT_EQ(text_of(mint(2, 1000)), "ok");
  // A new queue (a restart) takes nonce 1 again.
  UsdsBridge fresh([this] { return now; }, err);
  EXPECT_TRUE(fresh.submit_mint(wallet, 1, sign(mint_message(wallet, 1, 1)), 1).ok());
}

TEST_F(UsdsQueue, AnAppliedRequestIsRefusedWithoutTakingItsNonce) {
  const std::string text = mint_message(wallet, 50, 3);
  ormek_state::OrmekState ledger;
  ledger.set_contract_slot(ormek_state::APPLIED_REGISTRY, signed_requests::request_key(text),
                           ormek_state::applied_registry_value(812));
  EXPECT_EQ(text_of(mint(50, 3, {}, &ledger)), "already applied at height 812");
  EXPECT_FALSE(q.nonces().last(*hex32(wallet)).has_value());
  EXPECT_EQ(q.pending_len(), 0u);
  // Another request of the same wallet and amount (another nonce) is another key.
  EXPECT_EQ(text_of(mint(50, 4, {}, &ledger)), "ok");
}

TEST_F(UsdsQueue, EqualOperationsWithOtherNoncesAreTwoEntries) {
  auto a = mint(100, 1);
  auto b = mint(100, 2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);  // the same transaction
  EXPECT_EQ(q.pending_len(), 2u);
  const Hash32 ka = signed_requests::request_key(mint_message(wallet, 100, 1));
  const Hash32 kb = signed_requests::request_key(mint_message(wallet, 100, 2));
  auto handed = q.snapshot_for_mint();
  ASSERT_EQ(handed.size(), 2u);
  for (const auto& h : handed) {
    EXPECT_EQ(h.id, *a);
    EXPECT_TRUE(h.key == ka || h.key == kb);
    EXPECT_EQ(h.stx.from_pubkey, key.public_key);
    EXPECT_EQ(h.stx.tx, ormek_tx::OrmekTx(ormek_tx::UsdsMint{key.public_key, 100, 0}));
  }
  // Nothing, or keys that match nothing, change nothing.
  q.confirm_applied({});
  const Hash32 stray = filled(9);
  q.confirm_applied(std::span(&stray, 1));
  EXPECT_EQ(q.pending_len(), 2u);
  q.confirm_applied(std::span(&ka, 1));
  EXPECT_EQ(q.pending_len(), 1u);
  EXPECT_FALSE(q.queue().contains(ka));
  EXPECT_TRUE(q.queue().contains(kb));
  q.confirm_applied(std::span(&kb, 1));
  EXPECT_EQ(q.pending_len(), 0u);
}

TEST_F(UsdsQueue, TransactionsAsBuilt) {
  const std::string to = "0x" + upper(other);
  auto t = q.submit_transfer(wallet, to, 77, sign(transfer_message(wallet, to, 77, 1)), 1);
  auto r = q.submit_redeem(wallet, 66, sign(redeem_message(wallet, 66, 2)), 2);
  ASSERT_TRUE(t.ok() && r.ok());
  const ormek_tx::OrmekTx send = ormek_tx::Send{key.public_key, *hex32(other), 77, USDS_TOKEN_ID, 0};
  const ormek_tx::OrmekTx redeem = ormek_tx::UsdsRedeem{key.public_key, 66, 0};
  EXPECT_EQ(*t, ormek_tx::OrmekTx::hash(send));
  EXPECT_EQ(*r, ormek_tx::OrmekTx::hash(redeem));
  EXPECT_EQ(q.queue().find(signed_requests::request_key(transfer_message(wallet, to, 77, 1)))->tx, send);
}

TEST_F(UsdsQueue, HandOverLeavesAppliedKeysAndSkipsTheFrontiers) {
  ASSERT_TRUE(mint(1, 1).ok());
  ASSERT_TRUE(mint(2, 2).ok());
  const Hash32 k1 = signed_requests::request_key(mint_message(wallet, 1, 1));
  const Hash32 k2 = signed_requests::request_key(mint_message(wallet, 2, 2));
  ormek_state::OrmekState applied, frontier;
  applied.set_contract_slot(ormek_state::APPLIED_REGISTRY, k1, ormek_state::applied_registry_value(5));
  frontier.set_contract_slot(ormek_state::APPLIED_REGISTRY, k2, ormek_state::applied_registry_value(6));
  EXPECT_TRUE(q.snapshot_for_mint(frontier, applied).empty());
  EXPECT_EQ(q.pending_len(), 1u);  // k1 left; k2 waits for its block to settle
  EXPECT_TRUE(q.queue().contains(k2));
}

TEST_F(UsdsQueue, GivesUpAtTheAgeLimit) {
  ASSERT_TRUE(mint(1, 1).ok());
  const Hash32 id = ormek_tx::OrmekTx::hash(ormek_tx::UsdsMint{key.public_key, 1, 0});
  now += std::chrono::milliseconds(2'399'900);
  EXPECT_EQ(q.snapshot_for_mint().size(), 1u);
  EXPECT_EQ(read_all(err), "");
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(q.pending_len(), 1u);  // still counted until the hand-over runs
  EXPECT_TRUE(q.snapshot_for_mint().empty());
  EXPECT_EQ(q.pending_len(), 0u);
  EXPECT_EQ(read_all(err), "\u2717 usds action gave up after 1 attempts / 2400.0s (still not landed) hash=" +
                               hex_lower(id) + "\n");
}

TEST_F(UsdsQueue, GivesUpAfterItsLastHandOut) {
  ASSERT_TRUE(mint(1, 1).ok());
  for (uint32_t i = 0; i < pending::kMaxAttempts - 1; ++i) ASSERT_EQ(q.snapshot_for_mint().size(), 1u);
  EXPECT_EQ(q.queue().find(signed_requests::request_key(mint_message(wallet, 1, 1)))->attempts, 29'999u);
  EXPECT_EQ(q.snapshot_for_mint().size(), 1u);  // the 30,000th
  EXPECT_EQ(read_all(err), "");
  EXPECT_TRUE(q.snapshot_for_mint().empty());
  const std::string line = read_all(err);
  EXPECT_EQ(line.rfind("\u2717 usds action gave up after 30000 attempts / 0.0s (still not landed) hash=", 0), 0u)
      << line;
}

TEST_F(UsdsQueue, AFullQueueRefusesBeforeTheSignature) {
  for (uint64_t n = 1; n <= pending::kMaxPerWallet; ++n) ASSERT_TRUE(mint(1, n).ok()) << n;
  EXPECT_EQ(text_of(q.submit_mint(wallet, 1, "not a signature", 999)),
            "the usds queue is full \u2014 try again after the next block");
  EXPECT_EQ(q.nonces().last(*hex32(wallet)), pending::kMaxPerWallet);
  // Another wallet still has room.
  ed::KeyPair k2 = ed::keypair_from_seed(filled(0x22));
  const std::string text = mint_message(other, 1, 1);
  const std::string sig =
      hex_encode(ed::sign(k2, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(q.submit_mint(other, 1, sig, 1).ok());
}


TEST_F(UsdsQueue, OneNonceOfManyRacingRequestsPasses) {
  const std::string sig = sign(mint_message(wallet, 5, 9));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ok += q.submit_mint(wallet, 5, sig, 9).ok() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(q.pending_len(), 1u);
}

// The road of a mint: quoted, queued, handed over, applied under its key; the credit is the
// quote's figure, the entry leaves, and the same request sent after a restart is refused.
TEST_F(UsdsQueue, AMintLandsOnceAndCreditsItsQuote) {
  ormek_state::OrmekState ledger;
  ledger.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_SLOT,
                           ormek_oracle::u128_slot(100'000'000));
  ledger.set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_HEIGHT_SLOT, ormek_oracle::u64_slot(7));
  ledger.set_balance(key.public_key, ormek_state::NATIVE, 50'000'000'000ULL);
  const uint64_t h = 20;
  market_views::UsdsQuoteQuery quote{u128(10'000'000'000ULL), std::nullopt, wallet};
  EXPECT_NE(market_views::quote_text(&ledger, quote, h).find(R"("usds_to_wallet":"94952381")"), std::string::npos);

  ASSERT_TRUE(mint(10'000'000'000ULL, 1, {}, &ledger).ok());
  ASSERT_TRUE(mint(10'000'000'000ULL, 2, {}, &ledger).ok());  // an equal mint, its own request
  auto handed = q.snapshot_for_mint(ledger, ledger);
  ASSERT_EQ(handed.size(), 2u);
  for (const auto& e : handed) ASSERT_TRUE(ormek_apply::commit_signed_tx(ledger, e.stx, h, e.key).ok());
  EXPECT_EQ(ledger.balance_of(key.public_key, USDS_TOKEN_ID), u128(2 * 94'952'381));
  // Both keys are in the registry: the next hand-over retires both entries.
  EXPECT_TRUE(q.snapshot_for_mint(ledger, ledger).empty());
  EXPECT_EQ(q.pending_len(), 0u);
  // A restart (a new queue, nonces forgotten): the first request again is refused.
  UsdsBridge restarted([this] { return now; }, err);
  const std::string text = mint_message(wallet, 10'000'000'000ULL, 1);
  EXPECT_EQ(text_of(restarted.submit_mint(wallet, 10'000'000'000ULL, sign(text), 1, &ledger)),
            "already applied at height 20");
  EXPECT_EQ(restarted.pending_len(), 0u);
}

}  // namespace
}  // namespace ormek_api::usds
