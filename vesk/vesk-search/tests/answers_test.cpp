// Known answers on generated block documents: every field of the literal and ranked
// replies (scores to the bit) for a table of queries, folded into one digest per query.
// The digests were recorded from the engine before its query paths were reworked for
// speed; a change of any answer changes its digest.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "search_fixtures.hpp"
#include "vesk_search/engine.hpp"

namespace vesk_search {
namespace {

std::string hex(std::mt19937_64& rng, size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes * 2; ++i) s.push_back(digits[rng() % 16]);
  return s;
}

struct Corpus {
  std::vector<Document> docs;
  std::vector<std::string> producers;
  std::vector<std::string> txs;
};

// Block documents as the node writes them (title with a middle dot, camel-case event
// kinds, hex producers and transactions, several lines), a few with capitals in a hex or
// accented words, so both the ASCII and the folded paths answer.
Corpus make_corpus(size_t n) {
  Corpus c;
  std::mt19937_64 rng(7);
  for (size_t p = 0; p < 12; ++p) c.producers.push_back(hex(rng, 32));
  static const char* kinds[] = {"Transfer", "Mined", "ShieldedSend", "Vote", "HonorConferred"};
  for (size_t h = 0; h < n; ++h) {
    std::string events;
    const size_t count = rng() % 4;
    for (size_t e = 0; e < count; ++e) {
      // Two draws in order (within one expression their order would be the compiler's).
      const bool rare = rng() % 9 == 0;
      const char* kind = kinds[rng() % (rare ? 5 : 4)];
      std::string tx = hex(rng, 32);
      if (c.txs.size() < 40 && rng() % 5 == 0) c.txs.push_back(tx);
      if (h % 97 == 0) tx[3] = 'F';  // a capital inside a hex
      events += "\n{\"kind\":\"" + std::string(kind) + "\",\"tx\":\"" + tx + "\",\"amount\":" +
                std::to_string(rng() % 100000) + "}";
    }
    std::string content = "ORMEK block height " + std::to_string(h) + " producer " +
                          c.producers[rng() % c.producers.size()] + " events" + events;
    if (h % 41 == 0) content += "\nÉvénement reçu à Zürich";
    Document d = testing::doc("ormek://block/" + std::to_string(h),
                              "ORMEK block " + std::to_string(h) + " \u00b7 " + std::to_string(count) + " events",
                              content);
    d.category = count ? "block-events" : "block";
    d.language = "en";
    d.last_crawled = 1'700'000'000'000 + h * 2000;
    d.readability_score = double(h % 10) / 10.0;
    c.docs.push_back(std::move(d));
  }
  return c;
}

struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(std::string_view s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  }
  void add(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%a", x);
    add(std::string_view(buf));
  }
  void add(uint64_t x) { add(std::to_string(x)); }
};

uint64_t digest(const SearchResponse& r) {
  Digest d;
  d.add(r.total_results);
  d.add(r.total_pages);
  d.add(r.page);
  d.add(r.corrected_query.value_or("-"));
  for (const SearchResult& x : r.results) {
    d.add(x.doc_id);
    d.add(x.url);
    d.add(x.title);
    d.add(x.snippet);
    d.add(x.score);
    d.add(x.meta_description.value_or("-"));
    d.add(x.last_crawled.value_or(0));
    d.add(uint64_t(x.line.value_or(0)));
    d.add(x.line_text.value_or("-"));
    if (const std::optional<RankingFactors>& f = x.ranking_factors) {
      for (double v : {f->tf_idf_score, f->page_rank_score, f->freshness_score, f->quality_score, f->sap_boost,
                       f->final_score}) {
        d.add(v);
      }
    } else {
      d.add("-");
    }
  }
  return d.h;
}

int64_t fixed_clock() { return 1'700'000'000'000 + 4'000'000'000; }

class KnownAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_wall_clock_for_testing(&fixed_clock);
    corpus_ = new Corpus(make_corpus(3000));
    engine_ = new SearchEngine();
    std::vector<Document> docs = corpus_->docs;
    for (size_t i = 0; i < docs.size(); i += 500) {
      std::vector<Document> batch(docs.begin() + long(i), docs.begin() + long(std::min(docs.size(), i + 500)));
      engine_->add_prepared(SearchEngine::prepare_documents(std::move(batch)));
    }
    // Replacements (their new words listed out of slot order) and removals.
    for (size_t h : {5u, 700u, 2999u}) {
      Document d = corpus_->docs[h];
      d.content += "\nreplaced " + corpus_->producers[0] + " HonorConferred";
      engine_->index_document(std::move(d));
    }
    engine_->remove_document("ormek://block/11");
    engine_->remove_document("ormek://block/1500");
    engine_->add_link("ormek://block/1", "ormek://block/2", 1.0);
    engine_->add_link("ormek://block/3", "ormek://block/2", 0.5);
    engine_->recalculate_pagerank();
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete corpus_;
    set_wall_clock_for_testing(nullptr);
  }
  static Corpus* corpus_;
  static SearchEngine* engine_;
};
Corpus* KnownAnswers::corpus_ = nullptr;
SearchEngine* KnownAnswers::engine_ = nullptr;

struct LiteralCase {
  std::string query;
  uint64_t page, per_page;
  bool case_sensitive;
  uint64_t want;
};

TEST_F(KnownAnswers, Literal) {
  const Corpus& c = *corpus_;
  std::string upper_producer = c.producers[1];
  for (char& ch : upper_producer) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<LiteralCase> cases = {
      {c.producers[0], 1, 10, false, 0x7e8c89204318a27bull},
      {c.producers[0], 3, 25, false, 0xb1ffb213272c23e6ull},
      {c.producers[3], 1, 1000, false, 0x9848f6ba647d1e2aull},
      {upper_producer, 1, 10, false, 0x1d50c728b86cafd4ull},
      {upper_producer, 1, 10, true, 0xa9bec5f363d387cfull},
      {c.producers[2].substr(10, 7), 1, 10, false, 0xb279f20f63fd97d2ull},
      {c.txs[0], 1, 10, false, 0xa9bec5f363d387cfull},
      {c.txs[2], 1, 10, false, 0x865161d5aee580bbull},
      {c.txs[7], 1, 10, true, 0x326d98e173763ee5ull},
      {"HonorConferred", 1, 10, false, 0x9e18d20b361438e8ull},
      {"HonorConferred", 2, 50, true, 0xe185bd8b3061f2ddull},
      {"honorconferred", 1, 10, true, 0xa9bec5f363d387cfull},
      {"\"kind\":\"vote\"", 1, 20, false, 0x63dad4a9e4e0b5e1ull},
      {"block 29", 1, 10, false, 0x64ba4a1dbc76cb5eull},
      {"7f", 1, 10, false, 0xbe3b3744bd9d6be3ull},
      {"e", 4, 10, false, 0x9594d1d6ef5625d3ull},
      {"Z", 1, 10, true, 0xa71ee748d1bd58cdull},
      {"zürich", 1, 10, false, 0xa71ee748d1bd58cdull},
      {"ÉVÉNEMENT", 1, 10, false, 0xa71ee748d1bd58cdull},
      {"replaced", 1, 10, false, 0x9cbbd362fa91958aull},
      {"nothing-like-this", 1, 10, false, 0xa9bec5f363d387cfull},
      // The titles' middle dot, which folding keeps as it is, beside letters of either case.
      {"29 \u00b7 ", 1, 10, false, 0xc10a42fe09a06f9full},
      {"\u00b7 3 EVENTS", 2, 20, false, 0x7fc0cd5ccb0cb72full},
      {"\u00b7 0 events", 1, 10, true, 0xa2ec9f0dd11476c6ull},
      {"\u00b7 0 Events", 1, 10, true, 0xa9bec5f363d387cfull},
      {"", 1, 10, false, 0xa9bec5f363d387cfull},
  };
  for (const LiteralCase& k : cases) {
    const uint64_t got = digest(engine_->literal_search(k.query, k.page, k.per_page, k.case_sensitive));
    EXPECT_EQ(got, k.want) << '"' << k.query << "\" page " << k.page << " per_page " << k.per_page
                           << (k.case_sensitive ? " case-sensitive" : "") << ": 0x" << std::hex << got;
  }
}

struct RankedCase {
  std::string query;
  uint64_t page, per_page;
  std::optional<std::string> category;
  uint64_t want;
};

TEST_F(KnownAnswers, Ranked) {
  const Corpus& c = *corpus_;
  const std::vector<RankedCase> cases = {
      {"HonorConferred", 1, 10, std::nullopt, 0x5688d30c3ac4de28ull},
      {"HonorConferred", 2, 10, std::nullopt, 0xf2f767ab037219b2ull},
      {"HonorConferred", 1, 1000, std::nullopt, 0x318cd4f8b5e5ceb1ull},
      {"HonorConferred", 99, 10, std::nullopt, 0x82999b937e50247full},
      {"honor conferred", 1, 10, std::nullopt, 0xa9bec5f363d387cfull},
      {"transfer vote", 1, 25, std::nullopt, 0x612786477018fb0ull},
      {"Transfer", 3, 7, std::string("block-events"), 0x6c4097bf09ef564cull},
      {"tranfer", 1, 10, std::nullopt, 0x5b702708e9e2fe57ull},
      {c.producers[4], 1, 10, std::nullopt, 0xa9bec5f363d387cfull},
      {"ORMEK block 29", 1, 10, std::nullopt, 0x68d841f8f2f52f6full},
      {"zürich événement", 1, 10, std::nullopt, 0xc1766eb28e7c3ab5ull},
      {"BLOCK 29 \u00b7 2 events", 1, 10, std::nullopt, 0x3d37617462029e4cull},
      {"1 \u00b7 3 events", 1, 10, std::nullopt, 0x3e14346e1071c039ull},
      {"block", 1, 10, std::string("block"), 0xfcfdbe83ff61eb1eull},
      {"qqqq zzzz", 1, 10, std::nullopt, 0xa9bec5f363d387cfull},
  };
  for (const RankedCase& k : cases) {
    SearchRequest r;
    r.query = k.query;
    r.page = k.page;
    r.per_page = k.per_page;
    r.category = k.category;
    const uint64_t got = digest(engine_->search(r));
    EXPECT_EQ(got, k.want) << '"' << k.query << "\" page " << k.page << " per_page " << k.per_page << ": 0x"
                           << std::hex << got;
  }
}

}  // namespace
}  // namespace vesk_search
