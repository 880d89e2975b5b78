// The DAG-mode road on fakes: gossip out of order with parents fetched by hash, a body
// that fails (refused, minting goes on, the right body heals it), two producers merged by
// the next mint, the chain-log rule (append before publish, stop until it lands), and the
// door's edge cases (horizon, forged producers, rejections, topology warm-up); the
// produce tick minting through the road, range answers taken in runs, and the settle
// step of a producer told to stop.
#include <gtest/gtest.h>

#include "ormek_pipeline/block_intake.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "fmt/format.h"
#include "ormek_node/arms/dag_road.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_chain_log/raw_origin.hpp"
#include "runtime_support.hpp"

namespace ormek_node {
namespace {

using namespace runtime_testing;
using ormek_chain_log::block::Block;
using ormek_pipeline::block::ChainTip;
using pipeline_testing::TestChain;
using vesk_core::Bytes;
using vesk_core::Hash32;

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

struct FakeDagPorts : arms::DagPorts {
  Instant t = Instant{} + std::chrono::hours(1);
  std::vector<std::string> peers{"12D3KooWpeerA", "12D3KooWpeerB"};
  std::vector<std::pair<std::string, std::vector<Hash32>>> asks;
  std::vector<std::pair<std::string, Bytes>> published;
  std::function<void(const ChainTip&)> on_applied;
  uint64_t applied_calls = 0;

  Instant now() override { return t; }
  std::vector<std::string> connected_peers() override { return peers; }
  void fetch_parents(const std::string& peer, std::vector<Hash32> hashes) override {
    asks.emplace_back(peer, std::move(hashes));
  }
  vesk_core::Result<void, std::string> publish(const char* topic, Bytes data) override {
    published.emplace_back(topic, std::move(data));
    return {};
  }
  void applied(const ChainTip& tip) override {
    ++applied_calls;
    if (on_applied) on_applied(tip);
  }
};

// One node: its applied tip, its chain log (a fake that can fail) and its DAG road.
struct Node {
  FakeLog log;
  Console err;
  FakeDagPorts ports;
  arms::ChainLogAppend append{log.fn(), err.f};
  ChainTip tip;
  arms::DagRoad road;
  // Applied states published while the log lacked one of their records.
  uint64_t published_before_append = 0;

  Node(const TestChain& c, arms::DagRoadConfig cfg = {})
      : tip(c.tip), road(cfg, c.gate, &append, &ports, c.tip, err.f) {
    ports.on_applied = [this](const ChainTip& t) {
      // The log started at height 1 (genesis was in the tip at boot).
      if (log.records.size() + 1 != t.next_height()) ++published_before_append;
    };
  }

  void gossip(const Bytes& record, const std::string& from = "12D3KooWpeerA") {
    road.on_gossip_block(record, from, tip);
  }
  // The records of the applied blocks above genesis, freshly encoded.
  std::vector<Bytes> expected_log() const {
    std::vector<Bytes> out;
    for (uint64_t h = 1; h < tip.next_height(); ++h) out.push_back(*ormek_chain_log::chain_log::encode_record(*tip.at(h)));
    return out;
  }
};

struct Minted {
  Block block;
  Hash32 hash{};
  Bytes record;
};

// What a minting tick does in DAG mode: mint on the road's frontier with its merge
// parents and topology commitment, encode, remember the bytes, hand the block back.
std::optional<Minted> mint_on(const TestChain& c, Node& n, int producer,
                              const std::vector<ormek_pipeline::coinbase::Candidate>& txs = {}) {
  auto base = n.road.mint_base(n.tip);
  if (!base) return std::nullopt;
  pipeline_testing::use_producer(producer);
  auto m = ormek_pipeline::mint::mint_next_block_with_schedule(base->tip, base->merge_parents, txs, std::nullopt, nullptr,
                                               base->topology, std::nullopt, ormek_state::MASTER_WALLET_ROTATIONS,
                                               c.gate, pipeline_testing::kNowMs + base->tip.next_height());
  if (!m.ok()) return std::nullopt;
  Minted out{m->block, m->block.hash(), *ormek_chain_log::chain_log::encode_record(m->block)};
  ormek_chain_log::chain_log::remember_raw(out.hash, out.record);
  n.road.own_block(std::move(m->block), out.hash, std::move(m->settled), n.tip);
  return out;
}

// `count` blocks minted one after another, the k-th by producer `pick(k)`; fewer when a
// mint fails (the caller compares the size).
template <class Pick>
std::vector<Minted> mint_chain(const TestChain& c, Node& n, int count, Pick pick) {
  std::vector<Minted> chain;
  for (int k = 0; k < count; ++k) {
    auto m = mint_on(c, n, pick(k));
    if (!m) break;
    chain.push_back(std::move(*m));
  }
  return chain;
}

// Answers every by-hash ask of `to` from `from`'s road until none is left.
size_t serve_asks(Node& from, Node& to) {
  size_t rounds = 0;
  while (!to.ports.asks.empty()) {
    auto [peer, hashes] = std::move(to.ports.asks.front());
    to.ports.asks.erase(to.ports.asks.begin());
    std::vector<Block> blocks;
    for (const auto& h : hashes)
      if (auto b = from.road.lookup(h, from.tip)) blocks.push_back(std::move(*b));
    to.road.take_fetched(std::move(blocks), to.tip);
    if (++rounds > 1000) break;
  }
  return rounds;
}

TEST(DagRoad, GossipOutOfOrderFetchesParentsAndAppliesEachBlockOnceInOrder) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), follower(c);
  const auto chain = mint_chain(c, producer, 12, [](int k) { return k % 3; });
  ASSERT_EQ(chain.size(), 12u) << producer.err.text();
  ASSERT_EQ(producer.tip.next_height(), 11u);  // final depth 2 below height 12
  // Newest first, and heights 3..5 never arrive by gossip: they come by hash.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (it->block.header.height < 3 || it->block.header.height > 5) follower.gossip(it->record);
  EXPECT_EQ(follower.tip.next_height(), 1u);
  ASSERT_FALSE(follower.ports.asks.empty());
  EXPECT_GT(serve_asks(producer, follower), 0u);

  EXPECT_EQ(follower.tip.next_height(), producer.tip.next_height());
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  EXPECT_EQ(follower.tip.state.roots(), producer.tip.state.roots());
  EXPECT_EQ(follower.road.braid.order_hash(), producer.road.braid.order_hash());
  EXPECT_EQ(follower.road.braid.parked_count(), 0u);
  // Each block applied once, in height order, its record in the log before any publish.
  EXPECT_EQ(follower.road.counters.applied, 10u);
  EXPECT_EQ(follower.road.counters.order_skipped + follower.road.counters.apply_failed, 0u);
  EXPECT_EQ(follower.log.records, follower.expected_log());
  for (uint64_t h = 1; h < follower.tip.next_height(); ++h)
    EXPECT_EQ(follower.log.records[h - 1], chain[h - 1].record) << "the log keeps the bytes as received, H=" << h;
  EXPECT_GT(follower.ports.applied_calls, 0u);
  EXPECT_EQ(follower.published_before_append, 0u);
  EXPECT_EQ(producer.log.records, producer.expected_log());
  EXPECT_EQ(producer.published_before_append, 0u);
  // The answers are counted: the first one wrote its line.
  EXPECT_EQ(follower.err.count("\u21e9 by-hash: got "), 1u) << follower.err.text();
  EXPECT_EQ(follower.road.highest_seen, 12u);
}

// The newest applied block keeps only its header in the store (the window took its body):
// a by-hash answer still gives every block whole, applied or not.
TEST(DagRoad, ByHashAnswersGiveWholeBlocksWhenTheStoreKeepsAHeader) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c);
  const auto chain = mint_chain(c, producer, 6, [](int) { return 0; });
  ASSERT_EQ(chain.size(), 6u) << producer.err.text();
  ASSERT_EQ(producer.tip.next_height(), 5u);
  const Hash32 newest = chain[3].hash;  // height 4
  ASSERT_FALSE(chain[3].block.transition.mutations.empty());
  ASSERT_TRUE(producer.road.bodies.header_only(newest));
  EXPECT_TRUE(producer.road.bodies.at(newest).transition.mutations.empty());
  for (const auto& m : chain) {
    auto b = producer.road.lookup(m.hash, producer.tip);
    ASSERT_TRUE(b) << m.block.header.height;
    EXPECT_EQ(*b, m.block) << m.block.header.height;
  }
}

// One by-hash answer holding each kind of block: a copy of one held already, a forged
// signature, a new block on a known parent, the same block again, one on a missing parent.
// Each is counted once as its kind, in answer order, and only the missing parent is asked.
TEST(DagRoad, AByHashAnswerCountsEachKindOfBlock) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "8");
  TestChain c;
  Node producer(c), follower(c);
  const auto chain = mint_chain(c, producer, 4, [](int) { return 0; });
  ASSERT_EQ(chain.size(), 4u) << producer.err.text();
  follower.gossip(chain[0].record);
  Block forged = chain[1].block;
  forged.header.producer_sig.bytes.back() ^= 0x01;
  follower.ports.asks.clear();
  follower.road.take_fetched({chain[0].block, forged, chain[1].block, chain[1].block, chain[3].block}, follower.tip);
  EXPECT_EQ(follower.err.count(fmt::format("\u21e9 by-hash: got 5 \u2192 1 inserted, 1 parked, 3 no-op, 1 still "
                                           "missing [{}] (1 answers so far)",
                                           vesk_core::hex_encode(vesk_core::ByteSpan(chain[2].hash.data(), 8)))),
            1u)
      << follower.err.text();
  EXPECT_TRUE(follower.road.braid.contains(chain[1].hash));
  EXPECT_FALSE(follower.road.braid.contains(forged.hash()) || follower.road.braid.is_parked(forged.hash()));
  EXPECT_TRUE(follower.road.braid.is_parked(chain[3].hash));
  ASSERT_EQ(follower.ports.asks.size(), 1u);
  EXPECT_EQ(follower.ports.asks[0].second, std::vector<Hash32>{chain[2].hash});
}

TEST(DagRoad, TwoProducersBlocksAreMergedByTheNextMint) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  Node a(c), b(c);
  // Both mint height 1 without seeing each other's block.
  auto a1 = mint_on(c, a, 0);
  auto b1 = mint_on(c, b, 1);
  ASSERT_TRUE(a1 && b1);
  ASSERT_NE(a1->hash, b1->hash);
  a.gossip(b1->record, "12D3KooWpeerB");
  b.gossip(a1->record, "12D3KooWpeerA");
  // The next block of either names the other height-1 block as a merge parent.
  auto a2 = mint_on(c, a, 0);
  ASSERT_TRUE(a2);
  const auto& merged = a2->block.header.merge_parents;
  const Hash32 side = a2->block.header.parent_hash == a1->hash ? b1->hash : a1->hash;
  EXPECT_NE(std::find(merged.begin(), merged.end(), side), merged.end());
  b.gossip(a2->record, "12D3KooWpeerA");
  // Both go on alternately; they agree on the order and the applied chain.
  for (int k = 0; k < 6; ++k) {
    Node& n = k % 2 ? a : b;
    Node& o = k % 2 ? b : a;
    auto m = mint_on(c, n, k % 2 ? 0 : 1);
    ASSERT_TRUE(m) << k;
    o.gossip(m->record);
  }
  EXPECT_EQ(a.road.braid.order_hash(), b.road.braid.order_hash());
  EXPECT_EQ(a.tip.tip_hash, b.tip.tip_hash);
  EXPECT_GE(a.tip.next_height(), 4u);
  EXPECT_EQ(a.log.records, a.expected_log());
  EXPECT_EQ(b.log.records, b.expected_log());
  EXPECT_TRUE(a.ports.asks.empty() && b.ports.asks.empty());
}

// A pinned producer's genuine signed header at height 1 whose body adds a balance it never
// signed for; its hash is ground to the smallest, so fork choice prefers it until refused.
struct Forgery {
  Block genuine, forged;
  explicit Forgery(const TestChain& c) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (uint64_t k = (std::hash<std::string>{}(name) % 1'000'000) * 1'000;; ++k) {
      genuine = pipeline_testing::forge(c.tip, {}, 2);
      genuine.header.timestamp_ms = pipeline_testing::kNowMs + k;
      pipeline_testing::resign(genuine.header, 2);
      if (genuine.hash()[0] == 0) break;
    }
    forged = genuine;
    forged.transition.mutations.push_back(ormek_state::SetBalance{Hash32{0x66}, ormek_state::NATIVE, 1'000'000});
  }
};

TEST(DagRoad, ABodyThatFailsIsRefusedAndMintingGoesOnBesideIt) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Forgery f(c);
  Node p(c);
  p.gossip(*ormek_chain_log::chain_log::encode_record(f.forged), "12D3KooWforger");
  ASSERT_EQ(p.road.braid.selected_tip(), f.forged.hash());
  std::vector<Minted> mine;
  for (int k = 0; k < 6; ++k) {
    auto m = mint_on(c, p, 0);
    ASSERT_TRUE(m) << k << p.err.text();
    EXPECT_EQ(m->block.header.height, uint64_t(k + 1)) << "one height a block";
    EXPECT_NE(m->block.header.parent_hash, f.forged.hash());
    mine.push_back(std::move(*m));
  }
  EXPECT_EQ(p.road.counters.frontier_refused, 1u);
  EXPECT_TRUE(p.road.braid.is_refused(f.forged.hash()));
  EXPECT_EQ(p.tip.next_height(), 5u);
  EXPECT_EQ(p.tip.at(1)->hash(), mine[0].hash);
  EXPECT_EQ(p.tip.state.balance_of(Hash32{0x66}, ormek_state::NATIVE), 0u);
  EXPECT_EQ(p.log.records, p.expected_log());
  // The same version gossiped again is dropped at the door.
  p.gossip(*ormek_chain_log::chain_log::encode_record(f.forged), "12D3KooWforger");
  EXPECT_FALSE(p.road.bodies.contains(f.forged.hash()));
}

// A follower meets the bad body in its drain: producer 2 built on the body its header was
// signed over. Refused there, the block leaves fork choice (no stall on it), is asked for
// again as a block others built on, and the right body lifts the refusal and applies.
TEST(DagRoad, TheDrainRefusesABadBodyAndTheFetchedRightBodyHealsIt) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Forgery f(c);
  Node src(c), follower(c);
  src.gossip(*ormek_chain_log::chain_log::encode_record(f.genuine), "12D3KooWpeerB");
  auto child = mint_on(c, src, 0);
  auto grandchild = mint_on(c, src, 1);
  ASSERT_TRUE(child && grandchild);
  ASSERT_EQ(child->block.header.parent_hash, f.genuine.hash());
  const Block honest = c.mint(c.tip, 1).block;

  std::vector<std::string> blamed;
  follower.road.intake.blame = [&](const std::string& peer, const std::string&) { blamed.push_back(peer); };
  follower.gossip(*ormek_chain_log::chain_log::encode_record(honest), "12D3KooWpeerA");
  follower.gossip(*ormek_chain_log::chain_log::encode_record(f.forged), "12D3KooWforger");
  follower.gossip(child->record, "12D3KooWpeerB");
  follower.gossip(grandchild->record, "12D3KooWpeerB");
  EXPECT_EQ(follower.road.counters.apply_failed, 1u);
  // The body is the sender's word: the peer it came from is blamed, nothing halts.
  EXPECT_EQ(blamed, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_TRUE(follower.road.braid.is_refused(f.forged.hash()));
  // No stall on it: fork choice has left the block and its descendants.
  EXPECT_EQ(follower.road.braid.selected_tip(), honest.hash());
  EXPECT_EQ(follower.tip.next_height(), 1u);
  // The refused block was asked for again.
  bool asked = false;
  for (const auto& [peer, hashes] : follower.ports.asks)
    asked |= std::find(hashes.begin(), hashes.end(), f.forged.hash()) != hashes.end();
  EXPECT_TRUE(asked);
  serve_asks(src, follower);
  EXPECT_FALSE(follower.road.braid.is_refused(f.forged.hash()));
  ASSERT_GE(follower.tip.next_height(), 3u);
  EXPECT_EQ(follower.tip.at(1)->hash(), f.genuine.hash());
  EXPECT_EQ(follower.tip.at(2)->hash(), child->hash);
  EXPECT_EQ(follower.tip.state.balance_of(Hash32{0x66}, ormek_state::NATIVE), 0u);
  EXPECT_EQ(follower.log.records, follower.expected_log());
  EXPECT_EQ(follower.published_before_append, 0u);
}

// What the produce tick does with its own block beyond mint_on: the ledger the mint
// committed is remembered under the number of the raw cache entry its record went in, the
// number the store marks the body with. `marked` puts a balance into that ledger that no
// commit of the block gives, so a tip that adopted it shows.
std::optional<Minted> mint_own(const TestChain& c, Node& n, int producer, bool marked) {
  auto base = n.road.mint_base(n.tip);
  if (!base) return std::nullopt;
  pipeline_testing::use_producer(producer);
  auto m = ormek_pipeline::mint::mint_next_block_with_schedule(base->tip, base->merge_parents, {}, std::nullopt, nullptr,
                                               base->topology, std::nullopt, ormek_state::MASTER_WALLET_ROTATIONS,
                                               c.gate, pipeline_testing::kNowMs + base->tip.next_height());
  if (!m.ok() || !m->committed) return std::nullopt;
  Minted out{m->block, m->block.hash(), *ormek_chain_log::chain_log::encode_record(m->block)};
  const uint64_t raw = ormek_chain_log::chain_log::remember_raw_numbered(out.hash, out.record);
  auto ledger = m->committed->state;
  if (marked) ledger.set_balance(Hash32{0x3D}, ormek_state::NATIVE, 12'345);
  n.tip.remember_own_ledger(out.hash, m->block.header.parent_hash, raw, ledger, m->committed->roots);
  n.road.own_block(std::move(m->block), out.hash, std::move(m->settled), n.tip, raw);
  return out;
}

// The drain hands the door the store's mark of each body: our own block settles on the
// ledger our mint committed, and another body stored under our signed header (from the
// bytes it came in) is committed and refused as on a node without that ledger.
TEST(DagRoad, OwnBlocksSettleOnTheMintsLedgerAndAnotherBodyUnderOurHeaderIsCommitted) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "another body stored under our header" : "our own body");
    TestChain c;
    Node p(c), q(c);
    auto p1 = mint_own(c, p, 0, true);
    auto p2 = mint_own(c, p, 0, false);
    ASSERT_TRUE(p1 && p2) << p.err.text();
    EXPECT_EQ(p.tip.next_height(), 1u);
    ASSERT_EQ(p.tip.own_ledgers.size(), 2u);
    q.gossip(p1->record);
    q.gossip(p2->record);
    auto q3 = mint_on(c, q, 1);
    ASSERT_TRUE(q3) << q.err.text();
    Block variant = p1->block;
    variant.transition.mutations.push_back(ormek_state::SetBalance{Hash32{0x66}, ormek_state::NATIVE, 1'000'000});
    ASSERT_EQ(variant.hash(), p1->hash);
    std::string door_text;
    if (swapped) {
      ChainTip plain = c.tip;
      const auto want = plain.apply_with_schedule(variant, ormek_state::MASTER_WALLET_ROTATIONS, c.gate);
      ASSERT_FALSE(want.ok());
      door_text = want.error().to_string();
      const auto bytes = *ormek_chain_log::chain_log::encode_record(variant);
      ormek_pipeline::dag::dag_store_body(p.road.bodies, ormek_pipeline::dag::kDefaultMaxBodies, p1->hash, variant,
                          ormek_chain_log::chain_log::remember_raw_numbered(p1->hash, bytes));
    }
    // Block 3 makes block 1 final on p: the drain applies it.
    ::testing::internal::CaptureStderr();
    p.gossip(q3->record, "12D3KooWpeerB");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (!swapped) {
      ASSERT_EQ(p.tip.next_height(), 2u) << p.err.text();
      EXPECT_EQ(p.tip.tip_hash, p1->hash);
      EXPECT_EQ(p.tip.state.balance_of(Hash32{0x3D}, ormek_state::NATIVE), 12'345u) << "the mint's ledger";
      EXPECT_EQ(*p.tip.at(1), p1->block);
      EXPECT_EQ(p.tip.own_ledgers.size(), 1u);
      EXPECT_EQ(p.log.records, std::vector<Bytes>{p1->record});
      EXPECT_EQ(p.road.counters.apply_failed, 0u);
    } else {
      EXPECT_EQ(p.tip.next_height(), 1u);
      EXPECT_EQ(p.road.counters.apply_failed, 1u);
      EXPECT_NE(lines.find(fmt::format("\U0001F534 braid spine apply FAILED at H=1 \u2014 {}\n", door_text)),
                std::string::npos)
          << lines;
      EXPECT_EQ(p.tip.state.balance_of(Hash32{0x3D}, ormek_state::NATIVE), 0u);
      EXPECT_EQ(p.tip.state.balance_of(Hash32{0x66}, ormek_state::NATIVE), 0u);
      EXPECT_EQ(p.tip.own_ledgers.size(), 2u) << "kept for our own body";
      EXPECT_TRUE(p.log.records.empty());
    }
    (void)ormek_chain_log::chain_log::take_raw(p1->hash);
    (void)ormek_chain_log::chain_log::take_raw(p2->hash);
    (void)ormek_chain_log::chain_log::take_raw(q3->hash);
  }
}

TEST(DagRoad, AFailedAppendStopsApplyingAndMintingUntilTheLogTakesIt) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node p(c), f(c);
  std::vector<Minted> chain;
  for (int k = 0; k < 7; ++k) chain.push_back(*mint_on(c, p, k % 3));
  for (int k = 0; k < 4; ++k) f.gossip(chain[k].record);
  ASSERT_EQ(f.tip.next_height(), 3u);
  const uint64_t calls = f.ports.applied_calls;

  // The follower: one block applied, its record held; nothing else applies or is published.
  f.log.fail = true;
  for (int k = 4; k < 7; ++k) f.gossip(chain[k].record);
  EXPECT_EQ(f.tip.next_height(), 4u);
  EXPECT_EQ(f.log.records.size(), 2u);
  EXPECT_EQ(f.ports.applied_calls, calls);
  EXPECT_EQ(f.err.count("\U0001f534 chain log append FAILED at H=3 \u2014 No space left on device\n"), 1u)
      << f.err.text();
  EXPECT_EQ(f.road.braid.parked_count(), 0u);
  // Repaired: the next event appends what the log lacks first, publishes, then goes on.
  f.log.fail = false;
  auto more = mint_on(c, p, 0);
  ASSERT_TRUE(more);
  f.gossip(more->record);
  EXPECT_EQ(f.tip.next_height(), p.tip.next_height());
  EXPECT_EQ(f.log.records, f.expected_log());
  EXPECT_EQ(f.published_before_append, 0u);
  EXPECT_GT(f.ports.applied_calls, calls);

  // The producer: the block whose drain could not append is still published by the tick,
  // but no block is minted until the log has the record.
  p.log.fail = true;
  const uint64_t held_at = p.tip.next_height();
  ASSERT_TRUE(mint_on(c, p, 1));
  EXPECT_EQ(p.tip.next_height(), held_at + 1);
  EXPECT_FALSE(p.road.mint_base(p.tip));
  EXPECT_FALSE(p.road.mint_base(p.tip));
  p.log.fail = false;
  EXPECT_TRUE(p.road.retry_log(p.tip));
  ASSERT_TRUE(mint_on(c, p, 2));
  EXPECT_EQ(p.log.records, p.expected_log());
  EXPECT_EQ(p.published_before_append, 0u);
}

// A block at `height` on an unknown parent, signed by producer `signer`.
Block orphan_at(const TestChain& c, uint64_t height, int signer) {
  Block b = pipeline_testing::forge(c.tip, {}, -1);
  b.header.height = height;
  b.transition.at_height = height;
  b.header.parent_hash = Hash32{0x42};
  b.header.vdf_input = ormek_header::vdf_input_from(b.header.parent_hash, b.header.nonce_sqisign.bytes);
  pipeline_testing::resign(b.header, signer);
  return b;
}

TEST(DagRoad, DoorEdgeCases) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node n(c);
  // Undecodable bytes: nothing, not even counted.
  n.gossip({1, 2, 3});
  EXPECT_EQ(n.road.counters.received, 0u);

  // The horizon: next height 1 + 32,768 may wait for parents, one more is dropped.
  const Block at_edge = orphan_at(c, 1 + arms::kDagHorizon, 0);
  const Block past = orphan_at(c, 2 + arms::kDagHorizon, 0);
  n.gossip(*ormek_chain_log::chain_log::encode_record(at_edge));
  n.gossip(*ormek_chain_log::chain_log::encode_record(past));
  EXPECT_TRUE(n.road.braid.is_parked(at_edge.hash()));
  EXPECT_FALSE(n.road.braid.is_parked(past.hash()) || n.road.braid.contains(past.hash()));
  EXPECT_EQ(n.road.highest_seen, 2 + arms::kDagHorizon);
  // The parked block's parent was asked for, of the peer chosen for the attempt.
  ASSERT_EQ(n.ports.asks.size(), 1u);
  EXPECT_EQ(n.ports.asks[0].second, std::vector<Hash32>{Hash32{0x42}});
  // Asked again within 2 s: not again.
  n.gossip(*ormek_chain_log::chain_log::encode_record(orphan_at(c, 5, 1)));
  EXPECT_EQ(n.ports.asks.size(), 1u);

  // An unpinned producer never passes: one line for many.
  for (int k = 0; k < 3; ++k) n.gossip(*ormek_chain_log::chain_log::encode_record(orphan_at(c, 2 + k, 3)), "12D3KooWforger");
  EXPECT_EQ(n.road.counters.precheck_refused, 3u);
  EXPECT_EQ(n.err.count("\u26a0 braid: precheck reject from 12D3KooWforger: "), 1u) << n.err.text();

  // Braid rejections: a line at the 1st, 1,001st ...; 5,000 since the last re-anchor
  // re-seed the braid once, and not again until the chain has grown.
  Block bad = c.mint(c.tip, 0).block;
  bad.header.height = 7;
  bad.transition.at_height = 7;
  pipeline_testing::resign(bad.header, 0);
  const Bytes bad_rec = *ormek_chain_log::chain_log::encode_record(bad);
  for (int k = 0; k < 10'000; ++k) n.gossip(bad_rec, "12D3KooWpeerB");
  EXPECT_EQ(n.road.counters.rejected, 10'000u);
  EXPECT_EQ(n.err.count("\u26a0 braid: reject from 12D3KooWpeerB at H=7: height not parent height + 1 ("), 10u);
  EXPECT_EQ(n.err.count("\u26a0 braid: reject from 12D3KooWpeerB at H=7: height not parent height + 1 (1001 total)"),
            1u);
  EXPECT_EQ(n.err.count("\U0001f578 braid re-anchor after catch-up progress (5000 rejects, tip H=1)\n"), 1u);
  EXPECT_EQ(n.road.braid.parked_count(), 0u) << "the re-seeded braid starts empty of parked blocks";

  // The "⇩ by-hash" line: the 1st and the 65th answer.
  for (int k = 0; k < 65; ++k) n.road.take_fetched({}, n.tip);
  EXPECT_EQ(n.err.count("\u21e9 by-hash: got 0 \u2192 0 inserted, 0 parked, 0 no-op, 0 still missing [] ("), 2u);
  EXPECT_EQ(n.err.count("(65 answers so far)\n"), 1u);
}

TEST(DagRoad, TopologyIsComparedAfterFortyWitnessedBlocks) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "40");  // the braid keeps the 32-height window
  TestChain c;
  Node p(c), f(c);
  std::vector<Minted> chain;
  for (int k = 0; k < 44; ++k) chain.push_back(*mint_on(c, p, k % 3));
  for (const auto& m : chain) f.gossip(m.record);
  EXPECT_EQ(f.road.topo.insufficient, 40u);
  EXPECT_EQ(f.road.topo.match, 4u);
  EXPECT_EQ(f.road.topo.mismatch + f.road.topo.incomplete, 0u);
  EXPECT_EQ(f.err.count("\U0001f9f6 QTFT topology check: not yet verifying (need 40 live blocks witnessed locally "
                        "before comparing; have 1) \u2014 one-time notice, will start comparing once history fills "
                        "in\n"),
            1u)
      << f.err.text();
  // A header without the commitment its window gives: a mismatch, inserted unless enforced.
  Block bare = c.mint(p.road.mint_base(p.tip)->tip, 0).block;
  ASSERT_FALSE(bare.header.topology_commitment);
  f.gossip(*ormek_chain_log::chain_log::encode_record(bare), "12D3KooWpeerC");
  EXPECT_EQ(f.road.topo.mismatch, 1u);
  EXPECT_EQ(f.err.count("\U0001f9f6\u26a0 QTFT topology MISMATCH at height 45 from 12D3KooWpeerC \u2014 producer's "
                        "committed window doesn't match what we recompute over the same window (totals: 4/1/40/0/0 "
                        "match/mismatch/insufficient/nowindow/incomplete)\n"),
            1u)
      << f.err.text();
  EXPECT_TRUE(f.road.braid.contains(bare.hash()));

  Node g(c, arms::DagRoadConfig{.topology_enforce = true});
  for (const auto& m : chain) g.gossip(m.record);
  g.gossip(*ormek_chain_log::chain_log::encode_record(bare), "12D3KooWpeerC");
  EXPECT_FALSE(g.road.braid.contains(bare.hash()));
  EXPECT_EQ(g.err.count("\U0001f9f6\U0001f6ab QTFT: REJECTING block 45 from 12D3KooWpeerC (ORMEK_TOPOLOGY_ENFORCE=1)\n"),
            1u);
}

TEST(DagRoad, SummaryAndBrokenPathLines) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "4");
  EnvVar k("ORMEK_DAG_GHOSTDAG_K", "3");
  TestChain c;
  Node p(c), f(c);
  std::vector<Minted> chain;
  for (int i = 0; i < 5; ++i) chain.push_back(*mint_on(c, p, 0));
  auto s = p.road.summary(1234);
  EXPECT_EQ(s.k, std::optional<uint32_t>(3));
  EXPECT_EQ(s.updated_at_ms, 1234u);
  ASSERT_FALSE(s.blocks.empty());
  EXPECT_EQ(s.blocks.back().hash, chain.back().hash);

  // A follower holding the tip block but not its parent's body cannot mint: it says so on
  // the 1st and 257th skipped tick and asks for the missing block.
  f.gossip(chain[0].record);
  f.road.bodies.erase(chain[0].hash);
  f.road.braid.insert(ormek_deruvarav::BlockView::from(chain[1].block.header));
  f.road.bodies.emplace(chain[1].hash, chain[1].block);
  for (int i = 0; i < 257; ++i) EXPECT_FALSE(f.road.mint_base(f.tip));
  EXPECT_EQ(f.road.counters.broken, 257u);
  EXPECT_EQ(f.err.count("\u26d4 not minting: our path to the selected tip H=2 is broken (no-chain; walked 1, applied "
                        "0, frontier H=1), fetching " +
                        vesk_core::hex_encode(vesk_core::ByteSpan(chain[0].hash.data(), 4)) + " \u2014 "),
            2u)
      << f.err.text();
  ASSERT_FALSE(f.ports.asks.empty());
  EXPECT_EQ(f.ports.asks.back().second, std::vector<Hash32>{chain[0].hash});
}


// A producer whose tick mints through its road: one block a tick, published at once,
// applied (and logged) only once final; a follower fed the published bytes agrees.
TEST(DagRoad, TheProduceTickMintsOnTheFrontierAndBlocksSettleThroughTheBraid) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), follower(c);
  Console out;
  FakePorts tick_ports;
  tick_ports.solo = true;
  arms::ProduceConfig cfg;
  cfg.sync_gate = true;
  arms::ProduceTick tick(cfg, c.gate, tick_ports.t, &producer.append, out.f, producer.err.f);
  tick.dag = &producer.road;
  pipeline_testing::use_producer(0);
  bool open = false;
  for (uint64_t k = 1; k <= 12; ++k) {
    ASSERT_EQ(tick.tick(producer.tip, open, tick_ports), std::optional<uint64_t>(k)) << producer.err.text();
    // Published at once, while the chain stays the final depth below it.
    ASSERT_EQ(tick_ports.published.size(), k);
    EXPECT_EQ(tick_ports.published.back().first, std::string(arms::kBlocksTopic));
    EXPECT_EQ(producer.tip.next_height(), k > 2 ? k - 1 : 1) << k;
  }
  // Each block names the one before as its parent: one braid, one chain.
  for (size_t k = 1; k < tick_ports.published.size(); ++k) {
    auto prev = ormek_chain_log::chain_log::decode_record(tick_ports.published[k - 1].second);
    auto cur = ormek_chain_log::chain_log::decode_record(tick_ports.published[k].second);
    ASSERT_TRUE(prev && cur);
    EXPECT_EQ(cur->header.parent_hash, prev->header.hash());
  }
  EXPECT_EQ(out.count("\U0001f4e6{\"h\":"), 12u);
  EXPECT_EQ(producer.log.records, producer.expected_log());
  for (uint64_t h = 1; h < producer.tip.next_height(); ++h)
    EXPECT_EQ(producer.log.records[h - 1], tick_ports.published[h - 1].second) << h;
  EXPECT_EQ(producer.published_before_append, 0u);

  for (const auto& [topic, bytes] : tick_ports.published) follower.gossip(bytes);
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  EXPECT_EQ(follower.tip.state.roots(), producer.tip.state.roots());
  EXPECT_EQ(follower.log.records, producer.log.records);
  EXPECT_TRUE(follower.ports.asks.empty());

  // A failed append holds the drained record: the next tick mints nothing until it lands.
  producer.log.fail = true;
  EXPECT_EQ(tick.tick(producer.tip, open, tick_ports), std::optional<uint64_t>(13));  // drains height 11: held
  EXPECT_TRUE(producer.append.blocked());
  EXPECT_FALSE(tick.tick(producer.tip, open, tick_ports));
  EXPECT_EQ(tick_ports.published.size(), 13u);
  producer.log.fail = false;
  EXPECT_EQ(tick.tick(producer.tip, open, tick_ports), std::optional<uint64_t>(14));
  EXPECT_FALSE(producer.append.blocked());
  EXPECT_EQ(producer.log.records, producer.expected_log());
  EXPECT_EQ(producer.published_before_append, 0u);
}

// Answers that waited while a range was being applied join it before its runs: one call
// takes them all (in the order they came, the first copy of a height kept) and applies
// the whole span, as the same answers taken one at a time would.
TEST(DagRoad, WaitingRangeAnswersJoinTheRunsOfTheOneInHand) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), follower(c);
  const auto chain = mint_chain(c, producer, 14, [](int) { return 0; });
  ASSERT_EQ(chain.size(), 14u) << producer.err.text();
  auto range = [&](uint64_t from, uint64_t to) {
    std::vector<Block> out;
    for (uint64_t h = from; h <= to; ++h) out.push_back(*producer.tip.at(h));
    return out;
  };
  // Waiting: the upper part, a copy of heights already waiting, then the gap's end.
  std::deque<std::vector<Block>> waiting{range(7, 12), range(7, 9), range(4, 6)};
  size_t asked = 0;
  const arms::DagRoad::MoreRange more = [&](std::vector<Block>& blocks, std::vector<vesk_core::Bytes>&, std::string& peer) {
    peer = "peerB";
    ++asked;
    if (waiting.empty()) return false;
    blocks = std::move(waiting.front());
    waiting.pop_front();
    return true;
  };
  follower.road.take_range(range(1, 3), 13, follower.tip, {}, "peerA", more);
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(asked, 5u);  // three answers, the end of the queue before the run and after it
  EXPECT_EQ(follower.tip.next_height(), 13u);
  EXPECT_EQ(follower.tip.tip_hash, chain[11].hash);
  EXPECT_TRUE(follower.road.range_pending.empty());
  EXPECT_EQ(follower.road.counters.backfilled, 12u);
  EXPECT_EQ(follower.log.records, producer.log.records);
  EXPECT_EQ(follower.published_before_append, 0u);
  for (uint64_t h = 1; h <= 12; ++h) EXPECT_TRUE(follower.road.braid.contains(chain[h - 1].hash)) << h;
}

// A take whose run budget is spent leaves the rest waiting and ready; a later take with
// no new blocks applies it, after which nothing at the next height is ready.
TEST(DagRoad, ARangeTakeAppliesAtMostItsRunsAndLeavesTheRestReady) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), follower(c);
  const auto chain = mint_chain(c, producer, 14, [](int) { return 0; });
  ASSERT_EQ(chain.size(), 14u) << producer.err.text();
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 12; ++h) blocks.push_back(*producer.tip.at(h));
  EXPECT_FALSE(follower.road.range_run_ready(follower.tip));
  follower.road.take_range(blocks, 13, follower.tip, {}, "peerA", {}, 0);
  EXPECT_EQ(follower.tip.next_height(), 1u);
  EXPECT_EQ(follower.road.range_pending.size(), 12u);
  EXPECT_TRUE(follower.road.range_run_ready(follower.tip));
  follower.road.take_range({}, 13, follower.tip, {}, "peerA", {}, 1);
  EXPECT_EQ(follower.tip.next_height(), 13u);
  EXPECT_FALSE(follower.road.range_run_ready(follower.tip));
  EXPECT_EQ(follower.log.records, producer.log.records);
}

// Range answers: buffered above the next height, applied in runs from it, each record
// through the log rule and each block into the braid; gossip of the unsettled blocks then
// continues the chain without applying anything twice.
TEST(DagRoad, RangeAnswersApplyInRunsAndTheBraidFollows) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), follower(c);
  const auto chain = mint_chain(c, producer, 14, [](int) { return 0; });
  ASSERT_EQ(chain.size(), 14u) << producer.err.text();
  ASSERT_EQ(producer.tip.next_height(), 13u);
  auto range = [&](uint64_t from, uint64_t to) {
    std::vector<Block> out;
    for (uint64_t h = from; h <= to; ++h) out.push_back(*producer.tip.at(h));
    return out;
  };
  // The upper half first: only buffered.
  follower.road.take_range(range(6, 12), 13, follower.tip);
  EXPECT_EQ(follower.tip.next_height(), 1u);
  EXPECT_EQ(follower.road.range_pending.size(), 7u);
  EXPECT_TRUE(follower.log.records.empty());
  // The gap closes: everything applies in one call, in order, published after its records.
  follower.road.take_range(range(1, 5), 13, follower.tip);
  EXPECT_EQ(follower.tip.next_height(), 13u);
  EXPECT_TRUE(follower.road.range_pending.empty());
  EXPECT_EQ(follower.road.counters.backfilled, 12u);
  EXPECT_EQ(follower.log.records, producer.log.records);
  EXPECT_EQ(follower.published_before_append, 0u);
  EXPECT_GT(follower.ports.applied_calls, 0u);
  for (uint64_t h = 1; h <= 12; ++h) EXPECT_TRUE(follower.road.braid.contains(chain[h - 1].hash)) << h;
  // A copy of an applied height changes nothing.
  follower.road.take_range(range(10, 12), 13, follower.tip);
  EXPECT_EQ(follower.road.counters.applied, 12u);
  // The producer's unsettled blocks arrive by gossip and find their parents.
  follower.gossip(chain[12].record);
  follower.gossip(chain[13].record);
  EXPECT_TRUE(follower.ports.asks.empty());
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  auto m = mint_on(c, producer, 0);
  ASSERT_TRUE(m);
  follower.gossip(m->record);
  EXPECT_EQ(follower.tip.next_height(), 14u);
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  EXPECT_EQ(follower.log.records, producer.log.records);
  EXPECT_EQ(follower.road.counters.order_skipped + follower.road.counters.apply_failed, 0u);
}

// A range block that fails to apply ends its run without halting anything: the blocks
// below it stay applied, those above wait in the buffer, and a good copy continues.
TEST(DagRoad, AFailingRangeRunKeepsWhatAppliedAndWaitsForAGoodCopy) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Node producer(c), follower(c);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(mint_on(c, producer, k % 3));
  ASSERT_EQ(producer.tip.next_height(), 8u);
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 7; ++h) blocks.push_back(*producer.tip.at(h));
  std::vector<Block> bad = blocks;
  bad[3].header.timestamp_ms += 1;  // height 4: its signature no longer holds
  follower.road.take_range(bad, 8, follower.tip);
  EXPECT_EQ(follower.tip.next_height(), 4u);
  EXPECT_EQ(follower.road.range_pending.size(), 3u);  // heights 5..7
  EXPECT_EQ(follower.road.counters.range_errors, 1u);
  EXPECT_EQ(follower.err.count("\U0001f534 rr-backfill(braid): cannot extend tip at H=4 (chain.height=4) \u2014 "), 1u)
      << follower.err.text();
  EXPECT_EQ(follower.log.records.size(), 3u);
  follower.road.take_range({blocks[3]}, 8, follower.tip);
  EXPECT_EQ(follower.tip.next_height(), 8u);
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  EXPECT_EQ(follower.log.records, producer.log.records);
}

// Range runs near the tip and in a deep catch-up (the network's height far above, the
// braid left alone, the window taking the run's own blocks) apply alike: a block that
// fails ends its run with the blocks below it applied and logged and those above it
// waiting as they came; a good copy continues to the producer's tip, window, ledger and log.
TEST(DagRoad, RangeRunsApplyAlikeNearTheTipAndInADeepCatchUp) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Node producer(c);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(mint_on(c, producer, k % 3));
  ASSERT_EQ(producer.tip.next_height(), 8u);
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 7; ++h) blocks.push_back(*producer.tip.at(h));
  for (const uint64_t target : {uint64_t(8), uint64_t(8) + arms::kDeepCatchUp}) {
    SCOPED_TRACE(target);
    Node follower(c);
    std::vector<Block> bad = blocks;
    bad[3].header.timestamp_ms += 1;  // height 4: its signature no longer holds
    follower.road.take_range(bad, target, follower.tip);
    EXPECT_EQ(follower.road.deep_catch_up, target > 8);
    EXPECT_EQ(follower.tip.next_height(), 4u);
    ASSERT_EQ(follower.road.range_pending.size(), 3u);
    for (uint64_t h = 5; h <= 7; ++h) EXPECT_EQ(follower.road.range_pending.blocks().at(h), blocks[h - 1]) << h;
    EXPECT_EQ(follower.log.records.size(), 3u);
    follower.road.take_range({blocks[3]}, target, follower.tip);
    EXPECT_EQ(follower.tip.next_height(), 8u);
    EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
    for (uint64_t h = 1; h <= 7; ++h) EXPECT_EQ(*follower.tip.at(h), blocks[h - 1]) << h;
    EXPECT_EQ(ormek_state::encode_state(follower.tip.state), ormek_state::encode_state(producer.tip.state));
    EXPECT_EQ(follower.log.records, producer.log.records);
  }
}

// A genuine signed header over a forged body in a range answer: the block is dropped, its
// sender blamed and its height asked again, the blocks above wait, and a genuine copy from
// another peer continues the chain. Only equal bodies from two distinct peers that still
// fail halt the node's intake.
TEST(DagRoad, AForgedRangeBodyIsTheSendersFaultUntilTwoPeersAgree) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Node producer(c), follower(c);
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(mint_on(c, producer, k % 3));
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 5; ++h) blocks.push_back(*producer.tip.at(h));
  std::vector<std::string> blamed, alerts;
  follower.road.intake.blame = [&](const std::string& peer, const std::string&) { blamed.push_back(peer); };
  follower.road.alert = [&](const vesk_codec::JsonValue& v) { alerts.push_back(v.members.at("from").text); };
  std::vector<Block> forged = blocks;
  forged[1].transition.mutations.push_back(ormek_state::SetBalance{Hash32{0x66}, ormek_state::NATIVE, 1});
  follower.road.take_range(forged, 6, follower.tip, {}, "12D3KooWforger");
  EXPECT_EQ(follower.tip.next_height(), 2u);
  EXPECT_EQ(blamed, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_EQ(follower.road.refused_range_height, std::optional<uint64_t>(2));
  EXPECT_EQ(follower.road.body_refused_from, "12D3KooWforger");
  ASSERT_TRUE(follower.road.last_refusal);
  EXPECT_EQ(follower.road.last_refusal->outcome, ormek_pipeline::intake::Outcome::RefusedBody);
  EXPECT_EQ(follower.road.range_pending.size(), 3u);  // heights 3..5 wait
  EXPECT_EQ(follower.tip.state.balance_of(Hash32{0x66}, ormek_state::NATIVE), 0u);
  // A header that does not continue the chain is no forged body: refused, nobody blamed.
  Block elsewhere = blocks[1];
  elsewhere.header.parent_hash[0] ^= 1;
  pipeline_testing::resign(elsewhere.header, 1);
  follower.road.take_range({elsewhere}, 6, follower.tip, {}, "12D3KooWother");
  EXPECT_EQ(follower.tip.next_height(), 2u);
  follower.road.refused_range_height.reset();
  follower.road.take_range({blocks[1]}, 6, follower.tip, {}, "12D3KooWhonest");
  EXPECT_EQ(follower.tip.next_height(), 6u);
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  EXPECT_EQ(follower.log.records, producer.log.records);
  EXPECT_EQ(blamed, std::vector<std::string>{"12D3KooWforger"});
  // The same forged body under one header from two distinct peers: still theirs, nothing
  // halts, and the genuine body applies after.
  Node second(c);
  second.road.alert = follower.road.alert;
  second.road.take_range({blocks[0], forged[1]}, 6, second.tip, {}, "12D3KooWforger");
  second.road.take_range({forged[1]}, 6, second.tip, {}, "12D3KooWforger");
  second.road.take_range({forged[1]}, 6, second.tip, {}, "12D3KooWother");
  EXPECT_EQ(second.err.count("\U0001f534 STATE DIVERGENCE"), 0u) << second.err.text();
  EXPECT_TRUE(alerts.empty());
  second.road.take_range({blocks[1]}, 6, second.tip, {}, "12D3KooWhonest");
  EXPECT_EQ(second.tip.next_height(), 3u);
}

// A run can hold blocks of several answers: a forged body that waited above a gap is its
// sender's fault when another peer's answer (taken at once, or waiting beside it) fills the
// gap and the run reaches it.
TEST(DagRoad, AWaitingForgedRangeBodyIsItsSendersFaultWhoeverFillsTheGap) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Node producer(c);
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(mint_on(c, producer, k % 3));
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 5; ++h) blocks.push_back(*producer.tip.at(h));
  Block forged = blocks[2];
  forged.transition.mutations.push_back(ormek_state::SetBalance{Hash32{0x66}, ormek_state::NATIVE, 1});
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "the gap's answer waits beside the one in hand" : "the gap's answer in hand");
    Node follower(c);
    std::vector<std::string> blamed;
    follower.road.intake.blame = [&](const std::string& peer, const std::string&) { blamed.push_back(peer); };
    std::vector<Block> upper{forged, blocks[3], blocks[4]};
    std::vector<Block> gap{blocks[0], blocks[1]};
    if (waiting) {
      bool given = false;
      const arms::DagRoad::MoreRange more = [&](std::vector<Block>& b, std::vector<vesk_core::Bytes>&, std::string& peer) {
        if (given) return false;
        given = true;
        b = gap;
        peer = "12D3KooWhonest";
        return true;
      };
      follower.road.take_range(upper, 6, follower.tip, {}, "12D3KooWforger", more);
    } else {
      follower.road.take_range(upper, 6, follower.tip, {}, "12D3KooWforger");
      EXPECT_EQ(follower.tip.next_height(), 1u);
      follower.road.take_range(gap, 6, follower.tip, {}, "12D3KooWhonest");
    }
    EXPECT_EQ(follower.tip.next_height(), 3u);
    EXPECT_EQ(blamed, std::vector<std::string>{"12D3KooWforger"});
    EXPECT_EQ(follower.road.body_refused_from, "12D3KooWforger");
    EXPECT_EQ(follower.road.refused_range_height, std::optional<uint64_t>(3));
    // The blocks above keep their sender while they wait for a good copy.
    EXPECT_EQ(follower.road.range_pending.sender(4), "12D3KooWforger");
    follower.road.take_range({blocks[2]}, 6, follower.tip, {}, "12D3KooWother");
    EXPECT_EQ(follower.tip.next_height(), 6u);
    EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
    EXPECT_EQ(follower.tip.state.balance_of(Hash32{0x66}, ormek_state::NATIVE), 0u);
  }
}

// A forged body under the chain's own header (one finality may have certified) from one
// peer is that peer's fault: the road does not halt and takes the genuine body after it.
TEST(DagRoad, OnePeersForgedBodyUnderTheChainsHeaderIsItsFaultNotADivergence) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Node producer(c), follower(c);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(mint_on(c, producer, 0));
  Block forged = *producer.tip.at(1);
  forged.transition.mutations.push_back(ormek_state::SetBalance{Hash32{0x66}, ormek_state::NATIVE, 1});
  ASSERT_EQ(forged.hash(), producer.tip.at(1)->hash());
  follower.road.alert = [](const vesk_codec::JsonValue&) {};
  follower.road.take_range({forged}, 3, follower.tip, {}, "12D3KooWpeerA");
  EXPECT_EQ(follower.tip.next_height(), 1u);
  std::vector<Block> genuine;
  for (uint64_t h = 1; h <= 2; ++h) genuine.push_back(*producer.tip.at(h));
  follower.road.take_range(genuine, 3, follower.tip, {}, "12D3KooWpeerB");
  EXPECT_EQ(follower.tip.next_height(), 3u);
}

// The settle step after a stop signal: the node's own blocks above the chain are waited
// for until the grace runs out, then named; a node with nothing unsettled ends at once.
TEST(DagRoad, SettleStepWaitsForOwnBlocksWithinTheGrace) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "3");
  TestChain c;
  Node producer(c);
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(mint_on(c, producer, 0));
  ASSERT_EQ(producer.tip.next_height(), 4u);  // heights 4..6 are not final
  struct Row {
    uint64_t elapsed_ms, grace_ms;
    bool ends;
  };
  for (const Row r : {Row{0, 15000, false}, Row{14999, 15000, false}, Row{15000, 15000, true}, Row{0, 0, true}}) {
    SCOPED_TRACE(r.elapsed_ms);
    auto line = producer.road.settle_step(producer.tip, r.elapsed_ms, r.grace_ms);
    ASSERT_EQ(line.has_value(), r.ends);
    if (line) {
      EXPECT_EQ(*line, fmt::format("\u23f9 graceful shutdown: 3 frontier block(s) above H=3 were NOT certified within "
                                   "{} ms \u2014 they will be re-minted on restart; a follower that applied them needs "
                                   "ORMEK_FOLLOWER_REORG=1 to rejoin",
                                   r.grace_ms));
    }
  }
  EXPECT_EQ(producer.tip.next_height(), 4u);
  // Nothing minted, nothing waiting: settled at once.
  Node idle(c);
  EXPECT_EQ(idle.road.settle_step(idle.tip, 0, 15000),
            std::optional<std::string>("\u23f9 graceful shutdown: frontier fully settled at H=0 (0.0s)"));
}

}  // namespace
}  // namespace ormek_node

namespace ormek_node {
namespace {

// Gossiped bodies waiting in the store are charged to the peer that sent them: a peer
// past its share is reported (the swarm drops it) and its body is not kept, another
// peer's copy of the same block still is, and the charges come back once the bodies
// are applied and the store lets them go.
TEST(DagRoad, GossipedBodiesWaitChargedToTheirSender) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), follower(c);
  const auto chain = mint_chain(c, producer, 8, [](int k) { return k % 3; });
  ASSERT_EQ(chain.size(), 8u) << producer.err.text();
  const auto evil = vesk_p2p::PeerId::random(), good = vesk_p2p::PeerId::random();
  std::vector<vesk_p2p::PeerId> reported;
  const size_t one = ormek_relays::held::block_bytes(chain[4].block, chain[4].record.size());
  auto account = std::make_shared<vesk_p2p::HeldBytes>(vesk_p2p::HeldBytes::Limits{3 * one + one / 2, SIZE_MAX},
                                                       [&](const vesk_p2p::PeerId& p) { reported.push_back(p); });
  follower.road.held_bodies.attach(account);
  // Heights 8 down to 5 from one peer: parked (their parents are missing), three fit its
  // share.
  for (size_t h : {8, 7, 6, 5}) follower.gossip(chain[h - 1].record, evil.to_base58());
  for (size_t h : {8, 7, 6}) EXPECT_TRUE(follower.road.bodies.contains(chain[h - 1].hash)) << h;
  EXPECT_FALSE(follower.road.bodies.contains(chain[4].hash));
  EXPECT_LE(account->held(evil), 3 * one + one / 2);
  EXPECT_GT(account->held(evil), 0u);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], evil);
  // The honest peer's copy is kept and charged to it (no other refusal); the rest comes
  // in order and the follower catches up.
  for (size_t h = 1; h <= 5; ++h) follower.gossip(chain[h - 1].record, good.to_base58());
  EXPECT_EQ(follower.road.held_bodies.refused(), 1u);
  EXPECT_EQ(follower.tip.next_height(), producer.tip.next_height());
  EXPECT_EQ(follower.tip.tip_hash, producer.tip.tip_hash);
  // Applied bodies give their charges back as the drain applies them: what is still
  // charged is what still waits.
  size_t waiting = 0;
  for (const auto& m : chain)
    if (follower.road.bodies.contains(m.hash) && !follower.road.bodies.header_only(m.hash))
      waiting += ormek_relays::held::block_bytes(m.block, m.record.size());
  EXPECT_EQ(account->total(), waiting);
  EXPECT_LT(account->total(), 8 * one);
  EXPECT_EQ(reported.size(), 1u);
}

// A follower whose gossip bodies go to the workers (held here, so what the loop's own call
// did shows alone): `jobs` waits until run(), then the verdicts are taken in order.
struct CheckedNode : Node {
  std::vector<std::function<void()>> jobs;
  std::vector<std::string> blamed, dropped;
  explicit CheckedNode(const TestChain& c) : Node(c) {
    road.checks = std::make_shared<arms::BodyChecks>(
        c.gate, nullptr, [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
    road.intake.blame = [this](const std::string& peer, const std::string&) { blamed.push_back(peer); };
    road.over_cpu = [this](const std::string& peer) { dropped.push_back(peer); };
  }
  // The held jobs, the newest first (verdicts are still taken in the order handed over).
  std::vector<ormek_pipeline::intake::Verdict> run() {
    auto held = std::exchange(jobs, {});
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)();
    std::vector<ormek_pipeline::intake::Verdict> out;
    for (auto& k : road.checks->take_all()) out.push_back(road.take_checked(std::move(k), tip));
    return out;
  }
};

// A genuine header over a body whose events its transition does not hash: the loop's
// call reads the header, runs the gate and hands the record on, the body undecoded. The
// worker's verdict blames the sender, the block never enters the braid, and the genuine
// body then applies; past the cap the forger is dropped, once. A header the gate refuses
// is refused in the loop's call, nothing handed over.
TEST(DagRoad, AForgedGossipBodyIsCheckedOffTheLoop) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "1");
  TestChain c;
  Node producer(c);
  const auto chain = mint_chain(c, producer, 2, [](int) { return 0; });
  ASSERT_EQ(chain.size(), 2u) << producer.err.text();
  CheckedNode f(c);
  Block bad = chain[0].block;
  bad.events.push_back(ormek_events::Send{});
  const Bytes forged = *ormek_chain_log::chain_log::encode_record(bad);

  f.gossip(forged, "12D3KooWforger");
  EXPECT_EQ(f.jobs.size(), 1u);
  EXPECT_EQ(f.road.checks->in_check(), 1u);
  EXPECT_EQ(f.road.counters.received, 0u);
  EXPECT_FALSE(f.road.braid.contains(chain[0].hash));
  EXPECT_TRUE(f.blamed.empty());
  EXPECT_EQ(f.err.text(), "");
  auto v = f.run();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].outcome, ormek_pipeline::intake::Outcome::RefusedBody) << v[0].why;
  EXPECT_EQ(v[0].why.rfind("events refused at height 1", 0), 0u) << v[0].why;
  EXPECT_EQ(f.blamed, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_GT(f.road.body_cpu.spent("12D3KooWforger").count(), 0);
  EXPECT_FALSE(f.road.braid.contains(chain[0].hash));
  EXPECT_FALSE(f.road.bodies.contains(chain[0].hash));
  EXPECT_EQ(f.err.count("\u26a0 braid: gossip body H=1 from 12D3KooWforger refused: events refused"), 1u)
      << f.err.text();

  f.road.body_cpu = arms::FailedBodyCpu(std::chrono::nanoseconds(1));
  for (int k = 0; k < 2; ++k) f.gossip(forged, "12D3KooWforger");
  for (const auto& m : chain) f.gossip(m.record, "12D3KooWhonest");
  v = f.run();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(f.dropped, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_EQ(f.road.body_cpu.spent("12D3KooWhonest").count(), 0);
  EXPECT_EQ(f.tip.next_height(), producer.tip.next_height());
  EXPECT_EQ(f.tip.tip_hash, producer.tip.tip_hash);
  EXPECT_EQ(f.log.records, f.expected_log());

  for (int k = 0; k < 2; ++k) f.gossip(*ormek_chain_log::chain_log::encode_record(orphan_at(c, 2 + k, 3)), "12D3KooWforger");
  EXPECT_TRUE(f.jobs.empty());
  EXPECT_EQ(f.road.counters.precheck_refused, 2u);
  EXPECT_EQ(f.err.count("\u26a0 braid: precheck reject from 12D3KooWforger: "), 1u) << f.err.text();
}

// Honest blocks newest first, checked on the workers: the verdicts come back in arrival
// order, so the braid, the drain and the log see what they saw when the loop decoded
// every body itself.
TEST(DagRoad, CheckedGossipIsTakenAsTheLoopTookIt) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "2");
  TestChain c;
  Node producer(c), inline_road(c);
  CheckedNode off_loop(c);
  const auto chain = mint_chain(c, producer, 8, [](int k) { return k % 3; });
  ASSERT_EQ(chain.size(), 8u) << producer.err.text();
  // Eight at once (a peer's most in check), then a copy of one.
  for (size_t i : {7u, 6u, 0u, 2u, 1u, 3u, 4u, 5u}) {
    inline_road.gossip(chain[i].record);
    off_loop.gossip(chain[i].record);
  }
  EXPECT_EQ(off_loop.run().size(), 8u);
  inline_road.gossip(chain[5].record);
  off_loop.gossip(chain[5].record);
  EXPECT_EQ(off_loop.run().size(), 1u);
  EXPECT_EQ(off_loop.road.checks_full, 0u);
  EXPECT_EQ(off_loop.tip.next_height(), producer.tip.next_height());
  EXPECT_EQ(off_loop.tip.tip_hash, inline_road.tip.tip_hash);
  EXPECT_EQ(off_loop.road.braid.order_hash(), inline_road.road.braid.order_hash());
  EXPECT_EQ(off_loop.log.records, inline_road.log.records);
  EXPECT_EQ(off_loop.err.text(), inline_road.err.text());
  EXPECT_EQ(off_loop.ports.asks, inline_road.ports.asks);
  EXPECT_EQ(off_loop.road.counters.received, inline_road.road.counters.received);
  EXPECT_TRUE(off_loop.blamed.empty());
}

}  // namespace
}  // namespace ormek_node
