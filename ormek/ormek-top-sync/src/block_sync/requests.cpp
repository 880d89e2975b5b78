#include "ormek_top_sync/block_sync/requests.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "ormek_top_sync/block_sync/driver_config.hpp"
#include "ormek_top_sync/spine_origin.hpp"
#include "vesk_turbo_sync/rate_control.hpp"

namespace ormek_top_sync::block_sync {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

BackfillReq header_page(uint64_t from, uint64_t to) { return BackfillReq{from, to, true, kCodecHeaderPage}; }

template <class Map>
void prune(Map& m, const std::unordered_set<std::string>& keep) {
  for (auto it = m.begin(); it != m.end();) it = keep.count(it->first) ? std::next(it) : m.erase(it);
}

// The heights asked for before a plan: the tracked ranges and the requests not answered
// yet (a range that starts one below the synced height is no longer tracked while its
// answer is still on the way), as [start, end) ascending by start.
class AskedSpans {
 public:
  // A range's row spans its whole chunk, but a peer may answer a page short of it: a
  // fetched range that starts below the synced height holds nothing from the synced height
  // up (or the height would have passed it), so it vouches for the heights below only.
  // Counted whole, it would hide the frontier after every short page until the frontier
  // had been stuck for 12 s, and then the stuck frontier asks two heights at a time.
  AskedSpans(const ormek_sync::SyncStore& store, const RequestBook& book) {
    // A range a running commit is writing holds its whole span: the synced height passes
    // it only once the commit ends.
    for (const auto& row : store.snapshot().rows) {
      uint64_t end = row.end;
      const bool committing =
          std::find(book.committing.begin(), book.committing.end(), row.start) != book.committing.end();
      if (!std::holds_alternative<ormek_sync::Claimed>(row.state) && row.start < book.synced && !committing)
        end = std::min(end, book.synced);
      spans_.emplace_back(row.start, end);
    }
    for (const auto& [start, at] : book.sent_at) spans_.emplace_back(start, sat_add(start, book.chunk));
    std::sort(spans_.begin(), spans_.end());
  }
  // Whether every height of [from, to) lies in a span.
  bool cover(uint64_t from, uint64_t to) const {
    uint64_t reach = from;
    for (const auto& [s, e] : spans_) {
      if (reach >= to) break;
      if (s > reach) return false;
      reach = std::max(reach, e);
    }
    return reach >= to;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
};

}  // namespace

void RequestBook::compute_frontier_start() {
  const uint64_t c = std::max<uint64_t>(chunk, 1);
  frontier_start = std::max(synced / c * c, sync_base);
}

void RequestBook::drop_unsent(uint64_t start) {
  if (inflight > 0) --inflight;
  sent_at.erase(start);
}

bool unsent_still_wanted(const RequestBook& book, const PlannedRequest& r) {
  return r.req.from == r.start && r.start < book.synced && book.synced < r.req.to;
}

void RequestBook::keep_peers(const std::vector<std::string>& connected) {
  std::unordered_set<std::string> keep;
  for (const auto& p : connected) {
    if (keep.size() >= kMaxPeerEntries) break;
    keep.insert(p);
  }
  prune(cooldown_until, keep);
  prune(served_top, keep);
}

std::vector<std::string> candidate_peers(const std::vector<std::string>& connected, const RequestBook& book,
                                         Instant now) {
  std::vector<std::string> out;
  for (const auto& p : connected) {
    auto it = book.cooldown_until.find(p);
    if (it == book.cooldown_until.end() || it->second <= now) out.push_back(p);
  }
  if (out.empty()) out = connected;
  return out;
}

std::vector<PlannedRequest> plan_chunk_requests(RequestBook& book, ormek_sync::SyncStore& store,
                                                SharedSyncState& shared, const std::vector<std::string>& connected,
                                                Instant now, const std::function<uint64_t()>& lookahead) {
  std::vector<PlannedRequest> out;
  if (book.network_tip == 0) return out;
  std::vector<std::string> list = candidate_peers(connected, book, now);
  {
    // Peers recently seen serving only well below the frontier are left out, while at
    // least two others remain.
    std::vector<std::string> narrowed;
    for (const auto& p : list) {
      auto it = book.served_top.find(p);
      const bool behind = it != book.served_top.end() && sat_add(it->second.first, book.chunk) < book.frontier_start &&
                          now - it->second.second < seconds(5);
      if (!behind) narrowed.push_back(p);
    }
    if (narrowed.size() >= 2) list = std::move(narrowed);
  }
  if (list.empty()) return out;

  // The next count is computed when the previous chunk's requests have been sent.
  Instant computed_at = now;
  const uint64_t limit = book.inflight_limit;
  // A range whose every height the ranges of earlier plans already ask for (or hold) is not
  // asked again: the frontier range starts at the synced height, not on the chunk grid, so
  // after the first answers each plan's ranges would otherwise repeat those of the plans
  // before, each copy taking a place in the peer's spacing. A frontier that has not moved
  // for 12 s is asked all the same.
  AskedSpans asked(store, book);
  const bool frontier_stuck = now - book.last_advance >= seconds(12);
  for (uint64_t i = 0; i < sat_mul(3, limit); ++i) {
    if (book.inflight >= limit) break;
    const bool frontier = i == 0;
    const uint64_t start = frontier ? book.synced : sat_add(book.frontier_start, sat_mul(i, book.chunk));
    if (start >= book.network_tip) break;
    if (!frontier && store.outstanding() >= lookahead()) break;
    const uint64_t end = std::min(sat_add(start, book.chunk), sat_add(book.network_tip, 1));
    if (!(frontier && frontier_stuck) && asked.cover(start, end)) continue;
    if (!store.claim(start, "pending")) continue;
    if (frontier && book.frontier_reqs < UINT32_MAX) ++book.frontier_reqs;

    uint64_t cap = 1;
    if (frontier) {
      cap = std::max<uint64_t>(list.size(), 1);
      if (book.recent_only) cap = std::min<uint64_t>(cap, 3);
    }
    uint64_t n = 0;
    milliseconds step{1};
    std::optional<std::string> best;
    {
      std::lock_guard lock(shared.mu);
      const double up = std::max(std::chrono::duration<double>(computed_at - book.started).count(), 0.1);
      const double bps = 8.0 * double(book.bytes) / up;
      auto plan = shared.state.continuity.update_for_continuity_at(bps, std::nullopt, sat_mul(book.chunk, 1024), 12,
                                                                   computed_at);
      const double rate = shared.state.continuity.pid.rate;
      n = vesk_turbo_sync::request_count(plan.parallelism, rate, cap);
      step = milliseconds(vesk_turbo_sync::pacing_step_ms(rate));
      best = std::move(plan.best_peer);
    }
    RequestPacer pacer(computed_at, step);
    for (uint64_t k = 0; k < n; ++k) {
      if (book.inflight >= limit) break;
      const Instant due = pacer.next_due();
      computed_at = due;
      std::string peer;
      if (k == 0 && best && std::find(list.begin(), list.end(), *best) != list.end())
        peer = *best;
      else
        peer = list[(k + book.rotation) % list.size()];
      store.note_peer(start, peer);
      book.sent_at.emplace(start, due);
      BackfillReq req = header_page(start, sat_add(start, book.chunk));
      if (frontier) {
        const bool stalled = due - book.last_advance >= seconds(12);
        {
          std::lock_guard lock(shared.mu);
          shared.state.frontier_stalled = stalled;
        }
        // A frontier that has not moved asks for its own height and the next only.
        if (stalled) req = header_page(start, sat_add(start, 1));
      }
      out.push_back(PlannedRequest{due, std::move(peer), start, req, milliseconds(10'000)});
      ++book.inflight;
      ++book.reqs;
    }
    book.rotation = sat_add(book.rotation, n);
  }
  return out;
}

std::vector<PlannedRequest> plan_crawl_round(const RequestBook& book, const std::vector<std::string>& connected,
                                             Instant now, std::optional<Instant>& last_round) {
  std::vector<PlannedRequest> out;
  const auto every = book.fetched == 0 ? milliseconds(200) : milliseconds(500);
  if (last_round && now - *last_round < every) return out;
  const std::vector<std::string> cands = candidate_peers(connected, book, now);
  if (cands.empty()) return out;
  last_round = now;
  const uint64_t from = now - book.last_advance >= seconds(6) ? book.synced : book.frontier_start;
  const BackfillReq req = header_page(from, sat_add(from, book.chunk));
  if (book.fetched == 0) {
    for (const auto& p : cands) out.push_back(PlannedRequest{now, p, from, req, milliseconds(1'200)});
    return out;
  }
  const std::string* pick = &cands.front();
  for (const auto& p : cands) {
    auto it = book.served_top.find(p);
    if (it == book.served_top.end() || sat_add(it->second.first, book.chunk) >= book.frontier_start ||
        now - it->second.second >= seconds(5)) {
      pick = &p;
      break;
    }
  }
  out.push_back(PlannedRequest{now, *pick, from, req, milliseconds(10'000)});
  return out;
}

void take_live_tips(RequestBook& book, SharedSyncState& shared, const std::vector<uint64_t>& readings,
                    const LogFn& log) {
  std::lock_guard lock(shared.mu);
  for (uint64_t h : readings) {
    const uint64_t old = shared.state.network_tip;
    if (h > old) shared.state.network_tip = h;
    log("[tipfetch] got " + std::to_string(h) + " (peer_best " + std::to_string(old) + " -> " +
        std::to_string(shared.state.network_tip) + ")");
  }
  book.network_tip = shared.state.network_tip;
}

bool live_tip_due(std::optional<Instant> last, Instant now) { return !last || now - *last >= seconds(3); }

DbgFigures dbg_figures(const RequestBook& book, SharedSyncState& shared, const ormek_sync::SyncStore& ranges,
                       const std::vector<std::string>& connected, uint64_t store_base, Instant now) {
  DbgFigures f;
  const auto up = std::chrono::duration_cast<seconds>(now - book.started).count();
  f.up_secs = up > 1 ? uint64_t(up) : 1;
  f.synced = book.synced;
  f.reqs = book.reqs;
  f.lead = book.lead;
  f.empty = book.empty;
  f.busy = book.busy;
  f.timeout = book.timeouts;
  f.inflight = book.inflight;
  f.assigned = ranges.tracked();
  f.fetched = book.fetched;
  f.bytes = book.bytes;
  f.base = store_base;
  size_t healthy = 0;
  for (const auto& p : connected) {
    auto it = book.cooldown_until.find(p);
    if (it == book.cooldown_until.end() || it->second <= now) ++healthy;
  }
  f.healthy = healthy;
  {
    std::lock_guard lock(shared.mu);
    f.peers = shared.state.peers;
    f.mesh_peers = shared.state.mesh_peers;
    f.tip = shared.state.network_tip;
    f.tip_age_secs = shared.state.oracle_at
                         ? uint64_t(std::chrono::duration_cast<seconds>(now - *shared.state.oracle_at).count())
                         : 9999;
  }
  {
    std::lock_guard lock(shared.mu);
    auto& c = shared.state.continuity;
    c.update_for_continuity_at(8.0 * double(book.bytes) / double(f.up_secs), std::nullopt, 0, 10, now);
    f.cont_score = c.continuity_score;
    f.sustained_bps = c.sustained_bps;
    f.pid_rate = c.pid.rate;
  }
  return f;
}

uint64_t recent_window_start(uint64_t top, uint64_t chunk, uint64_t sync_base) {
  const uint64_t c = std::max<uint64_t>(chunk, 1);
  const uint64_t low = top > 2048 ? top - 2048 : 0;
  return std::max(sync_base, low / c * c);
}

std::optional<PlannedRequest> plan_probe(const RequestBook& book, ProbeState& probe,
                                         const std::vector<std::string>& connected, Instant now) {
  if (!book.recent_only || sat_add(book.synced, 65'536) >= book.network_tip || probe.in_flight) return std::nullopt;
  if (probe.last && now - *probe.last < seconds(3)) return std::nullopt;
  const std::vector<std::string> cands = candidate_peers(connected, book, now);
  if (cands.empty()) return std::nullopt;
  probe.in_flight = true;
  probe.last = now;
  const uint64_t start = recent_window_start(book.network_tip, book.chunk, book.sync_base);
  return PlannedRequest{now, cands.front(), start, header_page(start, sat_add(start, book.chunk)), milliseconds(10'000)};
}

void take_probe_answers(RequestBook& book, ProbeState& probe, ormek_block_store::BlockStore& store,
                        ormek_sync::SyncStore& ranges, std::vector<ProbeAnswer> answers,
                        const std::function<uint64_t(const std::vector<uint8_t>&)>& ingest, Instant now,
                        const LogFn& log) {
  for (auto& a : answers) {
    probe.in_flight = false;
    if (!a.bytes) continue;
    const uint64_t n = ingest(*a.bytes);
    book.fetched = sat_add(book.fetched, n);
    if (n == 0) {
      log("[sync] RECENT-PROBE miss at " + std::to_string(a.start) + ": peers behind oracle tip " +
          std::to_string(book.network_tip) + " — hold crawl");
      continue;
    }
    if (book.recent_only && store.synced < a.start) {
      const uint64_t old = store.synced;
      spine_origin::move_base(store, a.start);
      store.advance_synced();
      ranges.clear_ranges();
      book.synced = store.synced;
      book.last_advance = now;
      log("[sync] RECENT-PROBE hit: peers serve [" + std::to_string(a.start) + "..] (got " + std::to_string(n) +
          ") — snap base " + std::to_string(old) + " → " + std::to_string(store.synced) + " (tip " +
          std::to_string(book.network_tip) + ")");
    }
  }
}

void track_served_top(RequestBook& book, ormek_block_store::BlockStore& store, Instant now, const LogFn& log) {
  const uint64_t best = store.best_height;
  if (!book.recent_only || sat_add(store.synced, 2048) >= best) return;
  const uint64_t start = recent_window_start(best, book.chunk, book.sync_base);
  if (store.base >= start) return;
  spine_origin::move_base(store, start);
  store.advance_synced();
  book.synced = store.synced;
  book.last_advance = now;
  log("[sync] track SERVED top " + std::to_string(best) + " → base " + std::to_string(start) + " (synced " +
      std::to_string(store.synced) + ", gossip tip " + std::to_string(book.network_tip) + ")");
}

}  // namespace ormek_top_sync::block_sync
