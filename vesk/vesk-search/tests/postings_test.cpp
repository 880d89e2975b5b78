// A term's postings, coded in blocks, behave as the sorted vector of (slot, count) they
// stand for, through appends, inserts, removals and look-ups in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "../src/postings.hpp"

namespace vesk_search {
namespace {

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

Entries listed(const PostingList& list) {
  Entries out;
  list.for_each([&](uint32_t slot, uint32_t count) { out.emplace_back(slot, count); });
  return out;
}

// The plain form: the vector kept sorted by slot, an insert before the first posting of
// a slot not below it, a removal of the first posting of the slot.
void add(Entries& v, uint32_t slot, uint32_t count) {
  auto at = std::partition_point(v.begin(), v.end(), [&](const auto& e) { return e.first < slot; });
  v.insert(at, {slot, count});
}
bool erase(Entries& v, uint32_t slot) {
  auto at = std::partition_point(v.begin(), v.end(), [&](const auto& e) { return e.first < slot; });
  if (at == v.end() || at->first != slot) return false;
  v.erase(at);
  return true;
}
uint32_t count_of(const Entries& v, uint32_t slot) {
  auto at = std::partition_point(v.begin(), v.end(), [&](const auto& e) { return e.first < slot; });
  return at != v.end() && at->first == slot ? at->second : 0;
}

TEST(PostingList, BehavesAsTheSortedVector) {
  struct Case {
    const char* name;
    uint32_t slots;        // slots drawn below this
    uint32_t ops;          // operations
    int append_percent;    // of them appends past the last slot
    int erase_percent;     // removals of a drawn slot
  };
  const Case cases[] = {
      {"appends only, large gaps and counts", 4'000'000'000u, 2000, 100, 0},
      {"appends with a few inserts", 100'000, 3000, 90, 0},
      {"crowded inserts and duplicates", 300, 3000, 20, 0},
      {"inserts and removals", 5000, 6000, 40, 30},
      {"removals down to empty blocks", 2000, 4000, 50, 50},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(9);
    PostingList list;
    Entries want;
    uint32_t next = 0;
    for (uint32_t op = 0; op < c.ops; ++op) {
      const int roll = int(rng() % 100);
      const uint32_t count = rng() % 4 == 0 ? uint32_t(rng()) : uint32_t(rng() % 5);
      if (roll < c.erase_percent) {
        const uint32_t slot = uint32_t(rng() % (next + 1));
        ASSERT_EQ(list.erase(slot), erase(want, slot)) << c.name << " erase " << slot;
      } else if (roll < c.erase_percent + c.append_percent || want.empty()) {
        next += 1 + uint32_t(rng() % std::max<uint64_t>(1, c.slots / std::max<uint32_t>(1, c.ops)));
        list.add(next, count);
        add(want, next, count);
      } else {
        const uint32_t slot = uint32_t(rng() % (next + 1));
        list.add(slot, count);
        add(want, slot, count);
      }
      ASSERT_EQ(list.size(), want.size()) << c.name;
      if (op % 97 == 0) {
        ASSERT_EQ(listed(list), want) << c.name << " after " << op;
        for (int probe = 0; probe < 20; ++probe) {
          const uint32_t slot = uint32_t(rng() % (next + 2));
          ASSERT_EQ(list.count_of(slot), count_of(want, slot)) << c.name << " slot " << slot;
        }
      }
    }
    EXPECT_EQ(listed(list), want) << c.name;
    EXPECT_EQ(list.empty(), want.empty()) << c.name;
  }
}

TEST(PostingList, CostsAboutTwoBytesAPosting) {
  PostingList list;
  constexpr uint32_t kPostings = 100'000;
  for (uint32_t s = 0; s < kPostings; ++s) list.add(3 * s, 1 + s % 3);
  EXPECT_LT(list.bytes(), kPostings * 5 / 2);
  EXPECT_EQ(list.count_of(3 * 777), 1 + 777 % 3);
  EXPECT_EQ(list.count_of(3 * 777 + 1), 0u);
}

}  // namespace
}  // namespace vesk_search
