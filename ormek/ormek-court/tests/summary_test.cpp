/*
 * Checks how `summarize` reduces an order and its disclosed records to a `Summary`, and how
 * `write_json` renders that. The scope figures come from the order, the token totals from each
 * record's kind, role and fields. Amounts enter as decimal text and leave as quoted decimal text,
 * while heights and counts are written as bare numbers. Totals stop at the 128-bit maximum,
 * whereas text that cannot be read as an amount counts as 0.
 */
#include "ormek_court/summary.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ormek_court/court_json.hpp"

namespace ormek_court {
namespace {

constexpr u128 kMax = std::numeric_limits<u128>::max();
// The key under which per_token files a record that has no token field.
const std::string kNative(64, '0');
const std::string kT(64, 'a');

DisclosedRecord rec(std::string kind, std::string role, FieldMap fields, uint64_t height = 1) {
  DisclosedRecord r;
  r.height = height;
  r.kind = std::move(kind);
  r.role = std::move(role);
  r.fields = std::move(fields);
  return r;
}

DisclosureOrder order_with(size_t subjects) {
  DisclosureOrder o;
  for (size_t i = 0; i < subjects; ++i) {
    Hash32 h{};
    // Subjects are kept in a set and these ids differ in their first byte alone, so the helper
    // gives distinct subjects for counts up to 256; beyond that ids repeat and the set stays
    // smaller.
    h[0] = static_cast<uint8_t>(i);
    o.request.scope.subjects.insert(h);
  }
  o.request.scope.from_height = 3;
  o.request.scope.to_height = 30;
  return o;
}

TEST(Summary, NoRecords) {
  const Summary s = summarize(order_with(2), {});
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.redacted_fields, 0u);
  EXPECT_EQ(s.subjects, 2u);
  EXPECT_EQ(s.from_height, 3u);
  EXPECT_EQ(s.to_height, 30u);
  // With no records there is no height to report, so both stay unset and become null in the JSON,
  // not 0.
  EXPECT_FALSE(s.first_height.has_value());
  EXPECT_FALSE(s.last_height.has_value());
  EXPECT_TRUE(s.per_token.empty());
  EXPECT_TRUE(s.per_kind.empty());
  EXPECT_TRUE(s.attested_empty);
  CourtJson w;
  write_json(w, s);
  EXPECT_EQ(w.text(),
            R"({"records":0,"redacted_fields":0,"subjects":2,"from_height":3,"to_height":30,"first_height":null,)"
            R"("last_height":null,"per_token":{},"per_kind":{},"attested_empty":true})");
}

TEST(Summary, FirstAndLastAreListPositions) {
  const std::vector<DisclosedRecord> rs = {rec("Send", "sender", {}, 9), rec("Send", "sender", {}, 4),
                                           rec("Send", "sender", {}, 7)};
  const Summary s = summarize(order_with(1), rs);
  // For heights 9, 4, 7 the result is 9 and 7, the front and back of the list; the lowest, 4,
  // appears nowhere. They are the lowest and highest heights only when the list ascends.
  EXPECT_EQ(s.first_height, 9u);
  EXPECT_EQ(s.last_height, 7u);
  EXPECT_EQ(s.records, 3u);
  EXPECT_FALSE(s.attested_empty);
}

TEST(Summary, AdditionsByKindAndRole) {
  struct Row {
    DisclosedRecord r;
    TokenTotals want;
  };
  const FieldMap sf = {{"amount", "5"}, {"fee", "1"}, {"token", kT}};
  const FieldMap rf = {{"amount", "5"}, {"token", kT}};
  // The role picks the side. The same Send fields give sent 5 and fees 1 for the sender or "any",
  // but received 5 and no fee for the recipient. BankExecuted counts as money out unless the role
  // is recipient, and a swap is read from in_amount.
  const Row rows[] = {
      {rec("Send", "sender", sf), {.sent = 5, .fees = 1}},
      {rec("Send", "any", sf), {.sent = 5, .fees = 1}},
      {rec("Send", "recipient", sf), {.received = 5}},
      {rec("Send", "treasury", sf), {}},
      {rec("Receive", "recipient", rf), {.received = 5}},
      {rec("Receive", "any", rf), {.received = 5}},
      {rec("Receive", "sender", rf), {.sent = 5}},
      {rec("SwapExecuted", "any", {{"in_amount", "8"}, {"fee", "2"}, {"token", kT}}), {.sent = 8, .fees = 2}},
      {rec("MintReward", "miner", {{"amount", "3"}, {"token", kT}}), {.mined = 3}},
      {rec("WelfareClaimed", "citizen", {{"amount", "4"}, {"token", kT}}), {.welfare = 4}},
      {rec("BankExecuted", "recipient", rf), {.bank_in = 5}},
      {rec("BankExecuted", "treasury", rf), {.bank_out = 5}},
      {rec("BankExecuted", "any", rf), {.bank_out = 5}},
      {rec("BankProposed", "treasury", rf), {}},
  };
  for (const auto& row : rows) {
    const Summary s = summarize(order_with(1), std::span(&row.r, 1));
    // Holds for rows that add nothing too: a Send seen as treasury still opens an entry for its
    // token, with zero totals.
    ASSERT_EQ(s.per_token.size(), 1u) << row.r.kind;
    EXPECT_EQ(s.per_token.at(kT), row.want) << row.r.kind << " " << row.r.role;
    EXPECT_EQ(s.per_kind.at(row.r.kind), 1u);
  }
}

TEST(Summary, WithheldAmountsAndMissingTokens) {
  const std::vector<DisclosedRecord> rs = {rec("Send", "sender", {{"token", kT}}),
                                           rec("ContractCall", "any", {{"gas_used", "5"}}),
                                           rec("Send", "sender", {{"token", kT}})};
  const Summary s = summarize(order_with(1), rs);
  EXPECT_EQ(s.per_token.size(), 2u);
  EXPECT_EQ(s.per_token.at(kT), TokenTotals{});
  // The ContractCall names no token, so it lands here, and its gas_used enters no total.
  EXPECT_EQ(s.per_token.at(kNative), TokenTotals{});
  EXPECT_EQ(s.per_kind.at("Send"), 2u);
  EXPECT_EQ(s.per_kind.at("ContractCall"), 1u);
}

TEST(Summary, AmountsSaturateAndReadStrictly) {
  const std::string max = "340282366920938463463374607431768211455";
  const std::vector<DisclosedRecord> rs = {rec("Receive", "recipient", {{"amount", max}, {"token", kT}}),
                                           rec("Receive", "recipient", {{"amount", max}, {"token", kT}})};
  // Wrapping addition of two maxima would give the maximum less 1; the total stays at the maximum
  // instead.
  EXPECT_EQ(summarize(order_with(1), rs).per_token.at(kT).received, kMax);

  // One leading plus and leading zeros are accepted. A sign alone, a space or a trailing letter
  // makes the whole text 0, and so does a value one above the maximum: reading does not clamp,
  // only adding does.
  const std::pair<std::string, u128> reads[] = {
      {"+7", 7}, {"-7", 0}, {"7a", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"++7", 0}, {" 7", 0}, {"0", 0},
      {"007", 7}, {max, kMax}, {"340282366920938463463374607431768211456", 0}, {"9999999999999999999999999999999999999999", 0},
  };
  for (const auto& [text, want] : reads) EXPECT_TRUE(read_amount(text) == want) << text;
}

TEST(Summary, RedactedCountsAndJsonForm) {
  DisclosedRecord r = rec("Send", "sender", {{"amount", "5"}, {"token", kT}}, 12);
  // The fee is named as redacted and missing from the fields, so fees stays "0" in the JSON while
  // redacted_fields counts both names.
  r.redacted = {"to", "fee"};
  const Summary s = summarize(order_with(1), std::span(&r, 1));
  EXPECT_EQ(s.redacted_fields, 2u);
  CourtJson w;
  write_json(w, s);
  EXPECT_EQ(w.text(), R"({"records":1,"redacted_fields":2,"subjects":1,"from_height":3,"to_height":30,)"
                      R"("first_height":12,"last_height":12,"per_token":{")" +
                          kT +
                          R"(":{"received":"0","sent":"5","fees":"0","mined":"0","welfare":"0","bank_in":"0",)"
                          R"("bank_out":"0"}},"per_kind":{"Send":1},"attested_empty":false})");
}

}  // namespace
}  // namespace ormek_court
