/*
 * Pins the exact text of the dashboard's formatters: coin supply, durations, shortened hashes, the
 * launch countdown, progress bars and padded numbers. Each test feeds a table or a few direct
 * calls and compares whole strings, colour codes included. The inputs sit on both sides of the
 * points where a format changes unit, rounds or gives up. Times are passed in, so no result
 * depends on the clock.
 */
#include "ormek_top_views/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

namespace f = ormek_top::fmt;
using U128 = unsigned __int128;

TEST(Fmt, SupplyAndUptime) {
  // One coin is 10^10 base units, and the fraction is cut, not rounded: coin - 1 still prints 0.
  const U128 coin = 10'000'000'000ULL;
  struct S {
    U128 v;
    const char* out;
  } supply[] = {{0, "0"}, {coin - 1, "0"}, {coin, "1"}, {U128(999) * coin, "999"}, {U128(1000) * coin, "1,000"},
                {U128(1234567) * coin + coin - 1, "1,234,567"},
                {~U128(0), "34,028,236,692,093,846,346,337,460,743"}};
  for (const auto& c : supply) EXPECT_EQ(f::fmt_supply(c.v), c.out);
  struct T {
    uint64_t s;
    const char* out;
  } up[] = {{0, "0m 0s"}, {59, "0m 59s"}, {3599, "59m 59s"}, {3600, "1h 0m"}, {86399, "23h 59m"},
            {86400, "1d 0h 0m"}, {90061, "1d 1h 1m"}};
  // Seconds disappear once there is an hour to show: 90061 is 86400 + 3600 + 60 + 1 and prints as
  // 1d 1h 1m.
  for (const auto& c : up) EXPECT_EQ(f::fmt_uptime(c.s), c.out);
}

TEST(Fmt, Eta) {
  struct E {
    double s;
    const char* out;
  } cases[] = {{0, "—"},         {-1, "—"},          {NAN, "—"},          {INFINITY, "—"},     {0.5, "0s"},
               {59.9, "59s"},    {60, "1m"},         {3599, "59m"},       {3600, "1h 0m"},     {86400, "1d 0h"},
               {8553600, "99d 0h"}, {8553601, "∞"}};
  // 8553600 seconds is exactly 99 days, the last value printed as a time; one second more gives
  // the infinity sign. Zero, negative and non-finite values give a dash.
  for (const auto& c : cases) EXPECT_EQ(f::fmt_eta(c.s), c.out) << c.s;
}

TEST(Fmt, HexShortForms) {
  std::vector<uint8_t> nine(9, 0xab), ten{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0xff};
  EXPECT_EQ(f::hex(std::vector<uint8_t>{0x00, 0x0f, 0xf0}), "000ff0");
  EXPECT_EQ(f::short_hex({}), "");
  EXPECT_EQ(f::short_hex(nine), "ababababababababab");
  // Ten bytes are 20 hex digits, cut to the first ten and the last six; nine bytes are still shown
  // whole.
  EXPECT_EQ(f::short_hex(ten), "0123456789…ef00ff");
  EXPECT_EQ(f::short_root(""), "\x1b[38;5;245m—\x1b[0m");
  EXPECT_EQ(f::short_root("abcdefabcdefabcdef"), "abcdefabcdefabcdef");
  EXPECT_EQ(f::short_root("0123456789abcdefghij"), "0123456789…efghij");
}

TEST(Fmt, CountdownAtInjectedTimes) {
  const int64_t launch = 1797595200;
  struct C {
    int64_t left;
    const char* out;
  } cases[] = {{0, "LIVE"},          {-5, "LIVE"},        {3900, "1h 05m"},        {3599, "59m"},
               {60, "1m"},           {59, "0m"},          {86400, "0m"},           {86401, "1d 00h 00m"},
               {2 * 86400 + 3 * 3600 + 4 * 60, "2d 03h 04m"}};
  // The argument is the current time, so subtracting left places it that many seconds before
  // launch. 3900 is 3600 + 300, and the minutes are padded to 05.
  for (const auto& c : cases) EXPECT_EQ(f::countdown_at(launch - c.left), c.out) << c.left;
}

TEST(Fmt, Bar) {
  const std::string g = "\x1b[38;5;245m", r = "\x1b[0m", c = "\x1b[32m";
  // Half of three cells is 1.5, which rounds to two full cells. Fractions outside 0 to 1 are
  // clamped and NaN counts as empty.
  EXPECT_EQ(f::bar(0.5, 3, c), c + "██" + g + "░" + r);
  EXPECT_EQ(f::bar(-2, 2, c), c + g + "░░" + r);
  EXPECT_EQ(f::bar(9, 2, c), c + "██" + g + r);
  EXPECT_EQ(f::bar(NAN, 1, c), c + g + "░" + r);
  EXPECT_EQ(f::bar(0.25, 2, c), c + "█" + g + "░" + r);  // 0.5 rounds away from zero
}

TEST(Fmt, NumberAndPadForms) {
  struct N {
    double v;
    std::size_t w;
    int p;
    const char* out;
  } cases[] = {{12.6, 6, 0, "    13"}, {2.5, 6, 0, "     2"}, {3.5, 6, 0, "     4"}, {NAN, 6, 0, "   NaN"},
               {INFINITY, 6, 0, "   inf"}, {-INFINITY, 6, 0, "  -inf"}, {1234567.0, 6, 0, "1234567"},
               {0.125, 6, 2, "  0.12"}, {-0.4, 3, 0, " -0"}};
  // Ties go to the even digit, so 2.5 gives 2 and 3.5 gives 4. The width is a minimum: 1234567
  // keeps its seven digits in a field of six.
  for (const auto& c : cases) EXPECT_EQ(f::num(c.v, c.w, c.p), c.out) << c.v;
  EXPECT_EQ(f::pad_right("h=12", 8), "h=12    ");
  EXPECT_EQ(f::pad_right("✓✓", 4), "✓✓  ");  // code points, not bytes
  EXPECT_EQ(f::pad_left("é", 3), "  é");
  EXPECT_EQ(f::pad_left("longer", 3), "longer");
}

}  // namespace
