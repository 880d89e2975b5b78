// Amount strings: 128-bit integers as decimal text in JSON, MessagePack, the compact form
// and buffered values, with the parse errors of the text.
#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace vesk_codec;
using namespace codec_test;

namespace at {

// Holds one unsigned and one signed amount, so a single record exercises both text parsers. The
// defaulted == lets the round-trip checks compare whole records.
struct Amt {
  u128 a = 0;
  i128 s = 0;
  bool operator==(const Amt&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Amt>) {
  // Only s is marked Defaulted. That is why the JSON inputs below may leave it out and still print
  // "s":"0", and why one-element MessagePack arrays (0x91) reach the checks on a.
  return record<Amt>("Amt", field<&Amt::a, AmountU128>("a"), field<&Amt::s, AmountI128>("s", Presence::Defaulted));
}

// The same amount inside an internally tagged record (read through a buffered value).
struct Paid {
  u128 a = 0;
  bool operator==(const Paid&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Paid>) { return record<Paid>("Paid", field<&Paid::a, AmountU128>("a")); }
struct Ev : std::variant<Paid> {
  using variant::variant;
};
// The tag sits among the record's own members, as in {"kind":"Paid","a":"12"}, so the variant is
// known only once "kind" has been read.
constexpr auto vesk_codec_describe(Tag<Ev>) { return internal_enum<Ev>("Ev", "kind", variant<Paid>("Paid")); }

}  // namespace at

using at::Amt;

namespace {

// All 128 bits set, which is 2^128 - 1.
constexpr u128 kMaxU = ~u128(0);
// The shift is done unsigned because 2^127 does not fit in i128; the conversion then wraps it to
// -2^127.
constexpr i128 kMinI = i128(u128(1) << 127);
const std::string kMaxDigits = "340282366920938463463374607431768211455";  // 2^128 - 1
const std::string kMinSigned = "-170141183460469231731687303715884105728";

// The result is built from the returned length, so the buffer needs no terminator. 40 bytes are
// enough because 2^128 - 1 has 39 digits.
std::string u128_text(u128 v) {
  char b[40];
  return std::string(b, format_u128(v, b));
}

}  // namespace

TEST(CodecAmount, FormatsAndParses) {
  EXPECT_EQ(u128_text(0), "0");
  EXPECT_EQ(u128_text(kMaxU), kMaxDigits);
  // Widening before the addition matters: in 64 bits UINT64_MAX + 1 would wrap to 0. The sum is
  // the first value that needs more than 64 bits.
  EXPECT_EQ(u128_text(u128(UINT64_MAX) + 1), "18446744073709551616");
  // One byte more than the unsigned buffer, for the sign: the lowest i128 takes 40 characters.
  char b[41];
  EXPECT_EQ(std::string(b, format_i128(kMinI, b)), kMinSigned);
  EXPECT_EQ(std::string(b, format_i128(-5, b)), "-5");
}

// Each row gives one text and its expected outcome under both parsers, either the normalized
// number or the error text, so success and failure are compared as plain strings.
struct TextCase {
  const char* text;
  const char* unsigned_result;  // value text, or the error
  const char* signed_result;
};

TEST(CodecAmount, TextRulesForBothSignednesses) {
  const std::string too_big = "340282366920938463463374607431768211456";
  // The overflow happens long before the letter is reached, so the expected error is TooLarge, not
  // an invalid digit.
  const std::string overflow_then_letter = std::string(50, '9') + "x";
  // A minus is refused by the unsigned parser even for zero, so "-0" fails there but gives 0 when
  // signed. For the same reason the last row is an invalid digit when unsigned and too small when
  // signed. Leading zeros and one plus are accepted; spaces, separators, exponents and prefixes
  // are not.
  const TextCase cases[] = {
      {"0", "0", "0"},
      {"0000", "0", "0"},
      {"+5", "5", "5"},
      {"007", "7", "7"},
      {"-0", "invalid digit found in string", "0"},
      {"-5", "invalid digit found in string", "-5"},
      {"", "cannot parse integer from empty string", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string", "invalid digit found in string"},
      {"-", "invalid digit found in string", "invalid digit found in string"},
      {"+-5", "invalid digit found in string", "invalid digit found in string"},
      {"--5", "invalid digit found in string", "invalid digit found in string"},
      {" 5", "invalid digit found in string", "invalid digit found in string"},
      {"5 ", "invalid digit found in string", "invalid digit found in string"},
      {"1.0", "invalid digit found in string", "invalid digit found in string"},
      {"1e3", "invalid digit found in string", "invalid digit found in string"},
      {"1_000", "invalid digit found in string", "invalid digit found in string"},
      {"0x10", "invalid digit found in string", "invalid digit found in string"},
      {"\xd9\xa1", "invalid digit found in string", "invalid digit found in string"},
      {"x999", "invalid digit found in string", "invalid digit found in string"},
      {"170141183460469231731687303715884105728", "170141183460469231731687303715884105728",
       "number too large to fit in target type"},
      {"-170141183460469231731687303715884105729", "invalid digit found in string",
       "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    u128 u;
    i128 s;
    AmountError e;
    // The error is read only when parsing fails; on success the value is formatted again, which
    // drops a plus and leading zeros.
    std::string ur = parse_u128(c.text, u, e) ? u128_text(u) : std::string(amount_error_text(e));
    EXPECT_EQ(ur, c.unsigned_result) << c.text;
    std::string sr;
    if (parse_i128(c.text, s, e)) {
      char b[41];
      sr = std::string(b, format_i128(s, b));
    } else {
      sr = amount_error_text(e);
    }
    EXPECT_EQ(sr, c.signed_result) << c.text;
  }
  u128 u;
  i128 s;
  AmountError e;
  EXPECT_TRUE(parse_u128(kMaxDigits, u, e));
  EXPECT_EQ(u, kMaxU);
  // Length alone must not decide overflow: this text is one character longer than the largest
  // value, yet has the same value.
  EXPECT_TRUE(parse_u128("0" + kMaxDigits, u, e));  // 40 digits, leading zero
  EXPECT_FALSE(parse_u128(too_big, u, e));
  EXPECT_EQ(e, AmountError::TooLarge);
  EXPECT_FALSE(parse_u128(overflow_then_letter, u, e));
  EXPECT_EQ(e, AmountError::TooLarge);
  // The magnitude 2^127 is one more than the largest positive i128, so the negative side needs a
  // bound of its own.
  EXPECT_TRUE(parse_i128(kMinSigned, s, e));
  EXPECT_EQ(s, kMinI);
}

// Digit by digit with a division per step: the plain reading that the parsers' 64-bit first
// stretch and division-free bound stand in for.
std::string reference_parse(const std::string& t, bool is_signed) {
  if (t.empty()) return std::string(amount_error_text(AmountError::Empty));
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    if (t.size() == 1) return std::string(amount_error_text(AmountError::InvalidDigit));
    neg = t[0] == '-';
    if (neg && !is_signed) return std::string(amount_error_text(AmountError::InvalidDigit));
    i = 1;
  }
  // The limit applies to the magnitude: 2^128 - 1 unsigned, 2^127 for negative signed values and
  // 2^127 - 1 for other signed values.
  const u128 bound = !is_signed ? ~u128(0) : neg ? (u128(1) << 127) : (u128(1) << 127) - 1;
  u128 v = 0;
  for (; i < t.size(); ++i) {
    // The subtraction is unsigned, so characters below '0' wrap to huge numbers and one comparison
    // covers both sides: '/' becomes 4294967295 and ':' becomes 10.
    unsigned d = unsigned(uint8_t(t[i])) - '0';
    if (d > 9) return std::string(amount_error_text(AmountError::InvalidDigit));
    // Tests v * 10 + d > bound without computing the product, which could wrap. For the unsigned
    // bound ending in 455, after all digits but the last, a final 5 gives a quotient equal to v
    // and passes; a final 6 gives a quotient one lower and fails.
    if (v > (bound - d) / 10)
      return std::string(amount_error_text(neg ? AmountError::TooSmall : AmountError::TooLarge));
    v = v * 10 + d;
  }
  if (!is_signed) return u128_text(v);
  char b[41];
  // Negating in u128 keeps the lowest value defined: for v = 2^127, 0 - v is again 2^127, which
  // converts to -2^127. Negating an i128 could not represent the step.
  return std::string(b, format_i128(neg ? i128(u128(0) - v) : i128(v), b));
}

// Generates texts around the limits and requires both parsers to match reference_parse in value
// and in error, so the order in which errors are detected is checked too.
TEST(CodecAmount, ParseAgreesWithDigitByDigitReference) {
  const std::string max_u = kMaxDigits, max_s = "170141183460469231731687303715884105727";
  std::vector<std::string> bodies;
  // Lengths up to 42 pass the 19 and 20 digits where 64 bits run out and the 39 digits where 128
  // bits do.
  for (size_t n = 1; n <= 42; ++n) {
    bodies.push_back(std::string(n, '9'));
    bodies.push_back("1" + std::string(n - 1, '0'));
    // Up to 42 leading zeros before a 7: long texts whose value stays small.
    bodies.push_back(std::string(n, '0') + "7");
    bodies.push_back(max_u.substr(0, std::min(n, max_u.size())));
    bodies.push_back(max_s.substr(0, std::min(n, max_s.size())));
  }
  for (const std::string& m : {max_u, max_s}) {
    // The bound itself, one above it (last digit up, carried when it was a 9), one below.
    for (int delta : {-1, 1}) {
      std::string t = m;
      size_t k = t.size() - 1;
      if (delta > 0) {
        while (t[k] == '9') t[k--] = '0';
        ++t[k];
      } else {
        --t[k];
      }
      bodies.push_back(t);
    }
    bodies.push_back(m);
    // Ten times the limit, so the overflow comes at the very last digit.
    bodies.push_back(m + "0");
  }
  size_t checked = 0;
  for (const std::string& body : bodies) {
    std::vector<std::string> texts = {body, "+" + body, "-" + body};
    // A bad character before, inside and just past the 64-bit stretch, and at the end.
    for (size_t at : {size_t(0), size_t(18), size_t(19), size_t(20), body.size()}) {
      // Inserting past the end would be an invalid iterator; inserting at body.size() is valid and
      // appends.
      if (at > body.size()) continue;
      // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, so they catch a range check
      // that is off by one.
      for (char bad : {'x', '/', ':', ' '}) {
        std::string t = body;
        t.insert(t.begin() + ptrdiff_t(at), bad);
        texts.push_back(t);
        texts.push_back("-" + t);
      }
    }
    for (const std::string& t : texts) {
      u128 u;
      i128 sv;
      AmountError e;
      std::string ur = parse_u128(t, u, e) ? u128_text(u) : std::string(amount_error_text(e));
      EXPECT_EQ(ur, reference_parse(t, false)) << t;
      std::string sr;
      if (parse_i128(t, sv, e)) {
        char b[41];
        sr = std::string(b, format_i128(sv, b));
      } else {
        sr = amount_error_text(e);
      }
      EXPECT_EQ(sr, reference_parse(t, true)) << t;
      ++checked;
    }
  }
  // Guards against loops that quietly generate too little. There are 218 bodies, and each gives at
  // least 19 texts (three sign forms plus 16 with a bad character), so at least 4142 are checked.
  EXPECT_GT(checked, 3000u);
}

TEST(CodecAmount, JsonForm) {
  Amt zero;
  // Defaulted affects reading only here: a zero s is still written out.
  EXPECT_EQ(to_json_string(zero), R"({"a":"0","s":"0"})");
  Amt big{kMaxU, kMinI};
  EXPECT_EQ(to_json_string(big), R"({"a":")" + kMaxDigits + R"(","s":")" + kMinSigned + R"("})");
  auto rt = from_json<Amt>(to_json_string(big));
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(*rt, big);
  struct C {
    const char* in;
    const char* out;
  };
  const C cases[] = {
      {R"({"a":"+5"})", R"({"a":"5","s":"0"})"},
      {R"({"a":"0005","s":"-0"})", R"({"a":"5","s":"0"})"},
      {R"({ "a" : "\u0031\u0032" })", R"({"a":"12","s":"0"})"},
      {R"({"a":""})", "cannot parse integer from empty string at line 1 column 7"},
      {R"({"a":"-0"})", "invalid digit found in string at line 1 column 9"},
      {R"({"a":5})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"a":5.5})", "invalid type: floating point `5.5`, expected a string at line 1 column 8"},
      {R"({"a":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"a":"340282366920938463463374607431768211456"})", "number too large to fit in target type at line 1 column 46"},
      {R"({"a":"1","s":"-170141183460469231731687303715884105729"})",
       "number too small to fit in target type at line 1 column 55"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Amt>(std::string_view(c.in));
    std::string got = r.ok() ? to_json_string(*r) : r.error().message;
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Through a buffered value the error points past the tagged record.
  std::string ev = R"({"kind":"Paid","a":""})";
  // The empty string closes at column 21; the reported column 22 is the record's closing brace.
  EXPECT_EQ(err_of(from_json<at::Ev>(ev)), "cannot parse integer from empty string at line 1 column 22");
  EXPECT_EQ(err_of(from_json<at::Ev>(std::string_view(R"({"kind":"Paid","a":12})"))),
            "invalid type: integer `12`, expected a string at line 1 column 22");
}

TEST(CodecAmount, MsgpackForm) {
  // fixstr up to 31 bytes, str 8 above.
  Amt v{kMaxU, -5};
  auto bytes = to_msgpack(v, Form::Positional);
  // 0x92 opens an array of two, 0xd9 with 39 is a str 8 header and its length, and 0xa2 is a
  // fixstr of two bytes.
  EXPECT_EQ(bytes, cat(cat(B({0x92, 0xd9, 39}), str_bytes(kMaxDigits)), cat(B({0xa2}), str_bytes("-5"))));
  Amt w{u128(1) << 100, 0};  // 31 digits: still fixstr
  // Byte 0 is the array header, so byte 1 is the string header: 0xa0 plus the length 31 gives
  // 0xbf, the largest fixstr.
  EXPECT_EQ(to_msgpack(w, Form::Positional)[1], 0xbf);
  // A byte string of ASCII digits reads as the amount; an integer never does.
  auto from_bin = from_msgpack<Amt>(cat(B({0x91, 0xc4, 3}), str_bytes("123")));
  ASSERT_TRUE(from_bin.ok());
  EXPECT_EQ(from_bin->a, 123u);
  EXPECT_EQ(err_of(from_msgpack<Amt>(B({0x91, 0x05}))), "invalid type: integer `5`, expected a string");
  // The same byte 0xff fails differently by container: inside a byte string it is a value of the
  // wrong kind, inside a text string it is invalid UTF-8.
  EXPECT_EQ(err_of(from_msgpack<Amt>(B({0x91, 0xc4, 1, 0xff}))), "invalid value: byte array, expected a string");
  EXPECT_EQ(err_of(from_msgpack<Amt>(B({0x91, 0xa1, 0xff}))), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(err_of(from_msgpack<Amt>(cat(B({0x91}), fixstr("")))), "cannot parse integer from empty string");
  // A record given as one byte string: its bytes are the fields, each a small integer.
  EXPECT_EQ(err_of(from_msgpack<Amt>(B({0xc4, 0x01, 0x31}))), "invalid type: integer `49`, expected a string");
}

TEST(CodecAmount, CompactForm) {
  // One thousand: the u64 byte count, then the digits.
  EXPECT_EQ(to_compact<AmountU128>(u128(1000)), B({4, 0, 0, 0, 0, 0, 0, 0, '1', '0', '0', '0'}));
  auto r = from_compact<u128, AmountU128>(B({4, 0, 0, 0, 0, 0, 0, 0, '1', '0', '0', '0'}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1000u);
  EXPECT_EQ(err_of(from_compact<u128, AmountU128>(B({1, 0, 0, 0, 0, 0, 0, 0, '-'}))), "invalid digit found in string");
  EXPECT_EQ(err_of(from_compact<u128, AmountU128>(B({1, 0, 0, 0, 0, 0, 0, 0, 0xff}))),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  // The count promises nine bytes but one follows, so the read fails before any digits are parsed.
  EXPECT_EQ(err_of(from_compact<u128, AmountU128>(B({9, 0, 0, 0, 0, 0, 0, 0, '1'}))), "io error: failed to fill whole buffer");
}
