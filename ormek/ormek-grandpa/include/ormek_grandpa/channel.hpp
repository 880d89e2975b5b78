// Many-sender, single-receiver queues, and the time source the GRANDPA side runs on. A
// queue is unbounded unless made with a capacity; then a send to a full queue drops its
// oldest item, so a receiver that falls behind a flood holds the newest. A send fails only
// when the receiver is gone; dropping every sender (or close()) ends the stream once its
// items are taken. The receiver may register a waker, called (outside the channel's lock)
// after each send, so the voter's executor polls the stream again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ormek_grandpa {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The clocks the GRANDPA side reads, injectable for virtual-time tests. Thread-safe.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  // Milliseconds since the Unix epoch; 0 before 1970.
  virtual uint64_t wall_ms() const = 0;
};
// The machine's clocks.
const TimeSource& system_time();

template <class T>
class Channel {
 public:
  struct State {
    std::mutex mu;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    uint64_t dropped = 0;
    bool receiver_alive = true;
    bool closed = false;
    std::function<void()> waker;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool send(T item) const {
      std::function<void()> wake;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver_alive) return false;
        if (s_->capacity != 0 && s_->items.size() >= s_->capacity) {
          s_->items.pop_front();
          ++s_->dropped;
        }
        s_->items.push_back(std::move(item));
        wake = s_->waker;
      }
      if (wake) wake();
      return true;
    }
    void close() const {
      std::function<void()> wake;
      {
        std::lock_guard lk(s_->mu);
        s_->closed = true;
        wake = s_->waker;
      }
      if (wake) wake();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
      s_->waker = nullptr;
    }
    enum class Poll { Item, Empty, Ended };
    Poll try_take(T& out) {
      std::lock_guard lk(s_->mu);
      if (!s_->items.empty()) {
        out = std::move(s_->items.front());
        s_->items.pop_front();
        return Poll::Item;
      }
      // Ended when closed, or when only this receiver still holds the state.
      return s_->closed || s_.use_count() == 1 ? Poll::Ended : Poll::Empty;
    }
    void set_waker(std::function<void()> w) {
      std::lock_guard lk(s_->mu);
      s_->waker = std::move(w);
    }
    // Items a full queue dropped so far.
    uint64_t dropped() const {
      std::lock_guard lk(s_->mu);
      return s_->dropped;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity = 0) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace ormek_grandpa
