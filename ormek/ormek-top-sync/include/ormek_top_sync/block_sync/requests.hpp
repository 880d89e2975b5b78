// The driver's request steps toward the frontier: which peers may be asked, which ranges
// are claimed and how many requests each gets (the chunk step), the crawl round that
// keeps the tip moving, and the live-tip intake. The steps plan; the driver sends each
// planned request at its due time, so pacing suspends only the driver's own loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ormek_block_store/store.hpp"
#include "ormek_sync/sync_store.hpp"
#include "ormek_top_sync/block_sync/driver_config.hpp"
#include "ormek_top_sync/block_sync/fetch.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"

namespace ormek_top_sync::block_sync {

using Instant = SyncInstant;

// Per-peer and per-range bookkeeping of the request side; the answer side writes
// `cooldown_until` and `served_top`. Keyed maps hold connected peers only (the driver
// prunes them) and never more than kMaxPeerEntries.
struct RequestBook {
  static constexpr size_t kMaxPeerEntries = 4096;
  uint64_t chunk = 10'000;
  uint64_t inflight_limit = 10;
  uint64_t inflight = 0;
  uint64_t synced = 0;
  uint64_t sync_base = 1;
  uint64_t network_tip = 0;  // the copy taken after the live-tip step; 0: unknown
  uint64_t frontier_start = 0;
  std::unordered_map<std::string, Instant> cooldown_until;
  std::unordered_map<std::string, std::pair<uint64_t, Instant>> served_top;
  std::map<uint64_t, Instant> sent_at;
  uint64_t rotation = 0;
  uint32_t frontier_reqs = 0;
  uint64_t reqs = 0;
  uint64_t bytes = 0;
  uint64_t fetched = 0;
  // Answer counters (the answer side keeps them): good, empty, busy, no answer.
  uint64_t lead = 0, empty = 0, busy = 0, timeouts = 0;
  Instant started{};
  Instant last_advance{};
  bool recent_only = false;
  // The starts of the ranges whose answers a running commit is writing (settled as fetched
  // before it began, the synced height moving only once it ends); empty between commits.
  std::vector<uint64_t> committing;

  // max(synced rounded down to a multiple of chunk, sync_base).
  void compute_frontier_start();
  // Drops the entries of peers no longer connected.
  void keep_peers(const std::vector<std::string>& connected);
  // A planned request left unsent because the store no longer tracks its range (the synced
  // height passed the range's start, or a reset): it leaves the in-flight count, and the
  // range no longer counts as asked. No answer will ever clear it, and counted as asked it
  // would hide the frontier inside it for good.
  void drop_unsent(uint64_t start);
};


// The peers that may be asked: connected peers not resting; all of them again when every
// one rests; none when none is connected. Swarm order.
std::vector<std::string> candidate_peers(const std::vector<std::string>& connected, const RequestBook& book,
                                         Instant now);

struct PlannedRequest {
  Instant due;
  std::string peer;
  uint64_t start = 0;
  BackfillReq req;
  std::chrono::milliseconds timeout{10'000};
};

// Whether a planned request whose range the sync store no longer tracks still asks for
// heights that are wanted: the synced height moved into its range without passing its end.
// Pages overlap by one height (a page from h carries h + chunk too), so the page below
// carries the synced height one past the next page's start, and the frontier's bookkeeping
// then lets that range's row go while its request waits for the peer's spacing. Sent as
// planned, it fills the rest of its range; dropped, those heights would wait for the next
// plan, after every request of this one has gone.
bool unsent_still_wanted(const RequestBook& book, const PlannedRequest& r);

// The chunk step of one pass: claims ranges in `store` and plans their requests, within
// the in-flight limit and the look-ahead (read afresh through `lookahead`). Sets the
// state's `frontier_stalled` and feeds its scorer under `shared`'s lock.
std::vector<PlannedRequest> plan_chunk_requests(RequestBook& book, ormek_sync::SyncStore& store,
                                                SharedSyncState& shared, const std::vector<std::string>& connected,
                                                Instant now, const std::function<uint64_t()>& lookahead);

// The crawl round: due 200 ms (before any header) or 500 ms after the last; every
// candidate with 1.2 s before any header, else one chosen peer with 10 s. Restarts
// `last_round` only when candidates exist.
std::vector<PlannedRequest> plan_crawl_round(const RequestBook& book, const std::vector<std::string>& connected,
                                             Instant now, std::optional<Instant>& last_round);

// Live-tip intake: raises the state's tip by each reading, logging
// "[tipfetch] got {} (peer_best {} -> {})"; then copies the tip into the book.
void take_live_tips(RequestBook& book, SharedSyncState& shared, const std::vector<uint64_t>& readings,
                    const LogFn& log);
// A new live-tip task is due 3 s after the last.
bool live_tip_due(std::optional<Instant> last, Instant now);

// The figures of the "[DBG]" line (feeds the scorer one observation of the session's
// average rate, under the state's lock, as that line always has).
DbgFigures dbg_figures(const RequestBook& book, SharedSyncState& shared, const ormek_sync::SyncStore& ranges,
                       const std::vector<std::string>& connected, uint64_t store_base, Instant now);

// ---- recent-only mode: the probe for the served window and the tracking of the top

struct ProbeState {
  bool in_flight = false;
  std::optional<Instant> last;
};

// max(sync_base, (tip − 2,048, not below 0) rounded down to a multiple of chunk).
uint64_t recent_window_start(uint64_t top, uint64_t chunk, uint64_t sync_base);

// The probe, when recent-only, the tip is more than 65,536 above synced, none is in
// flight and 3 s have passed: [start, start + chunk] to the first candidate (none
// connected: nothing, timers untouched).
std::optional<PlannedRequest> plan_probe(const RequestBook& book, ProbeState& probe,
                                         const std::vector<std::string>& connected, Instant now);

// Probe answers: `ingest` stores an answer's headers and gives their number. A hit
// above synced moves the store's base to the probed start.
struct ProbeAnswer {
  uint64_t start = 0;
  std::optional<std::vector<uint8_t>> bytes;
};
void take_probe_answers(RequestBook& book, ProbeState& probe, ormek_block_store::BlockStore& store,
                        ormek_sync::SyncStore& ranges, std::vector<ProbeAnswer> answers,
                        const std::function<uint64_t(const std::vector<uint8_t>&)>& ingest, Instant now,
                        const LogFn& log);

// Recent-only tracking: when the store holds a top more than 2,048 above synced, the base
// follows to the recent window below it.
void track_served_top(RequestBook& book, ormek_block_store::BlockStore& store, Instant now, const LogFn& log);

}  // namespace ormek_top_sync::block_sync
