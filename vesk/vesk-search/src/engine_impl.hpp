// The engine's state. Primary data: the document slots and the link lists; everything
// else is derived from them and rebuilt by finish_pass when a replacement or removal
// left it behind.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk_search/engine.hpp"
#include "vesk_search/pagerank.hpp"
#include "vesk_search/query_intel.hpp"
#include "vesk_search/semantic.hpp"
#include "vesk_search/string_map.hpp"

namespace vesk_search {

// One term's occurrences in one document (title and content).
struct Posting {
  uint32_t slot;
  uint32_t count;
};

// A stored document and what the queries keep of it. Slots are never reused: a removed
// document leaves an empty slot, so every posting list stays sorted by slot.
struct DocSlot {
  std::shared_ptr<const Document> doc;  // null once removed; never changed in place
  double page_rank = 0;                 // the document's current rank (doc's is stale)
  std::string folded_title;             // fold_case of the title and the content
  std::string folded_content;
  double quality = 0;    // quality_score: a function of the document alone
  double authority = 0;  // domain_authority of the url
};

// Ranked replies by cache key, least recently used first out once the entries hold more
// than kCacheBytes; an entry answers for kCacheLifetimeMs. Its own mutex: queries that
// share the engine's lock read and fill it concurrently.
class ResponseCache {
 public:
  // The stored reply when it is younger than the lifetime (any age when `now` is none).
  std::optional<SearchResponse> get(const std::string& key, std::optional<uint64_t> now);
  void put(const std::string& key, const SearchResponse& response, uint64_t stored_ms);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    SearchResponse response;
    uint64_t stored_ms;
    size_t bytes;
  };
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  StringMap<std::list<Entry>::iterator> by_key_;
  size_t bytes_ = 0;
};

struct SearchEngine::Impl {
  std::vector<DocSlot> slots;
  StringMap<uint32_t> slot_of;  // url -> slot of a live document
  size_t live = 0;

  StringMap<std::vector<Posting>> index;                          // term -> postings by slot
  std::unordered_map<uint32_t, std::vector<uint32_t>> trigrams;   // folded 3 bytes -> slots
  StringMap<std::vector<std::pair<std::string, double>>> links;   // from -> (to, weight)

  pagerank::PageRankCalculator pagerank;
  std::vector<int64_t> slot_of_page;  // page number -> slot, -1 for a page of links only
  query_intel::QueryIntelligence query_intel;
  semantic::SemanticIndex semantic{kDimension};
  size_t indexed_docs = 0;
  std::unordered_map<std::string, double> sap_domain_scores;

  // Left for finish_pass by replacements and removals.
  bool vocabulary_stale = false;
  bool graph_stale = false;
  bool semantic_stale = false;

  mutable ResponseCache cache;

  const DocSlot* find(std::string_view url) const {
    auto it = slot_of.find(url);
    return it == slot_of.end() ? nullptr : &slots[it->second];
  }
  void add_runtime(uint32_t slot, const std::vector<std::string>& content_tokens);
  void remove_runtime(uint32_t slot);
  void add_page_of(uint32_t slot);
  void finish_pass();
};

// Every distinct 3-byte window of the texts, as (b0 << 16 | b1 << 8 | b2), ascending.
std::vector<uint32_t> trigrams_of(std::string_view a, std::string_view b);

}  // namespace vesk_search
