// An unbounded channel of text lines between one or more sending threads and one receiver:
// background threads report progress and the thread that owns the screen prints it.
// The receiver sees the channel closed once every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ormek_top::lines {

namespace detail {
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t senders = 0;
};
}  // namespace detail

// Copyable; the channel counts live senders.
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) s_->cv.notify_all();
  }
  // Queues a line; never blocks beyond the lock.
  void send(std::string line) const {
    std::lock_guard lk(s_->mu);
    s_->queue.push_back(std::move(line));
    s_->cv.notify_one();
  }

 private:
  void add() {
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::State> s_;
};

class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  // The next line, waiting up to `limit`; none on time-out or once the channel is closed
  // and drained (closed() tells which).
  std::optional<std::string> recv_for(std::chrono::milliseconds limit) {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, limit, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    std::string line = std::move(s_->queue.front());
    s_->queue.pop_front();
    return line;
  }
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }

 private:
  std::shared_ptr<detail::State> s_;
};

// A new channel: (sender, receiver).
inline std::pair<Sender, Receiver> channel() {
  auto s = std::make_shared<detail::State>();
  Sender tx(s);
  return {std::move(tx), Receiver(s)};
}

}  // namespace ormek_top::lines
