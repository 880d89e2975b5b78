// The shared operation queue: request keys, the queue and wallet bounds, the hand-over
// with its give-up limits on an injected clock, the applied and frontier registries,
// confirmations and the give-up hook.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ormek_api/pending_queue.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::pending {
namespace {

struct TestPolicy {
  static constexpr std::string_view kName = "test";
  using Extra = int;
  static std::string gave_up_line(const Entry<Extra>& e, double age_s, const Hash32& key) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "gave up %u %.1f %02x %d\n", e.attempts, age_s, key[0], e.extra);
    return buf;
  }
};
using Q = PendingQueue<TestPolicy>;

Hash32 filled(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}
Hash32 numbered(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(n >> (8 * i));
  h[31] = 0xEE;
  return h;
}

ormek_tx::OrmekTx swap(uint8_t from, unsigned __int128 amount = 5) {
  ormek_tx::Swap s;
  s.from = filled(from);
  s.pool = filled(0x50);
  s.in_token = filled(0x60);
  s.in_amt = amount;
  return ormek_tx::OrmekTx{s};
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

struct PendingEntries : ::testing::Test {
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  Clock::time_point now = t0;
  std::FILE* err = std::tmpfile();
  Q q{[this] { return now; }, err};
  ~PendingEntries() override { std::fclose(err); }
  void advance(std::chrono::milliseconds d) { now += d; }
};

TEST(PendingQueueText, FullText) {
  EXPECT_EQ(full_text("exchange"), "the exchange queue is full \u2014 try again after the next block");
}

TEST_F(PendingEntries, KeysNotIdsNameEntries) {
  const Hash32 w = filled(1);
  // An equal operation under two keys (two nonces): two entries, one id.
  ASSERT_EQ(q.queue(filled(0xA1), swap(1), w, 1), Admission::Ok);
  ASSERT_EQ(q.queue(filled(0xA2), swap(1), w, 2), Admission::Ok);
  EXPECT_EQ(q.pending_len(), 2u);
  auto out = q.snapshot_for_mint();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, out[1].id);
  EXPECT_NE(out[0].key, out[1].key);
  for (const auto& h : out) {
    EXPECT_EQ(h.id, ormek_tx::OrmekTx::hash(swap(1)));
    EXPECT_EQ(h.stx, send::to_signed(swap(1)));
  }
  // The same key again: the entry stays as it was (attempts, time, transaction, extra).
  advance(std::chrono::seconds(5));
  ASSERT_EQ(q.queue(filled(0xA1), swap(1, 999), w, 7), Admission::Ok);
  EXPECT_EQ(q.pending_len(), 2u);
  auto e = q.find(filled(0xA1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attempts, 1u);
  EXPECT_EQ(e->queued_at, t0);
  EXPECT_EQ(e->tx, swap(1));
  EXPECT_EQ(e->extra, 1);
  EXPECT_EQ(e->wallet, w);
  EXPECT_FALSE(q.find(filled(0xA3)));
  EXPECT_TRUE(q.contains(filled(0xA2)));
  // Confirming one key leaves the other: both land.
  const Hash32 one[] = {filled(0xA1)};
  q.confirm_applied(one);
  EXPECT_EQ(q.pending_len(), 1u);
  EXPECT_TRUE(q.contains(filled(0xA2)));
  // Their shared id reads queued while either entry is, then applied.
  const Hash32 id = ormek_tx::OrmekTx::hash(swap(1));
  EXPECT_EQ(q.status_of(id)->kind, IdStatus::Kind::Queued);
  EXPECT_EQ(q.status_of(id)->queue, "test");
  const Hash32 other[] = {filled(0xA2)};
  q.confirm_applied(other);
  EXPECT_EQ(q.status_of(id)->kind, IdStatus::Kind::Applied);
  EXPECT_FALSE(q.status_of(ormek_tx::OrmekTx::hash(swap(2))));
}

// Departures are remembered up to the bound, the earliest forgotten first.
TEST_F(PendingEntries, StatusOfRemembersTheNewestDepartures) {
  const auto id_of = [](uint32_t i) { return ormek_tx::OrmekTx::hash(swap(1, 1 + i)); };
  for (uint32_t i = 0; i <= kRememberedIds; ++i) {
    ASSERT_EQ(q.queue(numbered(i), swap(1, 1 + i), numbered(i), 0), Admission::Ok);
    const Hash32 key[] = {numbered(i)};
    q.confirm_applied(key);
  }
  EXPECT_FALSE(q.status_of(id_of(0)));
  EXPECT_EQ(q.status_of(id_of(1))->kind, IdStatus::Kind::Applied);
  EXPECT_EQ(q.status_of(id_of(kRememberedIds))->kind, IdStatus::Kind::Applied);
}

TEST_F(PendingEntries, ConfirmApplied) {
  ASSERT_EQ(q.queue(filled(1), swap(1), filled(1), 0), Admission::Ok);
  q.confirm_applied({});
  const Hash32 unknown[] = {filled(9), filled(8)};
  q.confirm_applied(unknown);
  EXPECT_EQ(q.pending_len(), 1u);
  const Hash32 twice[] = {filled(1), filled(1)};
  q.confirm_applied(twice);
  EXPECT_EQ(q.pending_len(), 0u);
  // A confirmed key queued again starts afresh.
  advance(std::chrono::seconds(3));
  ASSERT_EQ(q.queue(filled(1), swap(1), filled(1), 0), Admission::Ok);
  EXPECT_EQ(q.find(filled(1))->attempts, 0u);
  EXPECT_EQ(q.find(filled(1))->queued_at, now);
  // A fresh queue hands nothing over.
  Q fresh;
  EXPECT_TRUE(fresh.snapshot_for_mint().empty());
  EXPECT_EQ(fresh.pending_len(), 0u);
}

TEST_F(PendingEntries, WalletBound) {
  const Hash32 w = filled(1);
  for (uint32_t i = 0; i < kMaxPerWallet; ++i) {
    ASSERT_EQ(q.admit(w), Admission::Ok);
    ASSERT_EQ(q.queue(numbered(i), swap(1), w, 0), Admission::Ok);
  }
  EXPECT_EQ(q.admit(w), Admission::Full);
  EXPECT_EQ(q.queue(numbered(999), swap(1), w, 0), Admission::Full);
  EXPECT_FALSE(q.contains(numbered(999)));
  // A key already queued is no new entry: still Ok.
  EXPECT_EQ(q.queue(numbered(0), swap(1), w, 0), Admission::Ok);
  EXPECT_EQ(q.admit(filled(2)), Admission::Ok);
  // Room again once one of the wallet's entries leaves, whichever way.
  const Hash32 k[] = {numbered(3)};
  q.confirm_applied(k);
  EXPECT_EQ(q.admit(w), Admission::Ok);
  ASSERT_EQ(q.queue(numbered(1000), swap(1), w, 0), Admission::Ok);
  EXPECT_EQ(q.admit(w), Admission::Full);
  advance(kMaxAge);
  (void)q.snapshot_for_mint();  // all given up
  EXPECT_EQ(q.pending_len(), 0u);
  EXPECT_EQ(q.admit(w), Admission::Ok);
}

TEST_F(PendingEntries, QueueBound) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < kMaxEntries / kMaxPerWallet; ++w)
    for (uint32_t i = 0; i < kMaxPerWallet; ++i, ++n)
      ASSERT_EQ(q.queue(numbered(n), swap(1), numbered(0x100000 + w), 0), Admission::Ok);
  EXPECT_EQ(q.pending_len(), kMaxEntries);
  EXPECT_EQ(q.admit(filled(0x77)), Admission::Full);
  EXPECT_EQ(q.queue(filled(0x77), swap(1), filled(0x77), 0), Admission::Full);
  const Hash32 k[] = {numbered(0)};
  q.confirm_applied(k);
  EXPECT_EQ(q.admit(filled(0x77)), Admission::Ok);
}

TEST_F(PendingEntries, GiveUpAtThirtyThousandHandOuts) {
  ASSERT_EQ(q.queue(filled(0xAB), swap(1), filled(1), 42), Admission::Ok);
  for (uint32_t i = 0; i < kMaxAttempts - 1; ++i) ASSERT_EQ(q.snapshot_for_mint().size(), 1u);
  ASSERT_EQ(q.find(filled(0xAB))->attempts, 29999u);
  // 29,999 hand-outs: handed out once more.
  ASSERT_EQ(q.snapshot_for_mint().size(), 1u);
  EXPECT_EQ(q.find(filled(0xAB))->attempts, 30000u);
  EXPECT_EQ(read_all(err), "");
  // 30,000: given up by the next hand-over, young as it is.
  advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(q.snapshot_for_mint().empty());
  EXPECT_EQ(q.pending_len(), 0u);
  EXPECT_EQ(read_all(err), "gave up 30000 2.5 ab 42\n");
}

TEST_F(PendingEntries, GiveUpAtTwentyFourHundredSeconds) {
  std::vector<std::pair<Hash32, int>> hooked;
  q.on_gave_up([&](const Hash32& k, Q::EntryT&& e) { hooked.emplace_back(k, e.extra); });
  ASSERT_EQ(q.queue(filled(0xC1), swap(1), filled(1), 1), Admission::Ok);
  advance(std::chrono::milliseconds(2399900));
  ASSERT_EQ(q.snapshot_for_mint().size(), 1u);  // 2,399.9 s: handed out
  EXPECT_TRUE(hooked.empty());
  advance(std::chrono::milliseconds(100));  // 2,400.0 s: given up
  EXPECT_TRUE(q.snapshot_for_mint().empty());
  EXPECT_EQ(read_all(err), "gave up 1 2400.0 c1 1\n");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].first, filled(0xC1));
  EXPECT_EQ(hooked[0].second, 1);
}

// A clock that reads earlier than the entry's time measures no age: handed out.
TEST_F(PendingEntries, UnmeasurableAgeIsYoung) {
  ASSERT_EQ(q.queue(filled(1), swap(1), filled(1), 0), Admission::Ok);
  now = t0 - std::chrono::hours(1);
  EXPECT_EQ(q.snapshot_for_mint().size(), 1u);
  EXPECT_EQ(q.pending_len(), 1u);
}

Hash32 registry_key(ormek_state::OrmekState& s, const Hash32& key, uint64_t height) {
  s.set_contract_slot(ormek_state::APPLIED_REGISTRY, key, ormek_state::applied_registry_value(height));
  return key;
}

TEST_F(PendingEntries, AppliedRegistryRetiresFrontierSkips) {
  ormek_state::OrmekState applied, frontier;
  registry_key(applied, filled(1), 7);    // landed and settled
  registry_key(frontier, filled(2), 8);   // in the block being minted on
  registry_key(applied, filled(3), 9);    // both
  registry_key(frontier, filled(3), 9);
  for (uint8_t k = 1; k <= 4; ++k) ASSERT_EQ(q.queue(filled(k), swap(k), filled(k), k), Admission::Ok);
  // Even past the give-up limits, a settled key leaves without a give-up line.
  advance(kMaxAge);
  auto out = q.snapshot_for_mint(frontier, applied);
  EXPECT_TRUE(out.empty());  // 2 skipped, 4 given up
  EXPECT_EQ(q.pending_len(), 1u);
  EXPECT_TRUE(q.contains(filled(2)));
  EXPECT_EQ(read_all(err), "gave up 0 2400.0 04 4\n");
  // Skipping is no hand-out: attempts unchanged; once the frontier moves on, handed out
  // (or, here, given up by age).
  EXPECT_EQ(q.find(filled(2))->attempts, 0u);
  now = t0;
  auto again = q.snapshot_for_mint(ormek_state::OrmekState{}, ormek_state::OrmekState{});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].key, filled(2));
  EXPECT_EQ(key_applied_at(applied, filled(1)), 7u);
  EXPECT_EQ(key_applied_at(applied, filled(2)), std::nullopt);
  EXPECT_TRUE(key_applied(frontier, filled(2)));
}

TEST_F(PendingEntries, HandOverCopiesNotTakes) {
  ASSERT_EQ(q.queue(filled(1), swap(1), filled(1), 0), Admission::Ok);
  for (int i = 1; i <= 3; ++i) {
    auto out = q.snapshot_for_mint();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key, filled(1));
    EXPECT_EQ(out[0].stx.from_pubkey, filled(1));
    EXPECT_EQ(q.find(filled(1))->attempts, uint32_t(i));
  }
}

}  // namespace
}  // namespace ormek_api::pending
