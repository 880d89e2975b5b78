#include "ormek_api/sync_queue.hpp"

#include "ormek_api/envelope.hpp"

namespace ormek_api::sync_queue {

SyncQueue::SyncQueue(Clock clock) : clock_(std::move(clock)) {}

uint64_t SyncQueue::now_ms() const { return unix_ms(clock_()); }

void SyncQueue::started(uint64_t from, uint64_t to, std::string_view peer, uint64_t chunk) {
  uint64_t now = now_ms();
  std::lock_guard lock(mu_);
  chunk_ = chunk;
  shapes::InFlightRange& r = in_flight_[{from, to}];
  r.from = from;
  r.to = to;
  r.peer.assign(peer);
  r.since_ms = now;
  r.busy = 0;
}

void SyncQueue::busy(uint64_t from, uint64_t to) {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find({from, to});
  // A busy count that would wrap stays at its ceiling.
  if (it != in_flight_.end() && it->second.busy != UINT32_MAX) ++it->second.busy;
}

void SyncQueue::finished(uint64_t from, uint64_t to, uint64_t blocks) {
  uint64_t now = now_ms();
  std::lock_guard lock(mu_);
  auto it = in_flight_.find({from, to});
  if (it == in_flight_.end()) return;
  shapes::InFlightRange r = std::move(it->second);
  in_flight_.erase(it);
  if (blocks > 0) received_blocks_ += blocks;
  else ++failed_ranges_;
  shapes::DoneRange d;
  d.from = r.from;
  d.to = r.to;
  d.peer = std::move(r.peer);
  d.ms = now >= r.since_ms ? now - r.since_ms : 0;  // the clock may have gone back
  d.blocks = blocks;
  d.ok = blocks > 0;
  d.at_ms = now;
  done_.push_front(std::move(d));
  while (done_.size() > DONE_CAP) done_.pop_back();
}

Snapshot SyncQueue::snapshot() const {
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    s.in_flight.reserve(in_flight_.size());
    for (const auto& [key, r] : in_flight_) s.in_flight.push_back(r);
    s.done.assign(done_.begin(), done_.end());
    s.chunk = chunk_;
    s.received_blocks = received_blocks_;
    s.failed_ranges = failed_ranges_;
  }
  s.now_ms = now_ms();
  return s;
}

SyncQueue& global() {
  static SyncQueue queue;
  return queue;
}

void started(uint64_t from, uint64_t to, std::string_view peer, uint64_t chunk) { global().started(from, to, peer, chunk); }
void busy(uint64_t from, uint64_t to) { global().busy(from, to); }
void finished(uint64_t from, uint64_t to, uint64_t blocks) { global().finished(from, to, blocks); }
Snapshot snapshot() { return global().snapshot(); }

std::string snapshot_json(const Snapshot& s) { return shapes::to_json_text(s); }

vesk_http::Response sync_queue_handler(const vesk_http::Request&, const SyncQueue* queue) {
  // The copy is taken under the lock; it is encoded after the lock is released.
  Snapshot s = queue ? queue->snapshot() : snapshot();
  return answer_bare(snapshot_json(s));
}

}  // namespace ormek_api::sync_queue
