#include "vesk_search/semantic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace vesk_search::semantic;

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

TEST(EmbedText, TokenWeightsByLength) {
  // A 6-byte token weighs 1.5 and a 12-byte one 2 (lengths cap at 12): in two buckets
  // their unit-scaled magnitudes keep the ratio 0.75.
  for (const char* longer : {"abcdefghijkl", "abcdefghijklmnop"}) {
    const auto v = embed_text(std::string("abcdef ") + longer, 128);
    std::vector<float> mags;
    for (float x : v) {
      if (x != 0) mags.push_back(std::fabs(x));
    }
    ASSERT_EQ(mags.size(), 2u) << longer;
    const float lo = std::min(mags[0], mags[1]), hi = std::max(mags[0], mags[1]);
    EXPECT_NEAR(lo / hi, 0.75f, 1e-6) << longer;
  }
  EXPECT_EQ(embed_text("a", 128), embed_text("", 128));  // 1-byte pieces never count
}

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
  for (const auto& [url, sim] : top) EXPECT_EQ(index.similarity("block producer", url), sim);
  EXPECT_EQ(index.top_k("block producer", 1).size(), 1u);
  EXPECT_EQ(index.similarity("block", "missing"), 0.0);
}

TEST(SemanticIndex, ReplacesTheEntryOfAUrl) {
  SemanticIndex index;
  index.index_document(Doc{"1", "u", "alpha", "alpha"});
  index.index_document(Doc{"2", "u", "beta", "beta"});
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find("u")->doc_id, "2");
  EXPECT_NEAR(index.similarity("beta", "u"), 1.0, 1e-6);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.top_k("beta", 5).empty());
}

TEST(SemanticIndex, ContentCountsOnlyItsFirst1200Characters) {
  std::string pad;
  while (pad.size() < 1200) pad += "ab ";  // exactly 1200 characters
  SemanticIndex index;
  index.index_document(Doc{"1", "a", "t", pad + "zebra"});
  index.index_document(Doc{"2", "b", "t", pad});
  index.index_document(Doc{"3", "c", "t", pad.substr(3) + "zebra"});
  EXPECT_EQ(index.find("a")->vector, index.find("b")->vector);
  EXPECT_NE(index.find("c")->vector, index.find("b")->vector);
}

}  // namespace
