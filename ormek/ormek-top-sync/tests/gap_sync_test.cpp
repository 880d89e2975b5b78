// Report classes and watchdog verdicts.
#include "ormek_top_sync/gap_sync.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ormek_top_sync;
using chain_verify::BreakReason;
using chain_verify::VerifyReport;
using gap_sync::BreakClass;
using namespace std::chrono_literals;

TEST(ClassifyBreak, Table) {
  const std::string a(64, 'a'), b(64, 'b');
  const auto linkage = BreakReason::linkage(a, b, 9);
  struct Case {
    VerifyReport report;
    BreakClass want;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, 50, 10}, {}},
      // The frontier class carries verified_to, not the break height.
      {{std::pair{uint64_t{77}, BreakReason::missing()}, 60, 10}, {BreakClass::Kind::AtFrontier, 60, {}, 0}},
      {{std::pair{uint64_t{12}, BreakReason::precheck("x")}, 12, 2}, {BreakClass::Kind::Broken, 0, "precheck failed: x", 12}},
      {{std::pair{uint64_t{9}, linkage}, 9, 0}, {BreakClass::Kind::Broken, 0, linkage.to_string(), 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(gap_sync::classify_break(c.report), c.want);
}

TEST(WatchdogVerdict, Table) {
  const std::string hole =
      "no-progress watchdog: contiguous frontier stuck at height 100 for 30s while a higher block (250) is already "
      "held — an unfillable hole at 100 (no reachable peer serves it). NOT a silent stall.";
  const std::string wedge =
      "no-progress watchdog: contiguous frontier WEDGED at height 100 for 30s — peers keep serving the frontier range "
      "but the headers don't splice (conflicting/forked chunk, or an out-of-order header that can't link to 100). NOT "
      "a silent stall.";
  struct Case {
    uint64_t highest;
    bool served;
    std::chrono::nanoseconds stalled, threshold;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {250, false, 30s, 30s, hole},              // exactly the threshold: a verdict
      {250, false, 30s - 1ns, 30s, std::nullopt},  // one nanosecond less: none
      {250, true, 30s + 999ms, 30s, hole},       // a held higher block wins; whole seconds
      {100, true, 30s, 20s, wedge},
      {100, false, 90s, 20s, std::nullopt},
      {50, false, 90s, 20s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = gap_sync::watchdog_verdict(100, c.highest, c.served, c.stalled, c.threshold);
    ASSERT_EQ(v.has_value(), c.text.has_value()) << c.highest;
    if (v) {
      EXPECT_EQ(v->first, *c.text);
      EXPECT_EQ(v->second, 100u);
    }
  }
}

}  // namespace
