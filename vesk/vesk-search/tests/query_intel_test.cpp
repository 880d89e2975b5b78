#include "vesk_search/query_intel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vesk_search::query_intel;
using Opt = std::optional<std::string>;

TEST(CorrectWord, EdgeTable) {
  const QueryIntelligence qi;
  const std::vector<std::pair<std::string, Opt>> cases{
      {"Qury", "query"},          {"serach", "search"},     {"distirbuted", "distributed"},
      {"crawlerz", "crawler"},    {"semantic", "semantic"}, {"zzz", std::nullopt},
      {"SEARCH", "search"},       {"peers", std::nullopt},  {"", std::nullopt},
      {"crawlex", "crawler"},     {"vesl", "vesk"},         {"ormk", "ormek"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(qi.correct_word(word), want) << word;
}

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
  tiers.add_word("zapper", 299);
  tiers.add_word("zapxyz", 300);
  EXPECT_EQ(tiers.correct_word("zapxer"), "zapxyz");  // 300 at distance 2 beats 299 at 1
  tiers.add_word("zapxyz", 0);                         // still tier 2; now test counts
  tiers.add_word("zapxez", 25);
  tiers.add_word("zapxey", 40);
  EXPECT_EQ(tiers.correct_word("zapxe"), "zapxyz");
}

TEST(CorrectWord, MultiByteFirstCharacterAndLongWords) {
  QueryIntelligence qi;
  qi.add_word("éther", 50);
  EXPECT_EQ(qi.correct_word("ÉTHR"), "éther");
  EXPECT_EQ(qi.correct_word("ether"), std::nullopt);  // the first character differs
  const std::string long_word(80, 'w');
  qi.add_word(long_word, 5);
  EXPECT_EQ(qi.correct_word(long_word.substr(0, 78)), long_word);
  EXPECT_EQ(qi.correct_word(long_word.substr(0, 77)), std::nullopt);
}

TEST(AddWord, RulesAndTheCap) {
  QueryIntelligence qi;
  const std::size_t seeded = qi.vocabulary_size();
  EXPECT_EQ(seeded, 32u);
  qi.add_word("a", 5);
  EXPECT_EQ(qi.vocabulary_size(), seeded);
  qi.add_word("Tool", 0);
  EXPECT_EQ(qi.count_of("tool"), 1u);
  for (std::size_t i = 0; qi.vocabulary_size() < QueryIntelligence::kVocabularyCap; ++i) {
    std::string w = "w";
    w += std::to_string(i);
    qi.add_word(w, 1);
  }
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
  qi.observe_document("", hash64 + " " + std::string(33, 'k') + " 1234 ___");
  EXPECT_EQ(qi.vocabulary_size(), before);
  qi.observe_document("0x1f", "");
  EXPECT_EQ(qi.count_of("0x1f"), 1u);
  qi.observe_document("peer", "peer PEER");
  EXPECT_EQ(qi.count_of("peer"), 3u);
}

TEST(ObserveDocument, ReadsTheFirst40000Characters) {
  QueryIntelligence qi;
  std::string content;
  for (int i = 0; i < 20'000; ++i) content += "é ";  // 40,000 characters, 60,000 bytes
  qi.observe_document("", content + "inside");
  EXPECT_EQ(qi.count_of("inside"), 0u);
  qi.observe_document("", content.substr(0, content.size() - 3) + "inside");
  EXPECT_EQ(qi.count_of("inside"), 0u);
  EXPECT_EQ(qi.count_of("in"), 1u);  // characters 39,999 and 40,000 only
}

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
  std::vector<QueryTerm> want{{"peer", 1.0, TermKind::Exact}};
  for (auto& t : synonyms({"gossipsub", "libp2p", "p2p", "peers"})) want.push_back(t);
  EXPECT_EQ(peer.terms, want);
  EXPECT_EQ(peer.corrected_query, std::nullopt);

  const QueryPlan sq = qi.plan("search query");
  EXPECT_EQ(sq.corrected_query, std::nullopt);
  ASSERT_GE(sq.terms.size(), 2u);
  EXPECT_EQ(sq.terms[0], (QueryTerm{"search", 1.0, TermKind::Exact}));
  EXPECT_EQ(sq.terms[1], (QueryTerm{"query", 1.0, TermKind::Exact}));
  for (std::size_t i = 2; i < sq.terms.size(); ++i) EXPECT_EQ(sq.terms[i].kind, TermKind::Synonym);

  const QueryPlan empty = qi.plan("  #1 ");
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.corrected_query, std::nullopt);
}

TEST(Synonyms, GroupsMapToTheirOtherMembersSorted) {
  const QueryIntelligence qi;
  EXPECT_EQ(qi.synonyms_of("query"), (std::vector<std::string>{"find", "lookup", "retrieve", "search"}));
  EXPECT_EQ(qi.synonyms_of("index"), (std::vector<std::string>{"catalog", "corpus", "documents"}));
  EXPECT_TRUE(qi.synonyms_of("qury").empty());
}

}  // namespace
