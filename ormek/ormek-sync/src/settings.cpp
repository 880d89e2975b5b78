/*
 * Turns the raw text of a setting into a bounded number. A reader without arguments hands its
 * variable name to read(), which fetches the text and passes it to the matching `*_from` parser,
 * and clamped() settles default and limits. Nothing is cached, so a changed variable shows at the
 * next call.
 */
#include "ormek_sync/settings.hpp"

#include <algorithm>
#include <string>

#include "vesk_core/env.hpp"

namespace ormek_sync::settings {

namespace {

uint64_t clamped(std::optional<std::string_view> raw, uint64_t fallback, uint64_t lo, uint64_t hi) {
  if (!raw) return fallback;
  const auto v = vesk_core::parse_unsigned(*raw);
  if (!v) return fallback;
  return std::clamp(*v, lo, hi);
}

// The returned view points into `hold`, so the caller must keep that string alive and unchanged
// while the view is in use.
std::optional<std::string_view> env(const char* name, std::string& hold) {
  auto v = vesk_core::env_get(name);
  if (!v) return std::nullopt;
  hold = std::move(*v);
  return std::string_view(hold);
}

template <uint64_t (*From)(std::optional<std::string_view>)>
uint64_t read(const char* name) {
  std::string hold;
  return From(env(name, hold));
}

}  // namespace

uint64_t chunk_from(std::optional<std::string_view> raw) { return clamped(raw, 10000, 1024, 65536); }
uint64_t inflight_base_from(std::optional<std::string_view> raw) { return clamped(raw, 16, 1, 16); }
uint64_t watchdog_secs_from(std::optional<std::string_view> raw) { return clamped(raw, 45, 5, 600); }
uint64_t lookahead_chunks_from(std::optional<std::string_view> raw) {
  const uint64_t v = clamped(raw, 64, 0, 4096);
  // 0 to 4 all give 4; 5 is the first value to pass unchanged.
  return v < 5 ? 4 : v;
}
uint64_t worker_threads_from(std::optional<std::string_view> raw) { return clamped(raw, 3, 2, 32); }

uint64_t chunk() { return read<chunk_from>(kChunkVar); }
uint64_t inflight_base() { return read<inflight_base_from>(kInflightVar); }
uint64_t watchdog_secs() { return read<watchdog_secs_from>(kWatchdogVar); }
uint64_t lookahead_chunks() { return read<lookahead_chunks_from>(kLookaheadVar); }
uint64_t worker_threads() { return read<worker_threads_from>(kWorkersVar); }

}  // namespace ormek_sync::settings
