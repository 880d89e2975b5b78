#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <unordered_map>

#include "../src/literal_hex.hpp"
#include "search_fixtures.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search {
namespace {

using testing::doc;

std::vector<std::string> urls(const SearchResponse& r) {
  std::vector<std::string> out;
  for (const SearchResult& h : r.results) out.push_back(h.url);
  return out;
}

TEST(LiteralSearch, ClampsPaging) {
  SearchEngine e;
  e.index_document(doc("u1", "t", "needle"));
  SearchResponse r = e.literal_search("needle", 0, 0, false);
  EXPECT_EQ(r.page, 1u);
  EXPECT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.total_pages, 1u);
  for (int i = 0; i < 1200; ++i) e.index_document(doc("m" + std::to_string(i), "", "needle"));
  r = e.literal_search("needle", 1, 5000, false);
  EXPECT_EQ(r.results.size(), 1000u);
  EXPECT_EQ(r.total_results, 1201u);
  EXPECT_EQ(r.total_pages, 2u);
  r = e.literal_search("needle", UINT64_MAX, 1000, false);  // a start past every hit
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.page, UINT64_MAX);
}

TEST(LiteralSearch, EmptyQueryOrEngine) {
  SearchEngine e;
  SearchResponse r = e.literal_search("x", 1, 10, false);
  EXPECT_EQ(r.total_results, 0u);
  EXPECT_EQ(r.total_pages, 0u);
  e.index_document(doc("u", "t", "x"));
  r = e.literal_search("", 1, 10, false);
  EXPECT_EQ(r.total_results, 0u);
  EXPECT_EQ(r.total_pages, 0u);
  EXPECT_FALSE(r.corrected_query);
}

TEST(LiteralSearch, CaseFolding) {
  SearchEngine e;
  e.index_document(doc("a", "", "Producer ABCDEF here"));
  e.index_document(doc("b", "", "producer abcdef here"));
  EXPECT_EQ(e.literal_search("ABCDEF", 1, 10, false).total_results, 2u);
  EXPECT_EQ(urls(e.literal_search("ABCDEF", 1, 10, true)), std::vector<std::string>{"a"});
  EXPECT_EQ(urls(e.literal_search("Ab", 1, 10, true)), std::vector<std::string>{});
}

TEST(LiteralSearch, NonOverlappingCount) {
  SearchEngine e;
  e.index_document(doc("u", "", "aaaa"));
  SearchResponse r = e.literal_search("aa", 1, 10, false);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_DOUBLE_EQ(r.results[0].score, 2.0);
  EXPECT_FALSE(r.results[0].ranking_factors);
}

TEST(LiteralSearch, TitleAndContent) {
  SearchEngine e;
  e.index_document(doc("both", "key key", "first line\n  with key inside\t \nlast"));
  e.index_document(doc("title-only", "a key", std::string(300, 'z')));
  SearchResponse r = e.literal_search("key", 1, 10, false);
  ASSERT_EQ(r.results.size(), 2u);
  const SearchResult& both = r.results[0];
  EXPECT_EQ(both.url, "both");
  EXPECT_DOUBLE_EQ(both.score, 3.0);
  EXPECT_EQ(both.line, 2u);
  EXPECT_EQ(both.line_text, "with key inside");
  EXPECT_EQ(both.snippet, *both.line_text);
  const SearchResult& title = r.results[1];
  EXPECT_FALSE(title.line);
  EXPECT_FALSE(title.line_text);
  EXPECT_EQ(title.snippet, std::string(200, 'z') + "...");
  EXPECT_EQ(title.doc_id, "id-title-only");
}

TEST(LiteralSearch, LineTextCutAndCrlf) {
  SearchEngine e;
  std::string long_line;
  for (int i = 0; i < 300; ++i) long_line += "é";
  e.index_document(doc("long", "", long_line));
  SearchResponse r = e.literal_search("é", 1, 10, false);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(*r.results[0].line_text, long_line.substr(0, 480));  // 240 two-byte characters

  e.index_document(doc("crlf", "", "one\r\ntwo target\r\nthree\r\n"));
  r = e.literal_search("target", 1, 10, false);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].line, 2u);
  EXPECT_EQ(r.results[0].line_text, "two target");
  // A needle with a line break is found in the content but on no single line.
  r = e.literal_search("one\r\ntwo", 1, 10, false);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_FALSE(r.results[0].line);
}

TEST(LiteralSearch, OrderAndPages) {
  SearchEngine e;
  for (int i = 0; i < 25; ++i) {
    e.index_document(doc((i < 10 ? "u0" : "u") + std::to_string(i), "", "hit"));
  }
  e.index_document(doc("Zcap", "", "hit"));
  e.index_document(doc("zz-many", "", "hit hit hit"));
  SearchResponse r = e.literal_search("hit", 1, 10, false);
  EXPECT_EQ(r.total_results, 27u);
  ASSERT_EQ(r.results.size(), 10u);
  EXPECT_EQ(r.results[0].url, "zz-many");  // most occurrences first
  EXPECT_EQ(r.results[1].url, "Zcap");     // then by url bytes: capitals first
  EXPECT_EQ(r.results[2].url, "u00");

  SearchEngine pages;
  for (int i = 0; i < 25; ++i) pages.index_document(doc("p" + std::to_string(i), "", "word"));
  r = pages.literal_search("word", 3, 10, false);
  EXPECT_EQ(r.total_pages, 3u);
  EXPECT_EQ(r.results.size(), 5u);
  r = pages.literal_search("word", 4, 10, false);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.total_results, 25u);
}

// The trigram filter and the kept folded texts give the hits and counts of a plain scan.
// Mixed texts keep folded copies; ASCII ones are lower-cased as they are read.
class LiteralFullScan : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LiteralFullScan, SameHits) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = GetParam();
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  SearchEngine e;
  std::vector<Document> docs;
  for (int i = 0; i < 200; ++i) {
    docs.push_back(doc("d" + std::to_string(i), random_text(rng() % 8), random_text(rng() % 60)));
    e.index_document(docs.back());
  }
  auto check_all = [&] {
    for (int q = 0; q < 300; ++q) {
      std::string needle = random_text(1 + rng() % 4);
      std::string folded = fold_case(needle);
      uint64_t want = 0;
      for (const Document& d : docs) {
        if (d.url.empty()) continue;  // removed
        std::string c = fold_case(d.content), t = fold_case(d.title);
        auto count = [&](const std::string& hay) {
          uint64_t n = 0;
          for (size_t at = hay.find(folded); at != std::string::npos; at = hay.find(folded, at + folded.size())) ++n;
          return n;
        };
        if (count(c) + count(t) > 0) ++want;
      }
      ASSERT_EQ(e.literal_search(needle, 1, 10, false).total_results, want) << needle;
    }
  };
  check_all();
  // Replaced documents list new windows under earlier slots; removed ones stay listed.
  for (int i = 0; i < 60; ++i) {
    Document& d = docs[rng() % docs.size()];
    if (d.url.empty()) continue;
    d.title = random_text(rng() % 8);
    d.content = random_text(rng() % 60);
    e.index_document(d, i % 2 ? Replace::kRebuildNow : Replace::kRebuildAtFinish);
  }
  for (int i = 0; i < 10; ++i) {
    Document& d = docs[rng() % docs.size()];
    if (!d.url.empty()) {
      EXPECT_TRUE(e.remove_document(d.url));
    }
    d.url.clear();
  }
  e.finish_pass();
  check_all();
}

// Long contents, which the engine keeps compressed, count as a scan of their text counts,
// folded and exact, and a hit's line and snippet come from the whole text.
TEST(LiteralSearch, CompressedContentsCountAsTheirText) {
  static const char* kWords[] = {"Transfer", "transfer", "kind", "tx", "\u00e9t\u00e9", "0a1b", "\n", " "};
  std::mt19937 rng(11);
  SearchEngine e;
  std::vector<Document> docs;
  for (int i = 0; i < 150; ++i) {
    std::string content;
    for (size_t n = 40 + rng() % 200; n > 0; --n) content += kWords[rng() % 8];
    docs.push_back(doc("c" + std::to_string(i), "t", content));
    e.index_document(docs.back());
  }
  for (const std::string needle : {"transfer", "Transfer", "kind tx", "0a1b0a", "t\u00e9\u00e9", "fer\nkind"}) {
    for (const bool exact : {false, true}) {
      const std::string want_needle = exact ? needle : fold_case(needle);
      uint64_t want = 0;
      for (const Document& d : docs) {
        const std::string hay = exact ? d.content : fold_case(d.content);
        if (hay.find(want_needle) != std::string::npos) ++want;
      }
      const SearchResponse r = e.literal_search(needle, 1, 1000, exact);
      EXPECT_EQ(r.total_results, want) << needle << " " << exact;
      for (const SearchResult& hit : r.results) {
        // The first line that holds the needle, from 1; none for a needle across lines.
        const Document& d = docs[std::stoul(hit.url.substr(1))];
        std::optional<uint32_t> line;
        uint32_t number = 0;
        for (size_t from = 0; from <= d.content.size() && !line;) {
          const size_t nl = std::min(d.content.find('\n', from), d.content.size());
          const std::string text = d.content.substr(from, nl - from);
          ++number;
          if ((exact ? text : fold_case(text)).find(want_needle) != std::string::npos) line = number;
          from = nl + 1;
        }
        EXPECT_EQ(hit.line, line) << needle << " in " << hit.url;
        if (line) {
          EXPECT_NE(d.content.find(hit.line_text.value_or("\x01")), std::string::npos) << needle;
        }
      }
    }
  }
}

// Hashes and keys looked for whole (64 hex bytes or more) take the index of long hex runs:
// the same hits and counts as a scan, wherever the needle lies in a run (equal to it, inside
// a longer one, in the title, cased or folded from a mixed text), for runs whose hashes are
// equal, through replacements and removals, and once more documents hold long runs than
// the index weighs.
TEST(LiteralSearch, LongHexNeedlesCountAsAScan) {
  std::mt19937_64 rng(5);
  auto hex = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(hex(64));
  // Two runs with the same 32-bit hash, found by trying.
  std::unordered_map<uint32_t, std::string> seen;
  for (std::string run = hex(64);; run = hex(64)) {
    auto [it, fresh] = seen.emplace(HexRunIndex::hash(run), run);
    if (!fresh && it->second != run) {
      ids.push_back(it->second);
      ids.push_back(run);
      break;
    }
  }
  auto upper = [](std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
  };
  // A document's pieces: ids alone, cased, inside longer runs, cut, after "0x", twice.
  auto text = [&] {
    std::string s;
    for (size_t n = rng() % 5; n > 0; --n) {
      const std::string& id = ids[rng() % ids.size()];
      switch (rng() % 7) {
        case 0: s += id; break;
        case 1: s += upper(id); break;
        case 2: s += hex(1 + rng() % 3) + id; break;
        case 3: s += id + hex(1 + rng() % 40); break;
        case 4: s += id.substr(0, 40) + "-" + id.substr(40); break;
        case 5: s += "0x" + id + "," + id; break;
        default: s += "\u00e9t\u00e9 " + upper(id); break;
      }
      s += rng() % 2 ? " " : "\"";
    }
    return s;
  };
  SearchEngine e;
  std::vector<Document> docs;
  auto add = [&](std::string title, std::string content) {
    docs.push_back(doc("h" + std::to_string(docs.size()), std::move(title), std::move(content)));
    e.index_document(docs.back());
  };
  for (int i = 0; i < 300; ++i) add(rng() % 4 ? "block" : text(), text());
  auto check_all = [&](const char* stage) {
    std::vector<std::string> needles = ids;
    for (const std::string& id : ids) {
      needles.push_back(upper(id));
      needles.push_back(id + id.substr(0, 1));  // 65 bytes: only inside longer runs
      needles.push_back(id.substr(3) + "000");  // in no text
    }
    for (const std::string& needle : needles) {
      const std::string folded = fold_case(needle);
      std::vector<std::pair<uint64_t, std::string>> want;  // (count, url)
      for (const Document& d : docs) {
        if (d.url.empty()) continue;
        uint64_t n = 0;
        for (const std::string& hay : {fold_case(d.content), fold_case(d.title)}) {
          for (size_t at = hay.find(folded); at != std::string::npos; at = hay.find(folded, at + folded.size())) ++n;
        }
        if (n > 0) want.emplace_back(n, d.url);
      }
      std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      const SearchResponse r = e.literal_search(needle, 1, 1000, false);
      ASSERT_EQ(r.total_results, want.size()) << stage << " " << needle;
      ASSERT_EQ(r.results.size(), want.size()) << stage;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.results[i].url, want[i].second) << stage << " " << needle;
        EXPECT_EQ(r.results[i].score, double(want[i].first)) << stage << " " << needle;
      }
    }
  };
  check_all("added");
  for (int i = 0; i < 80; ++i) {
    Document& d = docs[rng() % docs.size()];
    if (d.url.empty()) continue;
    d.title = rng() % 2 ? "block" : text();
    d.content = text();
    e.index_document(d, i % 2 ? Replace::kRebuildNow : Replace::kRebuildAtFinish);
  }
  for (int i = 0; i < 20; ++i) {
    Document& d = docs[rng() % docs.size()];
    if (!d.url.empty()) {
      EXPECT_TRUE(e.remove_document(d.url));
    }
    d.url.clear();
  }
  e.finish_pass();
  check_all("replaced");
  // Past a thousand documents with a run longer than the needle: the trigram lists answer.
  for (int i = 0; i < 1100; ++i) add("", hex(70) + " " + (i % 100 == 0 ? ids[0] : ""));
  check_all("crowded");
}

INSTANTIATE_TEST_SUITE_P(Alphabets, LiteralFullScan,
                         ::testing::Values(std::vector<std::string>{"a", "b", "A", "é", "É", " ", "\n", "ß", "Σ", "σ", "x"},
                                           std::vector<std::string>{"a", "b", "A", "B", " ", "\n", "k", "K", "\u212a"}));

}  // namespace
}  // namespace vesk_search
