// Gossip bodies on the data-parallel pool, their verdicts back in order; the per-peer
// account of failing bodies' time.
#include "ormek_node/arms/body_checks.hpp"

#include <tbb/task_arena.h>

#include <algorithm>

namespace ormek_node::arms {

namespace {

// The pool's arena for body checks: the process's TBB workers (the runs' pool), at the
// normal priority, so a run's own tasks (high priority) go first.
tbb::task_arena& check_arena() {
  static tbb::task_arena arena(tbb::task_arena::automatic, 0);
  return arena;
}

}  // namespace

BodyChecks::BodyChecks(ormek_pipeline::chain::ProducerGate gate, std::function<void()> wake, Run run)
    : gate_(std::make_shared<const ormek_pipeline::chain::ProducerGate>(std::move(gate))),
      shared_(std::make_shared<Shared>()),
      run_(std::move(run)) {
  shared_->wake = std::move(wake);
  if (!run_) run_ = [](std::function<void()> job) { check_arena().enqueue(std::move(job)); };
}

bool BodyChecks::submit(vesk_core::Bytes record, std::string peer) {
  size_t& mine = per_peer_[peer];
  if (mine >= kPerPeer || in_check() >= kTotal) {
    if (mine == 0) per_peer_.erase(peer);
    return false;
  }
  ++mine;
  const uint64_t seq = submitted_++;
  {
    std::lock_guard lk(shared_->mu);
    ++shared_->running;
  }
  // The job owns what it reads: the loop may be gone before it runs.
  run_([shared = shared_, gate = gate_, seq, record = std::move(record), peer = std::move(peer)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    Checked c;
    ormek_chain_log::chain_log::DecodeBudget budget;
    // The loop's read_front passed its header under this gate: the body is what is left.
    c.offered = ormek_pipeline::intake::read_offered(vesk_core::ByteSpan(record), *gate, budget, true);
    if (c.offered.block)
      if (auto e = ormek_pipeline::chain::check_events(*c.offered.block); !e.ok()) {
        c.events_refused = e.error().to_string();
        // The loop needs only the header of a refused body: the rest (up to the block
        // limits' worth of values) is freed here, not on the loop.
        ormek_chain_log::block::Block header_only;
        header_only.header = std::move(c.offered.block->header);
        c.offered.block = std::move(header_only);
      }
    c.cost = std::chrono::steady_clock::now() - start;
    c.peer = std::move(peer);
    c.record = std::move(record);
    std::function<void()> wake;
    {
      std::lock_guard lk(shared->mu);
      shared->done.emplace(seq, std::move(c));
      wake = shared->wake;
    }
    shared->cv.notify_all();
    if (wake) wake();
    {
      std::lock_guard lk(shared->mu);
      --shared->running;
    }
    shared->cv.notify_all();
  });
  return true;
}

BodyChecks::~BodyChecks() {
  std::unique_lock lk(shared_->mu);
  shared_->wake = nullptr;
  shared_->cv.wait(lk, [&] { return shared_->running == 0; });
}

std::vector<BodyChecks::Checked> BodyChecks::take() {
  std::vector<Checked> out;
  {
    std::lock_guard lk(shared_->mu);
    for (auto it = shared_->done.begin(); it != shared_->done.end() && it->first == taken_;
         it = shared_->done.erase(it), ++taken_)
      out.push_back(std::move(it->second));
  }
  for (const auto& c : out)
    if (auto it = per_peer_.find(c.peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  return out;
}

std::vector<BodyChecks::Checked> BodyChecks::take_all() {
  {
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] { return shared_->done.size() >= submitted_ - taken_; });
  }
  return take();
}

bool FailedBodyCpu::charge(const std::string& peer, std::chrono::nanoseconds cost, Clock::time_point now) {
  if (peer.empty()) return false;
  if (!spent_.contains(peer) && spent_.size() >= kPeers) spent_.erase(spent_.begin());
  auto [it, fresh] = spent_.try_emplace(peer);
  auto& a = it->second;
  if (!fresh && now > a.last) {
    const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now - a.last);
    const auto drained = std::chrono::nanoseconds(
        (idle.count() / 1'000'000'000) * std::chrono::nanoseconds(kLeakPerSecond).count() +
        (idle.count() % 1'000'000'000) * kLeakPerSecond.count() / 1000);
    a.spent = a.spent > drained ? a.spent - drained : std::chrono::nanoseconds{0};
  }
  a.last = std::max(a.last, now);
  a.spent += cost;
  if (a.reported || a.spent <= cap_) return false;
  a.reported = true;
  return true;
}

std::chrono::nanoseconds FailedBodyCpu::spent(const std::string& peer) const {
  auto it = spent_.find(peer);
  return it == spent_.end() ? std::chrono::nanoseconds{0} : it->second.spent;
}

ormek_pipeline::intake::Verdict unmade_verdict(ormek_pipeline::intake::BlockIntake& intake,
                                               ormek_pipeline::intake::Offered& offered) {
  auto v = intake.refused(nullptr, std::move(offered.why));
  if (offered.gated) {
    v.height = *offered.gated;
    v.by_gate = true;
  }
  return v;
}

bool charge_failed(FailedBodyCpu& cpu, const BodyChecks::Checked& c, FailedBodyCpu::Clock::time_point taken,
                   FailedBodyCpu::Clock::time_point now) {
  const auto cost = c.cost + (FailedBodyCpu::Clock::now() - taken);
  return cpu.charge(c.peer, std::chrono::duration_cast<std::chrono::nanoseconds>(cost), now);
}

}  // namespace ormek_node::arms
