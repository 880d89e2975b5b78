/*
 * Drives the court through its acts: appointing, filing, hearing, ruling, appealing, revoking and
 * exporting. Each act is checked for its result, its docket entry and its effect on the court
 * root, and refused acts for leaving that root alone. A case must go through Filed, Heard,
 * Decided, OnAppeal and Final in that order, so helpers such as heard_case bring it to the state a
 * test needs. Courts here are built from one seed, and wallets are single repeated bytes, with
 * separate ranges for Justices, Magistrates and parties.
 */
#include "ormek_court/lib.hpp"

#include <gtest/gtest.h>

#include <vesk_core/hex.hpp>
#include <vesk_sqisign/sqisign.hpp>

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

const Hash32 kSeed = filled(0x42);

// The acts need no seal keys: courts here carry empty ones (the seal is tested with a real
// pair where packets are exported).
SupremeCourt court() { return SupremeCourt::with_keys(kSeed, CourtKeys{}); }

// Wallets 1..n as Justices (every rank from Magistrate up sits on panels; Justices also
// sit en banc).
SupremeCourt court_of(uint8_t justices, uint8_t magistrates = 0) {
  // Justices take ids from 1 and Magistrates from 0x80, so the two groups do not meet in the small
  // courts built here. An overlap would make appoint refuse the second membership.
  SupremeCourt c = court();
  for (uint8_t i = 1; i <= justices; ++i) EXPECT_TRUE(c.appoint(filled(i), Rank::Justice, i).ok());
  for (uint8_t i = 0; i < magistrates; ++i) {
    EXPECT_TRUE(c.appoint(filled(static_cast<uint8_t>(0x80 + i)), Rank::Magistrate, i).ok());
  }
  return c;
}

// The first `yes` of the panel vote yes, the rest no.
std::vector<Vote> votes(const std::vector<Hash32>& panel, size_t yes) {
  // Every member of the panel votes here, because a ruling with a silent member is refused. If
  // `yes` is larger than the panel, the vote is simply unanimous.
  std::vector<Vote> v;
  for (size_t i = 0; i < panel.size(); ++i) v.push_back({panel[i], i < yes});
  return v;
}

// Names the newest docket entry. The docket must not be empty, since back() has no element to
// return then.
std::string_view last_kind(const SupremeCourt& c) { return c.docket().entries().back().event.kind(); }

const Hash32 kPlaintiff = filled(0xa1), kDefendant = filled(0xd1);

// A case filed and heard by three; returns (case id, panel).
std::pair<Hash32, std::vector<Hash32>> heard_case(SupremeCourt& c, std::string_view claim = "claim") {
  // Parties, article and filing time are fixed, so the claim is what tells two cases in one court
  // apart. A repeated claim would give the same id and name the case already heard. The bench
  // needs three eligible members, or value() fails.
  const Hash32 id = c.file_case(kPlaintiff, kDefendant, Article::PrivacyByDefault, claim, 10).value();
  return {id, c.hear(id, 3, 11).value()};
}

// Roots by b3sum over the 211-byte input assembled by a separate script from the
// components' own known answers.
TEST(SupremeCourt, CourtRootKnownAnswers) {
  SupremeCourt c = court();
  EXPECT_EQ(hex(c.orders_root()), "1813acd56a39bf61324116d159b5cfae088aa3111c2bddbd4f9116f263b3e164");
  EXPECT_EQ(c.court_root_hex(), "769ab92be64d6523c09f265bc51cb856cafbca010b72c8af7f0f578a6ad52c07");
  ASSERT_TRUE(c.appoint(filled(1), Rank::Magistrate, 5).ok());
  // One appointment changes both the bench and the docket, and the new root reflects the court
  // after that act.
  EXPECT_EQ(c.court_root_hex(), "05196b9cc3b5645624de350b137d33894d4c530ce62585fb8e3b683f50f97ecf");
  EXPECT_EQ(c.docket().size(), 1u);
  EXPECT_EQ(last_kind(c), "JusticeAppointed");
}

TEST(SupremeCourt, AppointRefusal) {
  SupremeCourt c = court_of(1);
  const Hash32 before = c.court_root();
  // Offering a different rank does not help: membership goes by wallet. The unchanged root and
  // docket below show that the refusal is not logged.
  const auto again = c.appoint(filled(1), Rank::Clerk, 9);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, CourtError::Kind::Bench);
  EXPECT_EQ(again.error().text(), "already a member of the bench");
  EXPECT_EQ(c.court_root(), before);
  EXPECT_EQ(c.docket().size(), 1u);
}

TEST(SupremeCourt, FileCase) {
  SupremeCourt c = court();
  const Hash32 id = c.file_case(kPlaintiff, std::nullopt, Article::PrivacyByDefault, "Ix", 3).value();
  EXPECT_EQ(id, ruling::case_id(kPlaintiff, std::nullopt, Article::PrivacyByDefault, "Ix", 3));
  // Filing the same case again is no error. It returns the same id and adds no second case, though
  // the docket grows.
  EXPECT_EQ(c.file_case(kPlaintiff, std::nullopt, Article::PrivacyByDefault, "Ix", 3).value(), id);
  EXPECT_EQ(c.court_register().cases().size(), 1u);
  EXPECT_EQ(c.docket().by_case(id).size(), 2u);  // both filings logged

  const Hash32 before = c.court_root();
  // This article with the claim "x" yields the same id as the earlier article with "Ix". Because
  // the contents differ, the act refuses instead of handing back the id of the other case. The two
  // claim texts are needed exactly as they are for the ids to meet.
  const auto taken = c.file_case(kPlaintiff, std::nullopt, Article::NoDisclosureWithoutOrder, "x", 3);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "another case already has this id \xe2\x80\x94 change the claim or the time");
  // The byte 0xff does not occur in UTF-8 at all.
  const auto bad = c.file_case(kPlaintiff, std::nullopt, Article::PrivacyByDefault, "\xff", 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, CourtError::Kind::BadText);
  EXPECT_EQ(bad.error().text(), "claim is not valid UTF-8");
  EXPECT_EQ(c.court_root(), before);
}

TEST(SupremeCourt, HearSeatsAtLeastThree) {
  // Requests for 0, 1 or 2 seats are raised to three, not refused. Three itself is the boundary
  // that passes unchanged.
  for (uint64_t size : {0, 1, 2, 3}) {
    SupremeCourt c = court_of(4);
    const Hash32 id = c.file_case(kPlaintiff, std::nullopt, Article::Minimization, "c", 1).value();
    const auto panel = c.hear(id, size, 2).value();
    EXPECT_EQ(panel.size(), 3u) << size;
    EXPECT_EQ(c.court_register().find_case(id)->panel, panel);
    EXPECT_EQ(c.court_register().find_case(id)->status, CaseStatus::Heard);
    // Being drawn counts as one sitting for each member, in a bench where nobody had sat before.
    for (const Hash32& w : panel) EXPECT_EQ(c.bench().member(w)->panels_sat, 1u);
    EXPECT_EQ(last_kind(c), "HearingHeld");
  }
  SupremeCourt c = court_of(4);
  const Hash32 id = c.file_case(kPlaintiff, std::nullopt, Article::Minimization, "c", 1).value();
  const Hash32 before = c.court_root();
  // Five seats from four members fail and leave the case Filed, which is why the hearing with four
  // can still succeed below.
  EXPECT_EQ(c.hear(id, 5, 2).error().text(), "not enough eligible members for a panel of 5: have 4");
  EXPECT_EQ(c.hear(filled(0xee), 3, 2).error().text(), "no such case");
  EXPECT_EQ(c.court_root(), before);
  EXPECT_EQ(c.hear(id, 4, 2).value().size(), 4u);
  EXPECT_EQ(c.hear(id, 3, 2).error().text(), "case is Heard; this act needs Filed");
}

TEST(SupremeCourt, RuleVotesAndPrecedents) {
  // 1-2 fails whatever verdict was proposed.
  for (Verdict v : {Verdict::Upheld, Verdict::Reversed, Verdict::Remanded, Verdict::Dismissed}) {
    SupremeCourt c = court_of(3);
    const auto [id, panel] = heard_case(c);
    const Hash32 before = c.court_root();
    // One yes against two is a lost vote, and even Dismissed needs the majority behind it.
    const auto r = c.rule(id, v, "h", votes(panel, 1), {}, 12);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "verdict " + std::string(verdict_name(v)) + " contradicts the vote (1-2)");
    EXPECT_EQ(c.court_root(), before);
  }

  SupremeCourt c = court_of(3);
  const auto [id, panel] = heard_case(c);
  // Two of three is enough for a verdict. The second attempt fails on the state of the case,
  // although its vote is unanimous.
  EXPECT_EQ(c.rule(id, Verdict::Upheld, "h", votes(panel, 2), {}, 12).value() != Hash32{}, true);
  EXPECT_EQ(c.rule(id, Verdict::Upheld, "h", votes(panel, 3), {}, 12).error().text(),
            "case is Decided; this act needs Heard");
  const Case& decided = *c.court_register().find_case(id);
  ASSERT_EQ(decided.rulings.size(), 1u);
  const Ruling& r = *c.court_register().ruling(decided.rulings[0]);
  // The stored hash must follow from the ruling's own content, since the hash is what later
  // rulings cite.
  EXPECT_EQ(r.hash, Ruling::compute_hash(r));
  EXPECT_EQ(r.votes_for, 2u);
  EXPECT_EQ(r.votes_against, 1u);
  EXPECT_EQ(r.panel, panel);
  EXPECT_FALSE(r.en_banc);
  EXPECT_EQ(last_kind(c), "PrecedentSet");
  ASSERT_NE(c.court_register().precedent(r.hash), nullptr);
  for (const Hash32& w : panel) EXPECT_EQ(c.bench().member(w)->upheld, 0u);  // no counter moves

  // Dismissed: only RulingIssued, no precedent.
  const auto [id2, panel2] = heard_case(c, "second");
  const size_t entries = c.docket().size();
  // Citing r.hash works because the first ruling set a precedent that still stands.
  const Hash32 dismissed = c.rule(id2, Verdict::Dismissed, "", votes(panel2, 3), std::vector<Hash32>{r.hash}, 13).value();
  EXPECT_EQ(c.docket().size(), entries + 1);
  EXPECT_EQ(last_kind(c), "RulingIssued");
  EXPECT_EQ(c.court_register().precedent(dismissed), nullptr);

  // Citations: an unknown id, a ruling without precedent, a good one.
  const auto [id3, panel3] = heard_case(c, "third");
  // One valid citation does not cover for the other: the dismissed ruling exists but has no
  // precedent, and the error names it.
  EXPECT_EQ(c.rule(id3, Verdict::Upheld, "h", votes(panel3, 3), std::vector<Hash32>{r.hash, dismissed}, 14).error().text(),
            "cites an overruled or unknown precedent " + hex(dismissed));
  // The refused attempt left the case Heard, so it can be ruled on again without the citation.
  EXPECT_EQ(c.rule(id3, Verdict::Upheld, "h", votes(panel3, 3), {}, 14).ok(), true);

  // Tally refusals come before the citation check; bad holdings before everything.
  const auto [id4, panel4] = heard_case(c, "fourth");
  std::vector<Vote> two = votes(panel4, 2);
  // Dropping the single no leaves two yes votes of three. That would be a majority, but every
  // member has to vote. The unknown citation passed with them goes unmentioned because the tally
  // is checked first.
  two.pop_back();
  EXPECT_EQ(c.rule(id4, Verdict::Upheld, "h", two, std::vector<Hash32>{filled(9)}, 15).error().text(),
            "every panel member must vote: 2 of 3");
  // The byte 0xc3 opens a two-byte sequence that never ends. The votes are short too, yet the text
  // error is the one reported.
  EXPECT_EQ(c.rule(id4, Verdict::Upheld, "\xc3", two, {}, 15).error().text(), "holding is not valid UTF-8");
  EXPECT_EQ(c.rule(filled(0xee), Verdict::Upheld, "h", two, {}, 15).error().text(), "no such case");
}

TEST(SupremeCourt, CitingAnOverruledPrecedentFails) {
  SupremeCourt c = court_of(3);
  const auto [id, panel] = heard_case(c);
  const Hash32 first = c.rule(id, Verdict::Upheld, "h", votes(panel, 3), {}, 12).value();
  ASSERT_TRUE(c.appeal(id, kPlaintiff, 13).ok());
  const auto bench = c.bench().en_banc(id);
  // All three Justices reverse, which is enough to overrule the first ruling's precedent as well.
  // A bare majority on a larger bench would leave it citable, as DecideAppealTable shows.
  ASSERT_TRUE(c.decide_appeal(id, votes(bench, 3), "reversed", 14).value());
  ASSERT_TRUE(c.court_register().precedent(first)->overruled_by.has_value());
  const auto [id2, panel2] = heard_case(c, "again");
  EXPECT_EQ(c.rule(id2, Verdict::Upheld, "h", votes(panel2, 3), std::vector<Hash32>{first}, 15).error().text(),
            "cites an overruled or unknown precedent " + hex(first));
}

TEST(SupremeCourt, AppealRefusals) {
  SupremeCourt c = court_of(3);
  const auto [id, panel] = heard_case(c);
  EXPECT_EQ(c.appeal(id, kPlaintiff, 12).error().text(), "case is Heard; this act needs Decided");
  const Hash32 first = c.rule(id, Verdict::Upheld, "h", votes(panel, 3), {}, 12).value();
  // An appeal has to be filed before it can be decided, even when the votes are ready.
  EXPECT_EQ(c.decide_appeal(id, votes(c.bench().en_banc(id), 3), "h", 13).error().text(),
            "case is Decided; this act needs OnAppeal");
  EXPECT_EQ(c.appeal(id, filled(0x77), 13).error().text(), "Art. VI: only a party may appeal");
  // The defendant counts as a party just like the plaintiff. The act returns the hash of the
  // ruling under appeal.
  EXPECT_EQ(c.appeal(id, kDefendant, 13).value(), first);
  EXPECT_EQ(last_kind(c), "AppealFiled");
  // The case is OnAppeal by now, but the message is about the single appeal and not about the
  // state, so that rule is checked first.
  EXPECT_EQ(c.appeal(id, kPlaintiff, 14).error().text(), "Art. VI: a case may be appealed once");
}

TEST(SupremeCourt, EnBancTooSmallIsCheckedFirst) {
  SupremeCourt c = court_of(2, 3);  // two Justices: Magistrates do not sit en banc
  // The case id is unknown too, but the bench is seated and measured before the case is looked up.
  // The next line shows that the holding's text is checked earlier still.
  EXPECT_EQ(c.decide_appeal(filled(0xee), {}, "h", 1).error().text(), "a panel needs at least 3 members, got 2");
  EXPECT_EQ(c.decide_appeal(filled(0xee), {}, "\xff", 1).error().text(), "holding is not valid UTF-8");
  SupremeCourt d = court_of(3);
  EXPECT_EQ(d.decide_appeal(filled(0xee), {}, "h", 1).error().text(), "no such case");
}

// Appeals decided by f yes votes of an en-banc bench of k Justices.
TEST(SupremeCourt, DecideAppealTable) {
  // `k` is the size of the bench and `yes` the votes to reverse; the two flags are the expected
  // outcomes.
  struct Row {
    uint8_t k;
    size_t yes;
    bool reversed, overruled;
  };
  // Reversing takes more than half and overruling at least two thirds. With five Justices, 3 yes
  // reverse but 9 is below 10 when 3 times the votes is set against 2 times the bench, so the
  // precedent stands; 4 yes give 12 and overrule it. With four, 2 yes are a tie and the ruling is
  // upheld.
  const std::vector<Row> rows = {
      {3, 2, true, true},  {3, 1, false, false}, {4, 3, true, true},  {4, 2, false, false},
      {5, 4, true, true},  {5, 3, true, false},  {6, 4, true, true},  {6, 3, false, false},
      {7, 5, true, true},  {7, 4, true, false},  {7, 0, false, false},
  };
  for (const Row& row : rows) {
    const std::string at = "k=" + std::to_string(row.k) + " yes=" + std::to_string(row.yes);
    SupremeCourt c = court_of(row.k);
    const auto [id, panel] = heard_case(c);
    const Hash32 first = c.rule(id, Verdict::Upheld, "first", votes(panel, 3), {}, 12).value();
    ASSERT_EQ(c.appeal(id, kPlaintiff, 13).value(), first) << at;
    const auto bench = c.bench().en_banc(id);
    // Every Justice sits en banc, so the bench has to equal the row's k for the vote counts to
    // mean what the table says.
    ASSERT_EQ(bench.size(), row.k) << at;
    const size_t entries = c.docket().size();
    ASSERT_EQ(c.decide_appeal(id, votes(bench, row.yes), "second", 14).value(), row.reversed) << at;

    const Case& fin = *c.court_register().find_case(id);
    EXPECT_EQ(fin.status, CaseStatus::Final) << at;
    ASSERT_EQ(fin.rulings.size(), 2u) << at;
    const Ruling& r = *c.court_register().ruling(fin.rulings[1]);
    EXPECT_EQ(r.verdict, row.reversed ? Verdict::Reversed : Verdict::Upheld) << at;
    // The appeal ruling cites the one it reviewed without being asked to by the caller.
    EXPECT_EQ(r.cites, std::vector<Hash32>{first}) << at;
    EXPECT_TRUE(r.en_banc) << at;
    EXPECT_EQ(r.panel, bench) << at;
    EXPECT_EQ(r.votes_for + r.votes_against, row.k) << at;
    EXPECT_EQ(c.court_register().precedent(first)->overruled_by.has_value(), row.overruled) << at;
    // The new ruling becomes a precedent just when it replaces the old one. A reversal short of
    // two thirds sets none.
    EXPECT_EQ(c.court_register().precedent(r.hash) != nullptr, row.overruled) << at;
    // AppealDecided is logged in every row, and an overruling adds PrecedentOverruled after it.
    EXPECT_EQ(c.docket().size(), entries + (row.overruled ? 2 : 1)) << at;
    EXPECT_EQ(last_kind(c), row.overruled ? "PrecedentOverruled" : "AppealDecided") << at;
    for (const Hash32& w : panel) {
      const Justice& j = *c.bench().member(w);
      // The appeal settles the record of the members who gave the first ruling, one count each,
      // whichever way they had voted.
      EXPECT_EQ(j.reversed, row.reversed ? 1u : 0u) << at;
      EXPECT_EQ(j.upheld, row.reversed ? 0u : 1u) << at;
    }
    for (const Hash32& w : bench) {
      const bool sat = std::find(panel.begin(), panel.end(), w) != panel.end();
      // Sitting en banc counts as a sitting too, so members of the original panel reach two and
      // the others one.
      EXPECT_EQ(c.bench().member(w)->panels_sat, sat ? 2u : 1u) << at;
    }
  }
}

TEST(SupremeCourt, DismissedRulingIsNeverOverruled) {
  SupremeCourt c = court_of(3);
  const auto [id, panel] = heard_case(c);
  const Hash32 first = c.rule(id, Verdict::Dismissed, "out", votes(panel, 3), {}, 12).value();
  ASSERT_TRUE(c.appeal(id, kPlaintiff, 13).ok());
  // A unanimous reversal would overrule a precedent, but a dismissal set none. The new ruling does
  // not become one either, so the register stays empty.
  EXPECT_TRUE(c.decide_appeal(id, votes(c.bench().en_banc(id), 3), "in", 14).value());
  EXPECT_EQ(last_kind(c), "AppealDecided");
  EXPECT_EQ(c.court_register().precedent(first), nullptr);
  EXPECT_TRUE(c.court_register().precedents().empty());
}

TEST(SupremeCourt, RootTracksHistory) {
  // Runs a fixed series of acts and notes the court root at the start and after each stage, seven
  // roots in total. It returns nothing because ASSERT needs a void function.
  auto history = [](SupremeCourt& c, std::vector<Hash32>& roots) {
    roots.push_back(c.court_root());
    for (uint8_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(c.appoint(filled(i), Rank::Justice, i).ok());
      roots.push_back(c.court_root());
    }
    const auto [id, panel] = heard_case(c);
    roots.push_back(c.court_root());
    ASSERT_TRUE(c.rule(id, Verdict::Upheld, "h", votes(panel, 2), {}, 12).ok());
    roots.push_back(c.court_root());
    ASSERT_TRUE(c.revoke_disclosure(filled(0x0e), "withdrawn", 13).ok());
    roots.push_back(c.court_root());
  };
  SupremeCourt a = court(), b = court();
  std::vector<Hash32> ra, rb;
  history(a, ra);
  history(b, rb);
  // Same seed and same acts must give the same roots at every stage, so nothing random or tied to
  // the wall clock may enter the root.
  EXPECT_EQ(ra, rb);
  for (size_t i = 1; i < ra.size(); ++i) EXPECT_NE(ra[i], ra[i - 1]) << i;
}

TEST(SupremeCourt, Revocation) {
  SupremeCourt c = court();
  // No order with this id exists. The revocation is accepted all the same and can be found in the
  // docket by that id.
  ASSERT_TRUE(c.revoke_disclosure(filled(0x0e), "withdrawn", 7).ok());
  EXPECT_EQ(c.revoked().count(filled(0x0e)), 1u);
  EXPECT_EQ(last_kind(c), "DisclosureRevoked");
  EXPECT_EQ(c.docket().entries().back().ts, 7u);
  EXPECT_EQ(c.docket().by_order(filled(0x0e)).size(), 1u);
  // These three bytes encode a surrogate code point, which UTF-8 forbids although the byte pattern
  // looks regular. Nothing is revoked or logged.
  EXPECT_EQ(c.revoke_disclosure(filled(0x0f), "\xed\xa0\x80", 8).error().text(), "reason is not valid UTF-8");
  EXPECT_EQ(c.revoked().size(), 1u);
  EXPECT_EQ(c.docket().size(), 1u);
}

// Exports: the refusals run without keys; one court key for the binary signs two packets.
const CourtKeys& real_keys() {
  // The static local makes the key pair on first use, so a run that skips the tests needing it
  // does not pay for key generation.
  static const CourtKeys keys = CourtKeys::from_seed(kSeed);
  return keys;
}

// Heights 1 to 9 are in scope, so an export must be given all nine blocks. Granted at 120 with a
// lifetime of 50, the order ends at 170.
DisclosureRequest tax_request() {
  DisclosureRequest r;
  r.jurisdiction = {"DK", "SKAT"};
  r.purpose = Purpose::Tax;
  r.scope = disclosure::tax_scope(filled(0x5a), 1, 9);
  r.reason = "annual return";
  r.requested_ts = 100;
  r.ttl_secs = 50;
  return r;
}

Hash32 grant(SupremeCourt& c, const DisclosureRequest& r) {
  // Height 9 and time 120 have to match the call below: they enter the order id, and the id
  // decides which panel may vote.
  const auto panel = c.bench().select_panel(disclosure::order_id(r, 9, 120), 3).value();
  return c.order_disclosure(r, std::nullopt, votes(panel, 3), 9, 120).value();
}

std::vector<BlockEvents> blocks_with_sends(uint8_t to) {
  ormek_events::Send send;
  send.from = filled(0x5a);
  send.to = filled(to);
  send.amount = 7;
  send.fee = 1;
  ormek_events::MintReward reward;
  reward.miner = filled(0x33);
  reward.height = 4;
  std::vector<BlockEvents> blocks;
  for (uint64_t h = 1; h <= 9; ++h) {
    std::vector<ormek_events::OrmekEvent> events;
    // Block 4 alone has events, with the reward at index 0 and the send at index 1. The other
    // blocks are empty but must exist, because a missing height ends the export.
    if (h == 4) events = {reward, send};
    blocks.push_back(BlockEvents::seal(h, std::move(events)));
  }
  return blocks;
}

TEST(SupremeCourt, ExportRefusalsChangeNothing) {
  SupremeCourt c = court_of(3);
  const Hash32 id = grant(c, tax_request());
  const auto blocks = blocks_with_sends(0x77);
  // Compares root, docket length and exports, so a refusal that left any trace in them would show
  // up.
  auto unchanged = [&](const SupremeCourt& before, const SupremeCourt& after) {
    EXPECT_EQ(before.court_root(), after.court_root());
    EXPECT_EQ(before.docket().size(), after.docket().size());
    EXPECT_TRUE(after.exported().empty());
  };
  // A full copy of the court serves as the snapshot, taken after the grant so that the grant's own
  // entry is not counted as a change.
  const SupremeCourt before = c;
  EXPECT_EQ(c.export_disclosure(filled(0xee), blocks, {}, 9, 120).error().text(), "no such order");
  // The court's keys are empty here: the seal fails, and nothing is recorded.
  const auto unsigned_export = c.export_disclosure(id, blocks, {}, 9, 120);
  ASSERT_FALSE(unsigned_export.ok());
  EXPECT_EQ(unsigned_export.error().kind, CourtError::Kind::Disclosure);
  EXPECT_EQ(unsigned_export.error().text(), "seal invalid: SQIsign: pk must be 129 bytes (Level 5), got 0");
  // The keys are still empty, but expiry is reported, so the order's lifetime is checked before
  // the seal is made. At 170 exactly, the order is over.
  EXPECT_EQ(c.export_disclosure(id, blocks, {}, 9, 170).error().text(), "Art. XI: order expired at 170, now 170");
  unchanged(before, c);

  // Revoked: checked before the lookup, so an id that was never an order says so too.
  ASSERT_TRUE(c.revoke_disclosure(id, "withdrawn", 10).ok());
  ASSERT_TRUE(c.revoke_disclosure(filled(0xee), "never granted", 11).ok());
  // A second snapshot is needed since the two revocations themselves changed the docket and the
  // root.
  const SupremeCourt revoked = c;
  EXPECT_EQ(c.export_disclosure(id, blocks, {}, 12, 120).error().text(), "order was revoked");
  EXPECT_EQ(c.export_disclosure(filled(0xee), blocks, {}, 12, 120).error().text(), "order was revoked");
  unchanged(revoked, c);
}

TEST(SupremeCourt, ExportRecordsEachPacket) {
  SupremeCourt c = SupremeCourt::with_keys(kSeed, real_keys());
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(c.appoint(filled(i), Rank::Justice, i).ok());
  const Hash32 id = grant(c, tax_request());

  Hash32 last_root{};
  // The recipient differs between the rounds, which changes the send and with it the packet root.
  // The same order may be exported repeatedly while it lasts.
  for (uint8_t to : {0x77, 0x78}) {
    const Hash32 root_before = c.court_root();
    const size_t entries = c.docket().size();
    const DisclosurePacket p = c.export_disclosure(id, blocks_with_sends(to), {}, 30 + to, 120).value();
    const SealBody& body = p.seal.body;
    EXPECT_EQ(body.court_root, root_before);  // the packet never covers its own export
    EXPECT_EQ(body.issued_ts, 120u);
    EXPECT_EQ(body.order_id, id);
    ASSERT_EQ(p.records.size(), 1u);  // the Send; a MintReward is outside the subject's events
    EXPECT_EQ(p.records[0].index, 1u);
    EXPECT_EQ(p.seal.court_pubkey_hex, vesk_core::hex_encode(real_keys().public_key));
    const auto sig = vesk_core::hex_decode(p.seal.sig_hex).value();
    // The signature is checked over signing_bytes of the body with the court's public key,
    // independently of the code that made the seal.
    EXPECT_TRUE(vesk_sqisign::verify(vesk_core::as_bytes(SealBody::signing_bytes(body)), sig,
                                     real_keys().public_key)
                    .value());

    ASSERT_EQ(c.docket().size(), entries + 1);
    const DocketEntry& e = c.docket().entries().back();
    // The docket is stamped with the height argument, 149 and then 150, while the seal carries the
    // time of 120.
    EXPECT_EQ(e.ts, 30u + to);
    const auto* exported = std::get_if<events::DisclosureExported>(&e.event.v);
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported->order, id);
    EXPECT_EQ(exported->packet_root, body.packet_root);
    EXPECT_EQ(exported->records, 1u);
    EXPECT_EQ(exported->redacted_fields, body.redacted_fields);
    EXPECT_EQ(exported->viewing_grants, 0u);
    // The map keeps the latest packet root for the order. Earlier exports remain traceable through
    // their docket entries.
    EXPECT_EQ(c.exported().at(id), body.packet_root);
    EXPECT_NE(body.packet_root, last_root);
    last_root = body.packet_root;
  }
  EXPECT_EQ(c.docket().by_order(id).size(), 3u);  // ordered, exported twice
}

TEST(SupremeCourt, FromSeedDerivesTheKeys) {
  const SupremeCourt c = SupremeCourt::from_seed(kSeed);
  // Deriving twice from one seed must give the same key, or a court restored from its seed could
  // not vouch for packets it had sealed before.
  EXPECT_EQ(c.public_key(), real_keys().public_key);
  EXPECT_EQ(c.public_key().size(), 129u);
  EXPECT_EQ(real_keys().secret_key.size(), 705u);
  // court() has empty keys and yet the same root, so the key pair does not enter the root.
  EXPECT_EQ(c.court_root(), court().court_root());
  EXPECT_EQ(c.docket().size(), 0u);
}

TEST(SupremeCourt, ErrorTexts) {
  EXPECT_EQ(CourtError::no_such_order().text(), "no such order");
  // The arguments are the yes votes and the panel size, in the order the text prints them.
  EXPECT_EQ(CourtError::no_majority(2, 3).text(),
            "Art. II: a disclosure order needs a panel majority of at least three Magistrates (2 of 3)");
  EXPECT_EQ(CourtError::refused(Article::SpendKeysNeverLeave, "why").text(), "Art. III: why");
  EXPECT_EQ(CourtError::of(DisclosureError::revoked()).text(), "order was revoked");
  EXPECT_EQ(CourtError::bad_text("country").text(), "country is not valid UTF-8");
}

}  // namespace
}  // namespace ormek_court
