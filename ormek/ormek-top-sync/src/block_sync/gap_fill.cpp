#include "ormek_top_sync/block_sync/gap_fill.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ormek_top_sync/block_sync/archive.hpp"
#include "ormek_top_sync/block_sync/driver.hpp"

namespace ormek_top_sync::block_sync {

namespace {

constexpr uint64_t kMinPass2Chunk = 64;
constexpr uint64_t kArchiveWalkPerCall = 65'536;
constexpr auto kRequestGap = std::chrono::milliseconds(500);
constexpr auto kGapTimeout = std::chrono::milliseconds(10'000);

}  // namespace

// ---- cursors

void BodyGapCursor::check(SkeletonView& skeleton, const ormek_block_store::BlockStore& store, uint64_t from) {
  const uint64_t last = skeleton.last_height().value_or(0);
  if (!valid_ || from != from_ || last != last_ || store.synced < synced_) {
    valid_ = true;
    from_ = from;
    last_ = last;
    gap_next_ = from;
    count_next_ = from;
    count_held_ = 0;
  }
  synced_ = store.synced;
  // Everything from the base up to the synced watermark is held.
  if (store.base <= from && store.synced > gap_next_) gap_next_ = store.synced;
}

std::optional<std::pair<uint64_t, uint64_t>> BodyGapCursor::next_gap(SkeletonView& skeleton,
                                                                     const ormek_block_store::BlockStore& store,
                                                                     uint64_t from, uint64_t max_len) {
  const auto last = skeleton.last_height();
  if (!last) return std::nullopt;
  check(skeleton, store, from);
  uint64_t h = std::max(gap_next_, from);
  while (h <= *last && store.has_height(h)) ++h;
  gap_next_ = h;
  if (h > *last) return std::nullopt;
  uint64_t end = h;
  while (end < *last && end - h + 1 < max_len && !store.has_height(end + 1)) ++end;
  return std::pair{h, end};
}

double BodyGapCursor::archive_fraction(SkeletonView& skeleton, const ormek_block_store::BlockStore& store,
                                       uint64_t from) {
  const auto last = skeleton.last_height();
  if (!last || *last < from) return 0.0;
  check(skeleton, store, from);
  const uint64_t stop = std::min(*last + 1 - count_next_, kArchiveWalkPerCall) + count_next_;
  for (uint64_t h = count_next_; h < stop; ++h)
    if (store.has_height(h)) ++count_held_;
  count_next_ = stop;
  // The synced prefix is held whatever the walk has reached.
  uint64_t held = count_held_;
  if (store.base <= from && store.synced > from) held = std::max(held, std::min(store.synced, *last + 1) - from);
  const double total = double(*last - from + 1);
  return std::min(double(held) / total, 1.0);
}

void BodyGapCursor::note_stored(uint64_t low, uint64_t high, uint64_t stored) {
  if (!valid_ || stored == 0 || low >= count_next_) return;
  // Only the part the walk has already passed over.
  const uint64_t below = std::min(high + 1, count_next_) - low;
  count_held_ += std::min(stored, below);
}

// ---- the lane

void GapFillLane::start(bool pass2, bool vcatch, uint64_t first_pass2_chunk, SyncInstant start_at,
                        bool with_sink) {
  pass2_on = pass2;
  vcatch_on = vcatch;
  pass2_chunk = first_pass2_chunk;
  pass2_at = start_at - std::chrono::seconds(10);
  vcatch_at = pass2_at;
  if (with_sink) sink.emplace(fast_forward::Pass2Sink::from_env());
}

uint64_t take_pass2_answer(GapFillLane& lane, ormek_block_store::BlockStore& store, uint64_t chunk,
                           uint64_t sync_base, const GapAnswer& answer, const verify::LogFn& log) {
  lane.pass2_in_flight = false;
  const auto gap = std::exchange(lane.pass2_gap, std::nullopt);
  if (!answer.bytes || !lane.skeleton) return 0;
  const vesk_core::ByteSpan bytes(*answer.bytes);
  if (verify::is_busy_reply(bytes)) {
    log(fmt::format("[pass2] gap@{} peer busy (throttled) — keeping pass2_chunk={}", answer.start, lane.pass2_chunk));
    return 0;
  }
  const verify::Headers headers = lane.decode(bytes);
  if (headers.empty()) {
    if (bytes.size() >= 2) {
      lane.pass2_chunk = std::max(lane.pass2_chunk / 2, kMinPass2Chunk);
      log(fmt::format("[pass2] gap@{} decode/precheck empty from a {} B reply — shrinking pass2_chunk to {}",
                      answer.start, bytes.size(), lane.pass2_chunk));
    }
    return 0;
  }
  lane.pass2_chunk = std::min(chunk, lane.pass2_chunk * 3 / 2);
  SkeletonView& skel = *lane.skeleton;
  uint64_t stored = 0, rejected = 0;
  if (!skeleton_anchored(skel, store)) {
    rejected = headers.size();
  } else if (lane.sink) {
    std::tie(stored, rejected) = lane.sink->accept(skel, store, headers);
    while (lane.sink->pending() > 0) stored += lane.sink->flush_n(store, lane.sink->batch());
  } else {
    std::tie(stored, rejected) = archive::ingest_bodies_verified(skel, store, headers);
  }
  if (stored == 0 && rejected == 0) return 0;
  store.advance_synced();
  if (gap) lane.cursor.note_stored(gap->first, gap->second, stored);
  log(fmt::format("[pass2] gap@{} stored={} rejected={} archive={:.1f}%", answer.start, stored, rejected,
                  100.0 * lane.cursor.archive_fraction(skel, store, sync_base)));
  return stored;
}

std::optional<BackfillReq> plan_pass2_request(GapFillLane& lane, const ormek_block_store::BlockStore& store,
                                              uint64_t sync_base, bool peer_connected, SyncInstant now) {
  if (!lane.pass2_on || lane.pass2_in_flight || now - lane.pass2_at < kRequestGap) return std::nullopt;
  lane.pass2_at = now;
  if (!lane.skeleton || !skeleton_anchored(*lane.skeleton, store)) return std::nullopt;
  const auto gap = lane.cursor.next_gap(*lane.skeleton, store, sync_base, lane.pass2_chunk);
  if (!gap || !peer_connected) return std::nullopt;
  lane.pass2_in_flight = true;
  lane.pass2_gap = gap;
  return BackfillReq{gap->first, gap->second, true, kCodecHeaderPage};
}

uint64_t take_catchup_answer(GapFillLane& lane, ormek_block_store::BlockStore& store, const GapAnswer& answer,
                             const verify::LogFn& log) {
  lane.vcatch_in_flight = false;
  if (!answer.bytes) return 0;
  const verify::Headers headers = lane.decode(vesk_core::ByteSpan(*answer.bytes));
  if (headers.empty()) return 0;
  const uint64_t stored = store.put_blocks_batch(headers);
  store.advance_synced();
  log(fmt::format("[vcatch] gap@{} got={} stored={} verified_to={} synced_to={}", answer.start, headers.size(), stored,
                  store.verified, store.synced));
  return stored;
}

std::optional<BackfillReq> plan_catchup_request(GapFillLane& lane, const ormek_block_store::BlockStore& store,
                                                uint64_t chunk, bool peer_connected, SyncInstant now) {
  if (!lane.vcatch_on || lane.vcatch_in_flight || now - lane.vcatch_at < kRequestGap) return std::nullopt;
  lane.vcatch_at = now;
  const uint64_t low = std::max(store.verified, store.base);
  const uint64_t quarter = chunk / 4;
  const uint64_t edge = low > UINT64_MAX - quarter ? UINT64_MAX : low + quarter;
  if (!(store.synced > edge) || !peer_connected) return std::nullopt;
  lane.vcatch_in_flight = true;
  const uint64_t top = low > UINT64_MAX - chunk ? UINT64_MAX : low + chunk;
  return BackfillReq{low, std::min(store.synced, top), true, kCodecHeaderPage};
}

// ---- the driver's steps

namespace {

void send_gap(DriverContext& ctx, const std::string& peer, const BackfillReq& req,
              const std::shared_ptr<GapReplies>& q) {
  const uint64_t start = req.from;
  // A page request like the chunk ones: the peer's next chunk request waits for its spacing.
  note_page_asked(ctx, peer, std::chrono::steady_clock::now());
  ctx.swarm->request(peer, req.encode(), kGapTimeout, [q, start](RequestOutcome o) {
    GapAnswer a{start, std::nullopt};
    if (auto* b = std::get_if<std::vector<uint8_t>>(&o)) a.bytes = std::move(*b);
    q->push(std::move(a));
  });
}

}  // namespace

void fill_skeleton_gaps(DriverContext& ctx, const std::vector<std::string>& connected, SyncInstant now) {
  GapFillLane& lane = ctx.gap_fill;
  if (!lane.pass2_on || ctx.flags->recent_only.load()) return;
  for (const auto& a : lane.pass2_replies->drain())
    take_pass2_answer(lane, *ctx.store, ctx.config.chunk, ctx.config.sync_base, a, ctx.log);
  if (auto req = plan_pass2_request(lane, *ctx.store, ctx.config.sync_base, !connected.empty(), now))
    send_gap(ctx, connected.front(), *req, lane.pass2_replies);
}

void catch_up_verification(DriverContext& ctx, const std::vector<std::string>& connected, SyncInstant now) {
  GapFillLane& lane = ctx.gap_fill;
  if (!lane.vcatch_on || ctx.flags->recent_only.load()) return;
  for (const auto& a : lane.vcatch_replies->drain()) take_catchup_answer(lane, *ctx.store, a, ctx.log);
  if (auto req = plan_catchup_request(lane, *ctx.store, ctx.config.chunk, !connected.empty(), now))
    send_gap(ctx, connected.front(), *req, lane.vcatch_replies);
}

}  // namespace ormek_top_sync::block_sync
