// The node hands its court every block it applies: a gossiped block lands in the court's
// archive under its header's event-log root.
#include <gtest/gtest.h>

#include "ormek_api/court.hpp"
#include "swarm_support.hpp"

namespace ormek_node::runtime_testing {
namespace {

TEST(CourtRecord, AnAppliedBlockIsArchivedUnderItsHeaderRoot) {
  ormek_api::court::BridgeOptions o;
  o.keys = [](const vesk_core::Hash32&) { return ormek_court::CourtKeys{}; };
  o.warnings = nullptr;
  auto court = ormek_api::court::CourtBridge::create(std::move(o));
  SwarmHarness h(/*with_log=*/true, nullptr, [&](arms::NodeArmsInputs& in) {
    in.wake = [] {};
    in.court = court;
  });
  const auto& block = SwarmHarness::blocks()[0];
  const auto rec = ormek_chain_log::chain_log::encode_record(block);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(h.gossip("/ormek/g3/blocks", *rec));
  h.swarm->notifier()->notify();
  h.serve_pending();
  ASSERT_EQ(h.tip.next_height(), 2u);
  ASSERT_TRUE(court->coverage().has_value());
  EXPECT_EQ(court->coverage()->second, 1u);
  const auto got = court->blocks_in(1, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->root, block.header.event_log_root);
  EXPECT_EQ(got[0]->events, block.events);
  EXPECT_EQ(h.err.count("court archive REFUSED"), 0u);
}

}  // namespace
}  // namespace ormek_node::runtime_testing
