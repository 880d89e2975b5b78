// The nation queue: canonical texts, refusal codes, the shared watermark, the bounds, the
// give-up on a fake clock, and requests that already landed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/envelope.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::nation {
namespace {

namespace ed = vesk_sqisign::ed25519;
namespace talus = ormek_vm::contracts::talus_cover;

// A test wallet. Its address is the Ed25519 public key itself, so a signature can be checked
// against the address alone.
struct Key {
  ed::KeyPair kp;
  Hash32 wallet{};
  std::string hex;
  // Signs the raw bytes of the text and returns 128 hex digits without a 0x prefix.
  std::string sign(std::string_view msg) const {
    const auto s = ed::sign(kp, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    return vesk_core::hex_encode(s);
  }
};

// The seed is the byte b repeated, so equal arguments give the same key pair in every run, and
// different ones stand for different wallets.
Key key(uint8_t b) {
  ed::Seed seed{};
  seed.fill(b);
  Key k;
  k.kp = ed::keypair_from_seed(seed);
  k.wallet = k.kp.public_key;
  k.hex = vesk_core::hex_encode(k.wallet);
  return k;
}

// Sixty-four copies of one character, the length of a 32-byte value in hex.
std::string h64(char c) { return std::string(64, c); }

TEST(NationTexts, CanonicalMessagesAreTheFieldsAsSent) {
  // The prefix and the upper-case digits must come through unchanged: the signature covers this
  // text, so a builder that normalised a field would no longer match what the client signed.
  const std::string w = "0x" + h64('A');
  struct Case {
    std::string got, want;
  };
  talus::call::Stake stake{5};
  const Case cases[] = {
      {claim_message(w, 3, 1), "ormek-rpc/v1|welfare_claim|0x" + h64('A') + "|3|nonce=1"},
      {attest_message("a", "b", "c", 0, 9), "ormek-rpc/v1|citizen_attest|a|b|c|0|nonce=9"},
      {gauge_push_message("a", "bio.ppm", -1500000, 20260102, "d", 7, 2),
       "ormek-rpc/v1|gauge_push|a|bio.ppm|-1500000|20260102|d|7|nonce=2"},
      {oracle_push_message("a", 100000000, 0, 18446744073709551615ull),
       "ormek-rpc/v1|oracle_push|a|100000000|0|nonce=18446744073709551615"},
      {oracle_delegate_message("a", h64('0'), 1, 4), "ormek-rpc/v1|oracle_delegate|a|" + h64('0') + "|1|nonce=4"},
      // Calldata: the lower-case hex of {"call":"settle"} and {"call":"stake","amount":"5"}.
      {talus_call_message("c", TalusCall(talus::call::Settle{}), 0, 1),
       "ormek-rpc/v1|talus_call|c|settle|7b2263616c6c223a22736574746c65227d|0|nonce=1"},
      {talus_call_message("c", TalusCall(stake), 2, 3),
       "ormek-rpc/v1|talus_call|c|stake|7b2263616c6c223a227374616b65222c22616d6f756e74223a2235227d|2|nonce=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NationTexts, ValueE6Parser) {
  // Shifted as unsigned because +2^127 is one more than the largest i128; the cast then wraps to
  // the smallest value.
  const i128 min = i128(u128(1) << 127);  // -2^127
  EXPECT_EQ(parse_value_e6("+42"), i128(42));
  EXPECT_EQ(parse_value_e6("-0"), i128(0));
  EXPECT_EQ(parse_value_e6("007"), i128(7));
  // Leading zeros do not count towards the range, however many.
  EXPECT_EQ(parse_value_e6("-" + std::string(60, '0') + "7"), i128(-7));
  // Sixty zeros and 39 digits make 99 characters, so a parser that judged the range by length
  // would refuse this valid maximum.
  EXPECT_EQ(parse_value_e6(std::string(60, '0') + "170141183460469231731687303715884105727"),
            i128((u128(1) << 127) - 1));
  EXPECT_EQ(parse_value_e6("-170141183460469231731687303715884105728"), min);
  EXPECT_EQ(parse_value_e6("170141183460469231731687303715884105727"), i128((u128(1) << 127) - 1));
  // Among these are the first value past each end of the range. The range is lopsided: a magnitude
  // ending in 728 is valid with a minus sign, as above, and refused without one.
  for (std::string_view bad : {"", "+", "-", " 42", "42 ", "4.2", "1e6", "0x10", "--1", "+-1",
                               "170141183460469231731687303715884105728", "-170141183460469231731687303715884105729",
                               "99999999999999999999999999999999999999999999"})
    EXPECT_EQ(parse_value_e6(bad), std::nullopt) << bad;
  // The smallest value is the edge case for printing, since its magnitude does not fit i128 and
  // plain negation would overflow.
  EXPECT_EQ(signed_dec(min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(signed_dec(-1500000), "-1500000");
  EXPECT_EQ(signed_dec(0), "0");
}

// Each test gets its own bridge, clock and log file, so watermarks and queue entries never carry
// over from one test to the next.
class NationQueue : public ::testing::Test {
 protected:
  // The bridge reads this member through the lambda below, so a test moves time by adding to it
  // and never has to sleep.
  pending::Clock::time_point now{std::chrono::hours(1)};
  // Captures the lines the bridge logs. It must stay declared before the bridge, because members
  // are initialised in declaration order and the bridge is handed this pointer.
  std::FILE* err = std::tmpfile();
  NationBridge bridge{[this] { return now; }, err};
  Key alice = key(1), master = key(2);
  // A state without any applied request, used where a test needs neither the frontier nor the
  // applied chain to hold one.
  ormek_state::OrmekState empty;

  ~NationQueue() override { std::fclose(err); }

  // Signs exactly the fields it sends, so a refusal can only come from the nonce, the queue bounds
  // or the applied state, not from the signature.
  Submitted claim(const Key& k, uint64_t nonce, u128 fee = 0, const ormek_state::OrmekState* applied = nullptr) {
    return bridge.submit_claim(k.hex, fee, k.sign(claim_message(k.hex, fee, nonce)), nonce, applied);
  }
  // nullopt has two meanings here: the request was accepted, or it was refused without a code, as
  // a full queue is. Tests of the second kind look at ok() and the text instead.
  std::optional<NationError> code_of(const Submitted& r) { return r.ok() ? std::nullopt : r.error().code; }
  // Reads the log from its start on each call, so it returns everything written so far, not just
  // what is new.
  std::string err_text() {
    std::fflush(err);
    std::rewind(err);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) s.append(buf, n);
    return s;
  }
};

TEST_F(NationQueue, RefusalCodesAndTheirTexts) {
  const std::string cpr = h64('c');
  auto attest = [&](std::string_view auth, std::string_view cit, std::string_view cp, std::string_view sig) {
    return bridge.submit_attest(auth, cit, cp, 0, sig, 1);
  };
  // Valid for the unspoiled fields. The cases below mostly spoil one input each, so the code
  // returned shows which check answered.
  const std::string good_sig = master.sign(attest_message(master.hex, alice.hex, cpr, 0, 1));
  EXPECT_EQ(code_of(attest(master.hex, "x", cpr, good_sig)), NationError::BadAddress);
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, h64('0'), "zz")), NationError::BadCprHash);  // before the sig
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, "c", good_sig)), NationError::BadCprHash);
  // Only a lower-case 0x prefix is accepted, as the successful call further down shows; 0X is
  // refused.
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, cpr, "0X" + good_sig)), NationError::BadSignatureHex);
  // Two digits short gives 126 and two extra gives 130; both miss the required 128.
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, cpr, good_sig.substr(2))), NationError::BadSignatureHex);
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, cpr, good_sig + "00")), NationError::BadSignatureHex);
  // The length is right here, so this reaches the check of the digits themselves.
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, cpr, std::string(128, 'g'))), NationError::BadSignatureHex);
  // Signed over the lower-case text, sent in upper case: another text.
  std::string upper = master.hex;
  // The address decodes to the same wallet, but the signed text is built from the field as it was
  // sent, so the signature no longer fits.
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(code_of(bridge.submit_attest(upper, alice.hex, cpr, 0, good_sig, 1)), NationError::SignatureMismatch);
  EXPECT_EQ(bridge.last_nonce(master.wallet), std::nullopt);  // no refusal moved the watermark
  EXPECT_TRUE(attest(master.hex, alice.hex, cpr, "0x" + good_sig).ok());
  // The prefix is not part of the signed text, so this is the same request again, and nonce 1 is
  // now used up.
  EXPECT_EQ(code_of(attest(master.hex, alice.hex, cpr, good_sig)), NationError::StaleNonce);

  EXPECT_EQ(error_text(NationError::BadAddress), "address must be a 64-hex wallet");
  EXPECT_EQ(error_text(NationError::BadCprHash), "cpr_hash must be 64 hex chars and non-zero");
  EXPECT_EQ(error_text(NationError::BadSignatureHex), "sig must be 128 hex chars (64 bytes)");
  EXPECT_EQ(error_text(NationError::SignatureMismatch), "signature does not match the signing wallet");
  EXPECT_EQ(error_text(NationError::StaleNonce),
            "req_nonce must be greater than the last accepted nonce for this wallet");
}

TEST_F(NationQueue, SmallOrderKeyIsAMismatch) {
  Hash32 identity{};
  identity[0] = 1;  // the neutral point: every message "verifies" under a lax check
  // R is the encoded neutral point and S is zero. With the neutral point as the key too, S*B = R +
  // k*A reads neutral = neutral for any k, so the bare equation holds whatever the message is; the
  // key has to be refused for its small order.
  std::string sig = "01" + std::string(62, '0') + std::string(64, '0');
  // Called directly, below the submit methods, so the result is the bare code as a number.
  EXPECT_EQ(bridge.verify_and_watermark(identity, "m", sig, 1), uint8_t(NationError::SignatureMismatch));
}

TEST_F(NationQueue, OneWatermarkPerWalletAcrossActions) {
  // Zero is stale even for a wallet never seen before, so the first usable nonce is 1.
  EXPECT_EQ(code_of(claim(alice, 0)), NationError::StaleNonce);
  EXPECT_TRUE(claim(alice, 1, 1).ok());
  // Nonces need only grow, and gaps are fine: 1, 5, 6 and 1000 pass. The stale attempts use fees
  // not sent before, so it is the nonce that refuses them and not a repeated request.
  EXPECT_TRUE(claim(alice, 5, 5).ok());
  EXPECT_EQ(code_of(claim(alice, 5, 50)), NationError::StaleNonce);
  EXPECT_EQ(code_of(claim(alice, 4, 40)), NationError::StaleNonce);
  EXPECT_TRUE(claim(alice, 6, 6).ok());
  EXPECT_TRUE(claim(alice, 1000, 1000).ok());
  EXPECT_EQ(code_of(claim(alice, 6, 60)), NationError::StaleNonce);

  // Push with 7, then attest with 7: the second is stale.
  const std::string push = oracle_push_message(master.hex, 100, 0, 7);
  // The watermark belongs to the wallet and not to the action, so one client must draw the nonces
  // of all its request kinds from a single rising sequence.
  ASSERT_TRUE(bridge.submit_oracle_push(master.hex, 100, 0, master.sign(push), 7).ok());
  const std::string at = attest_message(master.hex, alice.hex, h64('c'), 0, 7);
  EXPECT_EQ(code_of(bridge.submit_attest(master.hex, alice.hex, h64('c'), 0, master.sign(at), 7)),
            NationError::StaleNonce);
}

TEST_F(NationQueue, EqualClaimsWithOtherNoncesAreTwoEntriesOfOneId) {
  auto a = claim(alice, 1), b = claim(alice, 2);
  ASSERT_TRUE(a.ok() && b.ok());
  // The id hashes the transaction, which holds wallet and fee but no nonce, so both claims share
  // it. The request key comes from the signed text and its nonce, so the keys differ. Indexing the
  // queue by id would merge the two requests.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, ormek_tx::OrmekTx::hash(ormek_tx::WelfareClaim{alice.wallet, 0}));
  EXPECT_EQ(bridge.pending_len(), 2u);
  auto handed = bridge.snapshot_for_mint(empty, empty);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[0].key, handed[1].key);
  EXPECT_EQ(handed[0].id, *a);
  EXPECT_EQ(handed[0].stx.from_pubkey, alice.wallet);
}

TEST_F(NationQueue, ConfirmDropsOnlyWhatItNames) {
  ASSERT_TRUE(claim(alice, 1).ok());
  ASSERT_TRUE(claim(alice, 2, 9).ok());
  EXPECT_TRUE(bridge.snapshot_for_mint(empty, empty).size() == 2);
  const Hash32 unknown{};
  // A key that no entry has is ignored; a block may well hold requests this node never queued.
  bridge.confirm_applied(std::span(&unknown, 1));
  EXPECT_EQ(bridge.pending_len(), 2u);
  // Confirmation goes by request key, not by transaction id. This names the claim with fee 0 and
  // nonce 1, so the one with fee 9 and nonce 2 stays.
  const Hash32 k = signed_requests::request_key(claim_message(alice.hex, 0, 1));
  bridge.confirm_applied(std::span(&k, 1));
  EXPECT_EQ(bridge.pending_len(), 1u);
  EXPECT_TRUE(bridge.snapshot_for_mint(empty, empty).size() == 1);
}

TEST_F(NationQueue, GivesUpAfter30000OffersWithItsLine) {
  auto id = claim(alice, 1);
  ASSERT_TRUE(id.ok());
  // Each snapshot that hands the entry over counts as one attempt, whether or not a block takes
  // it.
  for (int i = 0; i < 29999; ++i) ASSERT_EQ(bridge.snapshot_for_mint(empty, empty).size(), 1u);
  EXPECT_EQ(bridge.queue().find(signed_requests::request_key(claim_message(alice.hex, 0, 1)))->attempts, 29999u);
  EXPECT_EQ(bridge.snapshot_for_mint(empty, empty).size(), 1u);  // the 30,000th offer
  EXPECT_EQ(err_text(), "");
  // The limit is tested before the entry is handed over: offer 30,000 still goes out, and the next
  // call drops the entry and logs it. The clock never moved, hence 0.0s in the line.
  EXPECT_TRUE(bridge.snapshot_for_mint(empty, empty).empty());
  EXPECT_EQ(bridge.pending_len(), 0u);
  EXPECT_EQ(err_text(),
            "\u2717 nation tx gave up after 30000 attempts / 0.0s (likely refused at apply \u2014 not a citizen, "
            "cooldown, or treasury underfunded) hash=" +
                hex_lower(*id) + "\n");
}

TEST_F(NationQueue, GivesUpAt2400Seconds) {
  auto id = claim(alice, 1);
  ASSERT_TRUE(id.ok());
  // 2399.9 s is still inside the limit. The next 0.1 s reaches exactly 2400 s and ends it, so the
  // bound itself already counts as expired. The log says 1 attempt because the dropping call does
  // not count as an offer.
  now += std::chrono::milliseconds(2399900);
  EXPECT_EQ(bridge.snapshot_for_mint(empty, empty).size(), 1u);
  now += std::chrono::milliseconds(100);
  EXPECT_TRUE(bridge.snapshot_for_mint(empty, empty).empty());
  EXPECT_EQ(err_text(),
            "\u2717 nation tx gave up after 1 attempts / 2400.0s (likely refused at apply \u2014 not a citizen, "
            "cooldown, or treasury underfunded) hash=" +
                hex_lower(*id) + "\n");
}

TEST_F(NationQueue, OfRacingEqualNoncesOnePasses) {
  // Eight threads send one wallet's request nonce 1 (claims with other fees): exactly one
  // passes, whatever the interleaving.
  std::atomic<int> passed{0};
  // Holds the threads back so that their submissions overlap. Each one signs before waiting, since
  // signing inside the race would spread the calls out.
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      const std::string sig = alice.sign(claim_message(alice.hex, u128(t), 1));
      while (!go) std::this_thread::yield();
      // The fees 0 to 7 make eight different texts and request keys, so only the watermark can
      // stop the other seven. Checking and raising it must therefore be one atomic step.
      if (bridge.submit_claim(alice.hex, u128(t), sig, 1).ok()) ++passed;
    });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(bridge.pending_len(), 1u);
}

TEST_F(NationQueue, EmptyQueueHandsNothing) { EXPECT_TRUE(bridge.snapshot_for_mint(empty, empty).empty()); }

TEST_F(NationQueue, FullForOneWalletBeforeTheSignature) {
  // The nonces rise so that each claim passes the watermark and the wallet's share of the queue is
  // filled exactly to its bound.
  for (uint64_t n = 1; n <= pending::kMaxPerWallet; ++n) ASSERT_TRUE(claim(alice, n, n).ok()) << n;
  // This signature would be refused as bad hex if it were looked at. Getting the queue text
  // instead proves that the bound is checked first, before any costly verification.
  auto r = bridge.submit_claim(alice.hex, 0, "nothex", 999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the nation queue is full \u2014 try again after the next block");
  // A full queue is a passing condition, not one of the coded refusals, so callers have to cope
  // with an error that has no code.
  EXPECT_EQ(r.error().code, std::nullopt);
  EXPECT_TRUE(claim(master, 1).ok());  // another wallet still fits
}

TEST_F(NationQueue, ForgetsTheLeastRecentWalletBeyondItsBound) {
  // The last argument bounds how many wallets have their nonce remembered, here two.
  NationBridge small([this] { return now; }, err, 2);
  Key bob = key(3), carol = key(4);
  auto sub = [&](const Key& k, uint64_t n) {
    return small.submit_claim(k.hex, n, k.sign(claim_message(k.hex, n, n)), n).ok();
  };
  ASSERT_TRUE(sub(alice, 5));
  ASSERT_TRUE(sub(bob, 5));
  ASSERT_TRUE(sub(carol, 5));  // alice forgotten
  // The third wallet pushes out the one used longest ago, and last_nonce then answers as for a
  // wallet never seen.
  EXPECT_EQ(small.last_nonce(alice.wallet), std::nullopt);
  EXPECT_EQ(small.last_nonce(carol.wallet), 5u);
}

// A request whose block applied it: refused on a restarted node and on another producer,
// its nonce left unused; a frontier holding it keeps it out of blocks without retiring it.
TEST_F(NationQueue, ReplaysOfALandedRequestAreRefused) {
  auto id = claim(alice, 1);
  ASSERT_TRUE(id.ok());
  auto handed = bridge.snapshot_for_mint(empty, empty);
  ASSERT_EQ(handed.size(), 1u);

  // The block lands on a frontier the applied chain has not reached yet.
  ormek_state::OrmekState frontier;
  // Writes what a landed block leaves behind: the request key in the applied registry, with a
  // value that carries height 41.
  frontier.set_contract_slot(ormek_state::APPLIED_REGISTRY, handed[0].key, ormek_state::applied_registry_value(41));
  // The first argument is the frontier and the second the applied state. While only the frontier
  // holds the key, the entry is held back but kept, however often it is asked for.
  for (int tick = 0; tick < 20; ++tick) EXPECT_TRUE(bridge.snapshot_for_mint(frontier, empty).empty());
  EXPECT_EQ(bridge.pending_len(), 1u);
  // Once the applied state holds the key as well, the entry is finished and leaves the queue.
  EXPECT_TRUE(bridge.snapshot_for_mint(frontier, frontier).empty());
  EXPECT_EQ(bridge.pending_len(), 0u);

  for (int node = 0; node < 2; ++node) {  // a restart, then another producer
    // A new bridge remembers no nonces, so the watermark cannot catch this replay; only the
    // applied state passed in can.
    NationBridge fresh([this] { return now; }, err);
    auto r = fresh.submit_claim(alice.hex, 0, alice.sign(claim_message(alice.hex, 0, 1)), 1, &frontier);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "already applied at height 41");
    // The refusal must come before the watermark moves, otherwise a replay would use up a nonce of
    // the wallet.
    EXPECT_EQ(fresh.last_nonce(alice.wallet), std::nullopt);
    EXPECT_EQ(fresh.pending_len(), 0u);
    // The same operation signed anew is a new request.
    EXPECT_TRUE(fresh.submit_claim(alice.hex, 0, alice.sign(claim_message(alice.hex, 0, 2)), 2, &frontier).ok());
  }
}

TEST_F(NationQueue, TheQueuedTransactionsAreTheRoutesOnes) {
  const std::string cpr = h64('c');
  ASSERT_TRUE(bridge
                  .submit_gauge_push(master.hex, "bio.ppm", -5, 20260101, cpr, 3,
                                     master.sign(gauge_push_message(master.hex, "bio.ppm", -5, 20260101, cpr, 3, 1)), 1)
                  .ok());
  const TalusCall call = talus::call::Burn{7};
  ASSERT_TRUE(
      bridge.submit_talus_call(alice.hex, call, 2, alice.sign(talus_call_message(alice.hex, call, 2, 1)), 1).ok());
  // Nonce 2, because the gauge push above already used 1 for this wallet.
  const std::string dl = oracle_delegate_message(master.hex, h64('0'), 0, 2);
  ASSERT_TRUE(bridge.submit_oracle_delegate(master.hex, h64('0'), 0, master.sign(dl), 2).ok());
  auto handed = bridge.snapshot_for_mint(empty, empty);
  ASSERT_EQ(handed.size(), 3u);
  int seen = 0;
  // Entries are told apart by transaction type, so the test does not depend on the order in which
  // the snapshot returns them.
  for (const auto& h : handed) {
    if (auto g = h.stx.tx.as<ormek_tx::GaugePush>()) {
      // The request names the feed in text, while the transaction carries the id derived from it.
      EXPECT_EQ(g->feed, ormek_oracle::feed_id("bio.ppm"));
      EXPECT_EQ(g->value_e6, -5);
      EXPECT_EQ(g->fee, 3u);
      ++seen;
    } else if (auto c = h.stx.tx.as<ormek_tx::ContractCall>()) {
      EXPECT_EQ(c->contract, talus::TALUS_CONTRACT_ID);
      // The selector is derived from the call itself, so the method in the transaction cannot
      // drift from the one that was signed.
      EXPECT_EQ(c->method, TalusCall::selector(call));
      EXPECT_EQ(c->gas_limit, 0u);
      EXPECT_EQ(h.stx.from_pubkey, alice.wallet);
      ++seen;
    } else if (auto d = h.stx.tx.as<ormek_tx::OracleDelegate>()) {
      // Sixty-four zero digits are a valid feeder and decode to the zero hash, whereas cpr_hash
      // refuses the same text.
      EXPECT_EQ(d->feeder, Hash32{});
      ++seen;
    }
  }
  // An entry of an unexpected type would match no branch and pass unnoticed; the count catches
  // that.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace ormek_api::nation
