/*
 * Carries bus events to webhook targets: run_dispatcher reads the bus, looks up the targets for
 * each event and queues one job per target in a bounded queue. Worker threads take the jobs, sign
 * the body and post it, with one retry. mu_ guards the queue, the running count and the stop flag,
 * and no post or registry call is made while it is held.
 */
#include "ormek_api/delivery.hpp"

#include <cstdio>

#include "ormek_api/streams.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_api::events {

vesk_core::Result<uint16_t, std::string> post_once(const Target& target, const std::string& body,
                                                   const std::string& signature, std::chrono::milliseconds timeout) {
  vesk_http_client::PostRequest req;
  req.url = target.url;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Ormek-Signature", signature},
                 {"X-Ormek-Webhook-Id", target.id},
                 {"User-Agent", "ormek-node-webhooks/1"}};
  req.body = body;
  req.timeout = timeout;
  req.pinned = target.pinned;
  req.allow_private = target.allow_private;
  return vesk_http_client::post(req);
}

DeliveryPool::DeliveryPool(std::shared_ptr<WebhookRegistry> registry, DeliveryOptions options)
    : registry_(std::move(registry)), opt_(options) {
  for (size_t i = 0; i < opt_.threads; ++i)
    threads_.emplace_back([this] {
      vesk_core::set_current_thread_name("api-webhook");
      worker();
    });
}

// Jobs still queued are delivered before the threads end, since a worker returns only on an empty
// queue; joining can therefore take several timeouts.
DeliveryPool::~DeliveryPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool DeliveryPool::submit(Target target, std::shared_ptr<const Sequenced> event) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < opt_.queue_cap) {
      queue_.push_back(Job{std::move(target), std::move(event)});
      cv_.notify_one();
      return true;
    }
  }
  // Reached only when the queue was full, so target has not been moved from and its id can still
  // be read.
  registry_->note_result(target.id, std::nullopt, std::string(kQueueFull));
  int64_t now = int64_t(now_ms());
  int64_t last = last_warning_ms_.load();
  // One warning a minute at most: 59'999 ms after the last it stays silent, at 60'000 the one
  // thread that wins the exchange prints.
  if (now - last >= 60'000 && last_warning_ms_.compare_exchange_strong(last, now))
    std::fprintf(stderr, "⚠ webhook delivery queue full (%zu jobs); deliveries dropped\n", opt_.queue_cap);
  return false;
}

size_t DeliveryPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void DeliveryPool::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void DeliveryPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so drain() cannot see an empty queue while a job is
    // in hand.
    ++running_;
    lock.unlock();
    deliver(job);
    // Frees the target and the event reference outside the lock, and before drain() can be told
    // the work is done.
    job = {};
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

void DeliveryPool::deliver(const Job& job) {
  const std::string body = delivery_body(job.target.id, *job.event, now_ms());
  const std::string sig = sign_body(job.target.secret, body);
  auto first = post_once(job.target, body, sig, opt_.timeout);
  // A 204 ends here; a 301, a 500 or a failed post goes on to the retry, with the same body and
  // signature.
  if (first.ok() && *first >= 200 && *first <= 299) {
    registry_->note_result(job.target.id, *first, std::nullopt);
    return;
  }
  std::this_thread::sleep_for(opt_.retry_pause);
  auto second = post_once(job.target, body, sig, opt_.timeout);
  // The second answer is final whatever its status: a 500 is noted as 500, and only a failed post
  // leaves an error text.
  if (second.ok()) registry_->note_result(job.target.id, *second, std::nullopt);
  else registry_->note_result(job.target.id, std::nullopt, second.error());
}

boost::asio::awaitable<void> run_dispatcher(std::shared_ptr<EventBus> bus, std::shared_ptr<WebhookRegistry> registry,
                                            std::shared_ptr<DeliveryPool> pool) {
  Receiver rx = bus->subscribe();
  for (;;) {
    auto item = co_await next_item(rx, std::nullopt);
    switch (item.kind) {
      case Receiver::Item::Kind::Event:
        // A refused submit needs no handling here, as submit() has already noted the drop.
        for (auto& t : registry->targets_for(item.event->event)) pool->submit(std::move(t), item.event);
        break;
      case Receiver::Item::Kind::Lagged:
        std::fprintf(stderr, "⚠ webhook dispatcher lagged %llu events (receivers slower than the chain)\n",
                     static_cast<unsigned long long>(item.missed));
        break;
      default:
        co_return;
    }
  }
}

}  // namespace ormek_api::events
