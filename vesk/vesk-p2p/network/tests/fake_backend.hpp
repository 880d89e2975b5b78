// A scripted stand-in for the host: records what the manager asks of it.
#pragma once

#include <deque>
#include <memory>

#include "vesk_p2p/network/swarm.hpp"

namespace vesk_p2p::network::testing {

struct FakeLog {
  std::vector<std::pair<std::string, Bytes>> published;
  std::vector<std::string> dialled;
  std::vector<PeerId> disconnected;
  std::vector<std::pair<RequestId, Bytes>> responded;
  std::vector<std::pair<PeerId, Bytes>> requests;
  std::deque<Event> events;
  std::function<void()> notify;
  std::string publish_error;  // non-empty: publish fails with it
  bool respond_ok = true;
  RequestId next_request = 100;
};

class FakeBackend final : public SwarmBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  vesk_core::Result<Multiaddr, std::string> listen(const Multiaddr& a) override { return a; }
  void dial(const Multiaddr& a) override { log_->dialled.push_back(a.to_string()); }
  void disconnect(const PeerId& p) override { log_->disconnected.push_back(p); }
  vesk_core::Result<std::string, std::string> publish(const std::string& t, Bytes d) override {
    if (!log_->publish_error.empty()) return vesk_core::Err(log_->publish_error);
    log_->published.emplace_back(t, std::move(d));
    return std::string("id") + std::to_string(log_->published.size());
  }
  RequestId send_request(const PeerId& p, Bytes d) override {
    log_->requests.emplace_back(p, std::move(d));
    return log_->next_request++;
  }
  bool respond(RequestId id, vesk_core::SharedBytes d) override {
    log_->responded.emplace_back(id, d.to_bytes());
    return log_->respond_ok;
  }
  void kad_bootstrap() override {}
  std::optional<Event> next_event() override {
    if (log_->events.empty()) return std::nullopt;
    auto e = std::move(log_->events.front());
    log_->events.pop_front();
    return e;
  }
  void set_event_notifier(std::function<void()> n) override { log_->notify = std::move(n); }

 private:
  std::shared_ptr<FakeLog> log_;
};

inline PeerId test_peer(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return PeerId::from_ed25519(k);
}

}  // namespace vesk_p2p::network::testing
