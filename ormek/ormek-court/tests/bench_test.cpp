/*
 * Pins down how Bench keeps its members, draws panels, counts outcomes and words its refusals.
 * Each behavioural test builds a fresh bench, fills it through appoint, and reads it back through
 * the root, the member records and the panel calls, so the steps inside a test depend on the ones
 * before them. Members are named by 32 copies of one byte, which keeps expected orders readable.
 * The known-answer tests compare against values computed outside this code, so a change to the
 * hashed layout or to the scoring shows up there first.
 */
#include "ormek_court/bench.hpp"

#include <gtest/gtest.h>

#include <vesk_core/hex.hpp>

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Both known-answer tests below rest on the seed byte 0x42, so changing it invalidates their
// expected values.
const Hash32 kKey = Bench::panel_key_from_seed(filled(0x42));

// Roots by b3sum over the layout assembled by a separate script.
TEST(Bench, RootKnownAnswers) {
  Bench b(kKey);
  EXPECT_EQ(vesk_core::hex_encode(b.root()), "2e81b511f6dd14e13df1746527ef11352f5e6f59471b94e02ff17edd15f276c2");
  ASSERT_TRUE(b.appoint(filled(1), Rank::Magistrate, 5).ok());
  EXPECT_EQ(vesk_core::hex_encode(b.root()), "db4c1129b333f0877fb718b06908ee70ef4ddaaae1be58fd29a3cba4f5b9f14c");
}

TEST(Bench, AppointAndChiefJustice) {
  Bench b(kKey);
  ASSERT_TRUE(b.appoint(filled(1), Rank::ChiefJustice, 0).ok());
  // Saved so that the refused appointment can be shown to leave no trace: neither the Clerk rank
  // nor the 9 may reach the hashed state.
  const Hash32 before = b.root();
  const auto again = b.appoint(filled(1), Rank::Clerk, 9);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "already a member of the bench");
  EXPECT_EQ(b.root(), before);
  ASSERT_TRUE(b.appoint(filled(2), Rank::ChiefJustice, 1).ok());
  // Seating a second ChiefJustice moves the first down one rank instead of removing it, which is
  // why at_least(Rank::Justice) below still lists both.
  EXPECT_EQ(b.rank_of(filled(1)), Rank::Justice);
  EXPECT_EQ(b.chief(), filled(2));
  EXPECT_TRUE(b.member(filled(1))->has(Credential::bar_admitted()));
  EXPECT_NE(b.root(), before);
  ASSERT_TRUE(b.appoint(filled(3), Rank::Advocate, 2).ok());
  // An Advocate starts without credentials, while member 1 gained the bar admission through its
  // appointment alone. Member 3 is also missing from the en_banc result below.
  EXPECT_TRUE(b.member(filled(3))->credentials.empty());
  EXPECT_FALSE(b.member(filled(2))->has(Credential::university_graduate()));
  EXPECT_EQ(b.at_least(Rank::Justice), (std::vector<Hash32>{filled(1), filled(2)}));
  EXPECT_EQ(b.en_banc(filled(9)), (std::vector<Hash32>{filled(1), filled(2)}));
}

TEST(Bench, PanelDraw) {
  Bench b(kKey);
  // A panel of zero succeeds even on a bench without members.
  ASSERT_TRUE(b.select_panel(filled(9), 0).ok());
  for (uint8_t i = 1; i <= 2; ++i) ASSERT_TRUE(b.appoint(filled(i), Rank::Magistrate, 0).ok());
  ASSERT_TRUE(b.appoint(filled(3), Rank::Clerk, 0).ok());
  // Three members sit, but the Clerk is not eligible, so the message counts 2.
  const auto short_of = b.select_panel(filled(9), 3);
  ASSERT_FALSE(short_of.ok());
  EXPECT_EQ(short_of.error().text(), "not enough eligible members for a panel of 3: have 2");
  for (uint8_t i = 4; i <= 9; ++i) ASSERT_TRUE(b.appoint(filled(i), Rank::Justice, 0).ok());
  // Two Magistrates and six Justices make 8 eligible members, so a panel of 8 takes them all. Any
  // difference between the panels below is therefore one of order, not of membership.
  const auto p1 = b.select_panel(filled(0xaa), 8).value();
  EXPECT_EQ(p1, b.select_panel(filled(0xaa), 8).value());
  EXPECT_EQ(std::count(p1.begin(), p1.end(), filled(3)), 0);  // a Clerk is never drawn
  const auto p2 = b.select_panel(filled(0xab), 8).value();
  EXPECT_NE(p1, p2);
  Bench other(Bench::panel_key_from_seed(filled(0x43)));
  for (uint8_t i = 1; i <= 9; ++i) ASSERT_TRUE(other.appoint(filled(i), i == 3 ? Rank::Clerk : Rank::Justice, 0).ok());
  EXPECT_NE(other.select_panel(filled(0xaa), 8).value(), p1);  // another court, another order
}

// Order by b3sum: the panel key by --derive-key, the case seed by --keyed, the scores plain.
TEST(Bench, PanelOrderKnownAnswer) {
  Bench b(kKey);
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(b.appoint(filled(i), Rank::Magistrate, 0).ok());
  EXPECT_EQ(b.select_panel(filled(0xaa), 5).value(),
            (std::vector<Hash32>{filled(5), filled(1), filled(2), filled(4), filled(3)}));
  // With the same seed, a smaller panel is the front of the larger one: 5 and 1 lead the order
  // above.
  EXPECT_EQ(b.select_panel(filled(0xaa), 2).value(), (std::vector<Hash32>{filled(5), filled(1)}));
}

TEST(Bench, Presiding) {
  Bench b(kKey);
  ASSERT_TRUE(b.appoint(filled(5), Rank::Magistrate, 0).ok());
  ASSERT_TRUE(b.appoint(filled(2), Rank::Magistrate, 0).ok());
  ASSERT_TRUE(b.appoint(filled(7), Rank::Justice, 0).ok());
  struct Row {
    std::vector<Hash32> panel;
    std::optional<Hash32> want;
  };
  // An empty panel has nobody presiding, and a lone non-member still presides. Otherwise the
  // higher rank wins wherever it stands in the list. Between the equal Magistrates 5 and 2 the
  // lower id wins, although 5 was appointed first, and the non-member 0xee does not displace it.
  const Row rows[] = {
      {{}, std::nullopt},
      {{filled(0xee)}, filled(0xee)},
      {{filled(5), filled(7)}, filled(7)},
      {{filled(7), filled(5)}, filled(7)},
      {{filled(5), filled(2)}, filled(2)},
      {{filled(2), filled(5), filled(0xee)}, filled(2)},
  };
  for (const Row& r : rows) EXPECT_EQ(b.presiding(r.panel), r.want);
}

TEST(Bench, CountersHonourAndRatio) {
  Bench b(kKey);
  ASSERT_TRUE(b.appoint(filled(1), Rank::Magistrate, 0).ok());
  // The repeated id counts twice, giving panels_sat 2, and the non-member 0xee does not stop the
  // call.
  const Hash32 list[] = {filled(1), filled(1), filled(0xee)};
  b.record_panel(list);
  EXPECT_EQ(b.member(filled(1))->panels_sat, 2u);
  // With no outcome recorded yet the ratio is full, not zero, so the empty division has a defined
  // result.
  EXPECT_EQ(b.member(filled(1))->upheld_bps(), 10'000u);
  b.record_reversed(std::span(list, 1));
  EXPECT_EQ(b.member(filled(1))->upheld_bps(), 0u);
  b.record_upheld(std::span(list, 2));
  // Two upheld against one reversed is 20000 / 3 = 6666.67 basis points, cut down to 6666.
  EXPECT_EQ(b.member(filled(1))->upheld_bps(), 6'666u);
  ASSERT_TRUE(b.record_honour(filled(1)).ok());
  EXPECT_EQ(b.record_honour(filled(1)).error().text(), "already holds Aeresborger");
  EXPECT_EQ(b.record_honour(filled(0xee)).error().text(), "not a member of the bench");
}

TEST(Bench, ErrorTexts) {
  using K = BenchError::Kind;
  BenchError e{K::NotNextRank};
  e.next = Rank::Justice;
  e.requested = Rank::ChiefJustice;
  EXPECT_EQ(e.text(), "promotion must be to the next rank (Justice), not ChiefJustice");
  BenchError m{K::MissingCredential};
  m.credential = Credential::course(Course::Evidence);
  EXPECT_EQ(m.text(), "missing credential Course(Evidence)");
  BenchError solo{K::SoloGrant};
  // The size is in bytes: the dash takes three in UTF-8, so 52 characters give 54.
  EXPECT_EQ(solo.text().size(), 54u);
  EXPECT_EQ(solo.text(), "Art. VIII: a rank is never granted solo \xe2\x80\x94 zero votes");
  BenchError q{K::QuorumNotMet};
  // The fields a, b and c are filled by position and their meaning depends on the kind: here votes
  // present, eligible and needed.
  q.a = 1, q.b = 5, q.c = 3;
  EXPECT_EQ(q.text(), "quorum not met: 1 of 5 eligible, need 3");
  BenchError g{K::NotGraduated};
  g.text_arg = "a\"b";
  EXPECT_EQ(g.text(), "\"a\\\"b\" has not graduated from ORMEK University");
  BenchError d{K::DeedsInsufficient};
  d.a = 2, d.b = 10;
  EXPECT_EQ(d.text(), "deeds insufficient: panels_sat 2 < 10");
  BenchError u{K::UpheldRatioLow};
  u.a = 6666, u.b = 7000;
  EXPECT_EQ(u.text(), "upheld ratio 6666 bps < 7000 bps");
  BenchError x{K::ExamScoreOutOfRange};
  x.a = 10001;
  EXPECT_EQ(x.text(), "exam score 10001 bps is out of range");
  EXPECT_EQ(BenchError{K::PastChiefJustice}.text(), "cannot promote past Chief Justice");
}

}  // namespace
}  // namespace ormek_court
