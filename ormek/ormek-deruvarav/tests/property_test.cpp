// Property tests on seeded random DAGs: the bitset DAG and GHOSTDAG against a naive
// reachability oracle, and arrival-order independence of colouring, finality, the
// drained order and the order commitment.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ormek_deruvarav/braid.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_deruvarav {
namespace {

struct RandomDag {
  std::vector<BlockView> blocks;             // generation (topological) order
  std::vector<std::vector<size_t>> parents;  // indexes into blocks
};

Hash block_hash(uint64_t seed, size_t i) {
  uint8_t buf[16];
  vesk_core::store_le64(buf, seed);
  vesk_core::store_le64(buf + 8, i);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, 16));
}

// Levels of 4 to 8 blocks; each block has a spine parent on the level below and up to
// three merge parents from the three levels below.
RandomDag make_dag(uint64_t seed, size_t levels, size_t max_merges = 3) {
  std::mt19937_64 rng(seed);
  RandomDag d;
  std::vector<std::vector<size_t>> by_level;
  BlockView root;
  root.hash = block_hash(seed, 0);
  root.parent = Hash{};
  root.height = 0;
  root.producer[0] = 1;
  d.blocks.push_back(root);
  d.parents.push_back({});
  by_level.push_back({0});
  for (size_t l = 1; l <= levels; ++l) {
    size_t width = 4 + rng() % 5;
    std::vector<size_t> level;
    for (size_t w = 0; w < width; ++w) {
      size_t idx = d.blocks.size();
      BlockView v;
      v.hash = block_hash(seed, idx);
      const auto& below = by_level[l - 1];
      size_t sp = below[rng() % below.size()];
      v.parent = d.blocks[sp].hash;
      v.height = l;
      v.producer[0] = uint8_t(1 + rng() % 5);
      v.difficulty = 1;
      std::vector<size_t> ps{sp};
      size_t merges = rng() % (max_merges + 1);
      for (size_t m = 0; m < merges; ++m) {
        size_t back = 1 + rng() % std::min<size_t>(3, l);
        const auto& lv = by_level[l - back];
        size_t c = lv[rng() % lv.size()];
        if (std::find(ps.begin(), ps.end(), c) != ps.end()) continue;
        ps.push_back(c);
        v.merge_parents.push_back(d.blocks[c].hash);
      }
      d.blocks.push_back(v);
      d.parents.push_back(ps);
      level.push_back(idx);
    }
    by_level.push_back(level);
  }
  return d;
}

// Naive ancestor sets by walking the parent lists.
std::vector<std::vector<bool>> ancestors(const RandomDag& d) {
  size_t n = d.blocks.size();
  std::vector<std::vector<bool>> anc(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) {
    for (size_t p : d.parents[i]) {
      anc[i][p] = true;
      for (size_t k = 0; k < n; ++k)
        if (anc[p][k]) anc[i][k] = true;
    }
  }
  return anc;
}

// Arrival order: generation order with every block moved by a bounded random amount.
std::vector<size_t> jittered(size_t n, uint64_t seed, size_t window) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::mt19937_64 rng(seed);
  for (size_t start = 0; start < n; start += window / 2) {
    size_t end = std::min(n, start + window);
    std::shuffle(order.begin() + std::ptrdiff_t(start), order.begin() + std::ptrdiff_t(end), rng);
  }
  return order;
}

TEST(Property, BitsetAndMergesetsAgreeWithNaiveReachability) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    RandomDag d = make_dag(seed, 50);
    auto anc = ancestors(d);
    BraidConfig cfg;
    cfg.ghostdag_k = 3;
    Braid b(cfg);
    for (const auto& v : d.blocks) ASSERT_EQ(b.insert(v).kind, InsertOutcome::Kind::Accepted);
    const BitfieldDag& dag = b.dag();
    const GhostdagStore& gd = *b.ghostdag();
    size_t n = d.blocks.size();
    for (size_t i = 0; i < n; ++i) {
      const Hash& hi = d.blocks[i].hash;
      uint32_t vi = *dag.index().find(hi);
      auto ac = dag.anticone(hi);
      ASSERT_TRUE(ac);
      for (size_t j = 0; j < n; ++j) {
        uint32_t vj = *dag.index().find(d.blocks[j].hash);
        ASSERT_EQ(dag.past()[vi].get(vj), bool(anc[i][j])) << seed << " " << i << " " << j;
        ASSERT_EQ(dag.future(vi)->get(vj), bool(anc[j][i]));
        bool in_anticone = i != j && !anc[i][j] && !anc[j][i];
        ASSERT_EQ(ac->get(vj), in_anticone);
      }
      // Mergeset = past(i) minus past(selected parent) minus the selected parent.
      const BlockGhostdagData* e = gd.get(hi);
      ASSERT_TRUE(e);
      if (d.parents[i].empty()) continue;
      size_t sp = std::find_if(d.blocks.begin(), d.blocks.end(),
                               [&](const BlockView& v) { return v.hash == *e->selected_parent; }) -
                  d.blocks.begin();
      std::vector<Hash> want;
      for (size_t j = 0; j < n; ++j)
        if (anc[i][j] && !anc[sp][j] && j != sp) want.push_back(d.blocks[j].hash);
      std::vector<Hash> got = e->mergeset_blues;
      got.insert(got.end(), e->mergeset_reds.begin(), e->mergeset_reds.end());
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << seed << " " << i;
      // Selected parent: the highest blue score among the parents, ties to the smaller hash.
      for (size_t p : d.parents[i]) {
        uint64_t ps = gd.blue_score(d.blocks[p].hash), ss = gd.blue_score(*e->selected_parent);
        ASSERT_TRUE(ps < ss || (ps == ss && !(d.blocks[p].hash < *e->selected_parent)));
      }
      // k-cluster: every blue block has at most K blues in its anticone, seen from i.
      for (size_t j = 0; j < n; ++j) {
        if (!e->blues.get(*dag.index().find(d.blocks[j].hash))) continue;
        ASSERT_TRUE(anc[i][j] || j == i);
        size_t blue_anticone = 0;
        for (size_t k = 0; k < n; ++k) {
          bool anticone = k != j && !anc[j][k] && !anc[k][j];
          if (anticone && e->blues.get(*dag.index().find(d.blocks[k].hash))) ++blue_anticone;
        }
        ASSERT_LE(blue_anticone, 3u) << seed << " " << i << " " << j;
      }
      ASSERT_EQ(e->blue_score, gd.blue_score(*e->selected_parent) + 1 + e->mergeset_blues.size());
    }
  }
}

using Colour = std::tuple<Hash, std::optional<Hash>, uint64_t, std::vector<Hash>, std::vector<Hash>>;

struct RunResult {
  std::vector<Hash> drained;
  Hash order_hash{};
  std::optional<uint64_t> final_height;
  std::optional<Hash> tip;
  std::vector<Colour> colours;
  BraidPresentation word;
};

RunResult run(const RandomDag& d, const std::vector<size_t>& arrival, const BraidConfig& cfg, size_t drain_every) {
  Braid b(cfg);
  RunResult r;
  // Colours are read as soon as a block is accepted (pruning may forget them later).
  std::vector<std::optional<Colour>> colour(d.blocks.size());
  std::vector<size_t> waiting;
  auto capture = [&](size_t i) {
    const BlockGhostdagData* e = b.ghostdag()->get(d.blocks[i].hash);
    if (!e) return false;
    colour[i] = Colour{d.blocks[i].hash, e->selected_parent, e->blue_score, e->mergeset_blues, e->mergeset_reds};
    return true;
  };
  for (size_t k = 0; k < arrival.size(); ++k) {
    InsertOutcome o = b.insert(d.blocks[arrival[k]]);
    EXPECT_TRUE(o.kind == InsertOutcome::Kind::Accepted || o.kind == InsertOutcome::Kind::Parked);
    if (b.ghostdag()) {
      waiting.push_back(arrival[k]);
      std::erase_if(waiting, capture);
    }
    if (drain_every && k % drain_every == drain_every - 1) {
      auto out = b.drain_ordered();
      r.drained.insert(r.drained.end(), out.begin(), out.end());
    }
  }
  EXPECT_EQ(b.parked_count(), 0u);
  r.final_height = b.computed_final();
  r.tip = b.selected_tip();
  uint64_t top = *b.tip_height();
  r.word = b.braid_word(top - 31, top);
  auto out = b.drain_ordered();
  r.drained.insert(r.drained.end(), out.begin(), out.end());
  r.order_hash = b.order_hash();
  EXPECT_TRUE(waiting.empty());
  for (auto& c : colour)
    if (c) r.colours.push_back(std::move(*c));
  return r;
}

TEST(Property, ArrivalOrderDoesNotChangeTheOutcome) {
  for (uint64_t seed : {11u, 12u}) {
    RandomDag d = make_dag(seed, 300);
    std::vector<size_t> in_order(d.blocks.size());
    for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    for (bool drains : {false, true}) {
      BraidConfig cfg;
      cfg.ghostdag_k = 4;
      cfg.final_depth = 40;
      size_t every = drains ? 37 : 0;
      RunResult ref = run(d, in_order, cfg, every);
      ASSERT_GT(ref.drained.size(), 1000u);
      ASSERT_EQ(ref.colours.size(), d.blocks.size());
      for (uint64_t s2 : {1u, 2u}) {
        RunResult got = run(d, jittered(d.blocks.size(), seed * 100 + s2, 48), cfg, every);
        EXPECT_EQ(got.drained, ref.drained) << seed << " " << s2 << " " << drains;
        EXPECT_EQ(got.order_hash, ref.order_hash);
        EXPECT_EQ(got.final_height, ref.final_height);
        EXPECT_EQ(got.tip, ref.tip);
        EXPECT_EQ(got.colours == ref.colours, true) << seed << " " << s2 << " " << drains;
        EXPECT_EQ(got.word, ref.word);
      }
    }
  }
}

TEST(Property, DrainedOrderIsTopologicalAndHeightMajor) {
  RandomDag d = make_dag(21, 400);
  BraidConfig cfg;
  cfg.final_depth = 16;
  Braid b(cfg);
  std::vector<Hash> drained;
  for (size_t i = 0; i < d.blocks.size(); ++i) {
    ASSERT_EQ(b.insert(d.blocks[i]).kind, InsertOutcome::Kind::Accepted);
    if (i % 29 == 0) {
      auto out = b.drain_ordered();
      drained.insert(drained.end(), out.begin(), out.end());
    }
  }
  HashMap<size_t> pos;
  for (size_t i = 0; i < drained.size(); ++i) ASSERT_TRUE(pos.emplace(drained[i], i).second);
  uint64_t last_height = 0;
  for (const Hash& h : drained) {
    size_t i = size_t(std::find_if(d.blocks.begin(), d.blocks.end(), [&](const BlockView& v) { return v.hash == h; }) -
                      d.blocks.begin());
    ASSERT_GE(d.blocks[i].height, last_height);
    last_height = d.blocks[i].height;
    for (size_t p : d.parents[i]) ASSERT_LT(pos.at(d.blocks[p].hash), pos.at(h));
  }
  EXPECT_GT(drained.size(), d.blocks.size() - 16 * 9);
  // Pruning kept the window bounded.
  EXPECT_LT(b.record_count(), 100u * 8u);
}

}  // namespace
}  // namespace ormek_deruvarav
