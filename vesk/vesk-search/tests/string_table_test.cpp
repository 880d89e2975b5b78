/*
 * Tests the hash index HashSlots and the string numbering StringTable. HashSlots is driven by
 * hashes and numbers alone, with the caller's predicate deciding a match, and a std::map mirrors
 * its expected contents. StringTable gives each new string the next number, which has to survive
 * repeats and growth.
 */
#include "vesk_search/string_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace vesk_search {
namespace {

// Inserts and erases against a plain map, with hashes drawn from a few values so that
// runs collide, wrap round the end of the table and are cut by erases in their middle.
TEST(HashSlots, AgreesWithAMap) {
  for (uint32_t hash_range : {1u, 7u, 64u, 1u << 20}) {
    std::mt19937 rng(hash_range);
    HashSlots slots;
    std::map<uint32_t, uint32_t> want;  // number -> hash
    for (int step = 0; step < 4000; ++step) {
      const auto number = uint32_t(rng() % 300);
      const bool present = want.count(number) != 0;
      // An absent number is inserted two times in three and a present one is erased, so the table
      // settles near 120 of the 300 numbers.
      if (!present && rng() % 3 != 0) {
        // All ones puts every number in a single run. Elsewhere the odd multiplier keeps different
        // draws different in 32 bits.
        const uint32_t h = hash_range == 1 ? 0xffffffffu : uint32_t(rng() % hash_range) * 0x9e3779b9u;
        slots.insert(h, number);
        want[number] = h;
      } else if (present) {
        // Erasing takes the hash used at insertion, which is why the map stores it.
        ASSERT_TRUE(slots.erase(want[number], number));
        want.erase(number);
      } else {
        EXPECT_FALSE(slots.erase(uint32_t(rng()), number));
      }
      ASSERT_EQ(slots.size(), want.size());
      if (step % 97 == 0 || (hash_range == 7 && step % 5 == 0)) {
        for (uint32_t n = 0; n < 300; ++n) {
          const auto it = want.find(n);
          // An absent number still needs a hash to search from; the search must end with kNone
          // even if it meets occupied slots.
          const uint32_t h = it == want.end() ? uint32_t(n) * 0x9e3779b9u : it->second;
          const uint32_t got = slots.find(h, [&](uint32_t k) { return k == n; });
          ASSERT_EQ(got, it == want.end() ? HashSlots::kNone : n) << "number " << n << " step " << step;
        }
      }
    }
  }
}

TEST(StringTable, NumbersInAddingOrder) {
  StringTable t;
  EXPECT_EQ(t.find("a"), StringTable::kNone);
  const std::vector<std::string> words = {"ormek://block/1", "", "ormek://block/10", "a",
                                          std::string("ormek://block/1\0x", 17)};
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(t.insert(words[i]), std::make_pair(uint32_t(i), true));
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(t.insert(words[i]), std::make_pair(uint32_t(i), false));
    EXPECT_EQ(t.find(words[i]), uint32_t(i));
    EXPECT_EQ(t.at(uint32_t(i)), words[i]);
  }
  // These 16 bytes fall between the stored strings of 15 and 17 bytes; a comparison stopping at
  // the zero byte would wrongly return number 0.
  EXPECT_EQ(t.find(std::string_view("ormek://block/1\0", 16)), StringTable::kNone);
  for (uint32_t i = 0; i < 5000; ++i) t.insert("u" + std::to_string(i));  // grows many times
  EXPECT_EQ(t.size(), words.size() + 5000);
  // Five words came first, so "u4321" has number 4326.
  EXPECT_EQ(t.find("u4321"), uint32_t(words.size() + 4321));
  EXPECT_EQ(t.at(uint32_t(words.size() + 17)), "u17");
}

}  // namespace
}  // namespace vesk_search
