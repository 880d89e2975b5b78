// The frontier's health between answers, as pure decisions over the driver's figures: a
// range answered but never joined to the frontier (parked), a frontier no reachable peer
// serves (unservable: the base moves above it), a recent-only session lagging its stored
// top (the base jumps toward the recent window), and the one-line status text. The driver
// applies them to the store and the shared state on its bookkeeping pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ormek_top_sync::block_sync::frontier {

inline constexpr uint64_t kRecentWindow = 2'048;

// The frontier figures of the unservable check.
struct Health {
  uint64_t synced = 0;            // the store's synced watermark now
  uint64_t frontier_reqs = 0;     // frontier chunk requests since the frontier last moved
  uint32_t higher_serves = 0;     // answers with headers above the frontier
  uint32_t covering_serves = 0;   // answers whose range contained the frontier
  bool recent_only = false;
  std::chrono::seconds since_advance{0};
  uint64_t peers = 0;
};

// Not recent-only, at least one frontier request, 6 or more higher serves, none covering,
// and 20 s or more without progress.
bool unservable_fires(const Health& h);
std::string unservable_check_line(const Health& h);
// The re-anchor's base: synced + chunk (saturating).
uint64_t unservable_base(uint64_t synced, uint64_t chunk);
std::string unservable_line(uint64_t synced, uint64_t frontier_reqs, uint64_t higher_serves, uint64_t old_base,
                            uint64_t new_base);

// Recent-only: with s < best and 2 s without progress, the new base: max(best - 2,048,
// sync_base) when s + 2,048 < best, else base + chunk (saturating). None otherwise.
std::optional<uint64_t> recent_window_base(uint64_t s, uint64_t best, uint64_t base, uint64_t sync_base,
                                           uint64_t chunk, std::chrono::milliseconds since_advance);
std::string recent_window_line(uint64_t s, uint64_t best, uint64_t new_base);

std::string parked_line(uint64_t s, uint64_t start, uint64_t end);

// The status text of a bookkeeping pass: no peers after 6 s of running; else a frontier
// below the tip with no byte growth and no advance for 6 s; else empty.
std::string status_text(uint64_t peers, std::chrono::milliseconds since_start, uint64_t s, uint64_t network_tip,
                        std::chrono::milliseconds since_bytes_grew, std::chrono::milliseconds since_advance);

}  // namespace ormek_top_sync::block_sync::frontier
