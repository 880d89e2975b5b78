#include "vesk_search/pagerank.hpp"

namespace vesk_search::pagerank {

std::size_t PageRankCalculator::add_page(std::string_view) { return 0; }
void PageRankCalculator::add_link(std::string_view, std::string_view, double) {}
std::unordered_map<std::string, double> PageRankCalculator::calculate_pagerank() const { return {}; }
std::vector<double> PageRankCalculator::ranks_by_page() const { return {}; }

}  // namespace vesk_search::pagerank
