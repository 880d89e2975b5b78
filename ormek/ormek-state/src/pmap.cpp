#include "ormek_state/pmap.hpp"

namespace ormek_state::pmap_detail {

namespace {
std::atomic<uint64_t> g_owner{1};
}  // namespace

uint64_t fresh_owner() noexcept { return g_owner.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ormek_state::pmap_detail
