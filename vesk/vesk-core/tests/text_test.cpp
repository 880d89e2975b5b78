#include "vesk_core/text.hpp"

#include <gtest/gtest.h>

namespace vesk_core {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},             // été
      {"\xF0\x9F\x94\x92", true},               // U+1F512
      {"\xC0\xAF", false},                      // overlong '/'
      {"\xE0\x80\xAF", false},                  // overlong, three bytes
      {"\xED\xA0\x80", false},                  // surrogate U+D800
      {"\xF4\x90\x80\x80", false},              // above U+10FFFF
      {"\xC3", false},                          // cut short
      {"\x80", false},                          // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("  \t64\r\n"), "64");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80key\xE2\x80\xA8"), "key");  // NBSP, ideographic, LS
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace(" \xC2\x85 "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
  // Malformed text: never read past the end, stray bytes are not white space.
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80"), "\xE2\x80");
  EXPECT_EQ(trim_unicode_whitespace(std::string_view("\xFE \xF0", 3)), std::string_view("\xFE \xF0", 3));
  EXPECT_EQ(trim_unicode_whitespace(" \x80 "), "\x80");
  // Overlong forms of white space (line feed, space, NBSP) are not white space.
  EXPECT_EQ(trim_unicode_whitespace("\xC0\x8Ax\xC0\xA0"), "\xC0\x8Ax\xC0\xA0");
  EXPECT_EQ(trim_unicode_whitespace("\xE0\x82\xA0x"), "\xE0\x82\xA0x");
}

}  // namespace
}  // namespace vesk_core
