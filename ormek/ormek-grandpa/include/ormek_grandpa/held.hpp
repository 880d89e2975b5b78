// held_until_known: turns a transport stream into the stream the voter reads. Each message's
// signatures are checked first (a failure drops it); a message whose blocks are all in the
// spine tree passes at once; any other is held (at most 4096, oldest out) and its missing
// blocks are asked for through the needed-blocks hook — at most once per period (sooner
// when a new message is held), each block at most once per refetch_every(period), 64 per
// request. Held messages are released oldest first as their blocks arrive.
// A stream is polled on the voter's thread only; it takes the spine-tree mutex and the
// hook's mutex, never both at once.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "ormek_grandpa/channel.hpp"
#include "ormek_grandpa/gossip/transport.hpp"
#include "ormek_grandpa/spine_tree.hpp"

namespace ormek_grandpa {

inline constexpr size_t kMaxHeld = 4096;
// Held messages over all streams of one environment.
inline constexpr size_t kMaxHeldTotal = 16384;
inline constexpr size_t kMaxAskedPerRequest = 64;
inline constexpr size_t kAskedPruneAbove = 8192;

Duration refetch_every(Duration period);

// The spine tree behind its mutex, shared by the node, the environment and the streams.
struct SharedTree {
  std::mutex mu;
  SpineTree tree;
};
// The needed-blocks hook: installed by the node; receives 1 to 64 hashes per call.
struct NeededHook {
  std::mutex mu;
  std::function<void(std::vector<Hash>)> fn;
};

// The blocks a message needs, in order, and its signature check.
std::vector<Hash> needed_blocks(const SignedMessage& m);
std::vector<Hash> needed_blocks(const GlobalMsg& m);
bool signatures_ok(const SignedMessage& m, const Hash& context, uint64_t set_id, uint64_t round);
bool signatures_ok(const GlobalMsg& m, const Hash& context, uint64_t set_id, uint64_t round);

template <class Msg>
class HeldStream {
 public:
  struct Config {
    std::shared_ptr<SharedTree> tree;
    std::shared_ptr<NeededHook> hook;
    std::shared_ptr<std::atomic<uint64_t>> blocks_asked;
    Duration period{};
    Hash context{};
    uint64_t set_id = 0;
    uint64_t round = 0;  // round streams only
    // The transport checked every signature of this source before keeping it (round
    // streams): checking again would only cost time.
    bool verified_upstream = false;
    const TimeSource* time = &system_time();
    // Shared by every stream of one environment: held messages over all of them.
    std::shared_ptr<std::atomic<size_t>> total_held = std::make_shared<std::atomic<size_t>>(0);
  };
  enum class Poll { Item, Pending, Ended };

  HeldStream(typename Channel<Msg>::Receiver source, Config c)
      : source_(std::move(source)), c_(std::move(c)), refetch_(refetch_every(c_.period)) {}
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;
  ~HeldStream() { c_.total_held->fetch_sub(held_.size()); }

  void set_waker(std::function<void()> w) { source_.set_waker(std::move(w)); }

  // One poll. Item: `out` holds the next message. Pending with `wake_at` set: poll again
  // then at the latest (messages are held). Pending without: wait for the source.
  Poll poll(Msg& out, std::optional<Clock::time_point>& wake_at) {
    wake_at.reset();
    // 1. Release the oldest held message that became known.
    {
      std::lock_guard lk(c_.tree->mu);
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (known(*it)) {
          out = std::move(*it);
          held_.erase(it);
          c_.total_held->fetch_sub(1);
          return Poll::Item;
        }
      }
    }
    // 2. Take new messages without waiting.
    bool newly_held = false;
    while (!ended_) {
      Msg m;
      auto p = source_.try_take(m);
      if (p == Channel<Msg>::Receiver::Poll::Empty) break;
      if (p == Channel<Msg>::Receiver::Poll::Ended) {
        ended_ = true;
        break;
      }
      if (!c_.verified_upstream && !signatures_ok(m, c_.context, c_.set_id, c_.round)) continue;
      bool k;
      {
        std::lock_guard lk(c_.tree->mu);
        k = known(m);
      }
      if (k) {
        out = std::move(m);
        return Poll::Item;
      }
      if (held_.size() >= kMaxHeld || c_.total_held->load() >= kMaxHeldTotal) {
        if (held_.empty()) continue;  // the budget is spent by other streams
        held_.pop_front();
        c_.total_held->fetch_sub(1);
      }
      held_.push_back(std::move(m));
      c_.total_held->fetch_add(1);
      newly_held = true;
    }
    // 3.
    if (held_.empty()) return ended_ ? Poll::Ended : Poll::Pending;
    // 4–5. Ask for the missing blocks.
    const auto now = c_.time->now();
    if (newly_held || !last_request_ || now - *last_request_ >= c_.period) ask(now);
    // 6. Look again half a period from now.
    wake_at = now + c_.period / 2;
    return Poll::Pending;
  }

  size_t held() const noexcept { return held_.size(); }

 private:
  bool known(const Msg& m) const {
    for (const Hash& h : needed_blocks(m))
      if (!c_.tree->tree.contains(h)) return false;
    return true;
  }

  void ask(Clock::time_point now) {
    last_request_ = now;
    std::vector<Hash> fetch;
    {
      std::lock_guard lk(c_.tree->mu);
      std::unordered_set<Hash, vesk_grandpa::HashKey> seen, roots;
      for (const Msg& m : held_)
        for (const Hash& h : needed_blocks(m)) {
          if (!seen.insert(h).second) continue;
          if (auto r = c_.tree->tree.missing_root(h); r && roots.insert(*r).second) fetch.push_back(*r);
        }
    }
    std::vector<Hash> taken;
    for (const Hash& h : fetch) {
      if (taken.size() >= kMaxAskedPerRequest) break;
      auto a = asked_.find(h);
      if (a != asked_.end() && now - a->second < refetch_) continue;
      taken.push_back(h);
    }
    if (taken.empty()) return;
    {
      std::lock_guard lk(c_.hook->mu);
      if (!c_.hook->fn) return;
      for (const Hash& h : taken) asked_[h] = now;
      c_.blocks_asked->fetch_add(taken.size());
      c_.hook->fn(taken);
    }
    if (asked_.size() > kAskedPruneAbove)
      std::erase_if(asked_, [&](const auto& e) { return now - e.second >= 4 * refetch_; });
  }

  typename Channel<Msg>::Receiver source_;
  Config c_;
  Duration refetch_;
  std::deque<Msg> held_;
  std::optional<Clock::time_point> last_request_;
  std::unordered_map<Hash, Clock::time_point, vesk_grandpa::HashKey> asked_;
  bool ended_ = false;
};

}  // namespace ormek_grandpa
