// A small in-memory search engine: the node's default until the chain search component
// is linked, and the engine of the fake node and the tests. Literal search follows the
// engine's rules (substring counts over content and title, first matching line, hits by
// count then url, clamped paging); case folding here is ASCII only. Ranked search is a
// plain term-frequency ranking (no query planner, semantic index, page rank or cache):
// score = min(1, sum over query words of count x (ln((N+1)/(df+1)) + 1)).
//
// Not thread-safe by itself: SharedSearch serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ormek_api/search.hpp"

namespace ormek_api::search {

struct Document {
  std::string id, url, title, content;
  std::optional<std::string> meta_description;
  std::optional<uint64_t> last_crawled;
};

class MemorySearchEngine final : public SearchEngine {
 public:
  // Adds or replaces the document with this url.
  void index_document(Document doc);
  size_t size() const { return docs_.size(); }

  SearchResponse search(const SearchRequest& request) override;
  SearchResponse literal_search(std::string_view text, uint64_t page, uint64_t per_page,
                                bool case_sensitive) override;

 private:
  std::map<std::string, Document, std::less<>> docs_;  // by url
};

// Characters (UTF-8 scalar values) of `text` cut to the first `max_chars`.
std::string first_chars(std::string_view text, size_t max_chars);

}  // namespace ormek_api::search
