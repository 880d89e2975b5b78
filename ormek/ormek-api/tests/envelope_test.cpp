/*
 * Checks the API's small text helpers against fixed inputs: reading and printing 32-byte hex
 * values, display symbols, the JSON envelopes, clock times in milliseconds and 128-bit amounts.
 * Expected JSON is compared as whole text, so member order and spacing count as part of the
 * result. The tests share only constant data and a joining helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"

namespace ormek_api {
namespace {

// Joins texts (GCC 12 warns falsely about `"literal" + std::string` at -O3).
std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// 64 digits whose last twelve letters are upper case, so reading must take both cases while
// hex_lower must print one.
const std::string kDigits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST(Hex32, AcceptsAndRefusesTheDocumentedForms) {
  auto plain = hex32(kDigits);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[1], 0x11);
  EXPECT_EQ((*plain)[31], 0xff);
  EXPECT_EQ(hex32(cat("0x", kDigits)), plain);
  struct Case {
    std::string text;
    const char* why;
  } refused[] = {
      {cat("0X", kDigits), "upper-case X"},
      {kDigits.substr(1), "63 digits"},
      {cat(kDigits, "0"), "65 digits"},
      {cat("+", kDigits.substr(1)), "plus sign"},
      {cat(kDigits.substr(2), "-1"), "minus sign"},
      {cat(kDigits.substr(1), "g"), "letter beyond f"},
      {cat(kDigits.substr(3), "\xc3\xa9"), "non-ASCII with 64 bytes"},
      {"", "empty"},
      {"0x", "prefix alone"},
  };
  // The plus, minus and g texts are kept at 64 characters, so their length can't be what refuses
  // them.
  for (const auto& c : refused) EXPECT_FALSE(hex32(c.text)) << c.why;
  EXPECT_EQ(hex_lower(*plain), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

TEST(DisplaySymbol, NativeAndFirstFourBytes) {
  Hash32 id{};
  EXPECT_EQ(display_symbol(id), "ORMEK");
  id = {0xab, 0xcd, 0x01, 0x02};
  // A nonzero last byte must leave the symbol unchanged, as only the first four bytes are printed.
  id[31] = 0x77;
  EXPECT_EQ(display_symbol(id), "ABCD0102");
}

TEST(Envelope, MemberOrderAndAbsentMembers) {
  EXPECT_EQ(envelope_ok_json("\"ormek-api\"", 17), R"({"ok":true,"data":"ormek-api","ts":17})");
  EXPECT_EQ(envelope_ok_json("null", 1), R"({"ok":true,"data":null,"ts":1})");
  EXPECT_EQ(envelope_err_json("", 2), R"({"ok":false,"error":"","ts":2})");
  EXPECT_EQ(envelope_err_json("a\"b\\c\n\x01", 3), R"({"ok":false,"error":"a\"b\\c\n\u0001","ts":3})");
}

TEST(Clock, BeforeTheEpochIsZero) {
  using namespace std::chrono;
  EXPECT_EQ(unix_ms(system_clock::time_point(seconds(-5))), 0u);
  // The 999 microseconds left over are cut off, not rounded up to the next millisecond.
  EXPECT_EQ(unix_ms(system_clock::time_point(microseconds(1'700'000'000'123'999))), 1'700'000'000'123u);
}

TEST(JsonText, Amounts) {
  EXPECT_EQ(u128_decimal(0), "0");
  EXPECT_EQ(u128_decimal(~u128(0)), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace ormek_api
