/*
 * Derives each challenge by hashing the 32-byte seed with a counter, so two coins given the same
 * material, reseeds and draws in the same order yield the same values. Reseeding replaces the seed
 * and restarts the counter, while grinding hashes nonces against the current seed and changes
 * nothing.
 */
#include "vesk_stark/coin.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vesk_blake3/blake3.hpp"

namespace vesk_stark {

PublicCoin::PublicCoin(vesk_core::ByteSpan material) : seed_(vesk_blake3::hash(material)) {}

void PublicCoin::reseed(vesk_core::ByteSpan data) {
  vesk_blake3::Hasher h;
  h.update(vesk_core::ByteSpan(seed_.data(), seed_.size()));
  h.update(data);
  seed_ = h.finalize();
  counter_ = 0;
}

namespace {
Digest hash_seed_word(const Digest& seed, uint64_t w) {
  uint8_t buf[40];
  std::memcpy(buf, seed.data(), 32);
  vesk_core::store_le64(buf + 32, w);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, 40));
}
}  // namespace

uint64_t PublicCoin::next_word() {
  ++counter_;
  const Digest d = hash_seed_word(seed_, counter_);
  return vesk_core::load_le64(d.data());
}

Felt PublicCoin::draw_felt() {
  for (;;) {
    const uint64_t w = next_word();
    // A skipped word still advances the counter, which prover and verifier do alike.
    if (w < kModulus) return Felt::from_canonical(w);
  }
}

std::vector<size_t> PublicCoin::draw_positions(size_t count, size_t domain_size) {
  std::vector<size_t> out;
  out.reserve(count);
  // The mask keeps the low bits, so in a domain of 8 the word 13 gives position 5. Duplicates are
  // not redrawn, so the result can be shorter than count.
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<size_t>(next_word() & (domain_size - 1)));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool PublicCoin::grinding_ok(uint64_t nonce, unsigned bits) const {
  if (bits == 0) return true;
  const uint64_t w = vesk_core::load_le64(hash_seed_word(seed_, nonce).data());
  const uint64_t mask = bits >= 64 ? ~0ULL : ((1ULL << bits) - 1);
  return (w & mask) == 0;
}

uint64_t PublicCoin::grind(unsigned bits) const {
  if (bits == 0) return 0;
  constexpr uint64_t kBatch = 1 << 14;
  // Batches run in ascending order and each finishes before the next, so the first batch with a
  // hit holds the smallest nonce.
  for (uint64_t base = 0;; base += kBatch) {
    std::atomic<uint64_t> best{~0ULL};
    tbb::parallel_for(tbb::blocked_range<uint64_t>(base, base + kBatch, 1024), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t n = r.begin(); n < r.end(); ++n) {
        // A stale best only costs extra hashes, since best never rises within a batch.
        if (n >= best.load(std::memory_order_relaxed)) return;
        if (grinding_ok(n, bits)) {
          uint64_t cur = best.load();
          // A failed exchange reloads cur, so the loop ends once n is stored or a smaller nonce is
          // there.
          while (n < cur && !best.compare_exchange_weak(cur, n)) {
          }
          return;
        }
      }
    });
    if (best.load() != ~0ULL) return best.load();
  }
}

}  // namespace vesk_stark
