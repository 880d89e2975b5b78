// Signature checks of received gossip, off the network thread. A host's network thread
// decodes an RPC, hands each message whose signature the router will want checked to
// a pool of threads shared by every host of the process, and goes on reading; the RPC
// is handed to the router, in the order the stream carried it, once every check it
// waits for has its verdict. The verdicts are those the router would have computed in
// place (the same function on the same bytes), so only the thread that computes them
// changes: delivery, forwarding, scoring and answers keep their order per stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gossip_router.hpp"
#include "timeout.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace vesk_p2p {

struct GossipInflow;
class CheckInbox;

// One message's signature check. Made, shared and consumed by one host's network
// thread; run once, by a pool thread or (for a closing stream that cannot wait) by the
// network thread itself, whichever claims it first.
struct SignatureCheck {
  enum State : uint8_t { kQueued, kRunning, kDone };
  // The RPC holding the message; it is not touched by the network thread until every
  // check on it is settled.
  std::shared_ptr<PubsubRpc> rpc;
  size_t index = 0;
  bool busy_author = false;
  MessageIdKey id;
  std::shared_ptr<CheckInbox> inbox;
  std::atomic<uint8_t> state{kQueued};
  // Written by the thread that ran the check, before `state` becomes kDone.
  std::optional<GossipRouter::Verdict> verdict;
  // Network thread only: the verdict has been taken in, and the streams whose next
  // RPC may be waiting for it.
  bool settled = false;
  std::vector<std::weak_ptr<GossipInflow>> waiters;

  const PubsubMessage& message() const { return rpc->messages[index]; }
  bool claim() {
    uint8_t q = kQueued;
    return state.compare_exchange_strong(q, kRunning, std::memory_order_acq_rel);
  }
  // Computes the verdict (the caller has claimed the check) and publishes it.
  void run(bool on_pool);
  // Network thread: the verdict, running the check here when no pool thread has
  // claimed it, or waiting for the one that has.
  void finish_here();
};

// Where a host's pool-run checks come back: one post to the network thread for a run of
// finished checks. Closed when the host shuts down, after which nothing is posted.
class CheckInbox : public std::enable_shared_from_this<CheckInbox> {
 public:
  using Handler = std::function<void(std::vector<std::shared_ptr<SignatureCheck>>&)>;
  CheckInbox(boost::asio::io_context& io, Handler on_done) : io_(io), on_done_(std::move(on_done)) {}
  // Pool threads: checks of this host with their verdicts.
  void done(std::span<std::shared_ptr<SignatureCheck>> checks);
  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  // Network thread, at shutdown.
  void close() {
    vesk_core::MutexLock lk(mu_);
    closed_ = true;
  }

 private:
  boost::asio::io_context& io_;
  Handler on_done_;
  vesk_core::Mutex mu_;
  std::vector<std::shared_ptr<SignatureCheck>> done_ GUARDED_BY(mu_);
  bool posted_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};
};

// The threads that run the checks, shared by the process's hosts and started on first
// use: a quarter of the logical processors, at least two and at most four (a host's
// network thread does the rest of the work of a message, and a few busy threads keep
// the keys' tables in their caches where many would fetch them again). Checks are handed in and taken out in runs, so that a
// burst costs one lock and a few wake-ups rather than one of each per message.
class CheckPool {
 public:
  static CheckPool& shared();
  void submit(std::vector<std::shared_ptr<SignatureCheck>>& checks);
  size_t threads() const { return count_; }
  // Whether a thread is free (not running checks) for more: when every one is busy, a
  // host checks on its own thread instead, so that a machine with no core to spare does
  // no more work than with no pool at all.
  bool has_room() const;

 private:
  CheckPool();
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SignatureCheck>> queue_;
  size_t idle_ = 0, count_ = 0;
  std::atomic<size_t> queued_{0}, spinning_{0}, working_{0};
  bool started_ = false;
};

// One RPC read from an inbound gossip stream, waiting for its turn.
struct GossipJob {
  std::shared_ptr<PubsubRpc> rpc;  // null: it did not decode
  std::vector<std::shared_ptr<SignatureCheck>> checks;  // per message; null where none
  size_t bytes = 0;
  bool ready() const {
    for (auto& c : checks)
      if (c && !c->settled) return false;
    return true;
  }
};

// The RPCs of one inbound gossip stream that are read but not yet handed to the router.
struct GossipInflow {
  GossipInflow(PeerId p, boost::asio::any_io_executor ex) : peer(std::move(p)), room(ex) {}
  PeerId peer;
  std::deque<GossipJob> jobs;
  size_t bytes = 0;
  bool pumping = false, reader_waiting = false;
  Signal room;  // the reader waits here while the queue is full
};

// The reader stops reading while this many RPCs, or bytes of them, wait for their checks
// (one RPC always fits). The bytes bound the memory; the count is set well above a
// burst of small RPCs: at 64 a stream of 1 KiB messages kept the reader at the bound,
// woken for one read by each RPC handed over, and the sender's window then stalled
// too (13 % more CPU a message and up to twice the context switches).
inline constexpr size_t kMaxInflowRpcs = 256;
inline constexpr size_t kMaxInflowBytes = 4u << 20;

// Pause points for the tests that fix an interleaving of pool threads and the network
// thread (compiled into test builds only).
enum class CheckHook {
  kBeforeCheck,  // a pool thread has claimed a check and is about to run it
  kAfterCheck,   // a pool thread has a verdict, not yet published
  kSettle,       // the network thread is about to finish a closing stream's checks itself
};
#ifdef VESK_P2P_TEST_HOOKS
// Installs `hook` for every host of the process (null removes it).
void set_check_hook(std::function<void(CheckHook, const PubsubMessage*)> hook);
void run_check_hook(CheckHook point, const PubsubMessage* m);
#else
inline void run_check_hook(CheckHook, const PubsubMessage*) {}
#endif

}  // namespace vesk_p2p
