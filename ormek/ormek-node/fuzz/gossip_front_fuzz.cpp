// Any bytes as a gossip block message, through the header-only reader the main loop runs
// before a body goes to the workers: never a crash; a record the front refuses is one the
// whole reader refuses too (the front never drops a block the node would take); a header
// the front shows is the header the whole record decodes to; and the road that reads the
// front in the loop and the body on the workers ends where the road that reads it all in
// the loop ends (the same tip, the same blocks waiting).
#include <cstdio>
#include <cstdlib>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_node/arms/body_checks.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_node/finality/producers.hpp"
#include "ormek_pipeline/block_intake.hpp"

namespace {

using namespace ormek_node;

ormek_pipeline::chain::ProducerGate fuzz_gate() {
  namespace ps = ormek_finality::producer_signing;
  return ormek_node::producers::gate(ps::ProducerPins(std::vector<ps::Pin>{{vesk_core::Hash32{0x5e}, 1}}));
}

struct Road {
  std::FILE* err = std::fopen("/dev/null", "w");
  arms::ChainLogAppend log{[](vesk_core::ByteSpan) -> vesk_core::Result<void, std::string> { return {}; }, err};
  arms::GossipBlocks g;
  ormek_pipeline::block::ChainTip tip;
  bool halted = false;
  Road(const ormek_pipeline::chain::ProducerGate& gate, bool off_loop) : g(gate, &log, err) {
    g.alert = nullptr;
    // The workers run each check at once, on this thread.
    if (off_loop) g.checks = std::make_shared<arms::BodyChecks>(gate, nullptr, [](std::function<void()> job) { job(); });
  }
  ~Road() { std::fclose(err); }
};

struct World {
  ormek_pipeline::chain::ProducerGate gate = fuzz_gate();
  Road inline_road{gate, false}, off_loop{gate, true};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  const vesk_core::ByteSpan msg(data, size);
  namespace cl = ormek_chain_log::chain_log;
  const auto front = cl::record_header(msg);
  const auto whole = cl::decode_record(msg);
  if (front.kind == cl::RecordHeader::Kind::Refused && whole) std::abort();
  if (front.kind == cl::RecordHeader::Kind::Header && (!front.header || (whole && whole->header != *front.header)))
    std::abort();
  const auto f = ormek_pipeline::intake::read_front(msg, w->gate);
  cl::DecodeBudget budget;
  const auto all = ormek_pipeline::intake::read_offered(msg, w->gate, budget);
  if (f.refused && (all.block || f.refusal.why.empty())) std::abort();
  if (f.refused && f.refusal.gated != all.gated) std::abort();
  // Both roads, the same message.
  w->inline_road.g.on_gossip_block(msg, "12D3KooWfuzz", w->inline_road.tip, w->inline_road.halted, nullptr);
  auto& o = w->off_loop;
  o.g.on_gossip_block(msg, "12D3KooWfuzz", o.tip, o.halted, nullptr);
  for (auto& c : o.g.checks->take()) (void)o.g.take_checked(std::move(c), o.tip, o.halted, nullptr);
  if (o.g.checks->in_check() != 0) std::abort();
  if (o.tip.next_height() != w->inline_road.tip.next_height() || o.g.pending.size() != w->inline_road.g.pending.size() ||
      o.halted || w->inline_road.halted)
    std::abort();
  return 0;
}
