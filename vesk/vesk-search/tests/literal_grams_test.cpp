// The trigram lists, whatever their spacing, give back exactly the slots listed under a
// window and exactly the intersection for a needle of several windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../src/literal_grams.hpp"

namespace vesk_search {
namespace {

// Each window of kText (its i-th 3 bytes) is listed at the slots its shape picks.
const std::string kText = "abcdefghijklmnopqrst";

struct Shape {
  const char* name;
  std::function<bool(uint32_t slot, std::mt19937&)> has;
};

std::vector<Shape> shapes() {
  auto every = [](uint32_t k) { return [k](uint32_t s, std::mt19937&) { return s % k == 0; }; };
  auto random = [](double p) {
    return [p](uint32_t, std::mt19937& rng) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  };
  return {
      {"every slot", every(1)},
      {"every other slot", every(2)},
      {"every 6th (11 a word)", every(6)},
      {"every 7th (9 or 10 a word)", every(7)},
      {"every 8th (8 a word)", every(8)},
      {"random 0.3", random(0.3)},
      {"random 0.02", random(0.02)},
      {"bursts of 300 in 5,000", [](uint32_t s, std::mt19937&) { return s % 5000 < 300; }},
      {"crowded and sparse by turns", [](uint32_t s, std::mt19937&) { return s % 200 < 70 ? true : s % 97 == 0; }},
      {"edges of words", [](uint32_t s, std::mt19937&) { return s % 64 == 0 || s % 64 == 63 || s % 64 < 9; }},
      {"slot 0, then far on", [](uint32_t s, std::mt19937&) { return s == 0 || s >= 3'000'000; }},
      {"far gaps", [](uint32_t s, std::mt19937&) { return s % 100'003 == 5; }},
  };
}

// Slots 0..39,999, then a jump (deltas of several LEB128 bytes), then a crowd again.
std::vector<uint32_t> slot_domain() {
  std::vector<uint32_t> out;
  for (uint32_t s = 0; s < 40'000; ++s) out.push_back(s);
  for (uint32_t s = 3'000'000; s < 3'020'000; ++s) out.push_back(s);
  return out;
}

std::vector<uint32_t> intersect(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(TrigramIndex, ListsGiveBackTheirSlotsAtAnySpacing) {
  const std::vector<Shape> table = shapes();
  ASSERT_LE(table.size() + 2, kText.size());
  std::mt19937 rng(5);
  TrigramIndex index;
  std::vector<std::vector<uint32_t>> want(table.size());
  // Slots arrive in order, each with its windows, as the engine adds documents.
  for (uint32_t slot : slot_domain()) {
    std::string a, b;
    std::vector<uint32_t> grams;
    for (size_t w = 0; w < table.size(); ++w) {
      if (!table[w].has(slot, rng)) continue;
      want[w].push_back(slot);
      const auto g = TrigramIndex::windows(kText.substr(w, 3), "");
      grams.insert(grams.end(), g.begin(), g.end());
    }
    if (!grams.empty()) index.add_windows(slot, grams);
  }
  for (size_t w = 0; w < table.size(); ++w) {
    EXPECT_EQ(index.candidates(kText.substr(w, 3)), want[w]) << table[w].name;
  }
  // Needles of two and three windows: the lists met in both ways (a bit set of the
  // rarest list's slots, and a walk in step with them).
  for (size_t w = 0; w + 1 < table.size(); ++w) {
    const auto two = intersect(want[w], want[w + 1]);
    EXPECT_EQ(index.candidates(kText.substr(w, 4)), two) << table[w].name << " + " << table[w + 1].name;
    if (w + 2 < table.size()) {
      const auto three = intersect(two, want[w + 2]);
      EXPECT_EQ(index.candidates(kText.substr(w, 5)), three)
          << table[w].name << " + " << table[w + 1].name << " + " << table[w + 2].name;
      // Weighed by the slot count, the third list may be left unread: never fewer than
      // the exact intersection, never more than that of two of the lists.
      std::vector<uint32_t> weighed;
      index.candidates(kText.substr(w, 5), slot_domain().size(), weighed);
      EXPECT_TRUE(std::includes(weighed.begin(), weighed.end(), three.begin(), three.end())) << table[w].name;
      auto within = [&](const std::vector<uint32_t>& pair) {
        return std::includes(pair.begin(), pair.end(), weighed.begin(), weighed.end());
      };
      EXPECT_TRUE(within(two) || within(intersect(want[w], want[w + 2])) || within(intersect(want[w + 1], want[w + 2])))
          << table[w].name;
    }
  }
  // A slot listed late (a replaced document's new windows) joins a crowded list.
  const auto late = TrigramIndex::windows(kText.substr(4, 3), "");  // every 8th
  index.add_windows(13, late);
  std::vector<uint32_t> with_late = want[4];
  with_late.insert(std::upper_bound(with_late.begin(), with_late.end(), 13u), 13u);
  EXPECT_EQ(index.candidates(kText.substr(4, 3)), with_late);
  EXPECT_EQ(index.candidates(kText.substr(3, 4)), intersect(want[3], with_late));
}

TEST(TrigramIndex, WindowOfEverySlotCostsAboutABitASlot) {
  TrigramIndex index;
  const auto grams = TrigramIndex::windows("abc", "");
  index.add_windows(0, grams);
  const size_t empty = index.bytes();
  constexpr uint32_t kSlots = 200'000;
  for (uint32_t s = 1; s < kSlots; ++s) index.add_windows(s, grams);
  // A byte an entry as deltas; a bit a slot in sets, with an eighth of room to grow.
  EXPECT_LT(index.bytes() - empty, kSlots / 8 + kSlots / 32);
  const std::vector<uint32_t> all = index.candidates("abc");
  ASSERT_EQ(all.size(), kSlots);
  for (uint32_t s = 0; s < kSlots; ++s) ASSERT_EQ(all[s], s);
}

}  // namespace
}  // namespace vesk_search
