/*
 * Checks how the network's mining power is obtained from a hub: found in the raw response text,
 * fetched over HTTP, then polled in the background. scan looks for the key without parsing JSON,
 * fetch applies it to a size-limited and time-limited response, and Fetcher repeats a fetch
 * function on its own thread and keeps the last usable reading. The fetcher tests inject that
 * function, the interval and, where ages matter, the clock. Values they share with the thread are
 * therefore atomic or guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ormek_top_views/mining_ui.hpp"
#include "stand_in.hpp"

namespace {

using namespace ormek_top::mining_ui;
using namespace std::chrono_literals;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;

TEST(HubPower, ScanReadsTheNumberRightAfterTheKey) {
  struct Case {
    const char* body;
    std::optional<double> want;
  } cases[] = {
      {R"({"height":5,"net_hps":123.5,"x":1})", 123.5},
      {R"({"net_hps": 123.5})", std::nullopt},  // white space after the colon is no number
      {R"({"net_hps":1E9})", 1.0},              // only a lower-case e continues it
      {R"({"net_hps":1e9})", 1e9},
      {R"({"net_hps":+5})", 5.0},
      {R"({"net_hps":-})", std::nullopt},
      {R"({"net_hps":1e})", std::nullopt},
      {R"({"net_hps":"7"})", std::nullopt},
      {R"({"hps":7})", std::nullopt},
      {R"(garbage "net_hps":42 not json)", 42.0},
      {R"({"net_hps":1,"net_hps":2})", 1.0},
      {"", std::nullopt},
  };
  // Reading stops at the first character that cannot continue the number, so 1E9 yields 1. A
  // dangling exponent such as 1e gives nothing, not 1, and with a repeated key the first one wins.
  for (const auto& c : cases) EXPECT_EQ(hub_power::scan(c.body), c.want) << c.body;
}

TEST(HubPower, FetchFromAFakeHub) {
  std::atomic<bool> release{false};
  StandIn hub([&](const Seen& s) -> Scripted {
    if (s.target == "/err/v1/mining/challenge") return {500, "application/json", R"({"net_hps":77,"error":"busy"})"};
    if (s.target == "/bad/v1/mining/challenge") return {200, "application/json", R"({"net_hps":12)"};
    // The padding alone is as long as the limit, so the text around it pushes the body over,
    // although the number stands at the very start.
    if (s.target == "/big/v1/mining/challenge")
      return {200, "application/json", R"({"net_hps":9,"pad":")" + std::string(hub_power::kMaxBodyBytes, 'a') + "\"}"};
    if (s.target == "/stall/v1/mining/challenge") {
      // Holds the answer back for up to 200 steps of 50 ms, which is 10 s, well past the 6 s bound
      // checked below.
      for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(50ms);
      return {200, "application/json", R"({"net_hps":5})"};
    }
    if (s.target == "/ok/v1/mining/challenge") return {200, "application/json", R"({"net_hps":2.5e6})"};
    return {404, "text/plain", "no"};
  });
  // The base carries a path prefix, and fetch appends /v1/mining/challenge to it; the prefix
  // selects the scripted answer.
  EXPECT_EQ(hub_power::fetch(hub.base() + "/ok"), 2.5e6);
  EXPECT_EQ(hub_power::fetch(hub.base() + "/err"), 77.0);  // any status, the body counts
  EXPECT_EQ(hub_power::fetch(hub.base() + "/bad"), 12.0);  // broken JSON around a readable key
  EXPECT_EQ(hub_power::fetch(hub.base() + "/big"), std::nullopt);
  EXPECT_EQ(hub_power::fetch(hub.base() + "/missing"), std::nullopt);
  EXPECT_EQ(hub_power::fetch("http://127.0.0.1:1"), std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(hub_power::fetch(hub.base() + "/stall"), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - t0;
  release = true;
  // The lower bound shows that fetch really waited for the slow hub, the upper one that it gave up
  // by itself.
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 6s);
}

// A clock the test moves by hand.
struct FakeClock {
  // The fetcher may read the clock from its thread while the test advances it.
  std::mutex mu;
  Instant t = Instant{} + 1000s;
  Instant now() {
    std::lock_guard g(mu);
    return t;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard g(mu);
    t += d;
  }
};

template <class Pred>
bool wait_for(Pred p) {
  // Polls for about 2 s at most (400 times 5 ms), then tries once more, so a condition met during
  // the last sleep still counts.
  for (int i = 0; i < 400; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

TEST(HubPower, FetcherKeepsTheFirstBaseAndTheLastGoodReading) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> bases;
  std::vector<std::optional<double>> script = {std::nullopt, 0.0, 500.0, std::nullopt};
  std::atomic<size_t> calls{0};
  // Declared after everything its callbacks refer to, so it is destroyed before them, also when an
  // ASSERT leaves the test early.
  hub_power::Fetcher f(
      [&](const std::string& base) {
        std::lock_guard g(mu);
        bases.push_back(base);
        const size_t i = calls.fetch_add(1);
        // Past the end of the script every call fails, so 500 remains the one usable reading.
        return i < script.size() ? script[i] : std::optional<double>(std::nullopt);
      },
      [&] { return clock.now(); }, 10ms);
  EXPECT_FALSE(f.get());
  f.ensure("http://first");
  // The first base stays in force; the loop at the end checks that no call ever saw this one.
  f.ensure("http://second");
  // A failure and a zero reading give nothing; the third call stores 500.
  ASSERT_TRUE(wait_for([&] { return f.get().has_value(); }));
  EXPECT_EQ(f.get(), (std::pair<double, uint64_t>{500.0, 0}));
  // The counter rises as a call begins, so a count of six means the fourth and fifth calls, both
  // failures, have already returned.
  ASSERT_TRUE(wait_for([&] { return calls.load() >= 6; }));
  // Later failures keep the reading; its age follows the clock.
  clock.advance(61s);
  EXPECT_EQ(f.get(), (std::pair<double, uint64_t>{500.0, 61}));
  f.stop();
  std::lock_guard g(mu);
  for (const auto& b : bases) EXPECT_EQ(b, "http://first");
}

TEST(HubPower, StopWakesTheSleeperAndLaterEnsureStartsNothing) {
  std::atomic<int> calls{0};
  // With a pause of one hour, stop can return within a second only if it wakes the sleeping
  // thread.
  hub_power::Fetcher f([&](const std::string&) { ++calls; return std::optional<double>(1.0); }, nullptr, 1h);
  f.ensure("http://hub");
  ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  f.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  f.ensure("http://hub");
  // Leaves time for a wrongly started thread to make a second call.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);

  // Unreachable from start: never a reading.
  hub_power::Fetcher never([](const std::string&) { return std::optional<double>(); }, nullptr, 5ms);
  never.ensure("http://nowhere");
  // Long enough for several failed attempts at 5 ms intervals.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(never.get());
}

}  // namespace
