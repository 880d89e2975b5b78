#include "ormek_top_views/app.hpp"

#include <gtest/gtest.h>

#include "ormek_top_views/ai_tab.hpp"

namespace app = ormek_top::app;
using namespace std::chrono_literals;

namespace {

// The world of one App: a clock the test moves, refresh workers the test answers.
struct World {
  app::Instant t = app::Instant{} + 100000s;
  std::vector<std::promise<ormek_top::feed::RefreshOutcome>> workers;
  std::vector<std::tuple<std::string, std::string, bool, uint64_t>> refresh_calls;
  std::vector<std::string> panel_bases;
  std::vector<std::pair<std::string, std::string>> webhooks;
  std::vector<std::string> engines;  // pay-to of each started engine
  std::vector<uint64_t> net_tips;
  int release_checks = 0;
  std::optional<std::string> chosen;
  std::optional<std::string> own_line;
  bool wallet_set_up = true;
  std::optional<app::u128> live_balance;
  int live_balance_calls = 0;

  app::Hooks hooks() {
    app::Hooks h;
    h.now = [this] { return t; };
    h.spawn_refresh = [this](std::string f, std::string a, bool full, uint64_t v) {
      refresh_calls.emplace_back(f, a, full, v);
      workers.emplace_back();
      return workers.back().get_future();
    };
    h.spawn_release_check = [this] {
      ++release_checks;
      auto [tx, rx] = ormek_top::lines::channel();
      return rx;  // the sender is gone at once: the check has ended
    };
    h.spawn_engine = [this](std::string, std::string w, auto, auto, auto, auto) { engines.push_back(w); };
    h.engine_node_url = [] { return std::string("http://127.0.0.1:1"); };
    h.payout_chosen = [this] { return chosen; };
    h.miner_wallet = [] { return std::string(64, 'a'); };
    h.webhook = [this](std::string_view e, std::string_view d) { webhooks.emplace_back(e, d); };
    h.persist_sync_mode = [](std::string_view) {};
    h.launch_light_sync = [](ormek_block_store::BlockStore) -> ormek_top_sync::block_sync::P2PBlockSync {
      std::abort();  // no test starts a session
    };
    h.spawn_panels = [this](const std::string& base, const auto&) { panel_bases.push_back(base); };
    h.own_node_line = [this] { return own_line; };
    h.one_chain_view = [](ormek_top::NodeStatus&, bool) { return std::pair<bool, uint64_t>{false, 0}; };
    h.raise_net_tip = [this](uint64_t v) { net_tips.push_back(v); };
    h.wallet_set_up = [this] { return wallet_set_up; };
    h.live_balance = [this] {
      ++live_balance_calls;
      return live_balance;
    };
    return h;
  }
};

ormek_top::Config config(uint64_t interval = 2) {
  ormek_top::Config c;
  c.api = "http://node.test:8080/api/v1/status";
  c.feed = "http://feed.test/ormek-status.json";
  c.interval = interval;
  return c;
}

// One refresh round trip with `outcome`.
void round(World& w, app::App& a, ormek_top::feed::RefreshOutcome outcome) {
  a.request_refresh();
  ASSERT_FALSE(w.workers.empty());
  w.workers.back().set_value(std::move(outcome));
  a.poll_refresh();
  ASSERT_FALSE(a.refresh_in_flight);
}

ormek_top::feed::RefreshOutcome answer(double bps = 0, bool online = true) {
  ormek_top::feed::RefreshOutcome o;
  o.online = online;
  o.status.blocks_per_sec = bps;
  return o;
}

}  // namespace

TEST(AppState, RefreshDelayTable) {
  struct Case {
    uint64_t interval;
    uint32_t fails;
    int64_t secs;
  } cases[] = {{2, 0, 2}, {2, 1, 2}, {2, 2, 4}, {2, 3, 8}, {2, 4, 15}, {2, 9, 15}, {0, 0, 1},
               {60, 0, 60}, {60, 1, 15}, {1, 5, 15}, {1, 4, 8}, {1, UINT32_MAX, 15}};
  World w;
  app::App a(config(), w.hooks());
  for (const auto& c : cases) {
    a.config.interval = c.interval;
    a.fail_count = c.fails;
    EXPECT_EQ(a.refresh_delay(), std::chrono::seconds(c.secs)) << c.interval << " " << c.fails;
  }
}

TEST(AppState, OneRefreshInFlightOnTheApiBase) {
  World w;
  app::App a(config(), w.hooks());
  a.request_refresh();
  a.request_refresh();
  ASSERT_EQ(w.refresh_calls.size(), 1u);
  EXPECT_TRUE(std::get<2>(w.refresh_calls[0]));  // the first is full
  EXPECT_EQ(w.panel_bases, std::vector<std::string>{"http://node.test:8080"});
  a.poll_refresh();  // nothing yet
  EXPECT_TRUE(a.refresh_in_flight);
  w.workers.back() = {};  // the worker ends without an outcome
  w.t += 1s;
  a.poll_refresh();
  EXPECT_FALSE(a.refresh_in_flight);
  EXPECT_EQ(a.last_refresh, w.t);
  EXPECT_EQ(a.fail_count, 0u);
  a.request_refresh();
  EXPECT_FALSE(std::get<2>(w.refresh_calls[1]));  // 1 s later: not full
  w.t += 30s;
  w.workers.back().set_value(answer());
  a.poll_refresh();
  a.request_refresh();
  EXPECT_TRUE(std::get<2>(w.refresh_calls[2]));
}

TEST(AppState, ZeroRatesKeepTheSmoothedRateTwelveTimes) {
  World w;
  app::App a(config(), w.hooks());
  round(w, a, answer(10));
  round(w, a, answer(20));
  EXPECT_DOUBLE_EQ(a.rate_ema, 13.0);
  for (int i = 0; i < 12; ++i) round(w, a, answer(0));
  EXPECT_DOUBLE_EQ(a.node_status.blocks_per_sec, 13.0);
  round(w, a, answer(0));
  EXPECT_EQ(a.rate_ema, 0.0);
  EXPECT_EQ(a.node_status.blocks_per_sec, 0.0);
}

TEST(AppState, OfflineThenReconnected) {
  World w;
  app::App a(config(), w.hooks());
  round(w, a, answer(0, false));
  EXPECT_FALSE(a.online);
  EXPECT_EQ(a.fail_count, 1u);
  ASSERT_TRUE(a.offline_since);
  w.t += 75s;
  round(w, a, answer(0, true));
  EXPECT_TRUE(a.online);
  EXPECT_EQ(a.status_msg, "\u2713 reconnected after 1m 15s offline");
  EXPECT_EQ(a.fail_count, 0u);
  EXPECT_FALSE(a.offline_since);
  // A pinned notice stays.
  round(w, a, answer(0, false));
  a.status_msg = "pinned";
  a.msg_pinned = true;
  round(w, a, answer(0, true));
  EXPECT_EQ(a.status_msg, "pinned");
}

TEST(AppState, BlocksAndNodeFallbackNotice) {
  World w;
  app::App a(config(), w.hooks());
  auto o = answer();
  o.blocks = std::vector<ormek_top::FeedBlock>{{5, "h", "p", 0, 0}};
  o.blocks_from_node = true;
  round(w, a, o);
  EXPECT_EQ(a.feed_blocks.size(), 1u);
  EXPECT_EQ(a.status_msg, "\U0001F4E1 Blocks fetched from API fallback");
  round(w, a, answer());  // no blocks: the rows stay
  EXPECT_EQ(a.feed_blocks.size(), 1u);
}

TEST(AppState, FullArchiveNoticesTable) {
  struct Case {
    bool engine;
    uint64_t synced, mesh_tip, status_h;
    const char* msg;
    bool running;
  } cases[] = {
      {false, 0, 0, 0, "\u2b07 Full sync: connecting to chain mesh\u2026", false},
      {true, 1500, 2000, 0, "\u2b07 Full sync: 1,500 / 2,000 blocks stored via chain mesh", true},
      {true, 2000, 2000, 1999, "\u2713 Full sync: 2,000 blocks stored + verified", false},
      {false, 3000, 10, 2500, "\u2713 Full sync: 3,000 blocks stored + verified", false},
  };
  for (const auto& c : cases) {
    World w;
    app::App a(config(), w.hooks());
    a.full_sync = true;
    a.msg_pinned = true;  // these notices ignore the pin
    a.sync_state.engine_active = c.engine;
    a.sync_state.synced_to = c.synced;
    a.sync_state.network_tip = c.mesh_tip;
    auto o = answer();
    o.status.height = c.status_h;
    round(w, a, o);
    EXPECT_EQ(a.status_msg, c.msg);
    EXPECT_EQ(a.full_sync_running, c.running);
    EXPECT_EQ(a.full_sync_target, std::max(c.mesh_tip, c.status_h));
  }
  World w;
  w.own_line = "node live";
  app::App a(config(), w.hooks());
  a.full_sync = true;
  round(w, a, answer());
  EXPECT_EQ(a.status_msg, "\u2b07 Full sync: connecting to chain mesh\u2026 \u00b7 \u26cf node live");
}

TEST(AppState, ReleaseCheckAfterMoreThan300Seconds) {
  World w;
  app::App a(config(), w.hooks());
  round(w, a, answer());
  EXPECT_EQ(w.release_checks, 1);  // 301 s before construction
  w.t += 300s;
  round(w, a, answer());
  EXPECT_EQ(w.release_checks, 1);
  w.t += 1s;
  round(w, a, answer());
  EXPECT_EQ(w.release_checks, 2);
}

TEST(AppState, TipCheckScoresWhileMining) {
  World w;
  app::App a(config(), w.hooks());
  a.mining = true;
  ormek_top::status_records::Tip tip;
  tip.height = 10;
  tip.hash = ormek_top::feed::verify_tip(tip).fingerprint;
  auto o = answer();
  o.status.tip = tip;
  o.status.height = 3;
  round(w, a, o);
  EXPECT_TRUE(a.tip_verify && a.tip_verify->ok);
  EXPECT_EQ(a.tip_height, 10u);
  EXPECT_EQ(a.verified_tip_height, 10u);
  EXPECT_EQ(a.mining_score, 1u);
  tip.height = 11;
  tip.hash = ormek_top::feed::verify_tip(tip).fingerprint;
  o.status.tip = tip;
  round(w, a, o);
  EXPECT_EQ(a.tip_streak, 2u);
  EXPECT_EQ(a.mining_score, 4u);
  tip.height = 12;  // the stated hash no longer fits
  o.status.tip = tip;
  round(w, a, o);
  EXPECT_FALSE(a.tip_verify->ok);
  EXPECT_EQ(a.tip_verify->error, std::string(ormek_top::feed::kTipMismatch));
  EXPECT_EQ(a.tip_streak, 0u);
  EXPECT_EQ(a.verified_tip_height, 11u);
  round(w, a, answer());  // no tip: the check is cleared, the height kept
  EXPECT_FALSE(a.tip_verify);
  EXPECT_EQ(a.tip_height, 12u);
}

TEST(AppState, WithoutASessionTheMeshIsNotConsulted) {
  World w;
  app::App a(config(), w.hooks());
  ormek_top::feed::set_feed_err("connect @ x: " + std::string(200, 'e'));
  // Without a session the mesh copy is not consulted.
  a.sync_state.network_tip = 500;
  a.sync_state.peers = 3;
  round(w, a, answer(0, false));
  EXPECT_FALSE(a.online);
}

TEST(AppState, RuneBannerPeriods) {
  struct Case {
    const char* version;
    int64_t due;
  } cases[] = {{"10.8.10", 600}, {"10.8.4", 7200}, {"10.8.3", 7200}};
  for (const auto& c : cases) {
    World w;
    app::App a(config(), w.hooks());
    a.latest_version = c.version;
    w.t += std::chrono::seconds(c.due - 1);
    a.tick_rune();
    EXPECT_FALSE(a.rune_until) << c.version;
    w.t += 1s;
    a.tick_rune();
    ASSERT_TRUE(a.rune_until) << c.version;
    EXPECT_TRUE(a.rune_active());
    a.tick_rune();
    EXPECT_EQ(a.rune_frame, 1);
    w.t += 4200ms;
    a.tick_rune();
    EXPECT_FALSE(a.rune_active());
    EXPECT_FALSE(a.rune_started);
  }
}

TEST(AppState, MiningHistory) {
  World w;
  app::App a(config(), w.hooks());
  {
    std::lock_guard lk(a.miner_stats->mu);
    a.miner_stats->s.shares_ok = 5;
    a.miner_stats->s.last_height = 9;
    a.miner_stats->s.last_solve_ms = 12.5;
  }
  a.tick_mining_history();
  ASSERT_EQ(a.recent_solves.size(), 1u);
  EXPECT_EQ(std::get<0>(a.recent_solves.front()), 9u);
  EXPECT_TRUE(a.accept_history.empty());  // not mining
  {
    std::lock_guard lk(a.miner_stats->mu);
    a.miner_stats->s.shares_ok = 0;  // a new engine
  }
  a.tick_mining_history();
  EXPECT_EQ(a.last_shares_ok, 0u);
  EXPECT_EQ(a.recent_solves.size(), 1u);
  a.mining = true;
  a.tick_mining_history();
  EXPECT_EQ(a.accept_history, std::deque<uint8_t>{100});
  a.tick_mining_history();  // under 3 s later
  EXPECT_EQ(a.accept_history.size(), 1u);
  for (int i = 0; i < 100; ++i) {
    w.t += 3s;
    a.tick_mining_history();
  }
  EXPECT_EQ(a.accept_history.size(), 80u);
  struct Case {
    uint64_t ok, bad;
    uint8_t pct;
  } cases[] = {{0, 0, 100}, {1, 2, 33}, {2, 1, 67}, {3, 0, 100}, {0, 4, 0}};
  for (const auto& c : cases) EXPECT_EQ(app::accept_sample(c.ok, c.bad), c.pct);
}

TEST(AppState, MiningSwitchAndRepoint) {
  World w;
  app::App a(config(), w.hooks());
  EXPECT_FALSE(a.repoint_mining());
  a.toggle_engine_mining();
  EXPECT_TRUE(a.mining);
  EXPECT_EQ(a.active_tab, 2);
  EXPECT_TRUE(a.msg_pinned);
  EXPECT_NE(a.status_msg.find("this computer's own wallet"), std::string::npos);
  ASSERT_EQ(w.webhooks.size(), 1u);
  EXPECT_EQ(w.webhooks[0], std::make_pair(std::string("mining_start"), std::string("engine supervisor up (gpu_wanted=false)")));
  auto first_stop = a.mining_stop;
  EXPECT_TRUE(a.repoint_mining());  // same address: nothing restarts
  EXPECT_EQ(w.engines.size(), 1u);
  w.chosen = std::string(64, 'b');
  const auto old_stats = a.miner_stats;
  EXPECT_TRUE(a.repoint_mining());
  EXPECT_TRUE(first_stop->load());
  EXPECT_NE(a.miner_stats, old_stats);
  EXPECT_EQ(w.engines.back(), std::string(64, 'b'));
  auto stop = a.mining_stop;
  a.toggle_engine_mining();
  EXPECT_FALSE(a.mining);
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(a.mining_target);
  EXPECT_EQ(a.status_msg, "\u25a0 mining stopped");
  EXPECT_EQ(w.webhooks.back().first, "mining_stop");
}

TEST(AppState, RefreshTakesTheLiveBalanceOnceThereIsOne) {
  World w;
  app::App a(config(), w.hooks());
  auto with_balance = [](app::u128 v) {
    auto o = answer();
    o.status.wallet_balance = v;
    return o;
  };
  round(w, a, with_balance(7));
  EXPECT_EQ(w.live_balance_calls, 1);
  EXPECT_TRUE(a.balance == 7) << "no live value yet: the status's balance";
  w.live_balance = (app::u128(1) << 70) + 5;  // wider than 64 bits, as the cell's type allows
  round(w, a, with_balance(7));
  EXPECT_TRUE(a.balance == (app::u128(1) << 70) + 5);
  w.live_balance = 0;  // an emptied wallet is a value too
  round(w, a, with_balance(9));
  EXPECT_TRUE(a.balance == 0);
  EXPECT_EQ(w.live_balance_calls, 3);
}

TEST(AppState, AssistantTabStartsAndStopsMiningThroughTheMiningSwitch) {
  World w;
  w.wallet_set_up = false;
  app::App a(config(), w.hooks());
  a.active_tab = 4;
  auto confirm = [&](const char* tool) {
    a.ai->pending_action = ormek_top::tui_loop::PendingAction{tool, "", "{}"};
    a.ai->view.input = "yes";
    ormek_top::tui_loop::ai_submit(*a.ai);
    return a.ai->view.lines.back().second;
  };
  EXPECT_NE(confirm("ormek_start_mining").find("no wallet"), std::string::npos);
  EXPECT_FALSE(a.mining);
  w.chosen = std::string(64, 'c');  // a chosen payout address is a wallet to mine to
  EXPECT_EQ(confirm("ormek_start_mining"), "✓ Mining started — see tab 3.");
  EXPECT_TRUE(a.mining);
  EXPECT_EQ(w.engines, std::vector<std::string>{std::string(64, 'c')});
  EXPECT_EQ(a.active_tab, 4) << "the person stays on the assistant's tab";
  EXPECT_EQ(confirm("ormek_start_mining"), "Already mining — see tab 3.");
  auto stop = a.mining_stop;
  EXPECT_EQ(confirm("ormek_stop_mining"), "✓ Mining stopped.");
  EXPECT_FALSE(a.mining);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(confirm("ormek_stop_mining"), "Not mining right now.");
  w.chosen.reset();
  w.wallet_set_up = true;
  EXPECT_EQ(confirm("ormek_start_mining"), "✓ Mining started — see tab 3.");
  EXPECT_EQ(w.engines.size(), 2u);
}

TEST(AppState, IdleStoreWhileOpeningAndWhenGone) {
  World w;
  app::App a(config(), w.hooks());
  EXPECT_FALSE(a.take_idle_store());
  std::promise<ormek_top_sync::block_sync::OpenedStore> opener;
  a.store_open_rx = opener.get_future();
  a.store_open_progress->replayed = 512;
  a.store_open_progress->total = 2048;
  EXPECT_FALSE(a.take_idle_store());
  EXPECT_EQ(a.status_msg, "\u23f3 block store still opening (25% \u2014 512 B / 2.0 KiB) \u2014 press again in a moment");
  EXPECT_FALSE(a.msg_pinned);
  a.store_open_progress->total = 0;
  EXPECT_FALSE(a.take_idle_store());
  EXPECT_EQ(a.status_msg, "\u23f3 block store still opening \u2014 press again in a moment");
  opener = {};  // the opener ended without a store
  EXPECT_FALSE(a.take_idle_store());
  EXPECT_EQ(a.status_msg, "\u2717 block store unavailable \u2014 see ~/.ormek-top.log");
  EXPECT_TRUE(a.msg_pinned);
  EXPECT_FALSE(a.store_open_rx);
}

TEST(AppState, ResyncWithoutAStoreTwice) {
  World w;
  app::App a(config(), w.hooks());
  a.verified_tip_height = 9;
  a.rate_est = 5;
  a.rate_primed = true;
  for (int i = 0; i < 2; ++i) {
    a.resync();
    EXPECT_EQ(a.status_msg, "\u2717 resync: sync store unavailable \u2014 restart the app");
    EXPECT_TRUE(a.msg_pinned);
    EXPECT_EQ(a.verified_tip_height, 0u);
    EXPECT_EQ(a.rate_est, 0.0);
    EXPECT_FALSE(a.rate_primed);
    EXPECT_EQ(a.rate_r, 180.0);
    if (i == 0) w.workers.back() = {};
    a.poll_refresh();
  }
  EXPECT_EQ(w.refresh_calls.size(), 2u);
}

TEST(AppState, SizesTable) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {2048, "2.0 KiB"}, {1536 * 1024, "1.5 MiB"},
               {uint64_t{1} << 40, "1.0 TiB"}, {uint64_t{1} << 50, "1024.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(app::human_bytes(c.bytes), c.text);
}
