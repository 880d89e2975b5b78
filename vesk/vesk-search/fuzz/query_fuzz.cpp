// libFuzzer target for the query intelligence: the input's first half is observed as a
// document, the second half is planned and its words corrected. Plans keep their
// promises (distinct lower-case terms, the fixed weights, a corrected query only with a
// changed word) and the vocabulary never exceeds what the input could teach.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "vesk_search/query_intel.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_search;
  using namespace vesk_search::query_intel;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string_view doc = all.substr(0, size / 2);
  const std::string_view query = all.substr(size / 2);

  QueryIntelligence qi;
  const std::size_t seeded = qi.vocabulary_size();
  qi.observe_document(doc.substr(0, doc.size() / 2), doc.substr(doc.size() / 2));
  check(qi.vocabulary_size() <= seeded + doc.size() / 2 + 1);

  const QueryPlan plan = qi.plan(query);
  check(plan.raw_query == query);
  std::set<std::string> seen;
  for (const QueryTerm& t : plan.terms) {
    check(seen.insert(t.term).second);
    check(t.weight == (t.kind == TermKind::Exact ? 1.0 : t.kind == TermKind::Corrected ? 0.88 : 0.62));
  }
  const auto tokens = tokenize(query);
  bool changed = false;
  for (const std::string& tok : tokens) {
    const auto c = qi.correct_word(tok);
    changed = changed || (c && *c != tok);
  }
  check(plan.corrected_query.has_value() == changed);
  return 0;
}
