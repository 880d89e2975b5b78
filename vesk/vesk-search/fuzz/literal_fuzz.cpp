// libFuzzer target for literal search: the input is split at 0x00 bytes into up to 16
// documents (title and content at the first 0x01 of each) and a last piece, the query.
// Hits keep their promises, and the trigram-filtered count equals a plain scan's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_search/engine.hpp"
#include "vesk_search/snippet.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint64_t occurrences(std::string_view hay, std::string_view needle) {
  uint64_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_search;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (size_t at; pieces.size() < 16 && (at = all.find('\0')) != std::string_view::npos;) {
    pieces.push_back(all.substr(0, at));
    all.remove_prefix(at + 1);
  }
  const std::string_view query = all;
  SearchEngine engine;
  std::vector<Document> docs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Document d;
    size_t cut = pieces[i].find('\1');
    d.url = "u" + std::to_string(i);
    d.title = std::string(pieces[i].substr(0, cut == std::string_view::npos ? 0 : cut));
    d.content = std::string(cut == std::string_view::npos ? pieces[i] : pieces[i].substr(cut + 1));
    docs.push_back(d);
    engine.index_document(d);
  }
  for (bool case_sensitive : {false, true}) {
    SearchResponse r = engine.literal_search(query, 1, 8, case_sensitive);
    check(r.results.size() <= 8 && r.total_results <= docs.size() && r.results.size() <= r.total_results);
    for (const SearchResult& h : r.results) {
      check(h.score >= 1 && !h.ranking_factors && h.line.has_value() == h.line_text.has_value());
      if (h.line_text) check(scalar_count(*h.line_text) <= kLineTextChars && h.snippet == *h.line_text);
    }
  }
  if (!query.empty()) {
    const std::string needle = fold_case(query);
    uint64_t want = 0;
    for (const Document& d : docs) {
      if (occurrences(fold_case(d.content), needle) + occurrences(fold_case(d.title), needle) > 0) ++want;
    }
    check(engine.literal_search(query, 1, 8, false).total_results == want);
  }
  return 0;
}
