// The sync's view of its own swarm: start, stop, the connected peers, publish, and one
// backfill request with a time-out. The driver reaches the network only through this,
// so tests run it on a scripted swarm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_top_sync/block_sync/fetch.hpp"
#include "vesk_p2p/network/events.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_top_sync::block_sync {

// The gossip topics of the dashboard's swarm; it reads only the blocks topic.
std::vector<std::string> sync_gossip_topics();
inline constexpr const char* kPeerHeightsTopic = "/ormek/g3/peer-heights";
inline constexpr const char* kBlocksTopic = "/ormek/g3/blocks";

struct SwarmSummary {
  std::string node_id;
  uint32_t peers = 0;
  bool started = false;
};

class SyncSwarm {
 public:
  virtual ~SyncSwarm() = default;
  // The error text when the swarm cannot start.
  virtual std::optional<std::string> start(boost::asio::io_context& io) = 0;
  virtual void stop() = 0;
  // Peer names in the swarm's order.
  virtual std::vector<std::string> connected_peers() = 0;
  virtual SwarmSummary summary() = 0;
  // Failures are ignored.
  virtual void publish(const std::string& topic, std::vector<uint8_t> data) = 0;
  // One request on "/ormek/backfill/1"; `done` runs exactly once, from any thread.
  virtual void request(const std::string& peer, std::vector<uint8_t> data, std::chrono::milliseconds timeout,
                       std::function<void(RequestOutcome)> done) = 0;
  // The next waiting message of the blocks topic (topic, payload); none when empty.
  virtual std::optional<std::pair<std::string, std::vector<uint8_t>>> next_gossip() { return std::nullopt; }
  // The network layer's waiting events, all at once.
  virtual std::vector<vesk_p2p::network::SwarmAppEvent> drain_events() { return {}; }
};

// The dashboard's own light peer (role "top") with the sync's topics; nullptr and the
// error text when its identity cannot be read.
std::unique_ptr<SyncSwarm> make_vesk_sync_swarm(std::string& error);

}  // namespace ormek_top_sync::block_sync
