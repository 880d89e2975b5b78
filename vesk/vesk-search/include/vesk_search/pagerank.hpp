#pragma once
// A directed, weighted page graph named by URL and its PageRank by power iteration
// (damping 0.85, stop when no rank moves by 1e-6, at most 100 iterations, normalised).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_search/string_map.hpp"

namespace vesk_search::pagerank {

// Owned by the search engine and reached only under its lock: no lock of its own.
class PageRankCalculator {
 public:
  using Edge = std::pair<std::size_t, double>;  // (page number, weight)

  PageRankCalculator() = default;

  // The page number of `url`, adding the page when it is new.
  std::size_t add_page(std::string_view url);
  // Adds the edge from -> to, or overwrites its weight; a new source gets the lower number.
  void add_link(std::string_view from_url, std::string_view to_url, double weight);
  // URL -> rank, summing to 1 (empty for an empty graph). Read-only.
  std::unordered_map<std::string, double> calculate_pagerank() const;
  // The ranks in page-number order (what `calculate_pagerank` maps); `iterations`, when
  // given, receives the number of iterations run.
  std::vector<double> ranks_by_page(std::size_t* iterations = nullptr) const;
  // The rank every page holds when no page has a link (what ranks_by_page gives each);
  // none when a link exists or the graph is empty.
  std::optional<double> uniform_rank(std::size_t* iterations = nullptr) const;

  std::size_t page_count() const { return pages_.size(); }
  std::string_view page(std::size_t n) const { return pages_.at(uint32_t(n)); }
  const std::vector<Edge>& outbound(std::size_t page) const { return edges(outbound_, page); }
  const std::vector<Edge>& inbound(std::size_t page) const { return edges(inbound_, page); }

  double damping_factor = 0.85;
  double tolerance = 1e-6;
  std::size_t max_iterations = 100;

 private:
  StringTable pages_;  // url by page number
  // Edge lists of the pages that have edges, by page number: most pages of a chain have
  // none and cost nothing here.
  using EdgeLists = std::unordered_map<uint32_t, std::vector<Edge>>;
  static const std::vector<Edge>& edges(const EdgeLists& lists, std::size_t page) {
    static const std::vector<Edge> none;
    auto it = lists.find(uint32_t(page));
    return it == lists.end() ? none : it->second;
  }
  EdgeLists outbound_;
  EdgeLists inbound_;
  std::size_t edge_count_ = 0;  // distinct (from, to) pairs
};

}  // namespace vesk_search::pagerank
