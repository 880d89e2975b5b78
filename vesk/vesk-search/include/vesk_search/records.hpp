// The search engine's records: the stored `Document`, one hit (`SearchResult`) with its
// `RankingFactors`, a page of hits (`SearchResponse`), a ranked request (`SearchRequest`)
// and the saved form of an engine (`LinkSnapshot`, `SearchSnapshot`, index_file.hpp).
// Plain values: they copy field by field and carry no locks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk_search {

// A score as the engine keeps it: always finite, so the index file (which has no form for
// NaN or infinity) can hold it. NaN is 0; an infinity is the largest finite value of its sign.
inline double finite_score(double v) {
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return v;
}

// One document as stored and returned. The engine keys documents by `url`.
struct Document {
  std::string id;    // returned as `doc_id`
  std::string url;   // unique key; source of the host and the authority
  std::string title;
  std::string content;
  std::optional<std::string> meta_description;
  std::optional<std::string> language;  // compared by the language filter
  std::optional<std::string> category;  // compared by the category filter
  double page_rank = 0;                 // written by recalculate_pagerank
  double readability_score = 0;         // carried, never ranked on
  uint64_t word_count = 0;              // tokens of the content; filled when 0
  std::optional<uint64_t> last_crawled; // milliseconds since the Unix epoch
  std::string content_hash;             // hex digest of the content; filled when empty

  bool operator==(const Document&) const = default;
};

// The parts of a ranked hit's score, in this order.
struct RankingFactors {
  double tf_idf_score = 0;
  double page_rank_score = 0;
  double freshness_score = 0;
  double quality_score = 0;
  double sap_boost = 0;
  double final_score = 0;  // the base blend (the hit's `score` is the combined one)

  bool operator==(const RankingFactors&) const = default;
};

// One hit. Literal hits leave `ranking_factors` absent.
struct SearchResult {
  std::string doc_id;
  std::string url;
  std::string title;
  std::string snippet;  // at most 200 characters of content (plus "..." marks)
  double score = 0;
  std::optional<RankingFactors> ranking_factors;
  std::optional<std::string> meta_description;
  std::optional<uint64_t> last_crawled;
  std::optional<uint32_t> line;  // best matching content line, from 1
  std::optional<std::string> line_text;

  bool operator==(const SearchResult&) const = default;
};

// One page of hits.
struct SearchResponse {
  std::vector<SearchResult> results;
  uint64_t total_results = 0;
  uint64_t page = 0;
  uint64_t total_pages = 0;
  uint64_t query_time_ms = 0;
  std::optional<std::string> corrected_query;

  bool operator==(const SearchResponse&) const = default;
};

// A ranked query: the text as typed, two optional exact-match filters, the page.
struct SearchRequest {
  std::string query;
  std::optional<std::string> category;  // documents with another category are dropped
  std::optional<std::string> language;  // documents with another language are dropped
  uint64_t page = 1;
  uint64_t per_page = 10;
};

// One stored link of the page graph.
struct LinkSnapshot {
  std::string from_url;
  std::string to_url;
  double weight = 0;

  bool operator==(const LinkSnapshot&) const = default;
};

// An engine's primary data: what the index file holds.
struct SearchSnapshot {
  uint32_t version = 1;
  uint64_t generated_ms = 0;
  std::vector<Document> documents;  // ascending byte order of url
  std::vector<LinkSnapshot> links;  // by from_url, then to_url; equal pairs in adding order
  std::unordered_map<std::string, double> sap_domain_scores;
};

}  // namespace vesk_search
