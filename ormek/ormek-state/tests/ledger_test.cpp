// Ledger reads and writes: zero-removal, accumulator upkeep, native supply, pools, event
// log, changed balances, cap supply, and the state roots they give.
#include "fixtures.hpp"

namespace {

using namespace ormek_state;
using fx::filled;

// An absent balance reads as 0 and an absent slot as the zero hash, while a pool that is not held
// reads as a null pointer, so callers must test that pointer before use.
TEST(Ledger, EmptyReadsAndRoots) {
  OrmekState s;
  EXPECT_EQ(s.balance_of(filled(1), filled(2)), 0u);
  EXPECT_EQ(s.contract_slot(filled(1), filled(2)), Hash32{});
  EXPECT_EQ(s.pool(filled(1)), nullptr);
  EXPECT_EQ(s.roots(), StateRoots{});
}

// The roots depend on the balances held now and not on the writes that led there, so each detour
// below has to end on the roots it started from.
TEST(Ledger, BalanceWritesRestoreRoots) {
  OrmekState s;
  const Hash32 w = filled(1), t = filled(2);
  s.set_balance(w, t, 0);  // absent -> nothing
  EXPECT_TRUE(s.wallets.empty());
  s.set_balance(w, NATIVE, 40);
  const StateRoots before = s.roots();
  const u128 supply = s.native_supply;
  s.set_balance(w, t, 5);
  // Writing 0 must take the leaf for 5 back out of the accumulator and add no leaf for 0, or the
  // roots would differ from the earlier ones.
  s.set_balance(w, t, 0);
  EXPECT_EQ(s.roots(), before);
  EXPECT_EQ(s.wallets.size(), 1u);
  // The supply follows the difference of each native write: 40 to 9 takes off 31, and 9 to 40 puts
  // it back.
  s.set_balance(w, NATIVE, 9);
  s.set_balance(w, NATIVE, 40);
  EXPECT_EQ(s.roots(), before);
  EXPECT_EQ(s.native_supply, supply);
  s.set_balance(w, NATIVE, 0);
  s.set_balance(w, NATIVE, 40);
  EXPECT_EQ(s.roots(), before);
  // Same balance twice: the second write changes nothing.
  s.set_balance(w, NATIVE, 40);
  EXPECT_EQ(s.roots(), before);
  // Order of writes does not matter.
  OrmekState a, b;
  a.set_balance(filled(1), t, 5);
  a.set_balance(filled(2), t, 7);
  b.set_balance(filled(2), t, 7);
  b.set_balance(filled(1), t, 5);
  EXPECT_EQ(a.roots(), b.roots());
  // The encoded bytes must agree too, so the order of insertion may not show in the encoding.
  EXPECT_EQ(encode_state(a), encode_state(b));
}

TEST(Ledger, NativeSupplySaturatesAndFloors) {
  OrmekState s;
  s.set_balance(filled(1), NATIVE, 100);
  s.native_supply = 10;  // inconsistent storage: the old balance exceeds the supply
  // The old balance comes off first and stops at zero, then the new one is added: 10 - 100 gives
  // 0, and 0 + 7 gives 7. Adding first would end at 0 instead.
  s.set_balance(filled(1), NATIVE, 7);
  EXPECT_EQ(s.native_supply, 7u);
  s.native_supply = ~u128(0) - 1;
  // The sum would pass the top of 128 bits and wrap round to 3; the supply stays at the maximum
  // instead.
  s.set_balance(filled(2), NATIVE, 5);
  EXPECT_EQ(s.native_supply, ~u128(0));
  s.set_balance(filled(3), filled(9), 5);
  EXPECT_EQ(s.native_supply, ~u128(0));
  EXPECT_EQ(s.cap_supply(), ~u128(0));
}

TEST(Ledger, PoolsAndAccruedFees) {
  OrmekState s;
  PoolState p{filled(1), filled(2), 10, 20, 30, 30, 0};
  s.set_pool(filled(5), p);
  const StateRoots once = s.roots();
  // The accumulator is a sum, so a rewrite has to replace the old leaf; adding the same leaf a
  // second time would move the root.
  s.set_pool(filled(5), p);
  EXPECT_EQ(s.roots(), once);
  p.accrued_fees = 99;
  s.set_pool(filled(5), p);
  EXPECT_EQ(s.roots(), once);  // accrued fees are not in the leaf
  p.reserve_a = 11;
  s.set_pool(filled(5), p);
  EXPECT_NE(s.roots(), once);
  // An accumulator given just the final leaf matches only if the leaf with reserve_a 10 was
  // subtracted when 11 was written.
  StateAccumulator only;
  only.add(pool_leaf(filled(5), p));
  EXPECT_EQ(s.pool_acc, only);
}

TEST(Ledger, ContractSlotsAndEventLog) {
  OrmekState s;
  // The zero hash stands for an absent slot, so writing it to an empty state creates no entry.
  s.set_contract_slot(filled(1), filled(2), Hash32{});
  EXPECT_TRUE(s.contracts.empty());
  s.set_contract_slot(filled(1), filled(2), filled(3));
  s.set_contract_slot(filled(1), filled(2), Hash32{});
  EXPECT_TRUE(s.contracts.empty());
  EXPECT_TRUE(s.contract_acc.is_zero());
  s.push_event_hash(filled(4));
  // With a single event the log root is that event's hash itself, with no further hashing.
  EXPECT_EQ(s.roots().event_log_root, filled(4));
  std::vector<Hash32> hs = {filled(5), filled(6), filled(7)};
  // Restoring replaces the list and rebuilds the accumulator from it, so nothing of the earlier
  // filled(4) may remain in either.
  s.restore_block_event_log(hs);
  EXPECT_EQ(s.block_events, hs);
  StateAccumulator acc;
  for (auto& h : hs) acc.add(event_leaf(h));
  EXPECT_EQ(s.events_acc, acc);
  // The argument refers to the vector being replaced, so clearing that vector before copying from
  // it would lose the hashes.
  s.restore_block_event_log(s.block_events);  // aliasing its own list
  EXPECT_EQ(s.block_events, hs);
  s.restore_block_event_log({});
  EXPECT_TRUE(s.block_events.empty());
  EXPECT_TRUE(s.events_acc.is_zero());
}

TEST(Ledger, ChangedBalances) {
  OrmekState a;
  a.set_balance(filled(1), filled(1), 5);
  a.set_balance(filled(2), NONCE_TOKEN, 1);
  a.set_balance(filled(3), filled(1), 8);
  EXPECT_TRUE(a.changed_balances(a).empty());
  OrmekState b = a;
  b.set_balance(filled(1), filled(1), 0);      // 5 -> absent
  b.set_balance(filled(2), NONCE_TOKEN, 2);    // not reported
  b.set_balance(filled(0), filled(9), 4);      // new, sorts first
  b.set_balance(filled(3), filled(1), 9);
  // The result lists what changed from a to b, with b's values, in ascending wallet order. A
  // removed balance appears as 0, and nonce rows are left out.
  const auto c = a.changed_balances(b);
  EXPECT_EQ(c, (std::vector<BalanceChange>{{filled(0), filled(9), 4}, {filled(1), filled(1), 0}, {filled(3), filled(1), 9}}));
  // The copy did not change the original.
  EXPECT_EQ(a.balance_of(filled(1), filled(1)), 5u);
}

TEST(Ledger, CapSupplyAddsShieldedValue) {
  OrmekState s;
  s.set_balance(filled(1), NATIVE, 1000);
  s.shielded.value_locked_v1 = 50;
  s.shielded.v7.emplace();
  s.shielded.v7->value_locked = 7;
  // Native supply plus both generations' locked value: 1000 + 50 + 7.
  EXPECT_EQ(s.cap_supply(), 1057u);
  s.shielded.v7->value_locked = ~u128(0);
  // Both sums saturate: 50 plus the maximum stays at the maximum, and adding the native 1000 on
  // top does not wrap either.
  EXPECT_EQ(s.shielded.value_locked(), ~u128(0));
  EXPECT_EQ(s.cap_supply(), ~u128(0));
}

TEST(Ledger, StateRootsJson) {
  StateRoots r{filled(1), filled(2), filled(3), filled(4)};
  const std::string j = vesk_codec::to_json_string(r);
  auto back = vesk_codec::from_json<StateRoots>(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
  // A hash is read from JSON as an array of 32 numbers; this builds one with each byte set to 1.
  std::string a = "[1";
  for (int i = 1; i < 32; ++i) a += ",1";
  a += "]";
  // Fields are matched by name, so their order is free and the unknown field is skipped.
  auto reordered = vesk_codec::from_json<StateRoots>(R"({"extra":5,"contract_state_root":)" + a + R"(,"event_log_root":)" + a +
                                                      R"(,"dex_state_root":)" + a + R"(,"wallet_state_root":)" + a + "}");
  ASSERT_TRUE(reordered.ok()) << reordered.error().message;
  auto missing = vesk_codec::from_json<StateRoots>(R"({"contract_state_root":)" + a + R"(,"dex_state_root":)" + a +
                                                   R"(,"wallet_state_root":)" + a + "}");
  ASSERT_FALSE(missing.ok());
  // The quoted text is exactly 30 characters long, so anything the parser adds after it is not
  // compared.
  EXPECT_EQ(missing.error().message.substr(0, 30), "missing field `event_log_root`");
  // The four roots are also accepted as a plain array, without field names.
  auto arr = vesk_codec::from_json<StateRoots>("[" + a + "," + a + "," + a + "," + a + "]");
  EXPECT_TRUE(arr.ok());
}

}  // namespace
