// The sync driver: the body of a session's worker thread. It starts the swarm, takes the
// store (at once, or when the background opener delivers it), restores the durable
// ranges, and then runs passes until it is stopped: stop check, heartbeat, gossip drain,
// chunk answers, crawl, live tip, chunk requests (paced), bookkeeping, verification, and
// a short sleep. Request tasks report only through the driver's queues, drained once a
// pass; nothing else touches the driver's state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ormek_block_store/row.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_sync/sync_store.hpp"
#include "ormek_top_sync/block_sync/answers.hpp"
#include "ormek_top_sync/block_sync/commit.hpp"
#include "ormek_top_sync/block_sync/driver_config.hpp"
#include "ormek_top_sync/block_sync/gap_fill.hpp"
#include "ormek_top_sync/block_sync/requests.hpp"
#include "ormek_top_sync/block_sync/snapshot_step.hpp"
#include "ormek_top_sync/block_sync/spine.hpp"
#include "ormek_top_sync/block_sync/swarm.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "ormek_top_sync/block_sync/verify_pass.hpp"
#include "ormek_top_sync/block_sync/watchdog.hpp"

namespace ormek_top_sync::block_sync {

// What the background store opener delivers.
struct OpenedStore {
  ormek_block_store::BlockStore store;
  std::string notice;  // the open sequence's notice; empty when none
  std::string path;    // the store opened (a fallback has its own skeleton); empty: the configured one
  std::shared_ptr<void> lock;  // the store's lock, held while the driver runs
};
// A store the caller opened, or the opener's one-shot result (a broken promise: no store).
using StoreSource = std::variant<ormek_block_store::BlockStore, std::future<OpenedStore>>;

// The newest stored blocks for the interface's block stream.
using NewBlocks = verify::NewBlocks;

// A queue a request task fills from any thread and the driver drains once a pass.
template <class T>
class ReplyQueue {
 public:
  void push(T v) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(v));
  }
  std::vector<T> drain() {
    std::lock_guard lock(mu_);
    std::vector<T> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<T> q_;
};

using ChunkAnswer = answers::ChunkAnswer;

// The session's shared flags.
struct SessionFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> recent_only{false};
  std::atomic<bool> full_resync_request{false};
  std::atomic<bool> full_archive_request{false};
};

// Everything a pass works on; the answer side and the gossip drain take it too.
struct DriverContext {
  DriverConfig config;
  RequestBook book;
  ormek_block_store::BlockStore* store = nullptr;
  std::shared_ptr<ormek_sync::SyncStore> sync_store;
  std::shared_ptr<SharedSyncState> shared;
  std::shared_ptr<SessionFlags> flags;
  std::shared_ptr<NewBlocks> new_blocks;
  SyncSwarm* swarm = nullptr;
  std::optional<commit::CommitBuffer> commit;
  commit::BulkMode bulk;  // with `commit`, the commit job's while one runs
  VerifyLane lane;
  // The answer side's counters, rests and frontier figures (its request-side fields are
  // copied from and back to `book` around each answer step).
  answers::AnswerBook answer_book;
  uint64_t synced_at_advance = 0;
  std::optional<SyncInstant> unservable_checked;
  SyncInstant bytes_grew{};
  uint64_t bytes_seen = 0;
  bool snapshot_attempted = false;  // the snapshot pull's gate obtained a trusted anchor
  // The download's log lines: when the first chunk request went out, and the synced height
  // the last "stored to" line gave.
  std::optional<SyncInstant> first_page_asked;
  uint64_t synced_reported = 0;
  LogFn log;
  // Queues the request tasks fill.
  std::shared_ptr<ReplyQueue<ChunkAnswer>> chunk_replies = std::make_shared<ReplyQueue<ChunkAnswer>>();
  std::shared_ptr<ReplyQueue<std::vector<uint8_t>>> crawl_replies =
      std::make_shared<ReplyQueue<std::vector<uint8_t>>>();
  std::shared_ptr<ReplyQueue<uint64_t>> live_tips = std::make_shared<ReplyQueue<uint64_t>>();
  std::shared_ptr<ReplyQueue<ProbeAnswer>> probe_replies = std::make_shared<ReplyQueue<ProbeAnswer>>();
  ProbeState probe;
  // The last plan's chunk requests not yet due. They go out at their due times while the
  // loop goes on (decoding, committing, verifying); the next plan is made once all are out.
  std::deque<PlannedRequest> paced;
  // When each peer was last sent a page request (chunk or crawl), for the peer's spacing.
  std::unordered_map<std::string, SyncInstant> peer_asked;
  // The skeleton beside the store, and the run's anchor and snapshot pull.
  std::optional<SkeletonFile> skeleton;
  SnapshotState snapshot;
  // PASS-2 and the verification catch-up, the watchdog, the spine window.
  GapFillLane gap_fill;
  WatchdogLane watchdog;
  SpineWindow spine;
};

// Notes that `peer` was sent a page request at `now` (chunk, crawl, PASS-2 or catch-up), so
// its next chunk request waits for its spacing; the book holds at most as many peers as the
// request book, making room from those whose spacing has passed.
void note_page_asked(DriverContext& ctx, const std::string& peer, SyncInstant now);

struct DriverSeams {
  std::function<std::unique_ptr<SyncSwarm>(std::string& error)> make_swarm;
  std::function<std::optional<uint64_t>()> live_tip;  // one reading of the live-tip task
  std::function<std::optional<uint64_t>()> read_tip_cache;
  // The session's producer gate for the opened store; none: the log says why, and every
  // header stays refused. Production: the node's pins from the environment and genesis.
  std::function<std::optional<ormek_pipeline::chain::ProducerGate>(const ormek_block_store::BlockStore&,
                                                                    const LogFn& log)>
      producer_gate;
  LogFn log;
  // The chunk answers' decode on the run's decode lane; empty: `answers::decode_batch`.
  std::function<std::optional<answers::DecodedAnswers>(const std::vector<answers::ChunkAnswer>&,
                                                       const ormek_pipeline::chain::ProducerGate&, const LogFn&)>
      decode;
  static DriverSeams production();
};

struct DriverInputs {
  StoreSource source;
  std::shared_ptr<SharedSyncState> shared;
  std::shared_ptr<SessionFlags> flags;
  std::shared_ptr<NewBlocks> new_blocks;
  DriverSeams seams;
};

// The worker thread's body: a runtime of `workers` threads (ORMEK_SYNC_WORKER_THREADS)
// running the driver to its end.
void run_sync_worker(DriverInputs inputs, uint64_t workers);

}  // namespace ormek_top_sync::block_sync
