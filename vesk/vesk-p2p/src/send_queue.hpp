// What waits to be written to one peer, in two classes: priority (request-response
// streams and their answers, block gossip, control frames) and bulk (vote gossip, which
// may wait). A bulk item never delays a priority one by more than one piece, and each
// class keeps its own order and its own byte count (the budget counts them apart).
//
// SendQueue holds a connection's plaintext Yamux frames before the writer seals them;
// GossipQueue holds the shared gossip frames before the peer's gossip stream takes them.
// Pure containers, owned by the network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "vesk_core/bytes.hpp"

namespace vesk_p2p {

class SendQueue {
 public:
  using Bytes = vesk_core::Bytes;
  using ByteSpan = vesk_core::ByteSpan;

  // Appends one whole frame (its header and payload) to its class.
  void push(bool bulk, ByteSpan header, ByteSpan payload = {}) {
    if (!bulk) {
      vesk_core::append(priority_, header);
      vesk_core::append(priority_, payload);
      return;
    }
    vesk_core::append(bulk_, header);
    vesk_core::append(bulk_, payload);
    bulk_ends_.push_back(bulk_.size());
  }
  size_t priority_bytes() const { return priority_.size(); }
  size_t bulk_bytes() const { return bulk_.size() - bulk_off_; }
  bool empty() const { return priority_.empty() && bulk_bytes() == 0; }

  // The priority bytes, taken whole (for sealing ahead of a large priority payload).
  template <class Sink>
  void take_priority(Sink&& sink) {
    if (priority_.empty()) return;
    sink(ByteSpan(priority_));
    priority_.clear();
  }
  // What the writer sends next: every priority byte, then whole bulk frames up to
  // `piece` bytes (at least one frame). `sink` is called with each part in wire order.
  template <class Sink>
  void take(size_t piece, Sink&& sink) {
    take_priority(sink);
    if (bulk_ends_.empty()) return;
    size_t end = bulk_ends_.front();
    bulk_ends_.pop_front();
    while (!bulk_ends_.empty() && bulk_ends_.front() - bulk_off_ <= piece) {
      end = bulk_ends_.front();
      bulk_ends_.pop_front();
    }
    sink(ByteSpan(bulk_).subspan(bulk_off_, end - bulk_off_));
    bulk_off_ = end;
    if (bulk_off_ == bulk_.size()) {
      bulk_.clear();
      bulk_off_ = 0;
    } else if (bulk_off_ >= bulk_.size() / 2) {
      // What was taken goes once it is half the buffer: each byte moves about once.
      bulk_.erase(bulk_.begin(), bulk_.begin() + std::ptrdiff_t(bulk_off_));
      for (auto& e : bulk_ends_) e -= bulk_off_;
      bulk_off_ = 0;
    }
  }

 private:
  Bytes priority_;
  Bytes bulk_;
  size_t bulk_off_ = 0;          // taken bytes at the front of bulk_
  std::deque<size_t> bulk_ends_;  // where each bulk frame ends in bulk_
};

// Shared gossip frames for one peer: priority frames leave first.
class GossipQueue {
 public:
  using Frame = std::shared_ptr<const vesk_core::Bytes>;
  void push(Frame f, bool bulk) {
    (bulk ? bulk_bytes_ : priority_bytes_) += f->size();
    (bulk ? bulk_ : priority_).push_back(std::move(f));
  }
  bool empty() const { return priority_.empty() && bulk_.empty(); }
  // The next frame and whether it is bulk; the queue must not be empty.
  std::pair<Frame, bool> pop() {
    const bool bulk = priority_.empty();
    auto& q = bulk ? bulk_ : priority_;
    Frame f = std::move(q.front());
    q.pop_front();
    (bulk ? bulk_bytes_ : priority_bytes_) -= f->size();
    return {std::move(f), bulk};
  }
  size_t priority_bytes() const { return priority_bytes_; }
  size_t bulk_bytes() const { return bulk_bytes_; }

 private:
  std::deque<Frame> priority_, bulk_;
  size_t priority_bytes_ = 0, bulk_bytes_ = 0;
};

}  // namespace vesk_p2p
