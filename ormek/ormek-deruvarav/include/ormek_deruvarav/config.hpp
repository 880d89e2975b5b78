// Braid parameters, read from the ORMEK_DAG_* environment variables. A braid keeps its
// own copy for its whole life, so a changed environment only affects braids created
// afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ormek_deruvarav {

struct BraidConfig {
  uint64_t final_depth = 512;                   // ORMEK_DAG_FINAL_DEPTH
  uint64_t max_window = 16384;                  // ORMEK_DAG_MAX_WINDOW
  uint64_t max_pending = 4096;                  // ORMEK_DAG_MAX_PENDING
  uint64_t max_merge_parents = 4;               // ORMEK_DAG_MAX_MERGE_PARENTS
  std::optional<uint32_t> ghostdag_k;           // ORMEK_DAG_GHOSTDAG_K
  std::optional<uint64_t> final_blue_depth;     // ORMEK_DAG_FINAL_BLUE_DEPTH
  std::optional<uint64_t> final_quorum;         // ORMEK_DAG_FINAL_QUORUM
  uint64_t saturated_self_heal_window = 2048;   // ORMEK_DAG_SATURATED_SELF_HEAL_WINDOW
  uint64_t pending_max_tip_lag = 512;           // ORMEK_DAG_PENDING_MAX_TIP_LAG
  uint64_t cert_pending_grace = 0;              // ORMEK_DAG_CERT_PENDING_GRACE
  bool cert_fork_choice = false;                // ORMEK_DAG_CERT_FORK_CHOICE
  bool depth_finality = true;                   // ORMEK_DAG_DEPTH_FINALITY

  // Reads the twelve variables on every call; never fails. Integers: surrounding
  // Unicode white space is ignored, an optional leading "+" is accepted, anything
  // else (empty, negative, out of range, not UTF-8) gives the default (or unset for
  // the optional ones). The flags are not trimmed: CERT_FORK_CHOICE is on only for
  // exactly "1", DEPTH_FINALITY is off only for exactly "0".
  static BraidConfig from_env();

  bool operator==(const BraidConfig&) const = default;
};

namespace detail {
// The integer rule above, on a raw value (nullopt = unset). Exposed for tests.
std::optional<uint64_t> parse_setting_u64(const std::optional<std::string_view>& raw);
}  // namespace detail

}  // namespace ormek_deruvarav
