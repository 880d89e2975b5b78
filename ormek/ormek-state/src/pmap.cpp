#include "ormek_state/pmap.hpp"

namespace ormek_state::pmap_detail {

namespace {
std::atomic<uint64_t> g_owner{1};
std::atomic<uint64_t> g_prio{0x9E3779B97F4A7C15ULL};
}  // namespace

uint64_t fresh_owner() noexcept { return g_owner.fetch_add(1, std::memory_order_relaxed); }

// Tree shape never shows outside the map, so priorities only need to look random.
uint64_t next_priority() noexcept {
  uint64_t z = g_prio.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace ormek_state::pmap_detail
