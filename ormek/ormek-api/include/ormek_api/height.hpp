// The node's last applied height, one process-wide cell. The node's loop writes it after
// each applied block; the integrity view and the event stream read it.
#pragma once

#include <atomic>
#include <cstdint>

namespace ormek_api::height {

// No block applied yet.
inline constexpr uint64_t UNSET = UINT64_MAX;

// Relaxed atomic: readers may trail the writer by a block; nothing is ordered by it.
extern std::atomic<uint64_t> APPLIED;

// Stores the height of the last applied block.
void set(uint64_t h) noexcept;
// The last applied height, or UNSET.
uint64_t get() noexcept;

}  // namespace ormek_api::height
