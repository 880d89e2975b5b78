// The produce tick and the wallet-signed queues: their work goes into the block in the
// hand-over order under each request's key (two equal operations signed apart both
// land), an applied own block empties them by key, and a key the chain already holds
// leaves its queue at the hand-over without being offered.
#include <gtest/gtest.h>

#include "ormek_api/pending_queue.hpp"
#include "ormek_api/signed_requests.hpp"
#include "runtime_support.hpp"
#include "test_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using pipeline_testing::TestChain;
using vesk_core::Hash32;

struct TestPolicy {
  static constexpr std::string_view kName = "test";
  using Extra = ormek_api::pending::NoExtra;
  static std::string gave_up_line(const ormek_api::pending::Entry<Extra>&, double, const Hash32&) { return "gave up\n"; }
};
using Queue = ormek_api::pending::PendingQueue<TestPolicy>;

struct Rig {
  TestChain c;
  FakeLog log;
  Console out, err;
  FakePorts ports;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::ProduceTick tick;
  ormek_pipeline::block::ChainTip tip;
  bool open = false;
  std::shared_ptr<Queue> before = std::make_shared<Queue>(), after = std::make_shared<Queue>();

  Rig() : tick({}, c.gate, ports.t, &append, out.f, err.f), tip(c.tip) {
    pipeline_testing::use_producer(0);
    ports.solo = true;
    std::vector<arms::HandOverQueue> b, a;
    b.push_back(arms::hand_over_queue("before", before, true));
    a.push_back(arms::hand_over_queue("after", after, false));
    tick.attach_queues(std::move(b), std::move(a));
  }
  std::optional<uint64_t> run() { return tick.tick(tip, open, ports); }
  std::vector<Hash32> registry_slots(uint64_t height) const {
    std::vector<Hash32> slots;
    const auto* blk = tip.at(height);
    if (!blk) return slots;
    for (const auto& m : blk->transition.mutations)
      if (const auto* s = std::get_if<ormek_state::SetContractSlot>(&static_cast<const ormek_state::StateMutation::variant&>(m));
          s && s->contract == ormek_state::APPLIED_REGISTRY)
        slots.push_back(s->slot);
    return slots;
  }
};

TEST(ProduceQueues, HandOverOrderKeysAndConfirmation) {
  Rig r;
  Hash32 token;
  token.fill(0x5C);
  const TestSender s[2] = {test_sender(0x61), test_sender(0x61 + 11)};
  for (const auto& x : s) r.tip.state.set_balance(x.wallet, token, 1'000'000);
  auto send = [&](int from, ormek_state::u128 amount) {
    return ormek_tx::OrmekTx{ormek_tx::Send{s[from].wallet, s[1 - from].wallet, amount, token, 0}};
  };
  namespace sr = ormek_api::signed_requests;
  // One operation signed with two nonces: two requests, two keys, the same id.
  const Hash32 k1 = sr::request_key("send|1|nonce=1"), k2 = sr::request_key("send|1|nonce=2");
  const Hash32 k3 = sr::request_key("send|7|nonce=1");
  ASSERT_EQ(r.after->queue(k1, send(0, 1), s[0].wallet), ormek_api::pending::Admission::Ok);
  ASSERT_EQ(r.after->queue(k2, send(0, 1), s[0].wallet), ormek_api::pending::Admission::Ok);
  ASSERT_EQ(r.before->queue(k3, send(1, 7), s[1].wallet), ormek_api::pending::Admission::Ok);
  // Already on the chain: leaves at the hand-over, never offered again.
  const Hash32 landed = sr::request_key("landed");
  ASSERT_EQ(r.before->queue(landed, send(1, 9), s[1].wallet), ormek_api::pending::Admission::Ok);
  r.tip.state.set_contract_slot(ormek_state::APPLIED_REGISTRY, landed, ormek_state::applied_registry_value(0));

  const uint64_t h = r.tip.next_height();
  ASSERT_EQ(r.run(), std::optional<uint64_t>(h)) << r.err.text();
  const auto slots = r.registry_slots(h);
  // `before` ahead of `after`; within a queue the order is the queue's own.
  ASSERT_EQ(slots.size(), 3u) << r.err.text();
  EXPECT_EQ(slots[0], k3);
  EXPECT_TRUE((slots[1] == k1 && slots[2] == k2) || (slots[1] == k2 && slots[2] == k1));
  EXPECT_EQ(r.tip.state.balance_of(s[1].wallet, token), 1'000'000u - 7 + 2);
  EXPECT_EQ(r.before->pending_len(), 0u);
  EXPECT_EQ(r.after->pending_len(), 0u);
  // Nothing is handed over twice.
  ASSERT_EQ(r.run(), std::optional<uint64_t>(h + 1));
  EXPECT_TRUE(r.registry_slots(h + 1).empty());
}

}  // namespace
}  // namespace ormek_node
