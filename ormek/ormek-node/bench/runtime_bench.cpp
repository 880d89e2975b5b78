// The running node end to end: nodes in this process, each wired as the node body wires it
// (chain log booted by boot_chain, swarm over 127.0.0.1, plain mempool, Dandelion relay,
// the main loop with its arms, driven turn by turn as the body drives it), in one run:
//   BM_RuntimeSync     a serving producer boots a log of ORMEK_SYNC_BENCH_BLOCKS blocks
//                      (default 100,000; the bench chain, 16 transfers a block) by full
//                      replay (a), then keeps minting; a fresh follower joins and catches
//                      up over the swarm until it holds every logged block (b); straight
//                      line, and /dag with both nodes in DAG mode (the devnet's mode)
//   BM_RuntimeLimits   libsodium verify on one core × cores, and one core's
//                      commit_signed_tx rate on the bench ledger (thread CPU time)
//   BM_RuntimeTx/P/T/L pre-signed transfers posted one per request at the producer's
//                      ingest server, minted (P pulled per tick, a T µs tick), gossiped,
//                      applied on a follower: rates per stage and end to end, latency from
//                      each post to the block that holds it on the follower, follower lag;
//                      L = 1 puts them all in the producer's mempool at once instead;
//                      L = 2 feeds the mempool in chunks while the pass runs (kept
//                      below the lane's capacity), for a pass long enough to read the
//                      sustained rate rather than the pipeline's fill and final depth
//   BM_RuntimeMintSteps/P  a straight-line tick's serial steps for blocks of P transfers
//   BM_RuntimeIngest   the ingest stage alone: handler steps, the connection floor, the
//                      running server, and the same handler on several threads (sizing)
// The ratios against the goals are printed at exit (--benchmark_filter=Runtime). Each
// node's operator lines go to <bench dir>/runtime/<node>.log.
#define BOOST_ASIO_SEPARATE_COMPILATION 1
#define BOOST_ASIO_NO_DEPRECATED 1
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench_chain.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_apply/apply.hpp"
#include "ormek_deruvarav/config.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/arms/node_arms.hpp"
#include "ormek_chain_log/block_read_slices.hpp"
#include "ormek_chain_log/block_writer.hpp"
#include "ormek_relays/dandelion_relay.hpp"
#include "ormek_relays/ingest.hpp"
#include "ormek_pipeline/mint/mint.hpp"
#include "ormek_node/runtime/boot_chain.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "ormek_node/runtime/startup.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "ormek_node/settings/settings.hpp"
#include "ormek_record/compress.hpp"
#include "ormek_record/record.hpp"
#include "ormek_tx/mempool.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/manager.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bc = ormek_node::bench_chain;
namespace rt = ormek_node::runtime;
namespace arms = ormek_node::arms;
namespace chain = ormek_pipeline::chain;
namespace chain_log = ormek_chain_log::chain_log;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using vesk_core::Hash32;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  const uint64_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n ? n : fallback;
}

fs::path work_root() {
  const char* d = std::getenv("ORMEK_BENCH_DIR");
  return fs::path(d ? d : fs::temp_directory_path().string()) / "ormek-runtime-bench";
}

// A port free now, below the kernel's range for ephemeral ports: a port the kernel hands
// out for port 0 can be taken by one of the bench's own outgoing connections (the
// follower's dial, a client's) before the server meant for it binds it, which once left
// a pass without its ingest server ("Address already in use").
uint16_t free_port() {
  static std::mt19937 draw{std::random_device{}()};
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = uint16_t(std::uniform_int_distribution<int>(20000, 32000)(draw));
    asio::ip::tcp::acceptor acc(io);
    boost::system::error_code ec;
    acc.open(asio::ip::tcp::v4(), ec);
    if (!ec) acc.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

// The producer gate plus a pin that never comes into force: a follower in this process
// must verify every header itself, not find it in the process-wide memo of headers the
// producer's own apply already passed (the memo is keyed by the pin set).
ormek_pipeline::chain::ProducerGate follower_gate() {
  ormek_pipeline::chain::ProducerGate g = bc::gate();
  std::vector<bc::pt::ps::Pin> pins{{bc::pt::test_key(0).public_key, 1}};
  Hash32 never{};
  never.fill(0xEE);
  pins.push_back({never, UINT64_MAX});
  g = ormek_node::producers::gate(bc::pt::ps::ProducerPins(std::move(pins)), g.genesis_hash);
  return g;
}

struct KeyHash {
  size_t operator()(const Hash32& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

int random_start() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return int(std::uniform_int_distribution<int>(0, rt::kPositions - 1)(rng));
}

struct NodeOptions {
  std::string name;
  fs::path dir;
  bool producer = false;
  uint16_t port = 0;          // listen port (0: any)
  std::string bootstrap;      // one multiaddress, or none
  ormek_pipeline::chain::ProducerGate gate;
  arms::ProduceConfig produce;
  std::chrono::microseconds tick{100'000};  // the node's default produce tick
  unsigned threads = 2;
  std::optional<uint16_t> ingest_port;  // the producer's ingest server
  bool dag = false;                     // DAG mode (ORMEK_DAG)
};

// One node in this process. `boot` runs boot_chain on the data directory; `start` builds
// the swarm, mempool, relay and arms and drives the main loop on the node's own runtime;
// after every turn `on_advance` (on the loop's strand) sees the tip when it moved.
class Node {
 public:
  explicit Node(NodeOptions o) : o_(std::move(o)), strand_(asio::make_strand(io_)) {
    fs::create_directories(work_root());
    lines_ = std::fopen((work_root() / (o_.name + ".log")).c_str(), "w");
    if (!lines_) lines_ = stderr;
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    stop();
    if (lines_ != stderr) std::fclose(lines_);
  }

  rt::BootedChain::Path boot() {
    static const auto stop_env = ormek_node::early_stop::real_stop_env([] {}, [] {});
    rt::BootChainEnv env;
    env.dir = o_.dir;
    env.apply = ormek_pipeline::block::apply_committed;
    env.build_genesis = []() -> vesk_core::Result<Block, std::string> { return bc::genesis(); };
    env.stop = &stop_env;
    env.snapshot_min_gap_secs = [] { return uint64_t(60); };
    env.now = [] { return Clock::now(); };
    env.err = lines_;
    auto r = rt::boot_chain(env, log_);
    if (!r.ok()) bc::die(o_.name + " boot: " + r.error().error);
    tip_ = std::move(r->tip);
    height_.store(tip_.next_height());
    seen_next_ = tip_.next_height();
    return r->path;
  }

  std::function<void(const ChainTip&, uint64_t from)> on_advance;

  void start() {
    vesk_p2p::network::NetworkConfig c;
    c.node_id = o_.name;
    c.listen_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(o_.port);
    c.bootstrap_peers.clear();
    if (!o_.bootstrap.empty()) c.bootstrap_peers.push_back(o_.bootstrap);
    c.topics.assign(std::begin(rt::kTopics), std::end(rt::kTopics));
    net_ = std::make_shared<vesk_p2p::network::NetworkManager>(c);
    if (auto s = net_->start(io_); !s.ok()) bc::die(o_.name + " swarm: " + s.error());
    mempool_ = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
    auto relay = ormek_relays::dandelion_relay::spawn(io_, net_, mempool_, nullptr);
    if (o_.ingest_port) ormek_relays::ingest::spawn(mempool_, relay, "127.0.0.1", *o_.ingest_port);

    st_.tip = &tip_;
    st_.log = log_.get();
    st_.dir = o_.dir;
    st_.flags = &ormek_node::early_stop::flags();
    st_.gate = &ormek_node::early_stop::snapshot_gate();
    st_.save = ormek_node::early_stop::default_save();
    st_.err = lines_;
    st_.producer = o_.producer;
    st_.last_snapshot_height = tip_.next_height();
    st_.last_snapshot_at = Clock::now();
    if (o_.producer) st_.snapshot_every = 0;  // the producer's hot-path snapshots are not measured here

    arms::NodeArmsInputs in;
    in.swarm = net_;
    in.mempool = mempool_;
    in.gate = o_.gate;
    in.may_mint = o_.producer;
    in.relay = relay;
    in.out = lines_;
    in.produce = o_.produce;
    in.dag = o_.dag;
    // As the node body wires it: range tasks on this runtime, waking the loop's timer.
    in.io = &io_;
    in.wake = [this] { asio::post(strand_, [this] { timer_->cancel(); }); };
    arms_ = std::make_unique<arms::NodeArms>(std::move(in), st_);
    rt::LoopTiming timing;
    timing.produce = o_.tick;
    timer_ = std::make_unique<asio::steady_timer>(strand_);
    loop_ = std::make_unique<rt::MainLoop>(
        st_, *arms_, timing, Clock::now(), [this] { (void)log_->sync(); }, [net = net_] { (void)net->stop(); });
    asio::co_spawn(strand_, drive(), asio::detached);
    for (unsigned i = 0; i < std::max(1u, o_.threads); ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Ends the loop on its strand (as a stop path does), then the runtime.
  void stop() {
    if (threads_.empty()) return;
    asio::post(strand_, [this] {
      stopping_ = true;
      timer_->cancel();
    });
    done_.get_future().wait();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  uint64_t height() const { return height_.load(); }  // next height, any thread
  // Seconds the loop has spent in its turns and in serving what the swarm brought
  // (wall time on whichever thread ran them), any thread.
  double busy() const { return busy_.load(std::memory_order_relaxed); }
  // How many of the node's operator lines so far contain `needle`.
  size_t count_lines(const std::string& needle) {
    if (lines_ == stderr) return 0;
    std::fflush(lines_);
    std::FILE* f = std::fopen((work_root() / (o_.name + ".log")).c_str(), "r");
    if (!f) return 0;
    size_t n = 0;
    char buf[4096];
    std::string line;
    while (std::fgets(buf, sizeof buf, f)) {
      line += buf;
      if (line.back() != '\n') continue;
      if (line.find(needle) != std::string::npos) ++n;
      line.clear();
    }
    std::fclose(f);
    return n;
  }
  size_t peers() const { return net_ ? net_->connected_peers().size() : 0; }
  ormek_narwhal_mempool::MempoolBackend& mempool() { return *mempool_; }
  const NodeOptions& options() const { return o_; }

 private:
  asio::awaitable<void> drive() {
    loop_->first_turn();
    while (!loop_->ended()) {
      if (stopping_) {
        loop_->stop_now();
        break;
      }
      const auto b0 = Clock::now();
      arms_->serve_pending(*loop_);
      const int ran = loop_->turn(Clock::now(), random_start());
      busy_.store(busy_.load(std::memory_order_relaxed) + since(b0), std::memory_order_relaxed);
      if (tip_.next_height() != seen_next_) {
        if (on_advance) on_advance(tip_, seen_next_);
        seen_next_ = tip_.next_height();
        height_.store(seen_next_);
      }
      if (ran >= 0) continue;
      timer_->expires_at(loop_->next_deadline());
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    done_.set_value();
  }

  NodeOptions o_;
  std::FILE* lines_ = nullptr;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::vector<std::thread> threads_;
  std::unique_ptr<ormek_chain_log::chain_log::ChainLog> log_;
  ChainTip tip_;
  std::atomic<uint64_t> height_{0};
  std::atomic<double> busy_{0};
  uint64_t seen_next_ = 0;
  std::shared_ptr<vesk_p2p::network::NetworkManager> net_;
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool_;
  rt::LoopState st_;
  std::unique_ptr<arms::NodeArms> arms_;
  std::unique_ptr<rt::MainLoop> loop_;
  bool stopping_ = false;
  std::promise<void> done_;
};

std::string multiaddr(uint16_t port, const std::string& node_id) {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + vesk_p2p::peer_id_string(vesk_core::as_bytes(node_id));
}

unsigned node_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

// Results for the closing table.
std::mutex g_mu;
std::map<std::string, double> g_v;
void put(const std::string& k, double v) {
  std::lock_guard lk(g_mu);
  g_v[k] = v;
}
double get(const std::string& k) {
  std::lock_guard lk(g_mu);
  auto it = g_v.find(k);
  return it == g_v.end() ? 0.0 : it->second;
}

// Polls `done` every 20 ms until it holds or nothing moved (`progress`) for `stall`.
bool wait_for(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
              std::chrono::seconds stall, const std::function<void()>& sample = {}) {
  uint64_t last = progress();
  auto moved = Clock::now();
  while (!done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sample) sample();
    const uint64_t p = progress();
    if (p != last) {
      last = p;
      moved = Clock::now();
    } else if (Clock::now() - moved > stall) {
      return false;
    }
  }
  return true;
}

void copy_log(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const char* name : {ormek_chain_log::chain_log::kLogName, ormek_chain_log::chain_log::kOffName, ormek_chain_log::chain_log::kIdxName})
    if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
}

// When a fresh follower joins, relative to the serving node's heartbeat (its peer-heights
// announcement, every arms::kAnnounceEvery): a phase drawn uniformly in that period
// (ORMEK_SYNC_BENCH_SEED seeds the draw; printed), or none, right after a heartbeat went
// out (the worst case: the follower waits the whole period for one).
enum class Phase { Drawn, Worst };

uint64_t sync_seed() {
  static const uint64_t seed = [] {
    const uint64_t s = env_u64("ORMEK_SYNC_BENCH_SEED", 0);
    return s ? s : uint64_t(std::random_device{}()) << 32 | std::random_device{}();
  }();
  return seed;
}

double drawn_phase(const std::string& key) {
  // One draw a pass, from a generator of its own: the same seed gives each pass the same phase.
  const uint64_t seed = sync_seed(), salt = std::hash<std::string>{}(key);
  std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(salt), uint32_t(salt >> 32)};
  std::mt19937_64 rng(seq);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) *
         std::chrono::duration<double>(arms::kAnnounceEvery).count();
}

void run_sync(benchmark::State& state, bool dag, Phase phase_kind) {
  const std::string key = std::string(dag ? "sync_dag" : "sync") + (phase_kind == Phase::Worst ? "_worst." : ".");
  const uint64_t n = env_u64("ORMEK_SYNC_BENCH_BLOCKS", 100'000);
  const fs::path src = bc::log_dir(n);
  bc::pt::use_producer(0);
  for (auto _ : state) {
    const fs::path serve_dir = work_root() / "sync-serve", follow_dir = work_root() / "sync-follow";
    copy_log(src, serve_dir);
    fs::remove_all(follow_dir);
    fs::create_directories(follow_dir);
    bc::warm_page_cache(serve_dir / ormek_chain_log::chain_log::kLogName);

    const uint16_t port = free_port();
    NodeOptions so;
    so.name = "sync-serve";
    so.dir = serve_dir;
    so.producer = true;
    so.port = port;
    so.gate = bc::gate();
    so.produce.grace_ms = 0;  // a serving node that has been minting for a while
    so.threads = node_threads();
    so.dag = dag;
    Node serve(so);
    // (a) the serving node's boot: a full replay of the log.
    const auto t0 = Clock::now();
    const auto path = serve.boot();
    const double replay = since(t0);
    if (path != rt::BootedChain::Path::FullReplay || serve.height() != n) return state.SkipWithError("serving boot");
    // Its heartbeats go out a whole period apart from when its arms are built.
    const auto serve_start = Clock::now();
    serve.start();

    NodeOptions fo;
    fo.name = "sync-follow";
    fo.dir = follow_dir;
    fo.bootstrap = multiaddr(port, so.name);
    fo.gate = follower_gate();
    fo.threads = node_threads();
    fo.dag = dag;
    Node follow(fo);
    follow.boot();
    // The follower joins a network that has run for a while: after the serving node's
    // first heartbeat, at the drawn phase of its period.
    const double phase = phase_kind == Phase::Worst ? 0.0 : drawn_phase(key);
    if (phase_kind == Phase::Drawn)
      std::this_thread::sleep_until(serve_start + arms::kAnnounceEvery +
                                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase)));
    // (b) from the follower's start (dial, mesh, first gossip block) to the last logged block.
    const auto t1 = Clock::now();
    double first = 0, at10 = 0, at90 = 0;
    uint64_t first_h = 0;
    follow.start();
    const bool ok = wait_for([&] { return follow.height() >= n; }, [&] { return follow.height(); },
                             std::chrono::seconds(60), [&] {
                               const uint64_t h = follow.height();
                               if (!first && h > 1) {
                                 first = since(t1);
                                 first_h = h;
                               }
                               if (!at10 && h >= n / 10) at10 = since(t1);
                               if (!at90 && h >= n - n / 10) at90 = since(t1);
                             });
    const double synced = since(t1);
    const uint64_t producer_next = serve.height();
    follow.stop();
    // Window slots that drew 21 busy answers in a row and ended (asked again later).
    const size_t stalls = follow.count_lines("still busy after");
    serve.stop();
    if (!ok) return state.SkipWithError("the follower stalled");
    state.SetIterationTime(synced);
    const double blocks = double(n - 1);  // all but genesis came over the swarm
    put(key + "n", double(n));
    put(key + "replay", double(n) / replay);
    put(key + "follow", blocks / synced);
    put(key + "first", first);
    put(key + "phase", phase);
    put(key + "drawn", phase_kind == Phase::Drawn ? 1.0 : 0.0);
    // From the first block on: the blocks that came after it over the time they took.
    put(key + "from_first", synced > first && n > first_h ? double(n - first_h) / (synced - first) : 0.0);
    put(key + "steady", at90 > at10 ? double(n - n / 10 - n / 10) / (at90 - at10) : 0.0);
    put(key + "minted", double(producer_next - n));
    put(key + "stalls", double(stalls));
    state.counters["replay_blk/s"] = double(n) / replay;
    state.counters["follow_blk/s"] = blocks / synced;
    state.counters["first_s"] = first;
  }
}
void BM_RuntimeSync(benchmark::State& state) { run_sync(state, false, Phase::Drawn); }
void BM_RuntimeSyncDag(benchmark::State& state) { run_sync(state, true, Phase::Drawn); }
void BM_RuntimeSyncDagWorst(benchmark::State& state) { run_sync(state, true, Phase::Worst); }
BENCHMARK(BM_RuntimeSync)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RuntimeSyncDag)->Name("BM_RuntimeSync/dag")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RuntimeSyncDagWorst)
    ->Name("BM_RuntimeSync/dag/worst")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_RuntimeLimits(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  const auto txs = bc::sign_transfers(1'000'000, 4096, node_threads());
  for (auto _ : state) {
    // libsodium verify on this thread, 64 distinct (key, 32-byte message, signature) triples.
    const auto items = bc::verify_items(64);
    size_t done = 0;
    double c0 = bc::thread_cpu();
    while (bc::thread_cpu() - c0 < 1.0)
      for (size_t i = 0; i < 256; ++i, ++done) {
        const auto& it = items[done % items.size()];
        if (crypto_sign_verify_detached(it.sig, it.msg, 32, it.pk) != 0) return state.SkipWithError("verify");
      }
    put("limit.verify1", double(done) / (bc::thread_cpu() - c0));
    // What all cores give on this host: dependent multiplies (registers only) for about as
    // long as a tx pass, on one thread and then on every core at once.
    {
      auto spin = [](double secs) {
        uint64_t x = 0x9E3779B97F4A7C15ull, steps = 0;
        const auto t0 = Clock::now();
        while (since(t0) < secs) {
          for (int i = 0; i < 4096; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
          steps += 4096;
        }
        benchmark::DoNotOptimize(x);
        return double(steps) / since(t0);
      };
      const double one = spin(1.0);
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      std::vector<double> rates(cores);
      std::vector<std::thread> spinners;
      for (unsigned t = 0; t < cores; ++t) spinners.emplace_back([&, t] { rates[t] = spin(1.5); });
      for (auto& t : spinners) t.join();
      put("limit.capacity", std::accumulate(rates.begin(), rates.end(), 0.0) / one);
    }
    // commit_signed_tx on the bench ledger, one core.
    ormek_pipeline::block::ChainTip tip;
    if (auto e = ormek_pipeline::block::apply_committed(tip, Block(bc::genesis()))) return state.SkipWithError(e->c_str());
    ormek_state::OrmekState s = tip.state;
    c0 = bc::thread_cpu();
    for (size_t i = 0; i < txs.size(); ++i)
      if (!ormek_apply::commit_signed_tx(s, txs[i].tx, 1 + i / 256).ok()) return state.SkipWithError("commit");
    put("limit.commit1", double(txs.size()) / (bc::thread_cpu() - c0));
  }
  state.counters["verify/s/core"] = get("limit.verify1");
  state.counters["commit_signed_tx/s"] = get("limit.commit1");
}
BENCHMARK(BM_RuntimeLimits)->Iterations(1)->Unit(benchmark::kSecond);

// One request on a fresh connection (the server closes it after its answer).
std::string http_exchange(uint16_t port, const std::string& req) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string resp;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t sent = 0;
    while (sent < req.size()) {
      const ssize_t w = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += size_t(w);
    }
    char buf[1024];
    for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(r));
  }
  ::close(fd);
  return resp;
}

// One POST /tx; true when the ingest server accepted the transfer.
bool post_tx(uint16_t port, const std::string& json) {
  return http_exchange(port, "POST /tx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(json.size()) + "\r\n\r\n" + json)
             .find("\"accepted\":1") != std::string::npos;
}

bool ingest_up(uint16_t port) {
  return http_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("ormek-ingest") != std::string::npos;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Seconds since `t0` as a stamp that fits an atomic (0: not yet).
struct Stamps {
  explicit Stamps(size_t n) : at(n) {}
  void set(size_t i, Clock::time_point t0) {
    int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    int64_t zero = 0;
    at[i].compare_exchange_strong(zero, std::max<int64_t>(v, 1));
  }
  double secs(size_t i) const { return double(at[i].load()) * 1e-9; }
  std::vector<std::atomic<int64_t>> at;
};

// Marks, for each block from `from` on, the transfers whose registry key it wrote.
void mark_landed(const ChainTip& tip, uint64_t from, const std::unordered_map<Hash32, uint32_t, KeyHash>& index,
                 Stamps& stamps, std::atomic<uint64_t>& count, Clock::time_point t0) {
  for (uint64_t h = std::max(from, tip.base_height); h < tip.next_height(); ++h) {
    const Block* b = tip.at(h);
    if (!b) continue;
    for (const auto& m : b->transition.mutations) {
      const auto* slot = std::get_if<ormek_state::SetContractSlot>(&m);
      if (!slot || slot->contract != ormek_state::APPLIED_REGISTRY) continue;
      auto it = index.find(slot->slot);
      if (it == index.end()) continue;
      stamps.set(it->second, t0);
      count.fetch_add(1);
    }
  }
}

void BM_RuntimeTx(benchmark::State& state) {
  const uint64_t pull = uint64_t(state.range(0));
  const auto tick = std::chrono::microseconds(state.range(1));
  const bool preload = state.range(2) != 0;
  // Fed: the mempool is topped up in chunks as the mint drains it (the chunks' signatures
  // are checked during the pass, as the ingest does), eight lanes' worth by default.
  const bool fed = state.range(2) == 2;
  // DAG mode as the devnet runs it (final depth 16, unless the environment says otherwise).
  const bool dag = state.range(3) != 0;
  if (dag) ::setenv("ORMEK_DAG_FINAL_DEPTH", "16", 0);
  const double cap = double(pull) * 1e6 / double(tick.count());
  // Preloaded, as many as the mempool's lane holds less a margin (a longer pass than 8
  // ticks' worth: the first block's wait and the last block's way weigh less).
  const size_t n = size_t(env_u64(
      "ORMEK_TX_BENCH_COUNT",
      fed       ? uint64_t(ormek_tx::Mempool::kLaneCapacity) * 24 / 25 * 8
      : preload ? uint64_t(ormek_tx::Mempool::kLaneCapacity) * 24 / 25
                : uint64_t(std::clamp(cap * 8.0, 5000.0, 60000.0))));
  bc::pt::use_producer(0);
  // Pre-signed transfers, their JSON bodies and registry keys (untimed).
  const auto cands = bc::sign_transfers(5'000'000, n, node_threads());
  std::vector<std::string> bodies(preload ? 0 : n);  // only posts need them
  std::unordered_map<Hash32, uint32_t, KeyHash> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!preload) bodies[i] = vesk_codec::to_json_string(cands[i].tx);
    index.emplace(cands[i].key, uint32_t(i));
  }
  const std::string tag = std::to_string(pull) + "/" + std::to_string(tick.count()) +
                          (fed ? " fed" : preload ? " preloaded" : "") + (dag ? " DAG" : "");
  for (auto _ : state) {
    const fs::path pdir = work_root() / "tx-producer", fdir = work_root() / "tx-follower";
    for (const auto& d : {pdir, fdir}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    const uint16_t port = free_port(), ingest_port = free_port();
    NodeOptions po;
    po.name = "tx-producer";
    po.dir = pdir;
    po.producer = true;
    po.port = port;
    po.gate = bc::gate();
    po.produce.grace_ms = 0;
    po.produce.txgen = pull;
    po.tick = tick;
    po.threads = node_threads();
    po.ingest_port = ingest_port;
    po.dag = dag;
    NodeOptions fo;
    fo.name = "tx-follower";
    fo.dir = fdir;
    fo.bootstrap = multiaddr(port, po.name);
    fo.gate = follower_gate();
    fo.threads = node_threads();
    fo.dag = dag;
    Node producer(po), follower(fo);
    producer.boot();
    follower.boot();

    Stamps submitted(n), answered(n), minted(n), applied(n);
    std::atomic<uint64_t> minted_n{0}, applied_n{0};
    const auto t0 = Clock::now();
    std::atomic<uint64_t> blocks_with_tx{0}, tx_in_blocks{0}, blocks_all{0};
    producer.on_advance = [&](const ChainTip& tip, uint64_t from) {
      mark_landed(tip, from, index, minted, minted_n, t0);
      for (uint64_t h = std::max(from, tip.base_height); h < tip.next_height(); ++h) {
        const Block* b = tip.at(h);
        if (!b) continue;
        blocks_all.fetch_add(1);
        if (b->header.tx_count > 0) {
          blocks_with_tx.fetch_add(1);
          tx_in_blocks.fetch_add(b->header.tx_count);
        }
      }
    };
    follower.on_advance = [&](const ChainTip& tip, uint64_t from) { mark_landed(tip, from, index, applied, applied_n, t0); };
    // Both loops end before what their callbacks write to goes, however this pass ends.
    struct StopFirst {
      Node &a, &b;
      ~StopFirst() {
        a.stop();
        b.stop();
      }
    } stop_first{follower, producer};
    producer.start();
    follower.start();
    // Blocks flow to the follower and the ingest server answers before the clock matters.
    if (!wait_for([&] { return follower.height() >= 3; }, [&] { return follower.height(); }, std::chrono::seconds(30)))
      return state.SkipWithError("no blocks reached the follower");
    if (!wait_for([&] { return ingest_up(ingest_port); }, [] { return 0; }, std::chrono::seconds(10)))
      return state.SkipWithError("no ingest server");

    // Two clients post every transfer once, as fast as the server takes them; or, with
    // `preload`, every transfer enters the producer's mempool in one call (checked on all
    // cores) so the stages after ingest run at the pull and tick's pace.
    std::atomic<size_t> next{0}, accepted{0}, posted{0}, clients_done{0};
    if (preload && !fed) {
      std::vector<ormek_tx::SignedTx> all;
      all.reserve(n);
      for (size_t i = 0; i < n; ++i) all.push_back(cands[i].tx);
      const auto p0 = Clock::now();
      const auto o = producer.mempool().ingest(std::move(all));
      put("tx.preload/" + tag, double(n) / since(p0));
      // The clock of every later stage starts once the mempool holds them all.
      for (size_t i = 0; i < n; ++i) submitted.set(i, t0);
      for (size_t i = 0; i < n; ++i) answered.set(i, t0);
      accepted.store(o.accepted);
      posted.store(n);
      next.store(n);
      if (o.accepted != n) return state.SkipWithError("the mempool refused part of the preload");
    }
    auto client = [&] {
      for (size_t i; (i = next.fetch_add(1)) < n; posted.fetch_add(1)) {
        submitted.set(i, t0);
        if (post_tx(ingest_port, bodies[i])) {
          answered.set(i, t0);
          accepted.fetch_add(1);
        }
      }
      clients_done.fetch_add(1);
    };
    // Fed: chunks of one pull enter whenever the mempool holds at most two pulls, so the
    // mint never waits for transfers and the latency is the pipeline's, not a long queue's;
    // a chunk's transfers count as posted when its ingest starts and as answered when it
    // returns.
    std::atomic<bool> stop_feed{false}, feed_refused{false};
    // Whether the feed or the mint sets the pace: the feeder's time in its checks against
    // its time waiting for the mempool's room (read once the feeder is joined).
    double feed_busy = 0, feed_wait = 0;
    size_t feed_chunks = 0;
    auto feeder = [&] {
      // One pull a chunk, entering while the mempool still holds two: the chunk's check
      // (about a third of a 100 ms tick on all cores) runs while the mint has two pulls
      // in hand, so the feed does not set the pace of a shorter tick.
      const size_t kChunk = size_t(std::max<uint64_t>(1, pull));
      const size_t room = std::min<size_t>(ormek_tx::Mempool::kLaneCapacity * 24 / 25, 3 * kChunk);
      for (size_t c = 0; c < n && !stop_feed.load(); c += kChunk) {
        const size_t e = std::min(n, c + kChunk);
        const auto w0 = Clock::now();
        while (producer.mempool().len() + (e - c) > room && !stop_feed.load())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        feed_wait += since(w0);
        std::vector<ormek_tx::SignedTx> part;
        part.reserve(e - c);
        for (size_t i = c; i < e; ++i) part.push_back(cands[i].tx);
        for (size_t i = c; i < e; ++i) submitted.set(i, t0);
        posted.fetch_add(e - c);
        const auto i0 = Clock::now();
        const auto o = producer.mempool().ingest(std::move(part));
        feed_busy += since(i0);
        ++feed_chunks;
        for (size_t i = c; i < e; ++i) answered.set(i, t0);
        accepted.fetch_add(o.accepted);
        if (o.accepted != e - c) feed_refused.store(true);
      }
      clients_done.store(2);
    };
    std::vector<double> lag;  // producer height minus follower height, sampled
    const auto s0 = Clock::now();
    const double fbusy0 = follower.busy(), pbusy0 = producer.busy();
    const uint64_t fh0 = follower.height();
    std::vector<std::thread> clients;
    if (fed)
      clients.emplace_back(feeder);
    else if (preload)
      clients_done.store(2);
    else
      for (int c = 0; c < 2; ++c) clients.emplace_back(client);
    // However the wait ends, the feeder stops before the nodes do.
    struct JoinFirst {
      std::vector<std::thread>& t;
      std::atomic<bool>& stop;
      ~JoinFirst() {
        stop.store(true);
        for (auto& c : t)
          if (c.joinable()) c.join();
      }
    } join_first{clients, stop_feed};
    auto last_sample = Clock::now();
    const bool ok = wait_for(
        [&] { return clients_done.load() == 2 && applied_n.load() >= accepted.load(); },
        [&] { return applied_n.load() + posted.load(); }, std::chrono::seconds(60), [&] {
          if (Clock::now() - last_sample < std::chrono::milliseconds(100)) return;
          last_sample = Clock::now();
          const uint64_t p = producer.height(), f = follower.height();
          lag.push_back(p > f ? double(p - f) : 0.0);
        });
    for (auto& c : clients) c.join();
    const double wall = since(s0);
    const double fbusy = follower.busy() - fbusy0, pbusy = producer.busy() - pbusy0;
    const uint64_t fblocks = follower.height() - fh0;
    if (feed_refused.load()) {
      follower.stop();
      producer.stop();
      return state.SkipWithError("the mempool refused part of a fed chunk");
    }
    follower.stop();
    producer.stop();
    if (!ok) return state.SkipWithError("transfers stopped reaching the follower");
    state.SetIterationTime(wall);

    // Rates: each stage's count over the span from the first post to its last event.
    const size_t acc = accepted.load();
    double first = 1e18, last_answer = 0, last_mint = 0, last_apply = 0;
    std::vector<double> to_mint, to_apply, applied_at;
    for (size_t i = 0; i < n; ++i) {
      if (!answered.at[i].load()) continue;
      first = std::min(first, submitted.secs(i));
      last_answer = std::max(last_answer, answered.secs(i));
      last_mint = std::max(last_mint, minted.secs(i));
      last_apply = std::max(last_apply, applied.secs(i));
      if (minted.at[i].load()) to_mint.push_back(minted.secs(i) - submitted.secs(i));
      if (applied.at[i].load()) {
        to_apply.push_back(applied.secs(i) - submitted.secs(i));
        applied_at.push_back(applied.secs(i));
      }
    }
    const size_t half = lag.size() / 2;
    auto mean = [](auto b, auto e) { return b == e ? 0.0 : std::accumulate(b, e, 0.0) / double(e - b); };
    put("tx.n/" + tag, double(acc));
    put("tx.depth_tick/" + tag,
        dag ? double(ormek_node::settings::read_braid_config().final_depth) * double(tick.count()) * 1e-6 : 0.0);
    put("tx.cap/" + tag, cap);
    put("tx.ingest/" + tag, double(acc) / (last_answer - first));
    put("tx.mint/" + tag, double(to_mint.size()) / (last_mint - first));
    put("tx.e2e/" + tag, double(to_apply.size()) / (last_apply - first));
    // The sustained rate: the middle 80 % of the applied transfers over the time they took,
    // without the pipeline's fill (first block, final depth) and its tail.
    if (const double t10 = percentile(applied_at, 0.1), t90 = percentile(applied_at, 0.9); t90 > t10)
      put("tx.steady/" + tag, 0.8 * double(applied_at.size()) / (t90 - t10));
    put("tx.mint50/" + tag, percentile(to_mint, 0.5));
    put("tx.mint99/" + tag, percentile(to_mint, 0.99));
    put("tx.p50/" + tag, percentile(to_apply, 0.5));
    put("tx.p99/" + tag, percentile(to_apply, 0.99));
    put("tx.lag1/" + tag, mean(lag.begin(), lag.begin() + long(half)));
    put("tx.lag2/" + tag, mean(lag.begin() + long(half), lag.end()));
    put("tx.lagmax/" + tag, lag.empty() ? 0.0 : *std::max_element(lag.begin(), lag.end()));
    put("tx.dup/" + tag, double(applied_n.load()) - double(to_apply.size()));
    // The loops' busy time over the pass: the follower's per block it took in, and the
    // rate its loop alone would allow at this pass's transfers a block.
    put("tx.fbusy/" + tag, fbusy / wall);
    put("tx.pbusy/" + tag, pbusy / wall);
    put("tx.fblocks/" + tag, double(fblocks));
    put("tx.fbusy_block/" + tag, blocks_with_tx.load() ? fbusy / double(blocks_with_tx.load()) : 0.0);
    put("tx.blocks/" + tag, double(blocks_with_tx.load()));
    put("tx.blocks_all/" + tag, double(blocks_all.load()));
    if (feed_chunks > 0) {
      put("tx.feed_chunks/" + tag, double(feed_chunks));
      put("tx.feed_busy/" + tag, feed_busy / double(feed_chunks));
      put("tx.feed_wait/" + tag, feed_wait / double(feed_chunks));
    }
    put("tx.perblock/" + tag, blocks_with_tx.load() ? double(tx_in_blocks.load()) / double(blocks_with_tx.load()) : 0.0);
    state.counters["e2e_tx/s"] = get("tx.e2e/" + tag);
    state.counters["p50_ms"] = 1e3 * get("tx.p50/" + tag);
    state.counters["p99_ms"] = 1e3 * get("tx.p99/" + tag);
  }
}
BENCHMARK(BM_RuntimeTx)
    ->Args({256, 100'000, 0, 0})  // the node's defaults: 256 pulled per 100 ms tick
    ->Args({2048, 100'000, 0, 0})
    ->Args({2048, 100'000, 1, 0})  // the stages after ingest
    ->Args({8192, 100'000, 1, 0})
    ->Args({2048, 100'000, 0, 1})  // DAG mode: applied once final
    ->Args({8192, 100'000, 1, 1})
    ->Args({8192, 100'000, 2, 0})  // fed while the pass runs: the sustained rate
    ->Args({8192, 100'000, 2, 1})
    ->Args({8192, 50'000, 2, 0})  // a 50 ms tick: 163,840/s offered, above the pipeline's stages
    ->Args({8192, 50'000, 2, 1})
    ->Args({8192, 50'000, 1, 0})  // the same tick without a feed beside it: what the producer's tick itself holds
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The producer's mint stage step by step, on this thread (CPU time), for blocks of P
// transfers on the bench ledger: the block body and header (mint), the chain-log record
// (encode) and the producer's own apply, the three serial steps of a straight-line tick.
void BM_RuntimeMintSteps(benchmark::State& state) {
  const size_t per = size_t(state.range(0));
  constexpr int kBlocks = 3;
  bc::pt::use_producer(0);
  const ormek_pipeline::chain::ProducerGate g = bc::gate();
  std::vector<std::vector<ormek_pipeline::coinbase::Candidate>> blocks;
  for (int k = 0; k < kBlocks; ++k) {
    blocks.push_back(bc::sign_transfers(8'000'000 + uint64_t(k) * per, per, node_threads()));
    for (auto& c : blocks.back()) c.id = c.key;  // as the tick offers them: id computed once
  }
  const ormek_pipeline::chain::ProducerGate fg = follower_gate();
  for (auto _ : state) {
    ChainTip tip, follower;
    if (auto e = ormek_pipeline::block::apply_committed(tip, Block(bc::genesis()))) return state.SkipWithError(e->c_str());
    if (auto e = ormek_pipeline::block::apply_committed(follower, Block(bc::genesis())))
      return state.SkipWithError(e->c_str());
    double mint = 0, mint_wall = 0, encode = 0, encode_own = 0, apply = 0, decode = 0, decode_own = 0, trust = 0,
           door = 0, door_own = 0;
    double unzstd = 0, rd_serial = 0, rd_sliced = 0;
    std::vector<vesk_core::Bytes> records;
    double mp_serial = 0, mp_sliced = 0, zstd = 0, copy = 0, body_bytes = 0, record_bytes = 0;
    for (int k = 0; k < kBlocks; ++k) {
      // The mint hands a large block's event leaves to the pool: its wall time beside this thread's.
      const auto m0 = Clock::now();
      double c0 = bc::thread_cpu();
      auto m = ormek_pipeline::mint::mint_next_block_with_schedule(tip, {}, blocks[size_t(k)], std::nullopt, nullptr,
                                                              std::nullopt, std::nullopt,
                                                              ormek_state::MASTER_WALLET_ROTATIONS, g,
                                                              bc::pt::kNowMs + tip.next_height());
      mint += bc::thread_cpu() - c0;
      mint_wall += since(m0);
      if (!m.ok() || m->settled.size() != per) return state.SkipWithError("mint");
      // The record's MessagePack goes to the pool in slices: wall time beside this thread's CPU.
      const auto e0 = Clock::now();
      c0 = bc::thread_cpu();
      auto rec = ormek_chain_log::chain_log::encode_record(m->block);
      encode_own += bc::thread_cpu() - c0;
      encode += since(e0);
      if (!rec.ok()) return state.SkipWithError("encode");
      record_bytes += double(rec->size());
      // The follower's steps on the record as gossip brings it: decode, the producer
      // check of the header, the door (header check again, continuity, commit, roots).
      // A large body's MessagePack is read in slices on the pool: wall time beside this thread's CPU.
      const auto r0 = Clock::now();
      c0 = bc::thread_cpu();
      auto got = ormek_chain_log::chain_log::decode_record(*rec);
      decode_own += bc::thread_cpu() - c0;
      decode += since(r0);
      if (!got) return state.SkipWithError("decode");
      records.push_back(std::move(*rec));
      c0 = bc::thread_cpu();
      if (!bc::pt::ps::check_producer_on_apply(got->header, ormek_node::producers::pins_of(fg), fg.genesis_hash).ok())
        return state.SkipWithError("trust");
      trust += bc::thread_cpu() - c0;
      // The door hands a large block's leaves to the pool: its wall time, not this thread's.
      const auto d0 = Clock::now();
      c0 = bc::thread_cpu();
      if (auto a = follower.apply_with_schedule(std::move(*got), ormek_state::MASTER_WALLET_ROTATIONS, fg); !a.ok())
        return state.SkipWithError(a.error().to_string().c_str());
      door_own += bc::thread_cpu() - c0;
      door += since(d0);
      c0 = bc::thread_cpu();
      if (!ormek_pipeline::mint::apply_own_block(tip, std::move(m->block), std::move(m->committed),
                                             ormek_state::MASTER_WALLET_ROTATIONS, g)
               .ok())
        return state.SkipWithError("apply");
      apply += bc::thread_cpu() - c0;
    }
    // The encode's parts alone on the same blocks, after the serial steps (so that they
    // leave the mint's heap and caches as the tick leaves them): the serial writer, the
    // sliced one, zstd of the body; and a copy of the block (a DAG tick takes one, for the
    // own ledger; the frontier keeps only the header).
    for (uint64_t h = tip.next_height() - kBlocks; h < tip.next_height(); ++h) {
      const Block* blk = tip.at(h);
      if (!blk) return state.SkipWithError("block left the window");
      double c0 = bc::thread_cpu();
      const auto serial_body = ormek_chain_log::block::to_msgpack_named(*blk);
      mp_serial += bc::thread_cpu() - c0;
      const auto s0 = Clock::now();
      vesk_core::UninitBytes sliced_body;
      ormek_chain_log::block::write_msgpack_named(sliced_body, *blk);
      mp_sliced += since(s0);
      c0 = bc::thread_cpu();
      if (!ormek_record::c::v2_compress(vesk_core::ByteSpan(sliced_body.data(), sliced_body.size())).ok())
        return state.SkipWithError("zstd");
      zstd += bc::thread_cpu() - c0;
      const auto k0 = Clock::now();
      {
        const Block copied = *blk;
        benchmark::DoNotOptimize(copied.events.data());
      }
      copy += since(k0);
      body_bytes += double(serial_body.size());
    }
    // The decode's parts on the same records: zstd with the dictionary, then the body's
    // MessagePack read by the serial reader (this thread's CPU) and in slices (wall time).
    for (const vesk_core::Bytes& rec : records) {
      double c0 = bc::thread_cpu();
      auto body = ormek_record::c::v2_decompress(vesk_core::ByteSpan(rec).subspan(ormek_record::kFrameHeaderSize));
      unzstd += bc::thread_cpu() - c0;
      if (!body.ok()) return state.SkipWithError("unzstd");
      c0 = bc::thread_cpu();
      auto serial = ormek_chain_log::block::from_msgpack(*body);
      rd_serial += bc::thread_cpu() - c0;
      const auto s0 = Clock::now();
      auto sliced = ormek_chain_log::block::from_msgpack_sliced(*body);
      rd_sliced += since(s0);
      if (!serial.ok() || !sliced.ok() || !(*serial == *sliced)) return state.SkipWithError("sliced read differs");
    }
    const double n = double(per) * kBlocks, tag = double(per);
    put("mint.per/" + std::to_string(per), tag);
    put("mint.mint/" + std::to_string(per), n / mint);
    put("mint.mint_wall/" + std::to_string(per), n / mint_wall);
    put("mint.encode/" + std::to_string(per), n / encode);
    put("mint.encode_own/" + std::to_string(per), n / encode_own);
    put("mint.mp_serial/" + std::to_string(per), n / mp_serial);
    put("mint.mp_sliced/" + std::to_string(per), n / mp_sliced);
    put("mint.zstd/" + std::to_string(per), n / zstd);
    put("mint.copy/" + std::to_string(per), n / copy);
    put("mint.body_kib/" + std::to_string(per), body_bytes / kBlocks / 1024.0);
    put("mint.record_kib/" + std::to_string(per), record_bytes / kBlocks / 1024.0);
    put("mint.apply/" + std::to_string(per), n / apply);
    put("mint.all/" + std::to_string(per), n / (mint_wall + encode + apply));
    put("follow.decode/" + std::to_string(per), n / decode);
    put("follow.decode_own/" + std::to_string(per), n / decode_own);
    put("follow.unzstd/" + std::to_string(per), n / unzstd);
    put("follow.rd_serial/" + std::to_string(per), n / rd_serial);
    put("follow.rd_sliced/" + std::to_string(per), n / rd_sliced);
    put("follow.trust/" + std::to_string(per), n / trust);
    put("follow.door/" + std::to_string(per), n / door);
    put("follow.door_own/" + std::to_string(per), n / door_own);
    put("follow.all/" + std::to_string(per), n / (decode + trust + door));
    state.SetIterationTime(mint_wall + encode + apply);
  }
}
BENCHMARK(BM_RuntimeMintSteps)->Arg(2048)->Arg(8192)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The ingest stage alone, on its own server thread and in-process (thread CPU time per
// step): parse, the mempool's signature check, the whole handler; then over loopback the
// connection floor (GET /health) and POST /tx against a running server, two clients.
void BM_RuntimeIngest(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  const size_t n = size_t(env_u64("ORMEK_INGEST_BENCH_COUNT", 20'000));
  bc::pt::use_producer(0);
  const auto cands = bc::sign_transfers(7'000'000, 2 * n, node_threads());
  std::vector<std::string> reqs(2 * n);
  for (size_t i = 0; i < 2 * n; ++i) {
    const std::string body = vesk_codec::to_json_string(cands[i].tx);
    reqs[i] = "POST /tx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  auto per_s = [](size_t k, double secs) { return secs > 0 ? double(k) / secs : 0.0; };
  for (auto _ : state) {
    // In-process steps on this thread, over the first n requests.
    double c0 = bc::thread_cpu();
    for (size_t i = 0; i < n; ++i) {
      const auto r = ormek_relays::ingest::split_request(vesk_core::as_bytes(reqs[i]));
      if (!ormek_tx::tx_json::parse_signed(vesk_core::as_bytes(r.body)).ok()) return state.SkipWithError("parse");
    }
    put("ingest.parse", per_s(n, bc::thread_cpu() - c0));
    // The check of one transfer with the processor count asked of the system on every
    // call, and counted once, in alternating rounds.
    {
      const unsigned procs = std::max(1u, std::thread::hardware_concurrency());
      double asked = 0, once = 0;
      for (size_t round = 0; round < 8; ++round)
        for (const bool each_call : {true, false}) {
          const size_t b = round * n / 8, e = (round + 1) * n / 8;
          c0 = bc::thread_cpu();
          for (size_t i = b; i < e; ++i) {
            std::vector<ormek_tx::SignedTx> one{cands[i].tx};
            if (ormek_tx::Mempool::check(std::move(one), each_call ? 0 : procs).valid.at(0) != true)
              return state.SkipWithError("check");
          }
          (each_call ? asked : once) += bc::thread_cpu() - c0;
        }
      put("ingest.check", per_s(n, asked));
      put("ingest.check_once", per_s(n, once));
    }
    {
      auto pool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
      auto q = std::make_shared<ormek_relays::dandelion_relay::CmdQueue>();
      const ormek_relays::ingest::Deps deps{pool, ormek_relays::dandelion_relay::CmdSender(q, {}), "/nonexistent"};
      c0 = bc::thread_cpu();
      for (size_t i = 0; i < n; ++i) {
        const auto raw = vesk_core::as_bytes(reqs[i]);
        if (!ormek_relays::ingest::request_complete(raw)) return state.SkipWithError("incomplete");
        const auto answer = ormek_relays::ingest::respond(ormek_relays::ingest::split_request(raw), deps);
        if (std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()).find("\"accepted\":1") ==
            std::string_view::npos)
          return state.SkipWithError("not accepted");
        if ((i & 1023) == 1023) (void)q->take_all();
      }
      put("ingest.handler", per_s(n, bc::thread_cpu() - c0));
    }
    // A running server: the connection floor, then the posts of the other n requests.
    auto pool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
    auto q = std::make_shared<ormek_relays::dandelion_relay::CmdQueue>();
    const uint16_t port = free_port();
    ormek_relays::ingest::spawn(pool, ormek_relays::dandelion_relay::CmdSender(q, {}), "127.0.0.1", port);
    if (!wait_for([&] { return ingest_up(port); }, [] { return 0; }, std::chrono::seconds(10)))
      return state.SkipWithError("no ingest server");
    auto two_clients = [&](const std::function<bool(size_t)>& one, size_t count) {
      std::atomic<size_t> next{0}, good{0};
      auto client = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;)
          if (one(i)) good.fetch_add(1);
      };
      const auto t0 = Clock::now();
      std::thread a(client), b(client);
      a.join();
      b.join();
      return std::pair{good.load(), since(t0)};
    };
    const auto [healthy, th] = two_clients([&](size_t) { return ingest_up(port); }, n);
    if (healthy != n) return state.SkipWithError("health");
    put("ingest.health", per_s(n, th));
    const auto [acc, tp] = two_clients(
        [&](size_t i) {
          return http_exchange(port, reqs[n + i]).find("\"accepted\":1") != std::string::npos;
        },
        n);
    if (acc != n) return state.SkipWithError("posts refused");
    put("ingest.server", per_s(n, tp));
    // Not the node's server: the same reading rule and handler behind kWide threads on one
    // listener, with kWide clients, to size what serving connections side by side would give.
    {
      constexpr int kWide = 8;
      auto wpool = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
      auto wq = std::make_shared<ormek_relays::dandelion_relay::CmdQueue>();
      const ormek_relays::ingest::Deps wdeps{wpool, ormek_relays::dandelion_relay::CmdSender(wq, {}), "/nonexistent"};
      const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 256) != 0)
        return state.SkipWithError("wide listener");
      socklen_t len = sizeof a;
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
      const uint16_t wport = ntohs(a.sin_port);
      std::atomic<bool> quit{false};
      std::vector<std::thread> servers;
      for (int w = 0; w < kWide; ++w)
        servers.emplace_back([&] {
          std::vector<uint8_t> chunk(8192);
          while (!quit.load()) {
            const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            vesk_core::Bytes req;
            for (ssize_t r; (r = ::recv(c, chunk.data(), chunk.size(), 0)) > 0;) {
              req.insert(req.end(), chunk.begin(), chunk.begin() + r);
              if (ormek_relays::ingest::request_complete(req)) break;
            }
            const auto out = ormek_relays::ingest::respond(ormek_relays::ingest::split_request(req), wdeps);
            for (size_t off = 0; off < out.size();) {
              const ssize_t w2 = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
              if (w2 <= 0) break;
              off += size_t(w2);
            }
            ::close(c);
          }
        });
      std::atomic<size_t> next{0}, good{0};
      auto client = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;)
          if (http_exchange(wport, reqs[n + i]).find("\"accepted\":1") != std::string::npos) good.fetch_add(1);
      };
      const auto t0 = Clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < kWide; ++c) clients.emplace_back(client);
      for (auto& c : clients) c.join();
      const double tw = since(t0);
      quit.store(true);
      for (int w = 0; w < kWide; ++w) (void)http_exchange(wport, "GET /health HTTP/1.1\r\n\r\n");
      for (auto& t : servers) t.join();
      ::close(lfd);
      if (good.load() != n) return state.SkipWithError("wide posts refused");
      put("ingest.wide", per_s(n, tw));
      put("ingest.wide_n", kWide);
    }
    state.SetIterationTime(tp);
    // The server thread runs until the process ends; its port stays bound.
  }
  state.counters["handler/s"] = get("ingest.handler");
  state.counters["server_tx/s"] = get("ingest.server");
}
BENCHMARK(BM_RuntimeIngest)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

struct Ratios {
  ~Ratios() {
    const double cores = double(std::max(1u, std::thread::hardware_concurrency()));
    for (const std::string k : {"sync.", "sync_dag.", "sync_dag_worst."}) {
      if (get(k + "follow") <= 0) continue;
      const char* mode = k == "sync." ? "" : k == "sync_dag." ? ", DAG mode" : ", DAG mode, worst case";
      std::printf("\n== runtime sync%s (%.0f blocks of %zu transfers, loopback)\n", mode, get(k + "n"), bc::kPerBlock);
      if (get(k + "drawn") > 0)
        std::printf("the follower started %.2f s into the serving node's %lld s heartbeat period (seed %llu)\n",
                    get(k + "phase"), static_cast<long long>(arms::kAnnounceEvery.count()),
                    static_cast<unsigned long long>(sync_seed()));
      else
        std::printf("the follower started right after the serving node's heartbeat went out (the next one a whole period away)\n");
      std::printf("boot replay %.0f blocks/s; fresh follower %.0f blocks/s from its start, first block after %.2f s, "
                  "%.0f blocks/s from its first block, %.0f blocks/s from 10%% to 90%% (the producer minted %.0f "
                  "meanwhile; %.0f window slots ended still busy)\n",
                  get(k + "replay"), get(k + "follow"), get(k + "first"), get(k + "from_first"), get(k + "steady"),
                  get(k + "minted"), get(k + "stalls"));
      std::printf("follower sync vs boot replay: %.2fx from its start (goal >= 0.5), %.2fx from its first block\n",
                  get(k + "follow") / get(k + "replay"), get(k + "from_first") / get(k + "replay"));
    }
    const double verify = get("limit.verify1") * cores, commit = get("limit.commit1");
    bool any_tx = false;
    {
      std::lock_guard lk(g_mu);
      for (const auto& kv : g_v)
        any_tx |= kv.first.rfind("tx.n/", 0) == 0 || kv.first == "ingest.server" || kv.first.rfind("mint.all/", 0) == 0;
    }
    if (verify <= 0 && !any_tx) return;
    const double least = std::min(verify, commit);
    // The same limit with the cores this host gave at once in place of the cores counted.
    const double capacity = get("limit.capacity");
    const double least_cap = capacity > 0 ? std::min(get("limit.verify1") * capacity, commit) : least;
    std::printf("\n== runtime tx/s (%.0f cores: libsodium verify %.0f/s x cores = %.0f/s; commit_signed_tx %.0f/s on "
                "one core; the lesser %.0f/s)\n",
                cores, get("limit.verify1"), verify, commit, least);
    if (capacity > 0)
      std::printf("all cores at once gave %.1f cores' worth of one core's register-only work; with that in place of "
                  "the cores: the lesser %.0f/s\n",
                  capacity, least_cap);
    for (const char* per : {"2048", "8192"}) {
      const std::string k = per;
      if (get("mint.all/" + k) <= 0) continue;
      std::printf("mint stage, blocks of %s on one core (the mint's event leaves and the record's MessagePack "
                  "slices on the pool): mint %.0f/s (wall time; by this thread's CPU %.0f/s), encode %.0f/s (wall "
                  "time; by this thread's CPU %.0f/s), own apply %.0f/s; the three %.0f/s = %.2fx "
                  "commit_signed_tx\n",
                  per, get("mint.mint_wall/" + k), get("mint.mint/" + k), get("mint.encode/" + k),
                  get("mint.encode_own/" + k), get("mint.apply/" + k), get("mint.all/" + k),
                  commit > 0 ? get("mint.all/" + k) / commit : 0.0);
      std::printf("  the encode's parts: MessagePack on one thread %.0f/s, in slices on the pool %.0f/s (wall "
                  "time), zstd of the body %.0f/s; body %.0f KiB, record %.0f KiB a block; a copy of the block "
                  "%.0f/s\n",
                  get("mint.mp_serial/" + k), get("mint.mp_sliced/" + k), get("mint.zstd/" + k),
                  get("mint.body_kib/" + k), get("mint.record_kib/" + k), get("mint.copy/" + k));
      std::printf("  the decode's parts: zstd %.0f/s, MessagePack on one thread %.0f/s, in slices on the pool %.0f/s "
                  "(wall time)\n",
                  get("follow.unzstd/" + k), get("follow.rd_serial/" + k), get("follow.rd_sliced/" + k));
      std::printf("  the follower's intake of those blocks on one core: decode %.0f/s (wall time; by this thread's "
                  "CPU %.0f/s), producer check %.0f/s, door (checks, commit, roots; wall time) %.0f/s (by this "
                  "thread's CPU %.0f/s); the three %.0f/s = %.2fx commit_signed_tx\n",
                  get("follow.decode/" + k), get("follow.decode_own/" + k), get("follow.trust/" + k),
                  get("follow.door/" + k), get("follow.door_own/" + k), get("follow.all/" + k),
                  commit > 0 ? get("follow.all/" + k) / commit : 0.0);
    }
    if (get("ingest.server") > 0) {
      std::printf("ingest alone (one thread): split+parse %.0f/s, the mempool's check of one transfer %.0f/s "
                  "(%.0f/s with the processor count asked each call: %.2fx), the whole handler %.0f/s; over "
                  "loopback, two clients: GET /health %.0f/s, POST /tx %.0f/s = %.2fx the lesser\n",
                  get("ingest.parse"), get("ingest.check_once"), get("ingest.check"),
                  get("ingest.check") > 0 ? get("ingest.check_once") / get("ingest.check") : 0.0, get("ingest.handler"),
                  get("ingest.health"), get("ingest.server"), least > 0 ? get("ingest.server") / least : 0.0);
      std::printf("  the same handler on %.0f threads at one listener (not the node's server), %.0f clients: POST /tx "
                  "%.0f/s = %.2fx the lesser\n",
                  get("ingest.wide_n"), get("ingest.wide_n"), get("ingest.wide"),
                  least > 0 ? get("ingest.wide") / least : 0.0);
    }
    std::lock_guard lk(g_mu);
    for (const auto& [k, v] : g_v) {
      if (k.rfind("tx.n/", 0) != 0) continue;
      const std::string tag = k.substr(5);
      auto g = [&](const std::string& p) {
        auto it = g_v.find(p + tag);
        return it == g_v.end() ? 0.0 : it->second;
      };
      if (tag.find(" fed") != std::string::npos)
        std::printf("pull %s µs tick: %.0f transfers fed to the mempool in chunks while the pass runs (checked on "
                    "all cores as they enter); ingest %.0f/s, minted %.0f/s, applied on the follower %.0f/s end to "
                    "end = %.2fx the lesser (goal >= 0.5; %.2fx at capacity)\n",
                    tag.c_str(), v, g("tx.ingest/"), g("tx.mint/"), g("tx.e2e/"), least > 0 ? g("tx.e2e/") / least : 0.0,
                    least_cap > 0 ? g("tx.e2e/") / least_cap : 0.0);
      else if (g("tx.preload/") > 0)
        std::printf("pull %s µs tick: %.0f transfers put in the mempool at once (%.0f/s, checked on all cores); from "
                    "then: minted %.0f/s, applied on the follower %.0f/s = %.2fx the lesser (%.2fx at capacity)\n",
                    tag.c_str(), v, g("tx.preload/"), g("tx.mint/"), g("tx.e2e/"),
                    least > 0 ? g("tx.e2e/") / least : 0.0, least_cap > 0 ? g("tx.e2e/") / least_cap : 0.0);
      else
        std::printf("pull %s µs tick: %.0f transfers; ingest %.0f/s, minted %.0f/s, applied on the follower %.0f/s "
                    "end to end = %.2fx the lesser (goal >= 0.5; %.2fx at capacity)\n",
                    tag.c_str(), v, g("tx.ingest/"), g("tx.mint/"), g("tx.e2e/"), least > 0 ? g("tx.e2e/") / least : 0.0,
                    least_cap > 0 ? g("tx.e2e/") / least_cap : 0.0);
      std::printf("  end to end vs this pull and tick's ceiling (%.0f/s): %.2fx\n", g("tx.cap/"),
                  g("tx.cap/") > 0 ? g("tx.e2e/") / g("tx.cap/") : 0.0);
      // A short pass's middle is its back-to-back tail; only a fed pass has a sustained part.
      if (tag.find(" fed") != std::string::npos)
        std::printf("  sustained (the middle 80%% of transfers applied on the follower): %.0f/s = %.2fx the lesser "
                    "(%.2fx at capacity)\n",
                    g("tx.steady/"), least > 0 ? g("tx.steady/") / least : 0.0,
                    least_cap > 0 ? g("tx.steady/") / least_cap : 0.0);
      std::printf("  latency post -> minted p50 %.0f ms p99 %.0f ms; post -> applied on the follower p50 %.0f ms "
                  "p99 %.0f ms; follower lag %.1f then %.1f blocks (max %.0f); %.0f counted twice\n",
                  1e3 * g("tx.mint50/"), 1e3 * g("tx.mint99/"), 1e3 * g("tx.p50/"), 1e3 * g("tx.p99/"),
                  g("tx.lag1/"), g("tx.lag2/"), g("tx.lagmax/"), g("tx.dup/"));
      std::printf("  %.0f blocks held transfers, %.1f on average (%.0f blocks in all since the nodes started)\n",
                  g("tx.blocks/"), g("tx.perblock/"), g("tx.blocks_all/"));
      // A feeder that never waits for room keeps the mempool short of a pull: the mint
      // then takes what the checks let through, and a tick finds it empty now and then.
      if (g("tx.feed_chunks/") > 0)
        std::printf("  feed: %.0f chunks, each checked and admitted in %.1f ms (%.0f/s), %.1f ms each waiting for "
                    "the mempool's room: %s sets the pace\n",
                    g("tx.feed_chunks/"), 1e3 * g("tx.feed_busy/"), v / g("tx.feed_chunks/") / g("tx.feed_busy/"),
                    1e3 * g("tx.feed_wait/"),
                    g("tx.feed_wait/") < 0.1 * g("tx.feed_busy/") ? "the feed's check, not the tick," : "the tick");
      if (g("tx.fbusy_block/") > 0)
        std::printf("  loops busy over the pass (wall time in turns): producer %.0f%%, follower %.0f%% (%.0f blocks taken "
                    "in), %.1f ms a block that held transfers with the empty ones' turns charged to them = %.0f/s if "
                    "the follower's loop were busy all the time\n",
                    1e2 * g("tx.pbusy/"), 1e2 * g("tx.fbusy/"), g("tx.fblocks/"), 1e3 * g("tx.fbusy_block/"),
                    g("tx.perblock/") / g("tx.fbusy_block/"));
      if (g("tx.depth_tick/") > 0)
        std::printf("  DAG mode: blocks count once final on each node; final depth x tick %.0f ms\n",
                    1e3 * g("tx.depth_tick/"));
    }
  }
} g_ratios;

}  // namespace
