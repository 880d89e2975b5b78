/*
 * Fixes the table of Articles and the exact bytes that go into the constitution hash. The first
 * test checks number, numeral, name, text length and order for each Article, and the later ones
 * build on those lengths to find their way through the hash input. That input is a label, a
 * four-byte version, then a number byte and the text for each Article. A change of wording
 * therefore has to be carried through the table, the total size and the digest together.
 */
#include "ormek_court/constitution.hpp"

#include <gtest/gtest.h>

#include <set>

#include <vesk_blake3/blake3.hpp>

namespace ormek_court {
namespace {

TEST(Constitution, ArticleTable) {
  struct Row {
    Article a;
    uint8_t number;
    std::string_view numeral;
    std::string_view name;
    size_t bytes;
  };
  const Row rows[] = {
      {Article::PrivacyByDefault, 1, "I", "PrivacyByDefault", 109},
      {Article::NoDisclosureWithoutOrder, 2, "II", "NoDisclosureWithoutOrder", 107},
      {Article::SpendKeysNeverLeave, 3, "III", "SpendKeysNeverLeave", 126},
      {Article::Minimization, 4, "IV", "Minimization", 136},
      {Article::EveryRecordProven, 5, "V", "EveryRecordProven", 135},
      {Article::RightOfAppeal, 6, "VI", "RightOfAppeal", 68},
      {Article::PrecedentBinds, 7, "VII", "PrecedentBinds", 67},
      {Article::PromotionByDeeds, 8, "VIII", "PromotionByDeeds", 76},
      {Article::SupersedeNeverDelete, 9, "IX", "SupersedeNeverDelete", 110},
      {Article::FailLoud, 10, "X", "FailLoud", 39},
      {Article::OrdersExpire, 11, "XI", "OrdersExpire", 46},
      {Article::MoneyOnlyByVote, 12, "XII", "MoneyOnlyByVote", 34},
  };
  // Walks kArticles in step with the rows, so the rows must stand in the same order as that array.
  size_t i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kArticles[i++], r.a);
    EXPECT_EQ(article_number(r.a), r.number);
    EXPECT_EQ(article_numeral(r.a), r.numeral);
    EXPECT_EQ(article_name(r.a), r.name);
    EXPECT_EQ(article_text(r.a).size(), r.bytes);
    EXPECT_EQ(article_display(r.a), "Art. " + std::string(r.numeral));
  }
  EXPECT_EQ(article_text(Article::FailLoud), "Fail loud. A refusal names its Article.");
  EXPECT_EQ(article_text(Article::RightOfAppeal), "Right of appeal. Any ruling may be appealed once, to the full bench.");
  EXPECT_EQ(article_display(Article::PrecedentBinds), "Art. VII");
}

TEST(Constitution, HashInputLayout) {
  const std::string in = constitution_hash_input();
  // The total adds up as 26 label bytes, 4 version bytes, 12 number bytes and 1053 bytes of text,
  // the sum of the table's last column.
  ASSERT_EQ(in.size(), 1095u);
  EXPECT_EQ(in.substr(0, 26), "ormek-court/constitution/v");
  // The explicit length is needed because the zero bytes would otherwise end the literal after
  // \x03. The version is little-endian.
  EXPECT_EQ(in.substr(26, 4), std::string("\x03\x00\x00\x00", 4));
  EXPECT_EQ(in[30], '\x01');
  const size_t last_text = in.size() - article_text(Article::MoneyOnlyByVote).size();
  EXPECT_EQ(in[last_text - 1], '\x0c');
  EXPECT_EQ(in.substr(last_text), "Money moves only on a passed vote.");
}

// Digest by b3sum over the 1,095 bytes assembled from the Article table by a separate script.
TEST(Constitution, HashKnownAnswer) {
  EXPECT_EQ(constitution_hash_hex(), "3eea75191d1348e93178acaba63c046c634d67e3784ac162d47553a00dd3fca2");
  EXPECT_EQ(constitution_hash_hex().size(), 64u);
  EXPECT_EQ(constitution_hash(), vesk_blake3::hash(constitution_hash_input()));
}

TEST(Constitution, AnyChangeChangesTheHash) {
  const std::string base = constitution_hash_input();
  std::set<Hash32> seen = {vesk_blake3::hash(base)};
  std::string text_edit = base;
  // Offset 40 lies inside the text of Article I, which starts at 31.
  text_edit[40] ^= 1;
  std::string version_edit = base;
  version_edit[26] = 4;
  // Articles I and II swapped (numbers stay in place, texts move).
  const size_t t1 = 31, l1 = article_text(Article::PrivacyByDefault).size();
  const size_t t2 = t1 + l1 + 1, l2 = article_text(Article::NoDisclosureWithoutOrder).size();
  std::string swapped = base.substr(0, t1) + base.substr(t2, l2) + '\x02' + base.substr(t1, l1) + base.substr(t2 + l2);
  ASSERT_EQ(swapped.size(), base.size());
  // The insert succeeds for a digest not seen before, so the edits must differ from one another as
  // well as from the base.
  for (const std::string* s : {&text_edit, &version_edit, &swapped}) EXPECT_TRUE(seen.insert(vesk_blake3::hash(*s)).second);
}

}  // namespace
}  // namespace ormek_court
