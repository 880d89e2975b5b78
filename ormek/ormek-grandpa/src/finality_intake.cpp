// The loop's finality handlers, the node's ports for them and the voter's start at boot.
#include "ormek_grandpa/finality_intake.hpp"

#include <chrono>

#include "fmt/format.h"
#include "ormek_finality/vote.hpp"
#include "ormek_grandpa/held.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_relays/peer_choice.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_grandpa {

std::string finalized_line(uint64_t height, uint64_t round, const ormek_pipeline::block::ChainTip& tip,
                           const grandpa_node::PendingFinal& pending) {
  const uint64_t next = tip.next_height();
  const std::string p = pending ? fmt::format("Some({})", pending->height) : std::string("None");
  return fmt::format("\U0001f3c1 grandpa: finalized H={} (round {}) \u00b7 settled H={} \u00b7 pending {}", height,
                     round, next ? next - 1 : 0, p);
}

std::string certificate_line(uint64_t height, std::optional<uint64_t> assembly_ms) {
  const std::string t = assembly_ms ? fmt::format("{}ms", *assembly_ms) : std::string("unknown");
  return fmt::format("\U0001f512 finality: certificate at H={} (assembled in {})", height, t);
}

FinalityIntake::FinalityIntake(FinalityPorts& ports, std::optional<GrandpaLink> grandpa, std::FILE* err)
    : ports_(ports), grandpa_(std::move(grandpa)), err_(err) {}

bool FinalityIntake::line_due(uint64_t& last_ms, uint64_t now) {
  const uint64_t elapsed = now >= last_ms ? now - last_ms : 0;
  if (elapsed < kFinalityLineGapMs) return false;
  last_ms = now;
  return true;
}

void FinalityIntake::on_finalized(const grandpa_node::Finalized& report, const FinalityDeps& d) {
  grandpa_node::PendingFinal& pending = d.pending ? *d.pending : own_pending_;
  grandpa_node::take_finalized(pending, report);
  if (d.reorg) d.reorg->note_finalized(report.number);
  // The API's finalized height (/v1/integrity, /v1/finality/certificate) follows the
  // voter: the newest GRANDPA-final block, never going back.
  if (report.number > grandpa_published_) {
    grandpa_published_ = report.number;
    ormek_finality::JsonSlot& slot = d.certificate_slot ? *d.certificate_slot : own_certificate_slot_;
    slot.store(fmt::format("{{\"gate\":\"grandpa\",\"height\":{},\"round\":{},\"spine_block_hash\":\"{}\"}}",
                           report.number, report.round, vesk_core::hex_encode(report.hash)));
  }
  if (d.braid && d.tip) {
    // The outcome table (clear, keep, or clear after a line) is apply_final's.
    (void)grandpa_node::apply_final(*d.braid, pending,
                                    [this](const std::string& line) { fmt::print(err_, "{}\n", line); });
    ports_.drain(*d.tip);
  }
  if (d.tip && line_due(last_grandpa_line_ms_, ports_.wall_ms()))
    fmt::print(err_, "{}\n", finalized_line(report.number, report.round, *d.tip, pending));
}

void FinalityIntake::on_needed(const std::vector<Hash32>& hashes, const FinalityDeps& d) {
  // The store is keyed by block hash, so the key is the hash the tree takes.
  std::vector<std::pair<Hash32, const ormek_chain_log::block::Block*>> found;
  std::vector<Hash32> missing;
  for (const Hash32& h : hashes) {
    const ormek_chain_log::block::Block* b = nullptr;
    if (d.bodies)
      if (auto it = d.bodies->find(h); it != d.bodies->end()) b = &it->second;
    // An applied block leaves the store; the tip's window still holds it (each block's hash
    // is its successor's parent link). Asking a peer for it would only bring back a block
    // the braid refuses as below its final height.
    if (!b && d.tip && !d.tip->blocks.empty()) {
      const auto& w = d.tip->blocks;
      if (d.tip->tip_hash == h) {
        b = &w.back();
      } else {
        for (size_t i = w.size(); i-- > 1;)
          if (w[i].header.parent_hash == h) {
            b = &w[i - 1];
            break;
          }
      }
    }
    if (b)
      found.emplace_back(h, b);
    else
      missing.push_back(h);
  }
  if (!found.empty() && grandpa_ && grandpa_->spine_tree) {
    std::lock_guard lk(grandpa_->spine_tree->mu);
    for (const auto& [h, b] : found)
      (void)grandpa_->spine_tree->tree.insert_or_park(h, b->header.parent_hash, b->header.height);
  }
  ormek_relays::parent_fetch::InFlight& table = d.in_flight ? *d.in_flight : own_in_flight_;
  std::vector<Hash32> asked = table.take_new(missing, ports_.now());
  const uint64_t n = asks_++;
  const size_t asked_count = asked.size();
  if (!asked.empty()) {
    const auto peers = ports_.connected_peers();
    if (const auto* peer = ormek_relays::peer_pick::in_rotation(peers, n)) ports_.fetch(*peer, std::move(asked));
  }
  if (n % kNeededLineEvery == 0)
    fmt::print(err_,
               "\U0001f3c1 grandpa: needs blocks \u2014 {} handed over from our store, {} asked by hash ({} asks so "
               "far)\n",
               found.size(), asked_count, n + 1);
}

void FinalityIntake::on_gossip_finality_vote(vesk_core::ByteSpan payload, std::string_view from,
                                             const FinalityDeps& d) {
  if (grandpa_ && grandpa_->on_wire) grandpa_->on_wire(payload, from);
  const uint64_t now = ports_.wall_ms();
  if (d.wire && !d.wire->observer().committee().empty()) {
    // A GRANDPA message does not decode here; it was the transport's.
    if (auto vote = ormek_finality::decode_vote_json(payload)) {
      const auto out = d.wire->observer().observe(std::move(*vote), now);
      if (out.kind == ormek_finality::observer::ObserveOutcome::Kind::Certified && d.reorg)
        d.reorg->note_finalized(out.height);
      if (out.kind == ormek_finality::observer::ObserveOutcome::Kind::Certified &&
          line_due(last_certificate_line_ms_, now))
        fmt::print(err_, "{}\n", certificate_line(out.height, out.latency_ms));
    }
  }
  if (d.wire) {
    ormek_finality::apply_finality_gate(*d.wire, d.braid, d.certificate_slot ? *d.certificate_slot : own_certificate_slot_,
                        store_lookup(d.bodies), d.signer, d.publish_certificate);
  }
  if (d.producer && d.braid && d.tip) ports_.drain(*d.tip);
}

ormek_finality::BodyLookup store_lookup(const ormek_pipeline::dag::BodyStore* bodies) {
  return [bodies](const Hash32& h) -> const ormek_chain_log::block::Block* {
    if (!bodies) return nullptr;
    auto it = bodies->find(h);
    return it == bodies->end() ? nullptr : &it->second;
  };
}

bool FinalityIntake::try_take(GrandpaFeed feed, GrandpaFeeds* feeds, const FinalityDeps& d) {
  if (!feeds) return false;
  if (feed == GrandpaFeed::Finalized) {
    auto f = feeds->finalized.try_pop();
    if (!f) return false;
    on_finalized(*f, d);
    return true;
  }
  auto n = feeds->needed.try_pop();
  if (!n) return false;
  on_needed(*n, d);
  return true;
}

// ---------------------------------------------------------------- the node's ports

NodeFinalityPorts::NodeFinalityPorts(boost::asio::io_context& io,
                                     std::shared_ptr<vesk_p2p::network::NetworkManager> swarm,
                                     std::optional<ormek_relays::parent_fetch::Handshake> handshake,
                                     std::shared_ptr<ormek_relays::parent_fetch::ResultsChannel> results,
                                     std::function<void(ormek_pipeline::block::ChainTip&)> drain)
    : io_(io),
      swarm_(std::move(swarm)),
      handshake_(std::move(handshake)),
      results_(std::move(results)),
      drain_(std::move(drain)) {}

uint64_t NodeFinalityPorts::wall_ms() { return ormek_finality::finality_wire::now_ms(); }

ormek_relays::parent_fetch::Clock::time_point NodeFinalityPorts::now() { return ormek_relays::parent_fetch::Clock::now(); }

std::vector<vesk_p2p::PeerId> NodeFinalityPorts::connected_peers() {
  return swarm_ ? swarm_->connected_peers() : std::vector<vesk_p2p::PeerId>{};
}

void NodeFinalityPorts::fetch(const vesk_p2p::PeerId& peer, std::vector<Hash32> hashes) {
  if (!swarm_ || !results_) return;
  ormek_relays::parent_fetch::spawn_parent_fetch(io_, swarm_, peer, std::move(hashes), handshake_, results_);
}

void NodeFinalityPorts::drain(ormek_pipeline::block::ChainTip& tip) {
  if (drain_) drain_(tip);
}

// ---------------------------------------------------------------- the voter at boot

GrandpaLink GrandpaRun::link() const {
  GrandpaLink l;
  l.on_wire = [t = node.transport](vesk_core::ByteSpan payload, std::string_view from) { t->on_wire(payload, from); };
  l.spine_tree = node.env->tree();
  return l;
}

std::optional<GrandpaRun> start_grandpa(const GrandpaBoot& boot) {
  if (!grandpa_node::enabled() || !boot.braid_present) return std::nullopt;
  std::optional<vesk_grandpa::Block> anchor;
  if (boot.tip && !boot.tip->blocks.empty() && boot.tip->tip_hash)
    anchor = vesk_grandpa::Block{*boot.tip->tip_hash, boot.tip->tip_height()};
  std::optional<Hash32> genesis;
  if (boot.genesis_hash) {
    genesis = boot.genesis_hash();
  } else if (auto g = ormek_pipeline::genesis::build_genesis(); g.ok()) {
    genesis = g->hash();
  }
  if (!anchor || !genesis) {
    fmt::print(boot.err, "\U0001f3c1 grandpa: NOT started \u2014 no settled tip or genesis to anchor on\n");
    return std::nullopt;
  }
  // The ledger's window, oldest first: each block's hash is its successor's parent link.
  std::vector<grandpa_node::SettledLink> settled;
  const auto& w = boot.tip->blocks;
  settled.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i)
    settled.push_back({i + 1 < w.size() ? w[i + 1].header.parent_hash : *boot.tip->tip_hash, w[i].header.parent_hash,
                       w[i].header.height});
  std::FILE* err = boot.err;
  auto node = grandpa_node::GrandpaNode::start(
      boot.publish, *genesis, *anchor, boot.dir, [err](const std::string& line) { fmt::print(err, "{}\n", line); },
      settled);
  if (!node) return std::nullopt;
  auto feeds = std::make_shared<GrandpaFeeds>();
  if (boot.wake) feeds->set_waker(boot.wake);
  // The voter's reports go to the bounded feeds from now on; what it reported before the
  // switch is moved over once.
  node->env->set_on_finalized([feeds](const Hash32& hash, uint64_t number, uint64_t round) {
    feeds->finalized.push_superseding(grandpa_node::Finalized{hash, number, round});
  });
  node->env->set_needed_blocks([feeds](std::vector<Hash32> hashes) { (void)feeds->needed.push(std::move(hashes)); });
  using Poll = ormek_grandpa::Channel<grandpa_node::Finalized>::Receiver::Poll;
  grandpa_node::Finalized f;
  while (node->finalized_rx.try_take(f) == Poll::Item) feeds->finalized.push_superseding(f);
  std::vector<Hash32> need;
  while (node->needed_rx.try_take(need) == ormek_grandpa::Channel<std::vector<Hash32>>::Receiver::Poll::Item)
    (void)feeds->needed.push(std::move(need));
  return GrandpaRun{std::move(*node), std::move(feeds)};
}

}  // namespace ormek_grandpa
