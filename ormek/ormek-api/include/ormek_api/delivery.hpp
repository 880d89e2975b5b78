// Webhook delivery: the dispatcher reads the bus and hands each (event, target) pair to
// a bounded pool of delivery threads ("api-webhook"); each job posts the signed body,
// retries once after a pause, and records the outcome in the registry.
//
// Threading: the dispatcher is one coroutine; jobs run on the pool's threads, never on
// the event loop. The queue holds at most `queue_cap` jobs; beyond it a job is recorded
// as failed with "delivery queue full" (one warning line a minute at most).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ormek_api/webhooks.hpp"

namespace ormek_api::events {

inline constexpr std::string_view kQueueFull = "delivery queue full";

struct DeliveryOptions {
  size_t threads = 16;
  size_t queue_cap = 4096;
  std::chrono::milliseconds timeout{5'000};      // one attempt
  std::chrono::milliseconds retry_pause{2'000};  // between the two attempts
};

// One attempt: the status of any answer, or the transport failure's text.
vesk_core::Result<uint16_t, std::string> post_once(const Target& target, const std::string& body,
                                                   const std::string& signature, std::chrono::milliseconds timeout);

class DeliveryPool {
 public:
  DeliveryPool(std::shared_ptr<WebhookRegistry> registry, DeliveryOptions options = {});
  ~DeliveryPool();  // finishes queued jobs, then joins
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Queues one delivery; false (and the outcome recorded) when the queue is full.
  bool submit(Target target, std::shared_ptr<const Sequenced> event);
  size_t queued() const;
  // Blocks until the queue is empty and no job runs (tests, shutdown).
  void drain();

 private:
  struct Job {
    Target target;
    std::shared_ptr<const Sequenced> event;
  };
  void worker();
  void deliver(const Job& job);

  std::shared_ptr<WebhookRegistry> registry_;
  DeliveryOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<Job> queue_;  // guarded by mu_
  size_t running_ = 0;     // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::atomic<int64_t> last_warning_ms_{INT64_MIN / 2};
  std::vector<std::thread> threads_;
};

// Reads the bus until it closes: each event's targets go to the pool in bus order; a
// lag writes one "⚠ webhook dispatcher lagged" line.
boost::asio::awaitable<void> run_dispatcher(std::shared_ptr<EventBus> bus, std::shared_ptr<WebhookRegistry> registry,
                                            std::shared_ptr<DeliveryPool> pool);

}  // namespace ormek_api::events
