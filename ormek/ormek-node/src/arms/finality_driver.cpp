// Committee votes, GRANDPA's reports and the finality gate on the main loop.
#include "ormek_node/arms/finality_driver.hpp"

#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/loop_clock.hpp"
#include "ormek_node/arms/produce_tick.hpp"
#include "ormek_finality/finality_wire.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node::arms {

FinalityDriver::FinalityDriver(Inputs in, DagRoad* dag, runtime::LoopState& st) : dag_(dag) {
  if (dag_) {
    // GRANDPA (when selected) votes over the braid from the settled tip on.
    ormek_grandpa::GrandpaBoot boot;
    boot.braid_present = true;
    boot.tip = st.tip;
    boot.publish = [swarm = in.swarm](std::vector<uint8_t> payload) {
      if (swarm) (void)swarm->publish(kFinalityVotesTopic, std::move(payload));
    };
    boot.dir = st.dir;
    boot.err = st.err;
    boot.wake = in.wake;
    if (auto g = ormek_grandpa::start_grandpa(boot)) grandpa_.emplace(std::move(*g));
    if (grandpa_) {
      auto* node = &grandpa_->node;
      dag_->grandpa_preferred = [node](const ormek_deruvarav::Braid& braid,
                                       const ormek_pipeline::block::ChainTip& tip) {
        std::optional<vesk_grandpa::Block> settled;
        if (tip.tip_hash && !tip.blocks.empty()) settled = vesk_grandpa::Block{*tip.tip_hash, tip.tip_height()};
        node->set_preferred(braid, settled);
      };
    }
  }
  if (!in.io) return;
  ports_ = std::make_unique<ormek_grandpa::NodeFinalityPorts>(
      *in.io, in.swarm, in.handshake ? std::optional<ormek_relays::parent_fetch::Handshake>(*in.handshake) : std::nullopt,
      in.fetched, [dag](ormek_pipeline::block::ChainTip& tip) {
        if (dag) dag->drain(tip);
      });
  intake_ = std::make_unique<ormek_grandpa::FinalityIntake>(*ports_, grandpa_ ? std::optional(grandpa_->link()) : std::nullopt, st.err);
}

ormek_grandpa::FinalityDeps FinalityDriver::deps(runtime::LoopState& st) const {
  ormek_grandpa::FinalityDeps d;
  d.tip = st.tip;
  d.producer = st.producer;
  if (dag_) {
    d.braid = &dag_->braid;
    d.bodies = &dag_->bodies;
    d.in_flight = &dag_->in_flight;
    d.pending = &dag_->pending_final;
    if (dag_->reorg) d.reorg = &*dag_->reorg;
  }
  if (st.services) {
    d.wire = st.services->finality ? &*st.services->finality : nullptr;
    d.certificate_slot = st.services->finality_cert.get();
    d.signer = st.services->tip_signer ? &*st.services->tip_signer : nullptr;
  }
  return d;
}

std::optional<ormek_grandpa::GrandpaFeed> grandpa_feed_at(int position) {
  if (position == runtime::kGrandpaFinalized) return ormek_grandpa::GrandpaFeed::Finalized;
  if (position == runtime::kGrandpaNeeded) return ormek_grandpa::GrandpaFeed::Needed;
  return std::nullopt;
}

bool FinalityDriver::try_source(int position, runtime::LoopState& st) {
  const auto feed = grandpa_feed_at(position);
  return feed && intake_ && grandpa_ && intake_->try_take(*feed, grandpa_->feeds.get(), deps(st));
}

void FinalityDriver::on_vote_gossip(vesk_core::ByteSpan payload, const std::string& from, runtime::LoopState& st) {
  if (intake_) intake_->on_gossip_finality_vote(payload, from, deps(st));
}

std::optional<vesk_core::Bytes> FinalityDriver::vote(uint64_t height, const vesk_core::Hash32& hash,
                                                     runtime::LoopState& st) {
  auto* svc = st.services;
  if (!svc || !svc->finality || svc->finality->vote_depth() != 0 || ormek_finality::vote_held(nullptr, height)) return std::nullopt;
  return svc->finality->on_block(height, hash, std::nullopt, unix_ms_now());
}

std::optional<vesk_core::Bytes> FinalityDriver::vote(ormek_deruvarav::Braid& braid, const ormek_pipeline::dag::BodyStore& bodies,
                                                     const ormek_pipeline::block::ChainTip& tip, uint64_t height,
                                                     const vesk_core::Hash32& hash, runtime::LoopState& st) {
  auto* svc = st.services;
  if (!svc || !svc->finality) return std::nullopt;
  auto& wire = *svc->finality;
  if (wire.vote_depth() != 0) return ormek_finality::spine_vote(wire, braid, tip, ormek_grandpa::store_lookup(&bodies));
  if (ormek_finality::vote_held(&braid, height)) return std::nullopt;
  return wire.on_block(height, hash, std::nullopt, unix_ms_now());
}

void FinalityDriver::gate(ormek_deruvarav::Braid& braid, const ormek_pipeline::dag::BodyStore& bodies, runtime::LoopState& st) {
  auto* svc = st.services;
  if (!svc || !svc->finality) return;
  JsonSlot& slot = svc->finality_cert ? *svc->finality_cert : own_certificate_slot_;
  ormek_finality::apply_finality_gate(*svc->finality, &braid, slot, ormek_grandpa::store_lookup(&bodies), svc->tip_signer ? &*svc->tip_signer : nullptr,
                      {});
}

}  // namespace ormek_node::arms
