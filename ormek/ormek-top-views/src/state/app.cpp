/*
 * Holds the dashboard's state logic: the periodic refresh, the mining switch, the hand-over of the
 * block store and the timed animations. It reaches the node, the wallet and worker threads largely
 * through the Hooks table given to the constructor. request_refresh starts a fetch and keeps its
 * future in refresh_rx; poll_refresh collects the result without blocking, folds it into the
 * status, balance and tip fields, and clears refresh_in_flight so that the next request can start.
 * A mining engine shares its stats object and stop flag with App, and a new engine gets a new
 * flag.
 */
#include "ormek_top_views/app.hpp"

#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_views/chain_view.hpp"

#include "ormek_top_views/ai_tab.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ormek_top_assistant/tools.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "vesk_core/thread_name.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::app {

namespace {

using namespace std::chrono_literals;

// Guards the subtraction against a point before the clock's epoch, since a steady clock may count
// from boot. With 40 s on the clock and secs = 301 it returns now, so a check meant to be due at
// once waits one normal period instead.
Instant ago(Instant now, std::chrono::seconds secs) {
  return now.time_since_epoch() < secs ? now : now - secs;
}

// Rounds down, and gives 0 when `to` is not after `from`, so the unsigned result cannot wrap. A
// gap of 2.9 s counts as 2 and still fails a three-second test.
uint64_t whole_secs(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  // `i` counts bytes and `count` code points. The inner loop steps over continuation bytes
  // (10xxxxxx), so the cut falls between characters; a text shorter than n comes back whole.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The thread is detached and nobody joins it, so `body` must own what it uses. `name` is captured
// as a pointer and must outlive the call, as a string literal does.
void spawn_named(const char* name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    vesk_core::set_current_thread_name(name);
    body();
  }).detach();
}

}  // namespace

// 1536 gives "1.5 KiB". The loop stops at TiB, so it cannot run past kUnits; larger values grow in
// front of that unit, and 2^60 gives "1048576.0 TiB".
std::string human_bytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  v /= 1024;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

// No shares at all counts as 100, which also avoids 0/0. The sum is done in double, so two large
// counters cannot overflow; ok = 2 and bad = 1 give 66.67, rounded to 67.
uint8_t accept_sample(uint64_t ok, uint64_t bad) {
  if (ok == 0 && bad == 0) return 100;
  const double total = static_cast<double>(ok) + static_cast<double>(bad);
  const double pct = std::round(static_cast<double>(ok) / total * 100.0);
  return static_cast<uint8_t>(std::min(pct, 100.0));
}

// Builds the table that reaches the real services. App calls the members instead of the services
// themselves, so other functions can be handed to its constructor.
Hooks Hooks::production() {
  Hooks h;
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.spawn_refresh = [](std::string feed_url, std::string api_url, bool full, uint64_t verified_height) {
    // std::function needs a copyable callable and a promise cannot be copied, hence the
    // shared_ptr.
    auto promise = std::make_shared<std::promise<feed::RefreshOutcome>>();
    auto fut = promise->get_future();
    spawn_named("status-refresh", [promise, feed_url = std::move(feed_url), api_url = std::move(api_url), full,
                                   verified_height] {
      promise->set_value(feed::fetch_refresh(feed_url, api_url, full, verified_height));
    });
    return fut;
  };
  h.spawn_release_check = [] {
    auto [tx, rx] = lines::channel();
    spawn_named("release-check", [tx = std::move(tx)] { tx.send(interfaces::node().release_check_line()); });
    return rx;
  };
  h.spawn_engine = [](std::string node, std::string wallet, vesk_miner::engine::Stats stats, vesk_miner::engine::Flag stop,
                      vesk_miner::engine::Flag gpu, vesk_miner::engine::Flag fallback) {
    // [=] copies the strings and handles into the thread, because it goes on after this call has
    // returned.
    spawn_named("mining-engine", [=] { vesk_miner::engine::supervisor(node, wallet, stats, stop, gpu, fallback); });
  };
  h.engine_node_url = [] { return interfaces::node().engine_node_url(); };
  h.payout_chosen = [] { return interfaces::wallet().payout_chosen(); };
  h.miner_wallet = [] { return interfaces::wallet().own_address(); };
  h.wallet_set_up = [] { return interfaces::wallet().set_up(); };
  // poll_refresh calls this for each result it collects, so start_balance_poller has to bear being
  // called again and again.
  h.live_balance = []() -> std::optional<u128> {
    ai_tools::start_balance_poller();
    return ai_tools::polled_balance();
  };
  h.webhook = [](std::string_view e, std::string_view d) { interfaces::node().webhook(e, d); };
  h.persist_sync_mode = [](std::string_view m) { interfaces::node().persist_sync_mode(m); };
  h.launch_light_sync = [](ormek_block_store::BlockStore s) {
    return ormek_top_sync::block_sync::P2PBlockSync::launch_src(ormek_top_sync::block_sync::StoreSource(std::move(s)),
                                                                 /*light=*/true);
  };
  // request_refresh runs this with each new fetch, so the three spawn calls must bear repetition
  // too.
  h.spawn_panels = [](const std::string& base, const std::shared_ptr<StoreDbSlot>& db) {
    kgauge_ui::spawn(base);
    integrity_ui::spawn(base, db);
    netmap_ui::spawn(base);
  };
  h.own_node_line = [] { return interfaces::node().line(); };
  h.one_chain_view = [](NodeStatus& s, bool use_ledger) { return top_core::one_chain_view(s, use_ledger); };
  h.raise_net_tip = [](uint64_t v) { interfaces::node().raise_net_tip(v); };
  return h;
}

// The callbacks below capture `this`: the App must stay at its address and outlive any use of them
// through `ai`.
App::App(Config cfg, Hooks hooks) : config(std::move(cfg)), hooks_(std::move(hooks)) {
  ai = std::make_shared<tui_loop::AiTab>(tui_loop::AiWorkers::production());
  // The tab's confirmed start and stop are tab 3's switch; the person stays on the tab.
  ai->mining.mining = [this] { return mining; };
  ai->mining.has_wallet = [this] {
    // A chosen payout address is enough by itself. wallet_set_up may be left empty in a Hooks
    // table, so it is tested before the call.
    return hooks_.payout_chosen().has_value() || (hooks_.wallet_set_up && hooks_.wallet_set_up());
  };
  ai->mining.toggle = [this] {
    // toggle_engine_mining sets active_tab to 2 on a start; saving the tab first undoes that jump.
    const uint8_t tab = active_tab;
    toggle_engine_mining();
    active_tab = tab;
  };
  const Instant now = hooks_.now();
  status_msg = config.update_note.value_or("");
  last_refresh = now;
  // These times lie in the past so that the first check is due at once: 301 s against the 300 s
  // release period, 60 s against the 30 s full-refresh period, and further down 10 s against the 3
  // s sampling gap.
  last_release_check = ago(now, 301s);
  last_full_refresh = ago(now, 60s);
  const char* demo = std::getenv("ORMEK_RUNE_DEMO");
  // A day ago is beyond both periods in tick_rune, so the demo starts as soon as the update banner
  // allows; otherwise a full period has to pass first.
  last_rune = demo && std::string_view(demo) == "1" ? ago(now, 86400s) : now;
  if (interfaces::node().just_updated()) update_banner_until = now + 1800ms;
  splash_until = now + 14s;
  last_accept_sample = ago(now, 10s);
  last_fleet_check = ago(now, 3600s);
  last_wallet_check = now;
  fleet = top_core::builtin_fleet();
  node_status.index_ready = false;
}

// Compares with the clock itself, so it turns false at the deadline even before tick_rune has
// cleared rune_until.
bool App::rune_active() const { return rune_until && hooks_.now() < *rune_until; }

// While a rune runs, each call counts one frame and returns, so the animation's pace follows the
// caller's ticks. Once the 4.2 s are over the same call clears the fields and goes on to the start
// test. The period is measured from start to start, since last_rune is set when a rune begins.
void App::tick_rune() {
  const Instant now = hooks_.now();
  if (rune_until) {
    if (now < *rune_until) {
      ++rune_frame;
      return;
    }
    rune_until.reset();
    rune_started.reset();
  }
  // Waits for the banner without touching last_rune, so an overdue rune starts right after it.
  if (update_banner_until && now < *update_banner_until) return;
  // The period is 600 s while a version newer than the running one is known, and 7200 s otherwise.
  const uint64_t period = top_core::version_gt(latest_version, build_info::version()) ? 600 : 7200;
  if (whole_secs(last_rune, now) < period) return;
  rune_until = now + 4200ms;
  rune_started = now;
  rune_frame = 0;
  last_rune = now;
}

void App::tick_mining_history() {
  uint64_t ok = 0, bad = 0, height = 0;
  double solve_ms = 0;
  {
    // The counters are copied under the lock and used after it, so the engine is held up for four
    // reads and not for the deque work.
    std::lock_guard lk(miner_stats->mu);
    ok = miner_stats->s.shares_ok;
    bad = miner_stats->s.shares_bad;
    height = miner_stats->s.last_height;
    solve_ms = miner_stats->s.last_solve_ms;
  }
  const Instant now = hooks_.now();
  // A rise adds one entry however many shares came in between: 5 to 8 records a single solve, with
  // the latest height and time. The newest entry is in front and 12 are kept.
  if (ok > last_shares_ok) {
    recent_solves.emplace_front(height, solve_ms, now);
    while (recent_solves.size() > 12) recent_solves.pop_back();
    last_shares_ok = ok;
  } else if (ok < last_shares_ok) {
    last_shares_ok = ok;  // a new engine counts from 0
  }
  // While mining is off no sample is taken and the time stays as it is, so a start after a pause
  // is sampled on its first tick. Eighty samples three seconds apart cover about four minutes.
  if (!mining || whole_secs(last_accept_sample, now) < 3) return;
  accept_history.push_back(accept_sample(ok, bad));
  while (accept_history.size() > 80) accept_history.pop_front();
  last_accept_sample = now;
}

std::string App::pay_to() const {
  if (auto chosen = hooks_.payout_chosen()) return *chosen;
  return hooks_.miner_wallet();
}

// Gives the engine a stop flag of its own, so that a predecessor's flag stays raised while the new
// one is down. The assignment drops App's handle to any earlier flag, so callers must raise that
// flag first; otherwise the old engine could no longer be told to stop.
std::string App::start_engine() {
  auto stop = vesk_miner::engine::make_flag(false);
  const std::string node = hooks_.engine_node_url();
  const std::string wallet = pay_to();
  hooks_.spawn_engine(node, wallet, miner_stats, stop, gpu_wanted, gpu_fallback);
  mining_stop = std::move(stop);
  mining_target = wallet;
  return wallet;
}

// Stopping raises the flag and drops App's handle without waiting for the engine thread to end, so
// the interface does not block. The message is pinned in both directions, which keeps
// poll_refresh's connection messages from replacing it.
void App::toggle_engine_mining() {
  const bool was_on = mining;
  mining = !mining;
  if (was_on) {
    if (mining_stop) mining_stop->store(true);
    mining_stop.reset();
    mining_target.reset();
    status_msg = "\u25a0 mining stopped";
    hooks_.webhook("mining_stop", "engine stopped");
  } else {
    const bool chosen = hooks_.payout_chosen().has_value();
    const std::string wallet = start_engine();
    active_tab = 2;
    status_msg = "\u25b2 MINING STARTED \u2014 your coins go to " + payout::short_addr(wallet) + " (" +
                 (chosen ? "the address you chose" : "this computer's own wallet") + "). Press P to use another wallet.";
    hooks_.webhook("mining_start",
                   std::string("engine supervisor up (gpu_wanted=") + (gpu_wanted->load() ? "true" : "false") + ")");
  }
  msg_pinned = true;
}

// Moves a running engine to the address that pay_to gives now. False means mining is off; an
// unchanged address returns true without a restart.
bool App::repoint_mining() {
  if (!mining) return false;
  const std::string wallet = pay_to();
  if (mining_target && *mining_target == wallet) return true;
  if (mining_stop) mining_stop->store(true);
  mining_stop.reset();
  mining_target.reset();
  // The old engine may still be writing to the stats it was handed, so the new one gets a separate
  // object. tick_mining_history then sees a lower count and follows it down.
  miner_stats = vesk_miner::engine::make_stats();
  (void)start_engine();
  return true;
}

// Hands the store over from the `store` member, or else from the opener's future once that is
// ready. The source is emptied in the process, so the caller becomes the owner.
std::optional<ormek_block_store::BlockStore> App::take_idle_store() {
  if (store) {
    auto s = std::move(*store);
    store.reset();
    return s;
  }
  if (!store_open_rx) return std::nullopt;
  // A zero wait is a poll: the interface does not freeze during a long open, and the future stays
  // in place for the next try.
  if (store_open_rx->wait_for(0s) != std::future_status::ready) {
    const auto p = store_open_progress->snapshot();
    // With total 0 no percentage can be formed, so the plain message is used. The clamp holds the
    // figure at 100 if replayed runs past total.
    if (p.total != 0) {
      const double pct = std::clamp(static_cast<double>(p.replayed) / static_cast<double>(p.total) * 100.0, 0.0, 100.0);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.0f", pct);
      status_msg = std::string("\u23f3 block store still opening (") + buf + "% \u2014 " + human_bytes(p.replayed) + " / " +
                   human_bytes(p.total) + ") \u2014 press again in a moment";
    } else {
      status_msg = "\u23f3 block store still opening \u2014 press again in a moment";
    }
    // Left unpinned because it is a passing message that a later refresh may replace; the notices
    // below are pinned.
    msg_pinned = false;
    return std::nullopt;
  }
  // Moved out first because get can be called once: whether it returns or throws, the member must
  // not keep a spent future.
  auto rx = std::move(*store_open_rx);
  store_open_rx.reset();
  try {
    auto opened = rx.get();
    if (!opened.notice.empty()) {
      status_msg = opened.notice;
      msg_pinned = true;
    }
    return std::move(opened.store);
  } catch (const std::future_error&) {
    status_msg = "\u2717 block store unavailable \u2014 see ~/.ormek-top.log";
    msg_pinned = true;
    return std::nullopt;
  }
}

// Clears the verified tip, the rate figures and the full-sync counters first, so that numbers from
// the old walk do not mix with the new one. A running session is asked to start over; without one,
// the idle store is taken and a light sync is launched on it.
void App::resync() {
  feed_blocks.clear();
  verified_tip_height = 0;
  tip_verify.reset();
  blocks_drained = 0;
  rate_raw = 0.0;
  rate_samples.clear();
  spine_samples.clear();
  rate_est = 0.0;
  rate_var = 1.0;
  rate_q = 6.0;
  rate_r = 180.0;
  rate_primed = false;
  full_sync_running = false;
  full_sync_stored = 0;
  full_sync_target = 0;
  // Read from two fields that the reset above leaves alone, so the new walk starts out with the
  // best height known so far.
  const uint64_t known = std::max(node_status.height, tip_height);
  if (!sync) {
    auto idle = take_idle_store();
    if (!idle) {
      status_msg = "\u2717 resync: sync store unavailable \u2014 restart the app";
    } else {
      // Has to come before the launch, which moves the store away.
      idle->reset_watermarks();
      sync.emplace(hooks_.launch_light_sync(std::move(*idle)));
      sync->set_known_tip(known);
      hooks_.persist_sync_mode("light");
      status_msg = "\u27f3 RESYNC \u2014 from scratch: watermarks zeroed, engine STARTED (was light monitor)";
    }
  } else {
    sync->request_full_resync();
    sync->set_known_tip(known);
    status_msg = "\u27f3 RESYNC \u2014 starting from scratch: store watermarks zeroed, re-walking from base";
  }
  msg_pinned = true;
  request_refresh();
}

// An interval of 0 counts as 1 s. After failures the interval doubles up to four times and stops
// at 15 s: interval 2 gives 2, 4, 8, 15, 15. An interval above 15 s drops to 15 s, so a dashboard
// that is offline retries sooner than usual.
std::chrono::milliseconds App::refresh_delay() const {
  const uint64_t s = config.interval == 0 ? 1 : config.interval;
  if (fail_count == 0) {
    // Holds the seconds to what the millisecond type can carry, so the multiplication by 1000
    // cannot overflow.
    const uint64_t cap = static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(s, cap)) * 1000);
  }
  const uint32_t k = std::min<uint32_t>(fail_count - 1, 4);
  // s > 15 is tested before the shift, so a huge interval is not shifted out of range.
  const uint64_t secs = s > 15 ? 15 : std::min<uint64_t>(s << k, 15);
  return std::chrono::milliseconds(static_cast<int64_t>(secs) * 1000);
}

// One fetch at a time: further calls return at once until poll_refresh has cleared the flag.
void App::request_refresh() {
  if (refresh_in_flight) return;
  refresh_in_flight = true;
  const Instant now = hooks_.now();
  bool full = false;
  // A full refresh adds the eclipse measurement, so it is asked for at most once in 30 s. The time
  // is stamped at the request, not at the answer.
  if (whole_secs(last_full_refresh, now) >= 30) {
    full = true;
    last_full_refresh = now;
  }
  hooks_.spawn_panels(kgauge_ui::api_base_of(config.api), store_db);
  refresh_rx = hooks_.spawn_refresh(config.feed, config.api, full, verified_tip_height);
}

// The order of the steps matters, because later ones read node_status as earlier ones left it: the
// mesh tip may raise the height, which then feeds the full-sync target and the tip height.
void App::poll_refresh() {
  if (!refresh_rx) return;
  if (refresh_rx->wait_for(0s) != std::future_status::ready) return;
  auto rx = std::move(*refresh_rx);
  refresh_rx.reset();
  const Instant now = hooks_.now();
  feed::RefreshOutcome outcome;
  try {
    outcome = rx.get();
  } catch (const std::future_error&) {
    // The worker ended without a value. The flag is freed and the time stamped, so that another
    // fetch can follow; the old status and fail_count stay.
    refresh_in_flight = false;
    last_refresh = now;
    return;
  }
  node_status = std::move(outcome.status);

  const double r = node_status.blocks_per_sec;
  if (r > 0) {
    // The new reading weighs 30 % and the average 70 %, so 2.0 after an average of 1.0 gives 1.3.
    // The first positive reading is taken as it is.
    rate_ema = rate_ema <= 0 ? r : 0.3 * r + 0.7 * rate_ema;
    zero_rate_count = 0;
    node_status.blocks_per_sec = rate_ema;
  } else {
    // Zero readings are bridged with the last average; the thirteenth in a row sets it to 0.
    if (zero_rate_count < UINT32_MAX) ++zero_rate_count;
    if (zero_rate_count > 12) rate_ema = 0;
    node_status.blocks_per_sec = rate_ema;
  }

  bool is_online = outcome.online;
  if (!is_online && sync) {
    // The frame's copy of the session state: the interface never locks the session here.
    const uint64_t mesh_tip = sync_state.network_tip;
    const uint32_t peers = sync_state.peers;
    // With the feed down, a session that has peers and a known tip still counts as online, so
    // fail_count is reset and no longer delay builds up.
    if (mesh_tip != 0 && peers != 0) {
      node_status.height = std::max(node_status.height, mesh_tip);
      if (!msg_pinned && !key_msg_fresh(now)) {
        const std::string err = feed::last_feed_err();
        status_msg = "\u25c6 online via p2p mesh \u2014 status feed unreachable" +
                     (err.empty() ? std::string() : ": " + first_chars(err, 90));
      }
      is_online = true;
    }
  }
  if (is_online) {
    online = true;
    if (fail_count > 0 && !msg_pinned && !key_msg_fresh(now)) {
      status_msg = offline_since ? "\u2713 reconnected after " + fmt::fmt_uptime(whole_secs(*offline_since, now)) + " offline"
                                 : std::string();
    }
    fail_count = 0;
    offline_since.reset();
  } else {
    online = false;
    if (fail_count < UINT32_MAX) ++fail_count;
    // Set at the first failure of a run, so the outage is measured from its start.
    if (!offline_since) offline_since = now;
  }

  // An outcome without blocks leaves the earlier rows on show.
  if (outcome.blocks) feed_blocks = std::move(*outcome.blocks);
  if (outcome.blocks_from_node && !msg_pinned && !key_msg_fresh(now)) status_msg = "\U0001F4E1 Blocks fetched from API fallback";
  if (outcome.eclipse) {
    eclipse_sources = std::move(outcome.eclipse->sources);
    eclipse_k = outcome.eclipse->k;
  }
  refresh_in_flight = false;

  if (full_sync) {
    const uint64_t stored = sync_state.synced_to;
    const uint64_t target = std::max(sync_state.network_tip, node_status.height);
    full_sync_stored = stored;
    full_sync_target = target;
    // Needs a known target: 0 stored against a target of 0 would otherwise count as complete.
    const bool done = !(target == 0 || stored < target);
    const std::string done_text = "\u2713 Full sync: " + tabs_ui::group(stored) + " blocks stored + verified";
    std::string line;
    if (sync_state.engine_active) {
      full_sync_running = !done;
      line = !done ? "\u2b07 Full sync: " + tabs_ui::group(stored) + " / " + tabs_ui::group(target) +
                         " blocks stored via chain mesh"
                   : done_text;
    } else {
      full_sync_running = false;
      line = !done ? "\u2b07 Full sync: connecting to chain mesh\u2026" : done_text;
    }
    if (target != 0) hooks_.raise_net_tip(target);
    if (auto own = hooks_.own_node_line()) line = line + " \u00b7 \u26cf " + *own;
    // Sync progress replaces a pinned message as well; key_msg_fresh alone holds it back.
    if (!key_msg_fresh(now)) status_msg = std::move(line);
  }

  // A balance of 0 in the status is read as not reported and keeps the last value, while a live
  // value counts even when it is 0.
  if (node_status.wallet_balance != 0) balance = node_status.wallet_balance;
  // The live balance threads' value, once there is one, is the balance shown.
  if (hooks_.live_balance)
    if (auto live = hooks_.live_balance()) balance = *live;

  if (now - last_release_check > 300s) {
    // One release check in flight: a new one only once the last has answered or ended.
    if (!release_rx || release_rx->closed()) {
      // Stamped when a check really starts. If the previous one is still open, the test is simply
      // repeated at the next poll.
      last_release_check = now;
      release_rx = hooks_.spawn_release_check();
    }
  }

  // The held tip height has three sources. A bare status height can raise it but not lower it, a
  // stated tip replaces it either way, and the height from one_chain_view, which may use the
  // ledger when no sync session exists, overrides both.
  const uint64_t h = node_status.tip && node_status.tip->height != 0 ? node_status.tip->height : node_status.height;
  if (node_status.tip) {
    tip_height = h;
  } else {
    tip_height = std::max(tip_height, node_status.height);
  }
  if (auto [has, height] = hooks_.one_chain_view(node_status, !sync.has_value()); has) tip_height = height;

  if (node_status.tip) {
    tip_verify = feed::verify_tip(*node_status.tip);
  } else {
    // Without a tip statement the old result is dropped, so it is not shown beside a status it
    // does not belong to.
    tip_verify.reset();
  }
  if (tip_verify && tip_verify->ok) {
    verify_micros = tip_verify->micros;
    const uint64_t prev = verified_tip_height;
    verified_tip_height = tip_verify->height;
    // A tip counts once, since polling the same height again is no rise. The score is the total
    // times the unbroken run: three in a row from zero give 9. A failed check while mining ends
    // the run but leaves the score.
    if (verified_tip_height > prev && mining) {
      ++tips_mined;
      ++tip_streak;
      mining_score = tips_mined * tip_streak;
    }
  } else if (tip_verify && mining) {
    tip_streak = 0;
  }
  last_refresh = now;
}

}  // namespace ormek_top::app
