#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "../src/engine_impl.hpp"
#include "search_fixtures.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/semantic.hpp"

// The sanitizers' allocation hooks; weak, so absent (null) from a build without one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                        void (*)(const volatile void*)) __attribute__((weak));

namespace vesk_search {
namespace {

using testing::doc;

SearchRequest ask(std::string q, uint64_t page = 1, uint64_t per_page = 10) {
  SearchRequest r;
  r.query = std::move(q);
  r.page = page;
  r.per_page = per_page;
  return r;
}

TEST(RankedCacheKey, Form) {
  SearchRequest r = ask("Qury peers");
  EXPECT_EQ(ranked_cache_key(r, 1, 10), "Qury peers|1|10|None|None");
  r.category = "blo\"ck\\";
  r.language = "e\nn";
  EXPECT_EQ(ranked_cache_key(r, 2, 5), "Qury peers|2|5|Some(\"blo\\\"ck\\\\\")|Some(\"e\\nn\")");
}

TEST(RankedSearch, PagingClampsAndSharesTheCache) {
  SearchEngine e;
  for (int i = 0; i < 3; ++i) e.index_document(doc("u" + std::to_string(i), "block", "block"));
  SearchResponse first = e.search(ask("block", 0, 0));
  EXPECT_EQ(first.page, 1u);
  EXPECT_EQ(first.results.size(), 1u);
  EXPECT_EQ(first.total_pages, 3u);
  EXPECT_EQ(e.cache_entries(), 1u);
  e.search(ask("block", 1, 1));  // the same normalised key
  EXPECT_EQ(e.cache_entries(), 1u);
  SearchResponse big = e.search(ask("block", 1, 5000));
  EXPECT_EQ(big.results.size(), 3u);
  SearchResponse past = e.search(ask("block", 9, 10));
  EXPECT_TRUE(past.results.empty());
  EXPECT_EQ(past.total_results, 3u);
  EXPECT_EQ(past.total_pages, 1u);
  SearchResponse huge = e.search(ask("block", UINT64_MAX, 1000));
  EXPECT_TRUE(huge.results.empty());
}

TEST(RankedSearch, NothingQualifies) {
  SearchEngine e;
  e.index_document(doc("u", "alpha", "beta"));
  SearchResponse r = e.search(ask("zzzz"));
  EXPECT_EQ(r.total_results, 0u);
  EXPECT_EQ(r.total_pages, 0u);
  EXPECT_TRUE(r.results.empty());
}

TEST(RankedSearch, CategoryFilter) {
  SearchEngine e;
  Document a = doc("a", "block", "block"), b = doc("b", "block", "block"), c = doc("c", "block", "block");
  a.category = "block";
  c.category = "block-events";
  e.index_document(a);
  e.index_document(b);
  e.index_document(c);
  SearchRequest r = ask("block");
  r.category = "block";
  std::vector<std::string> got;
  for (const SearchResult& h : e.search(r).results) got.push_back(h.url);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(RankedSearch, FinalScoreIsTheBaseBlend) {
  SearchEngine e;
  Document d = doc("https://vesk.io/a/b", "Block explorer page title", "block height producer events");
  d.meta_description = "Block 7";
  e.index_document(d);
  e.index_document(doc("other", "x", "block"));
  e.recalculate_pagerank();
  SearchResponse r = e.search(ask("block"));
  ASSERT_FALSE(r.results.empty());
  for (const SearchResult& h : r.results) {
    ASSERT_TRUE(h.ranking_factors);
    const RankingFactors& f = *h.ranking_factors;
    const double base = std::clamp(0.25 * f.tf_idf_score + 0.25 * f.page_rank_score + 0.2 * f.freshness_score +
                                       0.2 * f.quality_score + 0.1 * f.sap_boost,
                                   0.0, 1.0);
    EXPECT_DOUBLE_EQ(f.final_score, base);
    EXPECT_NE(h.score, f.final_score);  // the combined score
    EXPECT_GE(h.score, 0.0);
    EXPECT_LE(h.score, 1.0);
    EXPECT_DOUBLE_EQ(f.freshness_score, 0.5);  // no time stamp
    EXPECT_DOUBLE_EQ(f.sap_boost, 0.5);
  }
}

TEST(RankedSearch, CachedWithinAMinute) {
  static int64_t now = 1'700'000'000'000;
  set_wall_clock_for_testing([] { return now; });
  SearchEngine e;
  Document d = doc("u", "block", "block");
  d.last_crawled = uint64_t(now);
  e.index_document(d);
  auto freshness = [&] { return e.search(ask("block")).results.at(0).ranking_factors->freshness_score; };
  EXPECT_EQ(freshness(), 1.0);
  now += 59'999;
  EXPECT_EQ(freshness(), 1.0);  // the stored reply
  now += 1;
  EXPECT_LT(freshness(), 1.0);  // 60 s old: computed afresh
  EXPECT_EQ(e.cache_entries(), 1u);
  now = -5;  // before the epoch: any stored reply answers
  EXPECT_LT(freshness(), 1.0);
  set_wall_clock_for_testing(nullptr);
}

// A stored reply reads back as it was computed, every field: hits with and without a
// meta description, crawl time or best line, long and compressed contents, non-ASCII
// texts, a corrected query, an empty page.
TEST(RankedSearch, StoredRepliesReadBackWhole) {
  set_wall_clock_for_testing([] { return int64_t(1'700'000'000'000); });
  SearchEngine e;
  for (int i = 0; i < 60; ++i) {
    std::string content = "peers gossip block " + std::to_string(i) + (i % 2 ? "\nsecond line peers" : "");
    if (i % 3 == 0) {
      for (int r = 0; r < 80; ++r) content += " query peers gossip repeated text";  // compressed when stored
    }
    if (i % 5 == 0) content += " Grüße aus Köln, peers";
    Document d = doc("https://h" + std::to_string(i % 4) + ".example/p/" + std::to_string(i),
                     i % 7 ? "Peers of block " + std::to_string(i) : "", content);
    if (i % 4 == 0) d.meta_description = "meta " + std::to_string(i);
    if (i % 6 != 0) d.last_crawled = uint64_t(1'700'000'000'000 - 1'000 * i);
    e.index_document(d);
  }
  e.finish_pass();
  for (const char* q : {"peers", "Qury peers", "peers gossip", "köln", "nothing here", ""}) {
    for (uint64_t page : {1, 2, 40}) {
      SearchResponse fresh = e.search(ask(q, page, 7));
      const SearchResponse stored = e.search(ask(q, page, 7));
      fresh.query_time_ms = stored.query_time_ms;
      EXPECT_TRUE(stored == fresh) << '"' << q << "\" page " << page;
    }
  }
  EXPECT_TRUE(e.search(ask("Qury peers")).corrected_query.has_value());
  set_wall_clock_for_testing(nullptr);
}

// Documents reached only through the semantic index: as many as the semantic index's
// own top k holds at 0.55 or more, whether fewer or more than k qualify.
TEST(RankedSearch, SemanticNeighboursAsTopK) {
  std::mt19937 rng(3);
  SearchEngine e;
  semantic::SemanticIndex reference(SearchEngine::kDimension);
  for (int i = 0; i < 600; ++i) {
    std::string words;
    for (int w = 0, n = 2 + int(rng() % 6); w < n; ++w) words += " w" + std::to_string(rng() % 40) + "x";
    Document d = doc("u" + std::to_string(i), "", words);
    reference.index_document(d);
    e.index_document(d);
  }
  size_t over_k = 0;
  for (const char* q : {"zzqa zzqb zzqc zzqd zzqe zzqf zzqg", "zzqh", "zzqi zzqj", "zzqk zzql zzqm zzqn"}) {
    for (uint64_t per_page : {1u, 1000u}) {
      const size_t k = 4 * std::max<size_t>(per_page, 25);
      size_t want = 0;
      for (const auto& [url, sim] : reference.top_k(q, k)) want += sim >= 0.55;
      over_k += want == k;
      SearchResponse r = e.search(ask(q, 1, per_page));
      EXPECT_EQ(r.total_results, want) << q << " " << per_page;
      for (const SearchResult& h : r.results) EXPECT_EQ(h.ranking_factors->tf_idf_score, 0.0);
    }
  }
  EXPECT_GT(over_k, 0u);  // the cut at k was reached at least once
}

// The same neighbours, not just as many: with k = 100 (25 a page), the four pages hold
// exactly the reference's 100 closest at 0.55 or more, ties cut at the earlier slots.
// Few distinct words make many documents equally close, so the cut falls inside ties;
// long documents spread over the buckets, short ones stand out in a few. The second
// 4,096 slots (a group of blocks the walk passes over whole when none may be close) use
// fewer words of their own, in fewer buckets.
TEST(RankedSearch, SemanticNeighboursAreTheReferenceTopK) {
  std::mt19937 rng(5);
  SearchEngine e;
  semantic::SemanticIndex reference(SearchEngine::kDimension);
  for (int i = 0; i < 10000; ++i) {
    std::string words;
    const bool own_words = i >= 4096 && i < 8192;
    const int n = i % 3 == 0 ? 1 + int(rng() % 3) : 10 + int(rng() % 30);
    for (int w = 0; w < n; ++w)
      words += own_words ? " v" + std::to_string(rng() % 12) + "y" : " w" + std::to_string(rng() % 60) + "x";
    Document d = doc("u" + std::to_string(i), "", words);
    reference.index_document(d);
    e.index_document(d);
  }
  size_t cut = 0;
  for (const char* q : {"zzqa", "zzqh zzqb", "zzqi zzqj zzqc", "zzqd zzqe", "zzqf", "zzqk zzql zzqm zzqn zzqo", "zzqs",
                        "zzqt", "zzqp", "zzqr"}) {
    std::vector<std::string> want, got;
    for (const auto& [url, sim] : reference.top_k(q, 100)) {
      if (sim >= 0.55) want.push_back(url);
    }
    cut += want.size() == 100;
    for (uint64_t page = 1; page <= 4; ++page) {
      for (const SearchResult& h : e.search(ask(q, page, 25)).results) {
        if (h.ranking_factors->tf_idf_score == 0.0) got.push_back(h.url);
      }
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << q;
  }
  EXPECT_GT(cut, 0u);
}

// Queries only read the engine (the cache has its own lock): several threads may ask at
// once and get what one thread gets.
// A page's answer is the same slice of the order in which every candidate is scored (a
// page of 1,000 holds them all here), ties included: whatever is left unscored, or scored
// from a bound read without the document, title or clock's exact value, must not change
// it. Crawl times a few hundred milliseconds apart (freshness differs within a second),
// none or past any 32-bit second count, titles with and without the query's words, ties.
TEST(RankedSearch, PagesAreSlicesOfTheWholeOrder) {
  static constexpr int64_t kNow = 1'700'000'000'123;
  set_wall_clock_for_testing([] { return kNow; });
  auto build = [](bool boosted) {
    SearchEngine e;
    if (boosted) e.set_sap_domain_scores({{"h1.example", 0.9}, {"h2.example", 0.1}});
    static const char* titles[] = {"Block {} · 2 tx", "HonorConferred at {}", "honor conferred {}", "Honor {} block",
                                   "Block {}"};
    for (int i = 0; i < 400; ++i) {
      std::string title = titles[i % 5];
      title.replace(title.find("{}"), 2, std::to_string(i % 37));
      std::string content = "block height " + std::to_string(i) + (i % 3 ? " kind HonorConferred" : " kind Transfer") +
                            (i % 4 == 0 ? " honor" : "") + (i % 6 == 0 ? " conferred conferred" : "");
      // Some long enough to be stored compressed, past the page's snippet.
      for (int r = 0; i % 5 == 2 && r < 12; ++r) content += " filler text repeated " + std::to_string(r % 3);
      Document d = doc("https://h" + std::to_string(i % 3) + ".example/b/" + std::to_string(i), title, content);
      if (i % 11 == 0) {
        d.last_crawled = std::nullopt;
      } else if (i % 13 == 0) {
        d.last_crawled = UINT64_MAX;
      } else if (i % 17 == 0) {
        d.last_crawled = uint64_t(kNow) + 5'000;  // ahead of the clock
      } else {
        d.last_crawled = uint64_t(kNow) - uint64_t(i % 50) * 331 * (i % 7 == 0 ? 86'400 : 1);
      }
      d.category = i % 2 ? "block-events" : "block";
      e.index_document(d);
    }
    // Twins apart only in crawl times 300 ms apart within one second, the later one second:
    // its freshness, and so its score, a hair above its twin's ("twin" is in no title, so
    // nothing else in their first bounds is loose).
    for (int j = 0; j < 24; ++j) {
      for (int twin = 0; twin < 2; ++twin) {
        Document d = doc("https://h1.example/t/" + std::to_string(j) + "-" + std::to_string(twin), "Pair block",
                         "twin kind HonorConferred");
        d.last_crawled = uint64_t(kNow) - 1'000 * uint64_t(j) - 900 + 300 * uint64_t(twin);
        e.index_document(d);
      }
    }
    e.recalculate_pagerank();
    return e;
  };
  const std::vector<std::string> queries{"HonorConferred", "honor conferred", "Honor", "Block 12", "conferred kind",
                                         "tx", "twin", "zzzz qqqq"};
  for (bool boosted : {false, true}) {
    SearchEngine e = build(boosted);
    for (const std::string& q : queries) {
      for (const std::optional<std::string>& category : {std::optional<std::string>(), std::optional<std::string>("block")}) {
        SearchRequest all = ask(q, 1, 1000);
        all.category = category;
        const SearchResponse whole = e.search(all);
        for (uint64_t per_page : {1, 3, 10}) {
          for (uint64_t page = 1; page <= 4; ++page) {
            SearchRequest r = ask(q, page, per_page);
            r.category = category;
            const SearchResponse got = e.search(r);
            const size_t from = std::min<size_t>(whole.results.size(), (page - 1) * per_page);
            const size_t to = std::min<size_t>(whole.results.size(), page * per_page);
            const std::vector<SearchResult> want(whole.results.begin() + long(from), whole.results.begin() + long(to));
            EXPECT_EQ(got.total_results, whole.total_results) << q;
            EXPECT_TRUE(got.results == want) << '"' << q << "\" page " << page << " per_page " << per_page
                                             << (boosted ? " boosted" : "") << (category ? " filtered" : "");
          }
        }
      }
    }
  }
  set_wall_clock_for_testing(nullptr);
}

// The largest block this thread asks for while armed (by the sanitizers' hooks).
thread_local bool t_armed = false;
thread_local size_t t_largest = 0;
void on_malloc(const volatile void*, size_t size) {
  if (t_armed) t_largest = std::max(t_largest, size);
}
void on_free(const volatile void*) {}

// A query's room grows with the documents, not with its terms' repetitions: a corrected
// query gathers a term's list again for every time it names the term (42 times here, in
// 256 bytes, as the node's route lets through), and each gathering once asked for room
// for every posting of the list again (here some 2 MiB for 2,000 documents).
TEST(RankedSearch, RepeatedTermsTakeNoRoomPerRepetition) {
  if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs a sanitizer's allocation hooks";
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  constexpr size_t kDocs = 2000;
  std::vector<Document> docs;
  for (size_t i = 0; i < kDocs; ++i) {
    docs.push_back(doc("ormek://block/" + std::to_string(i), "block " + std::to_string(i),
                       "block height " + std::to_string(i) + " producer events transfer"));
  }
  SearchEngine e;
  e.add_prepared(SearchEngine::prepare_documents(std::move(docs)));
  std::string q = "qury";
  while (q.size() + 6 <= 256) q += " block";
  t_largest = 0;
  t_armed = true;
  const SearchResponse r = e.search(ask(q));
  t_armed = false;
  ASSERT_EQ(r.corrected_query.value_or("").substr(0, 11), "query block");
  EXPECT_EQ(r.total_results, kDocs);
  // Columns, keys and scores of every candidate (all of them are scored here): about a
  // hundred bytes each at most.
  EXPECT_LE(t_largest, 128 * kDocs);
}

TEST(RankedSearch, ConcurrentQueries) {
  SearchEngine e;
  for (int i = 0; i < 300; ++i) {
    e.index_document(doc("u" + std::to_string(i), "block " + std::to_string(i % 7), "block peers query " + std::to_string(i)));
  }
  const std::vector<std::string> queries{"block", "peers", "Qury", "block peers", "zzz", "query 5"};
  std::vector<SearchResponse> want;
  for (const std::string& q : queries) want.push_back(e.search(ask(q)));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const size_t i = size_t(t + round) % queries.size();
        if (e.search(ask(queries[i])).results != want[i].results) ++mismatches;
        if (e.literal_search(queries[i], 1, 10, false).total_results > 300) ++mismatches;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A key stored again: the new reply answers, aged from its own time, and the entry is
// the most recent (the least recent other goes first when room runs out); one too
// large to keep leaves no reply under its key.
TEST(ResponseCache, AKeyStoredAgainIsTheNewestReply) {
  auto reply = [](size_t snippet_bytes, uint64_t page) {
    SearchResponse r;
    r.page = page;
    r.total_results = 1;
    SearchResult h;
    h.doc_id = "d";
    h.snippet.assign(snippet_bytes, 'x');
    r.results.push_back(h);
    return r;
  };
  const size_t third = SearchEngine::kCacheBytes / 3 - 1000;  // three fit, a fourth does not
  ResponseCache cache;
  cache.put("a", reply(third, 1), 1'000);
  cache.put("b", reply(third, 2), 1'000);
  cache.put("a", reply(third, 3), 50'000);  // a again: newest, stored at 50 s
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a", 1'000 + 60'000)->page, 3u);  // its own time counts
  EXPECT_FALSE(cache.get("a", 50'000 + 60'000));
  cache.put("c", reply(third, 4), 1'000);
  cache.put("d", reply(third, 5), 1'000);  // no room for four: b goes, the least recent
  EXPECT_FALSE(cache.get("b", std::nullopt));
  EXPECT_EQ(cache.get("a", std::nullopt)->page, 3u);
  EXPECT_EQ(cache.get("c", std::nullopt)->page, 4u);
  EXPECT_EQ(cache.get("d", std::nullopt)->page, 5u);
  cache.put("c", reply(SearchEngine::kCacheBytes, 6), 1'000);  // too large to keep: c has none
  EXPECT_FALSE(cache.get("c", std::nullopt));
  EXPECT_EQ(cache.size(), 2u);
  cache.put("a", reply(10, 7), 1'000);
  EXPECT_EQ(*cache.get("a", std::nullopt), reply(10, 7));
}

}  // namespace
}  // namespace vesk_search
