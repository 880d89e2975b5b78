/*
 * Turns a search query into weighted terms: the words typed, their spelling corrections and their
 * synonyms. Corrections come from a vocabulary that starts with built-in words and grows as
 * document tokens are observed, each sighting raising a count that later ranks the candidates.
 * plan() drives the query side, calling correct_word() for each token and then reading the synonym
 * table filled by the constructor. Stored words and synonyms are in folded form, so lookups that
 * do not fold need folded input.
 */
#include "vesk_search/query_intel.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <unicode/utf8.h>

#include "deletion_index.hpp"
#include "vesk_search/tokenizer.hpp"

namespace vesk_search::query_intel {
namespace {

struct SeedWord {
  std::string_view word;
  std::uint32_t count;
};

constexpr std::array<SeedWord, 32> kSeedVocabulary{{
    {"java", 900},      {"vesk", 900},      {"search", 900},    {"mcp", 850},
    {"query", 700},     {"index", 700},     {"pagerank", 650},  {"ranking", 650},
    {"crawler", 600},   {"crawl", 600},     {"distributed", 600}, {"p2p", 600},
    {"gossipsub", 550}, {"libp2p", 550},    {"semantic", 500},  {"vector", 500},
    {"embedding", 500}, {"spell", 350},     {"synonym", 350},   {"bm25", 500},
    {"tantivy", 450},   {"postgres", 350},  {"redis", 350},     {"simd", 500},
    {"quality", 500},   {"freshness", 450}, {"snippet", 450},   {"agent", 450},
    {"swarm", 450},     {"wallet", 300},    {"ormek", 350},     {"corvane", 350},
}};

const std::vector<std::vector<std::string_view>>& synonym_groups() {
  static const std::vector<std::vector<std::string_view>> groups{
      {"p2p", "peer", "peers", "libp2p", "gossipsub"},
      {"search", "query", "find", "lookup", "retrieve"},
      {"index", "catalog", "corpus", "documents"},
      {"crawl", "crawler", "spider", "fetch"},
      {"semantic", "vector", "embedding", "similarity"},
      {"ranking", "rank", "score", "relevance"},
      {"mcp", "tool", "combo", "agent"},
      {"fresh", "freshness", "recent", "recency"},
  };
  return groups;
}

struct Misspelling {
  std::string_view wrong;
  std::string_view right;
};

// Consulted only for words absent from the vocabulary, and before any distance search; the
// right-hand word is returned without checking that the vocabulary holds it.
constexpr std::array<Misspelling, 12> kMisspellings{{
    {"qury", "query"},          {"querry", "query"},       {"seach", "search"},
    {"searc", "search"},        {"serach", "search"},      {"crawlr", "crawler"},
    {"cralwer", "crawler"},     {"libpp", "libp2p"},       {"lip2p", "libp2p"},
    {"gossipsup", "gossipsub"}, {"distribued", "distributed"}, {"distirbuted", "distributed"},
}};

constexpr std::size_t kObserveContentChars = QueryIntelligence::kObservedContentChars;
constexpr std::size_t kLearnMinBytes = 2;
constexpr std::size_t kLearnMaxBytes = 32;
constexpr double kExactWeight = 1.0;
// Below the exact weight and above the synonym one, so a guessed spelling counts for less than
// what was typed but more than a related word.
constexpr double kCorrectedWeight = 0.88;
constexpr double kSynonymWeight = 0.62;
constexpr std::size_t kSynonymsPerWord = 4;

// Coarse steps that outrank edit distance in correct_word(): a word counted 300 times at distance
// 2 beats one counted 299 times at distance 1.
int count_tier(std::uint32_t count) {
  if (count >= 300) return 2;
  if (count >= 25) return 1;
  return 0;
}

}  // namespace

// Words with their counts, and a deletion index over them for correction. Every word of
// up to kIndexedBytes bytes is listed under each variant of its tail (the bytes after its
// first character) with at most two bytes deleted; two words with the same first
// character are within edit distance 2 exactly when their tails are, and then some
// variant of one tail equals a variant of the other. Longer words are scanned.
struct QueryIntelligence::Vocabulary {
  // Maps a word to its id, which is its position in both words and counts. Words are appended and
  // not removed, so ids kept in the deletion index stay valid.
  StringMap<std::uint32_t> id_of;
  std::vector<std::string> words;
  std::vector<std::uint32_t> counts;
  detail::DeletionIndex deletions;
  std::vector<std::uint32_t> long_words;

  // The key must be folded and not yet in id_of: a second insert would append a duplicate word
  // under a new id. The cap is the caller's to check.
  void insert_word(std::string key, std::uint32_t count) {
    const auto id = static_cast<std::uint32_t>(words.size());
    words.push_back(std::move(key));
    counts.push_back(count);
    id_of.emplace(words.back(), id);
    // key was moved from above, so the word is read back from the vector.
    const std::string& w = words.back();
    if (w.size() > detail::kIndexedBytes) {
      long_words.push_back(id);
      return;
    }
    detail::for_each_variant_key(w, [&](std::uint64_t k) { deletions.insert(k, id); });
  }
};

// The first push of a word wins and later ones are dropped, whatever their weight. Callers
// therefore push the kinds in descending order of weight.
void push_term(std::vector<QueryTerm>& terms, std::set<std::string>& seen, std::string_view term,
               double weight, TermKind kind) {
  std::string lower = fold_case(term);
  if (seen.contains(lower)) return;
  seen.insert(lower);
  terms.push_back(QueryTerm{std::move(lower), weight, kind});
}

QueryIntelligence::QueryIntelligence() : vocab_(std::make_unique<Vocabulary>()) {
  for (const auto& seed : kSeedVocabulary) add_word(seed.word, seed.count);
  for (const auto& group : synonym_groups()) {
    std::vector<std::string> members;
    for (std::string_view m : group) {
      std::string lower = fold_case(m);
      if (lower.size() >= 2) members.push_back(std::move(lower));
    }
    for (const std::string& m : members) {
      // Entries are added to rather than replaced, so a word placed in two groups would gather the
      // synonyms of both; the sort and unique below then remove repeats. The sorted order also
      // decides which synonyms plan() takes first.
      auto& entry = synonyms_[m];
      for (const std::string& other : members) {
        if (other != m) entry.push_back(other);
      }
      std::sort(entry.begin(), entry.end());
      entry.erase(std::unique(entry.begin(), entry.end()), entry.end());
    }
  }
}

// Defaulted here, after Vocabulary is defined, because destroying it needs the complete type.
QueryIntelligence::~QueryIntelligence() = default;
QueryIntelligence::QueryIntelligence(QueryIntelligence&&) noexcept = default;
QueryIntelligence& QueryIntelligence::operator=(QueryIntelligence&&) noexcept = default;

// Words under two bytes are ignored, and a count of 0 is taken as 1. A known word is counted even
// when the vocabulary is full.
void QueryIntelligence::add_word(std::string_view word, std::uint32_t count) {
  if (word.size() < 2) return;
  std::string key = fold_case(word);
  const std::uint32_t add = count == 0 ? 1 : count;
  if (auto it = vocab_->id_of.find(key); it != vocab_->id_of.end()) {
    vocab_->counts[it->second] += add;  // wraps like any unsigned 32-bit count
    return;
  }
  // At the cap, a new word gets in only with a single count of at least kCapBypassCount; this
  // tests the count passed in, not a total over calls.
  if (vocab_->words.size() >= kVocabularyCap && count < kCapBypassCount) return;
  vocab_->insert_word(std::move(key), add);
}

void QueryIntelligence::observe_document(std::string_view title, std::string_view content) {
  observe_tokens(learnable_tokens(title, content));
}

std::vector<std::string> QueryIntelligence::learnable_tokens(std::string_view title, std::string_view content) {
  std::string text;
  const std::string_view head = scalar_prefix(content, kObserveContentChars);
  text.reserve(title.size() + 1 + head.size());
  // The space keeps the title's last word from running into the content's first.
  text.append(title).push_back(' ');
  text.append(head);
  std::vector<std::string> tokens = tokenize(text);
  keep_learnable(tokens);
  return tokens;
}

// Lengths are in bytes, so a word of two-byte letters reaches the limit of 32 at 16 letters.
bool QueryIntelligence::learnable(std::string_view token) {
  // Tokens already hold a letter; the length and hex tests are the vocabulary's own.
  return token.size() >= kLearnMinBytes && token.size() <= kLearnMaxBytes && !is_hex_like(token);
}

void QueryIntelligence::keep_learnable(std::vector<std::string>& tokens) {
  std::erase_if(tokens, [](const std::string& token) { return !learnable(token); });
}

// Has the effect of observing the token `count` times. The ASCII path stores the token as given,
// without the folding and length test of add_word(), so it must come already lower-cased and
// learnable.
void QueryIntelligence::observe_token(std::string_view token, std::uint32_t count) {
  const bool ascii = std::all_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // One at a time: a count of 100 or more would pass the cap where single ones do not.
    for (std::uint32_t k = 0; k < count; ++k) add_word(token, 1);
    return;
  }
  // The first occurrence inserts (while there is room), the others count: the count at
  // once, wrapping as their one-by-one increments would.
  if (auto it = vocab_->id_of.find(token); it != vocab_->id_of.end()) {
    vocab_->counts[it->second] += count;
  } else if (vocab_->words.size() < kVocabularyCap) {
    vocab_->insert_word(std::string(token), count);
  }
}

void QueryIntelligence::observe_tokens(const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    // An ASCII token is already its own lower case: learn it without folding it again.
    const bool ascii = std::all_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Other tokens go through add_word(), which folds them before the lookup.
    if (!ascii) {
      add_word(token, 1);
      continue;
    }
    if (auto it = vocab_->id_of.find(token); it != vocab_->id_of.end()) {
      vocab_->counts[it->second] += 1;
    } else if (vocab_->words.size() < kVocabularyCap) {
      vocab_->insert_word(token, 1);
    }
  }
}

// Returns the folded word itself when it is known, a correction when one is near enough, and
// nullopt otherwise. Because known words return first, a misspelling that documents have taught
// the vocabulary is no longer corrected.
std::optional<std::string> QueryIntelligence::correct_word(std::string_view word) const {
  const std::string lower = fold_case(word);
  if (vocab_->id_of.contains(lower)) return lower;
  for (const auto& m : kMisspellings) {
    if (lower == m.wrong) return std::string(m.right);
  }
  if (lower.empty()) return std::nullopt;

  // Best candidate: count tier descending, distance ascending, count descending, then
  // the word's bytes ascending (a fixed order among equals).
  const Vocabulary& v = *vocab_;
  std::optional<std::uint32_t> best;
  std::tuple<int, std::size_t, std::int64_t> best_key{};
  auto consider = [&](std::uint32_t id) {
    const std::string& cand = v.words[id];
    const std::optional<std::size_t> d =
        detail::bounded_distance(lower, cand, kMaxEditDistance);
    if (!d) return;
    const std::uint32_t c = v.counts[id];
    // Smaller is better, so tier and count are negated, the count in 64 bits so that any 32-bit
    // value fits. For "serch", "search" with count 900 gives (-2, 1, -900) and beats a word at the
    // same distance with count 20, which gives (0, 1, -20).
    const std::tuple<int, std::size_t, std::int64_t> key{-count_tier(c), *d, -static_cast<std::int64_t>(c)};
    if (!best || key < best_key || (key == best_key && cand < v.words[*best])) {
      best = id;
      best_key = key;
    }
  };
  // The index holds no word above kIndexedBytes, so a longer input is looked up there only while
  // it exceeds that by no more than the allowed edits.
  if (lower.size() <= detail::kIndexedBytes + kMaxEditDistance) {
    std::vector<std::uint32_t> seen;
    detail::for_each_variant_key(lower, [&](std::uint64_t k) {
      v.deletions.for_each(k, [&](std::uint32_t id) { seen.push_back(id); });
    });
    // One word is often reached through several shared variants; this leaves one distance check
    // for each. That check is still needed, since a shared variant does not prove closeness: the
    // tails "xyab" and "abzw" share "ab" but are more than two edits apart.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (std::uint32_t id : seen) consider(id);
  }
  for (std::uint32_t id : v.long_words) consider(id);
  if (!best) return std::nullopt;
  return v.words[*best];
}

// With only the built-in words, tokens "qury" and "index" give the corrected query "query index".
// The terms are then qury and index at 1.0, query at 0.88, and at 0.62 catalog, corpus, documents,
// find, lookup, retrieve and search.
QueryPlan QueryIntelligence::plan(std::string_view query) const {
  QueryPlan out;
  out.raw_query = std::string(query);
  const std::vector<std::string> tokens = tokenize(query);
  std::vector<std::string> corrected;
  corrected.reserve(tokens.size());
  bool changed = false;
  for (const std::string& t : tokens) {
    // A token without a correction stands for itself, so the joined query keeps every word in its
    // place.
    corrected.push_back(correct_word(t).value_or(t));
    changed = changed || corrected.back() != t;
  }
  if (changed) {
    std::string joined;
    for (std::size_t i = 0; i < corrected.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += corrected[i];
    }
    out.corrected_query = std::move(joined);
  }
  std::set<std::string> seen;
  for (const std::string& t : tokens) push_term(out.terms, seen, t, kExactWeight, TermKind::Exact);
  for (const std::string& c : corrected) {
    // Corrections equal to a typed token are already present as exact terms.
    if (std::find(tokens.begin(), tokens.end(), c) == tokens.end()) {
      push_term(out.terms, seen, c, kCorrectedWeight, TermKind::Corrected);
    }
  }
  auto add_synonyms = [&](const std::string& w) {
    auto it = synonyms_.find(w);
    if (it == synonyms_.end()) return;
    const std::size_t n = std::min(it->second.size(), kSynonymsPerWord);
    for (std::size_t i = 0; i < n; ++i) push_term(out.terms, seen, it->second[i], kSynonymWeight, TermKind::Synonym);
  };
  // Synonyms come last so that they cannot claim a word that was typed or corrected. Those of the
  // typed words precede those of the corrections.
  for (const std::string& t : tokens) add_synonyms(t);
  for (const std::string& c : corrected) add_synonyms(c);
  return out;
}

std::size_t QueryIntelligence::vocabulary_size() const { return vocab_->words.size(); }

// Looks up the bytes as given, unlike add_word(), which folds first; 0 means the word is unknown.
std::uint32_t QueryIntelligence::count_of(std::string_view word) const {
  auto it = vocab_->id_of.find(word);
  return it == vocab_->id_of.end() ? 0 : vocab_->counts[it->second];
}

const std::vector<std::string>& QueryIntelligence::synonyms_of(std::string_view word) const {
  // Static, so the reference returned for an unknown word stays valid after the call.
  static const std::vector<std::string> none;
  auto it = synonyms_.find(word);
  return it == synonyms_.end() ? none : it->second;
}

}  // namespace vesk_search::query_intel
