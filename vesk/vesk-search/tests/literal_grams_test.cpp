// The trigram lists, whatever their spacing, give back exactly the slots listed under a
// window and exactly the intersection for a needle of several windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tbb/task_arena.h>

#include "../src/literal_grams.hpp"
#include "../src/literal_hex.hpp"
#include "search_fixtures.hpp"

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

// A text's distinct windows in first-seen order, whether few (a small table) or many
// (a bit per window), of any bytes, and again on the same thread (nothing left behind).
TEST(TrigramIndex, WindowsAreDistinctInFirstSeenOrder) {
  auto reference = [](std::string_view a, std::string_view b) {
    std::vector<uint32_t> out;
    std::set<uint32_t> seen;
    for (std::string_view s : {a, b}) {
      for (size_t i = 0; i + 3 <= s.size(); ++i) {
        const uint32_t g = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        if (seen.insert(g).second) out.push_back(g);
      }
    }
    return out;
  };
  std::mt19937 rng(3);
  for (size_t len : {0, 2, 3, 40, 3000, 4097, 4098, 9000, 70000}) {  // the last past the room written at once
    for (unsigned alphabet : {2u, 16u, 256u}) {
      std::string a, b;
      for (size_t i = 0; i < len; ++i) a.push_back(char(rng() % alphabet));
      for (size_t i = 0; i < len / 3; ++i) b.push_back(char('a' + rng() % alphabet % 26));
      for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(TrigramIndex::windows(a, b), reference(a, b)) << len << " " << alphabet;
        ASSERT_EQ(TrigramIndex::windows(b, ""), reference(b, "")) << len << " " << alphabet;
      }
      // Read lower-cased: as the texts with A-Z lowered (and nothing else).
      std::string upper = b, lowered = b;
      for (size_t i = 0; i < upper.size(); i += 2) upper[i] = char(upper[i] - 'a' + 'A');
      std::string a_lowered = a;
      for (char& c : a_lowered) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
      ASSERT_EQ(TrigramIndex::windows(a, upper, true, true), reference(a_lowered, lowered)) << len;
      ASSERT_EQ(TrigramIndex::windows(upper, a, false, true), reference(upper, a_lowered)) << len;
    }
  }
  // On threads of their own, side by side, each from its first text (and each thread's
  // room given back as it ends).
  std::vector<std::string> texts;
  for (int t = 0; t < 4; ++t) {
    std::string s;
    for (size_t i = 0; i < 5000; ++i) s.push_back(char(rng() % (t == 0 ? 256 : 40)));
    texts.push_back(std::move(s));
  }
  std::vector<std::vector<uint32_t>> got(texts.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int again = 0; again < 3; ++again) got[t] = TrigramIndex::windows(texts[t], texts[(t + 1) % texts.size()]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < texts.size(); ++t) EXPECT_EQ(got[t], reference(texts[t], texts[(t + 1) % texts.size()])) << t;
}

// A batch's windows grouped and added at once leave the lists that adding each document
// in turn leaves: new slots in order, replacements (a slot again, an earlier slot), a
// document passed over (no slot), windows of every kind of byte, batches of any size.
TEST(TrigramIndex, GroupedBatchesListLikeOneDocumentAtATime) {
  std::mt19937 rng(11);
  // A few crowded windows, many sparse ones, some with bytes from 0x80 up.
  auto window = [&]() -> uint32_t {
    const uint32_t r = rng() % 100;
    if (r < 40) return 0x616200u | (rng() % 4);       // "ab?": in most documents
    if (r < 90) return 0x303030u + (rng() % 0x0a0a0a);  // digits and their neighbours
    return 0xc3a900u | (rng() % 256);                  // not 7-bit
  };
  TrigramIndex one, grouped;
  uint32_t next = 0;
  for (int batch = 0; batch < 30; ++batch) {
    const size_t docs = batch % 7 == 0 ? 1 : 1 + rng() % 200;
    std::vector<std::vector<uint32_t>> windows(docs);
    std::vector<uint32_t> slots(docs);
    for (size_t d = 0; d < docs; ++d) {
      std::vector<uint32_t> raw;
      for (size_t k = rng() % 60; k > 0; --k) raw.push_back(window());
      std::sort(raw.begin(), raw.end());
      raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
      std::shuffle(raw.begin(), raw.end(), rng);  // first-seen order is any order
      windows[d] = raw;
      const uint32_t r = rng() % 20;
      if (r == 0 && next > 0) {
        slots[d] = next - 1;  // the last slot again
      } else if (r == 1 && next > 10) {
        slots[d] = uint32_t(rng() % (next - 5));  // an earlier one: listed late
      } else if (r == 2) {
        slots[d] = TrigramIndex::kNoSlot;  // unchanged: passed over
      } else {
        slots[d] = next;
        next += r == 3 ? 70 + rng() % 5000 : 1;  // now and then a gap
      }
      if (slots[d] != TrigramIndex::kNoSlot) one.add_windows(slots[d], windows[d]);
    }
    std::vector<const std::vector<uint32_t>*> views;
    for (const auto& w : windows) views.push_back(&w);
    grouped.add_grouped(TrigramIndex::group_windows(views), slots);
    ASSERT_TRUE(grouped.same_lists(one)) << "batch " << batch;
  }
  EXPECT_EQ(grouped.bytes(), one.bytes());
  EXPECT_EQ(grouped.candidates("ab\x01"), one.candidates("ab\x01"));
  // A list differing in one slot is told apart.
  TrigramIndex other;
  other.add_windows(0, {0x616263u});
  TrigramIndex shifted;
  shifted.add_windows(1, {0x616263u});
  EXPECT_FALSE(other.same_lists(shifted));
  EXPECT_TRUE(other.same_lists(other));
}

// A batch's pairs come out sorted by window, then document, at any batch size (the
// usual batches of up to 256 documents take a narrower road).
TEST(TrigramIndex, GroupedWindowsAreSortedByWindowThenDocument) {
  std::mt19937 rng(5);
  for (size_t docs : {0u, 1u, 2u, 255u, 256u, 257u, 600u}) {
    std::vector<std::vector<uint32_t>> windows(docs);
    std::vector<uint64_t> want;
    for (uint32_t d = 0; d < docs; ++d) {
      std::set<uint32_t> distinct;
      for (size_t k = rng() % 40; k > 0; --k) {
        const uint32_t r = rng() % 4;
        distinct.insert(r == 0 ? 0u : r == 1 ? 0xffffffu : r == 2 ? 0x616200u + rng() % 3 : rng() & 0xffffffu);
      }
      windows[d].assign(distinct.begin(), distinct.end());
      std::shuffle(windows[d].begin(), windows[d].end(), rng);
      for (uint32_t g : windows[d]) want.push_back(uint64_t(g) << 32 | d);
    }
    std::sort(want.begin(), want.end());
    std::vector<const std::vector<uint32_t>*> views;
    for (const auto& w : windows) views.push_back(&w);
    EXPECT_EQ(TrigramIndex::group_windows(views), want) << docs << " documents";
  }
}

// The lists' exact bytes, state and room after a seeded mix of crowded, sparse, gapped
// and late slots, added one document at a time and in batches: a digest taken from the
// lists as first written, so that a faster recoding must write the very same.
TEST(TrigramIndex, ListsKeepTheirExactForm) {
  std::mt19937 rng(29);
  auto window = [&]() -> uint32_t {
    const uint32_t r = rng() % 100;
    if (r < 30) return 0x616200u | (rng() % 3);          // in most documents: bit sets
    if (r < 60) return 0x303030u + (rng() % 0x060606);   // a few hundred: sparse deltas
    if (r < 95) return 0x646400u | (rng() % 24);          // in about one in ten: mixed
    return 0xc3a900u | (rng() % 64);                       // not 7-bit
  };
  TrigramIndex one, grouped;
  // The same batches appended in parts on the pool: each list is one part's, so the bytes
  // do not depend on the cut (64 parts leave some empty where a run is long).
  constexpr size_t kParts[] = {2, 3, 7, 64};
  std::vector<TrigramIndex> parted(std::size(kParts));
  uint32_t next = 0;
  for (int batch = 0; batch < 60; ++batch) {
    const size_t docs = 1 + rng() % 256;
    std::vector<std::vector<uint32_t>> windows(docs);
    std::vector<uint32_t> slots(docs);
    for (size_t d = 0; d < docs; ++d) {
      std::vector<uint32_t> raw;
      for (size_t k = rng() % 80; k > 0; --k) raw.push_back(window());
      std::sort(raw.begin(), raw.end());
      raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
      std::shuffle(raw.begin(), raw.end(), rng);
      windows[d] = raw;
      const uint32_t r = rng() % 40;
      if (r == 0 && next > 10) {
        slots[d] = uint32_t(rng() % (next - 5));  // listed late
      } else if (r == 1) {
        slots[d] = TrigramIndex::kNoSlot;
      } else {
        slots[d] = next;
        next += r == 2 ? 40 + rng() % 300 : 1 + (r % 3 == 0 ? rng() % 4 : 0);
      }
      if (slots[d] != TrigramIndex::kNoSlot) one.add_windows(slots[d], windows[d]);
    }
    std::vector<const std::vector<uint32_t>*> views;
    for (const auto& w : windows) views.push_back(&w);
    const std::vector<uint64_t> pairs = TrigramIndex::group_windows(views);
    grouped.add_grouped(pairs, slots, 1);
    // Under ThreadSanitizer the parts run on this thread alone: the cut is what is checked.
    tbb::task_arena pool(VESK_SEARCH_TEST_TSAN ? 1 : tbb::task_arena::automatic);
    pool.execute([&] {
      for (size_t k = 0; k < std::size(kParts); ++k) parted[k].add_grouped(pairs, slots, kParts[k]);
    });
  }
  EXPECT_EQ(one.digest(), grouped.digest());
  EXPECT_EQ(one.digest(), 0xb8f9ae9cd4bdce90ull);
  for (size_t k = 0; k < std::size(kParts); ++k) EXPECT_EQ(parted[k].digest(), one.digest()) << kParts[k] << " parts";
}

// A text's long hex runs: maximal stretches of 0-9 a-f (A-F too where the text is read
// lower-cased), each of 64 bytes or more kept by its hash, the longest past 64 apart.
TEST(HexRunIndex, RunsOfATable) {
  const std::string id(64, 'a'), id2 = std::string(63, '0') + "f";
  const struct {
    std::string a, b;
    bool lower;
    std::vector<std::string> runs;
    uint32_t longest_over;
  } cases[] = {
      {"", "", true, {}, 0},
      {"x" + id.substr(1) + "x", "", true, {}, 0},                       // 63 bytes
      {"0x" + id, "", true, {id}, 0},                                     // 'x' ends the run "0"
      {"", "\"" + id + "\",\"" + id2 + "\"", true, {id, id2}, 0},         // both, distinct
      {id + " " + id, id, true, {id}, 0},                                 // once a document
      {"", "AAAA" + id, true, {"aaaa" + id}, 68},                         // A-F lower-cased
      {"", "AAAA" + id, false, {id}, 0},                                  // folded text: A is no hex
      {id + "g" + id2, "", true, {id, id2}, 0},
      {id + id2, "", true, {id + id2}, 128},
  };
  for (const auto& c : cases) {
    const HexRunIndex::Runs got = HexRunIndex::runs(c.a, c.b, c.lower, c.lower);
    std::vector<uint32_t> want;
    for (const std::string& r : c.runs) want.push_back(HexRunIndex::hash(r));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.hashes, want) << c.a << " | " << c.b;
    EXPECT_EQ(got.longest_over, c.longest_over) << c.a << " | " << c.b;
  }
  EXPECT_TRUE(HexRunIndex::answers(id));
  EXPECT_FALSE(HexRunIndex::answers(id.substr(1)));
  EXPECT_FALSE(HexRunIndex::answers("A" + id));  // needles come folded
}

// Runs found sixteen bytes at a time are the runs of the rule read a byte at a time: texts
// of long hex stretches broken by the bytes beside 0-9, a-f and A-F (and those the case
// bit maps onto them), at every offset and length, read raw and lower-cased.
TEST(HexRunIndex, RunsMatchTheRuleReadByteByByte) {
  std::mt19937 rng(41);
  const std::string edges = std::string("/:@G`gAFaf09") + "\x10\x19\x1a\x80\xc1\xe6\xff" + '\0';
  auto hex_byte = [](unsigned char c, bool lower) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (lower && c >= 'A' && c <= 'F');
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (size_t n = rng() % 400; n > 0; --n) {
      const uint32_t r = rng() % 100;
      text.push_back(r < 85 ? "0123456789abcdefABCDEF"[rng() % 22] : edges[rng() % edges.size()]);
    }
    for (bool lower : {false, true}) {
      std::vector<uint32_t> want;
      uint32_t longest = 0;
      for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && hex_byte(uint8_t(text[j]), lower)) ++j;
        if (j - i >= HexRunIndex::kMinRun) {
          std::string run = text.substr(i, j - i);
          for (char& c : run) c = char(std::tolower(uint8_t(c)));
          want.push_back(HexRunIndex::hash(run));
          if (j - i > HexRunIndex::kMinRun) longest = std::max(longest, uint32_t(j - i));
        }
        i = j == i ? i + 1 : j;
      }
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      const HexRunIndex::Runs got = HexRunIndex::runs(text.substr(0, text.size() / 3), text.substr(text.size() / 3),
                                                      lower, lower);
      // The rule above read the two texts as one: split them and read again.
      std::vector<uint32_t> want_split;
      uint32_t longest_split = 0;
      for (const std::string& t : {text.substr(0, text.size() / 3), text.substr(text.size() / 3)}) {
        const HexRunIndex::Runs one = HexRunIndex::runs(t, "", lower, lower);
        want_split.insert(want_split.end(), one.hashes.begin(), one.hashes.end());
        longest_split = std::max(longest_split, one.longest_over);
      }
      std::sort(want_split.begin(), want_split.end());
      want_split.erase(std::unique(want_split.begin(), want_split.end()), want_split.end());
      EXPECT_EQ(got.hashes, want_split) << round;
      EXPECT_EQ(got.longest_over, longest_split) << round;
      const HexRunIndex::Runs whole = HexRunIndex::runs("", text, lower, lower);
      EXPECT_EQ(whole.hashes, want) << round << (lower ? " lower" : "");
      EXPECT_EQ(whole.longest_over, longest) << round;
    }
  }
}

// A run is found wherever it lies against the 16-byte blocks the text is classed in: runs
// of 63, 64 and 65 bytes at every start from 0 to 40, among short hex words or at the
// text's end, two runs a byte apart, and upper-case hex read raw and lower-cased.
TEST(HexRunIndex, RunsAtEveryOffsetOfTheBlocks) {
  const std::string filler = "be ad 12 face 0x7 ";  // hex words too short to be runs
  for (size_t len : {63, 64, 65}) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string run(len, 'c'), other = std::string(70, '9');
      std::string head;
      while (head.size() < at) head += filler;
      head.resize(at);
      if (at > 0) head.back() = ' ';  // the run starts at `at`, not earlier
      for (const std::string& text : {head + run, head + run + "g" + other, head + run + " " + filler + filler,
                                      head + std::string(len, 'C') + "."}) {
        const bool upper = text.find('C') != std::string::npos;
        for (bool lower : {false, true}) {
          std::vector<uint32_t> want;
          if (len >= HexRunIndex::kMinRun && (lower || !upper)) want.push_back(HexRunIndex::hash(run));
          if (text.find(other) != std::string::npos) want.push_back(HexRunIndex::hash(other));
          std::sort(want.begin(), want.end());
          const HexRunIndex::Runs got = HexRunIndex::runs("", text, false, lower);
          EXPECT_EQ(got.hashes, want) << len << " at " << at << ": " << text << (lower ? " lower" : "");
          const uint32_t longest = text.find(other) != std::string::npos ? 70 : len > 64 && (lower || !upper) ? uint32_t(len) : 0;
          EXPECT_EQ(got.longest_over, longest) << len << " at " << at << ": " << text;
        }
      }
    }
  }
}

// An index fed as the engine feeds it: each slot's texts kept here and read back by settle()
// where the runs it was given do not say what the texts hold (`from_texts`).
struct HexIndexHarness {
  bool from_texts = false;
  HexRunIndex index;
  std::vector<std::string> texts;
  void add(uint32_t slot, const std::string& text) {
    if (texts.size() <= slot) texts.resize(slot + 1);
    texts[slot] = text;
    HexRunIndex::Runs runs = HexRunIndex::runs("", text);
    if (from_texts) runs = HexRunIndex::Runs{runs.hashes, runs.longest_over, {}, {}};
    index.add(slot, runs);
  }
  void settle() {
    index.settle([this](uint32_t slot, std::string&) { return HexRunIndex::Texts{"", texts[slot]}; });
  }
};

// Two different 64-byte hex runs with the same hash, found by trying (a 32-bit hash: a
// few tens of thousands of runs).
std::pair<std::string, std::string> colliding_runs() {
  std::mt19937_64 rng(17);
  std::unordered_map<uint32_t, std::string> seen;
  for (;;) {
    std::string run;
    for (int i = 0; i < 64; ++i) run += "0123456789abcdef"[rng() % 16];
    auto [it, fresh] = seen.emplace(HexRunIndex::hash(run), run);
    if (!fresh && it->second != run) return {it->second, run};
  }
}

// Candidates: the slots listed under the needle's run and those with a longer run, once
// each, whichever level holds them; none of them past the limit of longer runs. A run
// listed by many documents is known: its slots hold it once, unless replaced since, holding
// it twice or holding a longer run, which are counted in their texts.
void candidates_across_levels(bool from_texts) {
  const std::string id(64, 'c'), other(64, 'd');
  HexIndexHarness h;
  h.from_texts = from_texts;
  for (uint32_t slot = 0; slot < 20000; ++slot) {
    h.add(slot, slot % 1000 == 7 ? id : slot == 9 ? id + " " + id : other);
    if (slot % 512 == 0) h.settle();  // a batch
  }
  h.index.replaced(3);
  h.add(3, id);  // a replacement listed again
  h.add(20000, id + "cc");
  h.add(20001, id + " " + id + "cc");
  h.settle();
  std::vector<uint32_t> got, once;
  ASSERT_TRUE(h.index.candidates(id, 10, got, once));
  std::vector<uint32_t> want_once;
  for (uint32_t slot = 7; slot < 20000; slot += 1000) want_once.push_back(slot);
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 9, 20000, 20001}));
  EXPECT_EQ(once, want_once);
  ASSERT_TRUE(h.index.candidates(id + "cc", 10, got, once));  // its own run in both, once
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(once, (std::vector<uint32_t>{20000, 20001}));
  ASSERT_TRUE(h.index.candidates(other, 10, got, once));  // slot 3 was replaced
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 20000, 20001}));
  EXPECT_EQ(once.size(), 20000u - 20u - 2u);
  EXPECT_FALSE(h.index.candidates(id, 0, got, once));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(once.empty());
}
TEST(HexRunIndex, CandidatesAcrossLevels) {
  for (bool from_texts : {false, true}) {
    SCOPED_TRACE(from_texts ? "read from the texts" : "as prepared");
    candidates_across_levels(from_texts);
  }
}

// Runs that share a hash are never taken for each other: in one document or in several,
// whichever was listed first, their slots are counted in their texts.
TEST(HexRunIndex, RunsSharingAHashAreCounted) {
  const auto [a, b] = colliding_runs();
  ASSERT_EQ(HexRunIndex::hash(a), HexRunIndex::hash(b));
  const std::string c(64, 'e');
  for (int order = 0; order < 6; ++order) {
    HexIndexHarness h;
    h.from_texts = order >= 3;
    h.add(0, a);
    if (order % 3 == 1) h.settle();
    h.add(1, a);
    h.add(2, order % 3 == 2 ? a + " " + b : b);
    h.add(3, c);
    h.add(4, c);
    h.settle();
    std::vector<uint32_t> got, once;
    for (const std::string& needle : {a, b}) {
      ASSERT_TRUE(h.index.candidates(needle, 10, got, once));
      EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2})) << order;
      EXPECT_TRUE(once.empty()) << order;
    }
    ASSERT_TRUE(h.index.candidates(c, 10, got, once));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(once, (std::vector<uint32_t>{3, 4}));
  }
}

}  // namespace
}  // namespace vesk_search
