/*
 * Tests how the court grants a disclosure order: the panel draw, the vote, the rules on scope, key
 * kind and case, and the expiry. A test builds a court of Magistrates, derives the order id from
 * request, height and time, draws the same panel the court will draw, and votes with it. The panel
 * must be drawn again whenever the request or the time changes, because the id seeds the draw and
 * votes from other wallets are refused. Refusals are checked for their text and for what they
 * leave behind in the docket and the order book.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include <vesk_core/hex.hpp>

#include "ormek_court/lib.hpp"

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

constexpr uint64_t kHeight = 20, kNow = 1'000;

// Appoints wallets 1 to n, leaving one docket entry per appointment, which is why later tests
// count from 5 or 2 entries. EXPECT is used since ASSERT cannot stand in a function that returns a
// value.
SupremeCourt court_of(uint8_t magistrates) {
  SupremeCourt c = SupremeCourt::with_keys(filled(0x42), CourtKeys{});
  for (uint8_t i = 1; i <= magistrates; ++i) EXPECT_TRUE(c.appoint(filled(i), Rank::Magistrate, 0).ok());
  return c;
}

// The request is stated at 900 and lives 50 seconds. Counted from its own time it would end at
// 950, before the court's clock of 1000, but expiry counts from the grant and gives 1050.
DisclosureRequest tax_request() {
  DisclosureRequest r;
  r.jurisdiction = {"DK", "SKAT"};
  r.purpose = Purpose::Tax;
  r.scope = disclosure::tax_scope(filled(0x5a), 10, kHeight);
  r.reason = "annual return";
  r.requested_ts = kNow - 100;
  r.ttl_secs = 50;
  return r;
}

// The panel the court draws for this request, and its votes: the first `yes` vote yes.
std::vector<Hash32> panel_for(const SupremeCourt& c, const DisclosureRequest& r) {
  return c.bench().select_panel(disclosure::order_id(r, kHeight, kNow), 3).value();
}
// Builds `count` votes from the front of the panel, so a count below the panel size leaves the
// last members silent. It must not exceed the panel's size, since members are read by index.
std::vector<Vote> votes(const std::vector<Hash32>& panel, size_t yes, size_t count = 3) {
  std::vector<Vote> v;
  for (size_t i = 0; i < count; ++i) v.push_back({panel[i], i < yes});
  return v;
}

TEST(Granting, GrantsByPanelMajority) {
  SupremeCourt c = court_of(5);
  const DisclosureRequest r = tax_request();
  const auto panel = panel_for(c, r);
  // Two yes votes and one no carry the order. The third member has to vote as well, as the silent
  // case in Refusals shows.
  const Hash32 id = c.order_disclosure(r, std::nullopt, votes(panel, 2), kHeight, kNow).value();
  EXPECT_EQ(id, disclosure::order_id(r, kHeight, kNow));
  const DisclosureOrder& o = c.orders().at(id);
  EXPECT_EQ(o.request, r);
  EXPECT_EQ(o.case_id, std::nullopt);
  EXPECT_EQ(o.issued_height, kHeight);
  EXPECT_EQ(o.issued_ts, kNow);
  EXPECT_EQ(o.expires_ts, kNow + 50);
  EXPECT_EQ(o.panel, panel);
  EXPECT_EQ(o.votes_for, 2u);
  EXPECT_EQ(o.minimization, disclosure::minimization_for(Purpose::Tax));

  // The entry is read before the next grant appends to the docket, so the checks on it have to
  // stay above that second call.
  const DocketEntry& e = c.docket().entries().back();
  EXPECT_EQ(e.ts, kHeight);  // stamped with the height, not the time
  const auto* ordered = std::get_if<events::DisclosureOrdered>(&e.event.v);
  ASSERT_NE(ordered, nullptr);
  EXPECT_EQ(ordered->order, id);
  EXPECT_EQ(ordered->jurisdiction, "DK/SKAT");
  EXPECT_EQ(ordered->purpose, Purpose::Tax);
  EXPECT_EQ(ordered->subjects, 1u);
  EXPECT_EQ(ordered->from_height, 10u);
  EXPECT_EQ(ordered->to_height, kHeight);
  EXPECT_EQ(ordered->expires_ts, kNow + 50);
  EXPECT_EQ(ordered->votes_for, 2u);
  EXPECT_EQ(ordered->panel, 3u);

  // The same request, height and time again replaces the order.
  ASSERT_EQ(c.order_disclosure(r, std::nullopt, votes(panel, 3), kHeight, kNow).value(), id);
  EXPECT_EQ(c.orders().size(), 1u);
  // The three yes votes of the second grant overwrite the two of the first. Votes are not part of
  // the id, which is why both grants land on the same order.
  EXPECT_EQ(c.orders().at(id).votes_for, 3u);
}

// Refusals and failures in the act's order; `logged` tells whether DisclosureRefused was
// appended. Nothing else is ever recorded.
TEST(Granting, Refusals) {
  const std::string spend = "Art. III: a spend key is not disclosable by any Order, panel, or vote";
  const std::string court_order = "Art. II: a CourtOrder disclosure needs a decided case";
  // `yes` and `count` feed votes(), `error` is the exact text expected, and `logged` says whether
  // the docket grows by one.
  struct Row {
    std::string what;
    DisclosureRequest request;
    std::optional<Hash32> case_id;
    size_t yes, count;
    std::string error;
    bool logged;
  };
  DisclosureRequest spend_empty = tax_request();
  spend_empty.key_kind = KeyKind::Spend;
  spend_empty.scope.from_height = 30;  // to_height below from_height: the spend refusal wins
  DisclosureRequest empty = tax_request();
  // From 21 to 20: the smallest step that makes the range empty.
  empty.scope.from_height = kHeight + 1;
  DisclosureRequest co = tax_request();
  co.purpose = Purpose::CourtOrder;
  DisclosureRequest bad_country = tax_request();
  // The byte 0x80 can only continue a UTF-8 sequence, so after a plain D it is invalid.
  bad_country.jurisdiction.country = "D\x80";
  DisclosureRequest bad_reason = tax_request();
  // The spend key would earn a logged refusal, but the row expects the text error and no entry.
  // Text is thus checked before the spend rule.
  bad_reason.key_kind = KeyKind::Spend;
  bad_reason.reason = "\xf8";
  const std::vector<Row> rows = {
      {"spend", spend_empty, std::nullopt, 3, 3, spend, true},
      {"empty scope", empty, std::nullopt, 3, 3, "scope is empty: to_height < from_height", false},
      {"court order, no case", co, std::nullopt, 3, 3, court_order, true},
      {"court order, unknown case", co, filled(0xee), 3, 3, court_order, true},
      {"third silent", tax_request(), std::nullopt, 2, 2,
       "Art. II: a disclosure order needs a panel majority of at least three Magistrates (2 of 3)", false},
      {"one of three", tax_request(), std::nullopt, 1, 3,
       "Art. II: a disclosure order needs a panel majority of at least three Magistrates (1 of 3)", false},
      {"no votes", tax_request(), std::nullopt, 0, 0,
       "Art. II: a disclosure order needs a panel majority of at least three Magistrates (0 of 3)", false},
      {"bad country", bad_country, std::nullopt, 3, 3, "country is not valid UTF-8", false},
      {"bad reason", bad_reason, std::nullopt, 3, 3, "reason is not valid UTF-8", false},
  };
  for (const Row& row : rows) {
    // A fresh court per row keeps one row's docket entry out of the next row's counts.
    SupremeCourt c = court_of(5);
    const size_t entries = c.docket().size();
    const Hash32 before = c.orders_root();
    // The panel is the correct one even for requests that must fail, so no row can be refused for
    // a foreign vote.
    const auto got = c.order_disclosure(row.request, row.case_id, votes(panel_for(c, row.request), row.yes, row.count),
                                        kHeight, kNow);
    ASSERT_FALSE(got.ok()) << row.what;
    EXPECT_EQ(got.error().text(), row.error) << row.what;
    EXPECT_TRUE(c.orders().empty()) << row.what;
    // A logged refusal changes the docket but must leave the orders root as it was.
    EXPECT_EQ(c.orders_root(), before) << row.what;
    ASSERT_EQ(c.docket().size(), entries + (row.logged ? 1 : 0)) << row.what;
    if (row.logged) {
      const DocketEntry& e = c.docket().entries().back();
      EXPECT_EQ(e.ts, kHeight) << row.what;
      const auto* refused = std::get_if<events::DisclosureRefused>(&e.event.v);
      ASSERT_NE(refused, nullptr) << row.what;
      EXPECT_EQ(refused->order, disclosure::order_id(row.request, kHeight, kNow)) << row.what;
      // The docket keeps the article and the reason apart; joined, they must equal the text the
      // caller received.
      EXPECT_EQ(article_display(refused->article) + ": " + refused->reason, row.error) << row.what;
    }
  }
}

TEST(Granting, VotesFromOutsideOrTwice) {
  SupremeCourt c = court_of(5);
  const DisclosureRequest r = tax_request();
  const auto panel = panel_for(c, r);
  // Five Magistrates and three seats leave two outside the panel. The loop keeps the last one it
  // finds.
  Hash32 outsider{};
  for (uint8_t i = 1; i <= 5; ++i) {
    if (std::find(panel.begin(), panel.end(), filled(i)) == panel.end()) outsider = filled(i);
  }
  // Three valid yes votes would be enough alone, yet one foreign vote refuses the act instead of
  // being ignored.
  std::vector<Vote> with_outsider = votes(panel, 3);
  with_outsider.push_back({outsider, true});
  EXPECT_EQ(c.order_disclosure(r, std::nullopt, with_outsider, kHeight, kNow).error().text(),
            "vote from " + hex(outsider) + " is not from a panel member (or is a duplicate)");
  // Two members vote and the second votes again, so three yes votes arrive from two people.
  // Counting votes without checking for repeats would grant the order.
  std::vector<Vote> twice = votes(panel, 2, 2);
  twice.push_back({panel[1], true});
  EXPECT_EQ(c.order_disclosure(r, std::nullopt, twice, kHeight, kNow).error().text(),
            "vote from " + hex(panel[1]) + " is not from a panel member (or is a duplicate)");
  EXPECT_TRUE(c.orders().empty());
  EXPECT_EQ(c.docket().size(), 5u);  // the appointments only
}

TEST(Granting, TooFewMembers) {
  SupremeCourt c = court_of(2);
  // No votes are passed, but the error is about the bench: the panel is drawn before any vote is
  // looked at.
  const auto got = c.order_disclosure(tax_request(), std::nullopt, {}, kHeight, kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, CourtError::Kind::Bench);
  EXPECT_EQ(got.error().text(), "not enough eligible members for a panel of 3: have 2");
  EXPECT_EQ(c.docket().size(), 2u);
}

TEST(Granting, CaseRules) {
  SupremeCourt c = court_of(5);
  // A Tax request keeps even an unknown case id.
  const DisclosureRequest tax = tax_request();
  const Hash32 id = c.order_disclosure(tax, filled(0xee), votes(panel_for(c, tax), 2), kHeight, kNow).value();
  EXPECT_EQ(c.orders().at(id).case_id, filled(0xee));

  // A CourtOrder needs the case Decided (or Final).
  DisclosureRequest co = tax_request();
  co.purpose = Purpose::CourtOrder;
  const Hash32 case_id = c.file_case(filled(0xa1), std::nullopt, Article::NoDisclosureWithoutOrder, "c", 1).value();
  // The case is merely filed here, and after the hearing below it still does not qualify. The same
  // request goes through once a ruling has been given.
  EXPECT_EQ(c.order_disclosure(co, case_id, votes(panel_for(c, co), 3), kHeight, kNow).error().text(),
            "Art. II: a CourtOrder disclosure needs a decided case");
  const auto hearing = c.hear(case_id, 3, 2).value();
  EXPECT_FALSE(c.order_disclosure(co, case_id, votes(panel_for(c, co), 3), kHeight, kNow).ok());
  std::vector<Vote> all;
  for (const Hash32& w : hearing) all.push_back({w, true});
  ASSERT_TRUE(c.rule(case_id, Verdict::Upheld, "disclose", all, {}, 3).ok());
  const Hash32 granted = c.order_disclosure(co, case_id, votes(panel_for(c, co), 3), kHeight, kNow).value();
  EXPECT_EQ(c.orders().at(granted).minimization, disclosure::minimization_for(Purpose::CourtOrder));
}

TEST(Granting, EdgeScopesAndExpiry) {
  SupremeCourt c = court_of(3);
  DisclosureRequest r = tax_request();
  r.scope.from_height = r.scope.to_height;  // one block
  // One below the largest 64-bit value: adding 10 seconds would wrap round to 8 and make the order
  // look long expired. The expiry is expected to stop at the maximum instead. The stated time
  // equals the clock, so the time window does not interfere.
  const uint64_t late = std::numeric_limits<uint64_t>::max() - 1;
  r.requested_ts = late;
  r.ttl_secs = 10;
  const auto panel = c.bench().select_panel(disclosure::order_id(r, kHeight, late), 3).value();
  const Hash32 id = c.order_disclosure(r, std::nullopt, votes(panel, 2), kHeight, late).value();
  EXPECT_EQ(c.orders().at(id).expires_ts, std::numeric_limits<uint64_t>::max());
}

// The requester states requested_ts; the court's clock is issued_ts. A stated time far
// from the clock is refused with nothing recorded, and the expiry counts from the clock
// with the lifetime capped, so no stated time keeps an order alive.
TEST(Granting, StatedTimeCannotDodgeExpiry) {
  struct Case {
    uint64_t stated;
    uint64_t ttl;
    std::optional<uint64_t> expires;  // none: refused
  };
  // The year is 365 days of 86,400 seconds, the longest lifetime an order can get. A request for
  // one second more is granted and cut to 1,831,536,000.
  constexpr uint64_t kClock = 1'800'000'000, kYear = 31'536'000;
  // The window includes 300 seconds on both sides and excludes 301. An early statement does not
  // shorten the order: stated 300 seconds back with a lifetime of 50, it still ends 50 seconds
  // after the clock.
  const Case cases[] = {
      {kClock, 50, kClock + 50},
      {kClock - 300, 50, kClock + 50},
      {kClock + 300, 50, kClock + 50},
      {kClock - 301, 50, std::nullopt},
      {kClock + 301, 50, std::nullopt},
      {std::numeric_limits<uint64_t>::max() - 1, 10, std::nullopt},
      {kClock, std::numeric_limits<uint64_t>::max(), kClock + kYear},
      {kClock, kYear + 1, kClock + kYear},
  };
  for (const auto& row : cases) {
    SupremeCourt c = court_of(3);
    DisclosureRequest r = tax_request();
    r.requested_ts = row.stated;
    r.ttl_secs = row.ttl;
    // The stated time is part of the request and so of the id, which means each row has to draw
    // its own panel.
    const auto panel = c.bench().select_panel(disclosure::order_id(r, kHeight, kClock), 3).value();
    const size_t docket = c.docket().entries().size();
    const auto got = c.order_disclosure(r, std::nullopt, votes(panel, 3), kHeight, kClock);
    if (!row.expires) {
      ASSERT_FALSE(got.ok()) << row.stated;
      EXPECT_EQ(got.error().kind, CourtError::Kind::RequestTime) << row.stated;
      EXPECT_EQ(got.error().text(), "requested_ts " + std::to_string(row.stated) +
                                        " is more than 300 s from the court's clock (1800000000)");
      EXPECT_EQ(c.docket().entries().size(), docket) << row.stated;
      EXPECT_TRUE(c.orders().empty()) << row.stated;
      // A refused row has no order id, so the lookup below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.stated << ": " << got.error().text();
    EXPECT_EQ(c.orders().at(*got).expires_ts, *row.expires) << row.stated << "/" << row.ttl;
  }
}

// The orders root by b3sum over "ormek-court/orders" || id || expires_ts || votes_for ||
// exported root or zeros || revoked byte, assembled by a separate script.
TEST(Granting, OrdersRootKnownAnswers) {
  SupremeCourt c = court_of(3);
  const DisclosureRequest r = tax_request();
  const Hash32 id = c.order_disclosure(r, std::nullopt, votes(panel_for(c, r), 2), kHeight, kNow).value();
  // The id is computed from the request, kHeight and kNow, and enters the roots below. Changing
  // those fixtures means working out the literals again.
  EXPECT_EQ(hex(id), "4135bb6a186894237e05862d30c5e22c7b89a36bd96462a507cd23ecbb1aa13f");
  EXPECT_EQ(hex(c.orders_root()), "0f9effa9660b0aa82349aeca1b66edc58997e6f5655130f504a54eee9b63d3ed");
  ASSERT_TRUE(c.revoke_disclosure(id, "withdrawn", 30).ok());
  // Revoking flips the order's revoked byte, so the root moves although id, expiry and votes stay
  // the same.
  EXPECT_EQ(hex(c.orders_root()), "aa11025abe2138bae44b1ff34697fc2c607803d82e5e3c21f40990fd048488ab");
  ASSERT_TRUE(c.revoke_disclosure(filled(0x0e), "never an order", 31).ok());
  EXPECT_EQ(hex(c.orders_root()), "aa11025abe2138bae44b1ff34697fc2c607803d82e5e3c21f40990fd048488ab");  // ids without orders do not enter
}

}  // namespace
}  // namespace ormek_court
