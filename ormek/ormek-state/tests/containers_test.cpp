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
