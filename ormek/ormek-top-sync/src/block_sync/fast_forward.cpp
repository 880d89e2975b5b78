#include "ormek_top_sync/block_sync/fast_forward.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ormek_top_sync/chain_verify.hpp"
#include "ormek_top_sync/spine_origin.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top_sync::block_sync::verify {

namespace {

std::string hex(const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), h.size())); }

uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Raises the verified watermark to max(base, anchor - margin) when it is below; the store
// caps the value at its frontier. The heights jumped over were never linked, so the height
// linkage counts from rises with the watermark, and first: a crash between the two writes
// then leaves a spine said to start higher than it does, never a jump reported as linked.
void one_step_move(ormek_block_store::BlockStore& store, uint64_t anchor, uint64_t margin) {
  const uint64_t target = std::max(store.base, sub_sat(anchor, margin));
  if (store.verified >= target) return;
  spine_origin::raise(store.db, std::min(target, store.frontier()));  // what set_verified_to leaves
  ormek_block_store::pause_point("fast-forward-move");
  store.set_verified_to(target);
}

}  // namespace

std::string FastForwardError::to_string() const {
  switch (kind) {
    case Kind::AnchorNotStored:
      return fmt::format("anchor block h={} not stored — cannot authenticate checkpoint", height);
    case Kind::AnchorMismatch:
      return fmt::format("anchor MISMATCH at h={}: trusted={} but stored block hashes to {} (peer served a different chain)",
                         height, trusted, stored);
    case Kind::FrontierUnlinked:
      return fmt::format("frontier does not link to the trusted anchor — break at h={}: {}", height, reason);
    case Kind::CorruptAnchorHash:
      return fmt::format("stored hash_hex at anchor h={} is corrupt hex", height);
  }
  return {};
}

vesk_core::Result<FastForwardOutcome, FastForwardError> fast_forward_to_anchored_checkpoint(
    ormek_block_store::BlockStore& store, uint64_t a, const vesk_core::Hash32& trusted_hash, uint64_t margin) {
  using K = FastForwardError::Kind;
  const auto stored = store.get_stored_at_height(a);
  if (!stored) return vesk_core::Err(FastForwardError{K::AnchorNotStored, a, {}, {}, {}});
  const auto hash = chain_verify::decode_hash_hex(stored->hash_hex);
  if (!hash) return vesk_core::Err(FastForwardError{K::CorruptAnchorHash, a, {}, {}, {}});
  if (*hash != trusted_hash) return vesk_core::Err(FastForwardError{K::AnchorMismatch, a, hex(trusted_hash), hex(*hash), {}});

  one_step_move(store, a, margin);
  FastForwardOutcome out;
  out.trusted_height = a;
  out.bulk_below = store.verified;
  const uint64_t count = std::max<uint64_t>(add_sat(margin, sub_sat(a, out.bulk_below)), 1);
  const auto report = chain_verify::verify_to_parallel(store, count);
  out.verified_to = report.verified_to;
  out.frontier_checked = report.checked;
  const auto& fb = report.first_break;
  if (report.verified_to > a || !fb || fb->second.kind == chain_verify::BreakReason::Kind::Missing) return out;
  return vesk_core::Err(FastForwardError{K::FrontierUnlinked, fb->first, {}, {}, fb->second.to_string()});
}

vesk_core::Result<uint64_t, FastForwardError> fast_forward_from_authenticated_snapshot(
    ormek_block_store::BlockStore& store, uint64_t sh, const vesk_core::Hash32& s_hash, uint64_t th,
    const vesk_core::Hash32& t_hash, uint64_t margin) {
  if (sh != th || s_hash != t_hash)
    return vesk_core::Err(FastForwardError{FastForwardError::Kind::AnchorMismatch, th, hex(t_hash), hex(s_hash), {}});
  store.set_fold_anchor(sh, t_hash);
  one_step_move(store, sh, margin);
  return store.verified;
}

}  // namespace ormek_top_sync::block_sync::verify
