// Gossip bodies checked off the main loop: what the loop's own call costs under a forged
// body, the verdicts taken back in arrival order, and the per-peer account of failing
// bodies' time that drops a peer past its cap.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ormek_node/arms/body_checks.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "runtime_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using ormek_chain_log::block::Block;
using pipeline_testing::TestChain;
using Clock = std::chrono::steady_clock;

struct Follower {
  TestChain c;
  FakeLog log;
  Console err;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::GossipBlocks g{c.gate, &append, err.f};
  ormek_pipeline::block::ChainTip tip = c.tip;
  bool halted = false;
  std::vector<Block> chain = c.extend(c.tip, 3);  // heights 1..3
  std::vector<std::string> blamed, dropped;

  // Jobs handed to the workers and not run yet, when the follower holds them (`held`).
  std::vector<std::function<void()>> jobs;

  explicit Follower(bool off_loop, bool held = false) {
    // The data-parallel pool, as on a node; the wake-up is the test's take_all. Held: the
    // jobs wait in `jobs` until run_jobs(), so what the loop's own call did shows alone.
    if (off_loop && held)
      g.checks = std::make_shared<arms::BodyChecks>(c.gate, nullptr,
                                                    [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
    else if (off_loop)
      g.checks = std::make_shared<arms::BodyChecks>(c.gate, nullptr);
    g.intake.blame = [this](const std::string& peer, const std::string&) { blamed.push_back(peer); };
    g.over_cpu = [this](const std::string& peer) { dropped.push_back(peer); };
  }
  // The loop's call for one gossip message.
  void give(const vesk_core::Bytes& record, const std::string& from) {
    g.on_gossip_block(record, from, tip, halted, nullptr);
  }
  void run_jobs() {
    for (auto& job : std::exchange(jobs, {})) job();
  }
  // The verdicts of everything handed to the workers, as the loop takes them.
  std::vector<ormek_pipeline::intake::Verdict> settle() {
    std::vector<ormek_pipeline::intake::Verdict> out;
    if (!g.checks) return out;
    for (auto& k : g.checks->take_all()) out.push_back(g.take_checked(std::move(k), tip, halted, nullptr));
    return out;
  }
};

vesk_core::Bytes record_of(const Block& b) {
  auto rec = ormek_chain_log::chain_log::encode_record(b);
  if (!rec.ok()) std::abort();
  return std::move(*rec);
}

// Forged bodies under the genuine header of `honest`, as large as the block limits let them
// be: 60,000 events each hashed by its transition except the last (the door finds out at
// the very end), and 262,143 PushEventHash mutations with no events (1.4 KB on the wire,
// some 90 MiB once decoded).
Block forged_late(const Block& honest) {
  Block b = honest;
  const size_t n = 60000;
  for (size_t i = 0; i < n; ++i) {
    ormek_events::Send e;
    e.amount = i + 1;
    b.transition.mutations.push_back(ormek_state::PushEventHash{ormek_events::OrmekEvent::leaf_hash(e)});
    if (i + 1 == n) e.fee = 9;  // the last event is not the one hashed
    b.events.push_back(e);
  }
  return b;
}
Block forged_expanding(const Block& honest) {
  Block b = honest;
  b.events.clear();
  b.transition.mutations.assign(ormek_chain_log::chain_log::kMaxBlockElements - 1,
                                ormek_state::PushEventHash{vesk_core::Hash32{0x11}});
  return b;
}

// A genuine header over a forged body: the loop's call reads the header, runs the gate and
// hands the record on; the body is decoded and checked on a worker alone (its cost against
// 1,000 Ed25519 verifications is measured side by side in bench/intake_bench.cpp). The
// verdict then comes back blamed on the sender, the height stays wanted and the genuine
// block from an honest peer applies.
TEST(BodyChecks, AForgedBodyUnderAGenuineHeaderIsCheckedOffTheLoop) {
  struct Case {
    const char* name;
    Block (*forge)(const Block&);
    const char* why;
  };
  const Case cases[] = {
      {"events that fail last", forged_late, "events refused at height 1: event 59999 does not hash"},
      {"expanding leaves", forged_expanding, "events refused at height 1: 0 events for "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Follower f(true, true);
    const auto forged = record_of(k.forge(f.chain[0]));
    f.give(forged, "12D3KooWforger");
    // The loop's call returned with the body not decoded: it waits for a worker.
    EXPECT_EQ(f.jobs.size(), 1u);
    EXPECT_EQ(f.g.checks->in_check(), 1u);
    EXPECT_TRUE(f.blamed.empty());
    EXPECT_EQ(f.err.text(), "");
    f.run_jobs();
    const auto v = f.settle();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].outcome, ormek_pipeline::intake::Outcome::RefusedBody) << v[0].why;
    EXPECT_EQ(v[0].why.rfind(k.why, 0), 0u) << v[0].why;
    EXPECT_EQ(f.blamed, std::vector<std::string>{"12D3KooWforger"});
    EXPECT_GT(f.g.body_cpu.spent("12D3KooWforger").count(), 0);
    EXPECT_FALSE(f.halted);
    EXPECT_EQ(f.g.behind(f.tip), 1u);  // height 1 is still wanted
    EXPECT_EQ(f.err.count("\u26a0 gossip block H=1 from 12D3KooWforger refused: events refused"), 1u) << f.err.text();
    f.give(record_of(f.chain[0]), "12D3KooWhonest");
    f.run_jobs();
    EXPECT_EQ(f.settle().at(0).outcome, ormek_pipeline::intake::Outcome::Applied);
    EXPECT_EQ(f.tip.next_height(), 2u);
    EXPECT_EQ(f.log.records.size(), 1u);
    EXPECT_EQ(f.g.body_cpu.spent("12D3KooWhonest").count(), 0);  // an applied body costs its sender nothing
  }
}

// Honest blocks out of order, checked on the workers: the verdicts come back in arrival
// order, so the loop holds, applies and logs them exactly as when it decoded them itself.
TEST(BodyChecks, HonestBlocksAreTakenAsTheLoopTookThem) {
  Follower inline_road(false), off_loop(true);
  const std::vector<size_t> order = {1, 2, 0, 1};  // H=2, H=3, H=1, then H=2 again
  for (size_t i : order) {
    inline_road.give(record_of(inline_road.chain[i]), "12D3KooWpeer");
    off_loop.give(record_of(inline_road.chain[i]), "12D3KooWpeer");
  }
  (void)off_loop.settle();
  EXPECT_EQ(off_loop.tip.next_height(), 4u);
  EXPECT_EQ(off_loop.tip.next_height(), inline_road.tip.next_height());
  EXPECT_EQ(off_loop.log.records, inline_road.log.records);
  EXPECT_EQ(off_loop.err.text(), inline_road.err.text());
  EXPECT_EQ(off_loop.g.applied_count, inline_road.g.applied_count);
  EXPECT_EQ(off_loop.g.backfilled, inline_road.g.backfilled);
  EXPECT_TRUE(off_loop.blamed.empty());
  // A header the gate refuses is refused in the loop's call, as before: nothing is
  // handed to the workers.
  Block unpinned = off_loop.chain[2];
  unpinned.header.height = 9;
  pipeline_testing::resign(unpinned.header, 3);
  off_loop.give(record_of(unpinned), "12D3KooWforger");
  EXPECT_EQ(off_loop.g.checks->in_check(), 0u);
  EXPECT_EQ(off_loop.err.count("\u26a0 gossip block H=9 from 12D3KooWforger refused: "), 1u) << off_loop.err.text();
}

// The verdicts are taken in the order the records were handed over, whichever worker
// finishes first; one peer has at most kPerPeer records in check.
TEST(BodyChecks, VerdictsComeBackInTheOrderHandedOver) {
  TestChain c;
  std::vector<std::function<void()>> jobs;
  arms::BodyChecks checks(c.gate, nullptr, [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  const auto blocks = c.extend(c.tip, 3);
  for (const auto& b : blocks) ASSERT_TRUE(checks.submit(record_of(b), "12D3KooWpeer"));
  jobs[2]();
  jobs[1]();
  EXPECT_TRUE(checks.take().empty());  // the first is not checked yet
  jobs[0]();
  const auto got = checks.take();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].offered.block->height(), i + 1);
  for (size_t i = 0; i < arms::BodyChecks::kPerPeer; ++i) EXPECT_TRUE(checks.submit({1, 2}, "12D3KooWflood"));
  EXPECT_FALSE(checks.submit({1, 2}, "12D3KooWflood"));
  EXPECT_TRUE(checks.submit(record_of(blocks[0]), "12D3KooWother"));
  for (size_t i = 3; i < jobs.size(); ++i) jobs[i]();  // the checks wait for what runs
  EXPECT_EQ(checks.take().size(), arms::BodyChecks::kPerPeer + 1);
}

// The account: failing bodies' time adds up per peer and drains with time; the peer
// past the cap is reported once, until it is forgotten (its connection went).
TEST(FailedBodyCpu, ChargesPeersAndReportsOnePastTheCapOnce) {
  using std::chrono::milliseconds;
  arms::FailedBodyCpu cpu(milliseconds(100));
  const Clock::time_point t0{};
  struct Step {
    const char* peer;
    int ms;
    int at_s;  // seconds after t0
    bool reported;
  };
  const Step steps[] = {
      {"a", 60, 0, false},
      {"b", 90, 0, false},   // each peer has its own account
      {"a", 30, 0, false},   // 90 ms: at the cap is not past it
      {"a", 20, 0, true},    // 110 ms
      {"a", 500, 0, false},  // reported once
      {"b", 30, 2, false},   // 90 ms drained by 100 ms over two seconds, then 30
      {"", 1000, 0, false},  // nobody to charge
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.peer) + " " + std::to_string(s.ms));
    EXPECT_EQ(cpu.charge(s.peer, milliseconds(s.ms), t0 + std::chrono::seconds(s.at_s)), s.reported);
  }
  EXPECT_EQ(cpu.spent("b"), milliseconds(30));
  cpu.forget("a");
  EXPECT_EQ(cpu.spent("a"), milliseconds(0));
  EXPECT_TRUE(cpu.charge("a", milliseconds(101), t0));  // back, and past the cap again
}

// On the road: every failing body (one that does not decode, one whose events fail its
// transition) is charged to its sender; past the cap the peer is dropped, once; honest
// bodies cost nothing.
TEST(BodyChecks, APeerWhoseBodiesFailIsDroppedPastTheCap) {
  Follower f(true);
  f.g.body_cpu = arms::FailedBodyCpu(std::chrono::nanoseconds(1));
  Block bad = f.chain[0];
  bad.events.push_back(ormek_events::Send{});  // an event no leaf hashes
  const auto forged = record_of(bad);
  auto cut = forged;
  cut.pop_back();  // a record whose body does not decode
  f.give(cut, "12D3KooWforger");
  f.give(forged, "12D3KooWforger");
  f.give(record_of(f.chain[0]), "12D3KooWhonest");
  f.give(forged, "12D3KooWforger");
  const auto v = f.settle();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].outcome, ormek_pipeline::intake::Outcome::RefusedHeader);
  EXPECT_EQ(v[1].outcome, ormek_pipeline::intake::Outcome::RefusedBody);
  EXPECT_EQ(v[2].outcome, ormek_pipeline::intake::Outcome::Applied);
  EXPECT_EQ(v[3].outcome, ormek_pipeline::intake::Outcome::RefusedHeader);  // height 1 is applied by then
  EXPECT_EQ(f.dropped, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_EQ(f.blamed, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_EQ(f.g.body_cpu.spent("12D3KooWhonest").count(), 0);
  EXPECT_EQ(f.tip.next_height(), 2u);
}

}  // namespace
}  // namespace ormek_node
