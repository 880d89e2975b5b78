// The node body and the runtime that drives it: one io_context, one worker thread per
// processor, the body as a coroutine on a strand, and the main loop as one coroutine that
// sleeps until the next interval or a wake-up.
#define BOOST_ASIO_SEPARATE_COMPILATION 1
#define BOOST_ASIO_NO_DEPRECATED 1
#include "ormek_node/runtime/node_body.hpp"

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "ormek_api/court.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_api/sync_queue.hpp"
#include "ormek_deruvarav/config.hpp"
#include "ormek_emission/coinbase.hpp"
#include "ormek_finality/producer_signing.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/search_index/search_index.hpp"
#include "ormek_node/arms/launch_money_api.hpp"
#include "ormek_node/arms/shielded_submit.hpp"
#include "ormek_node/arms/node_arms.hpp"
#include "ormek_node/mempool/mempool_journal.hpp"
#include "ormek_relays/dandelion_relay.hpp"
#include "ormek_relays/ingest.hpp"
#include "ormek_node/runtime/txgen.hpp"
#include "ormek_node/runtime/node_genesis.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_node/memory/mem_ceiling.hpp"
#include "ormek_pipeline/mint/rate_governor.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "ormek_node/runtime/boot_chain.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "ormek_net/net_config.hpp"
#include "ormek_node/runtime/asset_services.hpp"
#include "ormek_node/runtime/mining_history_open.hpp"
#include "ormek_node/runtime/replay_step.hpp"
#include "ormek_node/settings/settings.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_p2p/network/manager.hpp"
#include "vesk_platform/signals.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_node::runtime {

namespace asio = boost::asio;
using vesk_core::Err;
using Body = vesk_core::Result<int, StartFailure>;
// co_spawn needs a default-constructible result.
using BodyOut = std::optional<Body>;

namespace {

int random_start() {
  thread_local std::mt19937_64 rng(vesk_core::os_random_u64());
  return int(std::uniform_int_distribution<int>(0, kPositions - 1)(rng));
}

uint64_t unix_now_s() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

// Everything the body owns; stop hooks and signal handlers point into it, so it lives on
// the heap until the runtime has stopped.
struct NodeCore {
  std::filesystem::path dir;
  settings::NodeSettings settings;
  std::unique_ptr<ormek_chain_log::chain_log::ChainLog> log;
  ormek_pipeline::block::ChainTip tip;
  NodeServices services;
  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm;
  std::shared_ptr<arms::MoneyApi> api;
  mem_ceiling::ServeBudgets serve_budgets;  // sized once at boot, from the node's memory ceiling
  std::FILE* err = stderr;
  std::FILE* out = stdout;

  // Every stop path: the log to stable storage, the emission controller, the stores.
  void finish() {
    if (log) {
      if (auto s = log->sync(); !s.ok()) fmt::print(err, "\u26a0 chain.log sync failed: {}\n", s.error().message);
    }
    if (services.emission) {
      if (auto r = ormek_emission::coinbase::save_controller_now(dir, *services.emission); !r.ok())
        fmt::print(err, "\u26a0 emission controller save failed: {}\n", r.error().message);
    }
    if (services.close_mining_history) {
      services.close_mining_history();
      services.close_mining_history = nullptr;
    }
    std::fflush(err);
  }
};

void print_snapshot_policy(const NodeCore& c) {
  const auto path = (c.dir / ormek_pipeline::snapshot::kFileName).string();
  const auto& s = c.settings;
  if (!s.producer && (s.snapshot_every != 0 || s.snapshot_every_secs != 0))
    fmt::print(c.err, "\U0001f4f8 state snapshot every {} blocks or {} s of progress \u2192 {}\n", s.snapshot_every,
               s.snapshot_every_secs, path);
  else if (s.producer && s.snapshot_every != 0)
    fmt::print(c.err, "\U0001f4f8 state snapshot every {} blocks \u2192 {}\n", s.snapshot_every, path);
}

void start_services(NodeCore& c) {
  // Step 9: the services of this build; slots of the others stay empty.
  if (auto key = ormek_finality::load_sqisign_key()) {
    c.services.tip_signer = ormek_finality::tip_proof_signer::TipProofSigner::spawn(std::move(*key), c.services.tip_proof);
  } else {
    fmt::print(c.err,
               "tip-proof: no SQIsign key (ORMEK_TIP_PROOF_KEY / ~/.vesk-agent-key.json) \u2014 "
               "/v1/finality/tip-proof stays empty\n");
  }
  if (c.settings.producer) {
    const uint64_t tick = c.settings.produce_tick_us();
    fmt::print(c.err, "\U0001f3ed PRODUCER mode \u2014 target {:.0f} blocks/s ({}\u00b5s tick, feed every {}) on {}\n",
               tick ? 1e6 / double(tick) : 0.0, tick, c.settings.feed_every, "/ormek/g3/blocks");
  }
  c.services.finality = ormek_finality::finality_wire::FinalityWire::from_env().with_guard_dir(c.dir);
  auto [mode, n] = c.services.finality->gate_mode();
  fmt::print(c.err, "{}\n", ormek_finality::finality_wire::banner(mode, n));
  const uint64_t ceiling = mem_ceiling::node_memory_ceiling(c.settings.memory_bytes);
  c.serve_budgets = mem_ceiling::serve_budgets(ceiling, c.settings.serve_cache_bytes);
  fmt::print(c.err, "{}\n", mem_ceiling::budget_line(c.serve_budgets, ceiling));
}

// The producer gate every road uses (pins read once) and whether this node's own key may
// mint. A producer without configured keys makes or loads its own in the data directory.
struct Producing {
  ormek_pipeline::chain::ProducerGate gate;
  bool may_mint = false;
};

vesk_core::Result<Producing, std::string> set_up_producing(NodeCore& c) {
  namespace ps = ormek_finality::producer_signing;
  Producing p;
  auto pins = ps::ProducerPins::from_env();
  if (!pins.ok()) return Err(pins.error());
  p.gate = producers::gate(std::move(*pins));
  if (const auto* g = c.tip.at(0)) p.gate.genesis_hash = g->hash();
  if (!c.settings.producer) return p;
  if (!ps::configured_signing_key()) {
    if (auto own = ps::ensure_own_keys(c.dir); !own.ok()) return Err("producer keys: " + own.error());
  }
  auto key = ps::configured_signing_key();
  if (!key) {
    fmt::print(c.err, "\U0001f6d1 producer key {} is not pinned \u2014 this node will not mint\n", "(none)");
    return p;
  }
  p.may_mint = p.gate.rule->allows(key->public_key, c.tip.next_height() ? c.tip.next_height() : 1);
  if (!p.may_mint)
    fmt::print(c.err, "\U0001f6d1 producer key {} is not pinned \u2014 this node will not mint\n",
               vesk_core::hex_encode(vesk_core::ByteSpan(key->public_key)));
  return p;
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The main loop coroutine: turns while a source is ready, otherwise sleeps until the next
// interval falls due or a wake-up cancels the sleep.
asio::awaitable<void> drive_loop(MainLoop& loop, arms::NodeArms& arms, asio::steady_timer& timer) {
  loop.first_turn();
  while (!loop.ended()) {
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = thread_cpu_now();
    arms.serve_pending(loop);  // peers' backfill requests do not wait for the heartbeat
    const int ran = loop.turn(std::chrono::steady_clock::now(), random_start());
    loop.state().turn_gap.note(std::chrono::steady_clock::now() - start,
                               std::chrono::duration_cast<Duration>(thread_cpu_now() - cpu_start));
    if (ran >= 0) continue;
    timer.expires_at(loop.next_deadline());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<BodyOut> body(BodyInputs in, std::shared_ptr<NodeCore> core, asio::strand<asio::io_context::executor_type> strand,
                           asio::io_context& io) {
  NodeCore& c = *core;
  // 1. Swarm.
  in.swarm_config.held_max_bytes = size_t(std::min<uint64_t>(c.settings.held_max_bytes, SIZE_MAX));
  auto net = std::make_shared<vesk_p2p::network::NetworkManager>(in.swarm_config);
  if (auto s = net->start(io); !s.ok()) co_return Body(Err(StartFailure{1, "vesk-p2p start: " + s.error()}));
  c.swarm = net;
  fmt::print(c.err, "\u2713 vesk-p2p NetworkManager started on :{}\n  subscribed topics: {}\n", in.p2p_port, 6);

  // 2-3. Data directory, emission controller.
  c.dir = ormek_pipeline::snapshot::snapshot_dir();
  c.settings = settings::read_node_settings();
  {
    auto ctl = ormek_emission::coinbase::load_controller(c.dir, c.settings.genesis_ts.value_or(unix_now_s()),
                                                         c.settings.emission_adaptive);
    if (!ctl.ok()) co_return Body(Err(StartFailure{1, ctl.error().message}));
    c.services.emission = std::move(*ctl);
    c.services.emission_chainwide = c.settings.emission_chainwide;
    if (c.services.emission)
      fmt::print(c.err,
                 "\U0001f4a0 adaptive emission controller LIVE \u2014 time-based halving + PID rate control "
                 "(watermark persisted)\n");
  }

  // 4-7. Chain log, genesis, snapshot or replay.
  auto stop_env = early_stop::real_stop_env([core] { if (core->log) (void)core->log->sync(); },
                                            [core] { core->finish(); });
  BootChainEnv benv;
  benv.dir = c.dir;
  benv.apply = ormek_pipeline::block::apply_committed;
  {
    // The replays take blocks through the door, under the same pins as every other road.
    auto pins = ormek_finality::producer_signing::ProducerPins::from_env();
    if (!pins.ok()) co_return Body(Err(StartFailure{1, pins.error()}));
    benv.gate = producers::gate(std::move(*pins));
  }
  {
    auto master = devnet_master(vesk_core::settings::Env::from_process());
    if (!master.ok()) co_return Body(Err(StartFailure{1, master.error()}));
    if (*master) fmt::print(c.err, "{}\n", devnet_genesis_line(**master));
    benv.build_genesis = [m = *master] { return node_genesis(m); };
  }
  benv.stop = &stop_env;
  benv.install_console_handler = [] {
    vesk_platform::signals::add_handler([](int code) { return early_stop::on_console(code); });
  };
  benv.snapshot_min_gap_secs = [] { return settings::read_node_settings().snapshot_min_gap_secs; };
  benv.now = [] { return std::chrono::steady_clock::now(); };
  benv.err = c.err;
  auto booted = boot_chain(benv, c.log);
  if (!booted.ok()) co_return Body(Err(StartFailure{booted.error().status, booted.error().error}));
  c.tip = std::move(booted->tip);

  // 8. Snapshot policy (boot progress is cleared and BOOTED set by boot_chain).
  print_snapshot_policy(c);
  // 9-16.
  start_services(c);
  auto producing = set_up_producing(c);
  if (!producing.ok()) co_return Body(Err(StartFailure{1, producing.error()}));
  auto mempool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  // What the API accepts is on stable storage in the mempool journal before it answers.
  auto journal = mempool_journal::Journal::open(c.dir, c.err);
  if (!journal.ok()) co_return Body(Err(StartFailure{1, "mempool journal: " + journal.error()}));
  std::shared_ptr<mempool_journal::Journal> kept = std::move(*journal);
  // 9.3. Search: the engine from the index file, fed by the chain indexer on a thread of
  // its own, or an empty engine and no indexer when switched off.
  std::shared_ptr<ormek_api::search::SharedSearch> search;
  if (c.settings.search_index) {
    search = std::make_shared<ormek_api::search::SharedSearch>(search_index::load_or_new(c.dir));
    (void)search_index::spawn_indexer(c.dir, search, c.err);
  } else {
    fmt::print(c.err,
               "\U0001f50e search index DISABLED (ORMEK_SEARCH_INDEX=0) \u2014 /search returns no results; block "
               "production unaffected\n");
    search = std::make_shared<ormek_api::search::SharedSearch>(std::make_unique<search_index::ChainSearchEngine>());
  }
  // One mining bridge for the process: the API's mining routes fill it, the producer
  // publishes its frontier to it and mints with its solves.
  auto mining = std::make_shared<ormek_api::mining::MiningBridge>();
  if (c.settings.mining_gated)
    fmt::print(c.err,
               "\u26cf MINING-GATED production \u2014 blocks mint only on a verified dual-lane solve (\u03a6 BLAKE4 {} "
               "bits + \u03a9 VDF t={})\n",
               ormek_api::mining::blake4_bits(), ormek_api::mining::vdf_t());
  // One shielded queue for the process: the API reads and fills it, the relay hands it
  // peers' shielded requests and carries its accepted ones, the producer mints it.
  auto shielded = std::make_shared<ormek_api::shielded::ShieldedBridge>(
      [] { return ormek_api::shielded::Clock::now(); }, c.err);
  // Every node, API or not, checks relayed shielded spends against the pool it holds:
  // one ledger copy, refreshed after applied blocks, behind the queue's pool view.
  auto ledger = std::make_shared<ormek_api::LedgerCopy>(std::make_shared<const ormek_state::OrmekState>(c.tip.state));
  shielded->set_pool_view(ormek_api::shielded::ledger_pool_view(ledger));
  // Transactions reach the producer through the Dandelion relay (stem, then fluff), from
  // this node's API and from peers' stems and gossip.
  auto relay = ormek_relays::dandelion_relay::spawn(io, net, mempool, arms::bridge_submit(shielded));
  // 9.6. The ingest server, on its own thread beside the API.
  if (c.settings.api_port != 0) {
    ormek_relays::ingest::spawn(mempool, relay, c.settings.listen_host, c.settings.api_port);
    fmt::print(c.err, "\U0001f310 tx ingest API on :{} \u2014 POST /tx, POST /batch, GET /mempool\n", c.settings.api_port);
  }
  // 9.12. The mining-history store, closed by the stop hook (a temporary one leaves
  // nothing behind).
  auto history = open_mining_history_or_ephemeral(c.dir / ormek_api::mining_history::kDirName, c.err);
  if (!history.ok()) co_return Body(Err(StartFailure{1, history.error()}));
  c.services.close_mining_history = mining_history_close_hook(*history);
  // The asset queues and bridges: one each for the process, API or not.
  auto assets = build_asset_services(ormek_net::OrmekNetConfig::defaults().db_path, c.tip.state, c.out, c.err);
  if (!assets.ok()) co_return Body(Err(StartFailure{1, assets.error()}));
  // The node's one privacy court, API or not: the block roads record into its archive,
  // its share links point at the API's bind address unless ORMEK_COURT_PUBLIC_BASE says.
  ormek_api::court::BridgeOptions court_options;
  if (!c.settings.money_api.empty()) court_options.default_public_base = "http://" + c.settings.money_api;
  court_options.warnings = c.err;
  auto court = ormek_api::court::CourtBridge::create(std::move(court_options));
  if (!c.settings.money_api.empty()) {
    arms::ApiFeeds feeds{c.services.finality_cert, c.services.tip_proof, net, shielded, ledger, mining, *history,
                         [mining](uint64_t now_ms) {
                           const auto s = mining->stats(now_ms);
                           return ormek_api::mining_history::MiningSample{s.net_hps, uint32_t(s.live_miners)};
                         },
                         assets->send, assets->dex, assets->usds, assets->bridge, assets->usds_bridge, assets->nation,
                         c.settings.producer, search, court, kept};
    c.api = arms::launch_money_api(io, c.settings.money_api, c.tip, mempool, c.err, relay, std::move(feeds));
  }

  // 17. The loop.
  LoopState st;
  st.tip = &c.tip;
  st.log = c.log.get();
  st.dir = c.dir;
  st.services = &c.services;
  st.flags = &early_stop::flags();
  st.gate = &early_stop::snapshot_gate();
  st.save = early_stop::default_save();
  st.err = c.err;
  st.producer = c.settings.producer;
  st.shutdown_grace_ms = c.settings.shutdown_grace_ms;
  st.snapshot_every = c.settings.snapshot_every;
  st.snapshot_every_secs = c.settings.snapshot_every_secs;
  st.snapshot_min_gap_secs = c.settings.snapshot_min_gap_secs;
  st.last_snapshot_height = c.tip.next_height();
  const auto now = std::chrono::steady_clock::now();
  const auto back = rebuild_interval_secs(c.settings.snapshot_every_secs);
  st.last_snapshot_at = now.time_since_epoch() > back ? now - back : now;

  LoopTiming timing;
  // Rate governor (a producer with ORMEK_RATE_ADAPTIVE): its current rate sets the period.
  auto governor = ormek_pipeline::mint::boot_rate_governor(c.settings.producer, c.settings.rate_adaptive, c.settings.txgen,
                                           settings::read_braid_config().final_depth,
                                           c.settings.rate_target_finality_ms, c.err);
  timing.produce = governor ? Duration(ormek_pipeline::mint::rate_interval(governor->rate))
                            : produce_period(c.settings.produce_tick_us());
  timing.produce_burst = !c.settings.tick_missed_skip;
  // 12. The test-transaction generator (detached; none when ORMEK_TXGEN is 0).
  txgen::start(mempool, c.settings.txgen, c.settings.txgen_threads, c.err);
  arms::NodeArmsInputs ain;
  ain.swarm = net;
  ain.mempool = mempool;
  ain.api = c.api;
  ain.journal = kept;
  ain.shielded = shielded;
  ain.queues_before_shielded = assets->before_shielded();
  ain.queues_after_shielded = assets->after_shielded();
  ain.mining = mining;
  ain.ledger = ledger;
  ain.court = court;
  ain.gate = producing->gate;
  ain.may_mint = producing->may_mint;
  ain.node_id = in.node_id;
  ain.handshake = in.handshake;
  ain.relay = relay;
  ain.out = c.out;
  ain.produce.grace_ms = c.settings.produce_grace_ms;
  ain.produce.sync_margin = c.settings.produce_sync_margin;
  ain.produce.sync_wait_s = c.settings.produce_sync_wait_s;
  ain.produce.txgen = c.settings.txgen;
  ain.produce.mining_gated = c.settings.mining_gated;
  ain.produce.feed_every = c.settings.feed_every;
  ain.produce.sync_gate = c.settings.dag;
  ain.produce.frontier_fast = c.settings.frontier_fast;
  ain.produce.frontier_verify_every = c.settings.frontier_verify_every;
  ain.produce.mint_profile = c.settings.mint_profile;
  ain.dag = c.settings.dag;
  ain.dag_cfg.max_bodies = c.settings.dag_max_bodies;
  ain.dag_cfg.topology_enforce = c.settings.topology_enforce;
  ain.dag_cfg.mint_on_broken_spine = c.settings.mint_on_broken_spine;
  // Position 1: the braid's recent blocks for the API's DAG endpoints.
  if (c.api && c.api->state.dag_snapshot)
    ain.dag_view = [snap = c.api->state.dag_snapshot](ormek_api::shapes::DagSnapshot s) {
      snap->update_at(std::move(s.blocks), s.k, s.updated_at_ms);
    };
  ain.produce.emission_chainwide = c.settings.emission_chainwide;
  ain.governor = std::move(governor);
  ain.produce_period = std::chrono::duration_cast<std::chrono::microseconds>(timing.produce);
  // The signal thread, the range tasks and the swarm reach the loop only through this
  // box, which is emptied before the loop and its timer go away.
  struct Waker {
    std::mutex mu;
    MainLoop* loop = nullptr;
    asio::steady_timer* timer = nullptr;
  };
  auto waker = std::make_shared<Waker>();
  auto wake = [waker, strand] {
    asio::post(strand, [waker] {
      std::lock_guard lk(waker->mu);
      if (waker->timer) waker->timer->cancel();
    });
  };
  ain.io = &io;
  ain.wake = wake;
  // The range tasks report into the API's process-wide sync queue (observation only).
  ain.sync = {ormek_api::sync_queue::started, ormek_api::sync_queue::busy, ormek_api::sync_queue::finished};
  ain.fetch_chunk = c.settings.fetch_chunk;
  ain.fetch_inflight = c.settings.fetch_inflight;
  ain.backfill_raw = ormek_relays::parent_fetch::want_raw();
  ain.backfill_max_bytes = ormek_relays::parent_fetch::want_max_bytes();
  ain.serve_finalized_bytes = c.serve_budgets.finalized_bytes;
  ain.serve_hot_bytes = c.serve_budgets.hot_bytes;
  arms::NodeArms arms(std::move(ain), st);
  asio::steady_timer timer(strand);
  MainLoop loop(st, arms, timing, now, [core] { core->finish(); }, [net] { (void)net->stop(); });
  {
    std::lock_guard lk(waker->mu);
    waker->loop = &loop;
    waker->timer = &timer;
  }
  auto handler_id = vesk_platform::signals::add_handler([waker, wake](int code) {
    namespace sig = vesk_platform::signals;
    if (code == sig::kCtrlC || code == sig::kCtrlBreak) {
      {
        std::lock_guard lk(waker->mu);
        if (!waker->loop) return false;
        waker->loop->post_signal(code == sig::kCtrlC ? kSigInt : kSigTerm);
      }
      wake();
      return true;
    }
    if (code == sig::kClose) {
      early_stop::flags().stop.store(true);  // the console-close check acts on it; the early-stop handler waits
      wake();
    }
    return false;
  });
  // A Ctrl-C or SIGTERM that came after the boot's last look but before the handler above
  // existed was taken by the early-stop handler. The loop gets it as that signal: left as a
  // bare stop flag, it would read as a closing window and print the wrong reason.
  if (auto& ef = early_stop::flags(); ef.stop.load()) {
    const int code = ef.signal.exchange(-1);
    if (code == early_stop::kCtrlC || code == early_stop::kCtrlBreak) {
      ef.stop.store(false);
      loop.post_signal(code == early_stop::kCtrlC ? kSigInt : kSigTerm);
    }
  }
  co_await drive_loop(loop, arms, timer);
  vesk_platform::signals::remove_handler(handler_id);
  {
    std::lock_guard lk(waker->mu);
    waker->loop = nullptr;
    waker->timer = nullptr;
  }
  co_return Body(0);
}

}  // namespace

vesk_core::Result<int, StartFailure> run_node_body(BodyInputs inputs, StartIo io) {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ctx{int(workers)};
  auto guard = asio::make_work_guard(ctx);
  auto strand = asio::make_strand(ctx);
  auto core = std::make_shared<NodeCore>();
  core->err = io.err;
  core->out = io.out;

  std::optional<Body> result;
  asio::co_spawn(strand, body(std::move(inputs), core, strand, ctx),
                 [&](std::exception_ptr e, BodyOut r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       result = Body(Err(StartFailure{1, std::string("node body: ") + ex.what()}));
                     } catch (...) {
                       result = Body(Err(StartFailure{1, "node body: unknown failure"}));
                     }
                   } else if (r) {
                     result = std::move(*r);
                   }
                   guard.reset();
                   ctx.stop();
                 });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i)
    threads.emplace_back([&ctx, i] {
      vesk_core::set_current_thread_name(fmt::format("ormek-rt-{}", i));
      ctx.run();
    });
  ctx.run();
  for (auto& t : threads) t.join();
  if (!result) return Err(StartFailure{1, "node body: runtime stopped"});
  return std::move(*result);
}

}  // namespace ormek_node::runtime
