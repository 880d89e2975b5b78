// The mining settings: every reader looks its variable up again on each call, so a
// changed value takes effect at the next use.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "ormek_api/mining.hpp"
#include "ormek_pipeline/mint/rate_governor.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_api::mining {

namespace {

// The value when set and valid UTF-8.
std::optional<std::string> setting(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

uint64_t u64_or(const char* name, uint64_t fallback) {
  const auto v = setting(name);
  if (!v) return fallback;
  return vesk_core::parse_unsigned(*v).value_or(fallback);
}

uint32_t u32_or(const char* name, uint32_t fallback) {
  const uint64_t v = u64_or(name, fallback);
  return v > UINT32_MAX ? fallback : uint32_t(v);
}

double f64_or(const char* name, double fallback) {
  const auto v = setting(name);
  if (!v) return fallback;
  return ormek_pipeline::mint::parse_f64(*v).value_or(fallback);
}

std::atomic<bool> g_bounds_warned{false};

}  // namespace

uint32_t blake4_bits() { return u32_or("ORMEK_MINING_BLAKE4_BITS", 16); }
uint64_t vdf_t() { return u64_or("ORMEK_MINING_VDF_T", 600); }
uint64_t share_vdf_t() { return u64_or("ORMEK_SHARE_VDF_T", 8); }
uint32_t share_ease_bits() { return u32_or("ORMEK_SHARE_EASE_BITS", 0); }
double target_win_secs() { return f64_or("ORMEK_MINING_TARGET_WIN_SECS", 120.0); }
double vardiff_rate() { return f64_or("ORMEK_VARDIFF_RATE", 0.5); }
uint64_t share_pool_retain_pct() { return std::min<uint64_t>(u64_or("ORMEK_SHARE_POOL_RETAIN_PCT", 95), 99); }
double retarget_interval_secs() { return f64_or("ORMEK_MINING_RETARGET_INTERVAL_SECS", 20.0); }

std::pair<uint32_t, uint32_t> blake4_bits_bounds() {
  const uint32_t lo = u32_or("ORMEK_MIN_BLAKE4_BITS", 8), hi = u32_or("ORMEK_MAX_BLAKE4_BITS", 48);
  if (lo <= hi) return {lo, hi};
  // A reversed clamp has no meaning: retarget between the defaults, and say so once.
  if (!g_bounds_warned.exchange(true))
    fmt::print(stderr,
               "⚠ mining: ORMEK_MIN_BLAKE4_BITS ({}) is above ORMEK_MAX_BLAKE4_BITS ({}); the retarget keeps to the "
               "defaults 8..48\n",
               lo, hi);
  return {8, 48};
}

Hash32 mining_seed(const Hash32& frontier, uint64_t height) noexcept {
  uint8_t le[8];
  vesk_core::store_le64(le, height);
  vesk_blake3::Hasher h;
  h.update(std::string_view("ormek-g0/mining-challenge/v1")).update(frontier).update(vesk_core::ByteSpan(le, 8));
  return h.finalize();
}

uint64_t target_for_bits(uint32_t bits) noexcept { return vesk_miner::pow::target_for_bits(bits); }

}  // namespace ormek_api::mining
