// The driver's answer side, crawl intake, bookkeeping pass and gossip drain: the pass
// wiring of the answer decoding, classification, header ingest and frontier decisions.
#include <algorithm>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "ormek_top_sync/block_sync/answers.hpp"
#include "ormek_top_sync/block_sync/decode_lane.hpp"
#include "ormek_top_sync/block_sync/driver.hpp"
#include "ormek_top_sync/block_sync/fetch.hpp"
#include "ormek_top_sync/block_sync/frontier.hpp"
#include "ormek_top_sync/block_sync/gossip.hpp"
#include "ormek_top_sync/block_sync/gossip_drain.hpp"
#include "ormek_top_sync/spine_origin.hpp"

namespace ormek_top_sync::block_sync {

namespace {

using std::chrono::milliseconds;

// The gate the session installed; a refusing one until then (never destroyed: the sync
// worker is detached and may still ask while the process exits).
std::shared_ptr<const ormek_pipeline::chain::ProducerGate> gate_now() {
  auto g = verify::producer_gate();
  if (g) return g;
  static const auto& refusing = *new std::shared_ptr<const ormek_pipeline::chain::ProducerGate>(
      std::make_shared<const ormek_pipeline::chain::ProducerGate>());
  return refusing;
}

// The request side's fields the answer side works on, moved in and back out, so each
// step keeps its own record without two copies drifting apart.
void book_in(answers::AnswerBook& a, RequestBook& b) {
  a.inflight = b.inflight;
  a.lead = b.lead;
  a.empty = b.empty;
  a.busy = b.busy;
  a.timeout = b.timeouts;
  a.fetched = b.fetched;
  a.bytes = b.bytes;
  a.cooldown_until = std::move(b.cooldown_until);
  a.served_top = std::move(b.served_top);
  a.sent_at.clear();
  for (const auto& [k, v] : b.sent_at) a.sent_at.emplace(k, v);
}

void book_out(answers::AnswerBook& a, RequestBook& b) {
  b.inflight = a.inflight;
  b.lead = a.lead;
  b.empty = a.empty;
  b.busy = a.busy;
  b.timeouts = a.timeout;
  b.fetched = a.fetched;
  b.bytes = a.bytes;
  b.cooldown_until = std::move(a.cooldown_until);
  b.served_top = std::move(a.served_top);
  b.sent_at.clear();
  for (const auto& [k, v] : a.sent_at) b.sent_at.emplace(k, v);
  a.cooldown_until.clear();
  a.served_top.clear();
  a.sent_at.clear();
}

// The network layer's progress record is not pushed from here: the dashboard's swarm
// carries no sync-progress events of its own.
struct NoProgress {
  void push_sync_progress(uint64_t, const std::string&, uint64_t, uint64_t) {}
};

}  // namespace

void hand_chunk_answers(DriverContext& ctx, DecodeLane& lane, std::vector<answers::ChunkAnswer> batch,
                        SyncInstant now) {
  if (lane.submit(std::move(batch), gate_now(), now)) return;
  // No lane to decode it (the run is ending): the batch is lost as a failed decode is.
  auto& ab = ctx.answer_book;
  book_in(ab, ctx.book);
  answers::lose_batch(ab, batch, "decode lane closed", [&](uint64_t start) { ctx.sync_store->release(start); },
                      ctx.log);
  book_out(ab, ctx.book);
}

verify::KeptHeaders take_decoded_answers(DriverContext& ctx, DecodedBatch batch) {
  for (auto& line : batch.lines) ctx.log(std::move(line));
  auto& ab = ctx.answer_book;
  book_in(ab, ctx.book);
  // The first answer's throughput span runs from when its batch was taken in (its decode
  // included), never back over a span an earlier batch already counted.
  ab.last_reply = std::max(ab.last_reply, batch.taken_at);
  if (!batch.headers) {
    answers::lose_batch(ab, batch.answers, batch.error, [&](uint64_t start) { ctx.sync_store->release(start); },
                        ctx.log);
    book_out(ab, ctx.book);
    return {};
  }
  const uint64_t synced = ctx.store->synced;
  const uint64_t chunk = ctx.config.chunk;
  verify::KeptHeaders pending;
  batch.ids.resize(batch.answers.size());
  for (size_t i = 0; i < batch.answers.size(); ++i) {
    auto& headers = (*batch.headers)[i];
    const auto v = answers::classify_answer(ab, batch.answers[i], headers.size(), batch.ranges[i], synced, chunk,
                                            answers::Clock::now(), ctx.log);
    answers::settle(*ctx.sync_store, batch.answers[i].start, chunk, v);
    auto& ids = batch.ids[i];
    if (ids.size() != headers.size()) {
      ids.assign(headers.size(), verify::Hash32{});
      ormek_header::hash_headers(headers, ids.data());
    }
    pending.headers.insert(pending.headers.end(), std::make_move_iterator(headers.begin()),
                           std::make_move_iterator(headers.end()));
    pending.ids.insert(pending.ids.end(), ids.begin(), ids.end());
  }
  book_out(ab, ctx.book);
  return pending;
}

void commit_headers(DriverContext& ctx, verify::KeptHeaders headers) {
  if (!ctx.commit) return;
  if (!headers.headers.empty()) ctx.commit->push_slice(*ctx.store, std::move(headers.headers), std::move(headers.ids));
  ctx.commit->flush(*ctx.store);
  commit_tail(ctx, answers::Clock::now());
  ctx.store->advance_synced();
}

namespace {

uint64_t shared_network_tip(DriverContext& ctx) {
  std::lock_guard lock(ctx.shared->mu);
  return ctx.shared->state.network_tip;
}

}  // namespace

void commit_tail(DriverContext& ctx, SyncInstant now) {
  if (!ctx.commit) return;
  ctx.bulk.step(*ctx.commit, *ctx.store, shared_network_tip(ctx), ctx.config.chunk,
                commit::EngineSwitches::of(*ctx.store));
  if (const auto rate = ctx.bulk.sample(ctx.commit->committed(), now)) {
    std::lock_guard lock(ctx.shared->mu);
    ctx.shared->state.commit_rate = *rate;
    ctx.shared->state.bulk_mode = ctx.bulk.on();
  }
}

bool commit_tail_heavy(DriverContext& ctx) {
  return ctx.commit && ctx.bulk.leave_due(ctx.store->synced, ctx.config.chunk, shared_network_tip(ctx));
}

bool commit_waits(const DriverContext& ctx) {
  if (!ctx.commit) return false;
  const auto low = ctx.commit->lowest_pending();
  return low && *low <= ctx.store->synced;
}

uint64_t take_crawl_answer(DriverContext& ctx, const std::vector<uint8_t>& answer) {
  const auto gate = gate_now();
  const uint64_t n = verify::ingest_backfill_bytes(answer, *ctx.store, *gate, ctx.log);
  if (const auto top = verify::max_header_height(answer); top && n > 0) {
    std::lock_guard lock(ctx.shared->mu);
    verify::raise_network_tip(ctx.shared->state.network_tip, ctx.shared->state.oracle_tip, *top);
  }
  return n;
}

void hand_crawl_answers(DecodeLane& lane, std::vector<std::vector<uint8_t>> answers, SyncInstant now) {
  std::vector<answers::ChunkAnswer> batch;
  batch.reserve(answers.size());
  for (auto& a : answers) batch.push_back(answers::ChunkAnswer{{}, 0, std::move(a)});
  (void)lane.submit(std::move(batch), gate_now(), now);  // a closed lane: the run is ending
}

uint64_t take_crawled(DriverContext& ctx, DecodedBatch batch) {
  for (auto& line : batch.lines) ctx.log(std::move(line));
  if (!batch.headers) return 0;
  uint64_t total = 0;
  for (size_t i = 0; i < batch.answers.size(); ++i) {
    const auto& kept = (*batch.headers)[i];
    if (kept.empty() || !batch.answers[i].bytes) continue;
    // The ids made for the checks key the rows (an answer decoded without them is hashed
    // by the store).
    const std::span<const verify::Hash32> ids =
        i < batch.ids.size() ? std::span<const verify::Hash32>(batch.ids[i]) : std::span<const verify::Hash32>();
    const auto put = ctx.store->put_blocks_batch_checked(kept, ids);
    const uint64_t n = put.ok() ? *put : 0;
    total += n;
    if (const auto& range = batch.ranges[i]; range && n > 0) {
      std::lock_guard lock(ctx.shared->mu);
      verify::raise_network_tip(ctx.shared->state.network_tip, ctx.shared->state.oracle_tip, range->second);
    }
  }
  return total;
}

void frontier_bookkeeping(DriverContext& ctx, SyncInstant now) {
  auto& store = *ctx.store;
  auto& ss = *ctx.sync_store;
  auto& book = ctx.book;
  auto& ab = ctx.answer_book;
  store.advance_synced();
  const uint64_t s = store.synced;
  ss.mark_verified_to(s);
  ss.retain_from(s);
  (void)ss.sweep_timeouts(20'000);
  (void)ss.sweep_timeouts(6'000);
  // A range answered but never joined to the frontier is asked again (not while its
  // headers wait in the commit buffer for the flush the next pass makes).
  if (!commit_waits(ctx)) {
    for (const auto& row : ss.snapshot().rows) {
      if (!std::holds_alternative<ormek_sync::Fetched>(row.state) || row.start > s || s >= row.end) continue;
      if (ss.retry_range(row.start)) ctx.log(frontier::parked_line(s, row.start, row.end));
      break;
    }
  }
  const auto peers = static_cast<uint32_t>(ctx.swarm->connected_peers().size());
  const auto since_advance = std::chrono::duration_cast<std::chrono::seconds>(now - book.last_advance);
  const auto reset_progress = [&] {
    ctx.synced_at_advance = store.synced;
    book.last_advance = now;
    book.frontier_reqs = 0;
    ab.frontier_served = ab.higher_serves = ab.covering_serves = 0;
  };
  if (s <= ctx.synced_at_advance) {
    frontier::Health h{s, book.frontier_reqs, ab.higher_serves, ab.covering_serves, book.recent_only, since_advance,
                       peers};
    const bool fires = frontier::unservable_fires(h);
    if (!ctx.unservable_checked || now - *ctx.unservable_checked >= std::chrono::seconds(10)) {
      ctx.unservable_checked = now;
      ctx.log(frontier::unservable_check_line(h));
    }
    if (fires) {
      const uint64_t old_base = store.base;
      const uint64_t nb = frontier::unservable_base(s, ctx.config.chunk);
      ctx.log(frontier::unservable_line(s, book.frontier_reqs, ab.higher_serves, old_base, nb));
      spine_origin::move_base(store, nb);
      reset_progress();
      std::lock_guard lock(ctx.shared->mu);
      ctx.shared->state.unservable_height = s;
      ctx.shared->state.base = nb;
    } else if (book.recent_only) {
      const auto since = std::chrono::duration_cast<milliseconds>(now - book.last_advance);
      if (auto nb = frontier::recent_window_base(s, store.best_height, store.base, ctx.config.sync_base,
                                                 ctx.config.chunk, since)) {
        ctx.log(frontier::recent_window_line(s, store.best_height, *nb));
        spine_origin::move_base(store, *nb);
        reset_progress();
      }
    }
  } else {
    reset_progress();
  }
  if (book.bytes != ctx.bytes_seen || ctx.bytes_grew == SyncInstant{}) {
    ctx.bytes_seen = book.bytes;
    ctx.bytes_grew = now;
  }
  book.synced = store.synced;
  std::lock_guard lock(ctx.shared->mu);
  auto& st = ctx.shared->state;
  st.synced_to = st.downloaded_to = st.stored_to = st.contiguous_to = s;
  st.base = store.base;
  st.headers_ingested = book.fetched;
  st.set_peers(peers);
  if (st.network_tip < s)
    st.network_tip = s;
  else if (book.recent_only && s < st.network_tip)
    st.synced_to = st.downloaded_to = st.stored_to = st.network_tip;
  st.recent_only = book.recent_only;
  st.status_text = frontier::status_text(peers, std::chrono::duration_cast<milliseconds>(now - book.started), s,
                                         st.network_tip, std::chrono::duration_cast<milliseconds>(now - ctx.bytes_grew),
                                         std::chrono::duration_cast<milliseconds>(now - book.last_advance));
  st.updated_at = now;
}

void drain_gossip(DriverContext& ctx, SyncInstant) {
  const auto gate = gate_now();
  auto& shared = *ctx.shared;
  NoProgress net;
  gossip::GossipSink sink;
  sink.record = [&](vesk_core::ByteSpan record) {
    return verify::ingest_record(record, *ctx.store, shared.mu, shared.state, net, *ctx.new_blocks, *gate);
  };
  sink.value = [&](const vesk_codec::JsonValue& value) {
    return verify::ingest_block_value(value, *ctx.store, shared.mu, shared.state, net, *ctx.new_blocks, *gate);
  };
  const auto pass = gossip::drain_gossip([&] { return ctx.swarm->next_gossip(); }, sink);
  gossip::raise_from_gossip(shared.mu, shared.state, pass.announced);
  gossip::log_mesh_events(
      ctx.swarm->drain_events(), shared.mu, shared.state,
      [&] { return static_cast<uint64_t>(ctx.swarm->connected_peers().size()); },
      [](std::string_view error) { return dial_error_hint(error); }, gossip::BootstrapHosts{}, ctx.log);
}

}  // namespace ormek_top_sync::block_sync
