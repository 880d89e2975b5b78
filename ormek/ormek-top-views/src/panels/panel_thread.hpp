// One background thread of a network panel: started at most once per process, sleeping
// on a stop flag, joined by `stop` (which also keeps it from ever starting afterwards).
// The object is meant to live in a never-destroyed global, so the slots the thread
// publishes into outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vesk_core/thread_name.hpp"

namespace ormek_top::panel_thread {

class PanelThread {
 public:
  // Whether a stop was asked for.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // Sleeps `d` or until a stop is asked for; false when stopping.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return stopping(); });
    return !stopping();
  }
  // Starts `body` on a thread named `name` the first time only (true when it did).
  bool start_once(const char* name, std::function<void(PanelThread&)> body) {
    std::lock_guard lk(mu_);
    if (started_ || stopping()) {
      started_ = true;
      return false;
    }
    started_ = true;
    try {
      thread_ = std::thread([this, name, body = std::move(body)] {
        vesk_core::set_current_thread_name(name);
        body(*this);
      });
    } catch (...) {
      // No thread: the panel shows its waiting state; no later call retries.
      return false;
    }
    return true;
  }
  // Asks the thread to stop (it ends after the request under way, if any).
  void request_stop() {
    {
      std::lock_guard lk(mu_);
      stop_.store(true, std::memory_order_release);
      started_ = true;
    }
    cv_.notify_all();
  }
  // Asks the thread to stop and joins it.
  void stop() {
    request_stop();
    std::thread t;
    {
      std::lock_guard lk(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace ormek_top::panel_thread
