// The sync queue: a small process-wide record of the node's history download (which
// ranges are being fetched from which peer, how the last ones ended, running totals),
// shown by GET "/v1/sync/queue". The node's range tasks report into it; nothing reads it
// back to make decisions.
//
// Threading: one mutex per queue, held only for one short update or copy; the range
// tasks and the HTTP handlers call in from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_api/shapes/chain.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api::sync_queue {

using Snapshot = shapes::SyncQueueSnapshot;
// The wall clock the queue stamps with (tests hand in their own).
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Finished ranges kept; the totals keep counting past it.
inline constexpr size_t DONE_CAP = 256;

class SyncQueue {
 public:
  explicit SyncQueue(Clock clock = &std::chrono::system_clock::now);
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  // A range request went to `peer`. The same (from, to) again replaces the peer and the
  // start time and clears its busy count. `chunk` becomes the reported chunk size.
  void started(uint64_t from, uint64_t to, std::string_view peer, uint64_t chunk);
  // The peer answered busy for the range; unknown ranges are ignored.
  void busy(uint64_t from, uint64_t to);
  // The range ended with `blocks` received (0: it failed). A range not in flight (never
  // started, or already finished) changes nothing.
  void finished(uint64_t from, uint64_t to, uint64_t blocks);
  // In-flight ranges by (from, to), done ranges newest first, the totals, the clock now.
  Snapshot snapshot() const;

 private:
  uint64_t now_ms() const;

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, shapes::InFlightRange> in_flight_;
  std::deque<shapes::DoneRange> done_;  // newest at the front
  uint64_t chunk_ = 0, received_blocks_ = 0, failed_ranges_ = 0;
};

// The process-wide queue (wall clock), created on first use.
SyncQueue& global();
void started(uint64_t from, uint64_t to, std::string_view peer, uint64_t chunk);
void busy(uint64_t from, uint64_t to);
void finished(uint64_t from, uint64_t to, uint64_t blocks);
Snapshot snapshot();

// The bare JSON object of a snapshot: "in_flight", "done", "chunk", "received_blocks",
// "failed_ranges", "now_ms".
std::string snapshot_json(const Snapshot& s);

// GET /v1/sync/queue over `queue` (the process-wide one when null): 200, bare object.
vesk_http::Response sync_queue_handler(const vesk_http::Request& req, const SyncQueue* queue = nullptr);

}  // namespace ormek_api::sync_queue
