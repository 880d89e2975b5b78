// The interactive run's frame loop and keys on a headless terminal: the clock, the console
// size, the input and every worker are the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/mining_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "ormek_top_views/screen_frame.hpp"
#include "ormek_top_views/tui_keys.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_views/tui_loop_detail.hpp"
#include "wallet_fake.hpp"

namespace {

namespace app = ormek_top::app;
namespace d = ormek_top::tui_loop::detail;
namespace term = ormek_top_term;
using namespace std::chrono_literals;

// The world of one App and its loop.
struct World {
  // Starts well above the zero instant, so a test can set a time before now, such as a card that
  // ran out a second ago, without going below it.
  app::Instant t = app::Instant{} + 100000s;
  // One promise for each refresh the App asks for, in order. A test lands a refresh by setting the
  // value of its promise, and the vector's size tells how many were requested.
  std::vector<std::promise<ormek_top::feed::RefreshOutcome>> refreshes;
  std::optional<term::Size> size = term::Size{80, 24};
  std::deque<term::InputEvent> input;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> traces, logs;
  std::string err_out;
  int restores = 0;
  bool stop = false;
  // When set, the notice and fleet jobs refuse to start and return this text as their error.
  std::optional<std::string> spawn_error;
  int notice_jobs = 0;
  // The sending ends are kept so that the channels stay open: a job counts as running until its
  // sender is dropped or a line arrives. Clearing this vector plays a job that ended without a
  // word.
  std::vector<ormek_top::lines::Sender> job_senders;
  std::vector<std::promise<std::vector<ormek_top::top_core::FleetNode>>> fleet_jobs;
  bool serve_up = false;
  std::optional<std::string> serve_start_error = "not built";
  int serve_up_after = -1;  // answers after this many sleeps once started (-1 never)
  int sleeps = 0;
  uint8_t phase = 0;
  int node_resyncs = 0;
  uint8_t store = 0;
  std::string out;
  std::vector<std::string> calls;
  bool relaunch_ok = false;

  // The lambdas capture `this` and read the fields at call time, so a test can change the clock or
  // a flag between two presses. In return the World must stay at its address and outlive the App
  // holding these hooks.
  app::Hooks app_hooks() {
    app::Hooks h;
    h.now = [this] { return t; };
    h.spawn_refresh = [this](std::string, std::string, bool, uint64_t) {
      refreshes.emplace_back();
      return refreshes.back().get_future();
    };
    // Just the receiver is returned; its sender dies here, so the App sees a channel that has
    // already closed.
    h.spawn_release_check = [] { return ormek_top::lines::channel().second; };
    h.spawn_engine = [](std::string, std::string, auto, auto, auto, auto) {};
    h.engine_node_url = [] { return std::string("http://127.0.0.1:1"); };
    h.payout_chosen = [] { return std::optional<std::string>(); };
    h.miner_wallet = [] { return std::string(64, 'a'); };
    h.webhook = [](std::string_view, std::string_view) {};
    h.persist_sync_mode = [](std::string_view) {};
    // There is no engine to hand back, so a test that got as far as launching one would end the
    // whole process here.
    h.launch_light_sync = [](ormek_block_store::BlockStore) -> ormek_top_sync::block_sync::P2PBlockSync { std::abort(); };
    h.spawn_panels = [](const std::string&, const auto&) {};
    h.own_node_line = [] { return std::optional<std::string>(); };
    h.one_chain_view = [](ormek_top::NodeStatus&, bool) { return std::pair<bool, uint64_t>{false, 0}; };
    h.raise_net_tip = [](uint64_t) {};
    return h;
  }

  d::LoopHooks loop_hooks() {
    d::LoopHooks h;
    h.console_size = [this]() -> vesk_core::Result<term::Size, std::string> {
      if (size) return *size;
      return vesk_core::Err(std::string("no window size"));
    };
    // Notes the wait it was asked for and returns at once, with an event or with none. Tests check
    // wait times through `waits`, and no real time passes.
    h.next_event = [this](std::chrono::milliseconds limit) -> vesk_core::Result<std::optional<term::InputEvent>, std::string> {
      waits.push_back(limit);
      if (input.empty()) return std::optional<term::InputEvent>();
      auto e = input.front();
      input.pop_front();
      return std::optional<term::InputEvent>(e);
    };
    h.stop_requested = [this] { return stop; };
    h.restore_console = [this] { ++restores; };
    h.write_stderr = [this](std::string_view s) { err_out += s; };
    h.trace = [this](std::string_view s) { traces.emplace_back(s); };
    h.log = [this](std::string s) { logs.push_back(std::move(s)); };
    // Shared by the DNS anchor and the update check, so `notice_jobs` counts both kinds together.
    // A refused start leaves the count alone.
    auto job = [this]() -> vesk_core::Result<ormek_top::lines::Receiver, std::string> {
      if (spawn_error) return vesk_core::Err(*spawn_error);
      ++notice_jobs;
      auto [tx, rx] = ormek_top::lines::channel();
      job_senders.push_back(tx);
      return rx;
    };
    h.spawn_dns_anchor = job;
    h.spawn_update_check = job;
    // The given node list is ignored; the test answers through the promise with a list of its own.
    h.spawn_fleet_check = [this](std::vector<ormek_top::top_core::FleetNode>)
        -> vesk_core::Result<std::future<std::vector<ormek_top::top_core::FleetNode>>, std::string> {
      if (spawn_error) return vesk_core::Err(*spawn_error);
      fleet_jobs.emplace_back();
      return fleet_jobs.back().get_future();
    };
    // Up either by the flag or after enough sleeps: with serve_up_after = 3 the server answers
    // from the third sleep on.
    h.serve_alive = [this] { return serve_up || (serve_up_after >= 0 && sleeps >= serve_up_after); };
    h.serve_start = [this]() -> vesk_core::Result<void, std::string> {
      if (serve_start_error) return vesk_core::Err(*serve_start_error);
      return {};
    };
    h.spawn_serve_restart = []() -> vesk_core::Result<std::future<std::string>, std::string> {
      return vesk_core::Err(std::string("no workers here"));
    };
    // Counts the pause instead of taking it; the count also drives `serve_alive`.
    h.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    h.node_phase = [this] { return phase; };
    h.request_node_resync = [this] { ++node_resyncs; };
    h.toggle_light_mode = [] { return std::string("\u25c6 light monitor"); };
    h.store_state = [this] { return store; };
    h.store_message = [](bool stopped) { return std::string(stopped ? "disk stopped" : "disk low"); };
    h.publish_node = [](uint64_t, bool) {};
    h.write_stdout = [this](std::string_view t) { out += t; };
    h.stop_node_for_update = [this] { calls.push_back("stop node"); };
    // Records the code and returns, so the caller runs on past a call that would end a real
    // process.
    h.exit_process = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    h.relaunch = [this](const std::string& v) {
      calls.push_back("relaunch " + v);
      return relaunch_ok;
    };
    h.restart_node = [this] { calls.push_back("start node"); };
    h.reenter_console = [this] { calls.push_back("console"); };
    return h;
  }

  // rfind with position 0 matches only at the start of a trace, which makes this a prefix test and
  // not a search.
  size_t count_traces(std::string_view prefix) const {
    return static_cast<size_t>(std::count_if(traces.begin(), traces.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
};

ormek_top::Config config() {
  ormek_top::Config c;
  c.api = "http://node.test:8080/api/v1/status";
  c.feed = "http://feed.test/ormek-status.json";
  c.interval = 2;
  return c;
}

term::InputEvent key(char32_t ch, uint8_t mods = term::MOD_NONE) {
  term::InputEvent e;
  e.key.code = term::KeyCode::Char;
  e.key.ch = ch;
  e.key.mods = mods;
  return e;
}
term::InputEvent key(term::KeyCode code) {
  term::InputEvent e;
  e.key.code = code;
  return e;
}

// An App, a headless 80x24 terminal and the loop over them; drawing counts frames.
struct Rig {
  World w;
  // The order of these members matters: the App takes hooks into `w`, the terminal takes
  // `backend`, and the loop takes the App and the terminal. Members are built in declaration order
  // and destroyed in reverse, so what is used outlives its user.
  app::App a{config(), w.app_hooks()};
  term::TestBackend backend{term::Size{80, 24}};
  term::Terminal terminal{backend};
  d::FrameLoop loop{a, terminal, w.loop_hooks()};
  int frames = 0;
  Rig() {
    loop.draw_ui = [this](term::Frame& f, const app::App&) {
      ++frames;
      f.buffer().set_string(0, 0, "frame", {});
    };
  }
  // Runs one turn of the loop. An error fails the test and is turned into kQuit, so callers can
  // compare a plain Step.
  d::Step pass() {
    auto r = loop.pass();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : d::Step::kQuit;
  }
  // Hands the key straight to the key handler: no frame is drawn, no input is read from the World
  // and no worker result is collected. Tests that need those go through pass(). The result is true
  // when the key ends the dashboard.
  bool press(const term::InputEvent& e) { return d::on_key(a, loop.state(), loop.hooks(), e.key); }
};

TEST(TuiKeys, TabsQuitAndTheAiInputLine) {
  // Tabs are numbered from 0, so the key 5 leads to tab 4, the AI tab. There letters go to the
  // input line, which is why q types instead of quitting, and Esc returns to tab 0 instead of
  // leaving.
  struct Case {
    uint8_t tab;
    term::InputEvent in;
    uint8_t tab_after;
    bool quits;
    std::string ai_input;
  } cases[] = {
      {0, key(term::KeyCode::Tab), 1, false, ""},
      {5, key(term::KeyCode::BackTab), 0, false, ""},  // Shift+Tab goes forward too
      {4, key(term::KeyCode::Tab), 5, false, ""},
      {4, key(term::KeyCode::Esc), 0, false, ""},
      {0, key(term::KeyCode::Esc), 0, true, ""},
      {4, key(U'q'), 4, false, "q"},  // typed on the AI tab
      {4, key(U'\u00e9'), 4, false, "\u00e9"},
      {0, key(U'q'), 0, true, ""},
      {3, key(U'Q'), 3, true, ""},
      {0, key(U'5'), 4, false, ""},
      {0, key(U'6'), 5, false, ""},
      {5, key(U'1'), 0, false, ""},
      {0, key(U'3', term::MOD_CTRL), 2, false, ""},  // modifiers are not examined
      {2, key(U'7'), 2, false, ""},
      {2, key(U'0'), 2, false, ""},
      {1, key(U'x'), 1, false, ""},
      {1, key(term::KeyCode::Left), 1, false, ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.a.active_tab = c.tab;
    // A marker text: the keys in this table must leave the footer as it was.
    r.a.status_msg = "before";
    EXPECT_EQ(r.press(c.in), c.quits) << int(c.tab) << " " << uint32_t(c.in.key.ch);
    EXPECT_EQ(r.a.active_tab, c.tab_after) << int(c.tab) << " " << uint32_t(c.in.key.ch);
    EXPECT_EQ(r.a.ai->view.input, c.ai_input);
    EXPECT_EQ(r.a.status_msg, "before");
  }
  Rig r;
  r.a.active_tab = 4;
  // The é takes two bytes in UTF-8, and one Backspace has to remove both. The third press below
  // meets an empty line and does nothing.
  r.a.ai->view.input = "a\u00e9";
  r.press(key(term::KeyCode::Backspace));
  EXPECT_EQ(r.a.ai->view.input, "a");
  r.press(key(term::KeyCode::Backspace));
  r.press(key(term::KeyCode::Backspace));
  EXPECT_EQ(r.a.ai->view.input, "");
}

TEST(TuiKeys, AiTabScrollKeys) {
  // A page key moves by the page less one row: up from the end is 10 - 3 = 7, and down from 3 is
  // 6. A position that reaches the maximum becomes nullopt, as with Down from 9 or from 20, which
  // lies beyond the range.
  struct Case {
    term::KeyCode code;
    std::optional<size_t> from, to;
  };
  // A range of 0..10 and pages of 4 rows: the maximum itself means following the end.
  const Case cases[] = {
      {term::KeyCode::Up, std::nullopt, 9},  {term::KeyCode::Up, 0, 0},
      {term::KeyCode::Down, 9, std::nullopt}, {term::KeyCode::Down, 20, std::nullopt},
      {term::KeyCode::PageUp, std::nullopt, 7}, {term::KeyCode::PageUp, 2, 0},
      {term::KeyCode::PageDown, 3, 6},        {term::KeyCode::Home, std::nullopt, 0},
      {term::KeyCode::End, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig r;
    r.a.active_tab = 4;
    // Set by hand because press() draws nothing that could measure the range and the page height.
    r.a.ai->scroll_out = {10, 4};
    r.a.ai->view.scroll = c.from;
    r.press(key(c.code));
    // In the failure message 99 stands for nullopt.
    EXPECT_EQ(r.a.ai->view.scroll, c.to) << int(c.code) << " from " << c.from.value_or(99);
  }
  Rig r;  // Home with nothing to scroll follows the end
  r.a.active_tab = 4;
  r.a.ai->view.scroll = 0;
  r.press(key(term::KeyCode::Home));
  EXPECT_FALSE(r.a.ai->view.scroll);
}

TEST(TuiKeys, GpuKeyWarnsThenSwitchesThenGoesBack) {
  Rig r;
  r.press(key(U'g'));  // on the Node tab: nothing
  EXPECT_FALSE(r.a.gpu_wanted->load());
  EXPECT_TRUE(r.a.status_msg.empty());
  r.a.active_tab = 2;
  // The warning comes once: the first press only warns, the second switches to GPU, the third goes
  // back to CPU, and the fourth returns to GPU without asking again.
  const std::string steps[] = {
      "\u26a0 GPU mining can overheat a laptop. Guard auto-throttles \u226578C, drops to CPU \u226582C (needs nvidia-smi; "
      "NVIDIA only). Press [G] again to enable GPU.",
      "\u2699 engine \u2192 GPU", "\u2699 engine \u2192 CPU", "\u2699 engine \u2192 GPU"};
  const bool gpu[] = {false, true, false, true};
  for (int i = 0; i < 4; ++i) {
    // Cleared before each press, so the check at the end of the turn shows that this press pinned
    // its message.
    r.a.msg_pinned = false;
    r.press(key(i % 2 ? U'G' : U'g'));
    EXPECT_EQ(r.a.status_msg, steps[i]) << i;
    EXPECT_EQ(r.a.gpu_wanted->load(), gpu[i]) << i;
    EXPECT_TRUE(r.a.msg_pinned);
  }
}

TEST(TuiKeys, ResyncKeyNeedsASecondPressWithinFiveSeconds) {
  const std::string prompt =
      "press [Y] again within 5 s to re-sync YOUR NODE from block 0 (the whole chain downloads again)";
  const std::string done = "\u27f2 re-syncing your node from block 0 \u2014 its old chain data is moved aside, not deleted";
  // The window is open at its end: a second press after 4 s confirms, while one at exactly 5 s
  // counts as a first press and shows the prompt again.
  struct Case {
    std::chrono::seconds gap;
    int resyncs;
    std::string second;
  } cases[] = {{4s, 1, done}, {6s, 0, prompt}, {5s, 0, prompt}, {0s, 1, done}};
  for (const auto& c : cases) {
    Rig r;
    // The arming lives outside the App and the World, so a new Rig does not clear it. Left armed
    // by an earlier row, the first press here could pass for a confirmation.
    d::armed_cell().reset();
    // Any phase other than 0 will do to stand for a hosted node here; the last part of the test
    // leaves it at 0 and takes the other path.
    r.w.phase = 3;
    r.a.msg_pinned = true;
    r.press(key(U'y'));
    EXPECT_EQ(r.a.status_msg, prompt);
    // The prompt also releases a pinned message, which was set above for this check.
    EXPECT_FALSE(r.a.msg_pinned);
    r.w.t += c.gap;
    r.press(key(U'Y'));
    EXPECT_EQ(r.a.status_msg, c.second) << c.gap.count();
    EXPECT_EQ(r.w.node_resyncs, c.resyncs) << c.gap.count();
  }
  // The clock read earlier than the arming: a confirmation all the same.
  Rig r;
  r.w.phase = 1;
  // Arms the key directly, 10 s ahead of the clock, so a single press is enough to confirm.
  d::armed_cell() = r.w.t + 10s;
  r.press(key(U'y'));
  EXPECT_EQ(r.w.node_resyncs, 1);
  // No hosted node: the dashboard's own block sync is re-synced at once.
  Rig own;
  d::armed_cell().reset();
  own.press(key(U'y'));
  EXPECT_EQ(own.a.status_msg, "\u2717 resync: sync store unavailable \u2014 restart the app");
  EXPECT_FALSE(own.a.msg_pinned);
  // This path asks for no second press, so it must leave nothing armed.
  EXPECT_FALSE(d::armed_cell().has_value());
}

TEST(TuiKeys, LightModeKeyAsksBeforeStoppingTheHostedNode) {
  const std::string ask =
      "press [F] again within 5 s to stop YOUR NODE and switch to light mode (its chain data is kept)";
  // In the last row there is no node to stop, so no question is asked and both presses toggle,
  // which makes 2. In the rows at 5 s and 6 s the second press merely asks again and the count
  // stays 0.
  struct Case {
    bool stops;                // [F] would stop a running hosted node
    std::chrono::seconds gap;  // between the two presses
    int toggles;
    std::string second;
  } cases[] = {{true, 4s, 1, "\u25c6 light monitor"}, {true, 5s, 0, ask}, {true, 6s, 0, ask},
               {false, 0s, 2, "\u25c6 light monitor"}};
  for (const auto& c : cases) {
    Rig r;
    // Light mode has an arming cell of its own, apart from the one for the re-sync, and it too
    // survives from one Rig to the next.
    d::light_armed_cell().reset();
    int toggles = 0;
    // The hooks are replaced in the loop's own set, which press() passes on. They capture locals
    // by reference, so these have to live until the last press of the row.
    r.loop.hooks().light_mode_stops_node = [&] { return c.stops; };
    r.loop.hooks().toggle_light_mode = [&] {
      ++toggles;
      return std::string("\u25c6 light monitor");
    };
    r.press(key(U'f'));
    EXPECT_EQ(r.a.status_msg, c.stops ? ask : "\u25c6 light monitor") << c.stops;
    EXPECT_EQ(toggles, c.stops ? 0 : 1) << c.stops;
    r.w.t += c.gap;
    r.press(key(U'F'));
    EXPECT_EQ(r.a.status_msg, c.second) << c.stops << " " << c.gap.count();
    EXPECT_EQ(toggles, c.toggles) << c.stops << " " << c.gap.count();
  }
}

TEST(TuiKeys, OneNoticeJobAtATime) {
  Rig r;
  r.press(key(U'd'));
  // DNS anchor and update check share one slot, so whichever is pending blocks the other.
  EXPECT_EQ(r.w.notice_jobs, 1);
  EXPECT_EQ(r.a.status_msg, "\u2193 DNS anchor: fetching _tip.ormek.network\u2026");
  r.press(key(U'u'));  // the fetch is still pending
  EXPECT_EQ(r.w.notice_jobs, 1);
  EXPECT_EQ(r.a.status_msg, "\u2193 update already running\u2026");
  r.press(key(U'd'));  // nor does a second fetch replace it
  EXPECT_EQ(r.w.notice_jobs, 1);
  // Dropping the sender closes the channel. The next press notices that by itself, with no frame
  // in between to clear the old receiver.
  r.w.job_senders.clear();  // the job ended without a line
  r.press(key(U'U'));
  EXPECT_EQ(r.w.notice_jobs, 2);
  EXPECT_EQ(r.a.status_msg, "\u2193 checking vesk release channel\u2026");
  EXPECT_FALSE(r.a.msg_pinned);

  Rig refused;
  // A thread that cannot be started gives a pinned message and leaves no receiver, which would
  // otherwise look like a job still running.
  refused.w.spawn_error = "Resource temporarily unavailable";
  refused.press(key(U'u'));
  EXPECT_EQ(refused.a.status_msg, "\u2717 could not start a thread: Resource temporarily unavailable");
  EXPECT_TRUE(refused.a.msg_pinned);
  EXPECT_FALSE(refused.a.release_rx.has_value());
}

TEST(TuiKeys, VerifyRefreshAndFleet) {
  Rig r;
  // An earlier result with a recognisable height, to show that a [V] with nothing to verify does
  // not wipe it.
  r.a.tip_verify = ormek_top::feed::TipVerify{};
  r.a.tip_verify->height = 7;
  r.a.msg_pinned = true;
  r.press(key(U'v'));
  EXPECT_EQ(r.a.status_msg, "no tip published by node \u2014 nothing to verify");
  EXPECT_FALSE(r.a.msg_pinned);
  ASSERT_TRUE(r.a.tip_verify.has_value());  // the previous verification stays
  EXPECT_EQ(r.a.tip_verify->height, 7u);

  r.a.msg_pinned = true;
  // [R] releases the pin but writes no text of its own, so the old message stays readable until
  // some news replaces it.
  r.a.status_msg = "kept";
  r.press(key(U'r'));
  EXPECT_EQ(r.a.status_msg, "kept");
  EXPECT_FALSE(r.a.msg_pinned);
  EXPECT_TRUE(r.a.refresh_in_flight);

  // [N]: the check runs on a worker; its result is taken on a later frame.
  r.a.fleet = {{"a", "a.test", "", 0, 0, 9501, false}, {"b", "b.test", "", 0, 0, 9501, false}};
  r.press(key(U'n'));
  EXPECT_EQ(r.a.status_msg, "\u2693 Fleet check: checking\u2026");
  ASSERT_EQ(r.w.fleet_jobs.size(), 1u);
  // A second press before the result is in must not start another worker; the list of promises
  // would grow to 2.
  r.press(key(U'N'));  // one check in flight
  EXPECT_EQ(r.w.fleet_jobs.size(), 1u);
  // The worker answers with a whole node list. Marking both copies reachable gives the 2/2, and
  // the App's own list changes once a pass has collected the future.
  auto checked = r.a.fleet;
  for (auto& n : checked) n.reachable = true;
  r.w.fleet_jobs[0].set_value(checked);
  EXPECT_EQ(r.pass(), d::Step::kGoOn);
  EXPECT_EQ(r.a.status_msg, "\u2693 Fleet check: 2/2 nodes online");
  EXPECT_TRUE(r.a.fleet[1].reachable);
}

TEST(TuiKeys, LocalPagesNeedTheWebServer) {
  // By default the World's server is down and refuses to start with "not built". The keys try to
  // start it first and then put that reason in the footer.
  Rig r;
  r.press(key(U'b'));
  EXPECT_EQ(r.a.status_msg, "\u2717 local wallet server down (serve: not built) \u2014 recent activity needs the :9800 server");
  EXPECT_TRUE(r.a.msg_pinned);
  r.press(key(U't'));
  EXPECT_EQ(r.a.status_msg, "\u2717 local wallet server down (serve: not built) \u2014 stats need the :9800 server");
  r.press(key(U'w'));
  EXPECT_EQ(r.a.status_msg, "\u2717 local wallet server down (serve: not built)");
}

// [B], [T], [W], [L], [S] with the server up: a browser that starts gets the address, else
// the footer gives a link to open elsewhere (pinned); [W] without a browser offers the
// public read-only view, with the tunnel hint over a remote shell.
TEST(TuiKeys, BrowserPagesOpenOrLeaveALink) {
  // The same address as the World's miner_wallet hook gives. It goes into the URL handed to the
  // browser, while the footer shows the link from shown_wallet_link.
  const std::string wallet(64, 'a');
  struct Case {
    char32_t key;
    bool opens;
    bool hint;
    std::string opened;  // the address the browser got ("" none)
    std::string msg;
    bool pinned;
  } cases[] = {
      {U'b', true, false, "http://localhost:9800/#activity",
       "\U0001f4dc recent activity \u2192 http://localhost:9800/#activity", false},
      {U'b', false, false, "", "\U0001f517 headless \u2014 open recent activity in any browser:  https://site/w#activity",
       true},
      {U't', true, false, "http://localhost:9800/#stats", "\U0001f4ca network stats \u2192 http://localhost:9800/#stats",
       false},
      {U't', false, false, "", "\U0001f517 headless \u2014 open the stats modal in any browser:  https://site/w#stats",
       true},
      {U'w', true, false, "http://localhost:9800/?addr=" + wallet, "\u25c6 local wallet \u2192 http://localhost:9800/w",
       false},
      {U'w', false, false, "",
       "\U0001f441 public view of this computer's address, read-only \u2014 anyone with the link sees the same public "
       "numbers; it is not a login and nobody can spend from it:  https://site/view",
       true},
      {U'w', false, true, "",
       "\U0001f510 ssh -L for http://localhost:9800/w\n\U0001f441 public view, read-only (anyone with it sees the same "
       "public numbers; nobody can spend from it): https://site/view",
       true},
      {U'l', true, false, "https://site/w", "\U0001f310 wallet (private window) \u2192 https://site/w", false},
      {U'l', false, false, "", "\U0001f517 headless \u2014 open the wallet in any browser:  https://site/w", true},
      {U's', true, false, "https://ormek.network/ormek-top/", "\U0001f310 Cockpit opened in browser", false},
      {U's', false, false, "",
       "\U0001f517 headless \u2014 open the cockpit in any browser:  https://ormek.network/ormek-top/", true},
  };
  for (const auto& c : cases) {
    Rig r;
    // With the server already answering, the local pages go straight to the browser step.
    r.w.serve_up = true;
    std::string opened;
    auto& h = r.loop.hooks();
    // Records the address only when the browser starts, so an empty `opened` means that nothing
    // was shown.
    auto open = [&](const std::string& url) {
      if (c.opens) opened = url;
      return c.opens;
    };
    h.open_browser = open;
    h.open_browser_private = open;
    h.official_wallet_url = [] { return std::string("https://site/w"); };
    h.headless_wallet_view_url = [] { return std::string("https://site/view"); };
    h.shown_wallet_link = [](const std::string&) { return std::string("http://localhost:9800/w"); };
    // The hint is built from the link it receives, so the expected text also shows that [W] passes
    // the shown link and not the full address.
    h.ssh_tunnel_hint = [&](const std::string& link) {
      return c.hint ? std::optional<std::string>("ssh -L for " + link) : std::nullopt;
    };
    r.press(key(c.key));
    EXPECT_EQ(opened, c.opened) << static_cast<char>(c.key);
    EXPECT_EQ(r.a.status_msg, c.msg) << static_cast<char>(c.key);
    EXPECT_EQ(r.a.msg_pinned, c.pinned) << static_cast<char>(c.key);
  }
}

TEST(TuiKeys, EnsureServeUpWaitsAboutOneSecond) {
  // A server that is up leaves the status untouched, and a refused start returns at once without
  // sleeping. After a successful start the server is polled between sleeps: it answers after 3 in
  // one row and is given up after 20 in the other.
  struct Case {
    bool up;
    std::optional<std::string> start_error;
    int up_after;
    bool result;
    std::string status;
    int sleeps;
  } cases[] = {
      {true, std::nullopt, -1, true, "before", 0},
      {false, "port 9800 taken", -1, false, "serve: port 9800 taken", 0},
      {false, std::nullopt, 3, true, "serve :9800 \u2713 (re)started on demand", 3},
      {false, std::nullopt, -1, false, "serve :9800 started but not answering", 20},
  };
  for (const auto& c : cases) {
    Rig r;
    r.a.serve_status = "before";
    r.w.serve_up = c.up;
    r.w.serve_start_error = c.start_error;
    r.w.serve_up_after = c.up_after;
    EXPECT_EQ(d::ensure_serve_up(r.a, r.loop.hooks()), c.result);
    EXPECT_EQ(r.a.serve_status, c.status);
    EXPECT_EQ(r.w.sleeps, c.sleeps);
  }
}

TEST(TuiKeys, IsYes) {
  // Blanks around the answer are dropped, the no-break space U+00A0 included, and case does not
  // matter. The rest must match as a whole, so "yes please" and "y." are refused.
  const std::pair<const char*, bool> cases[] = {
      {"y", true},      {"  YES \t", true}, {"Ok", true},          {"J", true},  {"ja", true},
      {"yes please", false}, {"y.", false},  {"", false},          {"   ", false}, {"no", false},
      {"oui", false},   {"\u00a0yes\u00a0", true},
  };
  for (const auto& [text, yes] : cases) EXPECT_EQ(ormek_top::tui_loop::is_yes(text), yes) << '"' << text << '"';
}

TEST(TuiLoop, DegenerateSizeSkipsFramesThenForcesTheDraw) {
  Rig r;
  r.w.size = term::Size{1, 1};
  for (int i = 1; i <= 25; ++i) {
    ASSERT_EQ(r.pass(), d::Step::kGoOn);
    // Pass 20 is the first that draws, so by pass i there have been i - 19 frames: 1 at pass 20
    // and 6 at pass 25.
    EXPECT_EQ(r.frames, i < 20 ? 0 : i - 19) << i;
  }
  // Frames 1 to 19 waited 100 ms each for q or Esc.
  ASSERT_GE(r.w.waits.size(), 19u);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(r.w.waits[i], 100ms);
  // Reported once, although six passes were forced; a line for each would flood the trace.
  EXPECT_EQ(r.w.count_traces("terminal size stayed degenerate for ~2s ((1, 1)); forcing draw so failure is visible"), 1u);
  EXPECT_EQ(std::count(r.w.logs.begin(), r.w.logs.end(), "[render] (1, 1)"), 1);
  r.w.size = term::Size{80, 24};
  r.pass();
  r.pass();
  // The forced passes count as bad reads too, hence 25 and not 19. The second good pass must not
  // report the recovery again.
  EXPECT_EQ(r.w.count_traces("terminal size recovered after 25 bad reads: 80x24"), 1u);
  EXPECT_EQ(r.w.count_traces("terminal size recovered"), 1u);

  // A failing size query counts the same; q ends the dashboard, x does nothing.
  Rig q;
  // Without a size the hook returns an error instead of a degenerate value. Each pass takes one
  // event: x is swallowed, then q quits, with no frame drawn.
  q.w.size.reset();
  q.w.input = {key(U'x'), key(U'q')};
  EXPECT_EQ(q.pass(), d::Step::kGoOn);
  EXPECT_EQ(q.pass(), d::Step::kQuit);
  EXPECT_EQ(q.frames, 0);
  Rig esc;
  // One side at 0 is enough to count as degenerate, whatever the other is.
  esc.w.size = term::Size{0, 40};
  esc.w.input = {key(term::KeyCode::Esc)};
  EXPECT_EQ(esc.pass(), d::Step::kQuit);
}

TEST(TuiLoop, RenderPanicStreakRetriesThenGivesUpCleanly) {
  Rig r;
  int throws = 2;
  // Draws before it throws, so the screen check below can tell that a half-finished frame is still
  // sent out. `throws` starts at 2, which makes the third pass the first good one.
  r.loop.draw_ui = [&](term::Frame& f, const app::App&) {
    f.buffer().set_string(0, 0, "half", {});
    if (throws-- > 0) throw std::runtime_error("boom");
  };
  // Queued before the failing frames. It must not be read and lost there, but act after the first
  // frame that succeeds.
  r.w.input = {key(U'2')};
  EXPECT_EQ(r.pass(), d::Step::kGoOn);
  EXPECT_EQ(r.pass(), d::Step::kGoOn);
  EXPECT_TRUE(r.w.waits.empty());  // no input on failing frames
  EXPECT_EQ(r.backend.text().substr(0, 4), "half");  // what was drawn is on screen
  EXPECT_EQ(r.w.count_traces("render panic streak 1/3: "), 1u);
  EXPECT_EQ(r.w.count_traces("render panic streak 2/3: "), 1u);
  EXPECT_EQ(std::count(r.w.logs.begin(), r.w.logs.end(), "[render] frame panicked \u2014 caught"), 2);
  EXPECT_EQ(r.pass(), d::Step::kGoOn);
  EXPECT_EQ(r.w.count_traces("render recovered after caught panic"), 1u);
  EXPECT_EQ(r.a.active_tab, 1);  // the key waited for a good frame
  // The first frame is reported at the third pass: failed ones do not count as drawn.
  EXPECT_EQ(r.w.count_traces("first frame drawn 80x24"), 1u);

  Rig g;
  // An int is not a std::exception, so the loop has to catch anything that is thrown and not just
  // the standard types.
  g.loop.draw_ui = [](term::Frame&, const app::App&) { throw 42; };
  EXPECT_EQ(g.pass(), d::Step::kGoOn);
  EXPECT_EQ(g.pass(), d::Step::kGoOn);
  EXPECT_EQ(g.pass(), d::Step::kQuit);
  // The console is given back once, so the message written to stderr lands on a normal screen.
  EXPECT_EQ(g.w.restores, 1);
  EXPECT_EQ(g.w.err_out.rfind("ormek-top: render failed 3 frames in a row; exiting cleanly instead of black-screening.\n  ", 0), 0u);
  EXPECT_NE(g.w.err_out.find("ormek-top-startup.log\n"), std::string::npos);
  EXPECT_EQ(g.w.count_traces("first frame drawn"), 0u);
}

TEST(TuiLoop, QuitsOnStopRequestsAndCtrlC) {
  Rig r;
  // Ctrl+C comes in as an ordinary key event with a modifier, not as a signal.
  r.w.input = {key(U'c', term::MOD_CTRL)};
  EXPECT_EQ(r.pass(), d::Step::kQuit);
  Rig s;
  EXPECT_EQ(s.pass(), d::Step::kGoOn);
  // A stop request ends the loop with no key waiting.
  s.w.stop = true;
  EXPECT_EQ(s.pass(), d::Step::kQuit);
  Rig e;
  e.a.splash_until.reset();  // no welcome card (Esc there closes only the card)
  e.w.input = {key(term::KeyCode::Esc)};
  // run() repeats passes until one quits. The World's input never blocks, so without the queued
  // Esc this call would not return.
  EXPECT_TRUE(e.loop.run().ok());
}

TEST(TuiLoop, EscOnTheWelcomeCardClosesOnlyTheCard) {
  Rig r;
  r.a.splash_until = r.w.t + 5s;
  r.w.input = {key(term::KeyCode::Esc)};
  EXPECT_EQ(r.pass(), d::Step::kGoOn);
  EXPECT_FALSE(r.a.splash_until);
  // With the card gone, the same key now reaches the normal handling, and Esc on tab 0 quits.
  r.w.input = {key(term::KeyCode::Esc)};
  EXPECT_EQ(r.pass(), d::Step::kQuit);
  // A card already past its time is no card: Esc ends the dashboard as usual.
  Rig late;
  late.a.splash_until = late.w.t - 1s;
  late.w.input = {key(term::KeyCode::Esc)};
  EXPECT_EQ(late.pass(), d::Step::kQuit);
  // Other keys close the card and act.
  Rig tab;
  tab.a.splash_until = tab.w.t + 5s;
  tab.w.input = {key(U'3')};
  EXPECT_EQ(tab.pass(), d::Step::kGoOn);
  EXPECT_FALSE(tab.a.splash_until);
  EXPECT_EQ(tab.a.active_tab, 2);
}

TEST(TuiLoop, KeyFeedbackOutlastsRefreshNewsForThreeSeconds) {
  const std::string said = "no tip published by node \u2014 nothing to verify";
  const std::string news = "\U0001F4E1 Blocks fetched from API fallback";
  Rig r;
  // Index of the next promise to fulfil. The check against `landed + 1` below makes sure that a
  // request really went out before its value is set.
  size_t landed = 0;
  // One refresh at `at` after the key: the node's blocks, which routinely say so.
  auto refresh_at = [&](std::chrono::milliseconds at, app::Instant pressed) {
    // `pressed` is a copy, so the last call can pass r.w.t itself and still count from a fixed
    // start. Times are measured from the key, not from the previous refresh.
    r.w.t = pressed + at;
    r.a.request_refresh();
    ASSERT_EQ(r.w.refreshes.size(), landed + 1);
    ormek_top::feed::RefreshOutcome o;
    o.online = true;
    o.blocks = std::vector<ormek_top::FeedBlock>{{5, "ab", "p", 0, 0}};
    // Blocks that come from the node produce the routine footer news, which is what competes with
    // the key's message.
    o.blocks_from_node = true;
    r.w.refreshes[landed++].set_value(std::move(o));
    r.pass();
  };
  r.w.input = {key(U'v')};
  r.pass();
  const app::Instant pressed = r.w.t;
  ASSERT_EQ(r.a.status_msg, said);
  refresh_at(1000ms, pressed);
  EXPECT_EQ(r.a.status_msg, said);
  refresh_at(2900ms, pressed);
  EXPECT_EQ(r.a.status_msg, said);
  // The hold ends at exactly 3 s: at 2900 ms the key's message still stands, at 3000 ms the news
  // takes over.
  refresh_at(3000ms, pressed);
  EXPECT_EQ(r.a.status_msg, news);
  // The refresh's own news is not held: a later key replaces it at once, and that is held.
  r.w.input = {key(U'v')};
  r.pass();
  EXPECT_EQ(r.a.status_msg, said);
  refresh_at(500ms, r.w.t);
  EXPECT_EQ(r.a.status_msg, said);
}

TEST(TuiLoop, InputWaitAndRefreshBackOff) {
  Rig r;
  EXPECT_EQ(r.loop.input_wait(), 200ms);
  r.a.refresh_in_flight = true;
  // While a refresh is in flight, or a rune is showing, the wait drops from 200 ms to 66 ms so
  // that frames come about 15 times a second.
  EXPECT_EQ(r.loop.input_wait(), 66ms);
  r.a.refresh_in_flight = false;
  r.a.rune_until = r.w.t + 1s;
  EXPECT_EQ(r.loop.input_wait(), 66ms);
  r.a.rune_until.reset();

  // One failure changes nothing; from the second on the interval doubles up to 15 s: 2, 4, 8, then
  // 16 cut to 15. An interval of 0 counts as 1. After failures the cap applies to long intervals
  // too, so 60 becomes 15.
  const struct {
    uint64_t interval;
    uint32_t fails;
    uint64_t secs;
  } table[] = {{2, 0, 2}, {2, 1, 2}, {2, 2, 4}, {2, 3, 8}, {2, 4, 15}, {2, 10, 15}, {0, 0, 1}, {60, 2, 15}};
  for (const auto& c : table) EXPECT_EQ(d::FrameLoop::refresh_interval_secs(c.interval, c.fails), c.secs);

  // Three failures: the next request 8 s after the last; ten: 15 s.
  for (const auto& [fails, secs] : {std::pair<uint32_t, int>{3, 8}, {10, 15}}) {
    Rig b;
    b.a.fail_count = fails;
    b.a.last_refresh = b.w.t;
    b.a.last_rune = b.w.t;
    // One second short of the wait nothing may be asked; the step that follows reaches it exactly
    // and brings one request.
    b.w.t += std::chrono::seconds(secs - 1);
    b.pass();
    EXPECT_TRUE(b.w.refreshes.empty()) << fails;
    b.w.t += 1s;
    b.pass();
    EXPECT_EQ(b.w.refreshes.size(), 1u) << fails;
  }
}

TEST(TuiLoop, NoticeChannelPrefixes) {
  struct Case {
    std::string line;
    // Rows with 10.8.4 leave the App's initial version alone. An empty AUTO-CHECK changes neither
    // version nor footer, a version after the prefix is stored silently, and an error or an
    // unprefixed line goes to the footer.
    std::string version, status;
  } cases[] = {
      {"AUTO-CHECK:", "10.8.4", "before"},
      {"AUTO-CHECK:10.9.0", "10.9.0", "before"},
      {"AUTO-CHECK-ERR:no route", "10.8.4", "\u26a0 update channel: no route"},
      {"\u2713 up to date (v10.8.4)", "10.8.4", "\u2713 up to date (v10.8.4)"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.a.status_msg = "before";
    auto [tx, rx] = ormek_top::lines::channel();
    r.a.release_rx = std::move(rx);
    r.pass();
    EXPECT_TRUE(r.a.release_rx.has_value());  // open and empty: kept
    tx.send(c.line);
    r.pass();
    // One line ends the exchange: the receiver is dropped although `tx` is still alive, which
    // frees the slot for the next job.
    EXPECT_FALSE(r.a.release_rx.has_value()) << c.line;
    EXPECT_EQ(r.a.latest_version, c.version) << c.line;
    EXPECT_EQ(r.a.status_msg, c.status) << c.line;
  }
  Rig closed;
  // The sender is gone at once, so the pass finds a closed channel without a line and has to drop
  // it, or later jobs would be refused as already running.
  closed.a.release_rx = ormek_top::lines::channel().second;
  closed.pass();
  EXPECT_FALSE(closed.a.release_rx.has_value());
}

TEST(TuiLoop, InstalledUpdatesEndOrRelaunch) {
  {
    // Staged for the next start: the console back, the notice, the node saved, exit 0.
    Rig r;
    auto [tx, rx] = ormek_top::lines::channel();
    r.a.release_rx = std::move(rx);
    tx.send("staged v10.9.0 (applies on restart)");
    // The exit hook merely records its code, so the pass returns and its kQuit can be checked as
    // well.
    EXPECT_EQ(r.pass(), d::Step::kQuit);
    EXPECT_EQ(r.w.restores, 1);
    EXPECT_EQ(r.w.out, "\n  staged v10.9.0 (applies on restart)\n  applying update \u2014 relaunching\u2026\n");
    // The node is stopped before the exit, since nothing could be saved after it.
    EXPECT_EQ(r.w.calls, (std::vector<std::string>{"stop node", "exit 0"}));
  }
  for (bool relaunched : {false, true}) {
    // Swapped in place: exec'd; when that gives up, the node and the console come back.
    Rig r;
    r.w.relaunch_ok = relaunched;
    // The version handed to relaunch is taken from here; the hook records it as "relaunch 10.9.0".
    r.a.latest_version = "10.9.0";
    auto [tx, rx] = ormek_top::lines::channel();
    r.a.release_rx = std::move(rx);
    tx.send("v10.9.0 swapped in");
    // A real exec does not come back when it works. The hook returns in both cases, so the pass
    // goes on and leaves its calls and the footer to check.
    EXPECT_EQ(r.pass(), d::Step::kGoOn);
    EXPECT_EQ(r.w.restores, 1);
    if (relaunched) {
      EXPECT_EQ(r.w.calls, (std::vector<std::string>{"relaunch 10.9.0"}));
      EXPECT_EQ(r.a.status_msg, "v10.9.0 swapped in");
    } else {
      // After a failed relaunch the node is started before the console is taken over again.
      EXPECT_EQ(r.w.calls, (std::vector<std::string>{"relaunch 10.9.0", "start node", "console"}));
      EXPECT_EQ(r.a.status_msg,
                "\u2191 v10.9.0 swapped in \u2014 but AUTO-RESTART FAILED; please quit and relaunch ormek-top manually");
      EXPECT_TRUE(r.a.msg_pinned);
    }
  }
}

TEST(TuiLoop, MinerLines) {
  Rig r;
  auto [tx, rx] = ormek_top::lines::channel();
  r.a.miner_log_rx = std::move(rx);
  const std::string line = "\u26cf 12.5 MH/s \u00b7 3.2M hashes";
  tx.send(line);
  tx.send("\u2713 share accepted at 41");
  // One pass takes both waiting lines: the first gives the rate and the figure, where 3.2M becomes
  // 3,200,000, and the second counts a share and sets the footer.
  r.pass();
  EXPECT_DOUBLE_EQ(r.a.hashrate_mhs, 12.5);
  EXPECT_EQ(r.a.solve_figure, 3'200'000u);
  EXPECT_EQ(r.a.shares_seen, 1u);
  EXPECT_EQ(r.a.mining_score, 50u);
  EXPECT_EQ(r.a.status_msg, "\u2713 share accepted at 41");
  r.a.status_msg = "pinned";
  r.a.msg_pinned = true;
  // The two numbers fail differently: a rate that cannot be read keeps the old 12.5, while the
  // negative count replaces the old figure with 0.
  tx.send("\u26cf x MH/s \u00b7 -5M");
  r.pass();
  EXPECT_EQ(r.a.status_msg, "pinned");
  EXPECT_DOUBLE_EQ(r.a.hashrate_mhs, 12.5);
  EXPECT_EQ(r.a.solve_figure, 0u);  // a negative count gives 0
}

TEST(TuiLoop, RateWindow) {
  const app::Instant t0 = app::Instant{} + 1000s;
  // Builds an App whose window already holds the given samples, written as seconds after t0 and
  // height. The World must outlive it because the App keeps its hooks.
  auto app_with = [&](World& w, std::vector<std::pair<int, uint64_t>> samples) {
    auto a = std::make_unique<app::App>(config(), w.app_hooks());
    for (auto [s, h] : samples) a->rate_samples.emplace_back(t0 + std::chrono::seconds(s), h);
    return a;
  };
  World w;
  {
    // A jump of more than 50,000 clears the window; under 1 s nothing is computed.
    auto a = app_with(w, {{0, 10}});
    // The jump is 60,011 - 10 = 60,001. The old sample goes and the new one alone remains, so
    // there is no span to compute a rate from and the filter stays unprimed.
    d::rate_step(*a, t0 + 500ms, 60'011);
    EXPECT_EQ(a->rate_samples.size(), 1u);
    EXPECT_EQ(a->rate_raw, 0.0);
    EXPECT_FALSE(a->rate_primed);
  }
  {
    // Long 1,000/s, short 100/s: a stall; the filter restarts at the short rate.
    auto a = app_with(w, {{0, 0}, {25, 29'500}});
    // The long rate is 30,000 / 30 s = 1,000 and the short one (30,000 - 29,500) / 5 s = 100. A
    // short rate below a quarter of the long one, here 250, counts as a stall.
    d::rate_step(*a, t0 + 30s, 30'000);
    EXPECT_DOUBLE_EQ(a->rate_raw, 100.0);
    EXPECT_DOUBLE_EQ(a->rate_est, 100.0);
    EXPECT_DOUBLE_EQ(a->rate_var, 1.0);
    EXPECT_TRUE(a->rate_primed);
    // The sample at 25 s is exactly 5 s old and stays, next to the new one.
    EXPECT_EQ(a->rate_samples.size(), 2u);  // samples over 5 s old dropped
  }
  {
    // Long 1,000/s, short 300/s: no stall (300 is not below 250).
    auto a = app_with(w, {{0, 0}, {25, 28'500}});
    d::rate_step(*a, t0 + 30s, 30'000);
    EXPECT_DOUBLE_EQ(a->rate_raw, 1000.0);
    EXPECT_DOUBLE_EQ(a->rate_est, 1000.0);
    // The sample at 0 s is exactly 30 s old and still counts as inside the window.
    EXPECT_EQ(a->rate_samples.size(), 3u);
    // The next sample drops the one over 30 s old and updates the filter; a measurement
    // far off the estimate is damped.
    d::rate_step(*a, t0 + 31s, 31'000);
    EXPECT_EQ(a->rate_samples.front().first, t0 + 25s);
    // From the sample at 25 s to now there are 31,000 - 28,500 = 2,500 blocks in 6 s, about 417 a
    // second and so 583 below the estimate.
    const double measured = 2'500.0 / 6, diff = measured - 1000.0;
    // The starting variance is 1, 6 is added for the step, and the deviation adds 0.583 * 180 =
    // 105, so p = 112. The gain is 112 / 292, about 0.38, which moves the estimate from 1,000 to
    // about 776. The min keeps the deviation's share at 4 * 180 or less.
    const double p = 1.0 + 6.0 + std::min(std::fabs(diff) / 1000.0, 4.0) * 180.0, k = p / (180.0 + p);
    EXPECT_NEAR(a->rate_raw, measured, 1e-9);
    EXPECT_NEAR(a->rate_est, 1000.0 + diff * k, 1e-9);
    EXPECT_NEAR(a->rate_var, (1 - k) * p, 1e-9);
    // At 56 s the sample at 25 s is 31 s old and goes, which leaves the one at 30 s in front.
    d::rate_step(*a, t0 + 56s, 56'000);
    EXPECT_EQ(a->rate_samples.front().first, t0 + 30s);
  }
}

// Starts from the default inputs and changes just what the case is about. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
d::SyncInputs with(void (*set)(d::SyncInputs&)) {
  d::SyncInputs s;
  set(s);
  return s;
}

TEST(TuiLoop, SyncDecisions) {
  struct Case {
    const char* what;
    d::SyncInputs in;
    // `launch` and `light` are separate answers: no launch together with light is the mere
    // monitor, and a launch without light is the full engine. `stopped` is set on a critical disk,
    // where nothing is launched.
    bool launch, light, message, stopped;
  } cases[] = {
      {"no switches: a light engine", d::SyncInputs{}, true, true, false, false},
      {"--no-sync: light monitor", with([](d::SyncInputs& s) { s.no_sync = true; }), false, true, false, false},
      {"spine 0: light monitor", with([](d::SyncInputs& s) { s.spine_env = false; }), false, true, false, false},
      {"spine 1 beats --no-sync", with([](d::SyncInputs& s) { s.spine_env = true; s.no_sync = true; }), true, true, false, false},
      {"saved full, low disk: message, light engine", with([](d::SyncInputs& s) { s.saved_full = true; s.disk = 2; }), true, true, true, false},
      {"critical disk: message, nothing started", with([](d::SyncInputs& s) { s.saved_full = true; s.disk = 3; }), false, true, true, true},
      {"critical disk, no switches", with([](d::SyncInputs& s) { s.disk = 3; }), false, true, true, true},
      {"ORMEK_FULLSYNC: full engine", with([](d::SyncInputs& s) { s.full_env = true; }), true, false, false, false},
      {"own node: saved full and auto ignored", with([](d::SyncInputs& s) { s.saved_full = true; s.auto_full = true; s.own_node = true; }), true, true, false,
       false},
      {"auto full, spine off", with([](d::SyncInputs& s) { s.auto_full = true; s.spine_env = false; }), true, false, false, false},
      {"low disk without full wishes: no message", with([](d::SyncInputs& s) { s.disk = 2; }), true, true, false, false},
  };
  for (const auto& c : cases) {
    // Spine 0 holds back the light engine but not a full one that was wished for, as the "auto
    // full, spine off" row shows. On an own node the saved and automatic full wishes fall away and
    // a light engine starts.
    const d::SyncPlan p = d::decide_sync(c.in);
    EXPECT_EQ(p.launch, c.launch) << c.what;
    EXPECT_EQ(p.light, c.light) << c.what;
    EXPECT_EQ(p.disk_message, c.message) << c.what;
    EXPECT_EQ(p.disk_stopped, c.stopped) << c.what;
  }
  EXPECT_TRUE(d::truthy("1"));
  // The text is not interpreted: "no" counts as on, while "0" and the empty text count as off.
  EXPECT_TRUE(d::truthy("no"));
  EXPECT_FALSE(d::truthy("0"));
  EXPECT_FALSE(d::truthy(""));
}

TEST(TuiLoop, DrawCallbackAsciiFallback) {
  for (bool ascii : {false, true}) {
    ormek_top::console_glyphs::UI_ASCII = ascii;
    Rig r;
    // The drawing code writes the same glyphs in both rounds; the loop swaps them after drawing.
    // The é has to survive, because only some symbols are replaced and not everything outside
    // ASCII.
    r.loop.draw_ui = [](term::Frame& f, const app::App&) { f.buffer().set_string(0, 0, "\u25c6 ok \u2713 \u00e9", {}); };
    r.pass();
    const std::string want = ascii ? "* ok v \u00e9 " : "\u25c6 ok \u2713 \u00e9 ";
    EXPECT_EQ(r.backend.text().rfind(want, 0), 0u)
        << ascii;
  }
  // The flag belongs to the process and not to the Rig; left on, it would change what later tests
  // draw.
  ormek_top::console_glyphs::UI_ASCII = false;
}

}  // namespace

namespace {

struct AsciiSwitch {
  // The initialiser runs before the constructor's body, so this keeps the value from before the
  // switch, and the destructor puts it back even when a test returns early.
  bool saved = ormek_top::console_glyphs::UI_ASCII.load();
  explicit AsciiSwitch(bool on) { ormek_top::console_glyphs::UI_ASCII = on; }
  ~AsciiSwitch() { ormek_top::console_glyphs::UI_ASCII = saved; }
};

std::string read_golden(const std::string& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened reads as empty text, so a
  // missing golden shows up as a mismatch.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Every tab as the dashboard draws it (`tabs_ui::draw_ui` over an App whose clock and
// workers are the test's, nothing fetched yet, the welcome card gone), at 80x24 and 200x60,
// ASCII on and off.
TEST(TuiFrame, EveryTabGoldens) {
  // The Node and Map tabs read process-wide panel state: whatever an earlier test left goes.
  ormek_top::integrity_ui::reset_for_tests();
  {
    // The map's slot is guarded by this mutex. The inner scope releases it before any drawing
    // starts.
    std::lock_guard lk(ormek_top::netmap_ui::cell());
    ormek_top::netmap_ui::slot_for_tests() = {};
  }
  // A wallet that has not been scanned yet (the Mining tab shows no private balance).
  ormek_top::testing::FakeWallet wallet;
  // Declared after the wallet it refers to, so it is destroyed first and the fake never dangles
  // while in place.
  const ormek_top::testing::ScopedFakeWallet in_place(wallet);
  // An empty home: the Sync Log tab reads the dashboard's log file there.
  const std::string home = ::testing::TempDir() + "tabs-home-" + std::to_string(::getpid());
  // The process id in the name keeps test processes that run side by side out of each other's
  // home.
  std::filesystem::create_directories(home);
  const char* saved = std::getenv("HOME");
  // Copied at once, because the setenv that follows may invalidate the pointer from getenv.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  // Two sizes, two glyph sets and six tabs make 24 golden files, with a new Rig for each so that
  // no tab's state carries over.
  for (const term::Size size : {term::Size{80, 24}, term::Size{200, 60}}) {
    for (const bool ascii : {false, true}) {
      AsciiSwitch flag(ascii);
      for (uint8_t tab = 0; tab < 6; ++tab) {
        Rig r;
        r.a.active_tab = tab;
        // The process id, rig name and disk figures would differ between runs and computers; fixed
        // values keep the goldens stable.
        r.a.hooks().pid = [] { return uint64_t(4242); };
        r.a.hooks().rig_id = [] { return std::string("rig-4242"); };
        r.a.hooks().disk_sample = [] { return ormek_top::sync_ui::DiskSample{}; };
        // A relay that was never started, whatever another test did with the real one.
        r.a.hooks().relay_view = [] { return app::RelayView{true, 18186, false, {}}; };
        r.a.splash_until.reset();  // past the welcome card
        // The Rig's own terminal is fixed at 80x24, so a second one of the wanted size is used and
        // draw_ui is called on it without going through the loop.
        term::TestBackend be(size);
        term::Terminal t(be);
        t.draw([&](term::Frame& f) { ormek_top::tabs_ui::draw_ui(f, r.a); });
        // File names count tabs from 1, like the keys, so index 0 at the small size in ASCII is
        // tab1_80x24_ascii.txt.
        const std::string name = "tab" + std::to_string(tab + 1) + "_" + std::to_string(size.cols) + "x" +
                                 std::to_string(size.rows) + (ascii ? "_ascii" : "") + ".txt";
        const std::string path = std::string(ORMEK_TEST_DIR) + "/data/tabs/" + name;
        // With this variable set the golden is rewritten first. The temporary stream closes at the
        // end of the statement, so the comparison below reads the new file and passes; such a run
        // records the picture and does not test it.
        if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << be.styled();
        EXPECT_EQ(be.styled(), read_golden(path)) << name;
      }
    }
  }
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  // Removed after HOME points elsewhere again, and with it whatever the tabs wrote there.
  std::filesystem::remove_all(home);
  // The Mining tab started the process's hub fetcher (its engine is on this computer): it
  // goes with the test, so no thread of it runs on into later tests.
  ormek_top::mining_ui::hub_power::stop();
}
