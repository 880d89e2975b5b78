#include "ormek_state/roots.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "hash_words.hpp"
#include "leaf_memo.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_state {

namespace {

uint64_t load_le(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The chaining value after the first block of a two-block leaf input. That block holds
// the domain and the entry's key only (the value lies in the last block), so an entry
// written again, block after block, finds it here instead of compressing it again. One
// table per thread, direct-mapped on key bytes, each slot holding the whole block it
// answers for: a hit is a 64-byte comparison, a collision only a recomputation.
class FirstBlockCache {
 public:
  std::array<uint32_t, 8> prefix(const uint8_t* b, size_t n) noexcept {
    uint64_t k1, k2;
    std::memcpy(&k1, b + 24, 8);
    std::memcpy(&k2, b + 56, 8);
    Slot& s = slots_[size_t((k1 ^ (k2 * 0x9E3779B97F4A7C15ull)) >> 54) % kSlots];
    if (s.used && std::memcmp(s.block, b, 64) == 0) return s.cv;
    s.cv = vesk_blake3::one_chunk_prefix(vesk_core::ByteSpan(b, n));
    std::memcpy(s.block, b, 64);
    s.used = true;
    return s.cv;
  }

 private:
  static constexpr size_t kSlots = 1024;
  struct Slot {
    uint8_t block[64];
    std::array<uint32_t, 8> cv;
    bool used = false;
  };
  std::array<Slot, kSlots> slots_{};
};

std::array<uint32_t, 8> cached_prefix(const uint8_t* b, size_t n) noexcept {
  thread_local std::unique_ptr<FirstBlockCache> cache;
  if (!cache) {
    cache.reset(new (std::nothrow) FirstBlockCache);
    if (!cache) return vesk_blake3::one_chunk_prefix(vesk_core::ByteSpan(b, n));
  }
  return cache->prefix(b, n);
}

// Every leaf input is 50 to 163 bytes: one BLAKE3 chunk of at most three blocks, hashed
// without the one-shot hasher's set-up (it costs about as much as a block); two leaves of
// one entry share the blocks before the last, and an input of two blocks takes its first
// from the per-thread cache.
struct Buf {
  uint8_t b[192];
  size_t n = 0;
  void put(const void* p, size_t len) noexcept {
    std::memcpy(b + n, p, len);
    n += len;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  void put(const Hash32& h) noexcept { put(h.data(), 32); }
  void put_u128(u128 v) noexcept {
    for (int i = 0; i < 16; ++i) b[n + i] = uint8_t(v >> (8 * i));
    n += 16;
  }
  std::array<uint32_t, 8> prefix_cv() const noexcept {
    if (n > 64 && n <= 128) return cached_prefix(b, n);
    return vesk_blake3::one_chunk_prefix(vesk_core::ByteSpan(b, n));
  }
  Hash32 finish(const std::array<uint32_t, 8>& cv) const noexcept {
    return vesk_blake3::one_chunk_finish(cv, vesk_core::ByteSpan(b, n));
  }
  Hash32 digest() const noexcept { return finish(prefix_cv()); }
};

// Leaves by (kind, entry, value): 512 sets of two slots, a set chosen by the entry alone,
// so an entry written again overwrites its own stale leaf where it lies instead of
// evicting another entry's (with the value in the index, every write landed on a fresh
// slot, and a block's 18 balance writes evicted about one live leaf in eight between two
// writes of an entry). Of the two slots, a put takes the one holding that entry, else
// the one not put last. A collision only costs a hash.
class LeafMemo {
 public:
  bool find(uint8_t kind, const Hash32& k1, const Hash32& k2, const Hash32& v, Hash32& leaf) const noexcept {
    const Set& set = sets_[index(k1, k2)];
    for (const Slot& s : set.ways)
      if (s.kind == kind && hash_words::same(s.k1, k1) && hash_words::same(s.k2, k2) && hash_words::same(s.v, v)) {
        leaf = s.leaf;
        return true;
      }
    return false;
  }
  void put(uint8_t kind, const Hash32& k1, const Hash32& k2, const Hash32& v, const Hash32& leaf) noexcept {
    Set& set = sets_[index(k1, k2)];
    uint8_t way = uint8_t(set.last ^ 1);
    for (uint8_t w = 0; w < 2; ++w) {
      const Slot& s = set.ways[w];
      if (s.kind == kind && hash_words::same(s.k1, k1) && hash_words::same(s.k2, k2)) {
        way = w;
        break;
      }
    }
    Slot& s = set.ways[way];
    s.kind = kind;
    s.k1 = k1;
    s.k2 = k2;
    s.v = v;
    s.leaf = leaf;
    set.last = way;
  }

 private:
  static constexpr size_t kSets = 512;
  static size_t index(const Hash32& k1, const Hash32& k2) noexcept {
    // Each word with a multiplier of its own: a key of one repeated byte (a token id such
    // as filled(0x7A)) must not cancel out.
    const uint64_t x = load_le(k1.data()) ^ (load_le(k1.data() + 24) * 0xC2B2AE3D27D4EB4Full) ^
                       (load_le(k2.data()) * 0x9E3779B97F4A7C15ull) ^ (load_le(k2.data() + 24) * 0x94D049BB133111EBull);
    return size_t((x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull >> 55) % kSets;
  }
  struct Slot {
    uint8_t kind = 0;  // 0: empty
    Hash32 k1{}, k2{}, v{}, leaf{};
  };
  struct Set {
    Slot ways[2];
    uint8_t last = 1;  // the way put last
  };
  std::array<Set, kSets> sets_{};
};

LeafMemo* leaf_memo() noexcept {
  thread_local std::unique_ptr<LeafMemo> memo;
  if (!memo) memo.reset(new (std::nothrow) LeafMemo);
  return memo.get();  // null only when memory ran out: no memo then
}

constexpr uint8_t kWalletLeaf = 1, kContractLeaf = 2;

Hash32 amount_bytes(u128 v) noexcept {
  Hash32 b{};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b.data(), &v, 16);  // the same little-endian bytes, in two stores
  } else {
    for (int i = 0; i < 16; ++i) b[size_t(i)] = uint8_t(v >> (8 * i));
  }
  return b;
}

void put_value(Buf& x, u128 v) noexcept { x.put_u128(v); }
void put_value(Buf& x, const Hash32& v) noexcept { x.put(v); }

// The leaves of one entry before and after a write: the value is the last field and lies
// in the last block only, so both share the blocks before it.
template <class Value>
void leaf_pair(std::string_view domain, const Hash32& k1, const Hash32& k2, const Value& a, const Value& b,
               Hash32& leaf_a, Hash32& leaf_b) noexcept {
  Buf x;
  x.put(domain);
  x.put(k1);
  x.put(k2);
  const size_t at = x.n;
  put_value(x, a);
  const auto cv = x.prefix_cv();
  leaf_a = x.finish(cv);
  x.n = at;
  put_value(x, b);
  leaf_b = x.finish(cv);
}

}  // namespace

void StateAccumulator::add(const Hash32& leaf) noexcept {
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += (unsigned __int128)limbs[i] + load_le(leaf.data() + 8 * i);
    limbs[i] = uint64_t(carry);
    carry >>= 64;
  }
}

void StateAccumulator::sub(const Hash32& leaf) noexcept {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t x = load_le(leaf.data() + 8 * i);
    const unsigned __int128 d = (unsigned __int128)limbs[i] - x - borrow;
    limbs[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) ? 1 : 0;
  }
}

Hash32 StateAccumulator::root_bytes() const noexcept {
  Hash32 out;
  for (int i = 0; i < 4; ++i) std::memcpy(out.data() + 8 * i, &limbs[i], 8);
  return out;
}

Hash32 wallet_leaf(const Hash32& wallet, const Hash32& token, u128 amount) noexcept {
  Buf b;
  b.put("ORMEK/wallet-acc/v1");
  b.put(wallet);
  b.put(token);
  b.put_u128(amount);
  return b.digest();
}

void wallet_leaf_pair(const Hash32& wallet, const Hash32& token, u128 a, u128 b, Hash32& leaf_a, Hash32& leaf_b) noexcept {
  leaf_pair("ORMEK/wallet-acc/v1", wallet, token, a, b, leaf_a, leaf_b);
}

Hash32 pool_leaf(const Hash32& id, const PoolState& p) noexcept {
  Buf b;
  b.put("ORMEK/pool-acc/v1");
  b.put(id);
  b.put(p.token_a);
  b.put(p.token_b);
  b.put_u128(p.reserve_a);
  b.put_u128(p.reserve_b);
  b.put_u128(p.lp_shares);
  const uint8_t fee[2] = {uint8_t(p.fee_bps), uint8_t(p.fee_bps >> 8)};
  b.put(fee, 2);
  return b.digest();
}

Hash32 contract_leaf(const Hash32& contract, const Hash32& slot, const Hash32& value) noexcept {
  Buf b;
  b.put("ORMEK/contract-acc/v1");
  b.put(contract);
  b.put(slot);
  b.put(value);
  return b.digest();
}

void contract_leaf_pair(const Hash32& contract, const Hash32& slot, const Hash32& a, const Hash32& b, Hash32& leaf_a,
                        Hash32& leaf_b) noexcept {
  leaf_pair("ORMEK/contract-acc/v1", contract, slot, a, b, leaf_a, leaf_b);
}

Hash32 event_leaf(const Hash32& hash) noexcept {
  Buf b;
  b.put("ORMEK/event-acc/v1");
  b.put(hash);
  return b.digest();
}

bool find_wallet_leaf(const Hash32& wallet, const Hash32& token, u128 amount, Hash32& leaf) noexcept {
  const LeafMemo* m = leaf_memo();
  return m && m->find(kWalletLeaf, wallet, token, amount_bytes(amount), leaf);
}

void remember_wallet_leaf(const Hash32& wallet, const Hash32& token, u128 amount, const Hash32& leaf) noexcept {
  if (LeafMemo* m = leaf_memo()) m->put(kWalletLeaf, wallet, token, amount_bytes(amount), leaf);
}

bool find_contract_leaf(const Hash32& contract, const Hash32& slot, const Hash32& value, Hash32& leaf) noexcept {
  const LeafMemo* m = leaf_memo();
  return m && m->find(kContractLeaf, contract, slot, value, leaf);
}

void remember_contract_leaf(const Hash32& contract, const Hash32& slot, const Hash32& value, const Hash32& leaf) noexcept {
  if (LeafMemo* m = leaf_memo()) m->put(kContractLeaf, contract, slot, value, leaf);
}

Hash32 nullifier_leaf(const Hash32& nullifier) noexcept {
  Buf b;
  b.put("ORMEK/nullifier-acc/v1");
  b.put(nullifier);
  return b.digest();
}

Hash32 derive_pool_id(const Hash32& x, const Hash32& y, uint16_t fee_bps) noexcept {
  Buf b;
  b.put("ormek-state/pool-id/v1");
  const bool x_first = !(y < x);
  b.put(x_first ? x : y);
  b.put(x_first ? y : x);
  const uint8_t fee[2] = {uint8_t(fee_bps), uint8_t(fee_bps >> 8)};
  b.put(fee, 2);
  return b.digest();
}

Hash32 event_log_merkle_root(std::span<const Hash32> hashes) {
  static_assert(sizeof(Hash32) == 32);
  if (hashes.empty()) return Hash32{};
  if (hashes.size() == 1) return hashes[0];
  // A level's pairs are its hashes read 64 bytes at a time, so each level goes to BLAKE3
  // in one batched call straight from where it lies; an odd level's last hash is paired
  // with itself. Levels alternate between two buffers (the batch wants no overlap).
  size_t n = hashes.size();
  std::vector<Hash32> odd_levels((n + 1) / 2), even_levels((n + 3) / 4);
  const Hash32* in = hashes.data();
  for (size_t level = 1; n > 1; ++level) {
    Hash32* out = level % 2 ? odd_levels.data() : even_levels.data();
    const size_t pairs = n / 2;
    vesk_blake3::hash_many_64(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(in), pairs * 64),
                              vesk_core::MutByteSpan(reinterpret_cast<uint8_t*>(out), pairs * 32));
    if (n % 2) {
      uint8_t pair[64];
      std::memcpy(pair, in[n - 1].data(), 32);
      std::memcpy(pair + 32, in[n - 1].data(), 32);
      out[pairs] = vesk_blake3::hash(vesk_core::ByteSpan(pair, 64));
    }
    n = pairs + n % 2;
    in = out;
  }
  return *in;
}

}  // namespace ormek_state
