// The relay's machinery behind the process-wide functions of mining_relay.hpp: one
// instance per listener, so tests run several side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ormek_top_base/http.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "relay_request.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_top::mining_relay {

struct Answer {
  uint16_t status = 0;
  std::string content_type;
  std::string body;
};

// "HTTP/1.1 {status} {reason}\r\nContent-Type: ...\r\nContent-Length: ...\r\nConnection: close\r\n\r\n{body}".
std::string response_bytes(uint16_t status, std::string_view content_type, std::string_view body);
// {"ok":false,"error":message}
std::string error_body(std::string_view message);

// Which upstream answered the challenge of (wallet, height): at most 256 keys, the oldest
// inserted forgotten first; overwriting a key does not move it in the queue.
class StickyMap {
 public:
  using Key = std::pair<std::string, uint64_t>;
  void remember(Key key, size_t upstream) {
    auto [it, inserted] = by_key_.insert_or_assign(key, upstream);
    (void)it;
    if (!inserted) return;
    order_.push_back(std::move(key));
    while (order_.size() > kMaxStickyKeys) {
      by_key_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::optional<size_t> find(const Key& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return by_key_.size(); }

 private:
  std::map<Key, size_t> by_key_;
  std::deque<Key> order_;
};

class RelayCore : public std::enable_shared_from_this<RelayCore> {
 public:
  // `self_url` is the relay's own address (never an upstream).
  RelayCore(std::vector<std::string> upstreams, std::string self_url);
  ~RelayCore();

  void set_verified(bool verified, uint64_t height) {
    verified_.store(verified, std::memory_order_relaxed);
    height_.store(height, std::memory_order_relaxed);
  }
  RelaySnapshot snapshot();

  // Serves one parsed request (routing, gate, forwarding) and gives the answer; nothing
  // when the HTTP client cannot be created (the connection then closes unanswered and the
  // next request tries again).
  std::optional<Answer> serve(const RelayRequest& request);

  // Binds 127.0.0.1:port (0: any free port) and starts the accept thread. False when the
  // bind fails. `bound_port` then names the port.
  bool listen(uint16_t port);
  uint16_t bound_port() const { return bound_port_; }
  // Tests: stops accepting (open connections finish on their own).
  void stop();

  // Serves one accepted connection and closes it, within kRequestTime for the request (and
  // a moment more for the rest of a refused body).
  void handle(int fd);
  // Tests: the clock the connection deadlines are read on (steady_clock's by default). Set
  // before `listen` or `handle`.
  void set_clock_for_tests(NowFn now) { now_ = std::move(now); }

 private:
  void dispatch(int conn);
  void work();
  std::optional<Answer> forward(const RelayRequest& request, const Target& target, bool submit);
  Answer status_page();
  std::unique_ptr<HttpSession> take_session();
  void give_session(std::unique_ptr<HttpSession> s);

  const std::string self_url_;
  std::atomic<bool> verified_{false};
  std::atomic<uint64_t> height_{0};

  vesk_core::Mutex mu_;
  std::vector<Upstream> upstreams_ GUARDED_BY(mu_);
  StickyMap served_by_ GUARDED_BY(mu_);
  RelaySnapshot counters_ GUARDED_BY(mu_);  // the six counters; its list unused

  vesk_core::Mutex sessions_mu_;
  std::vector<std::unique_ptr<HttpSession>> sessions_ GUARDED_BY(sessions_mu_);

  vesk_core::Mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<int> pending_ GUARDED_BY(pool_mu_);
  size_t workers_ GUARDED_BY(pool_mu_) = 0;
  size_t idle_workers_ GUARDED_BY(pool_mu_) = 0;
  bool stopping_ GUARDED_BY(pool_mu_) = false;
  // The pool's threads, joined by stop(): a worker still exiting when the process ends
  // would leave its client's per-thread state behind.
  std::vector<std::thread> threads_ GUARDED_BY(pool_mu_);

  NowFn now_ = Clock::now;
  std::atomic<int> listen_fd_{-1};
  uint16_t bound_port_ = 0;
  std::atomic<size_t> open_connections_{0};
};

}  // namespace ormek_top::mining_relay
