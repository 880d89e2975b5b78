// The heartbeat's event intake and the topic router over the real swarm.
#include "ormek_node/arms/gossip_router.hpp"

#include <atomic>
#include <variant>

#include "fmt/format.h"
#include "ormek_node/arms/produce_tick.hpp"
#include "vesk_core/text.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node::arms {

namespace app = vesk_p2p::network::app;

namespace {

// The peer an event came from, for its share of the heartbeat; empty when none.
vesk_p2p::PeerId sender_of(const vesk_p2p::network::SwarmAppEvent& ev) {
  if (const auto* m = std::get_if<app::GossipMessage>(&ev)) return copy_sender(*m);
  if (const auto* r = std::get_if<app::BackfillRequest>(&ev)) return r->peer;
  if (const auto* c = std::get_if<app::PeerConnected>(&ev)) return c->peer;
  if (const auto* d = std::get_if<app::PeerDisconnected>(&ev)) return d->peer;
  return {};
}

}  // namespace

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = uint8_t(text[i]);
    uint32_t cp = UINT32_MAX;
    if (b < 0x20 || b == 0x7f) cp = b;
    // C1 controls are U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
    else if (b == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 && uint8_t(text[i + 1]) <= 0x9F)
      cp = uint8_t(text[++i]);
    if (cp == UINT32_MAX)
      out.push_back(char(b));
    else
      out += fmt::format("\\u{{{:x}}}", cp);
  }
  return out;
}

struct GossipRouter::WakeFlag {
  std::atomic<bool> pending{false};
  std::function<void()> wake;
};

GossipRouter::GossipRouter(std::shared_ptr<vesk_p2p::network::NetworkManager> swarm, Clock now,
                           const std::function<void()>& wake, std::FILE* err)
    : swarm_(std::move(swarm)), now_(std::move(now)), err_(err), wake_flag_(std::make_shared<WakeFlag>()) {
  last_announce_ = now_();
  if (!wake) return;
  wake_flag_->wake = wake;
  // Each swarm event may be a peer's request: wake the driver once until it has looked.
  if (swarm_)
    swarm_->notifier()->add_hook([weak = std::weak_ptr<WakeFlag>(wake_flag_)] {
      auto f = weak.lock();
      if (!f) return false;
      if (!f->pending.exchange(true)) f->wake();
      return true;
    });
}

GossipRouter::~GossipRouter() = default;

void GossipRouter::announce_when_due(runtime::LoopState& st) {
  if (now_() - last_announce_ < kAnnounceEvery) return;
  last_announce_ = now_();
  ++events_.announced;
  if (peer_.announce) peer_.announce(st);
}

std::vector<vesk_p2p::network::SwarmAppEvent> GossipRouter::take_held() {
  auto batch = std::move(held_);
  held_.clear();
  held_by_.clear();
  return batch;
}

void GossipRouter::on_heartbeat(runtime::LoopState& st) {
  if (!swarm_) return;
  announce_when_due(st);
  auto batch = take_held();
  for (auto& ev : swarm_->drain_events()) batch.push_back(std::move(ev));
  // What serve_pending handled ahead since the last heartbeat counts in the shares.
  take_shares(batch);
  share_.reset();
  handle(batch, st);
}

void GossipRouter::serve_pending(runtime::LoopState& st) {
  if (!swarm_ || !wake_flag_->pending.exchange(false)) return;
  bool block_held = false;
  std::vector<vesk_p2p::network::SwarmAppEvent> alone;  // urgent, not blocks: handled now, by themselves
  for (auto& ev : swarm_->drain_events()) {
    if (auto* req = std::get_if<app::BackfillRequest>(&ev)) {
      ++events_.served_early;
      if (peer_.request) peer_.request(*req, st);
      continue;
    }
    // Past the sender's share of the heartbeat these would be discarded there: drop them now.
    const vesk_p2p::PeerId from = sender_of(ev);
    size_t& waiting = held_by_[from];
    if (share_.exhausted(from, waiting)) {
      ++events_.discarded;
      continue;
    }
    ++waiting;
    if (const auto* m = std::get_if<app::GossipMessage>(&ev); m && m->topic == kBlocksTopic) {
      block_held = true;
    } else if (m && urgent(*m)) {
      --waiting;
      alone.push_back(std::move(ev));
      continue;
    }
    held_.push_back(std::move(ev));
  }
  if (!alone.empty()) {
    // What is held keeps waiting (votes handled together keep the voters' views alike).
    take_shares(alone);
    handle(alone, st);
  }
  if (!block_held) return;
  // A block does not wait for the heartbeat: the steps run now over what is held, as the
  // heartbeat would run them (the announcement when due, then the events in queue
  // order), and they count against the cap of the heartbeat that would have taken them.
  announce_when_due(st);
  auto batch = take_held();
  take_shares(batch);
  handle(batch, st);
}

bool GossipRouter::urgent(const app::GossipMessage& m) const {
  auto it = urgent_.find(m.topic);
  return it != urgent_.end() && it->second && it->second(vesk_core::ByteSpan(m.data));
}

void GossipRouter::take_shares(std::vector<vesk_p2p::network::SwarmAppEvent>& batch) {
  std::vector<vesk_p2p::PeerId> senders;
  senders.reserve(batch.size());
  for (const auto& ev : batch) senders.push_back(sender_of(ev));
  const auto keep = share_.admit(senders);
  size_t n = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!keep[i]) continue;
    if (n != i) batch[n] = std::move(batch[i]);  // never onto itself: that would empty it
    ++n;
  }
  events_.discarded += batch.size() - n;
  batch.erase(batch.begin() + long(n), batch.end());
}

void GossipRouter::handle(std::vector<vesk_p2p::network::SwarmAppEvent>& batch, runtime::LoopState& st) {
  for (auto& ev : batch) {
    ++events_.handled;
    on_event(ev, st);
  }
}

void GossipRouter::on_event(vesk_p2p::network::SwarmAppEvent& ev, runtime::LoopState& st) {
  if (auto* req = std::get_if<app::BackfillRequest>(&ev)) {
    if (peer_.request) peer_.request(*req, st);
    return;
  }
  if (auto* c = std::get_if<app::PeerConnected>(&ev)) {
    fmt::print(err_, "\U0001f517 peer connected  {}  {}\n", c->peer.to_base58(), log_safe(c->addr));
    if (peer_.connected) peer_.connected(*c);
    return;
  }
  if (auto* d = std::get_if<app::PeerDisconnected>(&ev)) {
    const std::string peer = d->peer.to_base58();
    if (peer_.disconnected) peer_.disconnected(peer);
    fmt::print(err_, "\U0001f50c peer disconnected  {}\n", peer);
    return;
  }
  auto* msg = std::get_if<app::GossipMessage>(&ev);
  if (!msg) return;  // other kinds are not the loop's business
  if (auto it = topics_.find(msg->topic); it != topics_.end()) {
    it->second(*msg, st);
    return;
  }
  other_topic(*msg);
}

void GossipRouter::other_topic(const app::GossipMessage& msg) {
  const std::string_view text(reinterpret_cast<const char*>(msg.data.data()), msg.data.size());
  std::string preview;
  if (vesk_core::is_valid_utf8(text)) {
    size_t chars = 0, end = 0;
    while (end < text.size() && chars < kOtherTopicPreview) {
      ++chars;
      ++end;
      while (end < text.size() && (uint8_t(text[end]) & 0xC0) == 0x80) ++end;
    }
    preview = log_safe(text.substr(0, end));
  } else {
    preview = fmt::format("<{} bytes>", msg.data.size());
  }
  fmt::print(err_, "\U0001f4e8 {} from {} \u2014 {}\n", log_safe(msg.topic), msg.from.to_base58(), preview);
}

}  // namespace ormek_node::arms
