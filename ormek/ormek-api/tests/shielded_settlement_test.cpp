// The shielded queue's settlement on each block the producer builds: retiring what the
// pool shows, handing over the rest, giving up stale items, sweeping outcomes; plus the
// effect test per kind and the record each item is handed over as.
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_api/send.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "support.hpp"

namespace ormek_api::shielded {
namespace {

using ormek_state::ShieldedPool;
using namespace std::chrono_literals;

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}

// Sender, amount and fee are fixed, so deposits differ only in their commitment. That one byte
// gives each its own hash and decides whether a pool holding certain notes shows it.
ormek_tx::OrmekTx deposit(uint8_t cm) {
  ormek_tx::Shield s;
  s.from = filled(0xA0);
  s.amount = 1000;
  s.cm = filled(cm);
  s.fee = 100000;
  return s;
}

// Sets just the members that the effect test looks at: anchor, nullifiers and outputs. A private
// send names no wallet, which is why ToSigned expects an all-zero sender for it.
ormek_tx::OrmekTx private_send(uint8_t anchor, uint8_t nullifier, std::vector<Hash32> extra, std::vector<Hash32> outs) {
  ormek_tx::ShieldedSend s;
  s.anchor = filled(anchor);
  s.nullifier = filled(nullifier);
  s.extra_nullifiers = std::move(extra);
  s.cm_outs = std::move(outs);
  return s;
}

// A bridge on a hand-driven monotonic clock, its give-up lines in memory, its events on
// a bus with one reader.
struct Settlement : ::testing::Test {
  // Time moves only when a test changes t. Starting 1000 hours in leaves room to step the clock
  // back without going below its zero point.
  Clock::time_point t = Clock::time_point{} + 1000h;
  char* err_buf = nullptr;
  size_t err_len = 0;
  // The buffer pointer and length must be declared above this line, or their own initialisers
  // would run afterwards and overwrite what open_memstream stored. Both are valid only after a
  // flush or close.
  std::FILE* err = open_memstream(&err_buf, &err_len);
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>();
  // Subscribing while the fixture is built, before a test queues anything, means the first
  // "accepted" event is already seen.
  events::Receiver reader = bus->subscribe();
  // The clock function reads t on each call, so a change to t takes effect at the bridge's next
  // look at the time.
  ShieldedBridge bridge{[this] { return t; }, err};

  Settlement() { bridge.set_events(bus); }
  ~Settlement() override {
    // Closing comes first because it still writes to the buffer, and the caller of open_memstream
    // has to free that buffer afterwards.
    std::fclose(err);
    std::free(err_buf);
  }
  std::string err_text() {
    // Without the flush the pointer and length could still describe older contents.
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
  // "status" or "status:reason" for each tx event since the last call.
  std::vector<std::string> events() {
    // Reading removes the events, so a bare call to events() is how a test discards what happened
    // so far. The loop ends at the first item that is not an event.
    std::vector<std::string> out;
    for (;;) {
      auto item = reader.try_recv();
      if (item.kind != events::Receiver::Item::Kind::Event) break;
      const auto& e = item.event->event;
      out.push_back(e.status + (e.reason ? ":" + *e.reason : ""));
    }
    return out;
  }
  using Events = std::vector<std::string>;
};

TEST_F(Settlement, EmptyQueueDoesNothing) {
  ShieldedPool pool;
  EXPECT_EQ(bridge.retire_settled(pool), 0u);
  EXPECT_TRUE(bridge.snapshot_for_mint_excluding(pool).empty());
  EXPECT_EQ(bridge.outcome_count(), 0u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(err_text(), "");
}

TEST_F(Settlement, RetiresWhatThePoolShows) {
  // The second argument is a key under which the queued item can be found. in_flight() gives back
  // its id for as long as the item is queued.
  Hash32 held = bridge.enqueue(deposit(1), filled(0x51));
  Hash32 open = bridge.enqueue(deposit(2), filled(0x52));
  EXPECT_EQ(events(), (Events{"accepted", "accepted"}));
  ShieldedPool pool;
  // The pool now holds the first deposit's commitment, which is all it takes for a deposit to
  // count as settled.
  pool.notes.push(filled(1));

  EXPECT_EQ(bridge.retire_settled(pool), 1u);
  EXPECT_EQ(bridge.pending_len(), 1u);
  // Retiring also releases the key, while the status below stays readable as applied after the
  // item has left the queue.
  EXPECT_EQ(bridge.in_flight(filled(0x51)), std::nullopt);
  EXPECT_EQ(bridge.in_flight(filled(0x52)), open);
  ASSERT_TRUE(bridge.status(held));
  EXPECT_EQ(bridge.status(held)->kind, ShieldedStatus::Kind::Applied);
  EXPECT_EQ(bridge.status(open)->kind, ShieldedStatus::Kind::Queued);
  EXPECT_EQ(events(), (Events{"applied"}));
  EXPECT_EQ(bridge.retire_settled(pool), 0u);  // nothing left that the pool shows
  EXPECT_TRUE(events().empty());
}

TEST_F(Settlement, SettledItemStaysQueuedWithOneInBlockEventPerStretch) {
  Hash32 id = bridge.enqueue(deposit(1));
  // This deposit is in neither pool, so it is offered every time and shows that leaving out one
  // item does not hold back the rest.
  Hash32 other = bridge.enqueue(deposit(2));
  events();
  ShieldedPool shows, lacks;
  shows.notes.push(filled(1));

  for (int i = 0; i < 3; ++i) {
    auto out = bridge.snapshot_for_mint_excluding(shows);
    ASSERT_EQ(out.size(), 1u);  // only the other deposit
    EXPECT_EQ(ormek_tx::OrmekTx::hash(out[0].tx), other);
  }
  // Three rounds with the item in the pool give a single event, because it is sent when the item
  // enters the pool and not on each block built.
  EXPECT_EQ(events(), (Events{"in_block"}));
  EXPECT_EQ(bridge.status(id)->kind, ShieldedStatus::Kind::Queued);
  EXPECT_TRUE(bridge.status(id)->in_frontier);
  // Rounds in which the item was left out do not count as offers, so they do not bring it nearer
  // to the attempt limit.
  EXPECT_EQ(bridge.status(id)->offers, 0u);
  EXPECT_EQ(bridge.status(other)->offers, 3u);

  // The pool stops showing it (the block did not stay): offered again, mark cleared ...
  EXPECT_EQ(bridge.snapshot_for_mint_excluding(lacks).size(), 2u);
  EXPECT_FALSE(bridge.status(id)->in_frontier);
  EXPECT_EQ(bridge.status(id)->offers, 1u);
  // ... and the next stretch in the pool announces it once more.
  bridge.snapshot_for_mint_excluding(shows);
  // The second call in the same stretch must add no further event.
  bridge.snapshot_for_mint_excluding(shows);
  EXPECT_EQ(events(), (Events{"in_block"}));
}

// A queued item has no transaction signature of its own, so the record is filled in: the sender
// comes from the transaction, the nonce is 0, the signature is 64 zero bytes and the public key is
// empty.
TEST_F(Settlement, HandsOverTheBlockRecord) {
  bridge.enqueue(deposit(7));
  auto out = bridge.snapshot_for_mint_excluding(ShieldedPool{});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tx, deposit(7));
  EXPECT_EQ(out[0].from_pubkey, filled(0xA0));
  EXPECT_EQ(out[0].nonce, 0u);
  EXPECT_EQ(out[0].sig_scheme, ormek_tx::SigScheme::Ed25519Hot);
  EXPECT_EQ(out[0].sig, ormek_tx::Bytes(64, 0));
  EXPECT_TRUE(out[0].pubkey.empty());
}

TEST_F(Settlement, GivesUpAtTheAgeLimitEvenWhenThePoolShowsIt) {
  Hash32 id = bridge.enqueue(deposit(1), filled(0x51));
  events();
  ShieldedPool shows;
  shows.notes.push(filled(1));

  // Just under the limit the item is left out of the block because the pool shows it, but it stays
  // in the queue.
  t += kPendingMaxAge - 100ms;  // 2,399.9 s: still live
  EXPECT_TRUE(bridge.snapshot_for_mint_excluding(shows).empty());
  EXPECT_EQ(bridge.pending_len(), 1u);
  EXPECT_EQ(events(), (Events{"in_block"}));

  // The limit is inclusive: an age of exactly 2,400 s is enough to give up.
  t += 100ms;  // 2,400 s
  EXPECT_TRUE(bridge.snapshot_for_mint_excluding(shows).empty());
  EXPECT_EQ(bridge.pending_len(), 0u);
  EXPECT_EQ(bridge.in_flight(filled(0x51)), std::nullopt);
  // The count is 0 because the pool showed the item in every round, so it was never offered.
  EXPECT_EQ(err_text(), "\u2717 shielded tx gave up after 0 attempts / 2400.0s hash=" + hex_lower(id) + "\n");
  // The age limit wins over the pool: an item the pool still shows ends as rejected and not as
  // applied, unless retire_settled has taken it out earlier.
  EXPECT_EQ(events(), (Events{"rejected:gave up: not included before the pending limit"}));
  ASSERT_TRUE(bridge.status(id));
  EXPECT_EQ(bridge.status(id)->kind, ShieldedStatus::Kind::Rejected);
  EXPECT_EQ(bridge.status(id)->reason, kGaveUpReason);
}

TEST_F(Settlement, AClockBehindTheQueuedTimeNeverGivesUp) {
  bridge.enqueue(deposit(1));
  // The item was queued at 1000 h and the clock now reads 999 h. The negative age must count as
  // young; wrapped into a large unsigned number it would pass the limit at once.
  t -= 1h;
  EXPECT_EQ(bridge.snapshot_for_mint_excluding(ShieldedPool{}).size(), 1u);
  EXPECT_EQ(bridge.pending_len(), 1u);
}

TEST_F(Settlement, GivesUpAfterThirtyThousandOffers) {
  Hash32 id = bridge.enqueue(deposit(1));
  ShieldedPool lacks;
  // The 30,000th offer is still handed out. Only the call after it finds the count at the limit
  // and drops the item.
  for (uint32_t i = 0; i < kPendingMaxAttempts; ++i) ASSERT_EQ(bridge.snapshot_for_mint_excluding(lacks).size(), 1u);
  EXPECT_EQ(bridge.status(id)->offers, 30000u);
  events();
  // Five seconds are far below the age limit, so the count alone causes the give-up, and the log
  // line has a known duration to show.
  t += 5s;
  EXPECT_TRUE(bridge.snapshot_for_mint_excluding(lacks).empty());
  EXPECT_EQ(err_text(), "\u2717 shielded tx gave up after 30000 attempts / 5.0s hash=" + hex_lower(id) + "\n");
  EXPECT_EQ(events(), (Events{"rejected:gave up: not included before the pending limit"}));
}

TEST_F(Settlement, OutcomeSweepCapsAndAges) {
  // 16,385 outcomes, the first one oldest: the sweep keeps the newest 16,384.
  std::vector<std::pair<Hash32, TxOutcome>> batch;
  // Copies the number into the first four bytes, which gives each outcome its own id.
  auto id_of = [](uint32_t i) {
    Hash32 h{};
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  // Recorded one second before the others, so it is the single oldest entry and the sweep has no
  // tie to break.
  bridge.record_outcomes({{id_of(0), TxOutcome::applied()}});
  t += 1s;
  // Adds 16,384 outcomes to the one already there, which is one over the cap.
  for (uint32_t i = 1; i <= kOutcomeCap; ++i) batch.emplace_back(id_of(i), TxOutcome::applied());
  bridge.record_outcomes(std::move(batch));
  EXPECT_EQ(bridge.outcome_count(), kOutcomeCap);
  EXPECT_EQ(bridge.status(id_of(0)), std::nullopt);
  EXPECT_TRUE(bridge.status(id_of(kOutcomeCap)));
}

TEST_F(Settlement, MultiplesOf256SweepOldOutcomes) {
  auto id_of = [](uint32_t i) {
    Hash32 h{};
    // The number fills only the first four bytes, so this last byte stays in place and keeps even
    // id 0 from being all zeros.
    h[31] = 0xEE;
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  std::vector<std::pair<Hash32, TxOutcome>> old;
  // 254 entries leave room for two more records, the second of which brings the total to 256.
  for (uint32_t i = 0; i < 254; ++i) old.emplace_back(id_of(i), TxOutcome::rejected("x"));
  bridge.record_outcomes(std::move(old));
  // The old entries are one second short of the age limit here, and a total of 255 does not start
  // a sweep.
  t += kOutcomeMaxAge - 1s;
  bridge.record_outcomes({{id_of(1000), TxOutcome::applied()}});  // 255: no sweep
  t += 1s;
  bridge.record_outcomes({{id_of(1001), TxOutcome::applied()}});  // 256: the 6-hour-old 254 go
  // At 256 entries the 254 old ones are exactly at the limit and are removed. The entry from one
  // second ago and the new one remain.
  EXPECT_EQ(bridge.outcome_count(), 2u);
  EXPECT_TRUE(bridge.status(id_of(1000)));
  EXPECT_EQ(bridge.status(id_of(0)), std::nullopt);
}

TEST_F(Settlement, ChainStateAlsoSettlesByAppliedRegistry) {
  Hash32 id = bridge.enqueue(deposit(3));
  ormek_state::OrmekState chain;
  // The chain's pool does not hold the commitment, so at first the deposit is offered like any
  // other.
  EXPECT_EQ(bridge.snapshot_for_mint_excluding(chain).size(), 1u);
  // The registry entry is stored under the transaction's hash. The pool is unchanged, so this
  // entry alone settles the item for both calls below.
  chain.set_contract_slot(ormek_state::APPLIED_REGISTRY, id, ormek_state::applied_registry_value(9));
  EXPECT_TRUE(bridge.snapshot_for_mint_excluding(chain).empty());
  EXPECT_EQ(bridge.retire_settled(chain), 1u);
  EXPECT_EQ(bridge.status(id)->kind, ShieldedStatus::Kind::Applied);
}

// A given-up item reads "rejected" with its reason through the transaction status route.
TEST_F(Settlement, GivenUpItemReadsRejectedOverHttp) {
  // The application state shares ownership of its bridge, so this test makes its own on the same
  // clock and stream and does not use the fixture's member.
  auto shared = std::make_shared<ShieldedBridge>([this] { return t; }, err);
  Hash32 id = shared->enqueue(deposit(4));
  auto state = AppState::with_defaults(nullptr);
  state.shielded = shared;
  test::TestServer server(state);
  auto before = test::http(server.port(), "GET", "/v1/transactions/" + hex_lower(id));
  EXPECT_NE(before.body.find(R"("status":"pending")"), std::string::npos) << before.body;
  t += kPendingMaxAge;
  // Called for its effect: building a block is where the item past its age is given up. The
  // returned list is not needed.
  shared->snapshot_for_mint_excluding(ShieldedPool{});
  auto after = test::http(server.port(), "GET", "/v1/transactions/" + hex_lower(id));
  EXPECT_NE(after.body.find(R"("status":"rejected","reason":"gave up: not included before the pending limit")"),
            std::string::npos)
      << after.body;
}

// ---------------------------------------------------------------- effect per kind

TEST(AlreadyInPool, ByKind) {
  ShieldedPool pool;
  pool.notes.push(filled(0xC1));
  pool.notes.push(filled(0xC2));
  // Wallet 0x11 has both keys in the pool, while 0x12 below has only its spend key, so a
  // registration that brings an encryption key for 0x12 is not settled yet.
  pool.addresses.insert_or_assign(filled(0x11), filled(0x21));
  pool.encrypt_keys.insert_or_assign(filled(0x11), filled(0x31));
  pool.addresses.insert_or_assign(filled(0x12), filled(0x22));
  // Anchor 0xA5 belongs to epoch 3: its nullifiers are scoped to that epoch.
  pool.anchor_epoch.insert_or_assign(filled(0xA5), 3);
  // Spent nullifiers of epoch 3 are stored in scoped form, so the test has to look up the anchor's
  // epoch first and scope the nullifier the same way.
  pool.nullifiers.insert(ormek_state::scoped_nullifier(3, filled(0xD1)));
  pool.nullifiers.insert(ormek_state::scoped_nullifier(3, filled(0xD2)));
  pool.nullifiers.insert(filled(0xD3));  // live set, epoch 0

  // Passing nullopt leaves the encryption key unset. Such a registration is settled when the spend
  // key alone matches.
  auto reg = [](uint8_t wallet, uint8_t shield, std::optional<uint8_t> encrypt) {
    ormek_tx::RegisterShieldedAddress r;
    r.wallet = filled(wallet);
    r.pk_shield = filled(shield);
    if (encrypt) r.pk_encrypt = filled(*encrypt);
    return ormek_tx::OrmekTx(r);
  };
  auto unshield = [](uint8_t anchor, uint8_t nullifier, std::vector<Hash32> outs) {
    ormek_tx::Unshield u;
    u.anchor = filled(anchor);
    u.nullifier = filled(nullifier);
    u.cm_outs = std::move(outs);
    return ormek_tx::OrmekTx(u);
  };
  // A plain send leaves nothing in the shielded pool to compare, so the expected answer is false.
  ormek_tx::Send plain;
  struct Case {
    const char* what;
    ormek_tx::OrmekTx tx;
    // The send rows change one condition at a time. Nullifier 0xD3.. is only in the live set, so
    // it does not count as spent under anchor 0xA5.. of epoch 3, but it does under the unknown
    // anchor 0xEE.., which falls back to the live set.
    bool in_pool;
  } cases[] = {
      {"registration, keys match", reg(0x11, 0x21, 0x31), true},
      {"registration without encryption key", reg(0x11, 0x21, std::nullopt), true},
      {"registration, other spend key", reg(0x11, 0x29, 0x31), false},
      {"registration, other encryption key", reg(0x11, 0x21, 0x39), false},
      {"registration, pool has no encryption key", reg(0x12, 0x22, 0x32), false},
      {"registration, unknown wallet", reg(0x13, 0x21, std::nullopt), false},
      {"deposit held", deposit(0xC2), true},
      {"deposit not held", deposit(0xC3), false},
      {"send, epoch nullifiers spent, outputs held", private_send(0xA5, 0xD1, {filled(0xD2)}, {filled(0xC1)}), true},
      {"send, extra nullifier unspent", private_send(0xA5, 0xD1, {filled(0xD4)}, {filled(0xC1)}), false},
      {"send, output not held", private_send(0xA5, 0xD1, {}, {filled(0xC1), filled(0xC9)}), false},
      {"send, nullifier only in the live set", private_send(0xA5, 0xD3, {}, {}), false},
      {"send, unknown anchor reads the live set", private_send(0xEE, 0xD3, {}, {filled(0xC2)}), true},
      {"unshield, spent and held", unshield(0xA5, 0xD2, {filled(0xC1)}), true},
      {"unshield, unspent", unshield(0xA5, 0xD4, {}), false},
      {"transparent send", ormek_tx::OrmekTx(plain), false},
  };
  for (const auto& c : cases) EXPECT_EQ(already_in_pool(pool, c.tx), c.in_pool) << c.what;
}

TEST(ToSigned, FromPubkeyIsTheActingWallet) {
  ormek_tx::TokenDeploy token;
  token.creator = filled(3);
  ormek_tx::MandateCreate mandate;
  mandate.agent = filled(4);
  ormek_tx::BankExecute exec;
  // Both wallets are set, to different values, so the expected 0x06.. proves that the executor is
  // taken as the sender and not the from member.
  exec.from = filled(5);
  exec.executor = filled(6);
  ormek_tx::GaugePush gauge;
  gauge.authority = filled(7);
  // Kinds that name no wallet, such as the private send and the unknown kind, are expected to give
  // an all-zero sender.
  struct Case {
    ormek_tx::OrmekTx tx;
    Hash32 from;
  } cases[] = {
      {deposit(1), filled(0xA0)},
      {private_send(1, 2, {}, {}), Hash32{}},
      {ormek_tx::OrmekTx(ormek_tx::Unknown{}), Hash32{}},
      {token, filled(3)},
      {mandate, filled(4)},
      {exec, filled(6)},
      {gauge, filled(7)},
  };
  for (const auto& c : cases) {
    auto s = send::to_signed(c.tx);
    // The kind name is printed on failure because the rows carry no label of their own.
    EXPECT_EQ(s.from_pubkey, c.from) << ormek_tx::tx_kind_name(c.tx.kind());
    EXPECT_EQ(s.tx, c.tx);
    EXPECT_EQ(s.sig_scheme, ormek_tx::SigScheme::Ed25519Hot);
    EXPECT_EQ(s.sig.size(), 64u);
    EXPECT_TRUE(s.pubkey.empty());
    EXPECT_EQ(s.nonce, 0u);
  }
}

}  // namespace
}  // namespace ormek_api::shielded
