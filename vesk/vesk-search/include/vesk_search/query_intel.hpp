#pragma once
// The engine's model of its own corpus: a vocabulary of known words with counts, fixed
// synonym groups and a fixed misspelling table; it corrects query words and turns a raw
// query into weighted terms.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk_search/string_map.hpp"

namespace vesk_search::query_intel {

enum class TermKind : std::uint8_t { Exact = 0, Corrected = 1, Synonym = 2 };

struct QueryTerm {
  std::string term;  // lower case
  double weight = 0.0;
  TermKind kind = TermKind::Exact;
  bool operator==(const QueryTerm&) const = default;
};

struct QueryPlan {
  std::string raw_query;                       // as passed in
  std::vector<QueryTerm> terms;                // no two with the same text
  std::optional<std::string> corrected_query;  // present only when a word changed
};

// Appends (lower-cased term, weight, kind) unless `seen` already holds the text.
void push_term(std::vector<QueryTerm>& terms, std::set<std::string>& seen, std::string_view term,
               double weight, TermKind kind);

// Owned by the search engine and reached only under its lock: no lock of its own.
// `plan`, `correct_word` and the accessors only read; the rest writes.
class QueryIntelligence {
 public:
  static constexpr std::size_t kVocabularyCap = 50'000;
  static constexpr std::uint32_t kCapBypassCount = 100;
  static constexpr std::size_t kMaxEditDistance = 2;

  // Seeded with the built-in vocabulary and synonym groups.
  QueryIntelligence();
  ~QueryIntelligence();
  QueryIntelligence(QueryIntelligence&&) noexcept;
  QueryIntelligence& operator=(QueryIntelligence&&) noexcept;
  QueryIntelligence(const QueryIntelligence&) = delete;
  QueryIntelligence& operator=(const QueryIntelligence&) = delete;

  // Learns or strengthens one word (count 0 counts as 1). Words under 2 bytes are ignored;
  // a new word is refused with count < 100 once the vocabulary holds 50,000 words.
  void add_word(std::string_view word, std::uint32_t count);
  // Learns the words of `title` + " " + the first 40,000 characters of `content`.
  void observe_document(std::string_view title, std::string_view content);
  // The tokens observe_document would learn from, in order: needs no vocabulary, so it
  // may run on any thread; observe_tokens then learns them as observe_document would.
  static std::vector<std::string> learnable_tokens(std::string_view title, std::string_view content);
  void observe_tokens(const std::vector<std::string>& tokens);
  // Learns a token seen `count` times (learnable, as keep_learnable leaves them): what
  // observe_tokens makes of those occurrences. A text's distinct tokens taken in their
  // first-seen order, each with its count, teach what the whole sequence teaches.
  void observe_token(std::string_view token, std::uint32_t count);
  // Drops the tokens the vocabulary never learns (learnable_tokens' filter).
  static void keep_learnable(std::vector<std::string>& tokens);
  static bool learnable(std::string_view token);
  // The number of characters of the content that observe_document reads.
  static constexpr std::size_t kObservedContentChars = 40'000;
  // The known word itself, a misspelling's fix, the best vocabulary word within edit
  // distance 2 with the same first character, or nothing.
  std::optional<std::string> correct_word(std::string_view word) const;
  QueryPlan plan(std::string_view query) const;

  std::size_t max_edit_distance() const { return kMaxEditDistance; }
  std::size_t vocabulary_size() const;
  // The count of a lower-case word, 0 when unknown.
  std::uint32_t count_of(std::string_view word) const;
  // The synonyms of a lower-case word (sorted, without the word), empty when none.
  const std::vector<std::string>& synonyms_of(std::string_view word) const;

 private:
  struct Vocabulary;
  std::unique_ptr<Vocabulary> vocab_;
  StringMap<std::vector<std::string>> synonyms_;
};

}  // namespace vesk_search::query_intel
