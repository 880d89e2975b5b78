// Anchored fast-forward: with a trusted (height, hash) the store's verified watermark moves
// in one step to `margin` heights below the anchor, and only the stretch from there through
// the anchor is verified link by link. Two roads: an anchored checkpoint whose block is
// already stored, and a snapshot whose anchor was authenticated. A contradicting anchor
// is refused before anything is written; the watermark only ever rises. The height the
// spine is linked from is raised before the watermark moves (the store's pause point
// "fast-forward-move" sits between the two writes).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ormek_block_store/store.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top_sync::block_sync::verify {

struct FastForwardError {
  enum class Kind : uint8_t { AnchorNotStored, AnchorMismatch, FrontierUnlinked, CorruptAnchorHash };
  Kind kind = Kind::AnchorNotStored;
  uint64_t height = 0;
  std::string trusted;  // AnchorMismatch: 64 lower-case hex digits each
  std::string stored;
  std::string reason;   // FrontierUnlinked: the break's display text

  std::string to_string() const;
  bool operator==(const FastForwardError&) const = default;
};

struct FastForwardOutcome {
  uint64_t trusted_height = 0;
  uint64_t bulk_below = 0;    // the verified watermark after the one-step move
  uint64_t verified_to = 0;   // of the frontier check
  uint64_t frontier_checked = 0;
  bool operator==(const FastForwardOutcome&) const = default;
};

// The margin the driver and the snapshot pull pass.
inline constexpr uint64_t kFastForwardMargin = 50'000;

// The anchor's block must be stored at `anchor_height` and hash to `trusted_hash`; then the
// watermark moves to max(base, anchor - margin) when below it, and verify_to_parallel
// checks margin + (anchor - that) heights. Fails only on a precheck or linkage break at or
// below the anchor (a missing block is the download frontier, not a refusal).
vesk_core::Result<FastForwardOutcome, FastForwardError> fast_forward_to_anchored_checkpoint(
    ormek_block_store::BlockStore& store, uint64_t anchor_height, const vesk_core::Hash32& trusted_hash,
    uint64_t margin);

// The snapshot's anchor must equal the authenticated one; then the store adopts it as its
// fold anchor and raises the watermark to max(base, height - margin). Returns the watermark.
vesk_core::Result<uint64_t, FastForwardError> fast_forward_from_authenticated_snapshot(
    ormek_block_store::BlockStore& store, uint64_t snapshot_height, const vesk_core::Hash32& snapshot_hash,
    uint64_t trusted_height, const vesk_core::Hash32& trusted_hash, uint64_t margin);

}  // namespace ormek_top_sync::block_sync::verify
