// Range catch-up: the window, the requests from gossip and the peers' heights.
#include "ormek_node/arms/catch_up.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "ormek_node/arms/loop_clock.hpp"
#include "ormek_relays/parent_fetch.hpp"
#include "ormek_relays/peer_view.hpp"
#include "vesk_p2p/network/manager.hpp"
#include "vesk_p2p/network/mesh.hpp"

namespace ormek_node::arms {

CatchUp::CatchUp(Inputs in)
    : in_(std::move(in)),
      picker_(in_.swarm, in_.peers),
      range_(std::make_shared<ormek_relays::range_tasks::Shared>()),
      results_(std::make_shared<ormek_relays::range_tasks::ResultChannel>()),
      window_(range_, in_.fetch_inflight) {
  last_request_ = in_.now() - std::chrono::seconds(10);  // the first gap is asked at once
  range_->fetch_chunk.store(ormek_relays::range_tasks::initial_chunk(in_.fetch_chunk));
  range_ports_ = in_.range_ports ? in_.range_ports : std::make_shared<ormek_relays::range_tasks::TaskPorts>();
  if (!range_ports_->send && in_.swarm)
    range_ports_->send = [swarm = in_.swarm](const vesk_p2p::PeerId& p, vesk_core::Bytes data) {
      return swarm->send_request(p, std::move(data));
    };
  if (!range_ports_->check)
    range_ports_->check = [gate = in_.gate](std::vector<ormek_chain_log::block::Block> blocks) {
      return ormek_pipeline::chain::checked_blocks_under(std::move(blocks), gate);
    };
  // Answers are charged to their sender while decoded and waiting; one no honest peer
  // sends counts among its bad messages.
  if (!range_ports_->held && in_.swarm) range_ports_->held = in_.swarm->held();
  if (!range_ports_->bad_answer && in_.swarm)
    range_ports_->bad_answer = [swarm = in_.swarm](const vesk_p2p::PeerId& p) { swarm->report_bad_message(p); };
  if (!in_.range_ports) {
    range_ports_->sync = in_.sync;
    range_ports_->err = in_.err;
  }
  if (in_.wake) results_->set_waker(in_.wake);
}

std::optional<uint64_t> CatchUp::claimed_height() const {
  if (claims_.claimants() == 0) return std::nullopt;
  if (claims_.claimants() == 1) return claims_.highest();
  return claims_.corroborated();
}

CatchUp::~CatchUp() {
  // Tasks still running hold the channel; what they send from now on is dropped.
  results_->close();
}

void CatchUp::on_peer_heights(vesk_core::ByteSpan payload, const std::string& author, const std::string& via,
                              const ormek_pipeline::block::ChainTip& tip, bool halted, uint64_t& highest_seen) {
  if (auto hb = peer_heights::decode_full(payload); hb && in_.swarm) {
    const uint64_t now_ms = unix_ms_now();
    if (admit_view(author, via, now_ms)) {
      const auto agree = peer_heights::agreement(*hb, tip);
      in_.swarm->record_peer_view(author, ormek_relays::peer_view::to_view(*hb, now_ms, agree.tip, agree.state_root));
    }
  }
  if (halted) return;
  // An unsigned height raises the sync target only once a second peer announces it too
  // (heights of blocks whose headers passed the gate raise it on their own roads). A
  // lone peer's word still asks it for one range, bounded by the request gap, unless
  // another peer's word stands against it.
  const uint64_t net = peer_heights::announced_height(payload);
  claims_.note(via, net);
  const uint64_t agreed = claims_.corroborated();
  highest_seen = std::max(highest_seen, agreed);
  const uint64_t ask = claims_.claimants() < 2 ? net : agreed;
  if (tip.next_height() < ask) request_behind_network(ask, tip);
}

bool CatchUp::admit_view(const std::string& author, const std::string& via, uint64_t now_ms) {
  if (author == via) return true;
  auto it = relayed_views_.find(author);
  if (it == relayed_views_.end() && relayed_views_.size() >= kMaxRelayedViewAuthors) {
    // Views the swarm no longer holds free their place.
    std::erase_if(relayed_views_, [&](const auto& kv) {
      return now_ms > kv.second && now_ms - kv.second > vesk_p2p::network::MeshHealth::kViewTtlMs;
    });
    if (relayed_views_.size() >= kMaxRelayedViewAuthors) return false;
  }
  relayed_views_.insert_or_assign(author, now_ms);
  return true;
}

bool CatchUp::request_gate() {
  const auto now = in_.now();
  if (now - last_request_ < ormek_relays::range_tasks::kRequestGap) return false;
  last_request_ = now;
  return true;
}

ormek_relays::range_tasks::Slot CatchUp::slot(uint64_t from, uint64_t to, const ormek_relays::range_tasks::PeerRef& peer) const {
  return {ormek_relays::range_tasks::make_request(from, to, handshake(), in_.backfill_raw, in_.backfill_max_bytes), peer.id,
          peer.text, from, to};
}

void CatchUp::request_behind_network(uint64_t net, const ormek_pipeline::block::ChainTip& tip) {
  if (!request_gate() || !in_.io) return;
  const uint64_t from = tip.next_height();
  const uint64_t width = ormek_relays::range_tasks::usable_chunk(range_->fetch_chunk.load());
  const uint64_t to = from > UINT64_MAX - width ? UINT64_MAX : from + width;
  const auto peer = picker_.capable(to, range_->scores());
  if (!peer) return;
  const uint64_t running = range_->ph_inflight.load();
  if (ormek_relays::parent_fetch::range_in_flight(range_->inflight_ranges, from) || (running != 0 && range_->ph_last_from == from) ||
      running >= ormek_relays::range_tasks::kPeerHeightsMax)
    return;
  range_->ph_inflight.fetch_add(1);
  range_->ph_last_from = from;
  fmt::print(in_.err, "\u21ea rr-backfill: behind via peer-heights (have {}, net {}) \u2014 requesting [{}..={}]\n",
             from, net, from, to);
  ormek_relays::range_tasks::peer_heights_task(*in_.io, slot(from, to, *peer), handles());
}

void CatchUp::request_straight_gap(uint64_t next, uint64_t height, const std::string& avoid) {
  if (!request_gate() || !in_.io) return;
  // A window slot already asks for the next height: a second copy of it would only cost
  // the serving peer a job and this node a decode.
  if (ormek_relays::parent_fetch::range_in_flight(range_->inflight_ranges, next)) return;
  const auto peer = picker_.first_avoiding(avoid);
  if (!peer) return;
  const uint64_t to = next > UINT64_MAX - kGapRequestSpan ? UINT64_MAX : next + kGapRequestSpan;
  fmt::print(in_.err, "\u21ea rr-backfill: gap (have {}, saw {}) \u2014 requesting [{}..={}] from {}\n", next, height,
             next, to, peer->text);
  ormek_relays::range_tasks::gap_request_task(*in_.io, slot(next, to, *peer), handles());
}

void CatchUp::request_braid_gap(uint64_t height, const vesk_core::Hash32& producer, const ormek_pipeline::block::ChainTip& tip) {
  if (!affinity_ || !request_gate()) return;
  const auto peer = picker_.for_producer(*affinity_, producer);
  if (!peer) return;
  const uint64_t from = tip.next_height();
  const uint64_t top = height == UINT64_MAX ? UINT64_MAX : height + 1;
  // A block parked below the chain's next height shows no gap of heights to ask for.
  if (top < from) return;
  const uint64_t chunk = ormek_relays::range_tasks::braid_gap_chunk();
  const uint64_t to = std::min(top, from > UINT64_MAX - chunk ? UINT64_MAX : from + chunk);
  const uint64_t before = braid_gaps_++;
  if (before % ormek_relays::range_tasks::kBraidGapLineEvery == 0)
    fmt::print(in_.err,
               "\u21ea rr-backfill(braid): missing parents at H={} \u2014 requesting [{}..={}] from {} ({} such "
               "requests so far)\n",
               height, from, to, peer->text, braid_gaps_);
  if (!in_.io || ormek_relays::parent_fetch::range_in_flight(range_->inflight_ranges, from) || !range_->take_gap_permit()) return;
  ormek_relays::range_tasks::braid_gap_fill_task(*in_.io, slot(from, to, *peer), handles());
}

void CatchUp::top_up(const ormek_pipeline::block::ChainTip& tip, uint64_t target) {
  ormek_relays::range_tasks::WindowTopUp::Inputs w;
  w.next = tip.next_height();
  w.target = target;
  if (window_.cursor() >= w.target && range_->rewind_to.load() == UINT64_MAX) return;  // nothing to ask
  w.peers = picker_.connected();
  if (w.peers.empty()) return;
  w.heights = picker_.announced_heights();
  w.now = in_.now();
  w.handshake = handshake();
  w.raw = in_.backfill_raw;
  w.max_bytes = in_.backfill_max_bytes;
  auto* io = in_.io;
  window_.top_up(w, [&](ormek_relays::range_tasks::Slot s) { ormek_relays::range_tasks::windowed_range_task(*io, std::move(s), handles()); },
                 range_ports_->sync);
}

void CatchUp::sync_line(const ormek_pipeline::block::ChainTip& tip, uint64_t behind, uint64_t highest_seen) {
  const auto now = std::chrono::steady_clock::now();
  if (behind <= 1 || now - last_sync_line_ < std::chrono::seconds(5)) return;
  const uint64_t h = tip.next_height() ? tip.next_height() - 1 : 0;
  const uint64_t of = highest_seen;
  const double secs = last_sync_line_ == std::chrono::steady_clock::time_point{}
                          ? 0.0
                          : std::chrono::duration<double>(now - last_sync_line_).count();
  const double rate = secs > 0 && h >= sync_line_height_ ? double(h - sync_line_height_) / secs : 0.0;
  const uint64_t eta = rate > 0 ? uint64_t(double(of - h) / rate) : 0;
  fmt::print(in_.err, "\u23f3 sync: H={} of {} ({:.1f}%) \u00b7 {:.0f} blk/s \u00b7 eta {}s\n", h, of,
             of ? 100.0 * double(h) / double(of) : 100.0, rate, eta);
  last_sync_line_ = now;
  sync_line_height_ = h;
}

}  // namespace ormek_node::arms
