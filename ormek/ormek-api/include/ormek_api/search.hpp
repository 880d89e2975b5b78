// GET /v1/search: literal search (addresses, hashes, exact text) or ranked free-text
// search ("mode=fuzzy") over the node's search engine. The endpoint keeps no state: it
// decodes the query, picks the flavour and writes the engine's answer in the envelope.
//
// The engine sits behind `SearchEngine`; AppState holds one engine behind one
// reader-writer lock (`SharedSearch`): the node's indexer takes it alone to add documents,
// queries share it when the engine allows concurrent queries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_api/shapes/chain.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {
struct AppState;
}

namespace ormek_api::search {

using SearchResponse = shapes::SearchResponse;
using SearchResult = shapes::SearchHit;
using RankingFactors = shapes::RankingFactors;

// A ranked query: the text as typed, two optional exact-match filters, the page.
struct SearchRequest {
  std::string query;
  std::optional<std::string> category, language;
  uint64_t page = 1, per_page = 10;
};

// Page size limit of both flavours: per_page is clamped to 1..MAX_PER_PAGE, page to >= 1.
inline constexpr uint64_t MAX_PER_PAGE = 1000;

// What the API needs of a search engine. Calls are made under the SharedSearch lock, so
// an engine need not lock itself against writers. Neither call fails: no hits give an
// empty page.
class SearchEngine {
 public:
  virtual ~SearchEngine() = default;
  // True when `search` and `literal_search` may run on several threads at once (they then
  // share the lock); false makes every call exclusive.
  virtual bool concurrent_queries() const noexcept { return false; }
  // Ranked free-text search; `corrected_query` set when the planner corrected the text.
  virtual SearchResponse search(const SearchRequest& request) = 0;
  // Literal substring search over the indexed content, line by line; with
  // `case_sensitive` off, text and content are compared folded. `corrected_query` absent.
  virtual SearchResponse literal_search(std::string_view text, uint64_t page, uint64_t per_page,
                                        bool case_sensitive) = 0;
};

// AppState's `search`: one engine, one reader-writer lock held for each call.
class SharedSearch {
 public:
  explicit SharedSearch(std::unique_ptr<SearchEngine> engine)
      : engine_(std::move(engine)), concurrent_(engine_->concurrent_queries()) {}
  SharedSearch(const SharedSearch&) = delete;
  SharedSearch& operator=(const SharedSearch&) = delete;

  // Runs fn(engine) alone (writers: the indexer) and returns what it returns.
  template <class F>
  auto with(F&& fn) {
    std::unique_lock lock(mu_);
    return std::forward<F>(fn)(*engine_);
  }

  // Runs a query fn(engine): beside other queries when the engine allows it, else alone.
  // fn may call only search and literal_search.
  template <class F>
  auto query(F&& fn) {
    if (concurrent_) {
      std::shared_lock lock(mu_);
      return std::forward<F>(fn)(*engine_);
    }
    std::unique_lock lock(mu_);
    return std::forward<F>(fn)(*engine_);
  }

 private:
  std::shared_mutex mu_;
  std::unique_ptr<SearchEngine> engine_;
  const bool concurrent_;
};

// The query string of GET /v1/search. Other keys are ignored.
struct SearchQueryParams {
  std::string q;                     // required
  std::optional<uint64_t> page;      // decimal, an optional leading "+"
  std::optional<uint64_t> per_page;  // as page
  std::optional<std::string> mode;   // exactly "fuzzy" selects ranked search
};

// Decodes the form-encoded query, pair by pair in order. Errors (the decoder's reason,
// for "Failed to deserialize query string: "): "duplicate field `{}`", "missing field
// `q`", and for page / per_page "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type".
vesk_core::Result<SearchQueryParams, std::string> parse_search_query(std::string_view query);

inline constexpr std::string_view kEmptyQuery = "q must not be empty";
inline constexpr std::string_view kIndexUnavailable = "search index unavailable";
// A query text longer than this (in bytes, as decoded) is refused before the engine sees it.
inline constexpr size_t kMaxQueryBytes = 256;
inline constexpr std::string_view kQueryTooLong = "q is too long (max 256 bytes)";

// GET /v1/search (and /api/v1/search). 400 plain text when the query does not decode;
// otherwise 200 with the envelope: the engine's SearchResponse, or a refusal.
vesk_http::Response search_handler(const AppState& state, const vesk_http::Request& req);

}  // namespace ormek_api::search
