// Request-body reading: field paths, failure categories, first-value-only, unknown members
// without a nesting limit; and the number forms of API answers (F64, NumU128).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "example_types.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_codec/json_value.hpp"

namespace vesk_codec {
namespace {

// Readable as an object or as an array in descriptor order: [[],7] sets pi to empty and t to 7,
// and leaves out the defaulted flag.
struct Inner {
  std::vector<uint8_t> pi;
  uint64_t t = 0;
  std::pair<std::string, bool> flag;
};
constexpr auto vesk_codec_describe(Tag<Inner>) {
  return record<Inner>("Inner", field<&Inner::pi, ByteVec>("pi"), field<&Inner::t, U64>("t"),
                       field<&Inner::flag, Pair<Text, Bool>>("flag", Presence::Defaulted));
}
// Only vdf is required. Cases that hold just a bad list or amount still report that fault, because
// it is met before the end of the object, where missing fields are found.
struct Outer {
  Inner vdf;
  std::vector<Inner> list;
  u128 amount = 0;
};
constexpr auto vesk_codec_describe(Tag<Outer>) {
  return record<Outer>("Outer", field<&Outer::vdf, Nested>("vdf"), field<&Outer::list, List<Nested>>("list", Presence::Defaulted),
                       field<&Outer::amount, NumU128>("amount", Presence::Defaulted));
}

// One failing body with its full message, path included, and the category it must be filed under.
struct Case {
  const char* body;
  const char* shown;  // Error::with_path()
  Category category;
};

TEST(CodecBody, PathsAndCategories) {
  // Paths name members in object form and positions in array form, so the flag's second part is
  // vdf[2][1] when the record is an array. A missing field is reported at the closing brace with
  // the path of the record, not of the field. For 1.5 the integer reader stops after the 1, so
  // amount is already finished and the object reader refuses the dot at column 12 with no path.
  const Case cases[] = {
      {R"({"vdf":{"pi":[1,2,3,300]}})", "vdf.pi[3]: invalid value: integer `300`, expected u8 at line 1 column 23", Category::Data},
      {R"({"vdf":{"pi":[]}})", "vdf: missing field `t` at line 1 column 16", Category::Data},
      {R"({"vdf":{"pi":[],"pi":[]}})", "vdf: duplicate field `pi` at line 1 column 20", Category::Data},
      {R"({"list":[{"pi":[],"t":1},{"pi":[],"t":-1}]})", "list[1].t: invalid value: integer `-1`, expected u64 at line 1 column 40", Category::Data},
      {R"({"vdf":[[],1,["a",1]]})", "vdf[2][1]: invalid type: integer `1`, expected a boolean at line 1 column 19", Category::Data},
      {R"({"vdf":[[],1,["a",true,1]]})", "vdf[2]: trailing characters at line 1 column 24", Category::Syntax},
      {R"({"vdf":[[],1,["a"]]})", "vdf[2]: invalid length 1, expected a tuple of size 2 at line 1 column 18", Category::Data},
      {R"({"vdf":{"pi":[1 2]}})", "vdf.pi: expected `,` or `]` at line 1 column 17", Category::Syntax},
      {R"({"vdf":{"pi":[1,]}})", "vdf.pi: trailing comma at line 1 column 17", Category::Syntax},
      {R"({"vdf":{"pi":[)", "vdf.pi: EOF while parsing a list at line 1 column 14", Category::Eof},
      {R"({"x":[1,{"a\u0062":[tru]}]})", "x: expected ident at line 1 column 24", Category::Syntax},
      {R"({"amount":"5"})", "amount: invalid number at line 1 column 11", Category::Syntax},
      {R"({"amount":-1})", "amount: number out of range at line 1 column 12", Category::Syntax},
      {R"({"amount":340282366920938463463374607431768211456})", "amount: number out of range at line 1 column 49", Category::Syntax},
      {R"({"amount":012})", "amount: invalid number at line 1 column 12", Category::Syntax},
      {R"({"amount":null})", "amount: invalid number at line 1 column 11", Category::Syntax},
      {R"({"amount":1.5})", "expected `,` or `}` at line 1 column 12", Category::Syntax},
      {"7", "invalid type: integer `7`, expected struct Outer at line 1 column 1", Category::Data},
      {"", "EOF while parsing a value at line 1 column 0", Category::Eof},
  };
  for (const Case& c : cases) {
    auto r = from_json_body<Outer>(std::string_view(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    std::string shown = r.error().with_path();
    if (std::string_view(c.shown).find(" at line ") == std::string_view::npos) {
      EXPECT_TRUE(shown.starts_with(c.shown)) << c.body << " -> " << shown;
    } else {
      EXPECT_EQ(shown, c.shown) << c.body;
    }
    EXPECT_EQ(r.error().category, c.category) << c.body;
    // The bodies contain no line break, so the line is 1 throughout, even for the empty body,
    // whose column is 0.
    EXPECT_EQ(r.error().line, 1u) << c.body;
  }
}

TEST(CodecBody, FirstValueOnlyAndUnboundedUnknownMembers) {
  // Reading stops after the first complete value, so the broken text behind it causes no error in
  // body mode.
  auto r = from_json_body<Outer>(std::string_view(R"({"vdf":[[],7]} trailing {)"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().vdf.t, 7u);
  // The whole-document reader still refuses text after the value.
  EXPECT_FALSE(from_json<Outer>(std::string_view(R"({"vdf":[[],7]} x)")).ok());

  // The required vdf comes after the junk, so success shows that all 5000 levels were skipped and
  // reading went on at the right place.
  std::string deep = R"({"junk":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"vdf":[[],1]})";
  EXPECT_TRUE(from_json_body<Outer>(std::string_view(deep)).ok());
  EXPECT_FALSE(from_json<Outer>(std::string_view(deep)).ok());  // outside body mode the limit holds
  // The same check with nested objects, where a key has to be skipped at each level as well.
  std::string deep_obj = R"({"junk":)";
  for (int i = 0; i < 3000; ++i) deep_obj += R"({"a":)";
  deep_obj += "1" + std::string(3000, '}') + R"(,"vdf":[[],1]})";
  EXPECT_TRUE(from_json_body<Outer>(std::string_view(deep_obj)).ok());

  // A decoded value reaching level 128 fails; 127 levels are read.
  auto levels = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Unlike the skipped junk above, this value is built as a JsonValue, so the nesting limit
  // applies even in body mode.
  auto limit = from_json_body<JsonValue, GenericJson>(std::string_view(levels(128)));
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.error().category, Category::Syntax);
  // The replace removes all 127 brackets, leaving an empty std::string in front of the joined
  // literals. The expected path has one [0] per enclosing array, and column 128 is the bracket
  // that goes too deep.
  EXPECT_EQ(limit.error().with_path(), std::string(127, '[').replace(0, 127, "") +
                                           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
                                           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
                                           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
                                           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
                                           "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
                                           ": recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE((from_json_body<JsonValue, GenericJson>(std::string_view(levels(127))).ok()));
}

TEST(CodecBody, EscapedKeysKeepTheirPath) {
  auto r = from_json_body<Outer>(std::string_view(R"({"v\u0064f":{"p\u0069":["\u0041"]}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path.text(), "vdf.pi[0]");
  FieldPath p;
  p.segments = {{PathSegment::Unknown, "", 0}};
  // An unknown segment makes the path unprintable, yet text() still renders it as a question mark.
  EXPECT_FALSE(p.printable());
  p.segments.push_back({PathSegment::Element, "", 4});
  p.segments.push_back({PathSegment::Member, "a", 0});
  EXPECT_EQ(p.text(), "?[4].a");
}

TEST(CodecBody, F64Forms) {
  // Whole numbers keep a ".0" so they still read as floating point. The rows fix where exponents
  // begin: 1e15 is written out while 1e16 is not, and 0.00001 is written out while 0.000001
  // becomes 1e-6.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},         {1.0, "1.0"},           {-2.5, "-2.5"},       {0.1, "0.1"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"},   {0.00001, "0.00001"},
      {0.000001, "1e-6"},   {123456.789, "123456.789"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {-0.0, "-0.0"},         {4.761904761904762e-16, "4.761904761904762e-16"},
  };
  for (auto [v, text] : cases) {
    EXPECT_EQ(to_json_string<F64>(v), text);
    auto back = from_json<double, F64>(std::string_view(text));
    ASSERT_TRUE(back.ok());
    // -0.0 == 0.0 holds, so the sign of zero is pinned by the text comparison above, not by this
    // one.
    EXPECT_EQ(back.value(), v);
    EXPECT_EQ(to_json_string<GenericJson>(JsonValue::f64(v)), text);
  }
  // JSON has no spelling for NaN or infinity, so both are written as null.
  EXPECT_EQ(to_json_string<F64>(std::nan("")), "null");
  EXPECT_EQ(to_json_string<F64>(-std::numeric_limits<double>::infinity()), "null");
  // Here the conversion happens when the value is built: an infinity already has kind Null before
  // anything is written.
  EXPECT_EQ(JsonValue::f64(std::numeric_limits<double>::infinity()).kind, JsonValue::Kind::Null);
  auto nan = from_json<double, F64>(std::string_view("null"));
  ASSERT_TRUE(nan.ok());
  // Null reads back as NaN, so an infinity does not survive a round trip. NaN is unequal to
  // itself, hence isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(nan.value()));
}

// NumU128 is a bare JSON number over the full 128-bit range, unlike AmountU128, which is a quoted
// string.
TEST(CodecBody, NumU128Forms) {
  const u128 max = ~u128(0);
  EXPECT_EQ(to_json_string<NumU128>(max), "340282366920938463463374607431768211455");
  auto r = from_json<u128, NumU128>(std::string_view("340282366920938463463374607431768211455"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), max);
  auto num = [](std::string_view text) { return from_json<u128, NumU128>(text); };
  EXPECT_EQ(num("0").value(), u128(0));
  // A minus followed by a digit is a number outside the range, even for zero; a minus followed by
  // anything else is no number at all. Both are reported at column 2.
  EXPECT_EQ(num("-0").error().message, "number out of range at line 1 column 2");
  EXPECT_EQ(num("-x").error().message, "invalid number at line 1 column 2");
  EXPECT_EQ(num("\"1\"").error().message, "invalid number at line 1 column 1");
}

}  // namespace
}  // namespace vesk_codec
