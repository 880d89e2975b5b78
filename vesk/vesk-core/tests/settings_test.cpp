#include "vesk_core/settings.hpp"

#include <gtest/gtest.h>

using namespace vesk_core::settings;

TEST(SettingsRule, AcceptsAndRefuses) {
  struct Case {
    const char* what;
    Rule rule;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"flag 1", flag_1_true(), "1", true},
      {"flag TRUE", flag_1_true(), "TRUE", true},
      {"flag False", flag_1_true(), "False", true},
      {"flag yes", flag_1_true(), "yes", false},
      {"flag blank", flag_1_true(), " 1", false},
      {"flag empty", flag_1_true(), "", false},
      {"flag-1 true", flag_1(), "true", false},
      {"flag-1 0", flag_1(), "0", true},
      {"not-0 false", not_0(), "false", false},
      {"not-0-false FALSE", not_0_false(), "FALSE", true},
      {"words skip", one_of({"burst", "skip"}, true), "SKIP", true},
      {"words other", one_of({"burst", "skip"}, true), "skip ", false},
      {"u64 plus", u64(), "+500", true},
      {"u64 blanks", u64(), " 500 ", false},
      {"u64 trimmed", u64(true), " 500 \t", true},
      {"u64 two plus", u64(), "++1", false},
      {"u64 minus", u64(), "-1", false},
      {"u64 max", u64(), "18446744073709551615", true},
      {"u64 overflow", u64(), "18446744073709551616", false},
      {"u64 empty", u64(), "", false},
      {"u64 sep", u64(), "1_000", false},
      {"u16 top", u16(), "65535", true},
      {"u16 over", u16(), "65536", false},
      {"u16 min 1 zero", u16(true, 1), " 0 ", false},
      {"u16 min 1 plus", u16(true, 1), " +9600 ", true},
      {"range zero", unsigned_in(1, UINT64_MAX), "0", false},
      {"float", finite_float(), "12.5", true},
      {"float exp", finite_float(), "1e3", true},
      {"float inf", finite_float(), "inf", false},
      {"float nan", finite_float(), "nan", false},
      {"float negative", finite_float(), "-1", false},
      {"float blank", finite_float(), " 1", false},
      {"float hex", finite_float(), "0x10", false},
      {"hex32", hex32(), std::string(64, 'a'), true},
      {"hex32 short", hex32(), std::string(63, 'a'), false},
      {"hex32 0x refused", hex32(), "0x" + std::string(64, 'a'), false},
      {"hex32 0x allowed", hex32(true), "0X" + std::string(64, 'F'), true},
      {"hex32 bad digit", hex32(), std::string(63, 'a') + "g", false},
      {"text empty", text(), "", true},
      {"text non-empty", text(false), "", false},
      {"text not utf-8", text(), "a\xff", false},
      {"flag not utf-8", flag_1_true(), "\xc3", false},
      {"ipv4 loopback", ipv4(), "127.0.0.1", true},
      {"ipv4 any", ipv4(), "0.0.0.0", true},
      {"ipv4 top", ipv4(), "255.255.255.255", true},
      {"ipv4 over 255", ipv4(), "10.0.0.256", false},
      {"ipv4 leading zero", ipv4(), "10.0.0.01", false},
      {"ipv4 three parts", ipv4(), "10.0.1", false},
      {"ipv4 five parts", ipv4(), "10.0.0.1.2", false},
      {"ipv4 blank", ipv4(), " 10.0.0.1", false},
      {"ipv4 empty part", ipv4(), "10..0.1", false},
      {"ipv4 name", ipv4(), "localhost", false},
      {"ipv4 empty", ipv4(), "", false},
  };
  for (const Case& c : cases) {
    auto verdict = judge(c.rule, c.value);
    EXPECT_EQ(!verdict.has_value(), c.accepted) << c.what;
    if (verdict) {
      EXPECT_EQ(*verdict, c.rule.expected) << c.what;
    }
  }
}

TEST(SettingsRule, Ipv4GivesItsFourBytes) {
  EXPECT_EQ(parse_ipv4("10.200.0.3"), (std::array<uint8_t, 4>{10, 200, 0, 3}));
  EXPECT_EQ(parse_ipv4("1.2.3.4 "), std::nullopt);
}

TEST(SettingsRegistry, ListsEveryFailureAndUnknownNames) {
  Registry reg;
  reg.add({"APP_A", u64(), "1"});
  reg.add({"APP_B", flag_1_true(), "off"});
  reg.add({"APP_C", text(), ""});
  reg.add({"APP_A", u64(true), "1"});  // replaces, keeps the place
  ASSERT_EQ(reg.all().size(), 3u);
  EXPECT_TRUE(reg.find("APP_A")->rule.trim);
  EXPECT_FALSE(reg.find("APP_D").has_value());

  Env env(std::vector<EnvEntry>{{"APP_B", "yes"},
           {"APP_A", " 7 "},
           {"APP_C", "\xfe"},
           {"APP_ZZ", "1"},
           {"APP_D", "1"},
           {"OTHER", "x"},
           {"APP_D", "2"}});
  Report r = reg.check(env, "APP_");
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[0].name, "APP_B");  // registration order
  EXPECT_EQ(r.failures[1].name, "APP_C");
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"APP_D", "APP_ZZ"}));
  EXPECT_FALSE(r.ok());

  EXPECT_TRUE(reg.check(Env(std::vector<EnvEntry>{{"APP_A", "3"}}), "APP_").ok());
}

TEST(SettingsRegistry, EnvFirstOccurrenceWinsAndProcessCopy) {
  Env env(std::vector<EnvEntry>{{"X", "1"}, {"X", "2"}});
  EXPECT_EQ(env.get("X"), "1");
  EXPECT_FALSE(env.get("Y").has_value());
  ::setenv("VESK_SETTINGS_TEST_VAR", "a=b", 1);
  EXPECT_EQ(Env::from_process().get("VESK_SETTINGS_TEST_VAR"), "a=b");
  ::unsetenv("VESK_SETTINGS_TEST_VAR");
}

TEST(SettingsLine, DebugQuotedLikeTheDisplayedForm) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"yes", "\"yes\""},
      {" 500 ", "\" 500 \""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xff" "a", "\"\\xFFa\""},
      {"\xc3", "\"\\xC3\""},
      {"é→", "\"é→\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
  EXPECT_EQ(failure_line("ormek-node", {"ORMEK_PRODUCER", "yes", "expected 1, 0, true or false (any letter case)"}),
            "ormek-node: setting ORMEK_PRODUCER=\"yes\": expected 1, 0, true or false (any letter case)");
}
