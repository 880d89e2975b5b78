// Artifact names, version texts, the lenient base64 and the write gate's window.
#include <gtest/gtest.h>

#include "ormek_api/dezuro.hpp"

namespace ormek_api::dezuro {
namespace {

// name_ok returns the text of the first rule a name breaks, or nothing when the name is accepted.
// Names that break two rules pin the order of the checks: "./X" has both a dot segment and a
// capital, and must report the segment.
TEST(DezuroNames, RulesInOrder) {
  const std::string n64(64, 'a'), n65(65, 'a');
  const struct {
    std::string name;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"", "name is empty"},
      {n64, nullptr},
      {n65, "name longer than 64 chars"},
      {"/" + std::string(64, 'a'), "name longer than 64 chars"},  // length before slashes
      {"/", "name cannot start or end with '/'"},
      {"/a", "name cannot start or end with '/'"},
      {"a/", "name cannot start or end with '/'"},
      {"a//b", "name cannot contain '//'"},
      {"a//B", "name cannot contain '//'"},  // before the character rule
      {"a/./b", "name segments cannot be empty, '.' or '..'"},
      {"a/../b", "name segments cannot be empty, '.' or '..'"},
      {"..", "name segments cannot be empty, '.' or '..'"},
      {"./X", "name segments cannot be empty, '.' or '..'"},  // before the character rule
      {"Hello", "name may use a-z 0-9 . _ - / only"},
      {"a b", "name may use a-z 0-9 . _ - / only"},
      {"caf\xc3\xa9", "name may use a-z 0-9 . _ - / only"},
      {"sys", "'sys/' is reserved for system artifacts"},
      {"sys/x", "'sys/' is reserved for system artifacts"},
      {".hidden", nullptr},
      {"a.b/c_d-e", nullptr},
      {"sysx", nullptr},
      {"sysadmin", nullptr},
      {"x/sys", nullptr},
      {"x/sys/y", nullptr},
      {"notes/sys/x", nullptr},
      {"...", nullptr},
  };
  for (const auto& c : cases) {
    auto got = name_ok(c.name);
    if (c.want) {
      // The fatal check comes first because the next line dereferences the optional.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << ": " << got.value_or("");
    }
  }
}

// Blanks around the text and any number of leading lower-case v are dropped, then exactly three
// numbers must remain, each fitting in 32 bits. 4294967295 is the largest part accepted, and
// 4294967296 is refused rather than wrapped to 0.
TEST(DezuroVersions, AcceptedAndRefusedTexts) {
  const struct {
    const char* text;
    std::optional<VerParts> want;
  } cases[] = {
      {"1.2.3", VerParts{1, 2, 3}},
      {"v1.2.3", VerParts{1, 2, 3}},
      {"  vv1.2.3 \t", VerParts{1, 2, 3}},
      {"\xe3\x80\x80v1.2.3\xc2\xa0", VerParts{1, 2, 3}},  // ideographic space, no-break space
      {"+1.+2.+3", VerParts{1, 2, 3}},
      {"01.02.03", VerParts{1, 2, 3}},
      {"4294967295.0.4294967295", VerParts{UINT32_MAX, 0, UINT32_MAX}},
      {"V1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1.2.+", std::nullopt},
      {"1.2.++3", std::nullopt},
      {"1.2.3 ", VerParts{1, 2, 3}},
      {"1. 2.3", std::nullopt},
      {"1.2.3\xc2", std::nullopt},  // a torn sequence is not white space
  };
  // Comparing whole optionals covers both outcomes: a refused text must equal nullopt, an accepted
  // one all three parts.
  for (const auto& c : cases) EXPECT_EQ(parse_ver_parts(c.text), c.want) << c.text;
  // The display form carries one v whatever the input had, and the minor part stays the number 10,
  // its zero kept.
  EXPECT_EQ(parse_ver(" v1.10.0")->display(), "v1.10.0");
}

TEST(DezuroBase64, EncodesAsRfc4648) {
  // RFC 4648 section 10.
  const char* want[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const std::string foobar = "foobar";
  // Prefixes of 0 to 6 bytes meet each padding case twice or more: one byte gives "Zg==", two give
  // "Zm8=", three give "Zm9v" without padding.
  for (size_t n = 0; n <= 6; ++n) EXPECT_EQ(b64_encode(vesk_core::as_bytes(foobar.substr(0, n))), want[n]);
  // Each byte value passes through once. As 256 is 3 * 85 + 1, the text also ends in a padded
  // group.
  vesk_core::Bytes all(256);
  for (size_t i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(b64_decode(b64_encode(all)), all);
}

TEST(DezuroBase64, DecodesLeniently) {
  const vesk_core::Bytes a{0x41};
  // Each Q stands for 16, so two of them hold the bits 010000 010000. The first eight make 0x41
  // and the four left over are dropped.
  EXPECT_EQ(b64_decode("QQ"), a);
  EXPECT_EQ(b64_decode("QQ=="), a);
  EXPECT_EQ(b64_decode("Q Q = ="), a);
  EXPECT_EQ(b64_decode("=Q\r\nQ\f\t"), a);
  // One character holds six bits, too few for a byte, so the result is empty bytes and not a
  // refusal.
  EXPECT_EQ(b64_decode("Q"), vesk_core::Bytes{});
  EXPECT_EQ(b64_decode(""), vesk_core::Bytes{});
  // An equals sign is skipped wherever it stands and doesn't end the data, so the bytes after it
  // still count.
  EXPECT_EQ(b64_decode("Zm9v=YmFy"), (vesk_core::Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
  // Only the standard alphabet is taken; the - and _ of the URL variant refuse the whole text.
  EXPECT_FALSE(b64_decode("QQ-"));
  EXPECT_FALSE(b64_decode("QQ_"));
  EXPECT_FALSE(b64_decode("QQ\v"));  // vertical tab is not among the skipped
  EXPECT_FALSE(b64_decode("Q\xc3\xa9"));
}

TEST(DezuroRate, TwentyAWindowThenANewWindow) {
  RateLimiter gate;
  // These calls fall at 1000 to 1019, and the first one sets the start of the window.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(gate.allow("global", 1000 + uint64_t(i))) << i;
  EXPECT_FALSE(gate.allow("global", 1059));  // the 21st
  EXPECT_FALSE(gate.allow("global", 1059));
  // Each key has its own count, so a full "global" doesn't hold back "other".
  EXPECT_TRUE(gate.allow("other", 1059));
  EXPECT_FALSE(gate.allow("global", 990));    // a clock gone back counts as no time passed
  EXPECT_TRUE(gate.allow("global", 1060));    // 60 s after the window began
  // The call at 1060 was the first of the new window, so 19 more fill it. At 1119 only 59 s have
  // passed since 1060, hence the refusal below.
  for (int i = 1; i < 20; ++i) EXPECT_TRUE(gate.allow("global", 1061));
  EXPECT_FALSE(gate.allow("global", 1119));
}

TEST(DezuroRate, ForgetsEndedWindowsPastTheKeyLimit) {
  RateLimiter gate;
  // The inclusive bound stores one key more than kSweepAbove, all with windows that began at 100.
  for (size_t i = 0; i <= RateLimiter::kSweepAbove; ++i) gate.allow("k" + std::to_string(i), 100);
  EXPECT_EQ(gate.keys(), RateLimiter::kSweepAbove + 1);
  gate.allow("late", 159);  // windows began 59 s ago: kept
  EXPECT_EQ(gate.keys(), RateLimiter::kSweepAbove + 2);
  // At 160 the windows begun at 100 are 60 s old and have ended, so this call drops them all.
  gate.allow("later", 160);
  EXPECT_EQ(gate.keys(), 2u);  // "late" (window began at 159) and "later"
}

}  // namespace
}  // namespace ormek_api::dezuro

namespace ormek_api::dezuro {
namespace {

// Slides each sequence through a run of 21 ASCII letters, because the verdict must not depend on
// where it falls. Among the refused are an overlong form (c0 af), a surrogate (ed a0 80) and a
// code point above U+10FFFF (f4 90 80 80).
TEST(DezuroUtf8, ValidAndInvalidSequencesAnywhereInARun) {
  const std::string ascii(21, 'a');
  const struct {
    std::string_view seq;
    bool ok;
  } cases[] = {{"", true},           {"\xc3\xa9", true},      {"\xe2\x80\x94", true}, {"\xf0\x9f\x98\x80", true},
               {"\xc3", false},      {"\xc0\xaf", false},     {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
               {"\x80", false},      {"\xe2\x80", false},     {"\xff", false}};
  for (const auto& c : cases)
    for (size_t at = 0; at <= ascii.size(); ++at) {
      // Positions run from 0, before the letters, to 21, after them. A cut sequence such as c3 is
      // thus tried both with a letter behind it and at the very end of the input.
      const std::string s = ascii.substr(0, at) + std::string(c.seq) + ascii.substr(at);
      EXPECT_EQ(is_utf8(vesk_core::as_bytes(s)), c.ok) << at;
    }
}

}  // namespace
}  // namespace ormek_api::dezuro
