// The backfill handler: gate, by-hash, ranges, caches, throttles and jobs.
#include "ormek_relays/serve.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_relays::serve_read {
namespace {

// A raw request's byte budget is clamped into this range: asking for 1000 bytes gets 16384, asking
// for 100000000 gets 50331648.
constexpr uint64_t kMaxBudget = 50331648;
constexpr uint64_t kMinBudget = 16384;
// Finished job answers that may wait for drain. Past this count an answer has still been sent to
// its peer but is not kept for the caches.
constexpr size_t kResultQueue = 256;
// Both counters are shared by every server in the process and only thin out the log lines.
std::atomic<uint64_t> g_by_hash{0};
std::atomic<uint64_t> g_above_tip{0};

// The environment is read at each call, so the settings handle asks for can change between
// requests, while those read in the constructor stay fixed for the server's life.
uint64_t setting(const char* name, uint64_t fallback) { return vesk_core::env_unsigned(name).value_or(fallback); }
uint64_t clamp(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(hi, std::max(lo, v)); }
// Codecs 3 and 4 stay out because their answers depend on the current tip or the archive root,
// neither of which is part of the cache key.
bool cacheable_codec(uint8_t c) { return c <= 2 || c == 5; }

// Calls f on the window's blocks of heights lo..hi, in height order. It walks the
// window's positions, not the heights: a range ending at the largest height ends.
template <class F>
void for_window(const ChainTip& tip, uint64_t lo, uint64_t hi, F&& f) {
  // The last test also keeps the subtraction for `last` from wrapping when the whole range lies
  // below the window.
  if (tip.blocks.empty() || hi < lo || hi < tip.base_height) return;
  // With a window of 50 blocks from height 100, the range 90..120 gives positions 0 to 20, heights
  // 100..120. A range starting above the window gives first > last, and the loop does not run.
  const uint64_t first = std::max(lo, tip.base_height) - tip.base_height;
  const uint64_t last = std::min<uint64_t>(hi - tip.base_height, tip.blocks.size() - 1);
  for (uint64_t i = first; i <= last; ++i) f(tip.blocks[size_t(i)]);
}

}  // namespace

void BackfillServer::Cache::insert(const Key& k, vesk_core::SharedBytes v, uint64_t now) {
  // A key is queued once, when it enters: a replaced answer (a hot entry past its time to
  // live, asked again) keeps its place. Queuing it again would let a peer that asks the
  // same ranges over and over grow the queue while the answers stay within the cap.
  if (auto it = map.find(k); it != map.end()) {
    // `total` must equal the summed sizes of the answers in the map, so the old size goes out
    // before the entry is overwritten. The time is renewed with the value, which restarts the time
    // to live of a hot entry.
    total -= it->second.first.size();
    total += v.size();
    it->second = {std::move(v), now};
  } else {
    total += v.size();
    map.emplace(k, std::make_pair(std::move(v), now));
    queue.push_back(k);
  }
  // Eviction follows the order of entry, not of use. An answer larger than the cap by itself
  // pushes out everything and then itself, so the loop ends with an empty cache and a total of 0.
  while (total > cap && !queue.empty()) {
    auto it = map.find(queue.front());
    queue.pop_front();
    if (it != map.end()) {
      total -= it->second.first.size();
      map.erase(it);
    }
  }
}

BackfillServer::BackfillServer(ServeDeps deps) : deps_(std::move(deps)) {
  if (auto v = vesk_core::env_get("ORMEK_HANDSHAKE_REQUIRE")) {
    // The value is compared in lower case, so "TRUE" also turns the requirement on; any value
    // other than 1 or true leaves it as it was.
    std::string s = *v;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    require_ = s == "1" || s == "true";
  }
  fin_cap_ = deps_.finalized_cache_bytes;
  hot_cap_ = deps_.hot_cache_bytes;
  hot_ttl_ = setting("ORMEK_SERVE_HOT_TTL_MS", 750);
  full_inflight_ = setting("ORMEK_SERVE_FULL_INFLIGHT", 3);
  full_per_peer_ = setting("ORMEK_SERVE_FULL_PER_PEER", 1);
  fin_.cap = fin_cap_;
  hot_.cap = hot_cap_;
  // The default is wall-clock time since the epoch, because the same clock is compared with the
  // expiry times in handshakes. A clock supplied in the deps must use that scale too.
  if (!deps_.now_ms)
    deps_.now_ms = [] {
      return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    };
  // Workers and jobs hold this shared state and their own copies, never `this`: the caches,
  // sessions and counters of the server stay with the threads that call its methods.
  auto sh = sh_;
  // At least one worker is started even for a setting of 0; without one, queued jobs would never
  // run and wait_idle would not return.
  for (size_t i = 0; i < std::max<size_t>(1, deps_.pool_threads); ++i) {
    pool_.emplace_back([sh] {
      for (;;) {
        std::function<void()> job;
        {
          vesk_core::MutexLock lock(sh->mu);
          while (!sh->stop && sh->queue.empty()) sh->cv.wait(lock.native());
          // Reached with an empty queue only after stop, so jobs already queued are still run
          // before a worker leaves.
          if (sh->queue.empty()) return;
          job = std::move(sh->queue.front());
          sh->queue.pop_front();
        }
        // The job runs without the lock, since a serving job takes the same mutex itself to hand
        // back its result and its slot.
        job();
        {
          vesk_core::MutexLock lock(sh->mu);
          --sh->running;
        }
        // Idle workers and wait_idle sleep on the same condition variable. Waking just one could
        // pick a worker and leave wait_idle asleep at a count of 0.
        sh->cv.notify_all();
      }
    });
  }
}

// Stops the pool and joins it, which takes as long as the jobs still queued or running need.
BackfillServer::~BackfillServer() {
  {
    vesk_core::MutexLock lock(sh_->mu);
    sh_->stop = true;
  }
  sh_->cv.notify_all();
  for (auto& t : pool_) t.join();
}

// The job is counted when it is queued, not when it starts, so wait_idle cannot see 0 while a job
// is waiting for a worker.
void BackfillServer::spawn(std::function<void()> job) {
  {
    vesk_core::MutexLock lock(sh_->mu);
    ++sh_->running;
    sh_->queue.push_back(std::move(job));
  }
  sh_->cv.notify_all();
}

// Returns once no job is queued or running. Their answers may still sit in the result list until
// the next drain.
void BackfillServer::wait_idle() {
  vesk_core::MutexLock lock(sh_->mu);
  while (sh_->running != 0) sh_->cv.wait(lock.native());
}

// Moves the answers of finished jobs into the caches. The list is swapped out under the lock and
// inserted after it, so workers are not held up and the caches need no lock against them. A hot
// answer's time to live starts here, not when its job ended.
void BackfillServer::drain() {
  std::deque<JobResult> got;
  {
    vesk_core::MutexLock lock(sh_->mu);
    got.swap(sh_->results);
  }
  const uint64_t now = deps_.now_ms();
  for (auto& r : got) {
    if (r.answer.empty()) continue;
    if (r.finalized) fin_.insert(r.key, r.answer, now);
    else if (r.hot) hot_.insert(r.key, r.answer, now);
  }
}

// ---------------------------------------------------------------- gate

bool BackfillServer::gate(const std::string& peer, const BackfillReq& q) {
  // A remembered session is checked first, so a peer that has shown a valid handshake need not
  // repeat it. The session holds while now is below its expiry; at the very millisecond of expiry
  // it is dropped and the request is judged by its own handshake.
  const uint64_t now = deps_.now_ms();
  if (auto it = authed_.find(peer); it != authed_.end()) {
    if (now < it->second) {
      ++c_.authed;
      return true;
    }
    authed_.erase(it);
  }
  const char* refusal = "Missing";
  if (q.handshake) {
    const uint8_t roles[] = {1, 2};
    auto err = deps_.verify_handshake ? deps_.verify_handshake(*q.handshake, deps_.network_id, now, roles)
                                      : std::optional<std::string>("no verifier");
    // A set value means failure, and with no verifier configured each handshake fails this way.
    if (err) {
      // The session key must equal the peer id byte for byte, otherwise a valid handshake copied
      // from another peer would open a session for this one.
      refusal = "Invalid";
    } else if (std::string(q.handshake->session_pubkey.begin(), q.handshake->session_pubkey.end()) == peer) {
      remember_session(peer, q.handshake->expires_at_ms, now);
      ++c_.authed;
      return true;
    } else {
      refusal = "WrongPeer";
    }
  }
  // Without the requirement, a missing, invalid or foreign handshake is not refused: the request
  // is served and counted as anonymous.
  if (require_) {
    ++c_.refused;
    std::fprintf(stderr, "\xE2\x9B\x94 sync-auth: refused rr-backfill [%llu..=%llu] from %s (%s) \xC2\xB7 authed=%llu anon=%llu refused=%llu\n",
                 (unsigned long long)q.from, (unsigned long long)q.to, peer.c_str(), refusal,
                 (unsigned long long)c_.authed, (unsigned long long)c_.anon, (unsigned long long)c_.refused);
    return false;
  }
  ++c_.anon;
  return true;
}

// Anyone can mint identities and sign handshakes for them, and nothing bounds how far
// ahead a handshake may expire, so the table is capped: when it is full of unexpired
// sessions, the one expiring first makes room. A forgotten peer only shows its
// handshake again on its next request.
void BackfillServer::remember_session(const std::string& peer, uint64_t expires_at_ms, uint64_t now) {
  // A known peer only gets its new expiry. The table does not grow, so nobody is evicted for it.
  if (auto it = authed_.find(peer); it != authed_.end()) {
    it->second = expires_at_ms;
    return;
  }
  // Expired sessions are swept only when the table is full, and a live one is evicted only if that
  // sweep freed nothing.
  if (authed_.size() >= kMaxAuthedPeers) std::erase_if(authed_, [&](const auto& e) { return e.second <= now; });
  if (authed_.size() >= kMaxAuthedPeers)
    authed_.erase(std::min_element(authed_.begin(), authed_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  authed_.emplace(peer, expires_at_ms);
}

// ---------------------------------------------------------------- by hash

void BackfillServer::serve_by_hash(const std::string& peer, uint64_t id, const BackfillReq& q) {
  std::vector<Hash32> wanted;
  for (const auto& s : *q.by_hash) {
    // At most 64 distinct hashes are taken. Blank, malformed and repeated strings are passed over
    // without an error and do not count towards the 64.
    if (wanted.size() >= 64) break;
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    if (a == std::string::npos) continue;
    auto h = vesk_core::hex_decode_array<32>(std::string_view(s).substr(a, b - a + 1));
    if (!h.ok() || std::find(wanted.begin(), wanted.end(), *h) != wanted.end()) continue;
    wanted.push_back(*h);
  }
  // The search is breadth first: the wanted blocks come before their parents and merge parents,
  // then the parents of those, until 64 blocks are found or the queue is empty. One wanted hash
  // can therefore return up to 64 blocks of its ancestry.
  std::vector<std::pair<size_t, Block>> found;
  std::deque<Hash32> queue(wanted.begin(), wanted.end());
  std::set<Hash32> seen;
  while (!queue.empty() && found.size() < 64 && deps_.body_lookup) {
    Hash32 h = queue.front();
    queue.pop_front();
    // Blocks of a DAG share ancestors, so a hash may be queued several times; it is looked up and
    // sent once.
    if (!seen.insert(h).second) continue;
    auto b = deps_.body_lookup(h);
    // An unknown hash uses up none of the 64 places, and its ancestry cannot be followed.
    if (!b) continue;
    queue.push_back(b->header.parent_hash);
    for (const auto& m : b->header.merge_parents) queue.push_back(m);
    found.emplace_back(found.size(), std::move(*b));
  }
  // The answer goes out in rising height. Blocks of equal height keep the order in which they were
  // found.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.second.height() < y.second.height(); });
  std::vector<Block> blocks;
  for (auto& f : found) blocks.push_back(std::move(f.second));
  const uint64_t before = g_by_hash.fetch_add(1);
  // fetch_add gives the count before this request, so a line is written for requests 1, 65, 129
  // and so on.
  if (before % 64 == 0)
    std::fprintf(stderr, "\xE2\x86\xA9 by-hash: served %zu/%zu DAG parents to %s (%llu by-hash requests so far)\n", blocks.size(),
                 wanted.size(), peer.c_str(), (unsigned long long)(before + 1));
  send(id, encode_backfill_resp_opts(blocks, q.zstd));
}

// ---------------------------------------------------------------- 'F' root

std::optional<Bytes> BackfillServer::trailer(const ChainTip& tip) {
  // Takes over the hasher a finished job left behind. Its last height may already lag behind the
  // tip, which the loop below makes up for.
  if (!root_) {
    vesk_core::MutexLock lock(root_build_->mu);
    if (root_build_->done) {
      root_ = root_build_->done->first;
      root_last_ = root_build_->done->second;
      root_build_->done.reset();
      root_job_running_ = false;
    }
  }
  if (root_) {
    // Catch up from the window; a gap below it, or a tip below the root's, means the
    // root must be built again. The root of an empty chain is that of no records.
    if (tip.blocks.empty()) {
      if (!root_last_) return trailer_page(root_->finalize());
      root_.reset();
    } else if (root_last_ && *root_last_ > tip.tip_height()) {
      root_.reset();  // the tip moved back
    } else {
      Bytes rec;
      // An empty root_last_ also differs from the tip, so an untouched hasher starts at height 0.
      // With the last height at 10 and the tip at 12, records 11 and 12 are added.
      while (root_last_ != tip.tip_height()) {
        const uint64_t next = root_last_ ? *root_last_ + 1 : 0;
        const Block* b = tip.at(next);
        if (!b) {
          root_.reset();
          break;
        }
        rec.clear();
        append_skeleton(rec, b->header);
        root_->update(rec);
        root_last_ = next;
      }
      // root_ is kept after finalize, so later blocks extend the same hash rather than starting a
      // new pass over the log. If it was reset above, control goes on to start a build.
      if (root_) return trailer_page(root_->finalize());
    }
  }
  // One build runs at a time. The flag is cleared when its result is taken over, not when the job
  // ends, so a result waiting to be collected does not start a second build.
  if (!root_job_running_) {
    root_job_running_ = true;
    const uint64_t base = tip.blocks.empty() ? 0 : tip.base_height;
    std::vector<ormek_header::OrmekBlockHeaderV0> window;
    // The headers are copied because the job runs on another thread while the caller's window
    // moves on.
    for (const auto& b : tip.blocks) window.push_back(b.header);
    auto build = root_build_;
    auto dir = deps_.dir;
    std::optional<uint64_t> last;
    if (!tip.blocks.empty()) last = tip.tip_height();
    spawn([build, dir, base, window = std::move(window), last] {
      vesk_blake3::Hasher h;
      Bytes recs;
      // The root hashes the records in order; their header ids are computed a batch at a
      // time on every core.
      constexpr size_t kRootBatch = 4096;
      std::vector<ormek_header::OrmekBlockHeaderV0> batch;
      batch.reserve(kRootBatch);
      auto feed_batch = [&] {
        recs.clear();
        append_skeletons(recs, batch);
        h.update(recs);
        batch.clear();
      };
      // One pass over the log below the window: it ends with the log, however far
      // below the window's base that is.
      if (base > 0)
        for_each_header(dir, 0, base - 1, [&](const ormek_header::OrmekBlockHeaderV0& hd) {
          batch.push_back(hd);
          if (batch.size() == kRootBatch) feed_batch();
        });
      // The last, partly filled batch must be hashed before the window's records, or the records
      // would enter the root out of height order.
      feed_batch();
      recs.clear();
      append_skeletons(recs, window);
      h.update(recs);
      // Only the handover is locked; a trailer call during the long hashing is not blocked.
      vesk_core::MutexLock lock(build->mu);
      build->done = std::make_pair(h, last);
    });
  }
  return std::nullopt;  // busy until the first root is built
}

// Keeps a built root level with the chain one block at a time. Any height other than the next one
// is ignored, and trailer later catches up from the window or builds again. The test for the
// largest height keeps the + 1 from wrapping to 0.
void BackfillServer::on_block_applied(const Block& b) {
  if (!root_ || (root_last_ && *root_last_ == UINT64_MAX)) return;
  const uint64_t next = root_last_ ? *root_last_ + 1 : 0;
  if (b.height() != next) return;
  Bytes rec;
  append_skeleton(rec, b.header);
  root_->update(rec);
  root_last_ = next;
}

// `next` is the first height not yet passed on, and is updated for the caller. With a window of
// 100..105 and next at 103, blocks 103 to 105 are applied and next becomes 106. It is set from the
// tip, so it goes back when the tip does.
void BackfillServer::on_window_applied(const ChainTip& tip, uint64_t& next) {
  if (tip.blocks.empty()) return;
  const uint64_t top = tip.tip_height();
  for_window(tip, std::max(next, tip.base_height), top, [&](const Block& b) { on_block_applied(b); });
  next = top == UINT64_MAX ? top : top + 1;
}

// ---------------------------------------------------------------- inline answers

vesk_core::SharedBytes BackfillServer::build_inline(const std::string& peer, const BackfillReq& q, uint64_t end, const ChainTip& tip) {
  const uint64_t base = tip.blocks.empty() ? 0 : tip.base_height;
  // The range is split at the window's base: with base 100, a request from 50 ending at 120 reads
  // 50..99 from the log and 100..120 from memory. The log part is added first to keep height
  // order.
  const bool has_log_part = q.from < base && q.from <= end;
  const uint64_t log_to = base == 0 ? 0 : std::min(base - 1, end);
  auto window = [&](auto&& f) { for_window(tip, q.from, end, f); };
  if (!q.headers_only) {
    if (q.raw && q.max_bytes) {
      RawAnswer rr(true, clamp(*q.max_bytes, kMinBudget, kMaxBudget));
      if (has_log_part) rr.add_log_range(deps_.dir, q.from, log_to);
      window([&](const Block& b) {
        // for_window cannot be stopped early, so once the budget is reached the remaining blocks
        // fall through here without being encoded.
        if (rr.cut()) return;
        if (auto rec = ormek_chain_log::chain_log::encode_record(b); rec.ok()) rr.add(*rec);
      });
      const size_t served = rr.records();
      const bool cut = rr.cut();
      vesk_core::SharedBytes a = rr.finish();
      std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill: served %zu blocks [%llu..=%llu] to %s (%zu B, stored records%s)\n",
                   served, (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), a.size(),
                   cut ? ", byte budget reached" : "");
      return a;
    }
    std::vector<Block> blocks;
    // A full range starting below the window gets here only with a codec of 3 or more; handle
    // gives the others to a job.
    if (has_log_part && deps_.log) blocks = deps_.log->get_range_by_height(q.from, log_to);
    else if (has_log_part) blocks = read_blocks_range(deps_.dir, q.from, log_to);
    window([&](const Block& b) { blocks.push_back(b); });
    Bytes a = encode_backfill_resp_opts(blocks, q.zstd);
    std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill: served %zu blocks [%llu..=%llu] to %s (%zu B%s)\n", blocks.size(),
                 (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), a.size(), q.zstd ? ", zstd" : "");
    return vesk_core::SharedBytes(std::move(a));
  }
  if (q.codec == 3) {
    const uint64_t t = tip.tip_height();
    Hash32 anchor{};
    if (!tip.blocks.empty()) anchor = tip.blocks.back().hash();
    // A pull asks for the trailer after its pages: the archive root, one pass over the
    // log, is started now so that it is ready by then.
    if (!root_) (void)trailer(tip);
    Bytes a = snapshot_page(t, anchor);
    std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill: served snapshot 'P' (base=0 anchor=%llu count=%llu) to %s (%zu B)\n",
                 (unsigned long long)t, (unsigned long long)(t + 1), peer.c_str(), a.size());
    return vesk_core::SharedBytes(std::move(a));
  }
  if (q.codec == 4) {
    auto a = trailer(tip);
    // The root is still being built, so the peer is told to ask again later.
    if (!a) return vesk_core::SharedBytes(busy_reply());
    std::fprintf(stderr, "served 'F' trailer M1 (root) [%llu..=%llu] to %s (%zu B)\n", (unsigned long long)q.from,
                 (unsigned long long)end, peer.c_str(), a->size());
    return vesk_core::SharedBytes(std::move(*a));
  }
  std::vector<ormek_header::OrmekBlockHeaderV0> headers;
  // Header ranges that start below the window and use codec 0, 1, 2 or 5 are read by a job
  // instead, which keeps that log read off the calling thread.
  if (has_log_part) headers = read_headers_range(deps_.dir, q.from, log_to);
  window([&](const Block& b) { headers.push_back(b.header); });
  Bytes a = encode_headers(headers, q.codec);
  if (q.codec == 2)
    std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill: served %zu SKELETONS 'S' [%llu..=%llu] to %s (%zu B)\n", headers.size(),
                 (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), a.size());
  else
    std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill: served %zu HEADERS [%llu..=%llu] to %s (%zu B, codec %s)\n", headers.size(),
                 (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), a.size(), a[0] == 'Z' ? "zstd" : "raw");
  return vesk_core::SharedBytes(std::move(a));
}

// ---------------------------------------------------------------- one request

bool BackfillServer::handle(const std::string& peer, uint64_t id, ByteSpan bytes, const ChainTip& tip) {
  // False means only that the bytes are not a valid request. Every later path returns true,
  // including refusals and busy replies.
  auto parsed = parse_backfill_req(bytes);
  if (!parsed) return false;
  const BackfillReq& q = *parsed;
  // A refused peer gets no reply at all, yet the request counts as handled.
  if (!gate(peer, q)) return true;
  if (q.by_hash) {
    serve_by_hash(peer, id, q);
    return true;
  }
  const uint64_t t = tip.tip_height();
  const uint64_t base = tip.blocks.empty() ? 0 : tip.base_height;
  const uint64_t cap = q.headers_only ? clamp(setting("ORMEK_SERVE_HEADERS_CAP", 32768), 8192, 262144)
                                      : clamp(setting("ORMEK_SERVE_FULL_CAP", 1024), 256, 8192);
  // `end` is inclusive and is the lowest of the asked height, the tip and from + cap. From 1000
  // with a cap of 1024 it is at most 2024. Near the largest height the sum would wrap, so the
  // maximum stands in for it.
  const uint64_t end = std::min({q.to, t, q.from > UINT64_MAX - cap ? UINT64_MAX : q.from + cap});
  if (q.from > t) {
    const uint64_t before = g_above_tip.fetch_add(1);
    if (before % 256 == 0)
      std::fprintf(stderr,
                   "\xE2\x86\xA9 rr-backfill: REFUSED [%llu..=%llu] from %s \xE2\x80\x94 starts above our tip %llu (we do "
                   "not have it; %llu such requests so far)\n",
                   (unsigned long long)q.from, (unsigned long long)q.to, peer.c_str(), (unsigned long long)t,
                   (unsigned long long)(before + 1));
    send(id, busy_reply());
    return true;
  }
  // Answers finished since the last request are filed before the lookup, so this request can
  // already hit them.
  drain();
  const uint64_t now = deps_.now_ms();
  const uint64_t clamped_budget = (q.raw && q.max_bytes) ? clamp(*q.max_bytes, kMinBudget, kMaxBudget) : 0;
  // `end` is used rather than q.to, so requests cut to the same end share an entry. Codec, zstd
  // and raw are packed without overlap: codec 1 with both flags gives 1 + 256 + 512 = 769. A
  // budget of 0 means none was given, as a real one is at least 16384.
  const Key key{q.from, end, q.headers_only, uint32_t(q.codec) + 256u * q.zstd + 512u * q.raw, clamped_budget};
  // Finalized means that the whole range lies below the window. With base 1000, 0..900 is
  // finalized and 990..1010 is hot. Finalized answers have no time to live and leave only by
  // eviction.
  const bool finalized = q.to >= q.from && end < base && cacheable_codec(q.codec);
  bool hot = false;
  if (finalized) {
    if (auto it = fin_.map.find(key); it != fin_.map.end()) {
      ++c_.fin_hits;
      if (now - last_fin_line_ >= 5000) {
        last_fin_line_ = now;
        std::fprintf(stderr, "\xE2\x9A\xA1 serve-cache: %llu hits / %llu miss (%.0f%% hit) \xC2\xB7 %zu chunks RAM\n",
                     (unsigned long long)c_.fin_hits, (unsigned long long)c_.fin_misses,
                     100.0 * double(c_.fin_hits) / double(c_.fin_hits + c_.fin_misses), fin_.map.size());
      }
      send(id, it->second.first);
      return true;
    }
    ++c_.fin_misses;
  } else if (q.to >= q.from && cacheable_codec(q.codec)) {
    // With the default of 750 ms, an entry 749 ms old is served and one 750 ms old is built anew.
    // The stale entry stays in the map until it is replaced or evicted.
    if (auto it = hot_.map.find(key); it != hot_.map.end() && now - it->second.second < hot_ttl_) {
      ++c_.hot_hits;
      send(id, it->second.first);
      return true;
    }
    ++c_.hot_misses;
    hot = true;
  }
  // These requests pass the throttle below. Header jobs are among them, though they then leave for
  // the pool.
  const bool on_loop = q.headers_only || q.from >= base || q.codec >= 3;
  if (on_loop) {
    // Cheap requests skip the throttle: at most 64 heights, all in memory, with codec 0 or 1.
    const bool cheap = q.to >= q.from && q.from >= base && end - q.from < 64 && q.codec <= 1;
    if (!cheap) {
      auto it = last_expensive_.find(peer);
      const uint64_t throttle = setting("ORMEK_SERVE_EXPENSIVE_THROTTLE_MS", 120);
      // Two spacings apply: with the default of 120, one peer waits 120 ms between its expensive
      // requests and all peers together 15 ms. Cache hits returned earlier and do not count.
      if ((it != last_expensive_.end() && now - it->second < throttle) ||
          (any_expensive_ && now - last_expensive_any_ < throttle / 8)) {
        ++c_.throttled;
        send(id, busy_reply());
        return true;
      }
      // The time is noted before the job limits are checked, so a header request turned away for
      // want of a slot still starts the peer's waiting time.
      last_expensive_[peer] = now;
      last_expensive_any_ = now;
      any_expensive_ = true;
      // Peers idle for five minutes are forgotten once the table passes 512 entries; at default
      // settings their waiting time is long over.
      if (last_expensive_.size() > 512)
        std::erase_if(last_expensive_, [&](const auto& e) { return now - e.second >= 300000; });
    }
  }
  const bool header_job = q.headers_only && q.from < base && cacheable_codec(q.codec);
  if (!on_loop || header_job) {
    // Both kinds of job obey the same limits, each with its own counters.
    {
      // The counters are locked because jobs lower them on pool threads. Check and increase share
      // one lock, so two requests cannot take the last slot.
      vesk_core::MutexLock lock(sh_->mu);
      auto& running = header_job ? sh_->header_running : sh_->full_running;
      auto& per_peer = header_job ? sh_->header_per_peer : sh_->full_per_peer;
      if (running >= full_inflight_ || per_peer[peer] >= full_per_peer_) {
        // The lookup above creates an entry of 0 for an unknown peer; removing it keeps refused
        // peers from filling the map.
        if (per_peer[peer] == 0) per_peer.erase(peer);
        ++c_.throttled;
        send(id, busy_reply());
        return true;
      }
      ++running;
      ++per_peer[peer];
    }
    // The job gets its own copies of the window's blocks, since `tip` belongs to the caller and
    // may change once handle returns.
    std::vector<Block> window;
    for_window(tip, base, end, [&](const Block& b) { window.push_back(b); });
    const uint64_t log_to = base == 0 ? 0 : std::min(base - 1, end);
    auto sh = sh_;
    auto deps = deps_;
    spawn([sh, deps, q, log_to, end, window = std::move(window), header_job, key, finalized, hot, peer, id,
           clamped_budget]() mutable {
      if (deps.job_pause) deps.job_pause();
      vesk_core::SharedBytes answer;
      if (header_job) {
        auto headers = read_headers_range(deps.dir, q.from, log_to);
        for (const auto& b : window) headers.push_back(b.header);
        answer = vesk_core::SharedBytes(encode_headers(headers, q.codec));
        std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill(off-thread): served %zu HEADERS [%llu..=%llu] to %s (%zu B, codec %u)\n",
                     headers.size(), (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), answer.size(),
                     unsigned(q.codec));
      } else if (q.raw) {
        // Without max_bytes the budget is off and the 0 passed along is not used as a limit.
        RawAnswer rr(q.max_bytes.has_value(), clamped_budget);
        rr.add_log_range(deps.dir, q.from, log_to);
        for (const auto& b : window) {
          if (rr.cut()) break;
          if (auto rec = ormek_chain_log::chain_log::encode_record(b); rec.ok()) rr.add(*rec);
        }
        const size_t served = rr.records();
        answer = rr.finish();
        std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill(off-thread): served %zu BLOCKS [%llu..=%llu] to %s (%zu B%s)\n",
                     served, (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), answer.size(),
                     answer[6] == '2' ? ", byte budget reached" : "");
      } else {
        auto blocks = read_blocks_range(deps.dir, q.from, log_to);
        for (auto& b : window) blocks.push_back(std::move(b));
        answer = vesk_core::SharedBytes(encode_backfill_resp_opts(blocks, q.zstd));
        std::fprintf(stderr, "\xE2\x86\xA9 rr-backfill(off-thread): served %zu BLOCKS [%llu..=%llu] to %s (%zu B)\n",
                     blocks.size(), (unsigned long long)q.from, (unsigned long long)end, peer.c_str(), answer.size());
      }
      // The reply leaves from the pool thread before the result is queued, so the peer does not
      // wait for a later drain.
      deps.respond(id, answer);
      vesk_core::MutexLock lock(sh->mu);
      // When the list is full the answer is dropped here, and a later request builds it again.
      if (sh->results.size() < kResultQueue) sh->results.push_back(JobResult{key, finalized, hot, std::move(answer)});
      auto& running = header_job ? sh->header_running : sh->full_running;
      auto& per_peer = header_job ? sh->header_per_peer : sh->full_per_peer;
      --running;
      // Every slot taken in handle is given back here, and the peer's entry goes with its last
      // job, so the map holds only peers with work under way.
      if (--per_peer[peer] == 0) per_peer.erase(peer);
    });
    return true;
  }
  vesk_core::SharedBytes answer = build_inline(peer, q, end, tip);
  // A busy reply must not enter a cache, or it would be repeated after the real answer became
  // available.
  const bool busy = is_busy_reply(answer.span());
  if (!answer.empty() && !busy) {
    if (finalized) fin_.insert(key, answer, now);
    else if (hot) hot_.insert(key, answer, now);
  }
  if (now - last_hot_line_ >= 5000) {
    last_hot_line_ = now;
    if (deps_.before_hot_line) deps_.before_hot_line();
    std::fprintf(stderr, "\xE2\x9A\xA1 hot-cache: %llu hits / %llu miss (%.0f%% hit) \xC2\xB7 %zu chunks RAM \xC2\xB7 ttl=%llums \xC2\xB7 %llu expensive-throttled\n",
                 (unsigned long long)c_.hot_hits, (unsigned long long)c_.hot_misses,
                 c_.hot_hits + c_.hot_misses ? 100.0 * double(c_.hot_hits) / double(c_.hot_hits + c_.hot_misses) : 0.0,
                 hot_.map.size(), (unsigned long long)hot_ttl_, (unsigned long long)c_.throttled);
  }
  send(id, std::move(answer));
  return true;
}

}  // namespace ormek_relays::serve_read
