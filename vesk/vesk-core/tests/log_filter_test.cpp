#include "vesk_core/log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk_core {
namespace {

using L = LogLevel;

TEST(LogFilter, LenientParseAndTargetLevels) {
  struct Case {
    const char* text;
    bool parses;
    const char* target;
    L level;
  };
  const Case cases[] = {
      {"", false, "vesk_p2p", L::error},
      {" , ,", false, "vesk_p2p", L::error},
      {"loud", false, "vesk_p2p", L::error},  // no valid directive at all
      {"=info,x=", false, "x", L::error},
      {"info", true, "vesk_p2p::swarm", L::info},
      {"WARNING", true, "anything", L::warn},
      {"bogus, debug ,vesk_p2p=nope", true, "vesk_p2p", L::debug},  // bad ones skipped
      {"vesk_p2p=trace", true, "vesk_p2p::swarm", L::trace},         // parent module covers
      {"vesk_p2p=trace", true, "vesk_p2px", L::error},               // not a module prefix
      {"vesk_p2p=trace", true, "other", L::error},                   // no fallback: errors
      {"warn,vesk_p2p=info,vesk_p2p::swarm=off", true, "vesk_p2p::swarm", L::off},
      {"warn,vesk_p2p=info,vesk_p2p::swarm=off", true, "vesk_p2p", L::info},
      {"warn,vesk_p2p=info,vesk_p2p::swarm=off", true, "vesk_p2p::host", L::info},
      {"a=debug,a=error", true, "a", L::error},  // the later directive wins
      {"critical", true, "x", L::error},
      {"bad target!=info,err", true, "bad target!", L::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_log_filter(c.text);
    ASSERT_EQ(f.has_value(), c.parses);
    EXPECT_EQ((f ? *f : LogFilter{}).level_for(c.target), c.level);
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter{}.max_level(), L::error);
  EXPECT_EQ(parse_log_filter("warn,a=trace,b=off")->max_level(), L::trace);
  EXPECT_EQ(parse_log_filter("a=off")->max_level(), L::error);  // fallback still errors
}

TEST(LogFilter, FromEnvironmentAndInstalledOnce) {
  ::setenv(kLogFilterVar, "nonsense", 1);
  EXPECT_FALSE(log_filter_from_env().fallback.has_value());
  EXPECT_EQ(log_filter_from_env().level_for("x"), L::error);
  ::setenv(kLogFilterVar, "\xff\xfe", 1);  // not UTF-8
  EXPECT_EQ(log_filter_from_env().level_for("x"), L::error);
  ::setenv(kLogFilterVar, "debug", 1);
  EXPECT_EQ(log_filter_from_env().level_for("x"), L::debug);
  ::unsetenv(kLogFilterVar);

  // Process-wide: the first install wins, later calls keep it.
  const bool first = install_log_filter(*parse_log_filter("info"));
  EXPECT_FALSE(install_log_filter(*parse_log_filter("trace")));
  ASSERT_TRUE(installed_log_filter().has_value());
  if (first) {
    EXPECT_EQ(installed_log_filter()->level_for("x"), L::info);
  }
}

}  // namespace
}  // namespace vesk_core
