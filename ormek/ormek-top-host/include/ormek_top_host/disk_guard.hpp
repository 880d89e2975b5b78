// The disk guard: keeps the hosted node and the dashboard's block store from filling the
// disk. One setting, ORMEK_MIN_FREE_GB (GB = 2^30 bytes), read afresh at each use.
//
// Threading: the cells are relaxed atomics (STORE_DIR is set once under its own lock);
// every function may be called from any thread. The watcher threads run until the process
// ends (the node watcher ends after it has stopped the node once).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top::disk_guard {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kDefaultFloor = 4 * kGiB;
inline constexpr uint64_t kUnknown = UINT64_MAX;
inline constexpr std::string_view kFloorVar = "ORMEK_MIN_FREE_GB";

// Free bytes available to this user on the volume of the first existing directory at or
// above `path`; nothing when none exists or the query fails.
std::optional<uint64_t> free_bytes(const std::filesystem::path& path);

// The floor in bytes for a value of ORMEK_MIN_FREE_GB (nothing = unset): positive finite
// GB times 2^30 rounded down (capped at 2^64-1); 0 is off (nothing); anything else 4 GB.
std::optional<uint64_t> start_floor(std::optional<std::string_view> value);
// The same with the hosted node's exception: with default_on false an unset or blank
// variable is off. Reads the environment.
std::optional<uint64_t> node_floor(bool default_on);
// min(floor, 1 GB).
inline uint64_t stop_level(uint64_t floor) { return floor < kGiB ? floor : kGiB; }

// The hosted node's start check: a refusal text, or nothing (start).
std::optional<std::string> check_start(const std::filesystem::path& data_dir, bool default_on);
// Starts "own-node-disk-guard" (nothing when the floor is off); returns at once.
void watch(const std::filesystem::path& data_dir, bool default_on);

// The block store: measures once, records the cells, starts "light-store-disk-guard".
// 0 off or unknown, 1 fine, 2 low, 3 stop.
int watch_store(const std::filesystem::path& store_path);
// 1 fine or unknown, 2 low, 3 stop, from STORE_STATE.
int store_state();
std::string store_message(bool stopped);
std::filesystem::path store_location(const std::filesystem::path& path);
std::optional<std::string> full_sync_blocked(const std::filesystem::path& store_path);

std::string refusal_short(uint64_t free, uint64_t floor);

extern std::atomic<uint64_t> STORE_FREE;
extern std::atomic<uint8_t> STORE_STATE;

// ---- the node watcher's parts, exposed for tests

// One measurement of the node watcher. `last_warn_s` is the monotonic second of the last
// warning (nothing before the first). Returns what the round does.
enum class Round { kNothing, kWarn, kStop };
Round judge(std::optional<uint64_t> free, uint64_t floor, std::optional<uint64_t> last_warn_s, uint64_t now_s);
std::string warn_text(uint64_t free, const std::filesystem::path& data_dir, uint64_t floor);
std::string stop_text(uint64_t free, const std::filesystem::path& data_dir);
// The start check's text.
std::string refusal_text(uint64_t free, const std::filesystem::path& data_dir, uint64_t floor);
// The level of a store measurement: 0 fine or unknown, 1 low, 2 stop.
uint8_t store_level(std::optional<uint64_t> free, uint64_t floor);

// free_bytes, or the test stand-in when one is set: what the guards and the node host use.
std::optional<uint64_t> measured_free(const std::filesystem::path& path);

// Tests: replaces free_bytes for the watchers and checks (null restores the real query).
void set_free_bytes_for_tests(std::function<std::optional<uint64_t>(const std::filesystem::path&)> f);

}  // namespace ormek_top::disk_guard
