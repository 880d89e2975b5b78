#include "vesk_search/query_intel.hpp"

namespace vesk_search::query_intel {

struct QueryIntelligence::Vocabulary {};

void push_term(std::vector<QueryTerm>&, std::set<std::string>&, std::string_view, double, TermKind) {}
QueryIntelligence::QueryIntelligence() : vocab_(std::make_unique<Vocabulary>()) {}
QueryIntelligence::~QueryIntelligence() = default;
QueryIntelligence::QueryIntelligence(QueryIntelligence&&) noexcept = default;
QueryIntelligence& QueryIntelligence::operator=(QueryIntelligence&&) noexcept = default;
void QueryIntelligence::add_word(std::string_view, std::uint32_t) {}
void QueryIntelligence::observe_document(std::string_view, std::string_view) {}
std::optional<std::string> QueryIntelligence::correct_word(std::string_view) const { return std::nullopt; }
QueryPlan QueryIntelligence::plan(std::string_view query) const { return QueryPlan{std::string(query), {}, {}}; }
std::size_t QueryIntelligence::vocabulary_size() const { return 0; }
std::uint32_t QueryIntelligence::count_of(std::string_view) const { return 0; }
const std::vector<std::string>& QueryIntelligence::synonyms_of(std::string_view) const {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace vesk_search::query_intel
