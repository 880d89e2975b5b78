#include "vesk_search/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <tbb/task_arena.h>

#include "search_fixtures.hpp"
#include "vesk_search/index_file.hpp"

namespace vesk_search {
namespace {

using testing::doc;

TEST(Engine, FillsWordCountAndHash) {
  SearchEngine e;
  Document kept = doc("a", "t", "one two three");
  kept.word_count = 7;
  kept.content_hash = "given";
  e.index_document(kept);
  EXPECT_EQ(e.document("a")->word_count, 7u);
  EXPECT_EQ(e.document("a")->content_hash, "given");

  e.index_document(doc("b", "title words", "one two three"));
  EXPECT_EQ(e.document("b")->word_count, 3u);
  // BLAKE3("one two three"), first 16 bytes in hex.
  std::string hash = e.document("b")->content_hash;
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  e.index_document(doc("empty", "", ""));
  EXPECT_EQ(e.document("empty")->word_count, 0u);
  EXPECT_EQ(e.document("empty")->content_hash, "af1349b9f5f9a1a6a0404dea36dcc949");  // BLAKE3("")
}

TEST(Engine, SameTitleTwoUrls) {
  SearchEngine e;
  EXPECT_EQ(e.indexed_docs(), 0u);
  e.index_document(doc("a", "same", "x1"));
  e.index_document(doc("b", "same", "x2"));
  EXPECT_EQ(e.document_count(), 2u);
  EXPECT_EQ(e.indexed_docs(), 2u);
  EXPECT_EQ(e.term_count("same", "a"), 1u);
  EXPECT_EQ(e.term_count("same", "b"), 1u);
}

TEST(Engine, TitleAndContentCountTogether) {
  SearchEngine e;
  e.index_document(doc("u", "the index", "an index here"));
  EXPECT_EQ(e.term_count("index", "u"), 2u);
}

TEST(Engine, ReplacementDropsOldTerms) {
  for (Replace how : {Replace::kRebuildNow, Replace::kRebuildAtFinish}) {
    SearchEngine e;
    e.index_document(doc("u", "first", "alpha beta"));
    e.index_document(doc("v", "other", "gamma"));
    e.index_document(doc("u", "second", "beta delta"), how);
    e.finish_pass();
    EXPECT_EQ(e.term_count("alpha", "u"), 0u);
    EXPECT_EQ(e.term_count("delta", "u"), 1u);
    EXPECT_EQ(e.indexed_docs(), 2u);
    EXPECT_EQ(e.literal_search("alpha", 1, 10, false).total_results, 0u);
    EXPECT_EQ(e.literal_search("delta", 1, 10, false).total_results, 1u);
    EXPECT_EQ(e.document("u")->title, "second");
  }
}

TEST(Engine, UnchangedDocumentChangesNothing) {
  SearchEngine e;
  e.index_document(doc("u", "block", "block text"));
  e.recalculate_pagerank();
  const double rank = e.document("u")->page_rank;
  SearchRequest q;
  q.query = "block";
  e.search(q);
  ASSERT_EQ(e.cache_entries(), 1u);
  e.index_document(doc("u", "block", "block text"));  // arrives with page_rank 0
  EXPECT_EQ(e.cache_entries(), 1u);
  EXPECT_EQ(e.document("u")->page_rank, rank);
  EXPECT_EQ(e.term_count("block", "u"), 2u);
}

TEST(Engine, LinksKeepEveryEntry) {
  SearchEngine e;
  e.index_document(doc("a", "", "x"));
  e.add_link("a", "b", 0.5);
  e.add_link("a", "b", 0.25);
  auto list = e.links_from("a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (std::pair<std::string, double>{"b", 0.25}));
  // Pages known only from links change n but create no document.
  e.add_link("p", "q", 1.0);
  e.recalculate_pagerank();
  EXPECT_EQ(e.document_count(), 1u);
  EXPECT_FALSE(e.document("b"));
  EXPECT_GT(e.document("a")->page_rank, 0.0);
  EXPECT_LT(e.document("a")->page_rank, 1.0);
}

TEST(Engine, ChangesEmptyTheCache) {
  SearchEngine e;
  e.index_document(doc("u", "block", "block"));
  SearchRequest q;
  q.query = "block";
  auto fill = [&] {
    e.search(q);
    return e.cache_entries();
  };
  ASSERT_EQ(fill(), 1u);
  e.index_document(doc("v", "block", "block two"));
  EXPECT_EQ(e.cache_entries(), 0u);
  EXPECT_EQ(e.search(q).total_results, 2u);  // computed afresh
  e.add_link("u", "v", 1);
  EXPECT_EQ(e.cache_entries(), 0u);
  ASSERT_EQ(fill(), 1u);
  e.recalculate_pagerank();
  EXPECT_EQ(e.cache_entries(), 0u);
}

TEST(Engine, RemoveDocument) {
  SearchEngine e;
  e.index_document(doc("u", "gone", "text"));
  e.index_document(doc("v", "kept", "text"));
  EXPECT_TRUE(e.remove_document("u"));
  EXPECT_FALSE(e.remove_document("u"));
  e.finish_pass();
  EXPECT_EQ(e.document_count(), 1u);
  EXPECT_EQ(e.indexed_docs(), 1u);
  EXPECT_EQ(e.literal_search("text", 1, 10, false).total_results, 1u);
  EXPECT_EQ(e.term_count("gone", "u"), 0u);
  e.recalculate_pagerank();
  EXPECT_DOUBLE_EQ(e.document("v")->page_rank, 1.0);  // the removed page is gone from the graph
}

// However replacements are rebuilt, the engine answers as one built from the final
// documents alone: the vocabulary forgets what replaced versions taught it ("redox" 400
// times would correct "redo"; 200 times is below "redis").
TEST(Engine, ReplacementsAnswerAsAFreshEngine) {
  auto version = [](int i, int v) {
    return doc("u" + std::to_string(i), v ? "crawler redos " + std::to_string(i) : "qury peers",
               v ? "redos redos search index" : "redox redox redox redox redox redox redox redox redox redox query " +
                                                  std::to_string(i));
  };
  SearchEngine now, at_finish, fresh;
  for (int i = 0; i < 40; ++i) {
    now.index_document(version(i, 0));
    at_finish.index_document(version(i, 0));
  }
  for (int i = 0; i < 40; i += 2) {
    now.index_document(version(i, 1), Replace::kRebuildNow);
    at_finish.index_document(version(i, 1), Replace::kRebuildAtFinish);
  }
  at_finish.finish_pass();
  for (int i = 0; i < 40; ++i) fresh.index_document(version(i, i % 2 ? 0 : 1));
  auto answer = [](const SearchEngine& e, const std::string& q) {
    SearchRequest r;
    r.query = q;
    r.per_page = 100;
    SearchResponse resp = e.search(r);
    resp.query_time_ms = 0;
    std::sort(resp.results.begin(), resp.results.end(), [](const SearchResult& a, const SearchResult& b) {
      return a.score != b.score ? a.score > b.score : a.url < b.url;
    });
    return resp;
  };
  for (const char* q : {"redo", "qury", "crawlerz", "peers index", "search"}) {
    SearchResponse want = answer(fresh, q);
    EXPECT_EQ(answer(now, q), want) << q;
    EXPECT_EQ(answer(at_finish, q), want) << q;
  }
}

// Documents replaced back and forth and removed, many times over (the embeddings' space
// of replaced versions is reclaimed along the way), answer as an engine given only what
// stands at the end: scores, semantic closeness and neighbours included.
TEST(Engine, ManyReplacementsAnswerAsAFreshEngine) {
  auto version = [](int i, int v) {
    const std::string n = std::to_string(i);
    const std::string tag = " v" + std::to_string(v);
    return v % 2 ? doc("u" + n, "crawler redos " + n + tag, "redos search index peers w" + std::to_string(i % 7))
                 : doc("u" + n, "qury peers" + tag, "redox query index " + n + " w" + std::to_string(i % 5) + " Straße");
  };
  SearchEngine churned, fresh;
  for (int i = 0; i < 60; ++i) churned.index_document(version(i, 0));
  // Round r replaces every even document and removes u(7r): u14 and u28 come back in a
  // later round, u7, u21 and u35 stay removed.
  for (int round = 1; round <= 5; ++round) {
    for (int i = 0; i < 60; i += 2) churned.index_document(version(i, round), Replace::kRebuildAtFinish);
    ASSERT_TRUE(churned.remove_document("u" + std::to_string(round * 7)));
  }
  churned.finish_pass();
  for (int i = 0; i < 60; ++i) {
    if (i != 7 && i != 21 && i != 35) fresh.index_document(version(i, i % 2 ? 0 : 5));
  }
  ASSERT_EQ(churned.document_count(), fresh.document_count());
  auto answer = [](const SearchEngine& e, const std::string& q) {
    SearchRequest r;
    r.query = q;
    r.per_page = 100;
    SearchResponse resp = e.search(r);
    resp.query_time_ms = 0;
    std::sort(resp.results.begin(), resp.results.end(), [](const SearchResult& a, const SearchResult& b) {
      return a.score != b.score ? a.score > b.score : a.url < b.url;
    });
    return resp;
  };
  for (const char* q : {"redo", "qury peers", "index w3", "straße search", "zzz w1 w2"}) {
    EXPECT_EQ(answer(churned, q), answer(fresh, q)) << q;
  }
}

TEST(Engine, BatchIntakeMatchesOneByOne) {
  // ASCII and Latin texts, a url twice in one batch, an unchanged re-add, replacements.
  std::vector<Document> docs;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    docs.push_back(i % 3 ? doc("u" + n, "block " + n + " redos", "producer ab12cd" + n + " Send HonorConferred")
                         : doc("u" + n, "Naïve ΣΊΣΥΦΟΣ " + n, "café CAFÉ straße redo peers " + n));
  }
  docs.push_back(docs[4]);
  docs.push_back(doc("u7", "block 7 replaced", "qury peers redox"));
  docs.push_back(doc("u7", "block 7 again", "redox HonorConferred"));
  docs.push_back(doc("u9", "Ünïcode", "ÀÉÎ peers"));

  for (Replace mode : {Replace::kRebuildNow, Replace::kRebuildAtFinish}) {
    SearchEngine one, batched;
    for (const Document& d : docs) one.index_document(d, mode);
    const size_t half = docs.size() / 2;
    batched.add_prepared(SearchEngine::prepare_documents({docs.begin(), docs.begin() + long(half)}), mode);
    batched.add_prepared(SearchEngine::prepare_documents({docs.begin() + long(half), docs.end()}), mode);
    for (SearchEngine* e : {&one, &batched}) {
      e->add_link("u1", "u2", 1.0);
      e->recalculate_pagerank();
    }
    SearchSnapshot a = one.snapshot(), b = batched.snapshot();
    a.generated_ms = b.generated_ms = 0;
    EXPECT_EQ(encode_index_file(a), encode_index_file(b));
    EXPECT_EQ(one.indexed_docs(), batched.indexed_docs());
    for (const char* q : {"redo", "qury peers", "cafe", "σίσυφος", "honorconferred", "straße"}) {
      SearchRequest r;
      r.query = q;
      r.per_page = 100;
      SearchResponse x = one.search(r), y = batched.search(r);
      x.query_time_ms = y.query_time_ms = 0;
      EXPECT_EQ(x, y) << q;
    }
    for (const char* q : {"ab12cd1", "CAFÉ", "straße", "ÀÉÎ", "re"}) {
      for (bool cs : {false, true}) {
        SearchResponse x = one.literal_search(q, 1, 100, cs), y = batched.literal_search(q, 1, 100, cs);
        x.query_time_ms = y.query_time_ms = 0;
        EXPECT_EQ(x, y) << q;
      }
    }
  }
}

// A batch's merge runs in parts on the pool (trigram lists by window, postings by term,
// vocabulary, rows and hex runs beside them): batches large enough to be cut, with
// replacements and a url twice in one batch, merged on one thread and on eight, give the
// same index file, answers, corrections, term counts and literal hits.
TEST(Engine, BatchesMergedOnManyThreadsAnswerAsOnOne) {
#if VESK_SEARCH_TEST_TSAN
  // The pool's hand-overs are inside a library ThreadSanitizer does not see, so every
  // task's reads are reported (and suppressed): minutes for nothing it could find.
  GTEST_SKIP() << "merges on the TBB pool are not visible to ThreadSanitizer";
#endif
  std::mt19937 rng(17);
  const char* words[] = {"block", "redos", "peers", "Send", "HonorConferred", "café", "straße", "query", "index"};
  auto hex = [&](size_t n) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h.push_back("0123456789abcdef"[rng() % 16]);
    return h;
  };
  auto make = [&](int i) {
    std::string content = "producer " + (i % 5 ? hex(64) : std::string(64, 'a')) + " tx " + hex(70);
    for (size_t k = 8 + rng() % 40; k > 0; --k) {
      content += ' ';
      content += words[rng() % std::size(words)];
      content += std::to_string(rng() % 300);
    }
    return doc("u" + std::to_string(i), (i % 7 ? "block " : "Naïve ") + std::to_string(i), content);
  };
  // 300 documents a batch: enough pairs and postings for several parts on eight threads.
  std::vector<std::vector<Document>> batches(3);
  for (int i = 0; i < 900; ++i) batches[size_t(i) / 300].push_back(make(i));
  batches[1].push_back(make(3));        // a replacement of an earlier batch's document
  batches[1].push_back(make(350));      // a url twice in one batch
  batches[2].push_back(batches[2][5]);  // an unchanged re-add
  batches[2].push_back(make(650));
  auto build = [&](int threads, Replace mode) {
    SearchEngine e;
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (const auto& batch : batches) e.add_prepared(SearchEngine::prepare_documents(batch), mode);
    });
    e.add_link("u1", "u2", 1.0);
    e.recalculate_pagerank();
    return e;
  };
  for (Replace mode : {Replace::kRebuildAtFinish, Replace::kRebuildNow}) {
    SCOPED_TRACE(mode == Replace::kRebuildNow ? "rebuilt now" : "rebuilt at finish");
    const SearchEngine one = build(1, mode), many = build(8, mode);
    SearchSnapshot a = one.snapshot(), b = many.snapshot();
    a.generated_ms = b.generated_ms = 0;
    EXPECT_EQ(encode_index_file(a), encode_index_file(b));
    EXPECT_EQ(one.document_count(), many.document_count());
    for (const char* q : {"redos12", "qury peers", "cafe7", "honorconferred", "straße9 block", "naive", "indx"}) {
      SearchRequest r;
      r.query = q;
      r.per_page = 100;
      SearchResponse x = one.search(r), y = many.search(r);
      x.query_time_ms = y.query_time_ms = 0;
      EXPECT_EQ(x, y) << q;
    }
    const std::string shared_run(64, 'a');
    for (const std::string& q : {shared_run, std::string("ab"), std::string("Send1"), std::string("CAFÉ2"),
                                batches[0][1].content.substr(9, 64), batches[2][0].content.substr(4, 30)}) {
      for (bool cs : {false, true}) {
        SearchResponse x = one.literal_search(q, 1, 100, cs), y = many.literal_search(q, 1, 100, cs);
        x.query_time_ms = y.query_time_ms = 0;
        EXPECT_EQ(x, y) << q;
      }
    }
    for (int i = 0; i < 900; i += 19) {
      for (const char* t : {"block", "redos1", "send2", "producer", "naïve"}) {
        const std::string url = "u" + std::to_string(i);
        EXPECT_EQ(one.term_count(t, url), many.term_count(t, url)) << t << " " << url;
      }
    }
  }
}

TEST(Engine, NewEngine) {
  SearchEngine e;
  SearchRequest q;
  q.query = "anything";
  EXPECT_EQ(e.search(q).total_results, 0u);
  EXPECT_EQ(SearchEngine::kBaseWeights[0], 0.25);
  EXPECT_EQ(SearchEngine::kRankerWeights[8], 0.07);
  e.recalculate_pagerank();
  EXPECT_EQ(e.document_count(), 0u);
}

}  // namespace
}  // namespace vesk_search

namespace vesk_search {
namespace {

// Every field comes back as it went in: absent and empty optional texts apart, a time
// stamp of 0 apart from none, texts with zero bytes and in any script.
TEST(PackedDocument, KeepsEveryField) {
  std::vector<Document> cases;
  cases.emplace_back();  // all empty
  Document full = testing::doc("ormek://block/7", "ORMEK block 7 \u00b7 1 tx", std::string("a\0b", 3));
  full.meta_description = "Block 7";
  full.language = "en";
  full.category = "block";
  full.page_rank = 0.25;
  full.readability_score = 1.0;
  full.word_count = 3;
  full.last_crawled = 1'700'000'000'000;
  full.content_hash = "ab01";
  cases.push_back(full);
  Document empties = full;
  empties.meta_description = "";
  empties.language = "";
  empties.category = "";
  empties.last_crawled = 0;
  empties.content = "";
  cases.push_back(empties);
  Document absent = full;
  absent.meta_description.reset();
  absent.category.reset();
  absent.last_crawled.reset();
  cases.push_back(absent);
  // Contents kept compressed (the second differs from the first in its last byte only,
  // the third in its length only) and one that LZ4 cannot shorten, kept as it is.
  Document repeated = full;
  for (int i = 0; i < 8; ++i) repeated.content += "{\"kind\":\"Transfer\",\"tx\":\"" + std::to_string(i) + "\"} \u00e9\n";
  repeated.content += std::string("\0z", 2);
  cases.push_back(repeated);
  Document last_byte = repeated;
  last_byte.content.back() = 'y';
  cases.push_back(last_byte);
  Document longer = repeated;
  longer.content += 'z';
  cases.push_back(longer);
  Document random = full;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) random.content += char(rng());
  cases.push_back(random);
  for (size_t i = 0; i < cases.size(); ++i) {
    const DocumentRef ref = PackedDocument::make(cases[i]);
    const PackedDocument& packed = *ref;
    EXPECT_EQ(packed.unpack(), cases[i]) << i;
    EXPECT_EQ(packed.url(), cases[i].url);
    std::string scratch = "left over";
    EXPECT_EQ(packed.content(scratch), cases[i].content);
    EXPECT_EQ(packed.view(scratch).content, cases[i].content);
    const bool repetitive = cases[i].content.size() > 100 && cases[i].content != random.content;
    EXPECT_EQ(packed.stored_content().size() < cases[i].content.size(), repetitive) << i;
    for (size_t j = 0; j < cases.size(); ++j) {
      Document other = cases[j];
      other.page_rank = cases[i].page_rank + 1;  // the rank never counts
      EXPECT_EQ(packed.same_except_rank(*PackedDocument::make(other)), i == j) << i << " / " << j;
    }
  }
}

}  // namespace
}  // namespace vesk_search
