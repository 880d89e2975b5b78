// libFuzzer target for the ranked query: documents and query cut from the input as in
// literal_fuzz.cpp. Scores and factors stay within 0..1 (the domain boost as stored),
// pages within their bounds, snippets within 200 characters and their marks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_search/engine.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool unit(double x) { return x >= 0.0 && x <= 1.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_search;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (size_t at; pieces.size() < 16 && (at = all.find('\0')) != std::string_view::npos;) {
    pieces.push_back(all.substr(0, at));
    all.remove_prefix(at + 1);
  }
  SearchEngine engine;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Document d;
    size_t cut = pieces[i].find('\1');
    d.url = i % 2 ? "https://vesk.io/" + std::to_string(i) : "u" + std::to_string(i % 5);  // some replace
    d.title = std::string(pieces[i].substr(0, cut == std::string_view::npos ? 0 : cut));
    d.content = std::string(cut == std::string_view::npos ? pieces[i] : pieces[i].substr(cut + 1));
    engine.index_document(d, i % 3 ? Replace::kRebuildNow : Replace::kRebuildAtFinish);
    if (i % 4 == 0) engine.add_link(d.url, "u0", 0.5);
  }
  engine.recalculate_pagerank();
  SearchRequest request;
  request.query = std::string(all);
  request.per_page = 3;
  for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
    SearchResponse r = engine.search(request);
    check(r.results.size() <= 3 && r.results.size() <= r.total_results && r.total_results <= engine.document_count());
    for (const SearchResult& h : r.results) {
      check(unit(h.score) && h.ranking_factors.has_value());
      const RankingFactors& f = *h.ranking_factors;
      check(unit(f.tf_idf_score) && unit(f.page_rank_score) && unit(f.freshness_score) && unit(f.quality_score) &&
            unit(f.final_score));
      check(scalar_count(h.snippet) <= 206);
    }
  }
  return 0;
}
