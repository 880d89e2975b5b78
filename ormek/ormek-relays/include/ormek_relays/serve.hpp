// The backfill request handler of "/ormek/backfill/1": session gate, blocks by hash,
// range answers from chain.log and the tip's window, the finalized and hot answer caches,
// the expensive-request throttle, and the jobs that build large answers off the loop.
//
// Threads: a BackfillServer belongs to the node's main loop; handle(), on_block_applied()
// and drain() are called there only. Jobs run on the server's own bounded pool, read
// chain.log through their own handles, answer through `respond` themselves (it must be
// callable from any thread) and hand their answers back for caching on a bounded queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_relays/serve_read.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_relays::serve_read {

using ormek_pipeline::block::ChainTip;
using ormek_header::aux::EphemeralSessionHandshakeV0;

struct ServeDeps {
  std::filesystem::path dir;                                  // the node's data directory
  const ormek_chain_log::chain_log::ChainLog* log = nullptr;                   // inline reads of decoded ranges
  // Answers travel shared: a cached answer is sent without copying it.
  std::function<void(uint64_t request_id, vesk_core::SharedBytes answer)> respond;
  std::function<std::optional<Block>(const Hash32&)> body_lookup;  // DAG body store
  // Session handshake check (network id, now in Unix ms, allowed roles); an error text fails.
  std::function<std::optional<std::string>(const EphemeralSessionHandshakeV0&, std::string_view, uint64_t,
                                           std::span<const uint8_t>)>
      verify_handshake;
  std::function<uint64_t()> now_ms;  // wall clock, Unix ms
  std::string network_id = "ormek-g3";
  size_t pool_threads = 4;
  // Cache budgets; the node sizes them from its memory ceiling and prints them.
  uint64_t finalized_cache_bytes = 64ull << 20;
  uint64_t hot_cache_bytes = 16ull << 20;
  // Pause point for tests: called by every job before it reads (null in production).
  std::function<void()> job_pause;
  // Called on the loop task just before each hot-cache statistics line: the producer's
  // mint-tick self-profile prints there (null: nothing).
  std::function<void()> before_hot_line;
};

struct ServeCounters {
  uint64_t authed = 0, anon = 0, refused = 0;
  uint64_t fin_hits = 0, fin_misses = 0, hot_hits = 0, hot_misses = 0, throttled = 0;
};

class BackfillServer {
 public:
  explicit BackfillServer(ServeDeps deps);  // reads the start-time settings
  ~BackfillServer();
  BackfillServer(const BackfillServer&) = delete;
  BackfillServer& operator=(const BackfillServer&) = delete;

  // Handles one request. False when the bytes are not a BackfillReq (the caller hands them
  // to the other handlers of the protocol); true when answered, refused or handed to a job.
  bool handle(const std::string& peer, uint64_t request_id, ByteSpan bytes, const ChainTip& tip);
  // Keeps the archive root of 'F' answers current as blocks are applied.
  void on_block_applied(const Block& b);
  // on_block_applied for the window's blocks from height `next` up to the tip, in order;
  // `next` then follows the tip (it stays on the largest height, which has none after it).
  void on_window_applied(const ChainTip& tip, uint64_t& next);
  // Takes finished job answers into the caches (handle() also does this first).
  void drain();
  // Blocks until every started job has finished (tests, shutdown).
  void wait_idle();

  const ServeCounters& counters() const noexcept { return c_; }
  uint64_t finalized_cap() const noexcept { return fin_cap_; }
  uint64_t hot_cap() const noexcept { return hot_cap_; }
  // Hot-cache answers held, and keys queued for their eviction (one per answer).
  size_t hot_cached() const noexcept { return hot_.map.size(); }
  size_t hot_queued() const noexcept { return hot_.queue.size(); }
  // Peers whose session handshake is remembered (at most kMaxAuthedPeers).
  size_t authed_peers() const noexcept { return authed_.size(); }
  static constexpr size_t kMaxAuthedPeers = 4096;

  using Key = std::tuple<uint64_t, uint64_t, bool, uint32_t, uint64_t>;  // from, end, headers, flags, clamped max_bytes

 private:
  struct Cache {
    std::map<Key, std::pair<vesk_core::SharedBytes, uint64_t>> map;  // reply, insertion ms
    std::deque<Key> queue;
    uint64_t total = 0, cap = 0;
    void insert(const Key& k, vesk_core::SharedBytes v, uint64_t now);
  };
  struct JobResult {
    Key key;
    bool finalized, hot;
    vesk_core::SharedBytes answer;
  };

  void send(uint64_t id, Bytes answer) { deps_.respond(id, vesk_core::SharedBytes(std::move(answer))); }
  void send(uint64_t id, vesk_core::SharedBytes answer) { deps_.respond(id, std::move(answer)); }
  bool gate(const std::string& peer, const BackfillReq& q);
  void remember_session(const std::string& peer, uint64_t expires_at_ms, uint64_t now);
  void serve_by_hash(const std::string& peer, uint64_t id, const BackfillReq& q);
  vesk_core::SharedBytes build_inline(const std::string& peer, const BackfillReq& q, uint64_t end, const ChainTip& tip);
  std::optional<Bytes> trailer(const ChainTip& tip);
  void spawn(std::function<void()> job);
  void offer(JobResult r);

  ServeDeps deps_;
  ServeCounters c_;
  bool require_ = false;
  uint64_t fin_cap_ = 0, hot_cap_ = 0, hot_ttl_ = 750, full_inflight_ = 3, full_per_peer_ = 1;
  Cache fin_, hot_;
  std::map<std::string, uint64_t> authed_;
  std::map<std::string, uint64_t> last_expensive_;
  uint64_t last_expensive_any_ = 0;
  bool any_expensive_ = false;
  uint64_t last_fin_line_ = 0, last_hot_line_ = 0;

  // 'F' archive root, extended per applied block once built.
  // root_last_ is the last height hashed in: none while the root covers no block (the
  // root of an empty chain).
  std::optional<vesk_blake3::Hasher> root_;
  std::optional<uint64_t> root_last_;
  bool root_job_running_ = false;
  struct RootBuild {
    vesk_core::Mutex mu;
    std::optional<std::pair<vesk_blake3::Hasher, std::optional<uint64_t>>> done GUARDED_BY(mu);
  };
  std::shared_ptr<RootBuild> root_build_ = std::make_shared<RootBuild>();

  // Shared with the jobs.
  struct Shared {
    vesk_core::Mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    std::deque<JobResult> results GUARDED_BY(mu);
    std::map<std::string, uint64_t> full_per_peer GUARDED_BY(mu), header_per_peer GUARDED_BY(mu);
    uint64_t full_running GUARDED_BY(mu) = 0, header_running GUARDED_BY(mu) = 0, running GUARDED_BY(mu) = 0;
    bool stop GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
  std::vector<std::thread> pool_;
};

}  // namespace ormek_relays::serve_read
