#include "ormek_top_sync/block_sync/driver.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ormek_node/finality/producers.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_sync/settings.hpp"
#include "ormek_top_base/log.hpp"
#include "ormek_top_sync/block_sync/answers.hpp"
#include "ormek_top_sync/block_sync/decode_lane.hpp"
#include "ormek_top_sync/block_sync/gossip_drain.hpp"
#include "ormek_top_sync/block_sync/lanes.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "vesk_core/thread_name.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_top_sync::block_sync {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

// The node's producer gate: its pins from the environment and the genesis the store holds
// (the built-in one while it holds none).
std::optional<ormek_pipeline::chain::ProducerGate> node_producer_gate(const ormek_block_store::BlockStore& store,
                                                                      const LogFn& log) {
  auto pins = ormek_node::producers::ProducerPins::from_env();
  if (!pins.ok()) {
    log("[p2p-sync] producer pins refused: " + pins.error() + " — no header will be stored");
    return std::nullopt;
  }
  vesk_core::Hash32 genesis{};
  if (auto g = store.get_header_at_height(0)) {
    genesis = g->hash();
  } else if (auto b = ormek_pipeline::genesis::build_genesis(); b.ok()) {
    genesis = b->hash();
  }
  return ormek_node::producers::gate(std::move(*pins), genesis);
}

// PASS-2's view of the skeleton the snapshot step keeps in the context: whatever file is
// open now (none: an empty skeleton, so nothing is anchored and no body is taken).
class KeptSkeletonView final : public SkeletonView {
 public:
  explicit KeptSkeletonView(std::optional<SkeletonFile>& kept) : kept_(kept) {}
  uint64_t first_height() const override { return kept_ ? kept_->base() : 0; }
  uint64_t count() const override { return kept_ ? kept_->count() : 0; }
  std::optional<SkeletonEntry> read(uint64_t height) override {
    if (!kept_) return std::nullopt;
    auto got = kept_->read_at(height);
    if (!got.ok() || !*got) return std::nullopt;
    const SkelRec& r = **got;
    return SkeletonEntry{r.height, r.hash, r.parent};
  }

 private:
  std::optional<SkeletonFile>& kept_;
};

}  // namespace

DriverSeams DriverSeams::production() {
  DriverSeams s;
  s.make_swarm = [](std::string& error) { return make_vesk_sync_swarm(error); };
  s.live_tip = [] { return fetch_live_tip_inner(); };
  s.read_tip_cache = [] { return commit::read_persisted_tip(); };
  s.producer_gate = [](const ormek_block_store::BlockStore& store, const LogFn& log) {
    return node_producer_gate(store, log);
  };
  s.log = [](std::string line) { ormek_top_base::log_line(std::move(line)); };
  return s;
}

namespace {

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

// The driver's own clocks (besides the book's).
struct Clocks {
  Clock::time_point heartbeat;
  std::optional<Clock::time_point> crawl_round;
  std::optional<Clock::time_point> live_tip;
  Clock::time_point bookkeeping;
  Clock::time_point lanes;
  std::optional<Clock::time_point> dbg;
};

// A serving node answers one page request of a peer per spacing (120 ms unless its operator
// changed it) and refuses the others as busy, which rests the peer and sends the range round
// again. So a chunk request waits until its peer was last asked this long ago; the margin
// covers requests that take longer on the way than the one before them.
constexpr auto kPeerSpacing = std::chrono::milliseconds(130);

Clock::time_point peer_free_at(const DriverContext& ctx, const std::string& peer) {
  const auto it = ctx.peer_asked.find(peer);
  return it == ctx.peer_asked.end() ? Clock::time_point::min() : it->second + kPeerSpacing;
}

void send_planned(DriverContext& ctx, const PlannedRequest& r, bool chunk) {
  auto peer = r.peer;
  const uint64_t start = r.start;
  note_page_asked(ctx, peer, Clock::now());
  if (chunk) {
    if (!ctx.first_page_asked) {
      ctx.first_page_asked = Clock::now();
      ctx.synced_reported = ctx.store->synced;
      ctx.log(fmt::format("[sync] download: first page asked from {} (synced {})", start, ctx.synced_reported));
    }
    auto q = ctx.chunk_replies;
    ctx.swarm->request(peer, r.req.encode(), r.timeout, [q, peer, start](RequestOutcome o) {
      q->push(ChunkAnswer{peer, start, reply_bytes(std::move(o), "chunk")});
    });
  } else {
    // Crawl failures and time-outs are silent and deliver nothing.
    auto q = ctx.crawl_replies;
    ctx.swarm->request(peer, r.req.encode(), r.timeout, [q](RequestOutcome o) {
      if (auto* b = std::get_if<std::vector<uint8_t>>(&o)) q->push(std::move(*b));
    });
  }
}

// The chunk step: a new plan once the last one is out, then every request now due. A
// request whose range the sync store no longer tracks (a reset cleared it, or the synced
// height passed its start) is not sent and leaves the in-flight count and the asked ranges,
// unless the synced height lies inside its range (`unsent_still_wanted`).
void send_due_chunk_requests(DriverContext& ctx, const std::vector<std::string>& connected) {
  ctx.book.compute_frontier_start();
  if (ctx.paced.empty()) {
    auto plan = plan_chunk_requests(ctx.book, *ctx.sync_store, *ctx.shared, connected, Clock::now(),
                                    [] { return ormek_sync::settings::lookahead_chunks(); });
    ctx.paced.assign(std::make_move_iterator(plan.begin()), std::make_move_iterator(plan.end()));
  }
  // In plan order; one whose peer was asked too lately waits, and so do the later ones to
  // that peer.
  for (auto it = ctx.paced.begin(); it != ctx.paced.end() && it->due <= Clock::now();) {
    if (!ctx.sync_store->state_of(it->start) && !unsent_still_wanted(ctx.book, *it)) {
      ctx.book.drop_unsent(it->start);
    } else if (peer_free_at(ctx, it->peer) > Clock::now()) {
      ++it;
      continue;
    } else {
      send_planned(ctx, *it, true);
    }
    it = ctx.paced.erase(it);
  }
}

// How long a pass may sleep: `wanted`, or less when a paced request can go sooner.
Clock::duration pass_sleep(const DriverContext& ctx, Clock::duration wanted) {
  if (ctx.paced.empty()) return wanted;
  auto next = Clock::time_point::max();
  for (const auto& r : ctx.paced) next = std::min(next, std::max(r.due, peer_free_at(ctx, r.peer)));
  const auto until = next - Clock::now();
  return until < Clock::duration::zero() ? Clock::duration::zero() : std::min(wanted, until);
}

// Between the passes of a commit: connected peers, answers handed to the decode lanes, the
// chunk requests (planned from the watermark as it was before the commit). Touches neither
// the store nor the commit buffer.
void request_pass(DriverContext& ctx, DecodeLane& decode_lane, DecodeLane& crawl_lane) {
  const std::vector<std::string> connected = ctx.swarm->connected_peers();
  ctx.book.keep_peers(connected);
  if (auto answers = ctx.chunk_replies->drain(); !answers.empty())
    hand_chunk_answers(ctx, decode_lane, std::move(answers), Clock::now());
  if (auto crawled = ctx.crawl_replies->drain(); !crawled.empty())
    hand_crawl_answers(crawl_lane, std::move(crawled), Clock::now());
  send_due_chunk_requests(ctx, connected);
}

// Store work of a pass (a commit of its headers, the write of a crawl page or of a catch-up
// answer) on a thread of its own; the job owns the store and the commit buffer until it has
// ended, and its end is always waited for (also when the pass unwinds). Work that throws
// loses what it was writing; the frontier fetches it again.
class StoreJob {
 public:
  // `name`: the thread's ("sync-commit" for a commit, "sync-store" for the other writes).
  StoreJob(std::function<void()> work, const char* name)
      : thread_([this, work = std::move(work), name] {
          vesk_core::set_current_thread_name(name);
          try {
            work();
          } catch (...) {
          }
          done_.store(true, std::memory_order_release);
        }) {}
  ~StoreJob() {
    if (thread_.joinable()) thread_.join();
  }
  StoreJob(const StoreJob&) = delete;
  StoreJob& operator=(const StoreJob&) = delete;
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr auto kCommitPoll = std::chrono::milliseconds(5);

// Once the first page has been asked for: a line when the synced height has risen by a chunk
// since the last one, and at every rise within a chunk of the known tip, so that the log shows
// when the download ended; none after the one that reached the tip (a run that follows the
// tip would log every block).
void report_stored(DriverContext& ctx) {
  const uint64_t synced = ctx.store->synced;
  if (!ctx.first_page_asked || synced <= ctx.synced_reported) return;
  const uint64_t chunk = std::max<uint64_t>(ctx.config.chunk, 1);
  const bool near_tip = synced >= ctx.book.network_tip || ctx.book.network_tip - synced <= chunk;
  if (synced - ctx.synced_reported < chunk && !near_tip) return;
  ctx.synced_reported = synced;
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - *ctx.first_page_asked).count();
  ctx.log(fmt::format("[sync] download: stored to {} at {} ms (tip {})", synced, ms, ctx.book.network_tip));
  if (synced >= ctx.book.network_tip) ctx.synced_reported = UINT64_MAX;
}

// A store job, with request passes until it has ended (they touch neither the store nor the
// commit buffer). The work is a named object of the caller's: g++ 12 destroys a temporary
// made in a co_await's arguments twice.
asio::awaitable<void> run_store_job(DriverContext& ctx, const std::function<void()>& work, DecodeLane& decode_lane,
                                    DecodeLane& crawl_lane, const char* name = "sync-store") {
  StoreJob job(work, name);
  while (!job.done()) {
    co_await sleep_for(pass_sleep(ctx, kCommitPoll));
    request_pass(ctx, decode_lane, crawl_lane);
  }
}

// A commit job, with request passes until it has ended; the starts of the ranges whose
// headers it stores stay in `book.committing` meanwhile (the planner counts them whole).
asio::awaitable<void> run_commit(DriverContext& ctx, verify::KeptHeaders headers, DecodeLane& decode_lane,
                                 DecodeLane& crawl_lane) {
  const std::function<void()> work = [&ctx, &headers] { commit_headers(ctx, std::move(headers)); };
  co_await run_store_job(ctx, work, decode_lane, crawl_lane, "sync-commit");
  ctx.book.committing.clear();
}

// The chunk answers' step of a pass: this pass's answers go to the decode lane; the batches
// decoded since come back in the order they went, are classified, and their headers
// committed off the driver's task. Until the commit has ended the pass goes no further: it
// only keeps the requests going.
asio::awaitable<void> chunk_answer_step(DriverContext& ctx, DecodeLane& decode_lane, DecodeLane& crawl_lane) {
  if (auto answers = ctx.chunk_replies->drain(); !answers.empty())
    hand_chunk_answers(ctx, decode_lane, std::move(answers), Clock::now());
  if (auto decoded = decode_lane.take_done(); !decoded.empty()) {
    verify::KeptHeaders headers;
    std::vector<uint64_t> writing;
    for (auto& batch : decoded) {
      for (const auto& a : batch.answers) writing.push_back(a.start);
      auto kept = take_decoded_answers(ctx, std::move(batch));
      headers.headers.insert(headers.headers.end(), std::make_move_iterator(kept.headers.begin()),
                             std::make_move_iterator(kept.headers.end()));
      headers.ids.insert(headers.ids.end(), kept.ids.begin(), kept.ids.end());
    }
    ctx.book.committing = std::move(writing);
    co_await run_commit(ctx, std::move(headers), decode_lane, crawl_lane);
  } else if (commit_tail_heavy(ctx) || commit_waits(ctx)) {
    // Bulk mode ends near the tip with a compaction, or headers wait at the frontier: off
    // the driver's task as a commit.
    verify::KeptHeaders none;
    co_await run_commit(ctx, std::move(none), decode_lane, crawl_lane);
  } else {
    commit_tail(ctx, Clock::now());
  }
  ctx.book.synced = ctx.store->synced;
  report_stored(ctx);
}

void heartbeat(DriverContext& ctx) {
  const SwarmSummary s = ctx.swarm->summary();
  ormek_block_store::BlockStore& store = *ctx.store;
  const auto hb = make_heartbeat(s.node_id, s.peers, s.started, store.synced, unix_now_ms(),
                                 [&](uint64_t h) { return store.get_header_at_height(h); });
  ctx.swarm->publish(kPeerHeightsTopic, hb.encode());
}

asio::awaitable<void> drive(DriverInputs in, asio::thread_pool& blocking) {
  const LogFn log = in.seams.log;
  // 1-2. The swarm dials while the store is still being prepared.
  std::string error;
  std::unique_ptr<SyncSwarm> swarm = in.seams.make_swarm(error);
  if (!swarm) {
    log("[p2p-sync] start failed: " + error);
    co_return;
  }
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  if (auto e = swarm->start(io)) {
    log("[p2p-sync] start failed: " + *e);
    co_return;
  }
  log("[p2p-sync] started on " + store_lifecycle::build_network_id() + " mesh (port 9501)");

  // 3. The store.
  std::optional<ormek_block_store::BlockStore> store;
  std::string opened_path;
  std::shared_ptr<void> store_lock;
  // The store is let go only once its background flush has ended: that thread holds the
  // engine, and with it the store's lock, until then; whoever opens the store next after
  // the driver ends finds it free. Declared last, so it runs before the store and its lock go.
  struct SettleStore {
    std::optional<ormek_block_store::BlockStore>& store;
    ~SettleStore() {
      if (store) store->db.wait_for_background();
    }
  } settle{store};
  if (auto* ready = std::get_if<ormek_block_store::BlockStore>(&in.source)) {
    store.emplace(std::move(*ready));
  } else {
    auto& fut = std::get<std::future<OpenedStore>>(in.source);
    {
      std::lock_guard lock(in.shared->mu);
      in.shared->state.engine_active = true;
      in.shared->state.status_text =
          "opening local block store (a grown store may compact for minutes) — mesh already dialing";
    }
    // A worker waits; the others keep the swarm running meanwhile.
    std::optional<OpenedStore> opened;
    try {
      opened.emplace(fut.get());
    } catch (const std::exception&) {
    }
    if (!opened) {
      log("[sync] ✗ store opener failed/disconnected — sync engine cannot start");
      std::lock_guard lock(in.shared->mu);
      in.shared->state.engine_active = false;
      in.shared->state.status_text = "✗ block store unavailable — sync disabled (see ~/.ormek-top.log)";
      swarm->stop();
      co_return;
    }
    {
      std::lock_guard lock(in.shared->mu);
      in.shared->state.status_text = opened->notice;
    }
    store.emplace(std::move(opened->store));
    opened_path = std::move(opened->path);
    store_lock = std::move(opened->lock);
    log(fmt::format("[sync] store opened (deferred) best={} synced={} — engine proceeding", store->best_height,
                    store->synced));
  }

  DriverContext ctx;
  ctx.config = DriverConfig::from_env();
  if (!opened_path.empty()) {
    ctx.config.store_path = opened_path;
    ctx.config.skeleton_path = skeleton_path(opened_path);
  }
  ctx.lane.store_path = ctx.config.store_path;
  ctx.store = &*store;
  ctx.shared = in.shared;
  ctx.flags = in.flags;
  ctx.new_blocks = in.new_blocks;
  ctx.swarm = swarm.get();
  ctx.log = log;
  if (std::error_code ec; std::filesystem::exists(ctx.config.skeleton_path, ec))
    ctx.skeleton = open_skeleton(ctx.config.skeleton_path, log);

  // The process's producer gate, installed once per session.
  if (in.seams.producer_gate) {
    if (auto gate = in.seams.producer_gate(*store, log)) verify::set_producer_gate(std::move(*gate));
  }
  // 4-5.
  store->set_base(ctx.config.sync_base);
  const bool recent_only = in.flags->recent_only.load();
  {
    std::lock_guard lock(in.shared->mu);
    auto& s = in.shared->state;
    s.engine_active = true;
    s.synced_to = store->synced;
    s.verified_to = store->verified;
    s.recent_only = recent_only;
    if (auto t = in.seams.read_tip_cache ? in.seams.read_tip_cache() : std::nullopt; t && *t > s.network_tip)
      s.network_tip = *t;
    // 7. The in-flight limit, fixed for the session.
    ctx.book.inflight_limit = session_inflight_limit(ctx.config.inflight_base, s.continuity);
  }
  const auto t_start = Clock::now();
  ctx.book.chunk = ctx.config.chunk;
  ctx.book.sync_base = ctx.config.sync_base;
  ctx.book.started = t_start;
  ctx.book.last_advance = t_start;
  ctx.book.synced = store->synced;
  ctx.book.recent_only = recent_only;

  // 9. Bookkeeping and the durable ranges.
  ctx.sync_store = std::make_shared<ormek_sync::SyncStore>(ctx.config.chunk, store->db);
  {
    std::vector<uint64_t> starts;
    starts.reserve(512);
    for (uint64_t i = 0; i < 512; ++i) {
      const uint64_t off = i * ctx.config.chunk;
      starts.push_back(store->verified > UINT64_MAX - off ? UINT64_MAX : store->verified + off);
    }
    if (const size_t n = ctx.sync_store->load(starts); n > 0)
      log(fmt::format("[SYNC] durable resume: {} fetched range(s) restored — not re-downloading", n));
  }
  // 10. Clocks: the heartbeat and the live tip are due on the first pass.
  Clocks clk;
  clk.heartbeat = t_start - seconds(5);
  clk.bookkeeping = t_start - seconds(1);
  clk.lanes = t_start - seconds(2);
  ctx.commit.emplace(commit::CommitBuffer::from_env());
  LaneState lanes;
  lanes.clear_skeleton = [&ctx] { drop_skeleton(ctx); };
  ctx.gap_fill.start(ctx.config.pass2, ctx.config.vcatch, ctx.config.pass2_chunk(), t_start,
                     fast_forward::sst_ingest_active());
  KeptSkeletonView skeleton_view(ctx.skeleton);
  ctx.gap_fill.skeleton = &skeleton_view;
  ctx.lane.verified_seen = store->verified;
  ctx.lane.verified_at = t_start;
  ctx.spine.start(t_start);
  // The run's decode threads (chunk and crawl answers); closed before the driver ends, so
  // nothing is decoded for a run that has ended.
  DecodeLane decode_lane(in.seams.decode);
  DecodeLane crawl_lane(answers::decode_each);

  for (;;) {
    const auto pass_start = Clock::now();
    // 1. Stop.
    if (in.flags->stop.load(std::memory_order_acquire)) break;
    // 2. Heartbeat.
    if (pass_start - clk.heartbeat >= seconds(5)) {
      clk.heartbeat = pass_start;
      heartbeat(ctx);
    }
    const std::vector<std::string> connected = swarm->connected_peers();
    ctx.book.keep_peers(connected);
    // 4. The run's anchor and the snapshot pull; the self-heals: the oracle's chain reset,
    // the full resync, the full-archive request.
    anchor_step(ctx, blocking);
    co_await snapshot_pull_step(ctx, connected);
    if (chain_reset_pending(ctx)) chain_reset_step(ctx, lanes, kept_anchor_tip(ctx), connected.size(), Clock::now());
    full_resync_check(ctx, lanes.clear_skeleton);
    full_archive_step(ctx, Clock::now());
    // 5. Gossip.
    drain_gossip(ctx, Clock::now());
    // 6. Chunk answers (`chunk_answer_step`).
    co_await chunk_answer_step(ctx, decode_lane, crawl_lane);
    // 7. Crawl intake and round.
    if (auto crawled = ctx.crawl_replies->drain(); !crawled.empty())
      hand_crawl_answers(crawl_lane, std::move(crawled), Clock::now());
    // The crawl's pages are written off the driver's task as a commit is, the requests going
    // on meanwhile; then the headers they brought the frontier up to are flushed.
    if (auto crawled = crawl_lane.take_done(); !crawled.empty()) {
      for (auto& batch : crawled) {
        for (auto& line : batch.lines) log(std::move(line));
        batch.lines.clear();
      }
      uint64_t got = 0;
      const std::function<void()> work = [&ctx, &crawled, &got] {
        for (auto& batch : crawled) got += take_crawled(ctx, std::move(batch));
        ctx.store->advance_synced();
      };
      co_await run_store_job(ctx, work, decode_lane, crawl_lane);
      ctx.book.fetched += got;
    }
    if (commit_waits(ctx)) {
      verify::KeptHeaders none;
      co_await run_commit(ctx, std::move(none), decode_lane, crawl_lane);
      ctx.book.synced = store->synced;
      report_stored(ctx);
    }
    ctx.book.compute_frontier_start();
    for (const auto& r : plan_crawl_round(ctx.book, connected, Clock::now(), clk.crawl_round))
      send_planned(ctx, r, false);
    // Live tip.
    take_live_tips(ctx.book, *in.shared, ctx.live_tips->drain(), log);
    if (in.seams.live_tip && live_tip_due(clk.live_tip, Clock::now())) {
      clk.live_tip = Clock::now();
      auto q = ctx.live_tips;
      auto fetch = in.seams.live_tip;
      asio::post(blocking, [q, fetch] {
        if (auto h = fetch()) q->push(*h);
      });
    }
    // Recent-only mode: probe answers, the probe, the tracking of the served top.
    ctx.book.recent_only = in.flags->recent_only.load();
    take_probe_answers(ctx.book, ctx.probe, *store, *ctx.sync_store, ctx.probe_replies->drain(),
                       [&](const std::vector<uint8_t>& a) { return take_crawl_answer(ctx, a); }, Clock::now(), log);
    if (auto p = plan_probe(ctx.book, ctx.probe, connected, Clock::now())) {
      auto q = ctx.probe_replies;
      const uint64_t start = p->start;
      swarm->request(p->peer, p->req.encode(), p->timeout, [q, start](RequestOutcome o) {
        q->push(ProbeAnswer{start, reply_bytes(std::move(o), "probe")});
      });
    }
    track_served_top(ctx.book, *store, Clock::now(), log);
    // Chunk requests, each sent at its due time.
    ctx.book.synced = store->synced;
    send_due_chunk_requests(ctx, connected);
    // 8. Bookkeeping and publication.
    if (Clock::now() - clk.bookkeeping >= milliseconds(150)) {
      clk.bookkeeping = Clock::now();
      frontier_bookkeeping(ctx, clk.bookkeeping);
    }
    // Skeleton bodies and the verification catch-up.
    fill_skeleton_gaps(ctx, connected, Clock::now());
    // The catch-up's answers (a page checked and written again) off the driver's task too;
    // their lines in order once written.
    if (auto caught = ctx.gap_fill.vcatch_replies->drain(); !caught.empty()) {
      std::vector<std::string> lines;
      const std::function<void()> work = [&ctx, &caught, &lines] {
        const LogFn keep = [&lines](std::string l) { lines.push_back(std::move(l)); };
        for (const auto& a : caught) take_catchup_answer(ctx.gap_fill, *ctx.store, a, keep);
      };
      co_await run_store_job(ctx, work, decode_lane, crawl_lane);
      for (auto& line : lines) log(std::move(line));
      // The pages decoded meanwhile are stored now, not a pass later.
      co_await chunk_answer_step(ctx, decode_lane, crawl_lane);
    }
    catch_up_verification(ctx, connected, Clock::now());
    // 9. The "[DBG]" line every 2 s, the first right after start-up.
    if (!clk.dbg || Clock::now() - *clk.dbg >= seconds(2)) {
      clk.dbg = Clock::now();
      log(dbg_line(dbg_figures(ctx.book, *in.shared, *ctx.sync_store, connected, store->base, *clk.dbg)));
    }
    // The lanes, then the verification pass, guarded: a failure there never ends the driver.
    if (Clock::now() - clk.lanes >= milliseconds(1500)) {
      // Pages decoded while this pass went on are stored first, so that the pass verifies
      // up to them rather than one lane pass later.
      co_await chunk_answer_step(ctx, decode_lane, crawl_lane);
      clk.lanes = Clock::now();
      std::optional<AnchorTip> anchor;
      if (lanes_need_anchor(ctx, lanes)) anchor = kept_anchor_tip(ctx);
      if (lane_s_step(ctx, lanes, anchor, clk.lanes)) {
        lane_b_step(ctx, anchor);
        try {
          const VerifyOutcome v = run_verification_pass(*store, *in.shared, ctx.lane, clk.lanes, log);
          if (v.rolled_back) refetch_after_rollback(ctx, Clock::now());
          if (v.watchdog_due) watchdog_step(ctx, clk.lanes);
        } catch (...) {
          log("[sync] ⚠ verify/watchdog tick PANICKED — recovered (sync thread alive, mutex un-poisoned); continuing");
        }
      }
      if (ctx.watchdog.heal_pending) reset_after_self_heal(ctx, Clock::now());
    }
    // Spine checkpoints (idle branch only).
    spine_checkpoint_step(ctx, Clock::now());
    // 10. End of pass.
    const PassEnd end = pass_end(store->synced, ctx.config.chunk, ctx.book.network_tip);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - pass_start);
    if (auto line = slow_tick_line(took, end.branch)) log(std::move(*line));
    co_await sleep_for(pass_sleep(ctx, end.sleep));
  }
  decode_lane.close();
  crawl_lane.close();
  swarm->stop();
}

}  // namespace

void run_sync_worker(DriverInputs inputs, uint64_t workers) {
  if (workers < 2) workers = 2;
  std::optional<asio::io_context> io;
  try {
    io.emplace(static_cast<int>(workers));
  } catch (const std::exception&) {
    return;  // no runtime: the session never syncs
  }
  asio::thread_pool blocking(2);
  auto guard = asio::make_work_guard(*io);
  asio::co_spawn(*io, drive(std::move(inputs), blocking), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ormek_top_base::log_line(std::string("[sync] driver ended: ") + ex.what());
      } catch (...) {
      }
    }
    guard.reset();
    io->stop();
  });
  std::vector<std::thread> threads;
  for (uint64_t i = 1; i < workers; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  blocking.stop();
  blocking.join();
}

void note_page_asked(DriverContext& ctx, const std::string& peer, SyncInstant now) {
  if (ctx.peer_asked.size() >= RequestBook::kMaxPeerEntries && !ctx.peer_asked.count(peer))
    std::erase_if(ctx.peer_asked, [&](const auto& e) { return now - e.second >= kPeerSpacing; });
  if (ctx.peer_asked.size() < RequestBook::kMaxPeerEntries || ctx.peer_asked.count(peer)) ctx.peer_asked[peer] = now;
}

}  // namespace ormek_top_sync::block_sync
