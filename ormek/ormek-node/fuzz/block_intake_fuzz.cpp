// Any bytes offered through BlockIntake::offer on a road from one of a few peers: the
// record reader in its fixed order (message cap, body under the budget, header first,
// then the rest), then the road's ledger (the straight-line pending map and range runs,
// the DAG road's braid and drain, a replay's or the mint's tip), each answer a verdict,
// never a crash, never more of a message's budget than it has, and blame only ever on a
// peer (never on the node's own roads), a refused body's verdict naming its sender.
// First byte: the road (and the mode); second: the peer; the rest: the message.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_pipeline/block_intake.hpp"

namespace {

using namespace ormek_node;

struct QuietPorts : arms::DagPorts {
  arms::Instant now() override { return arms::Instant{} + std::chrono::hours(1); }
  std::vector<std::string> connected_peers() override { return {"12D3KooWfuzz0"}; }
  void fetch_parents(const std::string&, std::vector<vesk_core::Hash32>) override {}
  vesk_core::Result<void, std::string> publish(const char*, vesk_core::Bytes) override { return {}; }
  void applied(const ormek_pipeline::block::ChainTip&) override {}
};

ormek_pipeline::chain::ProducerGate fuzz_gate() {
  namespace ps = ormek_finality::producer_signing;
  return ormek_node::producers::gate(ps::ProducerPins(std::vector<ps::Pin>{{vesk_core::Hash32{0x5e}, 1}}));
}

struct World {
  std::FILE* err = std::fopen("/dev/null", "w");
  ormek_pipeline::chain::ProducerGate gate = fuzz_gate();
  arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, err};
  arms::GossipBlocks g{gate, &log, err};
  QuietPorts ports;
  ormek_pipeline::block::ChainTip tip, dag_tip, own_tip;
  arms::DagRoad dag{{}, gate, &log, &ports, dag_tip, err};
  ormek_pipeline::intake::BlockIntake own{gate};
  bool halted = false;
  World() {
    g.alert = nullptr;
    dag.alert = nullptr;
    // A waiting block may be applied (or drained) during another peer's message: the
    // blame goes to whoever sent the failing body, always a peer.
    auto check = [](const std::string& peer, const std::string&) {
      if (peer.rfind("12D3KooWfuzz", 0) != 0) std::abort();
    };
    g.intake.blame = check;
    dag.intake.blame = check;
    own.blame = [](const std::string&, const std::string&) { std::abort(); };
  }
  ~World() { std::fclose(err); }
};

void check_verdict(const ormek_pipeline::intake::Verdict& v, const ormek_pipeline::intake::Origin& origin) {
  if (v.outcome == ormek_pipeline::intake::Outcome::RefusedBody && v.peer != origin.peer) std::abort();
  if (v.outcome != ormek_pipeline::intake::Outcome::RefusedBody && !v.peer.empty()) std::abort();
  if ((v.outcome == ormek_pipeline::intake::Outcome::RefusedHeader || v.outcome == ormek_pipeline::intake::Outcome::RefusedBody) && v.why.empty())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 2) return 0;
  const uint8_t pick = data[0] % 8;
  const std::string peer = data[1] % 5 == 4 ? std::string() : "12D3KooWfuzz" + std::to_string(data[1] % 5);
  const vesk_core::ByteSpan msg(data + 2, size - 2);
  // Nothing a peer sends halts a road.
  if (w->halted) std::abort();
  static constexpr ormek_pipeline::intake::Road kRoads[] = {ormek_pipeline::intake::Road::Gossip, ormek_pipeline::intake::Road::ByHash, ormek_pipeline::intake::Road::Range};
  switch (pick) {
    case 0: {
      ormek_chain_log::chain_log::DecodeBudget budget;
      auto o = ormek_pipeline::intake::read_offered(msg, w->gate, budget);
      if (budget.left > ormek_chain_log::chain_log::kAnswerDecodeBudget) std::abort();
      if (o.block && !ormek_chain_log::chain_log::within_block_limits(*o.block)) std::abort();
      if (o.block == std::nullopt && o.why.empty()) std::abort();
      break;
    }
    case 1:
    case 2:
    case 3: {
      const ormek_pipeline::intake::Origin origin{peer, kRoads[pick - 1]};
      check_verdict(w->g.offer(msg, origin, w->tip, w->halted, nullptr), origin);
      break;
    }
    case 4: {
      const ormek_pipeline::intake::Origin origin{peer, ormek_pipeline::intake::Road::Gossip};
      check_verdict(w->dag.offer(msg, origin, w->dag_tip), origin);
      break;
    }
    case 5: {
      // A range answer, as the range task decodes it, on either road.
      auto a = ormek_relays::range_tasks::decode_answer(msg);
      if (!a.ok()) break;
      for (const auto& b : a->blocks)
        if (!ormek_chain_log::chain_log::within_block_limits(b)) std::abort();
      if (data[1] & 0x80)
        w->dag.take_range(std::move(a->blocks), 64, w->dag_tip, std::move(a->records), peer);
      else
        w->g.take_range(std::move(a->blocks), peer, w->tip, w->halted, nullptr, std::move(a->records));
      break;
    }
    default: {
      // The node's own roads: a record of the log (replay, snapshot-create) or the mint's
      // block, on a tip of their own; nobody is ever blamed.
      auto b = ormek_chain_log::chain_log::decode_record(msg);
      if (!b) break;
      ormek_pipeline::intake::TipLedger into(w->own, w->own_tip);
      const ormek_pipeline::intake::Origin origin{{}, pick == 6 ? ormek_pipeline::intake::Road::BootReplay : ormek_pipeline::intake::Road::Mint};
      check_verdict(w->own.offer(std::move(*b), origin, into), origin);
      break;
    }
  }
  if (w->g.pending.size() > ormek_pipeline::dag::kPendingCap || w->dag.range_pending.size() > ormek_pipeline::dag::kPendingCap) std::abort();
  return 0;
}
