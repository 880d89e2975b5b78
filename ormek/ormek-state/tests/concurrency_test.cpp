// Shared reads and copies across threads: pool_root filling its memo cells from many
// readers at once, and a copy of the ledger encoded while the original keeps appending.
// Run under ThreadSanitizer to check the memory orderings as well as the results.
#include <thread>

#include "fixtures.hpp"

namespace {

using namespace ormek_state;

OrmekState ledger_with_notes(int n) {
  OrmekState s;
  auto& p = s.shielded;
  for (int i = 0; i < n; ++i) EXPECT_TRUE(p.append_note_in(false, fx::v1_cm(i + 1), std::nullopt).ok());
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(p.spend_nullifier_in_epoch(0, fx::pattern(i)).ok());
  p.v7.emplace();
  p.v7->epoch = 1;
  for (int i = 0; i < 40; ++i) p.v7->notes.push(fx::v7_cm(i + 1));
  return s;
}

TEST(Concurrency, PoolRootFromManyReaders) {
  const OrmekState s = ledger_with_notes(300);
  ShieldedPool reference = *vesk_codec::from_msgpack<ShieldedPool>(vesk_codec::to_msgpack(s.shielded, vesk_codec::Form::Positional));
  const Hash32 expect = reference.pool_root();
  ASSERT_FALSE(s.shielded.nullifier_acc.is_set());
  std::vector<std::thread> ts;
  std::vector<Hash32> got(8);
  for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] { got[t] = s.shielded_pool_root(); });
  for (auto& t : ts) t.join();
  for (const Hash32& g : got) EXPECT_EQ(g, expect);
}

TEST(Concurrency, CopyEncodedWhileOriginalAppends) {
  OrmekState live = ledger_with_notes(2000);
  const OrmekState copy = live;
  const std::vector<uint8_t> expect = encode_state(copy);
  std::atomic<bool> go{false};
  std::vector<uint8_t> encoded;
  std::thread reader([&] {
    while (!go.load(std::memory_order_acquire)) {
    }
    for (int i = 0; i < 20; ++i) encoded = encode_state(copy);
  });
  go.store(true, std::memory_order_release);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(live.shielded.append_note_in(false, fx::v1_cm(100000 + i), std::string("c")).ok());
    live.set_balance(fx::pattern(i % 97), NATIVE, u128(i + 1));
  }
  reader.join();
  EXPECT_EQ(encoded, expect);
  EXPECT_EQ(copy.shielded.notes.size(), 2000u);
  EXPECT_EQ(live.shielded.notes.size(), 5000u);
}

}  // namespace

namespace {

// Copies of one map written and dropped on many threads at once, each thread freeing
// nodes that others made and leaving freed nodes in its cache when it ends: every copy
// holds exactly its own writes over the shared start, the trees stay well formed, the
// original is untouched, and no node is handed out twice.
TEST(Concurrency, CopiesWrittenAndDroppedOnManyThreads) {
  using Map = PMap<uint64_t, uint64_t, 8, 8>;
  Map base;
  for (uint64_t k = 0; k < 20000; ++k) base.insert_or_assign(k * 3, k);
  std::vector<std::thread> ts;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Map mine = base;  // copying from one map on many threads at once is allowed
        const uint64_t tag = uint64_t(t) * 1000 + uint64_t(round);
        for (uint64_t k = uint64_t(t); k < 20000; k += 97) mine.insert_or_assign(k * 3, tag);
        for (uint64_t k = uint64_t(t); k < 20000; k += 389) mine.erase(k * 3 + 3 * 97);
        for (uint64_t k = 0; k < 600; ++k) mine.insert_or_assign(k * 3 + 1, tag);
        size_t seen = 0;
        mine.for_each([&](uint64_t k, uint64_t v) {
          ++seen;
          if (k % 3 == 1 && v != tag) ++bad[t];
          return true;
        });
        if (!mine.valid() || seen != mine.size()) ++bad[t];
        if (const uint64_t* v = mine.find(uint64_t(t) * 3); !v || *v != tag) ++bad[t];
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
  EXPECT_TRUE(base.valid());
  size_t seen = 0;
  base.for_each([&](uint64_t k, uint64_t v) {
    EXPECT_EQ(k, v * 3);
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 20000u);
}

}  // namespace
