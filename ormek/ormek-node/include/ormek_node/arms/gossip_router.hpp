// The swarm's events on the main loop: each heartbeat takes the swarm's whole event list
// and hands each event to its handler, a gossip message by its topic (a topic without a
// handler gets one line, its payload shown safely), an inbound request, a peer's arrival
// or departure to theirs; the node's own announcement goes out first when due (every 5 s).
//
// Each heartbeat handles at most kHeartbeatEventCap events, in queue order, shared among
// the peers that sent them (EventShare, a gossip copy by the connection it came through:
// one peer's flood takes only what the others leave); the rest of that batch is discarded unhandled (counted only). A gossip flood
// thus costs no memory beyond the swarm's own bounded list: peers re-announce blocks and
// heights, and catch-up fetches what was missed.
//
// Inbound requests are answered as soon as the swarm queues them (the swarm's notifier
// wakes the loop driver, which calls `serve_pending` between turns): a peer catching up
// keeps several ranges in flight and must not wait for the next heartbeat for each. The
// other events drained then wait, in order, for the heartbeat, unless a block is among
// them: then the heartbeat's steps run at once over what is held (the announcement when
// due, then those events in queue order), so a gossiped block reaches the chain as it
// arrives instead of up to 250 ms later. A message its topic's `urgent_when` test picks
// is handled at once by itself; what is held keeps waiting. Events handled ahead of a
// heartbeat count against its cap and their senders' shares.
//
// Owner: the main loop task. Only the wake flag is touched by the swarm's notifier
// (an atomic); the swarm handle is thread-safe on its own.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ormek_node/arms/event_share.hpp"
#include "ormek_node/runtime/main_loop.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_p2p/network/events.hpp"

namespace vesk_p2p::network {
class NetworkManager;
}

namespace ormek_node::arms {

// Swarm events handled per heartbeat; the rest of the batch is discarded.
inline constexpr size_t kHeartbeatEventCap = 200;
// The node's own announcement on the peer-heights topic.
inline constexpr std::chrono::seconds kAnnounceEvery{5};
// Characters of an other-topic payload shown in its line.
inline constexpr size_t kOtherTopicPreview = 120;

// What the heartbeat's event intake did since boot.
struct EventCounters {
  uint64_t handled = 0;       // events taken within the cap
  uint64_t discarded = 0;     // events past the cap of their heartbeat
  uint64_t served_early = 0;  // backfill requests answered between heartbeats
  uint64_t announced = 0;     // own heartbeats published (or tried)
};

// The connected peer a gossip message came through (its author when the swarm names
// none). Shares, held bytes, blame and height claims count against it: an author is a
// key anyone can mint afresh for every message, while the peer whose bytes we read and
// decode is the one connection that cost us the work.
inline const vesk_p2p::PeerId& copy_sender(const vesk_p2p::network::app::GossipMessage& m) {
  return m.via.empty() ? m.from : m.via;
}

// Peer-supplied text in an operator line: control characters (C0, DEL, C1) are written as
// \u{..} so a payload cannot forge lines or drive the terminal.
std::string log_safe(std::string_view text);

class GossipRouter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TopicHandler = std::function<void(const vesk_p2p::network::app::GossipMessage&, runtime::LoopState&)>;
  // The handlers of the events that are not gossip; each may be left empty.
  struct PeerHandlers {
    std::function<void(vesk_p2p::network::app::BackfillRequest&, runtime::LoopState&)> request;
    std::function<void(const vesk_p2p::network::app::PeerConnected&)> connected;  // after its line
    std::function<void(const std::string& peer)> disconnected;                    // before its line
    std::function<void(runtime::LoopState&)> announce;  // the own announcement, when due
  };

  // Without a swarm the router does nothing. `wake` (when set) wakes the loop driver from
  // the swarm's notifier when events arrive; `now` is the loop's monotonic clock.
  GossipRouter(std::shared_ptr<vesk_p2p::network::NetworkManager> swarm, Clock now, const std::function<void()>& wake,
               std::FILE* err);
  ~GossipRouter();
  GossipRouter(const GossipRouter&) = delete;
  GossipRouter& operator=(const GossipRouter&) = delete;

  // The handler of messages on `topic` (one per topic).
  void route(std::string topic, TopicHandler handler) { topics_[std::move(topic)] = std::move(handler); }
  // Messages of `topic` for which `test` holds are handled as they arrive, by themselves.
  void urgent_when(std::string topic, std::function<bool(vesk_core::ByteSpan)> test) {
    urgent_[std::move(topic)] = std::move(test);
  }
  PeerHandlers& peer_handlers() noexcept { return peer_; }

  // Position 6: the announcement when due, then the held and newly drained events within
  // the shares of the cap.
  void on_heartbeat(runtime::LoopState& st);
  // Between turns: answers the requests queued since the last look; holds the rest for the
  // heartbeat, or handles what it holds at once when a block is among it; an urgent message
  // is handled at once alone. Cheap when none came.
  void serve_pending(runtime::LoopState& st);

  const EventCounters& counters() const noexcept { return events_; }

 private:
  struct WakeFlag;
  void announce_when_due(runtime::LoopState& st);
  // Keeps the events of `batch` the senders' shares admit, in order; counts the rest.
  void take_shares(std::vector<vesk_p2p::network::SwarmAppEvent>& batch);
  void handle(std::vector<vesk_p2p::network::SwarmAppEvent>& batch, runtime::LoopState& st);
  void on_event(vesk_p2p::network::SwarmAppEvent& ev, runtime::LoopState& st);
  void other_topic(const vesk_p2p::network::app::GossipMessage& msg);
  std::vector<vesk_p2p::network::SwarmAppEvent> take_held();

  std::shared_ptr<vesk_p2p::network::NetworkManager> swarm_;
  Clock now_;
  std::FILE* err_;
  // Whether its topic's urgent_when test picks the message.
  bool urgent(const vesk_p2p::network::app::GossipMessage& m) const;
  std::unordered_map<std::string, TopicHandler> topics_;
  std::unordered_map<std::string, std::function<bool(vesk_core::ByteSpan)>> urgent_;
  PeerHandlers peer_;
  EventCounters events_;
  // The swarm's notifier sets it when events arrived; serve_pending clears it.
  std::shared_ptr<WakeFlag> wake_flag_;
  std::vector<vesk_p2p::network::SwarmAppEvent> held_;    // drained early, for the heartbeat
  std::unordered_map<vesk_p2p::PeerId, size_t> held_by_;  // held_ per sender
  // This heartbeat's cap per sender; what serve_pending handled ahead counts in it.
  EventShare share_{kHeartbeatEventCap};
  std::chrono::steady_clock::time_point last_announce_;
};

}  // namespace ormek_node::arms
