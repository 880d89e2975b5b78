// The sync swarm on vesk-p2p's NetworkManager.
#include <thread>

#include <boost/asio/io_context.hpp>

#include "ormek_top_sync/block_sync/swarm.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_top_sync::block_sync {

std::vector<std::string> sync_gossip_topics() {
  return {"/ormek/g3/tip-proofs", "/ormek/g3/peer-heights", "/ormek/g3/release",
          "/ormek/g3/blocks",     "/ormek/g3/txs",          "/ormek/g3/finality-votes"};
}

namespace {

class VeskSyncSwarm final : public SyncSwarm {
 public:
  explicit VeskSyncSwarm(vesk_p2p::network::NetworkManager m)
      : net_(std::make_shared<vesk_p2p::network::NetworkManager>(std::move(m))) {}
  ~VeskSyncSwarm() override { (void)net_->stop(); }

  std::optional<std::string> start(boost::asio::io_context& io) override {
    auto r = net_->start(io);
    if (!r.ok()) return r.error();
    blocks_ = net_->subscribe(kBlocksTopic);
    return std::nullopt;
  }
  void stop() override { (void)net_->stop(); }
  std::vector<std::string> connected_peers() override {
    std::vector<std::string> out;
    for (const auto& p : net_->connected_peers()) out.push_back(p.to_base58());
    return out;
  }
  SwarmSummary summary() override {
    const auto s = net_->summary();
    return SwarmSummary{s.node_id, s.peer_count, s.started};
  }
  void publish(const std::string& topic, std::vector<uint8_t> data) override {
    (void)net_->publish(topic, std::move(data));
  }
  void request(const std::string& peer, std::vector<uint8_t> data, std::chrono::milliseconds timeout,
               std::function<void(RequestOutcome)> done) override {
    auto id = vesk_p2p::PeerId::parse(peer);
    if (!id.ok()) {
      done(TransportFailure{"bad peer id: " + id.error()});
      return;
    }
    auto fut = std::make_shared<std::future<vesk_p2p::network::RequestResult>>(
        net_->send_request(*id, std::move(data)));
    // The manager's futures have no time limit of their own: a short-lived waiter
    // applies it (requests in flight are bounded by the driver's limits).
    auto cb = std::make_shared<std::function<void(RequestOutcome)>>(std::move(done));
    try {
      std::thread([fut, timeout, cb] {
        if (fut->wait_for(timeout) != std::future_status::ready) {
          (*cb)(TimedOut{});
          return;
        }
        auto r = fut->get();
        if (r.ok())
          (*cb)(std::move(r).value());
        else
          (*cb)(TransportFailure{r.error()});
      }).detach();
    } catch (const std::system_error&) {
      (*cb)(TransportFailure{"could not start the request's waiter"});
    }
  }

  std::optional<std::pair<std::string, std::vector<uint8_t>>> next_gossip() override {
    if (!blocks_) return std::nullopt;
    return blocks_->try_recv();
  }
  std::vector<vesk_p2p::network::SwarmAppEvent> drain_events() override { return net_->drain_events(); }

 private:
  std::shared_ptr<vesk_p2p::network::NetworkManager> net_;
  std::shared_ptr<vesk_p2p::network::Subscription> blocks_;
};

}  // namespace

std::unique_ptr<SyncSwarm> make_vesk_sync_swarm(std::string& error) {
  auto m = vesk_p2p::network::NetworkManager::for_ormek("top");
  if (!m.ok()) {
    error = m.error();
    return nullptr;
  }
  return std::make_unique<VeskSyncSwarm>(std::move(*m).with_gossipsub_topics(sync_gossip_topics()));
}

}  // namespace ormek_top_sync::block_sync
