#include <gtest/gtest.h>

#include "ormek_top_host/mining_relay.hpp"
#include "stand_in.hpp"

namespace {

using ormek_top::testing::ScopedEnv;
namespace relay = ormek_top::mining_relay;

TEST(RelaySettings, SwitchIsOffOnlyForThreeExactWords) {
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"0", false}, {"false", false}, {"off", false}, {"OFF", true},
               {" off", true},  {"no", true},  {"1", true},        {"", true}};
  for (const auto& c : cases) {
    ScopedEnv env("ORMEK_MINING_RELAY", c.value);
    EXPECT_EQ(relay::enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

TEST(RelaySettings, PortFallsBackOnAnythingButAU16) {
  const struct {
    const char* value;
    uint16_t port;
  } cases[] = {{nullptr, 18186}, {"18200", 18200}, {"+18200", 18200}, {"abc", 18186}, {"70000", 18186},
               {"-1", 18186},    {" 18200", 18186}, {"65535", 65535}, {"0", 0}};
  for (const auto& c : cases) {
    ScopedEnv env("ORMEK_MINING_RELAY_PORT", c.value);
    EXPECT_EQ(relay::port(), c.port) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv env("ORMEK_MINING_RELAY_PORT", "18200");
  EXPECT_EQ(relay::url(), "http://127.0.0.1:18200");
}

TEST(RelaySettings, UpstreamListTrimsDeduplicatesAndSkipsItself) {
  const std::string self = "http://127.0.0.1:18186";
  const struct {
    std::optional<std::string_view> configured;
    std::string_view own;
    std::vector<std::string> expected;
  } cases[] = {
      {" http://a:1/ ,http://a:1,,http://127.0.0.1:18186", "http://own:2/", {"http://a:1", "http://own:2"}},
      {"http://a:1,http://b:2", "http://a:1", {"http://a:1", "http://b:2"}},
      {std::nullopt, "http://own:2///", {"http://own:2"}},
      {"", "", {}},
      {"http://x:1", "http://127.0.0.1:18186/", {"http://x:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::upstream_list(c.configured, c.own, self), c.expected);
}

TEST(RelayHealth, EwmaStartsAtTheFirstLatencyThenSmooths) {
  relay::Upstream u{"http://a", std::nullopt, 0, 0, 0, 0};
  const auto now = relay::Clock::now();
  u.record(true, 50, now);
  EXPECT_DOUBLE_EQ(u.ewma_ms, 50);
  u.record(true, 100, now);
  EXPECT_DOUBLE_EQ(u.ewma_ms, 60);
  EXPECT_EQ(u.ok, 2u);
}

TEST(RelayHealth, ThirdFailureInARowCoolsForThirtySeconds) {
  relay::Upstream u{"http://a", std::nullopt, 0, 0, 0, 0};
  const auto now = relay::Clock::now();
  u.record(false, 1, now);
  u.record(false, 1, now);
  EXPECT_FALSE(u.cooling(now));
  EXPECT_EQ(u.fail_streak, 2u);
  u.record(false, 1, now);
  EXPECT_TRUE(u.cooling(now));
  EXPECT_TRUE(u.cooling(now + std::chrono::seconds(29)));
  EXPECT_FALSE(u.cooling(now + std::chrono::seconds(30)));
  EXPECT_EQ(u.fail_streak, 0u);
  EXPECT_EQ(u.fail, 3u);
  EXPECT_EQ(u.ewma_ms, 0);  // never answered: still ahead of measured ones once cool
  u.record(true, 7, now);
  EXPECT_FALSE(u.cooling(now));
  EXPECT_EQ(u.fail_streak, 0u);
}

TEST(RelayHealth, PickOrderTable) {
  const auto now = relay::Clock::now();
  auto up = [&](double ewma, bool cooling) {
    relay::Upstream u{"x", std::nullopt, ewma, 0, 0, 0};
    if (cooling) u.cool_until = now + std::chrono::seconds(5);
    return u;
  };
  const struct {
    std::vector<relay::Upstream> list;
    std::optional<size_t> preferred;
    std::vector<size_t> order;
  } cases[] = {
      {{up(0, false), up(0, false)}, std::nullopt, {0, 1}},               // list order kept
      {{up(30, false), up(0, false), up(10, false)}, std::nullopt, {1, 2, 0}},  // unmeasured first
      {{up(5, true), up(50, false)}, std::nullopt, {1, 0}},                // cooling last
      {{up(5, false), up(50, false), up(9, false)}, 1, {1, 0, 2}},         // sticky to the front
      {{up(5, false), up(50, true)}, 1, {0, 1}},                           // a cooling sticky stays
      {{up(5, false)}, 7, {0}},                                            // out of range ignored
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::pick_order(c.list, c.preferred, now), c.order);
}

}  // namespace
