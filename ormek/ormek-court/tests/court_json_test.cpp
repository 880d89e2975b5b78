/*
 * Fixes the exact text that CourtJson writes, since other code hashes such text and one changed
 * byte would change a digest. The tests drive the writer through chained calls or single values
 * and compare the whole output. The last test covers the names and ordering of the court's
 * enumerations and the two JSON forms of a credential.
 */
#include "ormek_court/court_json.hpp"

#include <gtest/gtest.h>

#include "ormek_court/bench.hpp"
#include "ormek_court/disclosure.hpp"
#include "ormek_court/ruling.hpp"

namespace ormek_court {
namespace {

TEST(CourtJson, CompactMembersInWrittenOrder) {
  Hash32 h{};
  // The values 255, 100, 10 and 9 cover three, two and one digits, and their places show that the
  // array keeps byte order.
  h[0] = 255;
  h[1] = 100;
  h[2] = 10;
  h[31] = 9;
  CourtJson w;
  w.begin_object().key("z").num(0).key("a").boolean(false).key("n").null();
  w.key("h").bytes32(h).key("l").bytes32_list({}).key("o").opt_bytes32(std::nullopt);
  // The writer sets commas between siblings by itself, also after an empty object or array. The
  // number is the largest 64-bit value and stays an unquoted numeral.
  w.key("nest").begin_array().begin_object().end_object().begin_array().end_array().num(18446744073709551615ull);
  w.end_array().end_object();
  EXPECT_EQ(w.text(),
            "{\"z\":0,\"a\":false,\"n\":null,\"h\":[255,100,10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9],"
            "\"l\":[],\"o\":null,\"nest\":[{},[],18446744073709551615]}");
}

TEST(CourtJson, EveryByteValueInDecimal) {
  for (unsigned b = 0; b < 256; ++b) {
    Hash32 h;
    h.fill(static_cast<uint8_t>(b));
    // One byte differs from its neighbours, so output that merely repeats a single value would
    // fail. For b = 10 the eighth number is 245.
    h[7] = static_cast<uint8_t>(255 - b);
    std::string want = "[";
    for (int i = 0; i < 32; ++i) want += (i ? "," : "") + std::to_string(i == 7 ? 255 - b : b);
    CourtJson w;
    w.bytes32(h);
    ASSERT_EQ(w.text(), want + "]") << b;
  }
}

TEST(CourtJson, AmountsAsDecimalStrings) {
  struct Row {
    u128 v;
    const char* json;
  };
  // The largest value has 39 digits, and 2^64 is the first that does not fit in 64 bits, so a
  // conversion that drops the upper half would print 0 for it.
  const u128 max = ~u128{0};
  const Row rows[] = {{0, "\"0\""}, {7, "\"7\""}, {u128{1} << 64, "\"18446744073709551616\""},
                      {max, "\"340282366920938463463374607431768211455\""}};
  for (const Row& r : rows) {
    CourtJson w;
    w.amount(r.v);
    EXPECT_EQ(w.text(), r.json);
  }
}

TEST(CourtJson, StringEscapingIsMinimal) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"\"", "\"\\\"\""},       {"\\", "\"\\\\\""},     {"\t", "\"\\t\""},       {std::string("\x01"), "\"\\u0001\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""}, {"/", "\"/\""}, {"\x7f", "\"\x7f\""},   {"\xc3\xa6", "\"\xc3\xa6\""},
      {std::string("\0", 1), "\"\\u0000\""}, {"\x1f", "\"\\u001f\""},
      // Longer texts are scanned eight bytes at a time: one byte to escape in each place.
      {"abcdefg\"", "\"abcdefg\\\"\""},  {"abcdefgh\\", "\"abcdefgh\\\\\""},
      {"\xc3\xa6\xc3\xa6\xc3\xa6\xc3\xa6\x1f", "\"\xc3\xa6\xc3\xa6\xc3\xa6\xc3\xa6\\u001f\""},
      {"a\nbcdefghijklmno", "\"a\\nbcdefghijklmno\""}, {"abcdefghijklmno ~\x7f\xff", "\"abcdefghijklmno ~\x7f\xff\""},
  };
  for (const Row& r : rows) {
    CourtJson w;
    w.str(r.in);
    EXPECT_EQ(w.text(), r.out);
  }
}

TEST(CourtTypes, NamesAndForms) {
  EXPECT_EQ(rank_name(Rank::ChiefJustice), "ChiefJustice");
  EXPECT_LT(Rank::Advocate, Rank::Magistrate);
  EXPECT_EQ(course_name(Course::MonetaryLaw), "MonetaryLaw");
  EXPECT_EQ(verdict_name(Verdict::Dismissed), "Dismissed");
  EXPECT_EQ(purpose_name(Purpose::CourtOrder), "CourtOrder");
  EXPECT_EQ(Credential::course(Course::DisclosureLaw).text(), "Course(DisclosureLaw)");
  EXPECT_EQ(Credential::aeresborger().text(), "Aeresborger");
  EXPECT_LT(Credential::course(Course::MonetaryLaw), Credential::university_graduate());
  EXPECT_LT(Credential::bar_admitted(), Credential::aeresborger());
  CourtJson w;
  w.begin_array();
  // A course credential is an object with one member, as it carries a value; the others are plain
  // strings.
  Credential::course(Course::DisclosureLaw).write_json(w);
  Credential::university_graduate().write_json(w);
  w.end_array();
  EXPECT_EQ(w.text(), "[{\"Course\":\"DisclosureLaw\"},\"UniversityGraduate\"]");
}

}  // namespace
}  // namespace ormek_court
