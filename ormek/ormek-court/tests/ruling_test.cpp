/*
 * Pins the digests, vote tallies, case transitions and error texts of the court's register to
 * exact values. The digest tests compare hex text with constants, so a change in the order or form
 * of the hashed input shows up as a mismatch. The case-flow test drives one `Register` through
 * file, hear, record_ruling and appeal, where hear needs a Filed case and appeal a Decided one.
 * Ids made of one repeated byte keep parties, panels and rulings easy to tell apart in a failure
 * message.
 */
#include "ormek_court/ruling.hpp"

#include <gtest/gtest.h>

#include <vesk_core/hex.hpp>

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

// Ends in the three UTF-8 bytes of a check mark, so the digests also fix how text beyond ASCII
// enters the hash.
const std::string kClaim = "leak \xe2\x9c\x93";

// Digests by b3sum over inputs laid out by a separate Python script.
TEST(Ruling, CaseIdKnownAnswers) {
  EXPECT_EQ(hex(ruling::case_id(filled(1), std::nullopt, Article::SpendKeysNeverLeave, kClaim, 7)),
            "0fdb1c0534523a9f9ebdc88919d083432c12cf157b3e40b4e82545d800fce86a");
  // Everything but the defendant equals the call above, so the differing digest shows that the
  // defendant is part of the id.
  EXPECT_EQ(hex(ruling::case_id(filled(1), filled(2), Article::SpendKeysNeverLeave, kClaim, 7)),
            "de4cb5d4764ecfb63580ee3e5c764e96052eb3c240fb7c10f76fced87f0c4e45");
  // Unframed: the numeral runs into the claim.
  EXPECT_EQ(ruling::case_id(filled(1), std::nullopt, Article::PrivacyByDefault, "Ix", 0),
            ruling::case_id(filled(1), std::nullopt, Article::NoDisclosureWithoutOrder, "x", 0));
}

TEST(Ruling, HashKnownAnswers) {
  Ruling r;
  r.case_id = filled(9);
  r.ts = 1234;
  r.verdict = Verdict::Reversed;
  r.article = Article::RightOfAppeal;
  // Quotes, a backslash, a tab, the control byte 0x01, a two-byte UTF-8 letter and a slash:
  // characters whose written form could vary before hashing. The digest below holds for one way of
  // writing them.
  r.holding = std::string("a \"b\"\\\t\x01\xc3\xa9/");
  r.panel = {filled(3), filled(4), filled(5)};
  r.votes_for = 2;
  r.votes_against = 1;
  r.cites = {filled(6)};
  r.en_banc = true;
  EXPECT_EQ(hex(Ruling::compute_hash(r)), "38f8b46773b68ef2eddecce42c884f1a38380b7b65fa474f88ccc68dd97466b6");
  // A ruling carries its own digest, so compute_hash must give the same value before and after
  // this field is filled; otherwise a stored ruling could not be recomputed and compared.
  r.hash = filled(0xff);  // not an input
  EXPECT_EQ(hex(Ruling::compute_hash(r)), "38f8b46773b68ef2eddecce42c884f1a38380b7b65fa474f88ccc68dd97466b6");

  Ruling empty;  // empty holding, panel and cites: "", [] and []
  empty.verdict = Verdict::Dismissed;
  EXPECT_EQ(hex(Ruling::compute_hash(empty)), "e725813757fed674275d8621ca1e4428d7bc0a1965e6a491b27428659ca41479");
}

TEST(Ruling, RootsKnownAnswers) {
  Register reg;
  // An empty register already has both roots, and they differ, so an empty case list cannot pass
  // for an empty precedent list.
  EXPECT_EQ(hex(reg.cases_root()), "2e9480720abd25acdce6ed4f768f395c17c0e2a054934d2418f4f71de0991a0a");
  EXPECT_EQ(hex(reg.precedent_root()), "5291e4cc77eaee763cd777cdb51ac26008caf15180fcff9fecd15074b479633a");

  ASSERT_TRUE(reg.file(filled(1), std::nullopt, Article::SpendKeysNeverLeave, kClaim, 7).value());
  const Hash32 id = ruling::case_id(filled(1), std::nullopt, Article::SpendKeysNeverLeave, kClaim, 7);
  Ruling r;
  r.hash = filled(6);
  r.case_id = id;
  reg.record_ruling(r, CaseStatus::Decided);
  EXPECT_EQ(hex(reg.cases_root()), "f526966edb090809254c2464100e733292e6cb9d18e71d1623b54998fcc24961");

  reg.set_precedent({filled(6), id, Article::SpendKeysNeverLeave, "h", 5, std::nullopt});
  EXPECT_EQ(reg.live_precedents().size(), 1u);
  // Overruling marks the entry and keeps it: precedent() still finds it with its mark, while
  // live_precedents() no longer lists it.
  reg.overrule(filled(6), filled(7));
  reg.overrule(filled(6), filled(8));  // the first mark stays
  EXPECT_EQ(reg.precedent(filled(6))->overruled_by, filled(7));
  EXPECT_TRUE(reg.live_precedents().empty());
  EXPECT_EQ(hex(reg.precedent_root()), "74a6172c99b18830174c96764ab469621bf7bd28a5eb0d2a2ea93a856204d8d8");
}

TEST(Ruling, Tally) {
  const std::vector<Hash32> panel = {filled(1), filled(2), filled(3)};
  struct Row {
    std::vector<Vote> votes;
    std::string error;  // empty: passes with (yes, no)
    uint32_t yes = 0, no = 0;
  };
  const std::string outsider = "vote from " + hex(filled(9)) + " is not from a panel member (or is a duplicate)";
  const std::string repeat = "vote from " + hex(filled(2)) + " is not from a panel member (or is a duplicate)";
  // Votes may come in any order, as the second row shows. The repeat row holds votes from all
  // three members plus a second one from filled(2), so it tests the duplicate rule apart from the
  // completeness rule. Two yes votes of three would be a majority, yet that row fails, because
  // each member must vote.
  const std::vector<Row> rows = {
      {{{filled(1), true}, {filled(2), true}, {filled(3), false}}, "", 2, 1},
      {{{filled(3), false}, {filled(1), false}, {filled(2), true}}, "", 1, 2},
      // The outsider fails even though every member voted too.
      {{{filled(1), true}, {filled(2), true}, {filled(3), true}, {filled(9), true}}, outsider},
      {{{filled(2), true}, {filled(2), false}, {filled(1), true}, {filled(3), true}}, repeat},
      {{{filled(1), true}, {filled(2), true}}, "every panel member must vote: 2 of 3"},
      {{}, "every panel member must vote: 0 of 3"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto got = Register::tally(panel, rows[i].votes);
    if (rows[i].error.empty()) {
      ASSERT_TRUE(got.ok()) << i;
      EXPECT_EQ(got.value(), (std::pair{rows[i].yes, rows[i].no})) << i;
    } else {
      ASSERT_FALSE(got.ok()) << i;
      EXPECT_EQ(got.error().text(), rows[i].error) << i;
    }
  }
}

TEST(Ruling, FileHearAppeal) {
  Register reg;
  const Hash32 p = filled(1), d = filled(2);
  ASSERT_TRUE(reg.file(p, d, Article::RightOfAppeal, "c", 1).value());
  EXPECT_FALSE(reg.file(p, d, Article::RightOfAppeal, "c", 1).value());  // identical: kept once
  EXPECT_EQ(reg.cases().size(), 1u);
  // Another filing reaching the same id is refused.
  ASSERT_TRUE(reg.file(p, std::nullopt, Article::PrivacyByDefault, "Ix", 0).value());
  // The numeral and claim of this filing join to the same text as those of the one above, and the
  // other inputs are equal, so the ids collide. The articles differ, so this is an error and not
  // the quiet `false` of an identical filing.
  const auto taken = reg.file(p, std::nullopt, Article::NoDisclosureWithoutOrder, "x", 0);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "another case already has this id \xe2\x80\x94 change the claim or the time");

  const Hash32 id = ruling::case_id(p, d, Article::RightOfAppeal, "c", 1);
  const std::vector<Hash32> panel = {filled(5), filled(6), filled(7)};
  // The case is unknown too, so this text shows that the panel's size is checked before the case
  // is looked up.
  EXPECT_EQ(reg.hear(filled(0xee), {filled(5), filled(6)}).error().text(), "a panel needs at least 3 members, got 2");
  EXPECT_EQ(reg.hear(filled(0xee), panel).error().text(), "no such case");
  EXPECT_EQ(reg.appeal(filled(0xee), p).error().text(), "no such case");
  ASSERT_TRUE(reg.hear(id, panel).ok());
  EXPECT_EQ(reg.hear(id, panel).error().text(), "case is Heard; this act needs Filed");
  EXPECT_EQ(reg.appeal(id, p).error().text(), "case is Heard; this act needs Decided");

  Ruling r;
  r.hash = filled(0x33);
  r.case_id = id;
  reg.record_ruling(r, CaseStatus::Decided);
  // A copy, not a reference: the comparison after the refused appeal would otherwise hold the case
  // against itself. A refused appeal must leave the case as it was.
  const Case before = *reg.find_case(id);
  EXPECT_EQ(reg.appeal(id, filled(9)).error().text(), "Art. VI: only a party may appeal");
  EXPECT_EQ(*reg.find_case(id), before);
  // A successful appeal returns the hash of the ruling appealed from, here the 0x33 recorded
  // above.
  EXPECT_EQ(reg.appeal(id, d).value(), filled(0x33));
  EXPECT_EQ(reg.find_case(id)->status, CaseStatus::OnAppeal);
  // The status is OnAppeal by now, so a status check made first would answer that the act needs
  // Decided. The once-only rule is tested before it.
  EXPECT_EQ(reg.appeal(id, p).error().text(), "Art. VI: a case may be appealed once");

  // Without a defendant only the plaintiff may appeal.
  const Hash32 solo = ruling::case_id(p, std::nullopt, Article::PrivacyByDefault, "Ix", 0);
  ASSERT_TRUE(reg.hear(solo, panel).ok());
  r.hash = filled(0x34);
  r.case_id = solo;
  reg.record_ruling(r, CaseStatus::Decided);
  // An absent defendant must not match a default-built id, so this appellant is refused like an
  // outsider.
  EXPECT_EQ(reg.appeal(solo, Hash32{}).error().text(), "Art. VI: only a party may appeal");
  EXPECT_TRUE(reg.appeal(solo, p).ok());
}

TEST(Ruling, ErrorTexts) {
  using K = RulingError::Kind;
  EXPECT_EQ(RulingError(K::NoSuchRuling).text(), "no such ruling");
  // The figures read for, then against: 1 for and 2 against print as (1-2).
  EXPECT_EQ(RulingError::verdict_contradicts_vote(Verdict::Remanded, 1, 2).text(),
            "verdict Remanded contradicts the vote (1-2)");
  EXPECT_EQ(RulingError::unknown_precedent(filled(0xab)).text(),
            "cites an overruled or unknown precedent " + hex(filled(0xab)));
  EXPECT_EQ(RulingError::evidence_not_proven(12, 3, "bad proof").text(),
            "Art. V: evidence at height 12 index 3 is not proven against the block's event_log_root (bad proof)");
  EXPECT_EQ(RulingError::wrong_status(CaseStatus::Final, CaseStatus::OnAppeal).text(),
            "case is Final; this act needs OnAppeal");
}

}  // namespace
}  // namespace ormek_court
