/*
 * Checks how QueryIntelligence learns words, corrects misspellings and expands a query into
 * weighted terms. Each test builds its own object, so words learnt in one do not reach another,
 * and a const object stands for the seeded vocabulary alone. Learning feeds correction through the
 * word counts, and plan draws on both correction and the synonym groups. The last test compares
 * the indexed correction with a simple scan of a mirrored vocabulary, so a change to the
 * correction rule has to be made in scan_correction as well.
 */
#include "vesk_search/query_intel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace {

using namespace vesk_search::query_intel;
using Opt = std::optional<std::string>;

TEST(CorrectWord, EdgeTable) {
  const QueryIntelligence qi;
  // Case is folded before the look-up, and swapped letters, as in "serach", cost two edits, the
  // most allowed. "crawlex" is one edit from "crawler" and two from "crawl", so the nearer word
  // wins. "peers" has no correction although it belongs to a synonym group: those words are not in
  // the vocabulary by that alone.
  const std::vector<std::pair<std::string, Opt>> cases{
      {"Qury", "query"},          {"serach", "search"},     {"distirbuted", "distributed"},
      {"crawlerz", "crawler"},    {"semantic", "semantic"}, {"zzz", std::nullopt},
      {"SEARCH", "search"},       {"peers", std::nullopt},  {"", std::nullopt},
      {"crawlex", "crawler"},     {"vesl", "vesk"},         {"ormk", "ormek"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(qi.correct_word(word), want) << word;
}

// One sighting is enough to make a word known, and a known word is returned unchanged even when a
// far more frequent one, here "query", is a single edit away.
TEST(CorrectWord, LearntMisspellingStaysAsItIs) {
  QueryIntelligence qi;
  qi.observe_document("qury", "");
  EXPECT_EQ(qi.correct_word("qury"), "qury");
}

TEST(CorrectWord, CountTierBeatsDistance) {
  QueryIntelligence qi;
  for (int i = 0; i < 10; ++i) qi.add_word("redos", 1);
  EXPECT_EQ(qi.correct_word("redo"), "redis");  // tier 2 at distance 2 over tier 0 at 1
  QueryIntelligence tiers;
  // The two counts sit on either side of the boundary at 300, so the tier decides although the
  // distance speaks for "zapper".
  tiers.add_word("zapper", 299);
  tiers.add_word("zapxyz", 300);
  EXPECT_EQ(tiers.correct_word("zapxer"), "zapxyz");  // 300 at distance 2 beats 299 at 1
  tiers.add_word("zapxyz", 0);                         // still tier 2; now test counts
  // Both new words are one edit from "zapxe", but counts of 25 and 40 put them in the middle tier,
  // so "zapxyz" still wins from two edits away.
  tiers.add_word("zapxez", 25);
  tiers.add_word("zapxey", 40);
  EXPECT_EQ(tiers.correct_word("zapxe"), "zapxyz");
}

TEST(CorrectWord, MultiByteFirstCharacterAndLongWords) {
  QueryIntelligence qi;
  qi.add_word("éther", 50);
  EXPECT_EQ(qi.correct_word("ÉTHR"), "éther");
  // In bytes "ether" is just two edits from "éther", as é takes two bytes, so it is the
  // first-character rule that refuses this and not the distance.
  EXPECT_EQ(qi.correct_word("ether"), std::nullopt);  // the first character differs
  const std::string long_word(80, 'w');
  qi.add_word(long_word, 5);
  // The limit of two edits does not grow with the word: 78 of the 80 letters are close enough, 77
  // are not.
  EXPECT_EQ(qi.correct_word(long_word.substr(0, 78)), long_word);
  EXPECT_EQ(qi.correct_word(long_word.substr(0, 77)), std::nullopt);
}

TEST(AddWord, RulesAndTheCap) {
  QueryIntelligence qi;
  const std::size_t seeded = qi.vocabulary_size();
  EXPECT_EQ(seeded, 32u);
  // A one-byte word is ignored whatever its count.
  qi.add_word("a", 5);
  EXPECT_EQ(qi.vocabulary_size(), seeded);
  // A count of 0 still records one sighting, and the word is stored in lower case.
  qi.add_word("Tool", 0);
  EXPECT_EQ(qi.count_of("tool"), 1u);
  // Fills the vocabulary exactly to the cap with words seen once, so that the calls below meet a
  // full one.
  for (std::size_t i = 0; qi.vocabulary_size() < QueryIntelligence::kVocabularyCap; ++i) {
    std::string w = "w";
    w += std::to_string(i);
    qi.add_word(w, 1);
  }
  // A full vocabulary takes a new word only from a count of 100 in one call, so 99 leaves no
  // trace. Known words go on counting, as "tool" shows, and the accepted word takes the size one
  // past the cap.
  qi.add_word("newword", 99);
  EXPECT_EQ(qi.count_of("newword"), 0u);
  qi.add_word("newword", 100);
  EXPECT_EQ(qi.count_of("newword"), 100u);
  qi.add_word("tool", 1);
  EXPECT_EQ(qi.count_of("tool"), 2u);
  EXPECT_EQ(qi.vocabulary_size(), QueryIntelligence::kVocabularyCap + 1);
  EXPECT_EQ(qi.correct_word("w4999x"), "w4999");  // the index still serves a full vocabulary
}

TEST(ObserveDocument, LearnsOnlyWordLikeTokens) {
  QueryIntelligence qi;
  const std::size_t before = qi.vocabulary_size();
  const std::string hash64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // A 64-character hex string, a run of 33 letters, a bare number and underscores must all leave
  // the vocabulary as it was. The next call shows that digits as such are no bar: "0x1f" is
  // learnt.
  qi.observe_document("", hash64 + " " + std::string(33, 'k') + " 1234 ___");
  EXPECT_EQ(qi.vocabulary_size(), before);
  qi.observe_document("0x1f", "");
  EXPECT_EQ(qi.count_of("0x1f"), 1u);
  // Title and content count alike and case is folded, so one sighting in the title and two in the
  // content make 3.
  qi.observe_document("peer", "peer PEER");
  EXPECT_EQ(qi.count_of("peer"), 3u);
}

TEST(ObserveDocument, ReadsTheFirst40000Characters) {
  QueryIntelligence qi;
  std::string content;
  for (int i = 0; i < 20'000; ++i) content += "é ";  // 40,000 characters, 60,000 bytes
  qi.observe_document("", content + "inside");
  EXPECT_EQ(qi.count_of("inside"), 0u);
  // Dropping the last three bytes removes one "é " and leaves 39,998 characters, so just "in" fits
  // under the limit. A limit counted in bytes would have stopped long before it.
  qi.observe_document("", content.substr(0, content.size() - 3) + "inside");
  EXPECT_EQ(qi.count_of("inside"), 0u);
  EXPECT_EQ(qi.count_of("in"), 1u);  // characters 39,999 and 40,000 only
}

// A text's learnable tokens taught once each with their count, in first-seen order, leave
// the vocabulary as the tokens one by one do: repeats, non-ASCII words (learnt through
// add_word, one occurrence at a time, so 150 of one new word do not pass the cap), and
// new words arriving just below, at and past the cap.
TEST(ObserveToken, DistinctWithCountsTeachWhatTheSequenceTeaches) {
  const std::vector<std::string> texts = {
      std::string("new1 ") + "ünïcode " + [] {
        std::string r;
        for (int i = 0; i < 150; ++i) r += "ñandu ";
        return r;
      }() + "new2 new3 new2 peer",
      "peer peer block Peer ωmega ωmega block tx",
      "zeta alpha zeta alpha zeta beta 0x1f 9f86d081884c7d659a2feaa0c55ad015 ab",
  };
  // With the whole cap as room the filling loop does not run and there is space for all the words.
  // With room for 2, "new1" and "ünïcode" take the last places and the words after them meet a
  // full vocabulary.
  for (std::size_t room : {QueryIntelligence::kVocabularyCap, std::size_t(2)}) {
    QueryIntelligence one_by_one, counted;
    // Both filled to `room` words below the cap.
    for (QueryIntelligence* qi : {&one_by_one, &counted}) {
      for (std::size_t i = 0; qi->vocabulary_size() + room < QueryIntelligence::kVocabularyCap; ++i) {
        qi->add_word("w" + std::to_string(i), 1);
      }
    }
    // The objects carry over from text to text, so a difference in one would also show in the
    // later ones.
    for (const std::string& text : texts) {
      one_by_one.observe_tokens(QueryIntelligence::learnable_tokens("", text));
      std::vector<std::string> tokens = QueryIntelligence::learnable_tokens("", text);
      std::vector<std::pair<std::string, std::uint32_t>> distinct;
      for (const std::string& t : tokens) {
        // A linear search keeps the words in first-seen order, which a sorted map would lose; near
        // the cap that order decides which words still get a place.
        auto it = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == t; });
        if (it == distinct.end()) {
          distinct.emplace_back(t, 1);
        } else {
          ++it->second;
        }
      }
      for (const auto& [t, n] : distinct) counted.observe_token(t, n);
      for (const auto& [t, n] : distinct) {
        EXPECT_EQ(counted.count_of(t), one_by_one.count_of(t)) << t << " with room " << room;
      }
      // The counts cover just the words of this text; the size also catches a word that one side
      // learnt and the other did not.
      EXPECT_EQ(counted.vocabulary_size(), one_by_one.vocabulary_size()) << "room " << room;
    }
  }
}

// Builds the expected synonym terms in the order given, so callers must list them in the order
// plan returns.
std::vector<QueryTerm> synonyms(std::initializer_list<const char*> words) {
  std::vector<QueryTerm> out;
  for (const char* w : words) out.push_back({w, 0.62, TermKind::Synonym});
  return out;
}

TEST(Plan, QuryPeers) {
  const QueryIntelligence qi;
  const QueryPlan p = qi.plan("Qury peers");
  EXPECT_EQ(p.raw_query, "Qury peers");
  EXPECT_EQ(p.corrected_query, "query peers");
  // Exact terms come first, then corrections, then synonyms. The misspelt word stays with full
  // weight beside its correction at 0.88. The first four synonyms belong to "peers"; the other
  // four come from the corrected word "query", as "qury" has none of its own.
  std::vector<QueryTerm> want{{"qury", 1.0, TermKind::Exact},
                              {"peers", 1.0, TermKind::Exact},
                              {"query", 0.88, TermKind::Corrected}};
  for (auto& t : synonyms({"gossipsub", "libp2p", "p2p", "peer", "find", "lookup", "retrieve", "search"})) {
    want.push_back(t);
  }
  EXPECT_EQ(p.terms, want);
}

TEST(Plan, RepeatsAndMutualSynonyms) {
  const QueryIntelligence qi;
  const QueryPlan peer = qi.plan("peer peer");
  // A repeated word gives one exact term, and its synonyms are listed once.
  std::vector<QueryTerm> want{{"peer", 1.0, TermKind::Exact}};
  for (auto& t : synonyms({"gossipsub", "libp2p", "p2p", "peers"})) want.push_back(t);
  EXPECT_EQ(peer.terms, want);
  EXPECT_EQ(peer.corrected_query, std::nullopt);

  // Each word is a synonym of the other, yet both must keep their places as exact terms with full
  // weight. Known words correct to themselves, which does not count as a corrected query.
  const QueryPlan sq = qi.plan("search query");
  EXPECT_EQ(sq.corrected_query, std::nullopt);
  ASSERT_GE(sq.terms.size(), 2u);
  EXPECT_EQ(sq.terms[0], (QueryTerm{"search", 1.0, TermKind::Exact}));
  EXPECT_EQ(sq.terms[1], (QueryTerm{"query", 1.0, TermKind::Exact}));
  for (std::size_t i = 2; i < sq.terms.size(); ++i) EXPECT_EQ(sq.terms[i].kind, TermKind::Synonym);

  // A query that yields no terms gives an empty plan without a correction, not an error.
  const QueryPlan empty = qi.plan("  #1 ");
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.corrected_query, std::nullopt);
}

TEST(Synonyms, GroupsMapToTheirOtherMembersSorted) {
  const QueryIntelligence qi;
  // The word asked for is left out of its own list, and a word in no group gives an empty list.
  EXPECT_EQ(qi.synonyms_of("query"), (std::vector<std::string>{"find", "lookup", "retrieve", "search"}));
  EXPECT_EQ(qi.synonyms_of("index"), (std::vector<std::string>{"catalog", "corpus", "documents"}));
  EXPECT_TRUE(qi.synonyms_of("qury").empty());
}

}  // namespace

namespace {

// The correction rule read straight: scan every vocabulary word, keep those with the same
// first character, a length gap and a byte edit distance of at most 2, and take the best
// by tier, distance, count and then bytes.
std::size_t levenshtein(const std::string& a, const std::string& b) {
  // Two rows are enough, since each cell needs just the row above and the cell to its left. The
  // distance is in bytes: é and ß share their first byte and are one edit apart, while a and é are
  // two.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    prev.swap(cur);
  }
  // The swap leaves the last finished row in prev. For an empty a the loop does not run, and the
  // first row gives b.size(), one insert per byte.
  return prev[b.size()];
}

// Reads the length of a UTF-8 character from its first byte: é starts with 0xC3 and gives 2. This
// holds at the start of a character, not at a continuation byte, and the caller rules out an empty
// word first.
std::size_t first_char_len(const std::string& w) {
  const auto c = static_cast<unsigned char>(w[0]);
  return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
}

Opt scan_correction(const std::map<std::string, std::uint32_t>& vocab, const std::string& w) {
  if (vocab.contains(w)) return w;
  Opt best;
  std::tuple<int, std::size_t, std::int64_t> best_key{};
  for (const auto& [v, c] : vocab) {  // ascending bytes: the first of equals wins
    if (w.empty() || w.substr(0, first_char_len(w)) != v.substr(0, first_char_len(v))) continue;
    // A length gap above 2 already means more than two edits, so this skips the costly distance
    // without changing the result.
    if ((w.size() > v.size() ? w.size() - v.size() : v.size() - w.size()) > 2) continue;
    const std::size_t d = levenshtein(w, v);
    if (d > 2) continue;
    const int tier = c >= 300 ? 2 : c >= 25 ? 1 : 0;
    // Tier and count are negated so that the smallest key is the best. A count of 300 at distance
    // 2 gives (-2, 2, -300), which comes before (-1, 1, -299) for 299 at distance 1.
    const std::tuple<int, std::size_t, std::int64_t> key{-tier, d, -static_cast<std::int64_t>(c)};
    // The test for an empty best is needed: the initial key of zeros is smaller than the key of a
    // lowest-tier word at distance 1, which could then not be chosen.
    if (!best || key < best_key) {
      best = v;
      best_key = key;
    }
  }
  return best;
}

TEST(CorrectWord, DeletionIndexAgreesWithAFullScan) {
  QueryIntelligence qi;
  std::map<std::string, std::uint32_t> vocab;
  const std::vector<std::string> seeds{"java", "vesk", "search", "mcp", "query", "index", "pagerank",
                                       "ranking", "crawler", "crawl", "distributed", "p2p", "gossipsub",
                                       "libp2p", "semantic", "vector", "embedding", "spell", "synonym",
                                       "bm25", "tantivy", "postgres", "redis", "simd", "quality",
                                       "freshness", "snippet", "agent", "swarm", "wallet", "ormek", "corvane"};
  // The mirror starts from the counts the object reports, so tiers and ties agree from the start;
  // a seed left out of the list would show in the size check below.
  for (const auto& s : seeds) vocab[s] = qi.count_of(s);
  // Small alphabets make many near neighbours; "é" and "ß" give multi-byte characters.
  const std::vector<std::string> letters{"a", "b", "c", "é", "ß", "1"};
  unsigned seed = 7;
  // A fixed seed and wrapping unsigned arithmetic give the same words in each run, so a failure
  // can be repeated.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  auto random_word = [&] {
    std::string w;
    const unsigned len = 1 + next() % 7;
    for (unsigned i = 0; i < len; ++i) w += letters[next() % letters.size()];
    return w;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string w = random_word();
    // add_word ignores one-byte words, so the mirror must not hold them either. The size is in
    // bytes: a lone "é" has two and is learnt.
    if (w.size() < 2) continue;
    // Counts from 1 to 600 reach all three tiers, with bounds at 25 and 300, and repeated words
    // add up on both sides.
    const std::uint32_t c = 1 + next() % 600;
    qi.add_word(w, c);
    vocab[w] += c;
  }
  // At most 3,032 words stay below the cap, so none is refused and the two vocabularies must have
  // the same size.
  ASSERT_EQ(qi.vocabulary_size(), vocab.size());
  int near = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string w = random_word();
    const Opt want = scan_correction(vocab, w);
    // Counts the words corrected to a different one; a known word returns itself and would say
    // nothing about the index.
    near += want && *want != w;
    EXPECT_EQ(qi.correct_word(w), want) << w;
  }
  EXPECT_GT(near, 500);  // most look-ups go through the index, not the known-word path
}

}  // namespace
