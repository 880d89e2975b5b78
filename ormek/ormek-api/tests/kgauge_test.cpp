// The gauge endpoint: the shared window between calls (baseline, same millisecond, clock
// going back), what it reads of the node, the JSON of both answers, and the route.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "ormek_api/dag_snapshot.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/kgauge.hpp"
#include "ormek_api/network_view.hpp"
#include "support.hpp"

namespace ormek_api {
namespace {

using namespace kgauge;
using vesk_kgauge::NetworkSizeKind;

constexpr std::string_view kNotReady1000 =
    R"({"ok":true,"ready":false,"reason":"a window needs two samples; this call established the baseline. )"
    R"(Poll again.","ts_ms":1000})";

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

class FixedNetwork : public NetworkView {
 public:
  NetworkSummary summary() const override { return s; }
  std::vector<shapes::PeerInfo> connected_peer_infos() const override { return {}; }
  NetworkSummary s;
};

TEST(KGaugeWindow, CallsAndTheirWindows) {
  struct Call {
    uint64_t now_ms;
    std::optional<double> window_secs;  // none: not ready
  };
  struct Case {
    const char* what;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"baseline, then ready", {{1000, std::nullopt}, {3500, 2.5}, {3501, 0.001}}},
      {"same millisecond: not ready, and the new baseline", {{1000, std::nullopt}, {2000, 1.0}, {2000, std::nullopt},
                                                             {2600, 0.6}}},
      {"clock went back: not ready, measured from the later sample", {{5000, std::nullopt}, {4000, std::nullopt},
                                                                      {4500, 0.5}}},
      {"from zero", {{0, std::nullopt}, {0, std::nullopt}, {1, 0.001}}},
  };
  for (const Case& c : cases) {
    Inner st;
    Counters counters;
    for (const Call& call : c.calls) {
      counters.local_height += 1;
      auto r = observe(st, counters, {}, NetworkSizeKind::Estimated, 1, call.now_ms);
      ASSERT_EQ(r.has_value(), call.window_secs.has_value()) << c.what << " at " << call.now_ms;
      if (r) {
        EXPECT_EQ(r->observables.window_secs, *call.window_secs) << c.what;
        EXPECT_EQ(r->observables.current, counters) << c.what;
        EXPECT_EQ(r->observables.previous.local_height, counters.local_height - 1) << c.what;
        EXPECT_EQ(r->observables.kappa, 0.0);
      }
    }
    vesk_core::MutexLock lock(st.mu);
    EXPECT_EQ(st.previous->second, c.calls.back().now_ms) << c.what;
  }
}

TEST(KGaugeWindow, ThePhaseAdvancesOnlyOnReadings) {
  Inner st;
  for (uint64_t t : {100, 100, 100, 200, 300}) observe(st, {}, {}, NetworkSizeKind::Estimated, 1, t);
  vesk_core::MutexLock lock(st.mu);
  EXPECT_EQ(st.gauge.tracker().observations(), 2u);
}

TEST(KGaugeWindow, ConcurrentCallsEachTakeTheSampleTheCallBeforeLeft) {
  // Every call stores a sample of its own; one whole observation runs under the lock, so
  // no sample is the previous one of two readings, whatever the interleaving.
  Inner st;
  std::atomic<uint64_t> next{1};
  std::mutex mu;
  std::vector<uint64_t> previous_ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const uint64_t id = next.fetch_add(1);
        Counters c;
        c.local_height = id;
        std::optional<Reading> r = observe(st, c, {}, NetworkSizeKind::Estimated, 1, id);
        if (!r) continue;
        std::lock_guard lock(mu);
        previous_ids.push_back(r->observables.previous.local_height);
      }
    });
  for (auto& th : threads) th.join();
  std::sort(previous_ids.begin(), previous_ids.end());
  EXPECT_EQ(std::adjacent_find(previous_ids.begin(), previous_ids.end()), previous_ids.end());
  EXPECT_FALSE(previous_ids.empty());
  vesk_core::MutexLock lock(st.mu);
  EXPECT_EQ(st.gauge.tracker().observations(), previous_ids.size());
}

TEST(KGaugeAnswer, FirstCallIsTheBaselineAndTheSecondIsReady) {
  Inner st;
  const AppState state = AppState::with_defaults(nullptr);
  EXPECT_EQ(answer_text(st, sample_node(state, {}), 1000), kNotReady1000);
  const std::string ready = answer_text(st, sample_node(state, {}), 3500);
  EXPECT_EQ(ready.rfind(R"({"actionable":false,"driving_value":0.0,"enhancement_ratio":1.0,"k_enhanced":0.0,)", 0),
            0u)
      << ready;
  EXPECT_TRUE(contains(ready, R"("ok":true,"ready":true,"reject_reasons":[],"report":{)")) << ready;
  EXPECT_TRUE(contains(ready, R"("window_secs":2.5})")) << ready;
  EXPECT_TRUE(ready.ends_with(R"(,"ts_ms":3500})")) << ready;
}

TEST(KGaugeAnswer, ANodeWithoutPeers) {
  Inner st;
  const AppState state = AppState::with_defaults(nullptr);  // no network view, no bridge
  answer_text(st, sample_node(state, {}), 1000);
  const std::string ready = answer_text(st, sample_node(state, {}), 2000);
  EXPECT_TRUE(contains(ready, R"("network_size":{"kind":"estimated","n":1})")) << ready;
  EXPECT_TRUE(contains(ready, R"("observer":{"correction":2.0,"n_peers":0,"n_total":1.0,"n_total_is_guess":false,)"
                              R"("omega":0.0,"provenance":"derived"})"))
      << ready;
  EXPECT_TRUE(contains(ready, R"({"name":"peer_churn","note":"no previous peer count to compare against",)"
                              R"("provenance":"unavailable","value":null})"))
      << ready;
  EXPECT_TRUE(contains(ready, R"({"name":"sync_divergence","note":"no peer height has been observed — this is )"
                              R"(unknown, NOT in-sync","provenance":"unavailable","value":null})"))
      << ready;
}

TEST(KGaugeAnswer, ReadingsAreNeverFullAndAlwaysCarryPartialChannels) {
  // Moving counters on every side the endpoint can see: still no traffic figures.
  auto net = std::make_shared<FixedNetwork>();
  AppState state = AppState::with_defaults(nullptr);
  state.network = net;
  Inner st;
  for (uint64_t i = 0; i < 4; ++i) {
    net->s.peer_count = uint32_t(3 + i);
    net->s.peer_heights = {{"a", 10 * i + 5}};
    MiningFigures m{10 * i, 3 * i, 2 * i, {{"duplicate", i}}};
    std::optional<Reading> r = observe(st, sample_node(state, m).counters, {}, NetworkSizeKind::Estimated, 4 + i,
                                       1000 * (i + 1));
    if (i == 0) continue;
    ASSERT_TRUE(r);
    EXPECT_NE(r->report.base.confidence, vesk_kgauge::Confidence::Full);
    EXPECT_TRUE(r->report.has_caveat("partial_channels"));
    EXPECT_EQ(r->report.base.delta_h.channels[1].note, "no P2P traffic in this window");
  }
}

TEST(KGaugeSample, ReadsTheSnapshotTheNetworkAndTheMiningFigures) {
  auto net = std::make_shared<FixedNetwork>();
  net->s.peer_count = 2;
  net->s.peer_heights = {{"a", 5}, {"b", 17}, {"c", 9}};
  AppState state = AppState::with_defaults(nullptr);
  state.network = net;
  state.dag_snapshot->update_at({{filled(1), filled(2), {filled(4), filled(5)}, 8, filled(3), 7, false},
                                 {filled(6), filled(1), {}, 7, filled(9), 6, true}},
                                18, 99);
  const NodeSample s = sample_node(state, {12, 3, 4, {{"duplicate", 2}, {"stale_height", 1}}});
  EXPECT_EQ(s.counters, (Counters{10, 7, 0, 0, 2, 12, 17}));
  ASSERT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.blocks[0], (ObservedBlock{7, 8, filled(3), 2, false}));
  EXPECT_EQ(s.blocks[1], (ObservedBlock{6, 7, filled(9), 0, true}));
  EXPECT_EQ(s.rejects, (std::vector<std::pair<std::string, uint64_t>>{{"duplicate", 2}, {"stale_height", 1}}));

  // Sums saturate; accepted figures alone make submitted equal accepted.
  EXPECT_EQ(sample_node(state, {0, UINT64_MAX, 1, {{"duplicate", 5}}}).counters.mining_submitted, UINT64_MAX);
  EXPECT_EQ(sample_node(state, {0, UINT64_MAX, 1, {}}).counters.mining_accepted, UINT64_MAX);
  EXPECT_EQ(sample_node(state, {0, 1, 1, {{"duplicate", UINT64_MAX}}}).counters.mining_submitted, UINT64_MAX);
  const NodeSample accepted_only = sample_node(state, {0, 4, 5, {}});
  EXPECT_EQ(accepted_only.counters.mining_submitted, accepted_only.counters.mining_accepted);

  // No network view, an empty snapshot: zeros and an empty window.
  const NodeSample bare = sample_node(AppState::with_defaults(nullptr), {});
  EXPECT_EQ(bare.counters, Counters{});
  EXPECT_TRUE(bare.blocks.empty());
  // A state with no handles at all reads the same.
  const NodeSample none = sample_node(AppState{}, {});
  EXPECT_EQ(none.counters, Counters{});
  EXPECT_TRUE(none.blocks.empty());
}

TEST(KGaugeAnswer, ObservablesAreWrittenWithSortedKeys) {
  Inner st;
  std::vector<ObservedBlock> one{{7, 5, filled(3), 2, true}};
  observe(st, {1, 1, 0, 0, 2, 4, 6}, one, NetworkSizeKind::Estimated, 3, 1000);
  std::optional<Reading> r = observe(st, {3, 2, 0, 0, 2, 5, 6}, one, NetworkSizeKind::Estimated, 3, 3500);
  ASSERT_TRUE(r);
  const std::string text = ready_text(*r, {{"duplicate", 1}}, 3500);
  std::string producer = "[";
  for (int i = 0; i < 32; ++i) producer += i ? ",3" : "3";
  producer += "]";
  EXPECT_TRUE(contains(
      text, R"("observables":{"current":{"local_height":5,"mining_accepted":2,"mining_submitted":3,"network_height":6,)"
            R"("p2p_bytes_in":0,"p2p_bytes_out":0,"peer_count":2},"kappa":0.0,"network_size":{"kind":"estimated",)"
            R"("n":3},"previous":{"local_height":4,"mining_accepted":1,"mining_submitted":1,"network_height":6,)"
            R"("p2p_bytes_in":0,"p2p_bytes_out":0,"peer_count":2},"window":{"blocks":[{"blue_score":7,"height":5,)"
            R"("is_blue":true,"merge_parent_count":2,"producer":)" +
                producer + R"(}]},"window_secs":2.5},"ok":true,"ready":true,"reject_reasons":[["duplicate",1]],)"))
      << text;
  EXPECT_TRUE(contains(text, R"("basis":{"basis":"window_base"})")) << text;
  EXPECT_TRUE(contains(text, R"("tuning":{"challenge_expiry_secs":120,"max_solutions_per_block":250,)"
                             R"("vdf_multiplier":1.0})"))
      << text;
}

TEST(KGaugeAnswer, DrivingValueAndEnhancementRatio) {
  struct Case {
    const char* what;
    std::optional<double> k_base;
    double k_enhanced;
    vesk_kgauge::PhaseDriver driver;
    std::string_view head;
  };
  using D = vesk_kgauge::PhaseDriver;
  const Case cases[] = {
      {"no K_base", std::nullopt, 5.0, D::Base, R"("driving_value":0.0,"enhancement_ratio":1.0,"k_enhanced":5.0,)"},
      {"K_base 0", 0.0, 3.0, D::Base, R"("driving_value":0.0,"enhancement_ratio":1.0,"k_enhanced":3.0,)"},
      {"K_base below epsilon", 1e-17, 3.0, D::Base,
       R"("driving_value":1e-17,"enhancement_ratio":1.0,"k_enhanced":3.0,)"},
      {"enhanced fourfold", 2.0, 8.0, D::Base, R"("driving_value":2.0,"enhancement_ratio":4.0,"k_enhanced":8.0,)"},
      {"enhanced driver", 2.0, 8.0, D::Enhanced, R"("driving_value":8.0,"enhancement_ratio":4.0,"k_enhanced":8.0,)"},
  };
  for (const Case& c : cases) {
    Reading r;
    r.report.base.k_base = c.k_base;
    r.report.k_enhanced = c.k_enhanced;
    r.report.phase_driver = c.driver;
    EXPECT_TRUE(contains(ready_text(r, {}, 1), c.head)) << c.what << ": " << ready_text(r, {}, 1);
  }
}

TEST(KGaugeRoute, ServedUnderBothPathsOnTheProcessWideState) {
  const AppState state = AppState::with_defaults(nullptr);
  test::TestServer server(state);
  const test::HttpResult first = test::http(server.port(), "GET", "/v1/kgauge");
  EXPECT_EQ(first.status, 200u);
  EXPECT_TRUE(first.has_header("application/json")) << first.head;
  EXPECT_EQ(first.body.rfind(R"({"ok":true,"ready":false,"reason":"a window needs two samples;)", 0), 0u)
      << first.body;
  // The next call must fall in a later millisecond to measure a window.
  const uint64_t after = now_ms();
  while (now_ms() <= after) std::this_thread::yield();
  const test::HttpResult second = test::http(server.port(), "GET", "/api/v1/kgauge?ignored=1");
  EXPECT_EQ(second.status, 200u);
  EXPECT_TRUE(contains(second.body, R"("ok":true,"ready":true,)")) << second.body;
  EXPECT_FALSE(contains(second.body, R"("data")"));
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/kgauge").status, 405u);
}

}  // namespace
}  // namespace ormek_api
