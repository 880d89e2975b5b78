/*
 * Checks how a disclosure request becomes an order: its JSON, the id and digest hashed from that
 * JSON, the fixed scopes, the minimization per purpose, the expiry and the wording of each error.
 * The two builders, tax_request and tax_order, give the tests one shared example, and the expected
 * JSON of the request is reused inside that of the order. A change to a builder therefore breaks
 * several expected strings and digests at once.
 */
#include "ormek_court/disclosure.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <vesk_core/hex.hpp>

namespace ormek_court {
namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

std::string hex(const Hash32& h) { return vesk_core::hex_encode(h); }

// Gives the JSON text of a 32-byte value that repeats one byte, built without CourtJson so that
// the expectation does not depend on the writer under test.
std::string arr(uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) {
    if (i) s += ',';
    s += std::to_string(b);
  }
  return s + "]";
}

DisclosureRequest tax_request() {
  DisclosureRequest r;
  // The quotes in the authority and the line break in the reason make the escaping part of the
  // hashed bytes.
  r.jurisdiction = {"DK", "Skat \"Nord\""};
  r.purpose = Purpose::Tax;
  r.scope = disclosure::tax_scope(filled(0x11), 10, 20);
  r.reason = "yearly\nreturn";
  r.requested_ts = 1000;
  r.ttl_secs = 3600;
  return r;
}

DisclosureOrder tax_order() {
  DisclosureOrder o;
  o.request = tax_request();
  o.issued_height = 20;
  o.issued_ts = 1700;
  // The id is hashed from the request, the height and the time, so those must be set before this
  // line. The panel, the votes and the minimization do not enter it; order_digest covers the full
  // order.
  o.id = disclosure::order_id(o.request, o.issued_height, o.issued_ts);
  o.expires_ts = 4600;
  o.panel = {filled(1), filled(2), filled(3)};
  o.votes_for = 3;
  o.minimization = disclosure::minimization_for(Purpose::Tax);
  return o;
}

// Written by hand and checked with Python's json; the hashes below are b3sum of the
// label, these bytes and the little-endian integers.
const std::string kRequestJson =
    R"({"jurisdiction":{"country":"DK","authority":"Skat \"Nord\""},"purpose":"Tax","scope":{"subjects":[)" +
    arr(17) +
    R"(],"kinds":[0,1,2,7,13,14,19,21],"from_height":10,"to_height":20,"tokens":null},"key_kind":null,)"
    R"("reason":"yearly\nreturn","requested_ts":1000,"ttl_secs":3600})";

TEST(Disclosure, RequestJsonWritesNullsForAbsentTokensAndKeyKind) {
  EXPECT_EQ(request_json(tax_request()), kRequestJson);
}

TEST(Disclosure, RequestJsonWithTokensAndKeyKind) {
  DisclosureRequest r = tax_request();
  // Given as 9 then 4, but the set sorts them, so the JSON lists 4 first. In the same way subject
  // 2 comes before subject 17 (0x11). Equal scopes thus give equal bytes whatever the insertion
  // order.
  r.scope.tokens = std::set<Hash32>{filled(9), filled(4)};
  r.scope.subjects.insert(filled(0x02));
  r.key_kind = KeyKind::Viewing;
  const std::string j = request_json(r);
  EXPECT_NE(j.find("\"subjects\":[" + arr(2) + "," + arr(17) + "]"), std::string::npos);
  EXPECT_NE(j.find("\"tokens\":[" + arr(4) + "," + arr(9) + "]},\"key_kind\":\"Viewing\""), std::string::npos);
  // An empty set of tokens is not the same as an absent one: it is written as [], while an absent
  // one is written as null, so the two hash differently.
  r.scope.tokens = std::set<Hash32>{};
  EXPECT_NE(request_json(r).find("\"tokens\":[]}"), std::string::npos);
}

TEST(Disclosure, OrderIdMatchesB3sum) {
  const auto r = tax_request();
  EXPECT_EQ(hex(disclosure::order_id(r, 20, 1700)),
            "5bf563c8bad72f1af7a5a1a46a0b56f5c85c24a4667b7b342349e2c6a338e00b");
  // The height and the time each enter the id, so the same request ordered one block or one second
  // later gets another id.
  EXPECT_NE(disclosure::order_id(r, 21, 1700), disclosure::order_id(r, 20, 1700));
  EXPECT_NE(disclosure::order_id(r, 20, 1701), disclosure::order_id(r, 20, 1700));
}

TEST(Disclosure, OrderJsonAndDigestMatchB3sum) {
  const auto o = tax_order();
  const std::string j = order_json(o);
  EXPECT_EQ(j.size(), 868u);
  // The three numbers are the first bytes of the id from the test above: 5b, f5 and 63 in hex.
  // Searching backwards from position 0 makes this a test of the prefix.
  EXPECT_EQ(j.rfind("{\"id\":[91,245,99,", 0), 0u);
  EXPECT_NE(j.find(",\"request\":" + kRequestJson + ",\"case\":null,\"issued_height\":20,\"issued_ts\":1700,"
                   "\"expires_ts\":4600,\"panel\":[" + arr(1) + "," + arr(2) + "," + arr(3) +
                   "],\"votes_for\":3,\"minimization\":{\"reveal_counterparties\":false,"
                   "\"reveal_amounts\":true,\"carry_full_event\":false}}"),
            std::string::npos);
  EXPECT_EQ(hex(disclosure::order_digest(o)), "e6b0c47b58059b1e801e267cd16e4e0b33903e0f3319c9452cf529ef8af05e98");
  auto changed = o;
  changed.case_id = filled(7);
  EXPECT_NE(disclosure::order_digest(changed), disclosure::order_digest(o));
  // Copied afresh so that the second change is tested alone, without the case id from the first.
  changed = o;
  changed.request.reason += ".";
  EXPECT_NE(disclosure::order_digest(changed), disclosure::order_digest(o));
}

TEST(Disclosure, FixedScopes) {
  const auto t = disclosure::tax_scope(filled(5), 1, 2);
  EXPECT_EQ(t.subjects, std::set<Hash32>{filled(5)});
  EXPECT_EQ(t.kinds, (std::set<uint8_t>{0, 1, 2, 7, 13, 14, 19, 21}));
  EXPECT_FALSE(t.tokens.has_value());
  const auto b = disclosure::bank_scope(3, 4);
  // Unlike the tax scope, the bank scope names no subject.
  EXPECT_TRUE(b.subjects.empty());
  EXPECT_EQ(b.kinds, (std::set<uint8_t>{7, 15, 16, 17, 18, 19, 21}));
  EXPECT_EQ(b.from_height, 3u);
  EXPECT_EQ(b.to_height, 4u);
}

TEST(Disclosure, MinimizationByPurposeAndExpiry) {
  // The tax values are those in the order JSON above: amounts shown, counterparties and the full
  // event held back.
  EXPECT_EQ(disclosure::minimization_for(Purpose::Tax), (Minimization{false, true, false}));
  EXPECT_EQ(disclosure::minimization_for(Purpose::Aml), (Minimization{true, true, false}));
  EXPECT_EQ(disclosure::minimization_for(Purpose::CourtOrder), (Minimization{true, true, true}));
  EXPECT_EQ(disclosure::minimization_for(Purpose::Audit), (Minimization{false, true, false}));
  // The expiry counts from the court's clock; the stated time plays no part.
  DisclosureRequest r;
  r.requested_ts = 1;
  r.ttl_secs = 5;
  // The sum stops at the largest value. Without that, 2^64 - 2 plus 5 would wrap round to 3 and
  // the order would count as long expired.
  EXPECT_EQ(disclosure::expiry_of(r, std::numeric_limits<uint64_t>::max() - 1), std::numeric_limits<uint64_t>::max());
  // 7 + 5 = 12; counting from the requested time of 1 would give 6.
  EXPECT_EQ(disclosure::expiry_of(r, 7), 12u);
  r.ttl_secs = std::numeric_limits<uint64_t>::max();
  // A lifetime above kMaxOrderTtlSecs is cut to it before it is added, so a request cannot ask for
  // an order without end.
  EXPECT_EQ(disclosure::expiry_of(r, 7), 7 + disclosure::kMaxOrderTtlSecs);
}

TEST(Disclosure, ErrorTexts) {
  using E = DisclosureError;
  const std::string h64 = hex(filled(0xab));
  // Each error is built by its own factory. Where a record is named, the height comes first and
  // the index second; expired takes the expiry first and the current time second. The argument of
  // not_a_subject is already hex text.
  const std::pair<E, std::string> table[] = {
      {E::unconstitutional(Article::SpendKeysNeverLeave, "a spend key is not disclosable by any Order"),
       "Art. III: a spend key is not disclosable by any Order"},
      {E::expired(100, 100), "Art. XI: order expired at 100, now 100"},
      {E::expired(100, 250), "Art. XI: order expired at 100, now 250"},
      {E::revoked(), "order was revoked"},
      {E::event_root_mismatch(42), "block 42: supplied event_log_root does not match its events"},
      {E::unknown_event_root(43), "block 43: no event_log_root known to the verifier"},
      {E::seal_invalid("Odd number of digits"), "seal invalid: Odd number of digits"},
      {E::terms_altered(), "the order's terms were altered after it was sealed"},
      {E::wrong_schema(), "packet schema is not ormek-court/disclosure/v3"},
      {E::packet_root_mismatch(), "packet root does not match its records"},
      {E::not_proven(7, 3), "record at height 7 index 3 is not proven under the block root"},
      {E::leaf_mismatch(8, 4), "record at height 8 index 4: full_event leaf != record leaf"},
      {E::summary_mismatch(), "summary does not recompute from the records"},
      {E::empty_scope(), "scope is empty: to_height < from_height"},
      {E::not_a_subject(h64), "viewing key offered for " + h64 + ", which is not a subject of the order"},
      {E::record_inconsistent(9, 2, "kind does not match its tag"),
       "record at height 9 index 2: kind does not match its tag"},
      {E::archive_gap(11),
       "block 11: not held once in the court's archive \xE2\x80\x94 the scope cannot be attested"},
  };
  for (const auto& [e, text] : table) EXPECT_EQ(e.text(), text);
  EXPECT_EQ(purpose_name(Purpose::CourtOrder), "CourtOrder");
  EXPECT_EQ(key_kind_name(KeyKind::Spend), "Spend");
}

}  // namespace
}  // namespace ormek_court
