#include "vesk_search/pagerank.hpp"

#include "vesk_search/records.hpp"

#include <cmath>

namespace vesk_search::pagerank {
namespace {

// Overwrites the weight of the entry for `page`, or appends one (then true).
bool set_edge(std::vector<PageRankCalculator::Edge>& edges, std::size_t page, double weight) {
  for (auto& e : edges) {
    if (e.first == page) {
      e.second = weight;
      return false;
    }
  }
  edges.emplace_back(page, weight);
  return true;
}

}  // namespace

std::size_t PageRankCalculator::add_page(std::string_view url) {
  return pages_.insert(url).first;
}

void PageRankCalculator::add_link(std::string_view from_url, std::string_view to_url, double weight) {
  weight = finite_score(weight);
  const std::size_t a = add_page(from_url);
  const std::size_t b = add_page(to_url);
  if (set_edge(outbound_[uint32_t(a)], b, weight)) ++edge_count_;
  set_edge(inbound_[uint32_t(b)], a, weight);
}

std::vector<double> PageRankCalculator::ranks_by_page(std::size_t* iterations) const {
  const std::size_t n = pages_.size();
  if (iterations != nullptr) *iterations = 0;
  if (n == 0) return {};
  const double nd = static_cast<double>(n);
  const double d = damping_factor;
  const double base = (1.0 - d) / nd;
  if (const std::optional<double> value = uniform_rank(iterations)) return std::vector<double>(n, *value);
  std::vector<double> outdegree(n);
  for (std::size_t i = 0; i < n; ++i) outdegree[i] = static_cast<double>(outbound(i).size());
  // Each page's inbound list found once, not once an iteration.
  std::vector<const std::vector<Edge>*> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = &inbound(i);

  std::vector<double> rank(n, 1.0 / nd);
  std::vector<double> next(n);
  for (std::size_t iter = 0; iter < max_iterations; ++iter) {
    for (std::size_t i = 0; i < n; ++i) {
      double acc = base;
      for (const auto& [s, w] : *in[i]) acc += rank[s] * w * d / outdegree[s];
      next[i] = acc;
    }
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double diff = std::fabs(next[i] - rank[i]);
      if (diff > change) change = diff;  // a NaN difference never becomes the maximum
    }
    rank.swap(next);
    if (iterations != nullptr) *iterations = iter + 1;
    if (change < tolerance) break;
  }
  double sum = 0.0;
  for (double r : rank) sum += r;
  if (sum > 0.0) {
    for (double& r : rank) r /= sum;
  }
  // Huge weights overflow the iteration; the ranks kept are finite all the same.
  for (double& r : rank) r = finite_score(r);
  return rank;
}

std::optional<double> PageRankCalculator::uniform_rank(std::size_t* iterations) const {
  const std::size_t n = pages_.size();
  if (iterations != nullptr) *iterations = 0;
  if (n == 0 || edge_count_ != 0) return std::nullopt;
  // No page has a link: every page holds the same rank in every iteration, so one value
  // follows the iteration and the normalisation exactly.
  const double nd = static_cast<double>(n);
  const double base = (1.0 - damping_factor) / nd;
  double value = 1.0 / nd;
  for (std::size_t iter = 0; iter < max_iterations; ++iter) {
    const double diff = std::fabs(base - value);
    const double change = diff > 0.0 ? diff : 0.0;  // a NaN difference is no maximum
    value = base;
    if (iterations != nullptr) *iterations = iter + 1;
    if (change < tolerance) break;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += value;
  if (sum > 0.0) value /= sum;
  return finite_score(value);
}

std::unordered_map<std::string, double> PageRankCalculator::calculate_pagerank() const {
  std::unordered_map<std::string, double> out;
  const std::vector<double> rank = ranks_by_page();
  out.reserve(rank.size());
  for (std::size_t i = 0; i < rank.size(); ++i) out.emplace(pages_.at(uint32_t(i)), rank[i]);
  return out;
}

}  // namespace vesk_search::pagerank
