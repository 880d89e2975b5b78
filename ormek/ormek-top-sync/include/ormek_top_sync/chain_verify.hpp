// Chain linkage verification: moves the block store's verified watermark forward. Every
// height below the watermark has a header that passes precheck, whose recomputed hash
// equals its stored hash text, and whose parent_hash names the stored block one below.
//
// Two verifiers with one result: verify_to_parallel reads the store height by height and
// checks (precheck + hash) on the data-parallel pool; verify_sequential reads a whole
// window in one scan of the sorted tables and falls back to the parallel verifier when
// the scan fails. Both stop at the first break, walk in height order (results do not
// depend on scheduling) and run on the caller's thread. The only mutation is the
// watermark write, made only when the run advanced past its start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ormek_block_store/store.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top_sync::chain_verify {

// Why verification stopped at a height.
struct BreakReason {
  enum class Kind : uint8_t { Missing, Precheck, Linkage };
  Kind kind = Kind::Missing;
  std::string text;         // Precheck: the HeaderError display or the corrupt-hash text
  std::string expected;     // Linkage: stored hash of height - 1 (64 hex digits)
  std::string parent_hash;  // Linkage: the header's parent_hash (64 hex digits)
  uint64_t height = 0;      // Linkage: the height whose parent does not link

  static BreakReason missing() { return {}; }
  static BreakReason precheck(std::string text) { return {Kind::Precheck, std::move(text), {}, {}, 0}; }
  static BreakReason linkage(std::string expected, std::string parent_hash, uint64_t height) {
    return {Kind::Linkage, {}, std::move(expected), std::move(parent_hash), height};
  }
  // "missing (download frontier)", "precheck failed: {}", "parent linkage broken at ...".
  std::string to_string() const;
  bool operator==(const BreakReason&) const = default;
};

// "corrupt stored hash_hex at h={}": a stored hash text that does not decode, or that
// differs from the hash recomputed from the stored header.
std::string corrupt_hash_text(uint64_t height);

struct VerifyReport {
  std::optional<std::pair<uint64_t, BreakReason>> first_break;
  uint64_t verified_to = 0;  // exclusive: start height + checked
  uint64_t checked = 0;      // consecutive heights verified by this run
  bool operator==(const VerifyReport&) const = default;
};

// An even number of hex digits (either case) decoding to exactly 32 bytes; else nullopt.
std::optional<vesk_core::Hash32> decode_hash_hex(std::string_view text);

// The parallel verifier's height cap when the window scan fails.
inline constexpr uint64_t kParallelFallbackHeights = 240000;

// Verifies at most `max_blocks` heights upward from max(base, verified); persists the
// advanced watermark (BlockStore::set_verified_to caps it). Needs exclusive access to the
// store record for the watermark write only.
VerifyReport verify_to_parallel(ormek_block_store::BlockStore& store, uint64_t max_blocks);

// One log line of the dashboard (the "[verify]" lines); defaults to ormek_top_base::log_line.
using LogSink = std::function<void(std::string)>;

// Verifies the window of `window` heights upward from the start from one scan of the
// stored rows, logging the scan's figures; a failed scan is logged and replaced by
// verify_to_parallel(store, min(window, 240000)). Persists the advanced watermark.
VerifyReport verify_sequential(ormek_block_store::BlockStore& store, uint64_t window, const LogSink& log = {});

}  // namespace ormek_top_sync::chain_verify
