// The arms over the real swarm, mempool, chain log and API: the subsystems built in boot
// order and wired to the router's topics.
#include "ormek_node/arms/node_arms.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "ormek_api/court.hpp"
#include "ormek_api/events.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/mining.hpp"
#include "ormek_node/arms/launch_money_api.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_dandelion/router.hpp"
#include "ormek_handshake/handshake.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_grandpa/gossip/wire.hpp"
#include "ormek_node/arms/loop_clock.hpp"
#include "ormek_node/arms/peer_heights.hpp"
#include "ormek_relays/dandelion_relay.hpp"
#include "ormek_relays/held_ledger.hpp"
#include "ormek_relays/peer_view.hpp"
#include "ormek_relays/serve.hpp"
#include "ormek_relays/serve_read.hpp"
#include "ormek_relays/wg_relay.hpp"
#include "ormek_tx/relay.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node::arms {

namespace app = vesk_p2p::network::app;

namespace {

ChainLogAppend log_rule(runtime::LoopState& st) {
  return ChainLogAppend(
      [&st](vesk_core::ByteSpan rec) -> vesk_core::Result<void, std::string> {
        if (!st.log) return vesk_core::Err(std::string("chain log not open"));
        auto r = st.log->append_bytes(rec);
        if (!r.ok()) return vesk_core::Err(r.error().message);
        return {};
      },
      st.err,
      [&st]() -> vesk_core::Result<void, std::string> {
        if (!st.log) return {};
        auto r = st.log->sync();
        if (!r.ok()) return vesk_core::Err(r.error().message);
        return {};
      });
}

CatchUp::Inputs catch_up_inputs(const NodeArmsInputs& in, std::FILE* err) {
  CatchUp::Inputs c;
  c.swarm = in.swarm;
  c.io = in.io;
  c.gate = in.gate;
  c.handshake = in.handshake;
  c.wake = in.wake;
  c.fetch_chunk = in.fetch_chunk;
  c.fetch_inflight = in.fetch_inflight;
  c.backfill_raw = in.backfill_raw;
  c.backfill_max_bytes = in.backfill_max_bytes;
  c.sync = in.sync;
  c.range_ports = in.range_ports;
  c.now = in.now;
  c.peers = in.peers;
  c.err = err;
  return c;
}

}  // namespace

NodeArms::NodeArms(NodeArmsInputs in, runtime::LoopState& st)
    : in_(std::move(in)),
      err_(st.err),
      log_(log_rule(st)),
      produce_(in_.produce, in_.gate, std::chrono::steady_clock::now(), &log_, in_.out, st.err),
      gossip_(in_.gate, &log_, st.err),
      catch_up_(std::make_unique<CatchUp>(catch_up_inputs(in_, st.err))),
      releases_(in_.releases ? *in_.releases : process_release_ports(st.err)) {
  ports_ = std::make_unique<RoadPorts>(
      RoadPorts::Inputs{in_.swarm, in_.mempool, in_.io, in_.handshake, fetched_,
                        [this](const ormek_pipeline::block::ChainTip& tip) { applied(tip); },
                        [api = in_.api](uint64_t height, uint64_t ts_ms) {
                          if (api && api->state.events)
                            api->state.events->publish(ormek_api::events::Event::tip(height, ts_ms));
                        }},
      *catch_up_, st);
  start_roads(st);
  if (in_.mempool) {
    keeper_ = std::make_unique<MempoolKeeper>(in_.mempool, st.dir, st.err, in_.journal);
    if (st.tip) keeper_->restore(st.tip->state);
  }
  gossip_.node_id = in_.node_id;
  if (dag_) dag_->node_id = in_.node_id;
  wire_intakes();
  router_ = std::make_unique<GossipRouter>(in_.swarm, in_.now, in_.wake, st.err);
  if (in_.wake) fetched_->set_waker(in_.wake);
  dispatch_ = std::make_unique<RequestDispatch>(
      in_.relay, in_.hello,
      [swarm = in_.swarm](uint64_t id, vesk_core::Bytes answer) {
        if (swarm) swarm->respond(id, std::move(answer));
      },
      st.err);
  route_topics();
  // Peers catching up ask us for ranges and blocks by hash.
  if (in_.swarm && st.log) start_server(st);
}

NodeArms::~NodeArms() {
  // Tasks still running hold the channel; what they send from now on is dropped.
  fetched_->close();
}

void NodeArms::start_roads(runtime::LoopState& st) {
  produce_.may_mint = in_.may_mint;
  // A straight-line log holds every block the producer published (synced before it went
  // out), so the floor stands above its chain only after the log lost its tail. A DAG
  // producer's own blocks enter the log once final: after any restart its newest ones
  // are missing with nobody to bring them back, so the floor is not armed there.
  if (st.producer && !st.dir.empty() && !in_.dag)
    produce_.last_signed = LastSigned::open(st.dir / kLastSignedName, st.err);
  produce_.governor = in_.governor;
  produce_.period = in_.produce_period;
  if (st.services && st.services->emission) {
    produce_.emission = &*st.services->emission;
    produce_.emission_dir = st.dir;
  }
  if (in_.dag) {
    dag_ = std::make_unique<DagRoad>(in_.dag_cfg, in_.gate, &log_, ports_.get(), *st.tip, st.err);
    dag_->reorg = ormek_pipeline::chain::follower_reorg::ReorgRing::from_env(st.err);
    fmt::print(st.err, "{}\n", topology_line(in_.dag_cfg.topology_enforce));
    fmt::print(st.err, "{}\n", dag_mode_banner(dag_->braid.config().ghostdag_k));
    produce_.dag = dag_.get();
    catch_up_->use_affinity(&dag_->affinity);
  }
  finality_ = std::make_unique<FinalityDriver>(
      FinalityDriver::Inputs{in_.swarm, in_.io, in_.handshake, fetched_, in_.wake}, dag_.get(), st);
  ports_->attach(finality_.get());
  // After the road (its drain confirms own blocks): the wallet-signed queues, then the shielded one.
  produce_.attach_queues(std::move(in_.queues_before_shielded), std::move(in_.queues_after_shielded));
  produce_.attach_shielded(in_.shielded);
  produce_.attach_mining(in_.mining);
}

void NodeArms::wire_intakes() {
  // A refused body counts against its sender: the range tasks ask it last and the swarm's
  // score table marks the answer failed. The intake decides who a refused body is blamed
  // on; this is the one hook that scores the peer, on either road.
  auto blame = [this](const std::string& peer, const std::string&) {
    catch_up_->shared()->peer_failed(peer);
    if (in_.swarm) in_.swarm->observe_peer_response(peer, 0, 0.0, false);
  };
  gossip_.intake.blame = blame;
  if (dag_) dag_->intake.blame = blame;
  // Gossip bodies are decoded on the workers, on whichever road the node runs; a peer
  // whose failing bodies cost past its cap is dropped at the swarm's budget choke point.
  if (in_.swarm && in_.wake) {
    auto checks = std::make_shared<BodyChecks>(in_.gate, in_.wake);
    auto over_cpu = [swarm = in_.swarm](const std::string& peer) {
      if (auto id = vesk_p2p::PeerId::parse(peer); id.ok()) swarm->disconnect(*id, vesk_p2p::Resource::FailedBodyCpu);
    };
    if (dag_) {
      dag_->checks = std::move(checks);
      dag_->over_cpu = std::move(over_cpu);
    } else {
      gossip_.checks = std::move(checks);
      gossip_.over_cpu = std::move(over_cpu);
    }
  }
  // What waits for its height, its parents or the loop is charged to its sender.
  if (in_.swarm && in_.swarm->held()) {
    auto charges = std::make_shared<ormek_relays::held::AccountCharges>(in_.swarm->held());
    gossip_.pending.attach(charges);
    if (dag_) {
      dag_->range_pending.attach(charges);
      dag_->held_bodies.attach(in_.swarm->held());
    }
  }
}

void NodeArms::route_topics() {
  auto& peer = router_->peer_handlers();
  peer.request = [this](app::BackfillRequest& req, runtime::LoopState& st) { serve_request(req, st); };
  peer.connected = [this](const app::PeerConnected& c) {
    if (keeper_) keeper_->peer_connected();
    if (in_.hello && in_.io) ormek_relays::wg_relay::on_peer_connected(*in_.io, in_.hello, in_.swarm, c.peer, c.addr);
  };
  peer.disconnected = [this](const std::string& p) {
    catch_up_->peer_gone(p);
    gossip_.body_cpu.forget(p);
    if (dag_) dag_->body_cpu.forget(p);
  };
  peer.announce = [this](runtime::LoopState& st) { announce(st); };
  router_->route(std::string(ormek_dandelion::kTxTopic), [this](const app::GossipMessage& m, runtime::LoopState& st) {
    if (!st.halted) (void)dispatch_->on_tx_gossip(vesk_core::ByteSpan(m.data));
  });
  router_->route(kBlocksTopic, [this](const app::GossipMessage& m, runtime::LoopState& st) { on_gossip_block(m, st); });
  // Handled whatever the halted flag says.
  router_->route(kReleaseTopic, [this](const app::GossipMessage& m, runtime::LoopState&) {
    (void)releases_.post(m.data, m.from.to_base58());
  });
  // Handled whatever the halted flag says (its catch-up is not).
  router_->route(kPeerHeightsTopic, [this](const app::GossipMessage& m, runtime::LoopState& st) {
    // A height claim counts for the connection it came through: an author key is free
    // to mint, so one connection relaying many authors is still one claimant.
    catch_up_->on_peer_heights(vesk_core::ByteSpan(m.data), m.from.to_base58(), copy_sender(m).to_base58(), *st.tip,
                               st.halted, gossip_.highest_seen);
  });
  router_->route(kFinalityVotesTopic, [this](const app::GossipMessage& m, runtime::LoopState& st) {
    finality_->on_vote_gossip(vesk_core::ByteSpan(m.data), m.from.to_base58(), st);
  });
  // A commit does not wait for the heartbeat: a voter that holds one proving its block
  // keeps its own off the wire, and the sooner it holds it the fewer voters send theirs.
  // Votes (held before it too) keep waiting: handled together, the voters' precommit sets
  // (and so their commits) stay alike.
  router_->urgent_when(kFinalityVotesTopic, ormek_grandpa::gossip::written_as_commit);
}

void NodeArms::start_server(runtime::LoopState& st) {
  ormek_relays::serve_read::ServeDeps deps;
  deps.dir = st.dir;
  deps.log = st.log;
  deps.respond = [swarm = in_.swarm](uint64_t id, vesk_core::SharedBytes answer) {
    swarm->respond_shared(id, std::move(answer));
  };
  deps.now_ms = unix_ms_now;
  deps.finalized_cache_bytes = in_.serve_finalized_bytes;
  deps.hot_cache_bytes = in_.serve_hot_bytes;
  deps.verify_handshake = [](const ormek_header::aux::EphemeralSessionHandshakeV0& h, std::string_view network,
                             uint64_t now, std::span<const uint8_t> roles) -> std::optional<std::string> {
    std::vector<ormek_header::aux::SessionRole> allowed;
    for (auto r : roles) allowed.push_back(ormek_header::aux::SessionRole(r));
    if (ormek_handshake::verify_handshake(h, network, now, allowed).ok()) return std::nullopt;
    return std::string("handshake refused");
  };
  // Blocks by hash (peers' parent fetches) come from the DAG road's store and window.
  if (dag_)
    deps.body_lookup = [this, tip = st.tip](const vesk_core::Hash32& h) -> std::optional<ormek_chain_log::block::Block> {
      return dag_ ? dag_->lookup(h, *tip) : std::nullopt;
    };
  if (produce_.profile.on)
    deps.before_hot_line = [this] {
      if (auto lines = produce_.profile.report(in_.now(), produce_.frontier_fast, produce_.frontier_counters))
        fmt::print(err_, "{}\n", *lines);
    };
  server_ = std::make_unique<ormek_relays::serve_read::BackfillServer>(std::move(deps));
  served_next_ = st.tip ? st.tip->next_height() : 0;
}

void NodeArms::applied(const ormek_pipeline::block::ChainTip& tip) {
  if (tip.blocks.empty()) return;
  if (server_) {
    // The server's archive root follows every applied block, in order.
    server_->on_window_applied(tip, served_next_);
  }
  record_with_court(tip);
  // The applied height is set with the ledger copy, in one step under its lock, so the API
  // never answers one block's height with another's ledger.
  if (in_.api) in_.api->refresh(tip);
  else if (in_.ledger) in_.ledger->store(std::make_shared<const ormek_state::OrmekState>(tip.state), tip.tip_height());
  else ormek_api::height::set(tip.tip_height());
  // Every node's queue holds what its API and its peers handed it; what the chain now
  // shows leaves it as applied here too, not only on the node that minted it.
  if (in_.shielded) (void)in_.shielded->retire_settled(tip.state);
}

void NodeArms::record_with_court(const ormek_pipeline::block::ChainTip& tip) {
  if (!in_.court) return;
  const uint64_t top = tip.tip_height();
  // A reorganisation may have replaced heights the court holds: go back to where the
  // archive agrees with the chain (one look-up when nothing was replaced).
  uint64_t start = std::min(std::max(court_next_, tip.base_height), top == UINT64_MAX ? top : top + 1);
  while (start > tip.base_height) {
    const auto* b = tip.at(start - 1);
    const auto held = in_.court->blocks_in(start - 1, start - 1);
    if (!b || held.empty() || held[0]->root == b->header.event_log_root) break;
    --start;
  }
  for (uint64_t h = start; h <= top; ++h) {
    const auto* b = tip.at(h);
    if (!b) break;
    // The chain checked every event against its transition's event hash: those are the leaves.
    std::vector<vesk_core::Hash32> leaves;
    leaves.reserve(b->events.size());
    for (const auto& m : b->transition.mutations)
      if (const auto* pe = std::get_if<ormek_state::PushEventHash>(&m)) leaves.push_back(pe->hash);
    if (!in_.court->record_block(h, b->header.event_log_root, b->events, leaves) && court_refused_.size() < 64)
      court_refused_.push_back(h);
    if (h == UINT64_MAX) break;
  }
  court_next_ = top == UINT64_MAX ? top : top + 1;
}

void NodeArms::on_gossip_block(const app::GossipMessage& msg, runtime::LoopState& st) {
  if (st.halted) return;
  // A block is the word of the peer that sent us this copy: what it costs us to hold
  // and the blame for a forged body are that peer's, not the (signing) producer's.
  const std::string sender = copy_sender(msg).to_base58();
  if (dag_) {
    dag_->on_gossip_block(vesk_core::ByteSpan(msg.data), sender, *st.tip);
    return;
  }
  const uint64_t before = st.tip->next_height();
  gossip_.on_gossip_block(vesk_core::ByteSpan(msg.data), sender, *st.tip, st.halted,
                          [this](const ormek_pipeline::block::ChainTip& tip) { applied(tip); });
  ask_straight_gap(before, st);
}

void NodeArms::ask_straight_gap(uint64_t before, runtime::LoopState& st) {
  if (gossip_.ahead && *gossip_.ahead > st.tip->next_height() && !st.halted)
    catch_up_->request_straight_gap(std::max(before, st.tip->next_height()), *gossip_.ahead,
                                    gossip_.body_refused_from);
}

void NodeArms::serve_pending(runtime::MainLoop& loop) {
  auto& st = loop.state();
  router_->serve_pending(st);
  if (auto* checks = body_checks()) take_checked_bodies(checks->take(), st);
}

void NodeArms::settle_body_checks(runtime::MainLoop& loop) {
  if (auto* checks = body_checks()) take_checked_bodies(checks->take_all(), loop.state());
}

BodyChecks* NodeArms::body_checks() const { return dag_ ? dag_->checks.get() : gossip_.checks.get(); }

void NodeArms::take_checked_bodies(std::vector<BodyChecks::Checked> checked, runtime::LoopState& st) {
  if (dag_) {
    // As on_gossip_block: a halted node takes no gossip blocks.
    if (st.halted) return;
    for (auto& c : checked) (void)dag_->take_checked(std::move(c), *st.tip);
    return;
  }
  for (auto& c : checked) {
    const uint64_t before = st.tip->next_height();
    (void)gossip_.take_checked(std::move(c), *st.tip, st.halted,
                               [this](const ormek_pipeline::block::ChainTip& tip) { applied(tip); });
    ask_straight_gap(before, st);
  }
}

void NodeArms::on_produce_tick(runtime::MainLoop& loop) {
  auto& st = loop.state();
  if (st.settle_start) {
    settle_step(loop);
    return;
  }
  const auto h = produce_.tick(*st.tip, st.minting_open, *ports_);
  // The court refused the block just minted: its archive, and so disclosures, stop short.
  if (h && std::find(court_refused_.begin(), court_refused_.end(), *h) != court_refused_.end())
    fmt::print(st.err, "{}\n", ormek_api::court::refused_block_line(*h));
  court_refused_.clear();
  if (auto period = produce_.take_new_period()) loop.recreate_produce_interval(std::chrono::steady_clock::now(), *period);
  if (h) snapshot_when_due(st);
}

void NodeArms::settle_step(runtime::MainLoop& loop) {
  auto& st = loop.state();
  const auto now = in_.now();
  const auto elapsed = now < *st.settle_start ? std::chrono::steady_clock::duration::zero() : now - *st.settle_start;
  const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (dag_) {
    // The last block's record goes out first if it was still being made.
    produce_.flush_deferred(*st.tip, *ports_);
    // The node's own blocks settle through the braid: wait for them, within the grace.
    auto line = dag_->settle_step(*st.tip, ms, st.shutdown_grace_ms);
    if (!line) return;
    fmt::print(st.err, "{}\n", *line);
  } else {
    // Straight-line blocks settle as they apply: nothing is left to wait for.
    const uint64_t next = st.tip->next_height();
    fmt::print(st.err, "\u23f9 graceful shutdown: frontier fully settled at H={} ({:.1f}s)\n", next ? next - 1 : 0,
               std::chrono::duration<double>(elapsed).count());
  }
  loop.snapshot_and_stop(now);
}

void NodeArms::snapshot_when_due(runtime::LoopState& st) {
  if (st.snapshot_every == 0 || st.tip->next_height() % st.snapshot_every != 0 || !st.gate->try_take()) return;
  if (auto snap = ormek_pipeline::snapshot::capture(*st.tip)) {
    if (st.log) (void)st.log->sync();
    runtime::start_snapshot_save(std::move(*snap), st.dir, st.gate, st.save, st.err, false);
  } else {
    st.gate->release();
  }
}

void NodeArms::on_dag_summary(runtime::MainLoop&) {
  if (dag_ && in_.dag_view) in_.dag_view(dag_->summary(unix_ms_now()));
}

void NodeArms::on_heartbeat(runtime::MainLoop& loop) {
  auto& st = loop.state();
  // Only a producer takes transactions out of the mempool for blocks. Every node keeps
  // what waits until it is applied: the sweep lets the applied go (so the lane does not
  // fill) and re-announces the rest, which a restarted producer may have lost.
  if (keeper_) {
    auto again = keeper_->on_heartbeat(*st.tip, produce_.held, in_.now());
    if (!again.empty() && in_.swarm) reannounce(again);
  }
  if (!in_.swarm) return;
  router_->on_heartbeat(st);
  catch_up_->sync_line(*st.tip, gossip_.behind(*st.tip), gossip_.highest_seen);
}

void NodeArms::on_stop(runtime::MainLoop&) {
  if (keeper_) keeper_->at_stop(produce_.held);
}

void NodeArms::reannounce(const std::vector<ormek_tx::SignedTx>& txs) {
  // Fluffed straight onto the transactions topic: a peer that lost them (a restarted
  // producer) admits them; the others count them as duplicates.
  uint64_t sent = 0;
  for (const auto& stx : txs) {
    const std::string json = vesk_codec::to_json_string(stx);
    ormek_tx::RelayedTx relayed{ormek_tx::RelayedSignedJson{vesk_core::Bytes(json.begin(), json.end())}};
    auto m = ormek_relays::dandelion_relay::wrap(relayed);
    if (m && in_.swarm->publish(std::string(ormek_dandelion::kTxTopic), std::move(m->second)).ok()) ++sent;
  }
  if (sent) fmt::print(err_, "\U0001f4e3 re-announced {} waiting transaction(s)\n", sent);
}

void NodeArms::announce(runtime::LoopState& st) {
  const auto summary = in_.swarm->summary();
  const uint64_t ms = unix_ms_now();
  const auto hb = peer_heights::own_heartbeat(in_.node_id, summary.peer_count, summary.started, *st.tip, ms);
  in_.swarm->set_local_view(ormek_relays::peer_view::to_view(hb, ms, std::nullopt, std::nullopt));
  if (dag_ && dag_->reorg) dag_->reorg->maybe_capture(*st.tip);
  if (auto r = in_.swarm->publish(kPeerHeightsTopic, hb.encode()); !r.ok())
    fmt::print(st.err, "\u26a0 publish peer-heights failed: {}\n", r.error());
  const auto [longest, longest_cpu] = st.turn_gap.take();
  fmt::print(st.err, "\u26a1 heartbeat \u2014 peers={} started={}\n", summary.peer_count, summary.started);
  fmt::print(st.err, "\u23f1 main loop: longest turn {:.1f} ms ({:.1f} ms on the CPU) since the last heartbeat\n",
             std::chrono::duration<double, std::milli>(longest).count(),
             std::chrono::duration<double, std::milli>(longest_cpu).count());
  StatusReport::Sources sources;
  if (dag_) {
    sources.braid = &dag_->braid;
    sources.frontier = &dag_->last_frontier;
  }
  if (finality_) sources.grandpa = finality_->grandpa();
  if (st.services && st.services->finality) sources.wire = &*st.services->finality;
  sources.next_height = st.tip->next_height();
  status_.on_heartbeat(sources, st.err);
}

void NodeArms::serve_request(app::BackfillRequest& req, runtime::LoopState& st) {
  // The self-profile's inline-serve time: every inbound request, stems and hellos too.
  struct Timed {
    MintProfile& p;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      if (p.on)
        p.inline_serve_us += uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
  } timed{produce_.profile};
  const auto peer = req.peer.to_base58();
  if (server_ && server_->handle(peer, req.request_id, req.request, *st.tip)) return;
  (void)dispatch_->on_request(peer, req.request_id, req.request);
}

bool NodeArms::try_source(int position, runtime::MainLoop& loop) {
  auto& st = loop.state();
  if (position == runtime::kGrandpaFinalized || position == runtime::kGrandpaNeeded)
    return finality_->try_source(position, st);
  if (position == runtime::kParentFetch) {
    auto blocks = fetched_->try_recv();
    if (!blocks) return false;
    // Without a braid a by-hash answer has nowhere to go.
    if (dag_) dag_->take_fetched(std::move(*blocks), *st.tip);
    return true;
  }
  if (position != runtime::kRangeBackfill) return false;
  auto batch = catch_up_->take_batch();
  // Runs a DAG road left waiting when its last take had applied its share go on now, as
  // the take of the answer that brought them would have (each waiting block keeps its
  // sender, so the take needs no name of its own).
  if (!batch && dag_ && !st.halted && dag_->range_run_ready(*st.tip))
    batch.emplace(std::string(), std::vector<ormek_chain_log::block::Block>{});
  if (!batch) return false;
  if (dag_) {
    // Answers that arrive while the runs apply join the range buffer between the runs
    // (blocks the window asked for wait there uncharged): left in the channel they stay
    // charged to their sender, and a catch-up applying tens of thousands of blocks in one
    // go would push an honest peer past its share and cost the connection.
    // With none waiting, the window is topped up for the heights the runs so far freed:
    // the serving peers work on the next answers while the rest applies, instead of
    // sitting idle until the whole catch-up is in.
    auto more = [this, &st, &loop](std::vector<ormek_chain_log::block::Block>& blocks,
                                   std::vector<vesk_core::Bytes>& records, std::string& peer) {
      if (st.halted) return false;
      auto next = catch_up_->take_batch();
      if (!next) {
        top_up(loop);
        return false;
      }
      blocks = std::move(next->blocks);
      records = std::move(next->records);
      peer = std::move(next->peer);
      return true;
    };
    // A halted node takes no more range blocks.
    if (!st.halted)
      dag_->take_range(std::move(batch->blocks), gossip_.highest_seen, *st.tip, std::move(batch->records), batch->peer,
                       more, kRangeRunsPerTake);
    // A refused range block's height goes back to the window, to be asked of another peer.
    if (auto h = std::exchange(dag_->refused_range_height, std::nullopt); h && !st.halted)
      catch_up_->shared()->lower_rewind(*h);
    return true;
  }
  // A halted node takes no more range blocks (take_range drops them).
  gossip_.take_range(std::move(batch->blocks), batch->peer, *st.tip, st.halted,
                     [this](const ormek_pipeline::block::ChainTip& tip) { applied(tip); }, std::move(batch->records),
                     batch->checked_under);
  // A refused range block's height goes back to the window, to be asked of another peer.
  if (auto h = std::exchange(gossip_.refused_range_height, std::nullopt); h && !st.halted)
    catch_up_->shared()->lower_rewind(*h);
  return true;
}

void NodeArms::top_up(runtime::MainLoop& loop) {
  auto& st = loop.state();
  if (!in_.swarm || !in_.io || st.producer || st.halted) return;
  // Heights the gate passed (a DAG road's gossip headers among them) or that two peers
  // announce: one peer's unsigned word never sets how far the window reaches.
  catch_up_->top_up(*st.tip, std::max(gossip_.highest_seen, dag_ ? dag_->highest_seen : 0));
}

}  // namespace ormek_node::arms
