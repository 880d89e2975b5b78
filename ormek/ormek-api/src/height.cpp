#include "ormek_api/height.hpp"

namespace ormek_api::height {

std::atomic<uint64_t> APPLIED{UNSET};

void set(uint64_t h) noexcept { APPLIED.store(h, std::memory_order_relaxed); }
uint64_t get() noexcept { return APPLIED.load(std::memory_order_relaxed); }

}  // namespace ormek_api::height
