// Writes whose leaves are hashed elsewhere: the ledger each leaves, once the caller pays
// the accumulator what it owes, is the plain writes' ledger; the roots with the event
// log's levels split over pieces are roots().
#include "fixtures.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/known_leaves.hpp"

namespace {

using namespace ormek_state;
using fx::filled;

// A run of writes to one entry through set_balance_leaf_later, paying only the last
// value's leaf less the first's, against the same writes through set_balance: zeros
// (absent entries and erases), the native supply, a fresh entry, an existing one.
TEST(KnownLeaves, DeferredBalanceRunsTelescopeToThePlainWrites) {
  const Hash32 w = filled(1), t = filled(2);
  struct Case {
    const char* name;
    Hash32 token;
    u128 start;  // 0: absent
    std::vector<u128> writes;
  };
  const Case cases[] = {
      {"fresh entry", t, 0, {5, 9, 12}},
      {"existing entry", t, 40, {41, 3}},
      {"erased and written again", t, 40, {0, 0, 7}},
      {"ends erased", t, 40, {8, 0}},
      {"native supply follows", NATIVE, 1'000, {900, 0, 1'100}},
      {"one write back to the start", t, 40, {40}},
  };
  for (const auto& c : cases) {
    OrmekState plain;
    plain.set_balance(filled(9), NATIVE, 77);  // another entry, left alone
    if (c.start) plain.set_balance(w, c.token, c.start);
    OrmekState later = plain;
    u128 first = c.start, prev = c.start;
    for (const u128 v : c.writes) {
      plain.set_balance(w, c.token, v);
      EXPECT_EQ(set_balance_leaf_later(later, w, c.token, v), prev) << c.name;
      prev = v;
    }
    if (first != 0) later.wallet_acc.sub(wallet_leaf(w, c.token, first));
    if (prev != 0) later.wallet_acc.add(wallet_leaf(w, c.token, prev));
    EXPECT_EQ(later.roots(), plain.roots()) << c.name;
    EXPECT_EQ(later.native_supply, plain.native_supply) << c.name;
    EXPECT_EQ(encode_state(later), encode_state(plain)) << c.name;
  }
}

TEST(KnownLeaves, SlotAndEventWritesWithTheirLeaves) {
  OrmekState plain, known;
  const Hash32 c = filled(3), v = filled(4);
  for (uint8_t i = 1; i <= 3; ++i) {
    plain.set_contract_slot(c, filled(i), v);
    set_contract_slot_known_leaf(known, c, filled(i), v, contract_leaf(c, filled(i), v), true);
    plain.push_event_hash(filled(uint8_t(0x40 + i)));
    push_event_hash_known_leaf(known, filled(uint8_t(0x40 + i)), event_leaf(filled(uint8_t(0x40 + i))));
  }
  // An existing slot rewritten, not marked absent.
  plain.set_contract_slot(c, filled(2), filled(5));
  set_contract_slot_known_leaf(known, c, filled(2), filled(5), contract_leaf(c, filled(2), filled(5)), false);
  EXPECT_EQ(known.roots(), plain.roots());
  EXPECT_EQ(encode_state(known), encode_state(plain));
}

// These writes are logged for an open CommitUndo as the plain ones are: undone, the ledger
// is the one the undo started from (a fresh entry, a changed one, an erase, a new slot
// and a rewritten one).
TEST(KnownLeaves, AnUndoTakesTheseWritesBack) {
  const Hash32 w = filled(1), t = filled(2), c = filled(3);
  OrmekState s;
  s.set_balance(w, t, 40);
  s.set_balance(filled(9), NATIVE, 77);
  s.set_contract_slot(c, filled(1), filled(4));
  const auto before = encode_state(s);
  const auto roots = s.roots();
  {
    CommitUndo undo(s);
    set_balance_leaf_later(s, w, t, 41);
    set_balance_leaf_later(s, filled(8), t, 5);
    set_balance_leaf_later(s, filled(9), NATIVE, 0);
    set_contract_slot_known_leaf(s, c, filled(2), filled(5), contract_leaf(c, filled(2), filled(5)), true);
    set_contract_slot_known_leaf(s, c, filled(1), filled(6), contract_leaf(c, filled(1), filled(6)), false);
    undo.undo();
  }
  EXPECT_EQ(encode_state(s), before);
  EXPECT_EQ(s.roots(), roots);
}

// Event logs around the split's threshold and odd levels, each split into pieces of
// every few pairs (out of order), against roots().
TEST(KnownLeaves, SplitRootsAreTheRoots) {
  for (const size_t n : {0u, 1u, 2u, 3u, 1023u, 1024u, 1025u, 2047u, 3001u}) {
    OrmekState s;
    s.set_balance(filled(1), NATIVE, 5);
    for (size_t i = 0; i < n; ++i) {
      Hash32 h{};
      h[0] = uint8_t(i);
      h[1] = uint8_t(i >> 8);
      h[31] = 0x77;
      s.push_event_hash(h);
    }
    size_t calls = 0;
    const auto r = roots_split(s, [&](size_t m, const std::function<void(size_t, size_t)>& f) {
      ++calls;
      constexpr size_t kPiece = 37;
      for (size_t b = ((m - 1) / kPiece) * kPiece + 1; b-- > 0;)
        if (b % kPiece == 0) f(b, std::min(m, b + kPiece));
    });
    EXPECT_EQ(r, s.roots()) << n;
    EXPECT_EQ(calls > 0, n >= 1023) << n;  // 512 pairs or more on the first level
  }
}

}  // namespace
