// The producer's tick: gates, mint, encode, then apply, append and publish (straight
// line) or hand the block to the DAG road and publish it.
#include "ormek_node/arms/produce_tick.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "fmt/format.h"
#include "ormek_api/attribution.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_emission/coinbase.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/coinbase/body.hpp"
#include "ormek_chain_log/raw_origin.hpp"
#include "ormek_pipeline/dag/topology.hpp"
#include "ormek_pipeline/frontier.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_pipeline/mint/mint.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/roots.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_node::arms {

namespace {

// Transaction ids are BLAKE3 outputs: their first bytes hash well.
struct IdHash {
  size_t operator()(const vesk_core::Hash32& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// Below this many pulled transactions the pool's hand-off costs more than the hashing.
constexpr size_t kParallelIds = 512;
// Below this many mutations the drain's own copy of a body costs less than a thread.
constexpr size_t kAheadCopyFrom = 256;

// A copy of a DAG block's body for the window, made on a thread of its own while the loop
// encodes the record (both only read the block), where the store keeps more than the
// newest applied body (ORMEK_DAG_BODY_RETAIN above one): the drain would otherwise copy
// the stored body on the loop once the block is final. The copy goes in slices and stops at
// the next one once the encode is done, so the loop waits at most a slice for a thread
// that lost its core; a copy stopped short is kept as it is (its header and a prefix of
// the mutations and events), and the drain's adoption copies only the rest. The thread
// is joined however the tick goes on; without a thread or memory for the copy there is
// none.
class AheadCopy {
 public:
  explicit AheadCopy(const ormek_chain_log::block::Block& b) : src_(b) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (...) {
    }
  }
  AheadCopy(const AheadCopy&) = delete;
  AheadCopy& operator=(const AheadCopy&) = delete;
  ~AheadCopy() { stop(); }
  // The copy, whole or stopped short, or none.
  std::shared_ptr<ormek_chain_log::block::Block> take() {
    stop();
    return std::move(copy_);
  }

 private:
  static constexpr size_t kSlice = 512;
  // A block is its header, its transition (height and mutations) and its events.
  static_assert(vesk_codec::field_count<ormek_chain_log::block::Block>() == 3);
  static_assert(vesk_codec::field_count<ormek_state::StateTransition>() == 2);

  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (worker_.joinable()) worker_.join();
  }
  template <class T>
  bool copy_slices(std::vector<T>& to, const std::vector<T>& from) {
    to.reserve(from.size());
    for (size_t i = 0; i < from.size(); i += kSlice) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      to.insert(to.end(), from.begin() + long(i), from.begin() + long(std::min(from.size(), i + kSlice)));
    }
    return true;
  }
  void run() {
    try {
      copy_ = std::make_shared<ormek_chain_log::block::Block>();
      copy_->header = src_.header;
      copy_->transition.at_height = src_.transition.at_height;
      if (copy_slices(copy_->transition.mutations, src_.transition.mutations))
        (void)copy_slices(copy_->events, src_.events);
    } catch (...) {
      // Out of memory part way: what was copied stays a prefix, completed later.
    }
  }

  const ormek_chain_log::block::Block& src_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<ormek_chain_log::block::Block> copy_;  // read after the join
  std::thread worker_;
};

using RecordResult = vesk_core::Result<vesk_core::Bytes, ormek_chain_log::chain_log::IoError>;

}  // namespace

// A record being compressed: the block is already in the road under `number` (a reserved
// raw-cache number), and the record joins the cache and goes out once it is done.
struct ProduceTick::DeferredRecord {
  uint64_t height = 0;
  vesk_core::Hash32 hash{};
  uint64_t number = 0;
  std::future<RecordResult> record;
};

// The one thread that compresses deferred records, one at a time (the tick publishes a
// record before it defers the next); its zstd context stays warm between blocks.
class ProduceTick::RecordCompressor {
 public:
  RecordCompressor() : thread_([this] { run(); }) {}
  RecordCompressor(const RecordCompressor&) = delete;
  RecordCompressor& operator=(const RecordCompressor&) = delete;
  ~RecordCompressor() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The record of height `height` from its version-2 body, made on this thread.
  std::future<RecordResult> start(vesk_core::UninitBytes body, uint64_t height) {
    std::packaged_task<RecordResult()> job([body = std::move(body), height]() -> RecordResult {
      try {
        return ormek_chain_log::chain_log::record_v2_from_body(vesk_core::ByteSpan(body.data(), body.size()), height);
      } catch (const std::bad_alloc&) {
        return vesk_core::Err(ormek_chain_log::chain_log::IoError{"out of memory", ENOMEM});
      }
    });
    auto record = job.get_future();
    {
      std::lock_guard lk(mu_);
      job_ = std::move(job);
    }
    cv_.notify_all();
    return record;
  }

 private:
  void run() {
    vesk_core::set_current_thread_name("ormek-record");
    for (;;) {
      std::packaged_task<RecordResult()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || job_.valid(); });
        if (!job_.valid()) return;
        job = std::move(job_);
      }
      job();  // the body is freed with the task
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::packaged_task<RecordResult()> job_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is constructed
};

namespace {

double secs_since(Instant a, Instant b) {
  const double s = b < a ? 0.0 : std::chrono::duration<double>(b - a).count();
  return s < 1e-6 ? 1e-6 : s;
}

uint64_t minus1(uint64_t h) { return h ? h - 1 : 0; }

std::string short_hex(const vesk_core::Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), 4)); }

uint64_t micros(Instant from, Instant to) {
  return to > from ? uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count()) : 0;
}

// The drain's confirmation of an applied own block, handed to the shielded queue by id.
class ShieldedSettle final : public ormek_pipeline::dag::SettleBridge {
 public:
  explicit ShieldedSettle(ormek_api::shielded::ShieldedBridge& b) : bridge_(b) {}
  void confirm_applied(const std::vector<ormek_pipeline::dag::SettledRef>& settled) override {
    std::vector<vesk_core::Hash32> ids;
    ids.reserve(settled.size());
    for (const auto& s : settled) ids.push_back(s.id);
    bridge_.confirm_applied(ids);
  }

 private:
  ormek_api::shielded::ShieldedBridge& bridge_;
};

class QueueSettle final : public ormek_pipeline::dag::SettleBridge {
 public:
  explicit QueueSettle(std::function<void(std::span<const vesk_core::Hash32>)> confirm) : confirm_(std::move(confirm)) {}
  void confirm_applied(const std::vector<ormek_pipeline::dag::SettledRef>& settled) override {
    std::vector<vesk_core::Hash32> keys;
    keys.reserve(settled.size());
    for (const auto& s : settled) keys.push_back(s.key);
    confirm_(keys);
  }

 private:
  std::function<void(std::span<const vesk_core::Hash32>)> confirm_;
};

}  // namespace

std::optional<std::string> MintProfile::report(Instant now, bool fast, const FrontierCounters& c) {
  if (!on || now - last < kEvery) return std::nullopt;
  const double secs = std::max(std::chrono::duration<double>(now - last).count(), 0.001);
  const double n = double(ticks ? ticks : 1);
  const uint64_t total = frontier_us + settle_drain_us + inline_serve_us;
  std::string lines = fmt::format(
      "\u23f1 mint-tick self-profile (per tick avg over {} ticks / {:.0f}s): frontier {:.1f}ms \u00b7 settle-drain "
      "{:.1f}ms \u00b7 inline-serve {:.1f}ms \u2014 serve is {:.0f}% of this loop's measured time\n",
      ticks, secs, double(frontier_us) / n / 1000.0, double(settle_drain_us) / n / 1000.0,
      double(inline_serve_us) / n / 1000.0, double(inline_serve_us) * 100.0 / double(total ? total : 1));
  lines += fmt::format("\u23f1 frontier fast path: {} \u00b7 reused {} \u00b7 rebuilt {} \u00b7 verified {} \u00b7 "
                       "mismatches {}",
                       fast ? "ON" : "OFF", c.reused, c.rebuilt, c.verified, c.mismatches);
  ticks = frontier_us = settle_drain_us = inline_serve_us = 0;
  last = now;
  return lines;
}

void SyncGate::count_wait(std::FILE* err, const std::string& line) {
  const uint64_t before = waits_++;
  if (before % 256 == 0) fmt::print(err, "{}\n", line);
}

bool SyncGate::pass(const NetView& net, uint64_t next, Instant now, std::FILE* err) {
  if (!net.best_reported) {
    if (now - boot_ >= std::chrono::seconds(wait_s_)) return true;
    count_wait(err, fmt::format("\u23f3 not minting yet: no peer has told us its height ({} ticks)", waits_ + 1));
    return false;
  }
  const uint64_t best = *net.best_reported;
  const uint64_t lag = best > next ? best - next : 0;
  if (lag <= margin_) return true;
  if (gave_up_ && best <= gave_up_best_) return true;
  if (!progress_next_ || *progress_next_ != next || (gave_up_ && best > gave_up_best_)) {
    progress_next_ = next;
    progress_at_ = now;
    gave_up_ = false;
  }
  if (now - progress_at_ >= std::chrono::seconds(wait_s_)) {
    fmt::print(err, "\u26a0 network height {} not reachable (no progress in {}s) \u2014 minting on our chain\n", best,
               wait_s_);
    gave_up_ = true;
    gave_up_best_ = best;
    return true;
  }
  count_wait(err, fmt::format("\u23f3 not minting: our settled H={} is {} behind the network's {} \u2014 catching up "
                              "first ({} ticks)",
                              minus1(next), lag, minus1(best), waits_ + 1));
  return false;
}

ProduceTick::ProduceTick(ProduceConfig c, ormek_pipeline::chain::ProducerGate g, Instant boot, ChainLogAppend* l, std::FILE* o,
                         std::FILE* e)
    : cfg(std::move(c)),
      gate(std::move(g)),
      log(l),
      out(o),
      err(e),
      sync(boot, cfg.sync_margin, cfg.sync_wait_s),
      loop_start(boot) {
  if (cfg.feed_every == 0) cfg.feed_every = 1;
  frontier_fast = cfg.frontier_fast;
  frontier_verify_every = cfg.frontier_verify_every ? cfg.frontier_verify_every : 256;
  profile.on = cfg.mint_profile;
  profile.last = boot;
}

void ProduceTick::attach_shielded(std::shared_ptr<ormek_api::shielded::ShieldedBridge> bridge) {
  shielded_ = std::move(bridge);
  if (!shielded_) return;
  shielded_settle_ = std::make_unique<ShieldedSettle>(*shielded_);
  if (dag) dag->bridges.push_back(shielded_settle_.get());
}

void ProduceTick::attach_queues(std::vector<HandOverQueue> before, std::vector<HandOverQueue> after) {
  queues_before_ = std::move(before);
  queues_after_ = std::move(after);
  for (auto* list : {&queues_before_, &queues_after_})
    for (const auto& q : *list) {
      if (!q.confirm) continue;
      queue_settles_.push_back(std::make_unique<QueueSettle>(q.confirm));
      if (dag) dag->bridges.push_back(queue_settles_.back().get());
    }
}

void ProduceTick::confirm_queues(const std::vector<ormek_pipeline::dag::SettledRef>& settled) {
  if (settled.empty()) return;
  std::vector<vesk_core::Hash32> keys;
  keys.reserve(settled.size());
  for (const auto& s : settled) keys.push_back(s.key);
  for (auto* list : {&queues_before_, &queues_after_})
    for (const auto& q : *list)
      if (q.confirm) q.confirm(keys);
}

MintBase ProduceTick::base_on(ormek_pipeline::block::ChainTip frontier) const {
  MintBase base;
  base.tip = std::move(frontier);
  if (base.tip.tip_hash) base.merge_parents = dag->braid.merge_tips(*base.tip.tip_hash, kMergeTipsMax);
  base.topology = ormek_pipeline::dag::compute_topology_commitment(&dag->braid, base.tip.next_height());
  return base;
}

std::optional<MintBase> ProduceTick::reuse_frontier(const ormek_pipeline::block::ChainTip& tip) {
  if (!frontier_fast || !frontier_cache) return std::nullopt;
  CachedFrontier kept = std::move(*frontier_cache);
  frontier_cache.reset();
  const auto selected = dag->braid.selected_tip();
  if (kept.tip.next_height() <= tip.next_height() || selected != kept.built_for) return std::nullopt;
  ++frontier_counters.reused;
  const uint64_t every = frontier_verify_every ? frontier_verify_every : 256;
  if (frontier_counters.reused % every != 0) return base_on(std::move(kept.tip));
  ++frontier_counters.verified;
  auto full = ormek_pipeline::frontier::dag_build_frontier(tip, dag->braid, dag->bodies, gate);
  if (full.tip.next_height() == kept.tip.next_height() && full.tip.tip_hash == kept.tip.tip_hash &&
      full.tip.state.roots() == kept.tip.state.roots())
    return base_on(std::move(kept.tip));
  ++frontier_counters.mismatches;
  frontier_fast = false;
  fmt::print(err,
             "\U0001f534 frontier fast path: reused frontier DISAGREES with a full rebuild (reused H={} parent {} vs "
             "full H={} parent {}) \u2014 fast path DISABLED for this process; minting on the rebuilt frontier\n",
             kept.tip.next_height(), vesk_core::hex_encode(kept.tip.expected_parent()), full.tip.next_height(),
             vesk_core::hex_encode(full.tip.expected_parent()));
  // A rebuild that cannot reach the selected tip goes the full build's way (it asks for
  // what is missing, or refuses a body that fails).
  if (full.reason) return std::nullopt;
  return base_on(std::move(full.tip));
}

std::string ProduceTick::block_line(const ormek_chain_log::block::Block& b, const vesk_core::Hash32& hash, const std::string& prod_tag) {
  std::string parents;
  auto add = [&](const vesk_core::Hash32& p) {
    if (!parents.empty()) parents += ',';
    parents += '"' + short_hex(p) + '"';
  };
  for (const auto& p : b.header.merge_parents) add(p);
  if (b.header.height > 0) add(b.header.parent_hash);
  ormek_state::StateRoots roots{b.header.wallet_state_root, b.header.dex_state_root, b.header.event_log_root,
                                b.header.contract_state_root};
  std::string line = fmt::format("\U0001f4e6{{\"h\":{},\"hash\":\"{}\",\"parents\":[{}],\"prod\":\"{}\",\"tiphash\":\"{}\"",
                                 b.header.height, short_hex(hash), parents, prod_tag, vesk_core::hex_encode(hash));
  line += ",\"roots\":" + vesk_codec::to_json_string(roots) + "}";
  return line;
}

void ProduceTick::publish_records(const std::vector<ChainLogAppend::Record>& recs, ProducePorts& ports) {
  if (recs.empty()) return;
  // Only durable blocks go out: the log's appends reach the disk (one sync for the
  // tick's records), and the last signed height is on disk before any peer can hold a
  // block at it. A block that cannot be made durable stays unpublished; peers fetch it
  // by range once it is.
  if (auto s = log ? log->sync() : vesk_core::Result<void, std::string>{}; !s.ok()) {
    fmt::print(err, "\u26a0 chain log sync failed, H={} not published: {}\n", recs.back().first, s.error());
    return;
  }
  if (last_signed) {
    uint64_t top = 0;
    for (const auto& r : recs) top = std::max(top, r.first);
    if (auto w = last_signed->record(top); !w.ok()) {
      fmt::print(err, "\u26a0 last signed height not saved, H={} not published: {}\n", top, w.error());
      return;
    }
  }
  for (const auto& [h, bytes] : recs) {
    if (auto p = ports.publish(kBlocksTopic, bytes); !p.ok())
      fmt::print(err, "\u26a0 publish block H={} failed: {}\n", h, p.error());
  }
}

void ProduceTick::publish_deferred(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, bool wait) {
  if (!deferred_ ||
      (!wait && deferred_->record.wait_for(std::chrono::seconds(0)) != std::future_status::ready))
    return;
  const std::shared_ptr<DeferredRecord> d = std::move(deferred_);
  auto rec = d->record.get();
  if (!rec.ok() || rec->empty()) {
    // The block stays in the road: the drain encodes it afresh once it is final, and
    // peers that meet it as a parent fetch it by hash.
    fmt::print(err, "\u26a0 producer self-apply H={} failed: {}\n", d->height,
               rec.ok() ? std::string("empty chain-log record") : rec.error().message);
  } else {
    (void)ormek_chain_log::chain_log::remember_raw_as(d->hash, *rec, d->number);
    publish_records({{d->height, std::move(*rec)}}, ports);
  }
  if (dag) dag->finality(d->height, d->hash, tip);
}

void ProduceTick::flush_deferred(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports) { publish_deferred(tip, ports, true); }

std::optional<ormek_emission::u128> ProduceTick::emission_reward(const ormek_pipeline::block::ChainTip& chain,
                                                                 const ormek_pipeline::block::ChainTip& tip, bool chainwide,
                                                                 uint64_t now_s) {
  if (!emission) return std::nullopt;
  if (cfg.emission_chainwide) {
    const uint64_t settled_ts = chain.blocks.empty() ? now_s : chain.blocks.back().header.timestamp_ms / 1000;
    emission->feed_settled_height(emission_fed, chain.next_height(), settled_ts, now_s);
  }
  if (!chainwide) return emission->calculate_block_reward(now_s, tip.state.native_supply);
  // The block rate the controller has seen: samples over their time span (at least 1 s).
  const auto& samples = emission->rate_samples();
  double rate = 1.0;
  if (samples.size() >= 2) {
    const uint64_t span = samples.back().first > samples.front().first ? samples.back().first - samples.front().first : 0;
    rate = std::clamp(double(samples.size()) / double(std::max<uint64_t>(span, 1)), 0.001, 100'000.0);
  }
  return emission->chainwide_reward(now_s, tip.state.cap_supply(), rate);
}

void ProduceTick::steer_rate(ProducePorts& ports) {
  if (!governor) return;
  auto offer = [&](std::chrono::microseconds p) {
    if (p == period) return;
    period = p;
    new_period_ = p;
  };
  // The payment queues feeding this node's blocks: shielded, native send, exchange, stablecoin.
  uint64_t queued = shielded_ ? shielded_->pending_len() : 0;
  for (auto* list : {&queues_before_, &queues_after_})
    for (const auto& q : *list)
      if (q.pending_len) queued += q.pending_len();
  if (governor->settlement)
    if (auto p = governor->on_block(queued)) offer(*p);
  if (produced % 16 == 0) offer(governor->update(ports.mempool_len() + queued));
}

void ProduceTick::release_held(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports) {
  if (held.blocks() == 0) return;
  auto r = held.release(tip.next_height(),
                        [&](const vesk_core::Hash32& id) { return ormek_state::is_applied(tip.state, id); });
  if (!r.applied.empty()) ports.forget_mempool(r.applied);
  if (!r.back.txs.empty()) {
    fmt::print(err, "↩ {} transaction(s) of own blocks that did not settle go back to the mempool\n",
               r.back.txs.size());
    ports.return_mempool(std::move(r.back));
  }
}

// One tick's block in the making, handed from step to step.
struct ProduceTick::Work {
  Instant now{};                  // the gate's clock reading (the produced line's rate)
  std::optional<MintBase> base;   // DAG mode: the frontier the block is minted on
  std::vector<ormek_pipeline::coinbase::Candidate> txs;
  size_t from_pool = 0;           // txs[0, from_pool) came from the mempool
  uint64_t now_s = 0;
  bool chainwide = false;
  std::optional<ormek_emission::u128> reward;
  std::optional<ormek_pipeline::mint::AcceptedSolve> solve;  // the credited mining solve
  std::optional<std::map<vesk_core::Hash32, uint64_t>> share_pool;  // taken when there is none
  ormek_pipeline::mint::Minted minted;            // its block moves to `block`
  std::optional<vesk_core::UninitBytes> body;  // the record's body, written once
  ormek_chain_log::block::Block block;
  uint64_t height = 0;
  vesk_core::Hash32 hash{};
  RecordResult rec = vesk_core::Bytes{};
  std::shared_ptr<DeferredRecord> later;       // the record being compressed beside the loop
  std::shared_ptr<ormek_chain_log::block::Block> body_copy;     // the window's copy made during the encode
  std::string line;                            // the block line
  std::vector<ChainLogAppend::Record> landed;  // records the log holds, to publish

  const ormek_pipeline::block::ChainTip& on(const ormek_pipeline::block::ChainTip& tip) const { return base ? base->tip : tip; }
};

void ProduceTick::hand_over_queues(const std::vector<HandOverQueue>& queues, const ormek_pipeline::block::ChainTip& tip,
                                   Work& w) {
  const auto& on = w.on(tip);
  for (const auto& q : queues) {
    if (!q.hand_over) continue;
    for (auto& h : q.hand_over(on.state, tip.state)) w.txs.push_back({std::move(h.stx), h.key, h.id});
  }
}

void ProduceTick::give_back(Work& w, ProducePorts& ports, const std::function<bool(const vesk_core::Hash32&)>& keep) {
  // The mempool's candidates come first; what no block takes goes back there.
  ormek_tx::PulledTxs back;
  for (size_t i = 0; i < w.from_pool; ++i)
    if (!keep(w.txs[i].key)) {
      back.txs.push_back(std::move(w.txs[i].tx));
      back.ids.push_back(w.txs[i].key);
    }
  if (!back.txs.empty()) ports.return_mempool(std::move(back));
}

std::optional<uint64_t> ProduceTick::tick(ormek_pipeline::block::ChainTip& tip, bool& minting_open, ProducePorts& ports) {
  // The last block's record, when its compression is done (else after this tick's mint).
  publish_deferred(tip, ports, false);
  if (dag) release_held(tip, ports);
  Work w;
  if (!pass_gates(tip, minting_open, ports, w) || !gather(tip, ports, w) || !mint_block(tip, ports, w) ||
      !encode(tip, ports, w) || !settle(tip, ports, w))
    return std::nullopt;
  publish_block(tip, ports, w);
  return w.height;
}

bool ProduceTick::pass_gates(ormek_pipeline::block::ChainTip& tip, bool& minting_open, ProducePorts& ports, Work& w) {
  w.now = ports.now();
  const NetView net = ports.net_view();
  bool gated = true;
  if (ports.solo_mint()) {
    if (!minting_open) {
      minting_open = true;
      fmt::print(err, "\U0001f3ed SOLO_MINT \u2014 dev proof, minting without a peer\n");
    }
    gated = false;
  } else if (net.connected > 0) {
    if (!grace_start) {
      grace_start = w.now;
      fmt::print(err, "\U0001f91d peer connected \u2014 minting block 1 in {}ms (mesh-graft grace)\n", cfg.grace_ms);
    } else if (!minting_open && w.now - *grace_start >= std::chrono::milliseconds(cfg.grace_ms)) {
      minting_open = true;
      fmt::print(err, "\U0001f3ed grace elapsed \u2014 streaming blocks now\n");
    }
  } else {
    grace_start.reset();
    minting_open = false;
  }
  if (gated && cfg.sync_gate && minting_open && !sync.pass(net, tip.next_height(), w.now, err)) return false;
  if (!minting_open || !may_mint) return false;
  // What an earlier failed append left behind goes first; until it lands nothing is minted.
  if (dag) return dag->retry_log(tip);
  if (log->blocked()) {
    publish_records(log->retry(), ports);
    if (log->blocked()) return false;
  }
  return true;
}

bool ProduceTick::build_on(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  // DAG mode mints on the frontier (the chain carried through the selected tip's
  // unsettled bodies): the kept one when the braid still stands on it, else a full build;
  // a broken path ends the tick (the road asked for what it lacks).
  const Instant started = ports.now();
  if (dag) {
    w.base = reuse_frontier(tip);
    if (!w.base) {
      ++frontier_counters.rebuilt;
      frontier_cache.reset();
      w.base = dag->mint_base(tip);
      if (!w.base) return false;
    }
  }
  profile.frontier_us += micros(started, ports.now());
  ++profile.ticks;
  // After a loss of the log's tail, heights already published are not signed again.
  return !last_signed || last_signed->may_sign(w.on(tip).next_height());
}

bool ProduceTick::take_mining(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  if (mining_) {
    const auto& on = w.on(tip);
    const uint64_t next = on.next_height();
    const vesk_core::Hash32 frontier = on.expected_parent();
    mining_->publish_tip(next, frontier);
    if (published_tip_ != next) {
      published_tip_ = next;
      ports.tip_published(next, ports.unix_ms());
    }
    w.solve = ormek_pipeline::mint::take_creditable_solve(*mining_, frontier, next);
  }
  // A mining-gated node mints only on verified work: no solve, no block (silently; the
  // next tick looks again).
  return w.solve.has_value() || !cfg.mining_gated;
}

void ProduceTick::attribute(const ormek_pipeline::block::ChainTip& tip, const Work& w) {
  namespace at = ormek_api::attribution;
  const auto& state = w.on(tip).state;
  const std::map<vesk_core::Hash32, uint64_t>* shares = nullptr;
  at::AttributionSource source = at::AttributionSource::ProducerFallback;
  if (w.solve) {
    source = at::AttributionSource::RealSolve;
    shares = &w.solve->share_credits;
  } else if (w.share_pool && !w.share_pool->empty() && ormek_pipeline::mint::pay_share_pool()) {
    source = at::AttributionSource::SharePool;
    shares = &*w.share_pool;
  }
  uint32_t payees = 1, known = 0;
  if (shares) {
    payees = uint32_t(std::max<size_t>(1, std::min<size_t>(shares->size(), UINT32_MAX)));
    for (const auto& [wallet, weight] : *shares)
      if (state.wallets.contains({wallet, ormek_state::NATIVE})) ++known;
  }
  at::record(w.height, source, payees, w.minted.reward, 0, 0, known);
  if (auto verdict = at::alarm_at(w.height)) fmt::print(err, "{}\n", *verdict);
}

bool ProduceTick::gather(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  if (!build_on(tip, ports, w)) return false;
  if (!take_mining(tip, ports, w)) return false;
  const uint64_t pull = cfg.txgen > 0 ? cfg.txgen : kDefaultMempoolPull;
  // The mempool hands the ids it computed at admission; where it keeps none, each id
  // (a pure function of its transaction) is hashed here, a large pull's on the pool.
  auto got = ports.pull_mempool(pull);
  auto& pulled = got.txs;
  const auto& ids = got.ids;
  const bool known = ids.size() == pulled.size();
  w.txs.resize(pulled.size());
  auto take = [&](size_t i) {
    const auto id = known ? ids[i] : ormek_tx::OrmekTx::hash(pulled[i].tx);
    w.txs[i] = {std::move(pulled[i]), id, id};
  };
  if (!known && pulled.size() >= kParallelIds)
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, pulled.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) take(i);
      });
    });
  else
    for (size_t i = 0; i < pulled.size(); ++i) take(i);
  w.from_pool = w.txs.size();
  hand_over_queues(queues_before_, tip, w);
  if (shielded_) {
    const auto& on = w.on(tip);
    // What the chain we build on already holds leaves the queue as applied; the rest is
    // offered again.
    if (const uint64_t n = shielded_->retire_settled(on.state); n > 0)
      fmt::print(err, "\u2713 shielded: {} pending tx(s) found settled on chain, retired as applied\n", n);
    for (auto& stx : shielded_->snapshot_for_mint_excluding(on.state)) {
      const auto id = ormek_tx::OrmekTx::hash(stx.tx);
      w.txs.push_back({std::move(stx), id, id});
    }
  }
  hand_over_queues(queues_after_, tip, w);
  return true;
}

bool ProduceTick::mint_block(const ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  w.now_s = ports.unix_ms() / 1000;
  w.chainwide = ports.emission_chainwide();
  w.reward = emission_reward(tip, w.on(tip), w.chainwide, w.now_s);
  if (mining_ && !w.solve) w.share_pool = mining_->take_share_pool();
  auto mint_on = [&] {
    auto m = ormek_pipeline::mint::mint_next_block_with_schedule(
        w.on(tip), w.base ? w.base->merge_parents : std::vector<vesk_core::Hash32>{}, w.txs, w.reward,
        w.solve ? &*w.solve : nullptr, w.base ? w.base->topology : std::nullopt, w.share_pool,
        ormek_state::MASTER_WALLET_ROTATIONS, gate, ports.unix_ms());
    // Refusals the queue should count (a third one drops the item); the rest concern no queue.
    for (auto& r : ormek_pipeline::coinbase::take_rejections())
      if (r.bridge_notice && shielded_) shielded_->note_rejection(r.tx_id, std::move(r.reason));
    return m;
  };
  auto minted = mint_on();
  // The body the record is made of, written once: a block whose body passes the block
  // limit is minted again from the first half of the candidates (the rest stay queued),
  // so no peer is ever offered a block it must refuse. (The mint itself stops at the
  // element limit.)
  while (minted.ok()) {
    w.body = ormek_chain_log::chain_log::record_v2_body(minted->block);
    if (!w.body || w.body->size() <= ormek_chain_log::chain_log::kMaxBlockBody || w.txs.empty()) break;
    fmt::print(err, "\u26a0 block H={} body of {} B passes the block limit \u2014 minted again from {} of {} transactions\n",
               minted->block.header.height, w.body->size(), w.txs.size() / 2, w.txs.size());
    w.body.reset();
    w.txs.resize(w.txs.size() / 2);
    minted = mint_on();
  }
  if (!minted.ok()) {
    fmt::print(err, "\u26a0 mint_next_block failed: {}\n", minted.error());
    give_back(w, ports, [](const vesk_core::Hash32&) { return false; });
    return false;
  }
  if (w.body && w.body->size() > ormek_chain_log::chain_log::kMaxBlockBody) {
    fmt::print(err, "\u26a0 mint_next_block failed: block body of {} B passes the block limit\n", w.body->size());
    return false;
  }
  w.minted = std::move(*minted);
  w.block = std::move(w.minted.block);
  w.height = w.block.header.height;
  w.hash = w.block.header.hash();
  attribute(tip, w);
  return true;
}

bool ProduceTick::encode(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  // The previous block goes out before this one: its record has had the mint's time.
  publish_deferred(tip, ports, true);
  // Encode before apply: a block the log cannot hold is never applied. In DAG mode the
  // log takes a block's record only once it is final (the drain encodes it afresh if the
  // record is missing), so a large block's zstd step runs on the compressor thread while
  // the block enters the road and the next one is minted; it is published after that.
  std::optional<AheadCopy> ahead;
  // At the default body retention the drain moves the stored body into the window, so no
  // copy is made for it.
  if (dag && w.minted.committed && w.block.transition.mutations.size() >= kAheadCopyFrom && ormek_pipeline::dag::body_retain() != 1)
    ahead.emplace(w.block);
  if (dag && w.body && w.body->size() >= cfg.defer_record_from) defer_record(w);
  if (!w.later)
    w.rec = w.body ? ormek_chain_log::chain_log::record_v2_from_body(vesk_core::ByteSpan(w.body->data(), w.body->size()), w.height)
                   : ormek_chain_log::chain_log::encode_record(w.block);
  w.body.reset();
  w.body_copy = ahead ? ahead->take() : nullptr;
  ahead.reset();
  if (!w.later && (!w.rec.ok() || w.rec->empty())) {
    fmt::print(err, "\u26a0 producer self-apply H={} failed: {}\n", w.height,
               w.rec.ok() ? std::string("empty chain-log record") : w.rec.error().message);
    give_back(w, ports, [](const vesk_core::Hash32&) { return false; });
    return false;
  }
  w.line = block_line(w.block, w.hash, cfg.prod_tag);
  return true;
}

void ProduceTick::defer_record(Work& w) {
  if (!compressor_) {
    try {
      compressor_ = std::make_shared<RecordCompressor>();
    } catch (const std::exception&) {
    }
  }
  if (!compressor_) return;
  w.later = std::make_shared<DeferredRecord>();
  w.later->height = w.height;
  w.later->hash = w.hash;
  w.later->number = ormek_chain_log::chain_log::reserve_raw_number();
  w.later->record = compressor_->start(std::move(*w.body), w.height);
}

bool ProduceTick::settle(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  if (dag) {
    settle_on_road(tip, ports, w);
    return true;
  }
  return settle_on_tip(tip, ports, w);
}

void ProduceTick::settle_on_road(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  // The drain logs a settled block from the bytes it was published in; the straight
  // line appends the record itself, so only this road keeps a copy.
  const uint64_t raw = w.later ? w.later->number : ormek_chain_log::chain_log::remember_raw_numbered(w.hash, *w.rec);
  // The drain applies this block to the settled tip once it is final, on the ledger it
  // was minted on (the same chain up to its parent): that commit's result is the mint's.
  // The ledger names the record's cache entry, which the store marks on this very body,
  // instead of holding a copy of the body to compare.
  if (w.minted.committed)
    tip.remember_own_ledger(w.hash, w.block.header.parent_hash, raw, w.minted.committed->state,
                            w.minted.committed->roots, std::move(w.body_copy));
  // The next tick mints on this block: keep the frontier advanced by it.
  if (frontier_fast) keep_frontier(w);
  // The block settles through the braid: the drain applies it once it is final and
  // the log takes its record then. Peers get it now.
  const Instant drain_start = ports.now();
  // What the block carries stays held until it is final; the mempool's candidates it
  // did not take were refused by the mint and leave as before.
  {
    std::unordered_set<vesk_core::Hash32, IdHash> in_block;
    in_block.reserve(w.minted.settled.size());
    for (const auto& s : w.minted.settled) in_block.insert(s.id);
    ormek_tx::PulledTxs carried;
    for (size_t i = 0; i < w.from_pool; ++i)
      if (in_block.count(w.txs[i].key)) {
        carried.txs.push_back(std::move(w.txs[i].tx));
        carried.ids.push_back(w.txs[i].key);
      }
    held.hold(w.height, std::move(carried));
  }
  dag->own_block(std::move(w.block), w.hash, std::move(w.minted.settled), tip, raw);
  profile.settle_drain_us += micros(drain_start, ports.now());
  // A block the braid refused is no tip to build on.
  if (!dag->braid.contains(w.hash) && !dag->braid.is_parked(w.hash)) frontier_cache.reset();
  if (w.later)
    deferred_ = std::move(w.later);
  else
    w.landed.emplace_back(w.height, std::move(*w.rec));
}

void ProduceTick::keep_frontier(Work& w) {
  auto& base = w.base->tip;
  // The frontier tip is the ledger the block was minted on: its commit is the mint's.
  if (!ormek_pipeline::mint::advance_frontier(base, w.block, std::move(w.minted.committed), ormek_state::MASTER_WALLET_ROTATIONS, gate)
           .ok())
    return;
  // Only the newest block of the window is read by a mint; keep memory flat.
  while (base.blocks.size() > 1) {
    base.blocks.pop_front();
    ++base.base_height;
  }
  frontier_cache = CachedFrontier{std::move(base), w.hash};
}

bool ProduceTick::settle_on_tip(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  // Straight line mints on the tip itself: the mint's commit is the tip's next ledger.
  ormek_pipeline::intake::BlockIntake own(gate);
  ormek_pipeline::intake::TipLedger into(own, tip, [&](ormek_chain_log::block::Block&& blk) {
    return ormek_pipeline::mint::apply_own_block(tip, std::move(blk), std::move(w.minted.committed),
                                                 ormek_state::MASTER_WALLET_ROTATIONS, gate);
  });
  if (auto a = own.offer(std::move(w.block), ormek_pipeline::intake::Origin{{}, ormek_pipeline::intake::Road::Mint}, into);
      a.outcome != ormek_pipeline::intake::Outcome::Applied) {
    fmt::print(err, "\u26a0 producer self-apply H={} failed: {}\n", w.height, a.why);
    give_back(w, ports, [&](const vesk_core::Hash32& id) { return ormek_state::is_applied(tip.state, id); });
    return false;
  }
  std::vector<vesk_core::Hash32> ids;
  ids.reserve(w.minted.settled.size());
  for (const auto& s : w.minted.settled) ids.push_back(s.id);
  ports.forget_mempool(ids);
  w.landed = log->append(w.height, std::move(*w.rec));
  if (shielded_ && !ids.empty()) shielded_->confirm_applied(ids);
  confirm_queues(w.minted.settled);
  ports.applied(tip);
  return true;
}

void ProduceTick::publish_block(ormek_pipeline::block::ChainTip& tip, ProducePorts& ports, Work& w) {
  const uint64_t h = w.height;
  if (w.reward && emission) {
    emission->add_paid_reward(*w.reward);
    if (!w.chainwide) emission->add_block(h, w.now_s, w.now_s);
    if (h % 32 == 0) ormek_emission::coinbase::save_controller(emission_dir, *emission);
  }
  ++produced;
  steer_rate(ports);
  txs_total += w.txs.size();
  if (produced == 1 || produced % cfg.feed_every == 0) {
    fmt::print(out, "{}\n", w.line);
    std::fflush(out);
  }
  if (produced == 1) fmt::print(err, "\U0001f4cb egress policy: block gossip = HotMesh \u2192 {} (bulk never rides Tor)\n", "Mesh");
  // Append before publish: a straight-line block the log lacks stays unpublished until it
  // lands.
  publish_records(w.landed, ports);
  if (dag) {
    // A deferred block's finality step follows its record out.
    if (!deferred_) dag->finality(h, w.hash, tip);
  } else if (auto v = ports.vote(h, w.hash)) {
    if (auto p = ports.publish(kFinalityVotesTopic, std::move(*v)); !p.ok())
      fmt::print(err, "\u26a0 publish finality vote H={} failed: {}\n", h, p.error());
  }
  if (produced % 100 == 0) {
    const double s = secs_since(loop_start, w.now);
    fmt::print(err, "\U0001f3ed produced {} blocks ({:.1f}/s) \u00b7 {} txs ({:.0f} TPS verify-once) \u2014 tip H={}\n",
               produced, double(produced) / s, txs_total, double(txs_total) / s, tip.next_height());
  }
}

}  // namespace ormek_node::arms
