// Leaf digests, pool ids, event-log roots, nullifier scoping and the pool root of a
// fixture against vectors from b3sum (tests/b3sum_vectors.py); accumulator arithmetic.
#include <random>

#include "fixtures.hpp"
#include "leaf_memo.hpp"
#include "vesk_blake3/blake3.hpp"

namespace {

using namespace ormek_state;
using fx::pattern;

TEST(Roots, DigestsMatchIndependentVectors) {
  auto v = fx::vectors();
  ASSERT_GE(v.size(), 11u);
  const Hash32 w = pattern(1), t = pattern(2), c = pattern(3), s = pattern(4), val = pattern(5), h = pattern(6);
  PoolState p{w, t, 1000000, 2500, 50000, 30, 77};
  EXPECT_EQ(fx::hex(wallet_leaf(w, t, (u128(1) << 64) + 5)), v["wallet_leaf"]);
  EXPECT_EQ(fx::hex(pool_leaf(h, p)), v["pool_leaf"]);
  EXPECT_EQ(fx::hex(contract_leaf(c, s, val)), v["contract_leaf"]);
  EXPECT_EQ(fx::hex(event_leaf(h)), v["event_leaf"]);
  EXPECT_EQ(fx::hex(nullifier_leaf(h)), v["nullifier_leaf"]);
  EXPECT_EQ(fx::hex(derive_pool_id(w, t, 30)), v["pool_id"]);
  EXPECT_EQ(fx::hex(derive_pool_id(t, w, 30)), v["pool_id"]);
  EXPECT_NE(derive_pool_id(w, t, 31), derive_pool_id(w, t, 30));
  EXPECT_EQ(fx::hex(scoped_nullifier(3, h)), v["scoped_nullifier_3"]);
  EXPECT_EQ(scoped_nullifier(0, h), h);
  EXPECT_NE(scoped_nullifier(1, h), scoped_nullifier(2, h));
  std::vector<Hash32> ev;
  for (int i = 0; i < 5; ++i) ev.push_back(pattern(10 + i));
  EXPECT_EQ(fx::hex(event_log_merkle_root(std::span(ev).first(3))), v["event_root_3"]);
  EXPECT_EQ(fx::hex(event_log_merkle_root(ev)), v["event_root_5"]);
  EXPECT_EQ(event_log_merkle_root(std::span(ev).first(1)), ev[0]);
  EXPECT_EQ(event_log_merkle_root({}), Hash32{});

  // Pool root of a first-generation fixture.
  ShieldedPool pool;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.append_note_in(false, fx::v1_cm(1000 + 17 * i), std::nullopt).ok());
  pool.epoch = 2;
  ASSERT_TRUE(pool.spend_nullifier_in_epoch(0, pattern(20)).ok());
  ASSERT_TRUE(pool.spend_nullifier_in_epoch(0, pattern(21)).ok());
  pool.value_locked_v1 = 12345;
  for (int i = 0; i < 2; ++i) {
    EpochArchive a;
    a.root = pattern(30 + i);
    pool.archive.push(a);
  }
  EXPECT_EQ(fx::hex(pool.current_root()), v["v1_root"]);
  EXPECT_EQ(fx::hex(pool.pool_root()), v["pool_root_v1_fixture"]);
}

// Wallet and contract leaves, whose first block a per-thread table remembers, against
// BLAKE3 of their bytes laid out here: keys written again and again (found in the table),
// thousands of keys sharing its slots, keys equal but for one byte of the first block, and
// values changing only the last block.
// The event-log root against the tree written out level by level, one pair at a time, at
// sizes where the batched hashing meets odd levels and partial vector widths.
TEST(Roots, EventLogRootEqualsThePairByPairTree) {
  std::mt19937_64 rng(7);
  for (size_t n : {2, 3, 16, 17, 31, 32, 33, 63, 100, 129, 1000, 1025}) {
    std::vector<Hash32> level(n);
    for (auto& h : level)
      for (auto& b : h) b = uint8_t(rng());
    const Hash32 got = event_log_merkle_root(level);
    while (level.size() > 1) {
      if (level.size() % 2) level.push_back(level.back());
      std::vector<Hash32> up;
      for (size_t i = 0; i < level.size(); i += 2) {
        uint8_t pair[64];
        std::copy(level[i].begin(), level[i].end(), pair);
        std::copy(level[i + 1].begin(), level[i + 1].end(), pair + 32);
        up.push_back(vesk_blake3::hash(vesk_core::ByteSpan(pair, 64)));
      }
      level = std::move(up);
    }
    EXPECT_EQ(got, level[0]) << n << " hashes";
  }
}

TEST(Roots, RememberedFirstBlocksGiveTheLeavesOfTheBytes) {
  auto bytes_of = [](std::string_view domain, const Hash32& a, const Hash32& b, const void* value, size_t n) {
    vesk_core::Bytes x(domain.begin(), domain.end());
    x.insert(x.end(), a.begin(), a.end());
    x.insert(x.end(), b.begin(), b.end());
    const auto* v = static_cast<const uint8_t*>(value);
    x.insert(x.end(), v, v + n);
    return vesk_blake3::hash(x);
  };
  auto wallet = [&](const Hash32& w, const Hash32& t, u128 amount) {
    uint8_t le[16];
    for (int i = 0; i < 16; ++i) le[i] = uint8_t(amount >> (8 * i));
    return bytes_of("ORMEK/wallet-acc/v1", w, t, le, 16);
  };
  auto contract = [&](const Hash32& c, const Hash32& s, const Hash32& v) {
    return bytes_of("ORMEK/contract-acc/v1", c, s, v.data(), 32);
  };
  std::mt19937_64 rng(5);
  auto random_hash = [&] {
    Hash32 h;
    for (auto& b : h) b = uint8_t(rng());
    return h;
  };
  std::vector<std::pair<Hash32, Hash32>> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back({random_hash(), random_hash()});
  // Equal but for one byte inside the first block, at either end of the key bytes.
  for (size_t at : {0u, 31u}) {
    auto k = keys[0];
    k.first[at] ^= 1;
    keys.push_back(k);
    k = keys[0];
    k.second[at < 11 ? at : 10] ^= 1;
    keys.push_back(k);
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& [a, b] = keys[(i * 7 + size_t(round)) % keys.size()];
      const u128 amount = (u128(rng()) << 64) | rng();
      ASSERT_EQ(wallet_leaf(a, b, amount), wallet(a, b, amount)) << round << " " << i;
      Hash32 l1, l2;
      wallet_leaf_pair(a, b, amount, amount + 1, l1, l2);
      ASSERT_EQ(l1, wallet(a, b, amount));
      ASSERT_EQ(l2, wallet(a, b, amount + 1));
      const Hash32 v = random_hash();
      ASSERT_EQ(contract_leaf(a, b, v), contract(a, b, v)) << round << " " << i;
      contract_leaf_pair(a, b, v, a, l1, l2);
      ASSERT_EQ(l1, contract(a, b, v));
      ASSERT_EQ(l2, contract(a, b, a));
    }
  }
}

// The thread's memo of written leaves answers only for the exact entry, value and kind,
// and after any number of other entries it either misses or gives the right leaf.
TEST(Roots, RememberedLeavesAnswerOnlyForTheirEntryAndValue) {
  const Hash32 w = pattern(11), t = pattern(12), v = pattern(13);
  remember_wallet_leaf(w, t, 500, wallet_leaf(w, t, 500));
  remember_contract_leaf(w, t, v, contract_leaf(w, t, v));
  Hash32 got;
  ASSERT_TRUE(find_wallet_leaf(w, t, 500, got));
  EXPECT_EQ(got, wallet_leaf(w, t, 500));
  ASSERT_TRUE(find_contract_leaf(w, t, v, got));
  EXPECT_EQ(got, contract_leaf(w, t, v));
  auto flip = [](Hash32 h, size_t at) {
    h[at] ^= 1;
    return h;
  };
  Hash32 v500{};
  v500[0] = 0xF4;
  v500[1] = 0x01;  // 500's bytes as a slot value: another kind of entry
  const struct {
    const char* what;
    bool found;
  } misses[] = {
      {"another amount", find_wallet_leaf(w, t, 501, got)},
      {"amount in the high half", find_wallet_leaf(w, t, (u128(1) << 64) + 500, got)},
      {"wallet's first byte", find_wallet_leaf(flip(w, 0), t, 500, got)},
      {"wallet's last byte", find_wallet_leaf(flip(w, 31), t, 500, got)},
      {"token's first byte", find_wallet_leaf(w, flip(t, 0), 500, got)},
      {"slot value's last byte", find_contract_leaf(w, t, flip(v, 31), got)},
      {"a slot with the balance's bytes", find_contract_leaf(w, t, v500, got)},
  };
  for (const auto& m : misses) EXPECT_FALSE(m.found) << m.what;

  std::mt19937_64 rng(9);
  std::vector<std::pair<Hash32, u128>> kept;
  for (int i = 0; i < 5000; ++i) {
    Hash32 k = pattern(uint8_t(i));
    for (size_t j = 0; j < 8; ++j) k[j] = uint8_t(rng());
    const u128 a = rng() % 1000 + 1;
    remember_wallet_leaf(k, t, a, wallet_leaf(k, t, a));
    kept.push_back({k, a});
  }
  size_t hits = 0;
  for (const auto& [k, a] : kept)
    if (find_wallet_leaf(k, t, a, got)) {
      ++hits;
      ASSERT_EQ(got, wallet_leaf(k, t, a));
    }
  EXPECT_GT(hits, 300u);
  EXPECT_LT(hits, 5000u);
}

TEST(Roots, AccumulatorWraps) {
  StateAccumulator a;
  const Hash32 leaf = pattern(9);
  a.sub(leaf);
  // 2^256 - leaf: adding the leaf back gives zero.
  StateAccumulator b = a;
  b.add(leaf);
  EXPECT_TRUE(b.is_zero());
  Hash32 one{};
  one[0] = 1;
  StateAccumulator c;
  c.sub(one);
  EXPECT_EQ(c.root_bytes(), fx::filled(0xff));
  c.add(one);
  EXPECT_TRUE(c.is_zero());
  // Carry across limbs.
  Hash32 low{};
  for (int i = 0; i < 8; ++i) low[i] = 0xff;
  StateAccumulator d;
  d.add(low);
  d.add(one);
  EXPECT_EQ(d.limbs, (std::array<uint64_t, 4>{0, 1, 0, 0}));
}

}  // namespace
