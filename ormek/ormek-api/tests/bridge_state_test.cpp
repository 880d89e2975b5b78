// The native bridge's rules: prepare, lock and unlock checks in order, keys that make a
// part land once, the durable feed and burns record, give-ups and refunds, administration.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "bridge_support.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/full_disk_testing.hpp"

namespace ormek_api::bridge {
namespace {

using namespace test;
using vesk_core::testing::FileSizeCap;
using K = BridgeErrorKind;
using Parts = std::vector<std::pair<u128, std::string>>;

// This destination has the accepted form, 0x and 40 hex digits, so a test that passes it unchanged
// can be refused only for another reason.
const std::string kDest = "0x" + std::string(40, 'a');

// Each test gets a new fixture. The vault, the clock and the ledger copy belong to the fixture and
// not to a bridge, so a test can drop one bridge, open another on the same directory and still
// find the same notes and the same time.
class BridgeTest : public ::testing::Test {
 protected:
  Wallet admin{1}, relayer{2}, user{3}, other{4};
  ManualClock clock;
  // The bridges write their messages here, and tests read them back with drain. TearDown closes
  // the file, so a test must not use it after its body ends.
  std::FILE* err = std::tmpfile();
  // The vault is held by shared pointer because several bridges of one test may be given it, one
  // after the other or at once.
  std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
  ormek_state::OrmekState copy;  // the API's ledger copy
  std::shared_ptr<BridgeBridge> bridge;

  // The default bridge gets empty paths for its data directory and burns file. Tests about records
  // and restarts call make with a temporary directory instead.
  void SetUp() override { bridge = make({}, {}); }
  void TearDown() override { std::fclose(err); }

  // Opens a bridge the way the program would, through settings, and attaches the shared vault
  // afterwards. The two flags leave out the relayer or the vault, so that the refusals for a
  // missing one can be reached.
  std::shared_ptr<BridgeBridge> make(std::filesystem::path data_dir, std::filesystem::path burns,
                                     bool with_relayer = true, bool with_vault = true) {
    BridgeSettings s;
    s.admin = admin.pk;
    if (with_relayer) s.relayer = relayer.pk;
    s.data_dir = std::move(data_dir);
    s.burns_file = std::move(burns);
    s.now = clock.fn();
    s.err = err;
    auto opened = BridgeBridge::open(std::move(s));
    EXPECT_TRUE(opened.ok()) << opened.error();
    auto b = *opened;
    if (with_vault) b->set_vault(vault);
    return b;
  }

  static Parts parts_of(const Prepared& p) {
    Parts out;
    for (const auto& x : p.parts) out.emplace_back(x.value, x.cm);
    return out;
  }

  // Signs and submits a lock for the user wallet. The signature covers the trimmed destination
  // while submit_lock receives the raw one, so a destination with blanks around it is accepted
  // only if the bridge trims it before it rebuilds the signed text. The sender goes into the text
  // exactly as it is sent, in whatever case.
  Result<shapes::LockRecord> lock(BridgeBridge& b, uint64_t id, const Parts& parts, u128 amount, uint64_t nonce,
                                  const std::string& dest = kDest, std::optional<std::string> from = {}) {
    const std::string f = from.value_or(user.hex());
    std::string trimmed = dest;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.erase(0, 1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
    const std::string sig = user.sign(lock_text(f, amount, trimmed, parts, nonce));
    return b.submit_lock(&copy, id, f, amount, dest, parts, sig, nonce);
  }

  // Submits an unlock signed by the fixture's first relayer, paying the other wallet unless a
  // target is given. The actor is fixed, so after a rotation this helper acts as the retired
  // relayer and must be refused.
  Result<std::vector<Hash32>> unlock(BridgeBridge& b, u128 amount, const std::string& burn, uint64_t nonce,
                                     const Wallet* to = nullptr) {
    const std::string t = (to ? to : &other)->hex();
    return b.submit_unlock(&copy, relayer.hex(), t, amount, burn, relayer.sign(unlock_text(t, amount, burn, nonce)),
                           nonce);
  }

  // Adds vault notes whose positions go on from the notes already there, so calling it twice in a
  // test gives no position twice.
  void fund(std::initializer_list<u128> values) {
    uint64_t pos = vault->notes.size();
    for (u128 v : values) vault->notes.emplace_back(pos++, v);
  }

  // The flag and the nonce are both part of the signed text. A signature for pausing therefore
  // does not fit an unpause, nor the same act under another nonce.
  std::string pause_sig(bool p, uint64_t n) {
    return admin.sign("ormek-rpc/v1|bridge_pause|" + std::string(p ? "true" : "false") + "|nonce=" + std::to_string(n));
  }
};

// Turns a result into text that can be compared. An unexpected success yields a marker that equals
// none of the refusal texts, so the failed comparison shows that the call was accepted.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<accepted>") : r.error().text;
}

// Each call has more than one thing wrong where that is possible, so the text that comes back
// shows which check runs first: relayer, then amount, then vault.
TEST_F(BridgeTest, PrepareRefusesInOrderAndSplitsIntoDenominations) {
  const std::string no_relayer = BridgeError::of(K::NoRelayer).text;
  auto bare = make({}, {}, /*relayer*/ false, /*vault*/ false);
  // The amount 0 is invalid too, yet the missing relayer is what gets reported.
  EXPECT_EQ(error_of(bare->prepare_lock(0)), no_relayer);
  EXPECT_EQ(error_of(bare->prepare_lock(5)), no_relayer);
  auto novault = make({}, {}, true, false);
  // No vault is attached here, but a bad amount is answered before the vault is looked for. A
  // valid amount is needed to reach the vault's own refusal.
  EXPECT_EQ(error_of(novault->prepare_lock(0)), "amount must be > 0");
  EXPECT_EQ(error_of(novault->prepare_lock(ormek_state::MAX_SUPPLY + 1)),
            "amount 210000000000000001 is not a valid lock amount");
  EXPECT_EQ(error_of(novault->prepare_lock(5)), BridgeError::of(K::NoVault).text);

  // 258 splits into the largest denominations first: 200 leaves 58, 50 leaves 8, 5 leaves 3, 2
  // leaves 1, and 1 ends it. The order of the parts matters later, because submit_lock compares
  // them in order.
  auto p = bridge->prepare_lock(258);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->lock_id, 1u);
  std::vector<u128> values;
  for (const auto& x : p->parts) values.push_back(x.value);
  EXPECT_EQ(values, (std::vector<u128>{200, 50, 5, 2, 1}));
  vault->prepare_error = "refusing to issue a lock whose derivation index could not be recorded durably (x: y)";
  // The vault's own error text must reach the caller unchanged.
  EXPECT_EQ(error_of(bridge->prepare_lock(3)), vault->prepare_error);
  vault->prepare_error.clear();
  EXPECT_EQ(bridge->prepare_lock(3)->lock_id, 3u);  // the refused prepare used id 2 up
}

TEST_F(BridgeTest, PrepareIdsContinueTheVaultLedger) {
  vault->last_id = 41;
  // SetUp attached this vault before its last id was set, so it is attached again. The next
  // prepared lock must then be 42, never an id the vault has already issued.
  bridge->set_vault(vault);
  EXPECT_EQ(bridge->prepare_lock(7)->lock_id, 42u);
}

TEST_F(BridgeTest, PreparedLocksAreBoundedAndExpire) {
  // The clock stands still during the loop, so these locks all have the same age and expire
  // together.
  for (size_t i = 0; i < kMaxPrepared; ++i) ASSERT_TRUE(bridge->prepare_lock(1).ok());
  EXPECT_EQ(error_of(bridge->prepare_lock(1)), "too many prepared locks \u2014 try again later");
  // After 3599 seconds the locks still count against the bound. One second more makes them exactly
  // an hour old, which is already expired.
  clock.advance(std::chrono::seconds(3599));
  EXPECT_EQ(bridge->prepare_lock(1).error().kind, K::TooManyPrepared);
  clock.advance(std::chrono::seconds(1));
  auto p = bridge->prepare_lock(1);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(vault->has_prepared(1));  // expired ones are forgotten
  // Expiry has to reach the vault as well: of kMaxPrepared + 1 issued locks just the newest is
  // left there.
  EXPECT_EQ(vault->issued.size(), 1u);
}

TEST_F(BridgeTest, APreparedLockOlderThanAnHourIsNoLongerPrepared) {
  auto p = bridge->prepare_lock(3);
  clock.advance(std::chrono::seconds(3600));
  // The age is checked at submit time too, not just when another lock is prepared. The refusal
  // also drops the lock from the vault, as the next check shows.
  EXPECT_EQ(error_of(lock(*bridge, p->lock_id, parts_of(*p), 3, 1)), BridgeError::of(K::NoPreparedLock).text);
  EXPECT_FALSE(vault->has_prepared(p->lock_id));
  auto q = bridge->prepare_lock(3);
  clock.advance(std::chrono::seconds(3599));
  // At 3599 seconds the lock is still good. It goes through with nonce 1, so the refused submit
  // above did not spend that nonce.
  EXPECT_TRUE(lock(*bridge, q->lock_id, parts_of(*q), 3, 1).ok());
}

TEST_F(BridgeTest, LockQueuesOneShieldPerPartAndTakesTheNextFeedId) {
  ASSERT_TRUE(bridge->prepare_lock(9).ok());  // prepare id 1, never submitted
  auto p = bridge->prepare_lock(258);
  ASSERT_EQ(p->lock_id, 2u);
  // The envelopes are read before the submit because a successful lock removes the prepared entry
  // from the vault.
  const auto envelopes = vault->ciphertexts(2);
  auto r = lock(*bridge, 2, parts_of(*p), 258, 1);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->id, 1u);  // feed ids are given at append: no gap for prepare 1
  EXPECT_EQ(r->part_tx_hashes.size(), 5u);
  EXPECT_EQ(r->tx_hash, r->part_tx_hashes[0]);
  EXPECT_EQ(r->dest_polygon_address, kDest);
  EXPECT_FALSE(vault->has_prepared(2));
  // With two empty ledger states no part counts as landed, so the hand-out must contain the five
  // queued parts.
  auto handed = bridge->snapshot_for_mint(ormek_state::OrmekState{}, ormek_state::OrmekState{});
  ASSERT_EQ(handed.size(), 5u);
  // The hashes are compared as a set, since the order in which parts are handed out is not part of
  // what this test promises.
  std::set<std::string> ids(r->part_tx_hashes.begin(), r->part_tx_hashes.end());
  for (const auto& h : handed) {
    const auto* s = h.stx.tx.as<ormek_tx::Shield>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->from, user.pk);
    EXPECT_TRUE(ids.contains(hex_lower(h.id)));
    // The id handed to the minter is the hash of the transaction itself, and its hex form is what
    // the submitter got in part_tx_hashes. A caller can therefore look for its parts on the ledger
    // by the hashes in the reply.
    EXPECT_EQ(hex_lower(ormek_tx::OrmekTx::hash(h.stx.tx)), hex_lower(h.id));
    ASSERT_TRUE(s->note_ciphertext.has_value());
    // Each shield must carry one of the envelopes issued at prepare time, and no envelope may
    // occur twice among them.
    EXPECT_EQ(std::count(envelopes.begin(), envelopes.end(), *s->note_ciphertext), 1);
  }
  // The keys are the signed text's, part by part.
  const std::string text = lock_text(user.hex(), 258, kDest, parts_of(*p), 1);
  EXPECT_TRUE(bridge->locks_since(0, &copy)[0].settled == false);
  std::vector<Hash32> keys;
  // Part i has the key made from the whole signed text and the index i. The same signed lock sent
  // again would give the same five keys, which is what lets the ledger recognise a part that has
  // already landed.
  for (uint32_t i = 0; i < 5; ++i) keys.push_back(signed_requests::request_key(text, i));
  std::set<Hash32> handed_keys;
  for (const auto& h : handed) handed_keys.insert(h.key);
  EXPECT_EQ(handed_keys, std::set<Hash32>(keys.begin(), keys.end()));
}

// Goes through the refusals of submit_lock with one nonce, then shows that the nonce is still
// free, that a prepared lock can be used once, and that a spent nonce stays spent.
TEST_F(BridgeTest, LockChecksInOrder) {
  auto p = bridge->prepare_lock(258);
  const Parts parts = parts_of(*p);
  // The same wallet written with 0x and upper-case digits. It is used below as the sender, to show
  // that the form is accepted and recorded as sent.
  const std::string up = "0x" + [&] {
    std::string h = user.hex();
    for (char& c : h) c = char(std::toupper(uint8_t(c)));
    return h;
  }();
  struct Case {
    const char* what;
    uint64_t id;
    Parts parts;
    u128 amount;
    std::string dest;
    std::string want;
  };
  Parts shuffled = parts;
  // Swapping two parts keeps the total at 258, so just the order of the commitments can cause this
  // refusal.
  std::swap(shuffled[0], shuffled[1]);
  const std::vector<Case> cases = {
      {"lock id 0", 0, parts, 258, kDest, BridgeError::of(K::NoPreparedLock).text},
      {"zero", 1, parts, 0, kDest, "amount must be > 0"},
      {"above supply", 1, parts, ormek_state::MAX_SUPPLY + 1, kDest, "amount 210000000000000001 is not a valid lock amount"},
      {"upper X", 1, parts, 258, "0X" + std::string(40, 'a'), BridgeError::of(K::BadDest).text},
      {"39 digits", 1, parts, 258, std::string(39, 'a'), BridgeError::of(K::BadDest).text},
      {"empty", 1, parts, 258, "  ", BridgeError::of(K::BadDest).text},
      {"other order", 1, shuffled, 258, kDest, "submitted note commitments do not match those issued for lock 1"},
      {"sum differs", 1, parts, 257, kDest, "prepared parts total 258 but the lock claims 257"},
  };
  // The cases with amount 0 and an amount above the supply also disagree with the parts' total of
  // 258. They get the amount's text, so that check comes before the sum.
  for (const auto& c : cases) EXPECT_EQ(error_of(lock(*bridge, c.id, c.parts, c.amount, 5, c.dest)), c.want) << c.what;
  // None of them took nonce 5; a bad signature neither.
  EXPECT_EQ(error_of(bridge->submit_lock(&copy, 1, user.hex(), 258, kDest, parts, std::string(127, 'a'), 5)),
            "sig must be 128 hex chars (64 bytes)");
  // This signature has the right length and form but comes from another wallet and covers another
  // text, so it gets past the form check and fails at verification.
  EXPECT_EQ(error_of(bridge->submit_lock(&copy, 1, user.hex(), 258, kDest, parts, other.sign("x"), 5)),
            "signature does not match the claimed wallet");
  // The string is 64 characters long but has just 62 digits after the prefix, so a check of length
  // alone would let it through. The signature is empty, and the address is still what gets
  // reported.
  EXPECT_EQ(error_of(bridge->submit_lock(&copy, 1, "0x" + user.hex().substr(2), 258, kDest, parts, "", 5)),
            "wallet address must be 64-hex");
  // 40 bare digits with blanks around pass and are recorded trimmed; "0x" + upper case
  // `from` passes as sent.
  const std::string spaced = "  " + std::string(40, 'B') + "\t";
  auto r = lock(*bridge, 1, parts, 258, 5, spaced, up);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->dest_polygon_address, std::string(40, 'B'));
  EXPECT_EQ(r->from, up);
  // The nonce 6 is new, so what stops this lock is that id 1 was used up by the accepted one.
  EXPECT_EQ(error_of(lock(*bridge, 1, parts, 258, 6)), BridgeError::of(K::NoPreparedLock).text);  // consumed
  auto p2 = bridge->prepare_lock(1);
  // Nonce 5 was spent with the sender in upper case and is refused here with it in lower case.
  // Nonces belong to the wallet, not to the way its address is written.
  EXPECT_EQ(error_of(lock(*bridge, p2->lock_id, parts_of(*p2), 1, 5)), signed_requests::kStaleNonceText);
}

// The vault's comparison of commitments is looser than the form signed texts use. A commitment
// that passes the first and fails the second must be refused before anything is queued, recorded
// or spent.
TEST_F(BridgeTest, CommitmentsThatMatchLooselyButDoNotParseQueueNothingAndKeepTheNonce) {
  auto p = bridge->prepare_lock(7);  // 5 + 2
  const Parts good = parts_of(*p);
  // The second commitment is the one altered, and the message calls it part 2, so parts are
  // numbered from 1 in the text although their keys count from 0.
  const std::string cm = good[1].second;
  // Each passes the vault's comparison, none is a commitment as signed texts carry them.
  const std::vector<std::string> loose = {" " + cm, cm + "\t", "0x0x" + cm};
  for (const auto& text : loose) {
    Parts parts = good;
    parts[1].second = text;
    EXPECT_EQ(error_of(lock(*bridge, p->lock_id, parts, 7, 1)),
              "part 2 commitment \"" + text + "\" must be 64 hex digits, with or without 0x, and nothing around them");
  }
  EXPECT_EQ(bridge->pending_locks(), 0u);
  EXPECT_EQ(bridge->lock_count(), 0u);
  // A long one is shown cut short.
  Parts parts = good;
  // With 100 blanks in front, the message shows the first 80 characters and an ellipsis, so what a
  // caller sends cannot make the error text arbitrarily long.
  parts[1].second = std::string(100, ' ') + cm;
  EXPECT_EQ(error_of(lock(*bridge, p->lock_id, parts, 7, 1)),
            "part 2 commitment \"" + std::string(80, ' ') + "\u2026\" must be 64 hex digits, with or without 0x, and "
            "nothing around them");
  // The nonce was never spent: the corrected lock goes through with it.
  auto ok = lock(*bridge, p->lock_id, good, 7, 1);
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  // Two parts are pending for 7, the 5 and the 2, and none from the refused attempts.
  EXPECT_EQ(bridge->pending_locks(), 2u);
}

TEST_F(BridgeTest, ALockTheLedgerCopyHoldsIsRefusedWithItsHeightAndKeepsTheNonce) {
  auto p = bridge->prepare_lock(3);
  const std::string text = lock_text(user.hex(), 3, kDest, parts_of(*p), 1);
  // Just the second part's key is marked as applied. One landed part is enough for the whole lock
  // to be refused, because queueing it again could not be told from a repeat.
  const Hash32 k = signed_requests::request_key(text, 1);
  mark_applied(copy, std::span<const Hash32>(&k, 1), 77);
  EXPECT_EQ(error_of(lock(*bridge, p->lock_id, parts_of(*p), 3, 1)), "already applied at height 77");
  // With the landed key gone from the copy, the identical request is accepted. The refusal
  // therefore kept both the nonce and the prepared lock.
  copy = ormek_state::OrmekState{};
  EXPECT_TRUE(lock(*bridge, p->lock_id, parts_of(*p), 3, 1).ok());  // nonce 1 still free
}

TEST_F(BridgeTest, PausedAndRelayerlessBridgesRefuse) {
  // The lock is prepared before the pause so that the submit below has a valid id and is refused
  // for the pause alone.
  auto p = bridge->prepare_lock(1);
  ASSERT_TRUE(bridge->set_paused(admin.hex(), true, pause_sig(true, 1), 1).ok());
  const std::string paused = "bridge is paused by the admin wallet";
  EXPECT_EQ(error_of(bridge->prepare_lock(1)), paused);
  EXPECT_EQ(error_of(lock(*bridge, p->lock_id, parts_of(*p), 1, 1)), paused);
  EXPECT_EQ(error_of(unlock(*bridge, 1, tx64("b0"), 1)), paused);
  // The admin can still act while the bridge is paused. The rotation takes nonce 2 because the
  // pause used 1, and the unpause then takes 3.
  const std::string rot = admin.sign("ormek-rpc/v1|bridge_rotate_relayer|" + other.hex() + "|nonce=2");
  EXPECT_TRUE(bridge->rotate_relayer(admin.hex(), other.hex(), rot, 2).ok());
  EXPECT_TRUE(bridge->set_paused(admin.hex(), false, pause_sig(false, 3), 3).ok());
  // The bridge is unpaused first, otherwise the pause would answer. The helper still signs as the
  // old relayer, who no longer matches.
  EXPECT_EQ(error_of(unlock(*bridge, 1, tx64("b0"), 1)), "actor does not match the currently configured relayer wallet");

  auto bare = make({}, {}, false, true);
  EXPECT_EQ(error_of(lock(*bare, 1, parts_of(*p), 1, 1)), BridgeError::of(K::NoRelayer).text);
  // Without a relayer a lock gets the text for a missing one, but an unlock gets the mismatch
  // text, since no actor can match.
  EXPECT_EQ(error_of(unlock(*bare, 1, tx64("b0"), 1)), "actor does not match the currently configured relayer wallet");
}

TEST_F(BridgeTest, UnlockQueuesOnePartPerDenomination) {
  // There are two notes of 5 because both unlocks need one: 7 is 5 + 2, and 256 is 200 + 50 + 5 +
  // 1.
  fund({200, 50, 5, 2, 1, 5});
  auto r = unlock(*bridge, 7, tx64("0xbeef"), 1);  // 5 + 2
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->size(), 2u);
  auto three = unlock(*bridge, 256, tx64("0xcafe"), 2);  // 200 + 50 + 5 + 1
  ASSERT_TRUE(three.ok()) << error_of(three);
  EXPECT_EQ(three->size(), 4u);
  auto handed = bridge->snapshot_for_mint(ormek_state::OrmekState{}, ormek_state::OrmekState{});
  ASSERT_EQ(handed.size(), 6u);
  std::set<Hash32> keys;
  for (const auto& h : handed) keys.insert(h.key);
  // The burns were sent with 0x and the expected keys are made without it. Both spellings must
  // give one key, or the same burn could be paid twice.
  for (uint32_t i = 0; i < 2; ++i) EXPECT_TRUE(keys.contains(burn_part_key(tx64("beef"), i)));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(keys.contains(burn_part_key(tx64("cafe"), i)));
}

TEST_F(BridgeTest, UnlockRefusalsAndBurnsPayOnce) {
  // The vault can pay 5 twice but has no note of 2, so an unlock of 2 fails when it is built,
  // after the checks on the request itself.
  fund({5, 5});
  const std::string dup = "this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock";
  const std::string b = tx64("b0");
  EXPECT_EQ(error_of(bridge->submit_unlock(&copy, "xyz", other.hex(), 5, b, "", 1)), "wallet address must be 64-hex");
  EXPECT_EQ(error_of(bridge->submit_unlock(&copy, relayer.hex(), "12", 5, b, "", 1)), "wallet address must be 64-hex");
  EXPECT_EQ(error_of(unlock(*bridge, 0, b, 1)), "amount must be > 0");
  EXPECT_EQ(error_of(unlock(*bridge, 2, tx64("0xAbCd"), 1)), "vault holds no spendable note of denomination 2");
  // Neither the burn nor the nonce is taken by a refusal: nothing was queued.
  auto first = unlock(*bridge, 5, tx64("0xAbCd"), 1);
  ASSERT_TRUE(first.ok()) << error_of(first);
  // The stale nonce is reported first, although this burn is already queued and a new nonce would
  // have led to another answer.
  EXPECT_EQ(error_of(unlock(*bridge, 5, tx64("0xabcd"), 1)), signed_requests::kStaleNonceText);
  EXPECT_EQ(error_of(unlock(*bridge, 5, tx64("0be"), 1)), signed_requests::kStaleNonceText);
  // The same burn in another case, with spaces, another amount or wallet: one payout.
  EXPECT_EQ(error_of(unlock(*bridge, 5, tx64(" 0XABCD", " "), 3, &user)), dup);
  // An unlock of 2 could not be paid from this vault anyway. The double-unlock text shows that the
  // burn is looked up before notes are chosen.
  EXPECT_EQ(error_of(unlock(*bridge, 2, tx64("abcd"), 4)), dup);
  // Asked again alike: the part already queued is its answer, nothing new is built.
  const int builds = vault->builds;
  auto again = unlock(*bridge, 5, tx64("0xABCD"), 5);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // The count of builds proves that the repeat took no further note from the vault.
  EXPECT_EQ(vault->builds, builds);
  EXPECT_EQ(bridge->pending_unlocks(), 1u);
  // Landed: refused with its height, the nonce kept.
  const Hash32 k = burn_part_key(tx64("abcd"), 0);
  mark_applied(copy, std::span<const Hash32>(&k, 1), 12);
  EXPECT_EQ(error_of(unlock(*bridge, 5, tx64("abcd"), 6)), "already applied at height 12");
  // Nonce 6 was kept by the refusal just above, and the second note of 5 pays this new burn.
  EXPECT_TRUE(unlock(*bridge, 5, tx64("f4e5"), 6).ok());
}

// The burns file remembers which burn was paid and for what amount, while the queue is lost with
// the process. Sending the same unlock again must fill the gap without paying the landed part a
// second time.
TEST_F(BridgeTest, UnlockResentAfterARestartRebuildsOnlyTheMissingParts) {
  TempDir dir;
  const auto burns = dir.path / "vault-notes.jsonl.burns";
  fund({5, 2, 5, 2});
  {
    auto b = make(dir.path, burns);
    auto r = unlock(*b, 7, tx64("0xF00D"), 1);
    ASSERT_TRUE(r.ok()) << error_of(r);
  }
  // Part 0 landed before the crash; part 1 was lost with the queue.
  const Hash32 k0 = burn_part_key(tx64("f00d"), 0);
  // Part 0 of 7 is the 5 and part 1 is the 2. Marking key 0 leaves the 2 as the part still owed.
  mark_applied(copy, std::span<const Hash32>(&k0, 1), 3);
  // Reservations are dropped by hand because the vault object outlives the first bridge, while in
  // a real restart they would be lost with the process.
  vault->reserved.clear();
  auto reopened = BridgeBridge::open(BridgeSettings{admin.pk, relayer.pk, dir.path, burns, clock.fn(), err});
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  auto& b = **reopened;
  b.set_vault(vault);
  EXPECT_EQ(error_of(unlock(b, 5, tx64("0xf00d"), 1)), "already applied at height 3");  // its one part is part 0
  // The burn is on record for 7, so a request for 9 is another payout and is refused even though
  // nothing is queued.
  EXPECT_EQ(error_of(unlock(b, 9, tx64("0xf00d"), 1)),
            "this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock");
  auto r = unlock(b, 7, tx64("f00d"), 2);
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_EQ(r->size(), 1u);
  auto handed = b.snapshot_for_mint(ormek_state::OrmekState{}, copy);
  ASSERT_EQ(handed.size(), 1u);
  // The rebuilt part keeps index 1 from the full split. If the missing parts were numbered anew it
  // would get key 0, which the ledger already holds, and the 2 could never land.
  EXPECT_EQ(handed[0].key, burn_part_key(tx64("f00d"), 1));
  EXPECT_EQ(handed[0].stx.tx.as<ormek_tx::Unshield>()->amount, 2u);
}

// Reads the feed file back after a restart, with a torn last line, and then follows one lock until
// it counts as settled.
TEST_F(BridgeTest, FeedSurvivesARestartAndIdsContinue) {
  TempDir dir;
  Hash32 first_key{};
  {
    auto b = make(dir.path, {});
    auto p = b->prepare_lock(3);
    ASSERT_TRUE(lock(*b, p->lock_id, parts_of(*p), 3, 1).ok());
    // The key of part 0 is worked out while the prepared parts are still in scope. It is needed
    // later to mark that part as landed.
    first_key = signed_requests::request_key(lock_text(user.hex(), 3, kDest, parts_of(*p), 1), 0);
  }
  // A crash in the middle of a line leaves a torn tail; it is cut off.
  {
    std::ofstream f(dir.path / kFeedFileName, std::ios::app);
    // The text has no closing newline, which marks it as unfinished. A complete but malformed line
    // is treated differently and stops the open.
    f << "{\"id\":2,\"fr";
  }
  auto reopened = BridgeBridge::open(BridgeSettings{admin.pk, relayer.pk, dir.path, {}, clock.fn(), err});
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  auto& b = **reopened;
  b.set_vault(vault);
  ASSERT_EQ(b.lock_count(), 1u);
  auto p = b.prepare_lock(1);
  auto r = lock(b, p->lock_id, parts_of(*p), 1, 2);
  ASSERT_TRUE(r.ok()) << error_of(r);
  // The torn line had begun with id 2, but it was never a finished record, so the next lock takes
  // 2.
  EXPECT_EQ(r->id, 2u);
  // Settled by the registry: lock 1's parts (3 = 2 + 1) both landed, lock 2's not.
  auto feed = b.locks_since(0, &copy);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_FALSE(feed[0].settled);
  std::vector<Hash32> keys{first_key};
  mark_applied(copy, keys, 4);
  EXPECT_FALSE(b.locks_since(0, &copy)[0].settled);  // one of two parts
  // The second key is taken from the file and not computed, so this also checks that the recorded
  // keys are the ones the settled flag depends on.
  std::ifstream in(dir.path / kFeedFileName);
  std::string line;
  std::getline(in, line);
  auto at = line.find("\"keys\":[\"");
  ASSERT_NE(at, std::string::npos);
  // Searching from the keys field, the first quote, comma, quote lies between the two keys.
  // Skipping these three characters leads to the 64 digits of the second key.
  auto second = hex32(line.substr(line.find("\",\"", at) + 3, 64));
  ASSERT_TRUE(second.has_value());
  mark_applied(copy, std::span<const Hash32>(&*second, 1), 5);
  EXPECT_TRUE(b.locks_since(0, &copy)[0].settled);
  // The bound is exclusive: since 1 gives lock 2, and since 2 gives nothing.
  EXPECT_EQ(b.locks_since(1, &copy).size(), 1u);
  EXPECT_TRUE(b.locks_since(2, &copy).empty());
  // The largest value must also give nothing. Adding one to it would wrap to 0 and list the whole
  // feed again.
  EXPECT_TRUE(b.locks_since(UINT64_MAX, &copy).empty());
}

// If feed ids were the prepare ids, the first submit here would appear as 2 and the second as 1. A
// poller that had read up to 2 would then never see the second lock.
TEST_F(BridgeTest, TheFeedListsByIdSoALateSubmitIsSeenPastSince) {
  // Prepared in one order, submitted in the other: the feed id is the submit's.
  auto early = bridge->prepare_lock(1);
  auto late = bridge->prepare_lock(2);
  ASSERT_LT(early->lock_id, late->lock_id);
  auto first = lock(*bridge, late->lock_id, parts_of(*late), 2, 1);
  ASSERT_TRUE(first.ok()) << error_of(first);
  auto seen = bridge->locks_since(0, &copy);
  ASSERT_EQ(seen.size(), 1u);
  const uint64_t since = seen.back().id;
  auto second = lock(*bridge, early->lock_id, parts_of(*early), 1, 2);
  ASSERT_TRUE(second.ok()) << error_of(second);
  auto next = bridge->locks_since(since, &copy);
  ASSERT_EQ(next.size(), 1u);  // the poller past `since` still gets it
  EXPECT_EQ(next[0].tx_hash, second->tx_hash);
  std::vector<uint64_t> ids;
  for (const auto& r : bridge->locks_since(0, &copy)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
}

// The bad forms include 63 and 65 digits, a last character that is not hex, and a doubled prefix
// that brings the whole string to 64 characters, which a check of length alone would accept.
TEST_F(BridgeTest, ABurnIdMustBeAPolygonTransactionHash) {
  fund({5});
  const std::string h = tx64("c0ffee");
  const std::string text = "polygon_burn_tx must be a Polygon transaction hash: 64 hex digits, with or without 0x";
  const std::vector<std::string> bad = {"", "   ", "\t\n", "burn", "0x", "0x" + h.substr(1), h + "0",
                                        h.substr(1) + "g", "0x0x" + h.substr(4)};
  for (const auto& b : bad) EXPECT_EQ(error_of(unlock(*bridge, 5, b, 1)), text) << "[" << b << "]";
  EXPECT_EQ(BridgeError::of(K::BadBurn).text, text);
  EXPECT_EQ(bridge->pending_unlocks(), 0u);
  auto ok = unlock(*bridge, 5, h, 1);  // nonce 1 untouched by the refusals
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  // The same burn written otherwise, for another amount: a second payout, refused.
  EXPECT_EQ(error_of(unlock(*bridge, 2, " 0X" + h + " ", 2)).rfind("this polygon_burn_tx has already", 0), 0u);
}

TEST_F(BridgeTest, AnUnlockWhoseBurnCannotBeRecordedGivesItsNonceBack) {
  TempDir dir;
  fund({5});
  // An ordinary file stands where the burns file needs a directory, so the burn cannot be written.
  // Removing it later clears the way.
  const auto blocker = dir.path / "burns";
  { std::ofstream(blocker) << "a file where the directory should be"; }
  auto b = make(dir.path, blocker / "vault-notes.jsonl.burns");
  const std::string burn = tx64("0xd00d");
  auto r = unlock(*b, 5, burn, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_of(r).rfind("could not record the burn durably (", 0), 0u) << error_of(r);
  EXPECT_EQ(b->pending_unlocks(), 0u);
  std::filesystem::remove(blocker);
  // The vault has a single note of 5, so besides the nonce and the burn the first try must also
  // leave that note available.
  auto again = unlock(*b, 5, burn, 1);
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(b->pending_unlocks(), 1u);
}

// A disk that fills up in the middle of a burns line: the unlock is refused, and what of
// the line went out is taken back, so the unlock sent again (or the next one) starts a
// line of its own and the record still reads back after a restart.
TEST_F(BridgeTest, ABurnsLineCutByAFullDiskLeavesTheRecordReadable) {
  // The burns file holds one good line before the disk fills, which lets the test check that the
  // good line survives along with the record made afterwards.
  TempDir dir;
  const auto burns = dir.path / "vault-notes.jsonl.burns";
  fund({5, 5});
  auto b = make(dir.path, burns);
  ASSERT_TRUE(unlock(*b, 5, tx64("a1"), 1).ok());
  const auto whole = std::filesystem::file_size(burns);
  const std::string burn = tx64("b2");
  // The result is declared outside the scope with a stand-by error, so that the size cap is lifted
  // before the checks and the second try run.
  Result<std::vector<Hash32>> cut = vesk_core::Err(BridgeError::of(K::Other));
  {
    // The cap lies 20 bytes past the end of the first line, so the write starts and then breaks
    // off instead of failing at once.
    FileSizeCap full(whole + 20);  // room for part of the next line only
    cut = unlock(*b, 5, burn, 2);
  }
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(error_of(cut).rfind("could not record the burn durably (", 0), 0u) << error_of(cut);
  // The file must be back at its old length. A leftover fragment would join with the next line and
  // make both unreadable.
  EXPECT_EQ(std::filesystem::file_size(burns), whole);
  auto again = unlock(*b, 5, burn, 2);
  ASSERT_TRUE(again.ok()) << error_of(again);
  auto reopened = BridgeBridge::open(BridgeSettings{admin.pk, relayer.pk, dir.path, burns, clock.fn(), err});
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  (*reopened)->set_vault(vault);
  // Both burns are on record: each asked again for another amount is a double unlock.
  for (const auto& [id, nonce] : {std::pair{tx64("a1"), 3}, std::pair{burn, 4}})
    EXPECT_EQ(error_of(unlock(**reopened, 2, id, uint64_t(nonce))).rfind("this polygon_burn_tx has already", 0), 0u)
        << id;
}

TEST_F(BridgeTest, ALockWhoseRecordCannotBeWrittenGivesItsNonceBack) {
  TempDir dir;
  auto b = make(dir.path, {});
  auto p = b->prepare_lock(3);
  Result<shapes::LockRecord> r = vesk_core::Err(BridgeError::of(K::Other));
  {
    // The cap equals the file's present size, so not a single byte can be added. The feed file
    // must exist as soon as the bridge is open, or reading its size would throw.
    FileSizeCap full(std::filesystem::file_size(dir.path / kFeedFileName));
    r = lock(*b, p->lock_id, parts_of(*p), 3, 1);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_of(r).rfind("could not record the lock durably (", 0), 0u) << error_of(r);
  EXPECT_EQ(b->pending_locks(), 0u);
  EXPECT_EQ(b->lock_count(), 0u);
  // Besides the nonce, the prepared lock must survive the failed write, since the same id and
  // parts are used again.
  auto again = lock(*b, p->lock_id, parts_of(*p), 3, 1);  // the same nonce
  ASSERT_TRUE(again.ok()) << error_of(again);
  // The failed attempt took no feed id, so the feed starts at 1 without a gap.
  EXPECT_EQ(again->id, 1u);
  EXPECT_EQ(b->pending_locks(), 2u);
}

TEST_F(BridgeTest, TheDestinationTextSaysWhatIsAccepted) {
  EXPECT_EQ(BridgeError::of(K::BadDest).text,
            "dest_polygon_address must be a 20-byte hex address: 40 hex digits, with or without 0x");
}

TEST_F(BridgeTest, AMalformedFeedLineIsAnErrorNamingTheFile) {
  TempDir dir;
  {
    std::ofstream f(dir.path / kFeedFileName);
    // This is valid JSON and ends with a newline, so it is no torn tail to be cut off. The open
    // fails instead of dropping a lock record without notice.
    f << "{\"id\":1}\n";
  }
  auto r = BridgeBridge::open(BridgeSettings{admin.pk, relayer.pk, dir.path, {}, clock.fn(), err});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("bridge-locks.jsonl: lock 1: "), std::string::npos) << r.error();
}

TEST_F(BridgeTest, GiveUpAtTheLimitsAndAnUnlockGivesItsNoteBack) {
  fund({1});
  auto p = bridge->prepare_lock(1);
  ASSERT_TRUE(lock(*bridge, p->lock_id, parts_of(*p), 1, 1).ok());
  ASSERT_TRUE(unlock(*bridge, 1, tx64("00"), 1).ok());
  EXPECT_EQ(vault->reserved.size(), 1u);
  const ormek_state::OrmekState none;
  // Each call counts as one attempt for each queued part. After 29,999 of them the next is still a
  // hand-out, and the one after that gives the parts up.
  for (int i = 0; i < 29999; ++i) bridge->snapshot_for_mint(none, none);
  EXPECT_EQ(bridge->snapshot_for_mint(none, none).size(), 2u);  // the 30,000th hand-out
  EXPECT_TRUE(bridge->snapshot_for_mint(none, none).empty());
  const std::string log = drain(err);
  // The clock never moved, hence the age of 0.0 seconds: the number of attempts alone ended these
  // parts.
  EXPECT_NE(log.find("\u2717 bridge lock gave up after 30000 attempts / 0.0s hash="), std::string::npos) << log;
  EXPECT_NE(log.find("\u2717 bridge unlock gave up after 30000 attempts / 0.0s hash="), std::string::npos);
  // Giving up the unlock must release its note, otherwise the vault could never spend it again.
  EXPECT_TRUE(vault->reserved.empty());
  EXPECT_EQ(log.find("refunded"), std::string::npos);  // nothing had landed
}

TEST_F(BridgeTest, GiveUpByAge) {
  auto p = bridge->prepare_lock(1);
  ASSERT_TRUE(lock(*bridge, p->lock_id, parts_of(*p), 1, 1).ok());
  const ormek_state::OrmekState none;
  // At 2399.9 seconds the part is still handed out. The next step reaches 2400 exactly, and that
  // is already too old.
  clock.advance(std::chrono::duration<double>(2399.9));
  EXPECT_EQ(bridge->snapshot_for_mint(none, none).size(), 1u);
  clock.advance(std::chrono::duration<double>(0.1));
  EXPECT_TRUE(bridge->snapshot_for_mint(none, none).empty());
  EXPECT_NE(drain(err).find("attempts / 2400.0s hash="), std::string::npos);
}

TEST_F(BridgeTest, APartGivenUpAfterASiblingLandedRefundsTheLandedParts) {
  auto p = bridge->prepare_lock(7);  // 5 + 2
  ASSERT_TRUE(lock(*bridge, p->lock_id, parts_of(*p), 7, 1).ok());
  // A refund is paid from the vault, so the vault needs a note of 5 to spend. Without it the
  // refund could not be built.
  fund({5});  // the landed part's note, now in the pool
  ormek_state::OrmekState applied;
  const Hash32 k0 = signed_requests::request_key(lock_text(user.hex(), 7, kDest, parts_of(*p), 1), 0);
  mark_applied(applied, std::span<const Hash32>(&k0, 1), 9);
  clock.advance(std::chrono::seconds(2400));
  // Part 0 has landed and part 1 is 2400 seconds old, so this call drops both and queues the
  // refund. It returns nothing itself, and the refund comes with the next call.
  EXPECT_TRUE(bridge->snapshot_for_mint(ormek_state::OrmekState{}, applied).empty());
  EXPECT_NE(drain(err).find("\u2717 bridge lock 1 refunded: 1 of 2 parts landed\n"), std::string::npos);
  auto handed = bridge->snapshot_for_mint(ormek_state::OrmekState{}, applied);
  ASSERT_EQ(handed.size(), 1u);
  // The refund has a key of its own, made from lock 1 and part 0, so it cannot be confused with
  // the shield it pays back and can land once.
  EXPECT_EQ(handed[0].key, refund_key(1, 0));
  const auto* u = handed[0].stx.tx.as<ormek_tx::Unshield>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->to, user.pk);
  // Just the landed 5 goes back to the sender. The 2 never left the wallet, so there is nothing to
  // return for it.
  EXPECT_EQ(u->amount, 5u);
  // A refunded lock must not count as settled, since one of its parts never landed.
  EXPECT_FALSE(bridge->locks_since(0, &applied)[0].settled);
}

TEST_F(BridgeTest, AWalletsQueueBoundIsCheckedBeforeTheSignature) {
  // Each lock of 1 has a single part, so the loop fills this wallet's share of the queue exactly.
  for (uint64_t n = 1; n <= pending::kMaxPerWallet; ++n) {
    auto p = bridge->prepare_lock(1);
    ASSERT_TRUE(lock(*bridge, p->lock_id, parts_of(*p), 1, n).ok());
  }
  auto p = bridge->prepare_lock(1);
  const std::string full = "the bridge lock queue is full \u2014 try again after the next block";
  // The signature is junk and would be refused by itself. The answer about the full queue shows
  // that the bound is checked before the cost of verifying a signature is paid.
  EXPECT_EQ(error_of(bridge->submit_lock(&copy, p->lock_id, user.hex(), 1, kDest, parts_of(*p), "junk", 999)), full);
  // Another wallet still fits.
  const std::string f = other.hex();
  const std::string sig = other.sign(lock_text(f, 1, kDest, parts_of(*p), 1));
  EXPECT_TRUE(bridge->submit_lock(&copy, p->lock_id, f, 1, kDest, parts_of(*p), sig, 1).ok());
}

TEST_F(BridgeTest, ConfirmAppliedDropsByKey) {
  auto p = bridge->prepare_lock(3);
  ASSERT_TRUE(lock(*bridge, p->lock_id, parts_of(*p), 3, 1).ok());
  // An empty list of keys must change nothing.
  bridge->confirm_applied({});
  EXPECT_EQ(bridge->pending_locks(), 2u);
  // The key of index 1 is confirmed, so the part with index 0 has to stay in the queue.
  const Hash32 k = signed_requests::request_key(lock_text(user.hex(), 3, kDest, parts_of(*p), 1), 1);
  bridge->confirm_applied(std::span<const Hash32>(&k, 1));
  EXPECT_EQ(bridge->pending_locks(), 1u);
}

TEST_F(BridgeTest, AdministrationChecksInOrderAndSharesOneNonceSequence) {
  // A bridge without an admin is built directly, so that the address form can be shown to be
  // checked before the question of whether an admin exists.
  auto noadmin = std::make_unique<BridgeBridge>(std::nullopt, relayer.pk);
  struct Case {
    const char* what;
    BridgeBridge* b;
    std::string admin;
    std::string sig;
    uint64_t nonce;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"malformed admin", bridge.get(), "0X" + admin.hex(), pause_sig(true, 1), 1, "wallet address must be 64-hex"},
      {"malformed, no admin", noadmin.get(), "zz", pause_sig(true, 1), 1, "wallet address must be 64-hex"},
      {"no admin configured", noadmin.get(), admin.hex(), pause_sig(true, 1), 1,
       "actor does not match the configured admin wallet"},
      {"another wallet", bridge.get(), user.hex(), user.sign("x"), 1, "actor does not match the configured admin wallet"},
      {"short sig", bridge.get(), admin.hex(), "abc", 1, "sig must be 128 hex chars (64 bytes)"},
      {"wrong text", bridge.get(), admin.hex(), pause_sig(false, 1), 1, "signature does not match the claimed wallet"},
      {"nonce 0", bridge.get(), admin.hex(), pause_sig(true, 0), 0, std::string(signed_requests::kStaleNonceText)},
  };
  // The nonce 0 case is signed correctly and still refused as stale, so the first nonce that can
  // be accepted is 1.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.b->set_paused(c.admin, true, c.sig, c.nonce)), c.want) << c.what;
  EXPECT_FALSE(bridge->paused());
  // Nonces need to rise but not by one: 7 is accepted as the first.
  ASSERT_TRUE(bridge->set_paused(admin.hex(), true, pause_sig(true, 7), 7).ok());
  ASSERT_TRUE(bridge->set_paused(admin.hex(), true, pause_sig(true, 8), 8).ok());  // already paused: fine
  EXPECT_TRUE(bridge->paused());
  // Rotation: the new relayer's form is checked before the signature; nonces follow pause's.
  EXPECT_EQ(error_of(bridge->rotate_relayer(admin.hex(), "nope", "", 9)), "wallet address must be 64-hex");
  std::string up = other.hex();
  for (char& c : up) c = char(std::toupper(uint8_t(c)));
  up = "0x" + up;
  auto rot = [&](uint64_t n) { return admin.sign("ormek-rpc/v1|bridge_rotate_relayer|" + up + "|nonce=" + std::to_string(n)); };
  // Nonce 8 was spent by a pause, so a rotation cannot use it. With separate sequences this call
  // would have been accepted.
  EXPECT_EQ(error_of(bridge->rotate_relayer(admin.hex(), up, rot(8), 8)), signed_requests::kStaleNonceText);
  ASSERT_TRUE(bridge->rotate_relayer(admin.hex(), up, rot(9), 9).ok());
  // The new relayer was sent with 0x and in upper case. It is stored as a key and reported in
  // plain lower-case hex.
  EXPECT_EQ(bridge->relayer_hex(), other.hex());
  EXPECT_EQ(bridge->admin_hex(), admin.hex());
  EXPECT_EQ(noadmin->admin_hex(), std::nullopt);
  EXPECT_EQ(bridge->config_line(), "🌉 bridge: admin=" + admin.hex() + " relayer=" + other.hex());
  EXPECT_EQ(BridgeBridge(std::nullopt, std::nullopt).config_line(),
            "🌉 bridge: admin=UNSET relayer=UNSET (locks will be rejected)");
}

// The admin's acts, kept in bridge-admin.json: a reopened bridge (the process gone as at
// a kill: nothing is flushed on the way out) has the admin's relayer and pause, whatever
// the settings say, and refuses every earlier admin body.
TEST_F(BridgeTest, AdminActsSurviveARestartAndAreNeverAcceptedTwice) {
  // Four acts are recorded and the same four signed bodies are then sent to the reopened bridge.
  TempDir dir;
  auto b = make(dir.path, {});
  EXPECT_EQ(b->relayer_source(), "environment");
  auto rot = [&](const Wallet& w, uint64_t n) {
    return admin.sign("ormek-rpc/v1|bridge_rotate_relayer|" + w.hex() + "|nonce=" + std::to_string(n));
  };
  // The acts are kept as functions so that exactly the same request, signature and nonce can be
  // sent to a second bridge.
  struct Body {
    const char* what;
    std::function<Result<void>(BridgeBridge&)> send;
  };
  // The bodies rotate away, back and away again. If the rotation back were accepted a second time,
  // the retired relayer would be in charge again, which the stored nonce prevents.
  const std::vector<Body> bodies = {
      {"rotate to other", [&](BridgeBridge& x) { return x.rotate_relayer(admin.hex(), other.hex(), rot(other, 20), 20); }},
      {"rotate back", [&](BridgeBridge& x) { return x.rotate_relayer(admin.hex(), relayer.hex(), rot(relayer, 21), 21); }},
      {"rotate to other again",
       [&](BridgeBridge& x) { return x.rotate_relayer(admin.hex(), other.hex(), rot(other, 22), 22); }},
      {"pause", [&](BridgeBridge& x) { return x.set_paused(admin.hex(), true, pause_sig(true, 23), 23); }},
  };
  for (const auto& body : bodies) ASSERT_TRUE(body.send(*b).ok()) << body.what;
  // Once an admin act is on file, the file decides who the relayer is and the setting no longer
  // counts.
  EXPECT_EQ(b->relayer_source(), "file");
  b.reset();
  // The settings still name the retired relayer.
  auto again = make(dir.path, {});
  EXPECT_EQ(again->relayer_hex(), other.hex());
  EXPECT_TRUE(again->paused());
  EXPECT_EQ(again->relayer_source(), "file");
  for (const auto& body : bodies)
    EXPECT_EQ(error_of(body.send(*again)), signed_requests::kStaleNonceText) << body.what << " was not refused";
  EXPECT_EQ(again->relayer_hex(), other.hex());
  EXPECT_TRUE(again->paused());
  ASSERT_TRUE(again->set_paused(admin.hex(), false, pause_sig(false, 24), 24).ok());
  // The retired relayer cannot unlock; the admin's can.
  fund({5});
  EXPECT_EQ(error_of(unlock(*again, 5, tx64("0xa1"), 1)), BridgeError::of(K::NotRelayer).text);
  // This request is signed by the new relayer directly, because the unlock helper always signs as
  // the old one.
  const std::string to = user.hex(), burn = tx64("0xa2");
  EXPECT_TRUE(again->submit_unlock(&copy, other.hex(), to, 5, burn, other.sign(unlock_text(to, 5, burn, 1)), 1).ok());
}

TEST_F(BridgeTest, AnAdminActThatCannotBeRecordedChangesNothingAndKeepsItsNonce) {
  TempDir dir;
  auto b = make(dir.path, {});
  ASSERT_TRUE(b->set_paused(admin.hex(), true, pause_sig(true, 3), 3).ok());
  {
    // The first act is already on file when the cap is set, so this also tests that a failed
    // rewrite leaves the earlier state in force.
    FileSizeCap cap(16);  // the state file's rewrite cannot be written
    const auto r = b->set_paused(admin.hex(), false, pause_sig(false, 4), 4);
    EXPECT_EQ(error_of(r).rfind("the admin act could not be recorded, nothing changed: ", 0), 0u) << error_of(r);
  }
  // The pause must still hold in memory. Changing it before the record is written would leave the
  // running bridge and its file in disagreement.
  EXPECT_TRUE(b->paused());
  ASSERT_TRUE(b->set_paused(admin.hex(), false, pause_sig(false, 4), 4).ok());  // the same nonce again
  b.reset();
  auto again = make(dir.path, {});
  EXPECT_FALSE(again->paused());
}

TEST_F(BridgeTest, AnUnreadableAdminStateStopsTheOpen) {
  TempDir dir;
  const auto path = dir.path / bridge_admin::kNativeFileName;
  {
    std::ofstream f(path);
    // The relayer has the right length but upper-case digits. The open must fail here, because
    // falling back to the relayer in the settings could bring a retired one back.
    f << "{\"version\":1,\"relayer\":\"" << std::string(64, 'A') << "\",\"paused\":false,\"admin_nonces\":[]}\n";
  }
  auto r = BridgeBridge::open(BridgeSettings{admin.pk, relayer.pk, dir.path, {}, clock.fn(), err});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), path.string() + ": \"relayer\" must be 64 lower-case hex digits or null");
}

TEST(BridgeKeys, BurnsNormaliseAndKeysFollowTheirLayout) {
  // Blanks around the id and a 0x prefix are removed and hex digits put in lower case. Text that
  // is not hex keeps its case, and a bare 0x has no digits after it and stays as it is.
  EXPECT_EQ(normalize_burn("  0xABcd\t"), "abcd");
  EXPECT_EQ(normalize_burn("0XAB"), "ab");
  EXPECT_EQ(normalize_burn("Burn Tx 1 "), "Burn Tx 1");
  EXPECT_EQ(normalize_burn("0x"), "0x");
  EXPECT_NE(burn_part_key("ab", 0), burn_part_key("ab", 1));
  // The lock id and the part index must not be interchangeable, or the refund of one part could
  // block that of another.
  EXPECT_NE(refund_key(1, 0), refund_key(0, 1));
  // BLAKE3 of the layout, computed apart from the bridge's code.
  std::string bytes = "ORMEK/bridge-burn/v1";
  bytes += char(0xB4);
  bytes += "ab";
  bytes += char(0xB2);
  // The index 1 is written as four bytes, low byte first. The explicit length is needed because a
  // plain C string would end at the first zero byte.
  bytes += std::string("\x01\x00\x00\x00", 4);
  vesk_blake3::Hasher h;
  h.update(vesk_core::as_bytes(bytes));
  // The expected bytes are put together by hand, so a change in the key layout fails here. Such a
  // change would make burns already paid look new to the ledger.
  EXPECT_EQ(burn_part_key("ab", 1), h.finalize());
}

}  // namespace
}  // namespace ormek_api::bridge
