// The command channel between NetworkManager handles and the swarm task.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "vesk_p2p/network/events.hpp"

namespace vesk_p2p::network {

class CommandChannel {
 public:
  // Sender side.
  bool send(SwarmCommand c) {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (!receiver_alive_) return false;
      // Only the command that finds the queue empty wakes the task: while commands
      // wait, the task takes them turn by turn and checks the queue before it sleeps.
      if (q_.empty()) wake = waker_;
      q_.push_back(std::move(c));
    }
    if (wake) wake();
    return true;
  }
  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (--senders_ == 0) wake = waker_;
    }
    if (wake) wake();
  }
  // Receiver side.
  void set_waker(std::function<void()> w) {
    std::lock_guard lk(mu_);
    waker_ = std::move(w);
  }
  // Closes the receiving end: later sends fail; queued commands are dropped.
  void close_receiver() {
    std::deque<SwarmCommand> dropped;
    {
      std::lock_guard lk(mu_);
      receiver_alive_ = false;
      waker_ = nullptr;
      dropped.swap(q_);
    }
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return !q_.empty() || senders_ == 0;
  }
  // A command, or nullopt when every sender is gone and nothing is queued.
  std::optional<SwarmCommand> try_recv(bool& closed) {
    std::lock_guard lk(mu_);
    closed = false;
    if (!q_.empty()) {
      auto c = std::move(q_.front());
      q_.pop_front();
      return c;
    }
    closed = senders_ == 0;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::deque<SwarmCommand> q_;
  size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::function<void()> waker_;
};

}  // namespace vesk_p2p::network
