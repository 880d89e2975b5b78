// The process's signature-check pool and the way its verdicts return to a host.
#include "gossip_checks.hpp"

#include <boost/asio/post.hpp>

#include "vesk_core/thread_name.hpp"

namespace vesk_p2p {

#ifdef VESK_P2P_TEST_HOOKS
namespace {
// Never destroyed: the pool threads read it for every check, also while the process exits.
struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const std::function<void(CheckHook, const PubsubMessage*)>> hook;
};
HookSlot& hook_slot() {
  static HookSlot& s = *new HookSlot;
  return s;
}
}  // namespace

void set_check_hook(std::function<void(CheckHook, const PubsubMessage*)> h) {
  auto& s = hook_slot();
  std::lock_guard lk(s.mu);
  s.hook = h ? std::make_shared<const std::function<void(CheckHook, const PubsubMessage*)>>(std::move(h)) : nullptr;
}

void run_check_hook(CheckHook point, const PubsubMessage* m) {
  std::shared_ptr<const std::function<void(CheckHook, const PubsubMessage*)>> h;
  {
    auto& s = hook_slot();
    std::lock_guard lk(s.mu);
    h = s.hook;
  }
  if (h) (*h)(point, m);
}
#endif

void SignatureCheck::run(bool on_pool) {
  verdict.emplace(verify_signed_message(message(), busy_author));
  if (on_pool) run_check_hook(CheckHook::kAfterCheck, &message());
  state.store(kDone, std::memory_order_release);
}

void SignatureCheck::finish_here() {
  if (claim()) return run(false);
  // A pool thread has it: one check's time at most (and rare: only a closing stream).
  while (state.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
}

void CheckInbox::done(std::span<std::shared_ptr<SignatureCheck>> checks) {
  vesk_core::MutexLock lk(mu_);
  if (closed_) return;
  for (auto& c : checks) done_.push_back(std::move(c));
  if (posted_) return;
  posted_ = true;
  boost::asio::post(io_, [self = shared_from_this()] {
    std::vector<std::shared_ptr<SignatureCheck>> batch;
    {
      vesk_core::MutexLock lk(self->mu_);
      batch.swap(self->done_);
      self->posted_ = false;
      if (self->closed_) return;
    }
    self->on_done_(batch);
  });
}

CheckPool& CheckPool::shared() {
  // Never destroyed: its threads wait for work until the process ends, and a host
  // destroyed during exit may still hand it a check.
  static CheckPool* pool = new CheckPool();
  return *pool;
}

CheckPool::CheckPool() {
  unsigned hw = std::thread::hardware_concurrency();
  count_ = std::clamp<size_t>((hw + 3) / 4, 2, 4);
}

namespace {
// How long a pool thread out of work keeps looking before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);
// A pool thread takes a share of what is queued, at most this many checks at once.
constexpr size_t kMaxTake = 16;
// Checks per pool thread woken for a submitted run.
constexpr size_t kChecksPerWake = 16;
}  // namespace

bool CheckPool::has_room() const {
  // A thread still starting counts as free: it takes work as soon as it runs.
  size_t working = working_.load(std::memory_order_relaxed);
  return working < count_ && queued_.load(std::memory_order_relaxed) < (count_ - working) * kMaxTake;
}

void CheckPool::submit(std::vector<std::shared_ptr<SignatureCheck>>& checks) {
  if (checks.empty()) return;
  size_t wake;
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      for (size_t i = 0; i < count_; ++i) std::thread([this] { work(); }).detach();
    }
    for (auto& c : checks) queue_.push_back(std::move(c));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    size_t want = (queue_.size() + kChecksPerWake - 1) / kChecksPerWake;
    size_t spinning = spinning_.load(std::memory_order_relaxed);
    wake = std::min(idle_, want > spinning ? want - spinning : 0);
  }
  checks.clear();
  for (size_t i = 0; i < wake; ++i) cv_.notify_one();
}

void CheckPool::work() {
  vesk_core::set_current_thread_name("vesk-p2p-check");
  std::vector<std::shared_ptr<SignatureCheck>> mine;
  std::unique_lock lk(mu_);
  while (true) {
    if (queue_.empty()) {
      // Work that arrives soon is taken at once, by a thread whose caches still hold the
      // keys' tables, rather than by a sleeping thread woken through the kernel.
      lk.unlock();
      spinning_.fetch_add(1, std::memory_order_relaxed);
      auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      }
      spinning_.fetch_sub(1, std::memory_order_relaxed);
      lk.lock();
    }
    ++idle_;
    cv_.wait(lk, [this] { return !queue_.empty(); });
    --idle_;
    working_.fetch_add(1, std::memory_order_relaxed);
    size_t take = std::min(queue_.size(), kMaxTake);
    for (size_t i = 0; i < take; ++i) {
      mine.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // What is left goes on at once on another thread, not after this run.
    bool more = !queue_.empty() && idle_ > 0;
    lk.unlock();
    if (more) cv_.notify_one();
    // A check of a host that shut down, or one a closing stream ran itself, is
    // passed over.
    size_t kept = 0;
    for (auto& c : mine) {
      if (c->inbox->closed() || !c->claim()) continue;
      run_check_hook(CheckHook::kBeforeCheck, &c->message());
      c->run(true);
      if (&mine[kept] != &c) mine[kept] = std::move(c);
      ++kept;
    }
    mine.resize(kept);
    // Back to each host in runs.
    for (size_t i = 0; i < mine.size();) {
      size_t j = i + 1;
      while (j < mine.size() && mine[j]->inbox == mine[i]->inbox) ++j;
      auto inbox = mine[i]->inbox;
      inbox->done(std::span(mine).subspan(i, j - i));
      i = j;
    }
    mine.clear();
    working_.fetch_sub(1, std::memory_order_relaxed);
    lk.lock();
  }
}

}  // namespace vesk_p2p
