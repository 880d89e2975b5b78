// DAG catch-up: the braid gap range a parked gossip block starts (the shared 15 ms gate,
// the producer's best peer, the three permits, a range already in flight, the line every
// 64th request), the parent fetch's missing list, the follower reorganisation ring on the
// range path (three parent-hash mismatches in a row roll back; the log is cut with the
// tip), and range records kept as they came (the log takes the received bytes).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>

#include "fmt/format.h"
#include "ormek_header/small_records.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"
#include "swarm_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using namespace std::chrono_literals;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using pipeline_testing::TestChain;
using vesk_core::Bytes;
using vesk_core::Hash32;
namespace rt = ormek_relays::range_tasks;
using Clock = std::chrono::steady_clock;

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

Bytes record(const Block& b) { return *ormek_chain_log::chain_log::encode_record(b); }

// The version-1 record of a block: a form this node does not write by default, so a log
// holding it holds what arrived, not a fresh encoding.
Bytes v1_record(const Block& b) {
  EnvVar v1("ORMEK_CHAINLOG_V1", "1");
  return *ormek_chain_log::chain_log::encode_record(b);
}

// ---------------------------------------------------------------- braid gap requests

// A DAG node on the fake swarm with two connected peers, a clock the test moves, range
// tasks on an io_context the test runs, and a network that answers every request with an
// error (a task ends at once, handing its permit back).
struct GapRig {
  boost::asio::io_context io;
  Clock::time_point t = Clock::time_point{} + 1h;
  std::vector<vesk_p2p::PeerId> peers{test_peer(1), test_peer(2)};
  std::mutex mu;
  std::vector<std::pair<std::string, ormek_header::aux::BackfillReq>> sent;
  std::shared_ptr<rt::TaskPorts> ports = std::make_shared<rt::TaskPorts>();
  std::unique_ptr<SwarmHarness> h;

  GapRig() {
    ports->err = stderr;
    ports->send = [this](const vesk_p2p::PeerId& p, Bytes data) {
      std::lock_guard lk(mu);
      if (auto q = ormek_relays::serve_read::parse_backfill_req(data)) sent.emplace_back(p.to_base58(), *q);
      std::promise<vesk_p2p::network::RequestResult> pr;
      pr.set_value(vesk_core::Err(std::string("offline")));
      return pr.get_future();
    };
    h = std::make_unique<SwarmHarness>(false, nullptr, [this](arms::NodeArmsInputs& in) {
      in.dag = true;
      in.io = &io;
      in.peers = [this] { return peers; };
      in.now = [this] { return t; };
      in.range_ports = ports;
    });
  }
  ~GapRig() { h.reset(); }

  arms::NodeArms& arms() { return *h->arms; }
  int permits() { return arms().catch_up().shared()->gap_fill_permits.load(); }
  void request(uint64_t height) { arms().catch_up().request_braid_gap(height, producer(), h->tip); }
  static Hash32 producer() { return SwarmHarness::blocks()[0].header.producer; }
  size_t lines() const { return h->err.count("\u21ea rr-backfill(braid): missing parents"); }
  void run_tasks() {
    io.restart();
    io.poll();
  }
};

TEST(DagCatchUp, AParkedGossipBlockAsksForItsParentAndTheHeightsBelowIt) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  GapRig r;
  const auto& b = SwarmHarness::blocks();  // heights 1..4
  ASSERT_TRUE(r.h->gossip("/ormek/g3/blocks", record(b[3]), 2));  // its parent (3) is missing
  r.h->heartbeat();
  ASSERT_EQ(r.arms().dag()->braid.parked_count(), 1u);
  // The next height is 1: [1, min(4 + 1, 1 + 512)], from the peer that served the producer.
  const std::string p2 = test_peer(2).to_base58();
  EXPECT_EQ(r.h->err.count(fmt::format("\u21ea rr-backfill(braid): missing parents at H=4 \u2014 requesting [1..=5] "
                                       "from {} (1 such requests so far)\n",
                                       p2)),
            1u)
      << r.h->err.text();
  EXPECT_EQ(r.permits(), rt::kGapFillPermits - 1);
  r.run_tasks();
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].first, p2);
  EXPECT_EQ(r.sent[0].second.from, 1u);
  EXPECT_EQ(r.sent[0].second.to, 5u);
  EXPECT_FALSE(r.sent[0].second.headers_only);
  EXPECT_EQ(r.permits(), rt::kGapFillPermits);  // the failed task gave it back
}

TEST(DagCatchUp, TheSharedGateLetsOneRequestThroughEvery15Ms) {
  struct Row {
    std::chrono::milliseconds after;  // since the previous call
    bool asked;
  };
  const Row rows[] = {{0ms, true}, {14ms, false}, {1ms, true}, {5ms, false}, {15ms, true}};
  GapRig r;
  int taken = 0;
  for (const auto& row : rows) {
    r.t += row.after;
    r.request(100);
    if (row.asked) ++taken;
    EXPECT_EQ(r.permits(), rt::kGapFillPermits - taken) << row.after.count();
  }
  r.run_tasks();
  ASSERT_EQ(r.permits(), rt::kGapFillPermits);
  // The behind-the-network request shares the gate.
  r.t += 15ms;
  r.arms().catch_up().request_behind_network(50, r.h->tip);
  EXPECT_EQ(r.h->err.count("\u21ea rr-backfill: behind via peer-heights (have 1, net 50)"), 1u) << r.h->err.text();
  r.t += 14ms;
  r.request(100);
  EXPECT_EQ(r.permits(), rt::kGapFillPermits);
  r.t += 1ms;
  r.request(100);
  EXPECT_EQ(r.permits(), rt::kGapFillPermits - 1);
  EXPECT_EQ(r.lines(), 1u);
}

TEST(DagCatchUp, DroppedWithoutAPermitOrWhileItsStartIsInFlight) {
  GapRig r;
  for (int i = 0; i < 4; ++i) {
    r.request(100);
    r.t += 15ms;
  }
  EXPECT_EQ(r.permits(), 0);  // the fourth was formed, then dropped
  r.run_tasks();
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.sent.size(), 3u);
  }
  EXPECT_EQ(r.permits(), rt::kGapFillPermits);

  // A window slot that covers the next height already asks for it.
  {
    auto& set = r.arms().catch_up().shared()->inflight_ranges;
    std::lock_guard lk(set.mu);
    set.ranges.insert({0, 255});
  }
  r.request(100);
  EXPECT_EQ(r.permits(), rt::kGapFillPermits);
  r.t += 15ms;
  {
    auto& set = r.arms().catch_up().shared()->inflight_ranges;
    std::lock_guard lk(set.mu);
    set.ranges.clear();
  }
  r.request(100);
  EXPECT_EQ(r.permits(), rt::kGapFillPermits - 1);
}

TEST(DagCatchUp, NoPeerNoRequestButTheGateMoves) {
  GapRig r;
  r.peers.clear();
  r.request(100);
  EXPECT_EQ(r.lines(), 0u);
  r.peers = {test_peer(1)};
  r.t += 14ms;
  r.request(100);  // still within 15 ms of the request that found no peer
  EXPECT_EQ(r.permits(), rt::kGapFillPermits);
  r.t += 1ms;
  r.request(100);
  EXPECT_EQ(r.permits(), rt::kGapFillPermits - 1);
}

TEST(DagCatchUp, TheStartLineComesEvery64thRequest) {
  GapRig r;
  for (int i = 0; i < 130; ++i) {
    r.request(100);
    r.t += 15ms;
    r.run_tasks();  // permits come back, so every request also starts
  }
  EXPECT_EQ(r.lines(), 3u);  // the 1st, 65th and 129th
  for (int n : {1, 65, 129})
    EXPECT_EQ(r.h->err.count(fmt::format("({} such requests so far)\n", n)), 1u) << n << r.h->err.text();
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.sent.size(), 130u);
}

TEST(DagCatchUp, TheChunkSetting) {
  struct Row {
    const char* value;  // none: unset
    uint64_t chunk;
  };
  const Row rows[] = {{nullptr, 512}, {"8", 16}, {"16", 16}, {"700", 700}, {"1024", 1024}, {"5000", 1024}, {"abc", 512},
                      {"", 512},      {"-5", 512}};
  for (const auto& row : rows) {
    std::optional<EnvVar> env;
    if (row.value) env.emplace("ORMEK_BRAID_GAP_CHUNK", row.value);
    EXPECT_EQ(rt::braid_gap_chunk(), row.chunk) << (row.value ? row.value : "(unset)");
  }
  // Read at each request: a block far above the chain asks for one chunk from the next
  // height; one just above it asks up to its own height + 1.
  GapRig r;
  const std::string p1 = test_peer(1).to_base58();
  {
    EnvVar env("ORMEK_BRAID_GAP_CHUNK", "8");
    r.request(100'000);
  }
  r.t += 15ms;
  r.request(3);
  EXPECT_EQ(r.h->err.count(fmt::format("at H=100000 \u2014 requesting [1..=17] from {} (1 such", p1)), 1u)
      << r.h->err.text();
  r.run_tasks();
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[1].second.from, 1u);
  EXPECT_EQ(r.sent[1].second.to, 4u);  // a block at 3 asks up to 4
}

// ---------------------------------------------------------------- the road on fakes

struct FakeDagPorts : arms::DagPorts {
  Instant t = Instant{} + std::chrono::hours(1);
  std::vector<std::string> peers{"12D3KooWpeerA"};
  std::vector<std::vector<Hash32>> asks;
  FakeLog* log = nullptr;
  bool cut_fails = false;
  std::vector<uint64_t> rewinds;

  Instant now() override { return t; }
  std::vector<std::string> connected_peers() override { return peers; }
  void fetch_parents(const std::string&, std::vector<Hash32> hashes) override { asks.push_back(std::move(hashes)); }
  vesk_core::Result<void, std::string> publish(const char*, Bytes) override { return {}; }
  void applied(const ChainTip&) override {}
  vesk_core::Result<void, std::string> rewind_log(uint64_t height) override {
    if (cut_fails) return vesk_core::Err(std::string("Read-only file system"));
    rewinds.push_back(height);
    // The fake log starts at height 1 (genesis was in the tip at boot).
    if (log && log->records.size() > height) log->records.resize(height);
    return {};
  }
};

struct Follower {
  FakeLog log;
  Console err;
  FakeDagPorts ports;
  arms::ChainLogAppend append{log.fn(), err.f};
  ChainTip tip;
  arms::DagRoad road;

  explicit Follower(const TestChain& c) : tip(c.tip), road({}, c.gate, &append, &ports, c.tip, err.f) {
    ports.log = &log;
  }
  void range(const std::vector<Block>& blocks, std::vector<Bytes> records = {}, const std::string& from = "peerA") {
    road.take_range(blocks, 100, tip, std::move(records), from);
  }
};

std::vector<Block> slice(const std::vector<Block>& chain, uint64_t from, uint64_t to) {
  std::vector<Block> out;
  for (const auto& b : chain)
    if (b.height() >= from && b.height() <= to) out.push_back(b);
  return out;
}

TEST(DagCatchUp, TheParentFetchSkipsHashesThatWaitParkedThemselves) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "4");
  TestChain c;
  const auto chain = c.extend(c.tip, 4);
  Follower f(c);
  f.road.on_gossip_block(record(chain[2]), "12D3KooWpeerA", f.tip);  // height 3 waits for 2
  ASSERT_EQ(f.ports.asks.size(), 1u);
  EXPECT_EQ(f.ports.asks[0], std::vector<Hash32>{chain[1].hash()});
  // Height 4 waits for 3, which is parked here: the braid's own missing list (2) is asked
  // instead, once the re-ask time has passed.
  f.ports.t += 3s;
  f.road.on_gossip_block(record(chain[3]), "12D3KooWpeerA", f.tip);
  ASSERT_EQ(f.ports.asks.size(), 2u);
  EXPECT_EQ(f.ports.asks[1], std::vector<Hash32>{chain[1].hash()});
}

// Two chains from genesis: `a` and `b` share heights 1..3 and part at height 4.
struct Fork {
  TestChain c;
  std::vector<Block> a, b;
  Fork() {
    a = c.extend(c.tip, 8);
    ChainTip t = c.tip;
    for (int i = 0; i < 3; ++i)
      if (!t.apply_with_schedule(a[size_t(i)], ormek_state::MASTER_WALLET_ROTATIONS, c.gate).ok()) std::abort();
    Block other = c.mint(t, 2).block;  // a[3] is producer 1's
    b = {a[0], a[1], a[2], other};
    if (!t.apply_with_schedule(other, ormek_state::MASTER_WALLET_ROTATIONS, c.gate).ok()) std::abort();
    for (auto& x : c.extend(t, 6)) b.push_back(std::move(x));  // heights 5..10
  }
};

// The follower applied a[1..6] with checkpoints at heights 2, 4 and 6.
void follow_a(const Fork& fk, Follower& f) {
  for (uint64_t h = 1; h <= 5; h += 2) {
    f.range(slice(fk.a, h, h + 1));
    f.road.reorg->maybe_capture(f.tip);
  }
  ASSERT_EQ(f.tip.next_height(), 7u);
  ASSERT_EQ(f.road.reorg->ring.size(), 3u);
}

ormek_pipeline::chain::follower_reorg::ReorgRing ring(uint64_t cadence, uint64_t depth) {
  ormek_pipeline::chain::follower_reorg::ReorgRing r;
  r.cadence = cadence;
  r.depth = depth;
  return r;
}

constexpr const char* kRolledBack = "\U0001f9ca follower reorg: forked at tip H={} \u2014 rolled back to checkpoint H={}; "
                                    "resuming canonical catch-up\n";

TEST(DagCatchUp, MismatchesFromTwoPeersRollBackThenTheCanonicalChainApplies) {
  Fork fk;
  Follower f(fk.c);
  f.road.reorg = ring(2, 8);
  follow_a(fk, f);
  // The network's chain from height 7: its parent is b's height 6. One peer saying so,
  // however often, counts once.
  for (int k = 1; k <= 4; ++k) {
    f.range(slice(fk.b, 7, 10), {}, "peerA");
    EXPECT_EQ(f.road.reorg->strikes, 1u);
  }
  EXPECT_EQ(f.err.count("follower reorg"), 0u);
  EXPECT_EQ(f.road.range_pending.size(), 3u);  // 8..10 wait
  // The header the store keeps for the newest block the drain applied (its body went to
  // the window) leaves with the window the rollback replaces.
  const vesk_core::Hash32 drained = fk.a[5].hash();
  ormek_pipeline::dag::dag_store_body(f.road.bodies, 64, drained, fk.a[5]);
  f.road.bodies.in_window.insert(drained);
  f.range(slice(fk.b, 7, 10), {}, "peerB");
  EXPECT_FALSE(f.road.bodies.contains(drained));
  EXPECT_TRUE(f.road.bodies.in_window.empty());
  // The newest checkpoint below the tip (4) is still on the fork (a[4] is not b[4]).
  EXPECT_EQ(f.err.count(fmt::format(kRolledBack, 6, 4)), 1u) << f.err.text();
  EXPECT_EQ(f.tip.next_height(), 5u);
  EXPECT_EQ(f.tip.tip_hash, fk.a[3].hash());
  EXPECT_EQ(f.log.records.size(), 4u);
  EXPECT_TRUE(f.road.range_pending.empty());
  EXPECT_EQ(f.road.reorg->strikes, 0u);
  // Two more peers' mismatches go one checkpoint further back, below the fork.
  f.range(slice(fk.b, 5, 10), {}, "peerA");
  f.range(slice(fk.b, 5, 10), {}, "peerC");
  EXPECT_EQ(f.err.count(fmt::format(kRolledBack, 4, 2)), 1u) << f.err.text();
  EXPECT_EQ(f.ports.rewinds, (std::vector<uint64_t>{4, 2}));
  // Now the network's chain continues the tip.
  f.range(slice(fk.b, 3, 10));
  EXPECT_EQ(f.tip.next_height(), 11u);
  EXPECT_EQ(f.tip.tip_hash, fk.b.back().hash());
  std::vector<Bytes> want;
  for (const auto& x : fk.b) want.push_back(record(x));
  EXPECT_EQ(f.log.records, want);
  EXPECT_EQ(f.road.reorg->strikes, 0u);
}

// A mismatch is a strike of the peer whose block did not match, also when that block came
// in an answer taken during another peer's turn: one peer cannot spend others' strikes.
TEST(DagCatchUp, AMismatchTakenInAnotherAnswersTurnIsItsSendersStrike) {
  Fork fk;
  Follower f(fk.c);
  f.road.reorg = ring(2, 8);
  follow_a(fk, f);
  for (const char* turn : {"peerB", "peerC"}) {
    bool given = false;
    const arms::DagRoad::MoreRange more = [&](std::vector<Block>& b, std::vector<Bytes>&, std::string& peer) {
      if (given) return false;
      given = true;
      b = slice(fk.b, 7, 10);
      peer = "peerA";
      return true;
    };
    f.road.take_range({}, 100, f.tip, {}, turn, more);
    EXPECT_EQ(f.road.reorg->strikes, 1u) << turn;
    ASSERT_EQ(f.road.reorg->struck_by.size(), 1u);
    EXPECT_EQ(*f.road.reorg->struck_by.begin(), "peerA");
  }
  EXPECT_EQ(f.err.count("follower reorg"), 0u);
}

// Finality bounds the rollback: with the newest checkpoint below the tip under the
// finalized height, mismatches from every peer leave the tip where it is.
TEST(DagCatchUp, NoRollbackBelowTheFinalizedHeight) {
  Fork fk;
  Follower f(fk.c);
  f.road.reorg = ring(2, 8);
  follow_a(fk, f);  // checkpoints 2, 4, 6; tip 6
  f.road.reorg->note_finalized(5);
  f.road.reorg->note_finalized(3);  // never lowered
  f.range(slice(fk.b, 7, 10), {}, "peerA");
  f.range(slice(fk.b, 7, 10), {}, "peerB");
  EXPECT_EQ(f.err.count("\U0001f9ca follower reorg: forked at tip H=6 but no checkpoint stands at or above the "
                        "finalized H=5 \u2014 staying\n"),
            1u)
      << f.err.text();
  EXPECT_TRUE(f.ports.rewinds.empty());
  EXPECT_EQ(f.tip.next_height(), 7u);
  EXPECT_EQ(f.log.records.size(), 6u);
  // At the finalized height itself a checkpoint may still be restored.
  Follower g(fk.c);
  g.road.reorg = ring(2, 8);
  follow_a(fk, g);
  g.road.reorg->note_finalized(4);
  g.range(slice(fk.b, 7, 10), {}, "peerA");
  g.range(slice(fk.b, 7, 10), {}, "peerB");
  EXPECT_EQ(g.err.count(fmt::format(kRolledBack, 6, 4)), 1u) << g.err.text();
}

TEST(DagCatchUp, MismatchStrikesAreResetByAnAppliedBlockAndNeedTheRing) {
  Fork fk;
  {
    Follower f(fk.c);
    f.road.reorg = ring(2, 8);
    follow_a(fk, f);
    f.range(slice(fk.b, 7, 7), {}, "peerA");
    EXPECT_EQ(f.road.reorg->strikes, 1u);
    f.range(slice(fk.a, 7, 7));  // continues the tip: the count starts again
    EXPECT_EQ(f.road.reorg->strikes, 0u);
    f.range(slice(fk.b, 8, 8), {}, "peerB");
    f.range(slice(fk.b, 8, 8), {}, "peerB");
    EXPECT_EQ(f.road.reorg->strikes, 1u);
    EXPECT_EQ(f.err.count("follower reorg"), 0u);
    EXPECT_EQ(f.tip.next_height(), 8u);
  }
  {
    // A failure that is not a parent-hash mismatch is no strike.
    Follower f(fk.c);
    f.road.reorg = ring(2, 8);
    follow_a(fk, f);
    Block bad = fk.a[6];
    bad.header.timestamp_ms += 1;
    for (const char* p : {"peerA", "peerB", "peerC"}) f.range({bad}, {}, p);
    EXPECT_EQ(f.road.reorg->strikes, 0u);
    EXPECT_EQ(f.road.counters.range_errors, 3u);
  }
  {
    // Without the ring mismatches only fail their runs.
    Follower f(fk.c);
    for (int k = 0; k < 4; ++k) f.range(slice(fk.a, 1, 6));
    for (const char* p : {"peerA", "peerB", "peerC", "peerD"}) f.range(slice(fk.b, 7, 10), {}, p);
    EXPECT_EQ(f.err.count("follower reorg"), 0u);
    EXPECT_EQ(f.tip.next_height(), 7u);
  }
}

TEST(DagCatchUp, AnExhaustedRingOrALogThatCannotBeCutLeavesTheTip) {
  Fork fk;
  {
    Follower f(fk.c);
    f.road.reorg = ring(2, 8);
    f.range(slice(fk.a, 1, 6));  // nothing captured
    for (const char* p : {"peerA", "peerB"}) f.range(slice(fk.b, 7, 10), {}, p);
    EXPECT_EQ(f.err.count("\U0001f9ca follower reorg: forked at tip H=6 but ring is exhausted (fork deeper than ~16 "
                          "blocks) \u2014 needs a peer re-sync\n"),
              1u)
        << f.err.text();
    EXPECT_EQ(f.tip.next_height(), 7u);
    EXPECT_EQ(f.log.records.size(), 6u);
  }
  {
    Follower f(fk.c);
    f.road.reorg = ring(2, 8);
    follow_a(fk, f);
    f.ports.cut_fails = true;
    for (const char* p : {"peerA", "peerB"}) f.range(slice(fk.b, 7, 10), {}, p);
    EXPECT_EQ(f.err.count("\u26a0 follower reorg: cannot cut the chain log back to H=4 \u2014 Read-only file system; "
                          "staying at H=6\n"),
              1u)
        << f.err.text();
    EXPECT_EQ(f.tip.next_height(), 7u);
    EXPECT_EQ(f.log.records.size(), 6u);
    EXPECT_EQ(f.road.reorg->ring.size(), 3u);
    // The log takes the cut later: the next mismatch rolls back.
    f.ports.cut_fails = false;
    f.range(slice(fk.b, 7, 10));
    EXPECT_EQ(f.err.count(fmt::format(kRolledBack, 6, 4)), 1u) << f.err.text();
    EXPECT_EQ(f.log.records.size(), 4u);
  }
}

// ---------------------------------------------------------------- records as received

TEST(DagCatchUp, RangeRecordsGoIntoTheLogAsTheyCame) {
  TestChain c;
  const auto chain = c.extend(c.tip, 7);
  Follower f(c);
  std::vector<Bytes> got;
  for (const auto& b : chain) got.push_back(v1_record(b));
  ASSERT_NE(got[0], record(chain[0]));
  // Height 2 came without a record; height 4 fails (a forged copy) and waits for a good
  // one, while 5..7 wait with their records.
  std::vector<Block> blocks = chain;
  blocks[3].header.timestamp_ms += 1;
  std::vector<Bytes> recs = got;
  recs[1].clear();
  recs[3] = v1_record(blocks[3]);
  f.range(blocks, recs);
  EXPECT_EQ(f.tip.next_height(), 4u);
  f.range({chain[3]});  // a good copy of 4, without a record
  EXPECT_EQ(f.tip.next_height(), 8u);
  const std::vector<Bytes> want{got[0], record(chain[1]), got[2], record(chain[3]), got[4], got[5], got[6]};
  EXPECT_EQ(f.log.records, want);
  EXPECT_TRUE(f.road.range_pending.records().empty());
}

TEST(DagCatchUp, AnswersKeepEachBlocksRecordThroughTheChecks) {
  const auto& base = SwarmHarness::blocks();
  auto at = [&](uint64_t h) {
    Block b = base[0];
    b.header.height = h;
    return b;
  };
  auto frames = [](const std::vector<Bytes>& recs) { return ormek_relays::serve_read::encode_raw_records_resp_cut(recs, false); };
  // A record whose frame names another height is decoded but not kept.
  Bytes lying = record(at(6));
  lying[2] ^= 1;  // the frame height's low byte
  const Bytes raw = frames({record(at(5)), lying, record(at(7)), record(at(8))});
  auto d = rt::decode_answer(raw);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->blocks.size(), 4u);
  ASSERT_EQ(d->records.size(), 4u);
  EXPECT_EQ(d->records[0], record(at(5)));
  EXPECT_TRUE(d->records[1].empty());
  // The checks drop 7: the rest keep their own records.
  auto drop7 = [](std::vector<Block> bs) {
    std::erase_if(bs, [](const Block& b) { return b.height() == 7; });
    return bs;
  };
  auto batch = rt::checked_batch("p", *d, drop7);
  ASSERT_EQ(batch.blocks.size(), 3u);
  EXPECT_EQ(batch.records, (std::vector<Bytes>{record(at(5)), {}, record(at(8))}));
  // Heights that do not rise leave no record to match.
  auto twice = rt::decode_answer(frames({record(at(5)), record(at(5))}));
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(rt::checked_batch("p", *twice, drop7).records.empty());
  // Other answer forms carry no records; errors stay the decoder's.
  auto named = rt::decode_answer(ormek_relays::serve_read::encode_backfill_resp({at(5)}));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->blocks.size(), 1u);
  EXPECT_TRUE(named->records.empty());
  auto busy = rt::decode_answer(ormek_relays::serve_read::busy_reply());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), ormek_relays::serve_read::kBusyError);
}

TEST(DagCatchUp, TheNodeLogsTheRecordsOfARangeBatch) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  SwarmHarness h(true, nullptr, [](arms::NodeArmsInputs& in) { in.dag = true; });
  const auto& b = SwarmHarness::blocks();
  ASSERT_TRUE(h.arms->catch_up().offer_batch({"12D3KooWpeer", {b[0], b[1]}, {v1_record(b[0]), v1_record(b[1])}}));
  EXPECT_TRUE(h.arms->try_source(runtime::kRangeBackfill, *h.loop));
  EXPECT_EQ(h.tip.next_height(), 3u);
  EXPECT_EQ(h.log->get_raw(1), v1_record(b[0]));
  EXPECT_EQ(h.log->get_raw(2), v1_record(b[1]));
}

}  // namespace
}  // namespace ormek_node
