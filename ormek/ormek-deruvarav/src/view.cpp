/*
 * Hashes a 32-byte block hash into a table key by multiplying and folding its words, mixed with
 * random keys from the operating system.
 */
#include "ormek_deruvarav/view.hpp"

#include "vesk_core/random.hpp"

namespace ormek_deruvarav {
namespace {

struct Seed {
  uint64_t k[4];
  Seed() {
    for (auto& x : k) x = vesk_core::os_random_u64();
  }
};
const Seed& seed() {
  // Drawn once per process: a key change would make entries already in a table unfindable.
  static const Seed s;
  return s;
}

// 64x64 -> 128 multiply folded to 64 bits.
inline uint64_t mum(uint64_t a, uint64_t b) {
  unsigned __int128 p = (unsigned __int128)a * b;
  return uint64_t(p) ^ uint64_t(p >> 64);
}

}  // namespace

size_t HashKey::operator()(const Hash& h) const {
  const Seed& s = seed();
  uint64_t w[4];
  std::memcpy(w, h.data(), 32);
  return size_t(mum(w[0] ^ s.k[0], w[1] ^ s.k[1] ^ 0x9E3779B97F4A7C15ull) ^
                mum(w[2] ^ s.k[2], w[3] ^ s.k[3] ^ 0xA0761D6478BD642Full));
}

}  // namespace ormek_deruvarav
