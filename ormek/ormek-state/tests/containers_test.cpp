// Persistent map/set against std::map under random writes, copy independence, and CowVec
// sharing: copies share chunks, a push after a copy never changes the other copy.
#include <map>
#include <random>

#include "fixtures.hpp"

namespace {

using namespace ormek_state;

TEST(PMap, MatchesStdMapUnderRandomWritesAndCopies) {
  std::mt19937 rng(7);
  PMap<uint32_t, uint32_t> m;
  std::map<uint32_t, uint32_t> model;
  std::vector<std::pair<PMap<uint32_t, uint32_t>, std::map<uint32_t, uint32_t>>> snapshots;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t k = rng() % 2000, v = rng();
    if (rng() % 3 == 0) {
      EXPECT_EQ(m.erase(k), model.erase(k) == 1);
    } else {
      EXPECT_EQ(m.insert_or_assign(k, v), !model.count(k));
      model[k] = v;
    }
    if (step % 2500 == 0) snapshots.emplace_back(m, model);
  }
  auto same = [](const PMap<uint32_t, uint32_t>& a, const std::map<uint32_t, uint32_t>& b) {
    if (a.size() != b.size()) return false;
    auto it = b.begin();
    bool ok = true;
    a.for_each([&](uint32_t k, uint32_t v) {
      ok = ok && it != b.end() && it->first == k && it->second == v;
      ++it;
      return true;
    });
    return ok;
  };
  EXPECT_TRUE(same(m, model));
  // Every snapshot still shows the contents it had when it was taken.
  for (auto& [pm, sm] : snapshots) EXPECT_TRUE(same(pm, sm));
  // Writes to a snapshot do not reach the live map.
  auto& [pm, sm] = snapshots[3];
  pm.insert_or_assign(99999, 1);
  pm.erase(sm.begin()->first);
  EXPECT_FALSE(m.contains(99999));
  EXPECT_TRUE(same(m, model));
  // for_each_from starts at the first key not below the bound.
  std::vector<uint32_t> from;
  m.for_each_from(1000, [&](uint32_t k, uint32_t) {
    from.push_back(k);
    return from.size() < 3;
  });
  auto it = model.lower_bound(1000);
  for (uint32_t k : from) EXPECT_EQ(k, (it++)->first);
}

// Small nodes make deep trees from few keys, so splits, merges, emptied leaves and root
// changes all happen: every step is checked against std::map and the tree's own rules,
// and snapshots taken along the way must keep their contents.
template <class M>
void churn_against_model(uint32_t seed) {
  std::mt19937 rng(seed);
  M m;
  std::map<uint32_t, uint32_t> model;
  std::vector<std::pair<M, std::map<uint32_t, uint32_t>>> snapshots;
  auto same = [](const M& a, const std::map<uint32_t, uint32_t>& b) {
    if (a.size() != b.size() || !a.valid()) return false;
    auto it = b.begin();
    for (auto x = a.iter(); !x.done(); x.next(), ++it)
      if (it == b.end() || x.key() != it->first || x.value() != it->second) return false;
    return it == b.end();
  };
  // Phases: grow, churn, shrink to nothing, grow again in ascending then descending order.
  for (int phase = 0; phase < 4; ++phase) {
    for (int step = 0; step < 3000; ++step) {
      uint32_t k = rng() % 600;
      if (phase == 3) k = step % 2 ? uint32_t(step) : uint32_t(100000 - step);
      const bool del = phase == 2 ? rng() % 8 != 0 : (phase == 1 && rng() % 2 == 0);
      if (del) {
        ASSERT_EQ(m.erase(k), model.erase(k) == 1);
      } else {
        ASSERT_EQ(m.insert_or_assign(k, uint32_t(step)), !model.count(k));
        model[k] = uint32_t(step);
      }
      if (step % 97 == 0) {
        ASSERT_TRUE(same(m, model)) << "phase " << phase << " step " << step;
      }
      if (step % 500 == 0) snapshots.emplace_back(m, model);
      if (step % 7 == 0) {
        uint32_t* v = m.find_mut(k);
        ASSERT_EQ(v != nullptr, model.count(k) == 1);
        if (v) {
          *v = model[k] = uint32_t(step + 1);
        } else {
          m.insert_absent(k, uint32_t(step + 1));  // the search just missed it
          model[k] = uint32_t(step + 1);
        }
      }
      if (step % 5 == 0) {
        // Insert only when absent: a present key keeps its value.
        const uint32_t j = rng() % 600;
        const bool absent = model.count(j) == 0;
        ASSERT_EQ(m.try_insert(j, uint32_t(step + 2)), absent) << "phase " << phase << " step " << step;
        if (absent) model[j] = uint32_t(step + 2);
        ASSERT_EQ(*m.find(j), model[j]);
      }
    }
    ASSERT_TRUE(same(m, model)) << "phase " << phase;
  }
  for (auto& [pm, sm] : snapshots) EXPECT_TRUE(same(pm, sm));
  // Ranges from below, inside, between and above the keys.
  for (uint32_t from : {0u, 1u, 299u, 300u, 599u, 50000u, 200000u}) {
    std::vector<uint32_t> got, want;
    m.for_each_from(from, [&](uint32_t k, uint32_t) {
      got.push_back(k);
      return got.size() < 40;
    });
    for (auto it = model.lower_bound(from); it != model.end() && want.size() < 40; ++it) want.push_back(it->first);
    EXPECT_EQ(got, want) << from;
  }
}

TEST(PMap, SmallNodesMatchStdMapThroughSplitsMergesAndCopies) {
  churn_against_model<PMap<uint32_t, uint32_t, 4, 4>>(1);
  churn_against_model<PMap<uint32_t, uint32_t, 5, 7>>(2);
  churn_against_model<PMap<uint32_t, uint32_t, 16, 8>>(3);
  churn_against_model<PMap<uint32_t, uint32_t>>(4);
}

// Pairs order by their first half and search by its prefix, so keys sharing a first half
// (one contract's slots; every key of the applied registry) tie on whole runs of a node:
// with three first halves over thousands of keys, every search, insert, overwrite and
// removal still matches std::map, ranges start where they should, and the tree stays
// well formed.
TEST(PMap, KeysSharingTheirPrefixMatchStdMap) {
  using Key = std::pair<uint32_t, uint32_t>;
  auto run = [](auto m, uint32_t seed) {
    std::mt19937 rng(seed);
    std::map<Key, uint32_t> model;
    for (int step = 0; step < 6000; ++step) {
      const Key k{rng() % 3, rng() % 2000};
      switch (rng() % 5) {
        case 0:
          ASSERT_EQ(m.erase(k), model.erase(k) == 1);
          break;
        case 1: {
          const bool absent = model.count(k) == 0;
          ASSERT_EQ(m.try_insert(k, uint32_t(step)), absent);
          if (absent) model[k] = uint32_t(step);
          break;
        }
        case 2: {
          auto* v = m.find_mut(k);
          ASSERT_EQ(v != nullptr, model.count(k) == 1);
          if (v) *v = model[k] = uint32_t(step);
          break;
        }
        default:
          ASSERT_EQ(m.insert_or_assign(k, uint32_t(step)), model.count(k) == 0);
          model[k] = uint32_t(step);
      }
      const Key probe{rng() % 4, rng() % 2001};
      const auto* got = m.find(probe);
      const auto want = model.find(probe);
      ASSERT_EQ(got != nullptr, want != model.end()) << step;
      if (got) {
        ASSERT_EQ(*got, want->second);
      }
      if (step % 500 == 0) {
        ASSERT_TRUE(m.valid()) << step;
        std::vector<Key> from_map, from_model;
        m.for_each_from(probe, [&](const Key& x, uint32_t) {
          from_map.push_back(x);
          return from_map.size() < 30;
        });
        for (auto it = model.lower_bound(probe); it != model.end() && from_model.size() < 30; ++it)
          from_model.push_back(it->first);
        ASSERT_EQ(from_map, from_model) << step;
      }
    }
    ASSERT_EQ(m.size(), model.size());
    auto it = model.begin();
    for (auto x = m.iter(); !x.done(); x.next(), ++it) ASSERT_TRUE(x.key() == it->first && x.value() == it->second);
  };
  run(PMap<Key, uint32_t, 4, 4>{}, 1);
  run(PMap<Key, uint32_t, 7, 5>{}, 2);
  run(PMap<Key, uint32_t>{}, 3);
}

// The builder behind the readers: entries in order go straight into leaves; out of order
// or repeated, the later value wins; a builder dropped half way frees what it held.
TEST(PMap, BuilderTakesAnyOrderAndKeepsTheLaterValue) {
  using M = PMap<uint32_t, std::vector<uint8_t>, 4, 4>;
  struct Row {
    std::vector<uint32_t> keys;
  };
  const Row rows[] = {{{}}, {{7}}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}, {{1, 2, 3, 4, 5, 5, 6}},
                      {{9, 8, 7, 6, 5, 4, 3, 2, 1}}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 10}}, {{4, 4, 4}}};
  for (const Row& row : rows) {
    std::map<uint32_t, std::vector<uint8_t>> model;
    M m;
    m.insert_or_assign(999, {1});  // replaced by the build
    {
      M::Builder b;
      for (size_t i = 0; i < row.keys.size(); ++i) {
        b.key() = row.keys[i];
        b.value() = std::vector<uint8_t>(i + 1, uint8_t(i));
        model[row.keys[i]] = b.value();
        b.push();
      }
      b.key() = 12345;  // opened, never pushed
      b.finish(m);
    }
    ASSERT_TRUE(m.valid());
    ASSERT_EQ(m.size(), model.size());
    auto it = model.begin();
    for (auto x = m.iter(); !x.done(); x.next(), ++it) {
      EXPECT_EQ(x.key(), it->first);
      EXPECT_EQ(x.value(), it->second);
    }
    M::Builder dropped;
    for (uint32_t k : row.keys) {
      dropped.key() = k;
      dropped.value() = {1, 2, 3};
      dropped.push();
    }
    dropped.value() = {4};
  }
}

TEST(CowVec, CopiesShareUntilPush) {
  CowVec<int> a;
  for (int i = 0; i < 2500; ++i) a.push(i);
  CowVec<int> b = a;
  EXPECT_EQ(a.holders(), 2u);
  b.push(-1);
  EXPECT_EQ(a.holders(), 1u);
  EXPECT_EQ(b.holders(), 1u);
  EXPECT_EQ(a.size(), 2500u);
  EXPECT_EQ(b.size(), 2501u);
  EXPECT_EQ(b[2500], -1);
  EXPECT_EQ(a.back(), 2499);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(b[i], i);
  a.push(7);  // unshared now: in place
  EXPECT_EQ(a.size(), 2501u);
  EXPECT_EQ(a[2500], 7);
  EXPECT_EQ(b[2500], -1);
  CowVec<std::optional<std::string>> c;
  c.push(std::string("x"));
  CowVec<std::optional<std::string>> d = c;
  d.push(std::nullopt);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(d.to_vector(), (std::vector<std::optional<std::string>>{std::string("x"), std::nullopt}));
}

}  // namespace
