// The producer's frontier fast path on a DAG-mode road: reuse and the verification rhythm,
// a kept frontier that disagrees with a full rebuild (the path turns off for good), the
// braid tip moving away, blocks byte-identical with and without the path, and the
// self-profile lines; the shielded queue's road through the tick (minted once, confirmed,
// retired when the chain already shows it, refusals counted).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "ormek_api/events.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/launch_money_api.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "runtime_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using namespace std::chrono_literals;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using ormek_api::shielded::ShieldedBridge;
using pipeline_testing::TestChain;
using vesk_core::Bytes;
using vesk_core::Hash32;

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

struct QuietDagPorts : arms::DagPorts {
  Instant t = Instant{} + 1h;
  Instant now() override { return t; }
  std::vector<std::string> connected_peers() override { return {}; }
  void fetch_parents(const std::string&, std::vector<Hash32>) override {}
  vesk_core::Result<void, std::string> publish(const char*, Bytes) override { return {}; }
  void applied(const ChainTip&) override {}
};

// A solo DAG-mode producer: its road, its log and its tick on fakes.
struct DagProducer {
  FakeLog log;
  Console out, err;
  FakePorts ports;
  QuietDagPorts dag_ports;
  arms::ChainLogAppend append{log.fn(), err.f};
  ChainTip tip;
  arms::DagRoad road;
  arms::ProduceTick tick;
  bool open = false;

  DagProducer(const TestChain& c, arms::ProduceConfig cfg)
      : tip(c.tip),
        road({}, c.gate, &append, &dag_ports, c.tip, err.f),
        tick(cfg, c.gate, ports.t, &append, out.f, err.f) {
    tick.dag = &road;
    ports.solo = true;
  }
  std::optional<uint64_t> run() {
    pipeline_testing::use_producer(0);
    return tick.tick(tip, open, ports);
  }
  Block last_published() const { return *ormek_chain_log::chain_log::decode_record(ports.published.back().second); }
};

arms::ProduceConfig fast_cfg(bool fast, uint64_t verify_every) {
  arms::ProduceConfig cfg;
  cfg.frontier_fast = fast;
  cfg.frontier_verify_every = verify_every;
  return cfg;
}

TEST(FrontierFastPath, ReusesTheKeptFrontierAndVerifiesEveryNth) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  struct Case {
    uint64_t verify_every;  // as configured
    int ticks;
    uint64_t verified;  // after the ticks
  };
  const Case cases[] = {
      {1, 6, 5},      // every reuse is checked
      {3, 11, 3},     // reuses 3, 6, 9
      {0, 256, 0},    // 0 counts as 256: 255 reuses, none checked yet
      {0, 257, 1},    // the 256th reuse is
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.verify_every << "/" << k.ticks);
    DagProducer p(c, fast_cfg(true, k.verify_every));
    for (int i = 1; i <= k.ticks; ++i) ASSERT_EQ(p.run(), std::optional<uint64_t>(i)) << p.err.text();
    const auto& n = p.tick.frontier_counters;
    EXPECT_EQ(n.rebuilt, 1u);  // only the first tick builds in full
    EXPECT_EQ(n.reused, uint64_t(k.ticks - 1));
    EXPECT_EQ(n.verified, k.verified);
    EXPECT_EQ(n.mismatches, 0u);
    EXPECT_TRUE(p.tick.frontier_fast);
    ASSERT_TRUE(p.tick.frontier_cache);
    EXPECT_EQ(p.tick.frontier_cache->built_for, p.last_published().hash());
    EXPECT_EQ(p.err.count("\U0001f534"), 0u);
    EXPECT_EQ(p.road.counters.apply_failed, 0u);
  }
}

// With the path off every tick builds in full; with it on (checked every 4th reuse) the
// blocks, their records and the log are the same bytes.
TEST(FrontierFastPath, BlocksAreByteIdenticalWithAndWithoutThePath) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  DagProducer fast(c, fast_cfg(true, 4)), full(c, fast_cfg(false, 256));
  for (auto* p : {&fast, &full}) {
    auto bridge = std::make_shared<ShieldedBridge>([] { return ormek_api::shielded::Clock::time_point{}; }, p->err.f);
    p->tick.attach_shielded(bridge);
    for (int i = 1; i <= 24; ++i) {
      // Some blocks carry queued work, so the states differ block by block.
      if (i % 5 == 0) {
        ormek_tx::RegisterShieldedAddress reg;
        reg.wallet.fill(uint8_t(i));
        reg.pk_shield.fill(uint8_t(0x80 + i));
        bridge->enqueue(ormek_tx::OrmekTx{reg});
      }
      ASSERT_EQ(p->run(), std::optional<uint64_t>(i)) << p->err.text();
    }
  }
  ASSERT_EQ(fast.ports.published.size(), 24u);
  EXPECT_EQ(fast.ports.published, full.ports.published);
  EXPECT_EQ(fast.log.records, full.log.records);
  EXPECT_EQ(fast.out.text(), full.out.text());
  EXPECT_EQ(fast.tip.state.roots(), full.tip.state.roots());
  uint64_t carried = 0;
  for (const auto& [topic, bytes] : fast.ports.published) carried += ormek_chain_log::chain_log::decode_record(bytes)->header.tx_count;
  EXPECT_EQ(carried, 4u);
  EXPECT_EQ(fast.tick.frontier_counters.reused, 23u);
  EXPECT_EQ(fast.tick.frontier_counters.verified, 5u);
  EXPECT_EQ(fast.tick.frontier_counters.mismatches, 0u);
  EXPECT_EQ(full.tick.frontier_counters.rebuilt, 24u);
  EXPECT_EQ(full.tick.frontier_counters.reused, 0u);
  EXPECT_FALSE(full.tick.frontier_cache);
}

// A kept frontier that went wrong (corrupted here through the cache itself) is caught by
// the next verification: the exact line, the block minted on the rebuilt frontier, and
// the path off for good.
TEST(FrontierFastPath, AMismatchTurnsThePathOffForGood) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  Hash32 forged{};
  forged.fill(0xAB);
  struct Case {
    const char* what;
    std::function<void(ChainTip&)> corrupt;
    bool forged_parent;  // the line shows the forged tip hash as the reused parent
  };
  const Case cases[] = {
      {"state", [](ChainTip& t) { t.state.set_balance(Hash32{}, Hash32{}, 12345); }, false},
      {"tip hash", [&](ChainTip& t) { t.tip_hash = forged; }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    DagProducer p(c, fast_cfg(true, 1));
    p.tick.profile.on = true;
    ASSERT_EQ(p.run(), 1u);
    ASSERT_EQ(p.run(), 2u);  // reused and verified: they agree
    ASSERT_TRUE(p.tick.frontier_cache);
    const Hash32 parent = p.last_published().hash();
    k.corrupt(p.tick.frontier_cache->tip);
    ASSERT_EQ(p.run(), 3u);
    const std::string real = vesk_core::hex_encode(parent);
    const std::string line = "\U0001f534 frontier fast path: reused frontier DISAGREES with a full rebuild (reused H=3 "
                             "parent " +
                             (k.forged_parent ? vesk_core::hex_encode(forged) : real) + " vs full H=3 parent " + real +
                             ") \u2014 fast path DISABLED for this process; minting on the rebuilt frontier\n";
    EXPECT_EQ(p.err.count(line), 1u) << p.err.text();
    EXPECT_EQ(p.last_published().header.parent_hash, parent);
    EXPECT_FALSE(p.tick.frontier_fast);
    for (int i = 4; i <= 8; ++i) ASSERT_EQ(p.run(), std::optional<uint64_t>(i));
    const auto& n = p.tick.frontier_counters;
    EXPECT_EQ(n.reused, 2u);
    EXPECT_EQ(n.verified, 2u);
    EXPECT_EQ(n.mismatches, 1u);
    EXPECT_EQ(n.rebuilt, 6u);  // the first tick and every tick after the mismatch
    EXPECT_FALSE(p.tick.frontier_cache);
    EXPECT_EQ(p.err.count("\U0001f534"), 1u);
    // Every block was sound: the road applied the final ones without a failure.
    EXPECT_EQ(p.road.counters.apply_failed, 0u);
    EXPECT_EQ(p.tip.next_height(), 6u);
    auto lines = p.tick.profile.report(p.tick.loop_start + 10s, p.tick.frontier_fast, n);
    ASSERT_TRUE(lines);
    EXPECT_NE(lines->find("\n\u23f1 frontier fast path: OFF \u00b7 reused 2 \u00b7 rebuilt 6 \u00b7 verified 2 \u00b7 "
                          "mismatches 1"),
              std::string::npos)
        << *lines;
  }
}

// Another producer's block on top of ours moves the braid's selected tip: the kept
// frontier no longer stands for it and the tick builds in full, on that block.
TEST(FrontierFastPath, TheTipMovingAwayDropsTheKeptFrontier) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  DagProducer p(c, fast_cfg(true, 256));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(p.run(), std::optional<uint64_t>(i));
  ASSERT_TRUE(p.tick.frontier_cache);
  const ChainTip frontier = p.tick.frontier_cache->tip;
  auto other = c.mint(frontier, 1);
  const Hash32 other_hash = other.block.hash();
  p.road.on_gossip_block(*ormek_chain_log::chain_log::encode_record(other.block), "12D3KooWpeerB", p.tip);
  ASSERT_EQ(p.road.braid.selected_tip(), std::optional<Hash32>(other_hash));
  ASSERT_EQ(p.run(), 5u);
  EXPECT_EQ(p.last_published().header.parent_hash, other_hash);
  EXPECT_EQ(p.tick.frontier_counters.rebuilt, 2u);
  EXPECT_EQ(p.tick.frontier_counters.reused, 2u);
  // And the path goes on from the new block.
  ASSERT_EQ(p.run(), 6u);
  EXPECT_EQ(p.tick.frontier_counters.reused, 3u);
  EXPECT_EQ(p.road.counters.apply_failed, 0u);
}

// A DAG block's record compressed beside the loop (every block here, the size floor at
// zero) goes out after the next block is minted, or at the next tick once it is done, or
// at the settling flush; in the same order and with the same bytes as records made inline,
// and the log the same.
TEST(DeferredRecords, SameBytesAndOrderOneMintLater) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  arms::ProduceConfig deferred_cfg = fast_cfg(true, 4), inline_cfg = fast_cfg(true, 4);
  deferred_cfg.defer_record_from = 0;
  DagProducer later(c, deferred_cfg), now(c, inline_cfg);
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(now.run(), std::optional<uint64_t>(i)) << now.err.text();
    ASSERT_EQ(later.run(), std::optional<uint64_t>(i)) << later.err.text();
    ASSERT_EQ(now.ports.published.size(), size_t(i));
    // Block i-1 went out once block i was minted; block i is still being compressed or
    // waits for its turn.
    ASSERT_EQ(later.ports.published.size(), size_t(i - 1));
    if (i > 1) {
      EXPECT_EQ(later.ports.published.back(), now.ports.published[size_t(i - 2)]);
    }
  }
  // A tick that mints nothing still sends the last record once it is done.
  later.tick.flush_deferred(later.tip, later.ports);
  EXPECT_EQ(later.ports.published, now.ports.published);
  later.tick.flush_deferred(later.tip, later.ports);  // nothing left: no second copy
  EXPECT_EQ(later.ports.published.size(), 12u);
  EXPECT_EQ(later.log.records, now.log.records);
  EXPECT_EQ(later.tip.state.roots(), now.tip.state.roots());
  EXPECT_EQ(later.err.count("\u26a0"), 0u) << later.err.text();
  EXPECT_EQ(later.road.counters.apply_failed, 0u);
}

TEST(MintProfile, LinesEveryTenSecondsThenTheSumsRestart) {
  arms::MintProfile prof;
  const Instant t0 = Instant{} + 1h;
  prof.last = t0;
  prof.ticks = 4;
  prof.frontier_us = 8000;
  prof.settle_drain_us = 4000;
  prof.inline_serve_us = 4000;
  arms::FrontierCounters n{7, 1, 0, 0};
  EXPECT_FALSE(prof.report(t0 + 12s, true, n));  // the profile is off
  prof.on = true;
  EXPECT_FALSE(prof.report(t0 + 9999ms, true, n));
  auto a = prof.report(t0 + 12s, true, n);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a,
            "\u23f1 mint-tick self-profile (per tick avg over 4 ticks / 12s): frontier 2.0ms \u00b7 settle-drain 1.0ms "
            "\u00b7 inline-serve 1.0ms \u2014 serve is 25% of this loop's measured time\n"
            "\u23f1 frontier fast path: ON \u00b7 reused 7 \u00b7 rebuilt 1 \u00b7 verified 0 \u00b7 mismatches 0");
  EXPECT_EQ(prof.ticks + prof.frontier_us + prof.settle_drain_us + prof.inline_serve_us, 0u);
  EXPECT_FALSE(prof.report(t0 + 21s, true, n));
  // Nothing measured: the averages and the share divide by 1.
  auto b = prof.report(t0 + 22s, false, n);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->substr(0, b->find('\n')),
            "\u23f1 mint-tick self-profile (per tick avg over 0 ticks / 10s): frontier 0.0ms \u00b7 settle-drain 0.0ms "
            "\u00b7 inline-serve 0.0ms \u2014 serve is 0% of this loop's measured time");
  EXPECT_NE(b->find("fast path: OFF"), std::string::npos);
}

// ---- the shielded queue through the tick

ormek_tx::OrmekTx registration(uint8_t w) {
  ormek_tx::RegisterShieldedAddress reg;
  reg.wallet.fill(w);
  reg.pk_shield.fill(uint8_t(w ^ 0xFF));
  return ormek_tx::OrmekTx{reg};
}

struct Queue {
  std::shared_ptr<ShieldedBridge> bridge;
  explicit Queue(std::FILE* err)
      : bridge(std::make_shared<ShieldedBridge>([] { return ormek_api::shielded::Clock::time_point{}; }, err)) {}
  ormek_api::ShieldedStatus::Kind kind(const Hash32& id) const { return bridge->status(id)->kind; }
};

using Kind = ormek_api::ShieldedStatus::Kind;
constexpr const char* kRetiredLine = "\u2713 shielded: 1 pending tx(s) found settled on chain, retired as applied\n";

uint32_t carried(const FakePorts& ports, size_t i) {
  return ormek_chain_log::chain_log::decode_record(ports.published.at(i).second)->header.tx_count;
}

// Straight line: the block that carries the item is applied at once, and the queue hears
// of it from the tick (confirmed), never from a retire.
TEST(ShieldedInTheTick, StraightLineMintsOnceAndConfirms) {
  TestChain c;
  FakeLog log;
  Console out, err;
  FakePorts ports;
  ports.solo = true;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::ProduceTick tick({}, c.gate, ports.t, &append, out.f, err.f);
  ChainTip tip = c.tip;
  bool open = false;
  Queue q(err.f);
  tick.attach_shielded(q.bridge);
  const Hash32 id = q.bridge->enqueue(registration(0x21));
  pipeline_testing::use_producer(0);
  ASSERT_EQ(tick.tick(tip, open, ports), 1u) << err.text();
  EXPECT_EQ(carried(ports, 0), 1u);
  EXPECT_EQ(q.bridge->pending_len(), 0u);
  EXPECT_EQ(q.kind(id), Kind::Applied);
  ASSERT_EQ(tick.tick(tip, open, ports), 2u);
  EXPECT_EQ(carried(ports, 1), 0u);
  EXPECT_EQ(err.count("\u2713 shielded:"), 0u);
}

// DAG mode: the next tick's frontier already holds the item's effect, so the queue
// retires it there (one line) and no later block carries it again.
TEST(ShieldedInTheTick, DagRetiresWhatTheFrontierShowsAndNeverMintsItTwice) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast);
    DagProducer p(c, fast_cfg(fast, 256));
    Queue q(p.err.f);
    p.tick.attach_shielded(q.bridge);
    const Hash32 id = q.bridge->enqueue(registration(0x22));
    ASSERT_EQ(p.run(), 1u);
    EXPECT_EQ(carried(p.ports, 0), 1u);
    EXPECT_EQ(q.bridge->pending_len(), 1u);  // not final yet
    EXPECT_EQ(q.kind(id), Kind::Queued);
    ASSERT_EQ(p.run(), 2u);
    EXPECT_EQ(p.err.count(kRetiredLine), 1u) << p.err.text();
    EXPECT_EQ(q.kind(id), Kind::Applied);
    for (int i = 3; i <= 8; ++i) ASSERT_EQ(p.run(), std::optional<uint64_t>(i));
    for (size_t i = 1; i < p.ports.published.size(); ++i) EXPECT_EQ(carried(p.ports, i), 0u) << i;
    EXPECT_EQ(p.err.count("\u2713 shielded:"), 1u);
    EXPECT_GT(p.tip.next_height(), 1u);  // block 1 drained: its confirmation found nothing queued
    EXPECT_EQ(q.kind(id), Kind::Applied);
  }
}

// DAG mode with blocks final at once: the road's drain confirms the own block's work.
TEST(ShieldedInTheTick, DagDrainConfirmsAnOwnBlocksWork) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "0");
  TestChain c;
  DagProducer p(c, fast_cfg(true, 256));
  Queue q(p.err.f);
  p.tick.attach_shielded(q.bridge);
  ASSERT_EQ(p.road.bridges.size(), 1u);
  const Hash32 id = q.bridge->enqueue(registration(0x23));
  ASSERT_EQ(p.run(), 1u);
  ASSERT_EQ(p.tip.next_height(), 2u) << p.err.text();  // drained in the same tick
  EXPECT_EQ(q.bridge->pending_len(), 0u);
  EXPECT_EQ(q.kind(id), Kind::Applied);
  ASSERT_EQ(p.run(), 2u);
  EXPECT_EQ(carried(p.ports, 1), 0u);
  EXPECT_EQ(p.err.count("\u2713 shielded:"), 0u);
}

// A deposit the ledger cannot pay is refused by each mint; the third refusal drops it.
TEST(ShieldedInTheTick, PermanentRefusalsReachTheQueue) {
  TestChain c;
  FakeLog log;
  Console out, err;
  FakePorts ports;
  ports.solo = true;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::ProduceTick tick({}, c.gate, ports.t, &append, out.f, err.f);
  ChainTip tip = c.tip;
  bool open = false;
  Queue q(err.f);
  tick.attach_shielded(q.bridge);
  ormek_tx::Shield dep;
  dep.from.fill(0x31);
  dep.amount = 5;
  dep.cm.fill(0x32);
  const Hash32 id = q.bridge->enqueue(ormek_tx::OrmekTx{dep});
  pipeline_testing::use_producer(0);
  for (uint32_t k = 1; k <= 2; ++k) {
    ASSERT_TRUE(tick.tick(tip, open, ports));
    ASSERT_EQ(q.kind(id), Kind::Queued);
    EXPECT_EQ(q.bridge->status(id)->refusals, k);
  }
  ASSERT_TRUE(tick.tick(tip, open, ports));
  EXPECT_EQ(q.kind(id), Kind::Rejected);
  EXPECT_EQ(err.count("\u2717 shielded tx evicted after 3 permanent refusals (apply_tx: "), 1u) << err.text();
  EXPECT_EQ(q.bridge->pending_len(), 0u);
  ASSERT_TRUE(tick.tick(tip, open, ports));  // not offered again
  for (size_t i = 0; i < ports.published.size(); ++i) EXPECT_EQ(carried(ports, i), 0u);
}

// The API launch shares the node's one queue: status lookups read it and its events go
// out on the API's bus.
TEST(ShieldedInTheTick, TheApiSharesTheNodesQueue) {
  // The launch opens the node's artifact store under its data directory: a scratch one,
  // not the test's working directory.
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("ormek-frontier-api-" + std::to_string(::getpid()));
  struct RemoveAll {
    std::filesystem::path p;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{scratch};
  EnvVar db("ORMEK_DB_PATH", scratch.c_str());
  TestChain c;
  Console err;
  boost::asio::io_context io;
  Queue q(err.f);
  auto mempool =
      std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  arms::ApiFeeds feeds;
  feeds.shielded = q.bridge;
  auto api = arms::launch_money_api(io, "127.0.0.1:0", c.tip, mempool, err.f, {}, feeds);
  ASSERT_EQ(api->state.shielded.get(), q.bridge.get());
  auto rx = api->state.events->subscribe();
  const Hash32 id = q.bridge->enqueue(registration(0x24));
  auto item = rx.try_recv();
  ASSERT_EQ(item.kind, ormek_api::events::Receiver::Item::Kind::Event);
  const auto json = ormek_api::events::sequenced_json(*item.event);
  EXPECT_NE(json.find("accepted"), std::string::npos) << json;
  EXPECT_NE(json.find(vesk_core::hex_encode(id)), std::string::npos) << json;
  ASSERT_TRUE(api->state.shielded->status(id));
  EXPECT_EQ(api->state.shielded->status(id)->kind, Kind::Queued);
}

}  // namespace
}  // namespace ormek_node
