// The dashboard sync's numeric settings, with their defaults and clamps. A value is an
// unsigned decimal with an optional leading "+"; unset, not UTF-8 or not a number gives
// the default; a number out of range is clamped, silently. The `*_from` forms take the
// raw value (nullopt when unset), the others read the environment when called.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ormek_sync::settings {

inline constexpr const char* kChunkVar = "ORMEK_SYNC_CHUNK";                 // 10,000; 1,024 to 65,536
inline constexpr const char* kInflightVar = "ORMEK_SYNC_INFLIGHT";           // 16; 1 to 16
inline constexpr const char* kWatchdogVar = "ORMEK_SYNC_WATCHDOG_SECS";      // 45; 5 to 600
inline constexpr const char* kLookaheadVar = "ORMEK_SYNC_LOOKAHEAD_CHUNKS";  // 64; below 5 is 4; to 4,096
inline constexpr const char* kWorkersVar = "ORMEK_SYNC_WORKER_THREADS";      // 3; 2 to 32

uint64_t chunk_from(std::optional<std::string_view> raw);
uint64_t inflight_base_from(std::optional<std::string_view> raw);
uint64_t watchdog_secs_from(std::optional<std::string_view> raw);
uint64_t lookahead_chunks_from(std::optional<std::string_view> raw);
uint64_t worker_threads_from(std::optional<std::string_view> raw);

uint64_t chunk();
uint64_t inflight_base();
uint64_t watchdog_secs();
uint64_t lookahead_chunks();  // read afresh for every chunk request
uint64_t worker_threads();

}  // namespace ormek_sync::settings
