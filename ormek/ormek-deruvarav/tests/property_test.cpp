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

// Arrival order: generation order with a few blocks that have children held back by
// `delay` positions, so their children park (and hold finality) until they arrive.
// Blocks marked in `keep` are never held back.
std::vector<size_t> held_back(const RandomDag& d, uint64_t seed, size_t count, size_t delay,
                              const std::vector<bool>& keep = {}) {
  std::vector<bool> has_child(d.blocks.size(), false);
  for (const auto& ps : d.parents)
    for (size_t p : ps) has_child[p] = true;
  std::mt19937_64 rng(seed);
  std::vector<size_t> order;
  std::vector<std::pair<size_t, size_t>> late;  // (position to insert at, block)
  std::vector<bool> is_late(d.blocks.size(), false);
  for (size_t k = 0; k < count; ++k) {
    size_t i = 8 + rng() % (d.blocks.size() - delay - 16);
    if (!has_child[i] || is_late[i] || (!keep.empty() && keep[i])) continue;
    is_late[i] = true;
    late.emplace_back(i + delay, i);
  }
  std::sort(late.begin(), late.end());
  size_t next = 0;
  for (size_t i = 0; i < d.blocks.size(); ++i) {
    if (!is_late[i]) order.push_back(i);
    while (next < late.size() && late[next].first == i) order.push_back(late[next++].second);
  }
  return order;
}

// Children parked behind a late parent, drains between insertions: when the parent
// arrives above the final height the outcome is the in-order one, block for block.
TEST(Property, ArrivalOrderWithParkedChildrenAndDrains) {
  for (uint64_t seed : {31u, 32u}) {
    RandomDag d = make_dag(seed, 200);
    std::vector<size_t> in_order(d.blocks.size());
    for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    for (uint64_t grace : {0u, 7u}) {
      BraidConfig cfg;
      cfg.ghostdag_k = 4;
      cfg.final_depth = 40;
      cfg.cert_pending_grace = grace;
      RunResult ref = run(d, in_order, cfg, 23);
      // Held back by about 20 levels: the tip runs ahead while the children wait, but
      // stays within the final depth of them.
      RunResult got = run(d, held_back(d, seed * 7 + grace, 12, 120), cfg, 23);
      EXPECT_EQ(got.drained, ref.drained) << seed << " " << grace;
      EXPECT_EQ(got.order_hash, ref.order_hash);
      EXPECT_EQ(got.final_height, ref.final_height);
      EXPECT_EQ(got.tip, ref.tip);
      EXPECT_EQ(got.colours == ref.colours, true) << seed << " " << grace;
      EXPECT_EQ(got.word, ref.word);
    }
  }
}

// Parents held back far beyond the final depth arrive exactly at the final height that
// their parked children hold; with certified fork choice they become trusted anchors
// and every child is rescued, whatever the grace, with certificates handed in and the
// drain running between insertions. No block is lost on the way.
TEST(Property, LateParentsRescueTheirChildrenUnderCertificatesAndDrains) {
  for (uint64_t seed : {41u, 42u}) {
    RandomDag d = make_dag(seed, 200, 0);  // spine parents only: each child waits for one block
    for (bool ghostdag : {false, true}) {
      BraidConfig cfg;
      if (ghostdag) cfg.ghostdag_k = 4;
      cfg.final_depth = 10;
      cfg.cert_fork_choice = true;
      // Certificates name blocks of the line the in-order braid ends on, so fork
      // choice keeps moving up; late blocks are taken off that line.
      std::vector<Hash> line_at(d.blocks.size());
      std::vector<bool> on_line(d.blocks.size(), false);
      {
        Braid ref(cfg);
        for (const auto& v : d.blocks) ASSERT_EQ(ref.insert(v).kind, InsertOutcome::Kind::Accepted);
        for (size_t i = 0; i < d.blocks.size(); ++i) {
          if (!ref.is_on_spine(d.blocks[i].hash) && ref.selected_tip() != d.blocks[i].hash) continue;
          on_line[i] = true;
          line_at[d.blocks[i].height] = d.blocks[i].hash;
        }
      }
      for (uint64_t grace : {0u, 7u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " grace " << grace << " ghostdag " << ghostdag);
        cfg.cert_pending_grace = grace;
        Braid b(cfg);
        HashMap<size_t> drained;
        std::vector<size_t> arrival = held_back(d, seed * 13 + grace, 10, 150, on_line);
        size_t certified = 0;
        for (size_t k = 0; k < arrival.size(); ++k) {
          InsertOutcome o = b.insert(d.blocks[arrival[k]]);
          ASSERT_TRUE(o.kind == InsertOutcome::Kind::Accepted || o.kind == InsertOutcome::Kind::Parked)
              << k << " kind " << int(o.kind);
          if (k % 17 == 16) {
            // A certificate a few heights below the tip, kept below the lowest parked
            // block so it never overrides the hold that block has on finality.
            uint64_t top = *b.tip_height();
            uint64_t h = top > 5 ? top - 5 : 0;
            if (auto floor = b.pending_floor_height()) h = std::min(h, *floor > 2 ? *floor - 2 : 0);
            if (h > 0 && b.record(line_at[h])) {
              CertifyOutcome c = b.set_certified(h, line_at[h]);
              if (c == CertifyOutcome::Raised || c == CertifyOutcome::Followed) ++certified;
            }
          }
          if (k % 23 == 22) {
            for (const Hash& h : b.drain_ordered()) ASSERT_TRUE(drained.emplace(h, drained.size()).second);
          }
        }
        for (const Hash& h : b.drain_ordered()) ASSERT_TRUE(drained.emplace(h, drained.size()).second);
        EXPECT_GT(certified, 10u);
        EXPECT_EQ(b.parked_count(), 0u);
        BraidStats st = b.stats();
        EXPECT_EQ(st.dropped_below_final, 0u);
        EXPECT_EQ(st.refused_at_door, 0u);
        EXPECT_EQ(st.cascade_rejected, 0u);
        size_t anchors_only = 0;
        for (size_t i = 0; i < d.blocks.size(); ++i) {
          const Hash& h = d.blocks[i].hash;
          ASSERT_TRUE(b.contains(h)) << i;
          if (!b.record(h) && !drained.count(h)) ++anchors_only;
          // Drained parents come before their drained children.
          for (size_t p : d.parents[i]) {
            if (drained.count(h) && drained.count(d.blocks[p].hash)) {
              ASSERT_LT(drained.at(d.blocks[p].hash), drained.at(h));
            }
          }
        }
        EXPECT_GT(anchors_only, 0u);  // some late parents were rescued as anchors
        EXPECT_EQ(b.selected_tip(), line_at[d.blocks.back().height]);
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
