// Gossip bodies decoded and checked off the main loop. The loop reads a record's header
// and puts it through the gate (cheap); what passes is handed here whole, and a worker of
// the data-parallel pool decodes the body under the message's budget and makes the door's
// checks that need no ledger (the events against the transition's leaves). The verdicts
// come back to the loop in the order the records were handed over, so blocks are taken
// (held, applied, logged) in the order they arrived, as when the loop decoded them.
//
// FailedBodyCpu is the per-peer account of what failing bodies cost: the worker's time
// of every body that failed, charged to the peer that sent it, and the peer is
// disconnected (vesk-p2p's choke point, Resource::FailedBodyCpu) past its cap.
//
// Threads: BodyChecks is the main loop's (submit, take); its workers share only the
// finished verdicts (one mutex) and wake the loop once one is ready. FailedBodyCpu is
// the main loop's, not thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ormek_pipeline/block_intake.hpp"

namespace ormek_node::arms {

class BodyChecks {
 public:
  // A record whose body was decoded and checked on a worker.
  struct Checked {
    std::string peer;
    vesk_core::Bytes record;
    ormek_pipeline::intake::Offered offered;  // the block, or why it did not decode
    // check_events' refusal, when it refused (the block then holds its header alone).
    std::optional<std::string> events_refused;
    std::chrono::nanoseconds cost{0};          // the worker's time on it
  };
  // Where a check runs: the data-parallel pool by default (tests pass their own).
  using Run = std::function<void(std::function<void()>)>;

  // `wake` is called (on a worker) when a verdict is ready for take().
  BodyChecks(ormek_pipeline::chain::ProducerGate gate, std::function<void()> wake, Run run = {});
  // Waits for the checks still running (a few, each bounded by the block limits), so
  // that no worker wakes a loop that is gone.
  ~BodyChecks();
  BodyChecks(const BodyChecks&) = delete;
  BodyChecks& operator=(const BodyChecks&) = delete;

  // Hands `record` from `peer` to a worker; false (nothing handed) when the peer has
  // kPerPeer records in check already or all peers together kTotal.
  bool submit(vesk_core::Bytes record, std::string peer);
  // The verdicts ready, in the order of submission (a later one waits for an earlier).
  std::vector<Checked> take();
  // take(), after waiting until every record handed over is checked (tests, benchmarks).
  std::vector<Checked> take_all();
  size_t in_check() const noexcept { return submitted_ - taken_; }

  static constexpr size_t kPerPeer = 8;
  static constexpr size_t kTotal = 64;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, Checked> done;
    std::function<void()> wake;
    size_t running = 0;  // jobs handed over that have not returned
  };
  std::shared_ptr<const ormek_pipeline::chain::ProducerGate> gate_;
  std::shared_ptr<Shared> shared_;
  Run run_;
  uint64_t submitted_ = 0, taken_ = 0;
  std::unordered_map<std::string, size_t> per_peer_;
};

// The time failing bodies cost, per peer, as a leaky bucket: each charge adds its cost,
// and what a peer spent drains by kLeakPerSecond of every second since its last charge
// (an honest relay that passed on a forger's few bodies is not dropped for them a day
// later). Past `cap` the peer is reported once, until it is forgotten (its connection
// went). Bounded: past kPeers peers an account is dropped.
class FailedBodyCpu {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailedBodyCpu(std::chrono::nanoseconds cap) : cap_(cap) {}
  // Charges `cost` to `peer` at `now`; true when this charge takes it past the cap (once).
  bool charge(const std::string& peer, std::chrono::nanoseconds cost, Clock::time_point now);
  void forget(const std::string& peer) { spent_.erase(peer); }
  std::chrono::nanoseconds spent(const std::string& peer) const;
  std::chrono::nanoseconds cap() const noexcept { return cap_; }

  static constexpr size_t kPeers = 4096;
  // Of every second without a charge, this much of a peer's spent time drains.
  static constexpr std::chrono::milliseconds kLeakPerSecond{50};

 private:
  struct Account {
    std::chrono::nanoseconds spent{0};
    Clock::time_point last{};
    bool reported = false;
  };
  std::chrono::nanoseconds cap_;
  std::unordered_map<std::string, Account> spent_;
};

// The verdict on a record the workers made no block of: it did not decode, or the gate
// refused its header (the verdict then names the height, by the gate).
ormek_pipeline::intake::Verdict unmade_verdict(ormek_pipeline::intake::BlockIntake& intake,
                                               ormek_pipeline::intake::Offered& offered);

// Charges a failing body's time to its sender: the worker's and the loop's since `taken`.
// True when this takes the sender past the cap.
bool charge_failed(FailedBodyCpu& cpu, const BodyChecks::Checked& c, FailedBodyCpu::Clock::time_point taken,
                   FailedBodyCpu::Clock::time_point now);

}  // namespace ormek_node::arms
