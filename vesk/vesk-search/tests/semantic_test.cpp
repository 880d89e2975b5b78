/*
 * Checks the word-hashing embedding and the index built on it, from a single vector up to ranked
 * lookups. Text becomes a vector through embed_text, closeness turns two vectors into a score from
 * 0 to 1, and SemanticIndex gives those scores by URL or as a sorted top k. The later tests hold
 * the index to slower references: whole vectors compared one by one, or an index that never saw a
 * replacement. Many comparisons are exact, so a change that merely reorders floating-point sums
 * can fail them. Each test builds its own index, so none depends on another's order.
 */
#include "vesk_search/semantic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <algorithm>
#include <set>
#include <string>

namespace {

using namespace vesk_search::semantic;

// Declared only here, so index_document must accept any type whose members carry the names it
// reads; renaming one of those stops the build. The tests fill it by position: id, url, title,
// content.
struct Doc {
  std::string id, url, title, content;
};

float norm(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

TEST(EmbedText, EmptyTextIsZeroAndFarFromEverything) {
  const auto v = embed_text("", 128);
  ASSERT_EQ(v.size(), 128u);
  EXPECT_EQ(norm(v), 0.0f);
  SemanticIndex index;
  index.index_document(Doc{"1", "u1", "peer gossip", "blocks"});
  EXPECT_EQ(index.similarity("", "u1"), 0.0);
  EXPECT_EQ(embed_text("x y", 0).size(), 1u);  // dimension 0 reads as 1
}

// Worked through, weights 1.5 and 2 have length 2.5, so the scaled magnitudes are 0.6 and 0.8. The
// 16-byte token must give the same ratio as the 12-byte one because of the cap.
TEST(EmbedText, TokenWeightsByLength) {
  // A 6-byte token weighs 1.5 and a 12-byte one 2 (lengths cap at 12): in two buckets
  // their unit-scaled magnitudes keep the ratio 0.75.
  for (const char* longer : {"abcdefghijkl", "abcdefghijklmnop"}) {
    const auto v = embed_text(std::string("abcdef ") + longer, 128);
    std::vector<float> mags;
    // Signs are dropped since a token may count negatively in its bucket. Exactly two non-zero
    // entries also shows that the two tokens did not land in one bucket, where no ratio could be
    // read.
    for (float x : v) {
      if (x != 0) mags.push_back(std::fabs(x));
    }
    ASSERT_EQ(mags.size(), 2u) << longer;
    const float lo = std::min(mags[0], mags[1]), hi = std::max(mags[0], mags[1]);
    EXPECT_NEAR(lo / hi, 0.75f, 1e-6) << longer;
  }
  EXPECT_EQ(embed_text("a", 128), embed_text("", 128));  // 1-byte pieces never count
}

// The score is (1 + cosine) / 2, so cosines 1, 0 and -1 give 1, 0.5 and 0. A zero vector has no
// direction and scores 0, not the 0.5 of unrelated texts; empty vectors and vectors of unequal
// length score 0 as well.
TEST(Closeness, SameOrthogonalOpposite) {
  const std::vector<float> a{1, 0, 0}, b{0, 1, 0}, c{-1, 0, 0}, z{0, 0, 0};
  EXPECT_EQ(closeness(a, a), 1.0);
  EXPECT_EQ(closeness(a, b), 0.5);
  EXPECT_EQ(closeness(a, c), 0.0);
  EXPECT_EQ(closeness(a, z), 0.0);
  EXPECT_EQ(closeness({}, {}), 0.0);
  EXPECT_EQ(closeness(a, {1, 0}), 0.0);
}

TEST(SemanticIndex, TopKSortedAndSimilarityAgrees) {
  SemanticIndex index;
  index.index_document(Doc{"1", "u1", "peer gossip", "peer gossip network"});
  index.index_document(Doc{"2", "u2", "block height", "block height producer"});
  index.index_document(Doc{"3", "u3", "wallet", "wallet balance"});
  const auto top = index.top_k("block producer", 10);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "u2");
  for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].second, top[i].second);
  // Ranking and single lookup must agree to the last bit, not just nearly.
  for (const auto& [url, sim] : top) EXPECT_EQ(index.similarity("block producer", url), sim);
  EXPECT_EQ(index.top_k("block producer", 1).size(), 1u);
  // An unknown URL scores 0, as a zero vector does, so callers cannot tell the two apart by the
  // score.
  EXPECT_EQ(index.similarity("block", "missing"), 0.0);
}

TEST(SemanticIndex, ReplacesTheEntryOfAUrl) {
  SemanticIndex index;
  index.index_document(Doc{"1", "u", "alpha", "alpha"});
  index.index_document(Doc{"2", "u", "beta", "beta"});
  EXPECT_EQ(index.size(), 1u);
  EXPECT_NEAR(index.similarity("beta", "u"), 1.0, 1e-6);
  // 0.5 is the score of vectors with no bucket in common; any remainder of "alpha" would move it.
  // This relies on the two words falling in different buckets.
  EXPECT_EQ(index.similarity("alpha", "u"), 0.5);  // the old vector is gone
  EXPECT_EQ(index.top_k("beta", 5).size(), 1u);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.top_k("beta", 5).empty());
}

TEST(SemanticIndex, CopiesAndMovesAnswerAlike) {
  auto original = std::make_unique<SemanticIndex>();
  original->index_document(Doc{"1", "u1", "peer gossip", "network"});
  original->index_document(Doc{"2", "u2", "block", "height"});
  original->index_document(Doc{"3", "u1", "peer", "again"});  // a replaced slot
  SemanticIndex copy(*original);
  SemanticIndex assigned;
  assigned = *original;
  const auto want = original->top_k("peer block", 5);
  original.reset();  // the copies must not point into the original
  EXPECT_EQ(copy.top_k("peer block", 5), want);
  EXPECT_EQ(assigned.top_k("peer block", 5), want);
  SemanticIndex moved(std::move(copy));
  EXPECT_EQ(moved.top_k("peer block", 5), want);
}

// The one-letter title is too short to count, so the vectors differ by content alone.
TEST(SemanticIndex, ContentCountsOnlyItsFirst1200Characters) {
  std::string pad;
  while (pad.size() < 1200) pad += "ab ";  // exactly 1200 characters
  SemanticIndex index;
  index.index_document(Doc{"1", "a", "t", pad + "zebra"});
  index.index_document(Doc{"2", "b", "t", pad});
  // Dropping one "ab " leaves 1197 characters, so the first three letters of "zebra" fall inside
  // the limit and must change the vector.
  index.index_document(Doc{"3", "c", "t", pad.substr(3) + "zebra"});
  // The pointers are dereferenced to compare the vectors' values, not their addresses.
  EXPECT_EQ(*index.vector_of("a"), *index.vector_of("b"));
  EXPECT_NE(*index.vector_of("c"), *index.vector_of("b"));
}

// The bucketed index against whole vectors: every similarity equal to the closeness of
// the full vectors, and top_k in closeness order with the right members, over documents
// that share buckets, share none, have zero vectors or were replaced.
TEST(SemanticIndex, BucketedScoresEqualWholeVectors) {
  const std::vector<std::string> words{"peer", "block", "height", "wallet", "transfer", "vote",
                                       "mined", "stake", "swap", "reward", "slash", "gossip"};
  SemanticIndex index;
  std::vector<std::pair<std::string, std::vector<float>>> docs;
  unsigned seed = 1;
  // A fixed seed and wrapping unsigned arithmetic give the same documents on every run. The higher
  // bits are returned because the low bits of such a generator repeat quickly.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int i = 0; i < 300; ++i) {
    std::string title, content;
    const unsigned nt = next() % 3, nc = next() % 6;  // some documents have no tokens
    for (unsigned w = 0; w < nt; ++w) title += words[next() % words.size()] + " ";
    for (unsigned w = 0; w < nc; ++w) content += words[next() % words.size()] + " ";
    const std::string url = "u" + std::to_string(i % 250);  // the last 50 replace earlier ones
    index.index_document(Doc{"", url, title, content});
  }
  ASSERT_EQ(index.size(), 250u);
  std::string wide = "peer block height wallet transfer vote mined stake swap reward slash gossip";
  for (int i = 0; i < 30; ++i) wide += " extra" + std::to_string(i);  // over 16 buckets
  for (const std::string& q : {std::string("peer"), std::string("block height"), std::string("stake swap reward"),
                               std::string("zzz"), std::string(""), std::string("gossip vote mined slash"), wide}) {
    if (q == wide) {
      // Guards the test itself: if too many words shared buckets, the wide query would no longer
      // cover the case it was written for.
      ASSERT_GT(index.embed_query(q).nonzero.size(), 16u);
    }
    const auto qv = embed_text(q, 128);
    std::vector<double> want;
    for (int i = 0; i < 250; ++i) {
      const std::string url = "u" + std::to_string(i);
      const double c = closeness(qv, *index.vector_of(url));
      EXPECT_EQ(index.similarity(q, url), c) << q << " " << url;
      want.push_back(c);
    }
    // Reverse iterators sort from highest to lowest, the order top_k returns.
    std::sort(want.rbegin(), want.rend());
    for (std::size_t k : {1u, 7u, 100u, 250u, 400u}) {
      const auto top = index.top_k(q, k);
      ASSERT_EQ(top.size(), std::min<std::size_t>(k, 250)) << q;
      std::set<std::string> urls;
      for (std::size_t i = 0; i < top.size(); ++i) {
        // Scores are compared by rank rather than URLs, since tied documents may come in either
        // order. The next check ties each URL to its score, and the set shows that no document is
        // returned twice.
        EXPECT_EQ(top[i].second, want[i]) << q << " k=" << k << " at " << i;
        EXPECT_EQ(index.similarity(q, top[i].first), top[i].second) << q;
        urls.insert(top[i].first);
      }
      EXPECT_EQ(urls.size(), top.size()) << q;
    }
  }
}

TEST(SemanticIndex, ReplacingManyTimesKeepsScoresAndBoundsSlots) {
  SemanticIndex index, fresh;
  const std::vector<std::string> words{"peer", "block", "height", "wallet", "vote"};
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 200; ++i) {
      const std::string title = words[(i + round) % 5] + " " + words[(i * 3 + round) % 5];
      index.index_document(Doc{"", "u" + std::to_string(i), title, "x" + std::to_string(round)});
      // Only the last round reaches this index, so it holds the final 200 texts with no replaced
      // versions behind them.
      if (round == 11) fresh.index_document(Doc{"", "u" + std::to_string(i), title, "x11"});
    }
  }
  EXPECT_EQ(index.size(), 200u);
  // The limit is 1,424, well under the 2,400 stored versions, so an index that never reclaimed
  // replaced slots would fail.
  EXPECT_LE(index.slot_count(), 200u + 1024u + 200u);  // 2,400 versions were stored
  for (const char* q : {"peer", "block wallet", "vote height peer"}) {
    for (int i = 0; i < 200; ++i) {
      const std::string url = "u" + std::to_string(i);
      EXPECT_EQ(index.similarity(q, url), fresh.similarity(q, url)) << q << " " << url;
    }
    const auto a = index.top_k(q, 200), b = fresh.top_k(q, 200);
    ASSERT_EQ(a.size(), b.size());
    // Only scores are compared, as the two indexes may order equal ones differently.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].second, b[i].second) << q << " at " << i;
  }
}

}  // namespace

#include "vesk_search/query_intel.hpp"
#include "vesk_search/tokenizer.hpp"

namespace {

// What the engine derives from a document's own tokens equals what the texts give:
// the embedding (content within the 1200 characters read) and the learnable words
// (title, a space and the content), for ASCII, Latin and Greek texts.
TEST(SemanticIndex, TokensOfTheTextsGiveTheSameVectorAndWords) {
  const std::pair<std::string, std::string> texts[] = {
      {"ORMEK block 7 \u00b7 1 tx \u00b7 1 events", "ORMEK block height 7 producer ab12 Send {\"to\":\"x\"} Send To"},
      {"Naïve ΣΊΣΥΦΟΣ", "café CAFÉ straße ΣΊΣΥΦΟΣ"},
      {"plain title", "redo-peers naïve_test-case 0xdeadbeef"},
      {"", "only content"},
      {"title only", ""},
  };
  for (const auto& [title, content] : texts) {
    const auto t = vesk_search::tokenize(title), c = vesk_search::tokenize(content);
    EXPECT_EQ(document_vector_of_tokens(t, c, 128), document_vector(title, content, 128)) << title;
    std::vector<std::string> words = t;
    // Title tokens come first because the word lists are compared in order. keep_learnable then
    // filters this joined list in place.
    words.insert(words.end(), c.begin(), c.end());
    vesk_search::query_intel::QueryIntelligence::keep_learnable(words);
    EXPECT_EQ(words, vesk_search::query_intel::QueryIntelligence::learnable_tokens(title, content)) << title;
  }
}

}  // namespace
