// The dashboard's frame loop: one pass draws the whole screen once, waits a short time for
// one key and then does the periodic jobs (refresh, disk guard, web server watchdog, the
// block-sync step, the fleet timer, worker results, the mining counters). Nothing here
// waits on the network: slow jobs run on workers and are taken on a later frame.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_views/ai_tab_wiring.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/screen_frame.hpp"
#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_term/width.hpp"
#include "ormek_top_views/tui_loop_detail.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top::tui_loop::detail {

namespace {

using namespace std::chrono_literals;

uint64_t whole_secs_between(Instant from, Instant to) {
  if (to < from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

double secs_of(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "⛏ 12.5 MH/s · 3.2M …": the hash rate and the hashes done, when they parse.
void read_miner_figures(app::App& a, std::string_view line) {
  constexpr std::string_view kPick = "\u26cf ";
  std::string_view rest = line.substr(kPick.size());
  const size_t unit = rest.find(" MH/s");
  if (unit != std::string_view::npos) {
    try {
      size_t used = 0;
      const std::string num(rest.substr(0, unit));
      const double v = std::stod(num, &used);
      if (used == num.size()) a.hashrate_mhs = v;
    } catch (const std::exception&) {
    }
  }
  const size_t dot = rest.find("\u00b7 ");
  if (dot == std::string_view::npos) return;
  std::string_view after = rest.substr(dot + std::string_view("\u00b7 ").size());
  const size_t m = after.find('M');
  if (m == std::string_view::npos) return;
  try {
    size_t used = 0;
    const std::string num(after.substr(0, m));
    const double millions = std::stod(num, &used);
    if (used != num.size()) return;
    const double done = millions * 1'000'000.0;
    if (!(done > 0)) a.solve_figure = 0;
    else if (done >= 18446744073709551615.0) a.solve_figure = UINT64_MAX;
    else a.solve_figure = static_cast<uint64_t>(done);
  } catch (const std::exception&) {
  }
}

std::string size_text(const vesk_core::Result<term::Size, std::string>& s) {
  if (!s.ok()) return s.error();
  return ::fmt::format("({}, {})", s.value().cols, s.value().rows);
}

}  // namespace

FrameLoop::FrameLoop(app::App& a, term::Terminal& terminal, LoopHooks hooks)
    : draw_ui([](term::Frame& f, const app::App& app) { tabs_ui::draw_ui(f, app); }),
      app_(a),
      terminal_(terminal),
      hooks_(std::move(hooks)) {}

uint64_t FrameLoop::refresh_interval_secs(uint64_t interval, uint32_t failures) {
  uint64_t secs = std::max<uint64_t>(interval, 1);
  if (failures == 0) return secs;
  const unsigned k = std::min<uint32_t>(failures - 1, 4);
  return secs > 15 ? 15 : std::min<uint64_t>(secs << k, 15);
}

std::chrono::milliseconds FrameLoop::input_wait() const {
  const Instant now = app_.hooks().now();
  const bool moving = (app_.update_banner_until && now < *app_.update_banner_until) || app_.refresh_in_flight || app_.mining ||
                      (app_.rune_until && now < *app_.rune_until);
  return moving ? 66ms : 200ms;
}

void FrameLoop::draw_callback(term::Frame& frame) {
  try {
    draw_ui(frame, app_);
  } catch (...) {
    st_.frame_failed = true;
    hooks_.log("[render] frame panicked \u2014 caught");
  }
  if (!console_glyphs::ui_ascii()) return;
  term::Buffer& buf = frame.buffer();
  const term::Rect area = buf.area();
  for (uint16_t y = area.y; y < area.bottom(); ++y) {
    for (uint16_t x = area.x; x < area.right(); ++x) {
      term::Cell& cell = buf.at(x, y);
      const std::string_view sym = cell.symbol();
      if (std::all_of(sym.begin(), sym.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) continue;
      const std::string mapped = console_glyphs::sa(sym);
      if (mapped == sym) continue;
      const uint8_t was = cell.width;
      const size_t w = std::clamp<size_t>(term::text_width(mapped), 1, was == 2 ? 2 : 1);
      cell.set_symbol(mapped, static_cast<uint8_t>(w));
      // A wide character mapped to one cell leaves its second half as a blank.
      if (was == 2 && w == 1 && x + 1 < area.right()) buf.at(static_cast<uint16_t>(x + 1), y).set_symbol(" ", 1);
    }
  }
}

vesk_core::Result<Step, std::string> FrameLoop::size_guard(bool& skip) {
  skip = false;
  const auto size = hooks_.console_size();
  const bool usable = size.ok() && size.value().cols >= 2 && size.value().rows >= 2;
  if (usable) {
    if (st_.degenerate_reads != 0)
      hooks_.trace(::fmt::format("terminal size recovered after {} bad reads: {}x{}", st_.degenerate_reads,
                                 size.value().cols, size.value().rows));
    st_.degenerate_reads = 0;
    return Step::kGoOn;
  }
  if (st_.degenerate_reads < UINT16_MAX) ++st_.degenerate_reads;
  if (st_.degenerate_reads <= 19) {
    skip = true;
    auto ev = hooks_.next_event(100ms);
    if (!ev.ok()) return vesk_core::Err(ev.error());
    if (ev.value() && ev.value()->kind == term::InputEvent::Key) {
      const auto& k = ev.value()->key;
      if (k.code == term::KeyCode::Esc || (k.code == term::KeyCode::Char && (k.ch == U'q' || k.ch == U'Q')))
        return Step::kQuit;
    }
    return Step::kGoOn;
  }
  if (st_.degenerate_reads == 20) {
    const std::string text = size_text(size);
    hooks_.trace("terminal size stayed degenerate for ~2s (" + text + "); forcing draw so failure is visible");
    hooks_.log("[render] " + text);
  }
  return Step::kGoOn;
}

vesk_core::Result<Step, std::string> FrameLoop::pass() {
  if (hooks_.stop_requested()) return Step::kQuit;
  bool skip = false;
  auto guard = size_guard(skip);
  if (!guard.ok() || guard.value() == Step::kQuit || skip) return guard;

  app::App& a = app_;
  const Instant now = a.hooks().now();
  if (a.update_banner_until && now < *a.update_banner_until) ++a.banner_frame;
  a.tick_rune();
  a.tick_mining_history();
  a.poll_refresh();
  // What the refresh left in the status line: anything that replaces it in this pass
  // answers the user (a key, a dialog, a job's line) and is held a while (App::key_msg_at).
  const std::string routine_msg = a.status_msg;
  payout::poll(a.payout_ui, now);

  st_.frame_failed = false;
  ai_bridge::tick(a);
  if (a.active_tab == 4) tui_loop::ai_enter_tab(*a.ai);
  try {
    terminal_.draw([this](term::Frame& f) { draw_callback(f); });
  } catch (const std::exception& e) {
    return vesk_core::Err(std::string("draw: ") + e.what());
  }
  if (st_.frame_failed) {
    if (st_.panic_streak < 255) ++st_.panic_streak;
    const std::string panic = top_core::last_panic_line();
    hooks_.trace(::fmt::format("render panic streak {}/3: {}", st_.panic_streak, panic));
    if (st_.panic_streak < 3) return Step::kGoOn;
    hooks_.restore_console();
    const auto startup_log = std::filesystem::temp_directory_path() / "ormek-top-startup.log";
    hooks_.write_stderr(::fmt::format(
        "ormek-top: render failed 3 frames in a row; exiting cleanly instead of black-screening.\n  {}\n  startup log: {}\n",
        panic, startup_log.string()));
    return Step::kQuit;
  }
  if (st_.panic_streak != 0) {
    hooks_.trace("render recovered after caught panic");
    st_.panic_streak = 0;
  }
  if (!st_.first_frame_logged) {
    st_.first_frame_logged = true;
    const auto size = hooks_.console_size();
    hooks_.trace(size.ok() ? ::fmt::format("first frame drawn {}x{}", size.value().cols, size.value().rows)
                           : "first frame drawn (size unavailable: " + size.error() + ")");
  }

  auto ev = hooks_.next_event(input_wait());
  if (!ev.ok()) return vesk_core::Err(ev.error());
  if (ev.value() && ev.value()->kind == term::InputEvent::Paste && a.payout_ui &&
      std::holds_alternative<payout::Editing>(a.payout_ui->stage)) {
    a.payout_ui->insert(ev.value()->paste);
  } else if (ev.value() && ev.value()->kind == term::InputEvent::Paste && !a.payout_ui && a.ai && a.ai->key_box) {
    // A pasted key belongs in the box, never on the question line behind it.
    claude_ai::on_paste(a.ai->key_box, ev.value()->paste);
    vesk_core::secure_wipe(ev.value()->paste);
  } else if (ev.value() && ev.value()->kind == term::InputEvent::Paste && !a.payout_ui && !a.rig_name_ui &&
             a.active_tab == 4) {
    a.splash_until.reset();
    tui_loop::ai_paste(*a.ai, ev.value()->paste);
  } else if (ev.value() && ev.value()->kind == term::InputEvent::Key) {
    // Any key ends the start-up card; Esc there closes only the card.
    const bool card_up = a.splash_until && now < *a.splash_until;
    a.splash_until.reset();
    const auto& k = ev.value()->key;
    if (a.payout_ui) {
      // Enter ends a paste that came as key presses: the rest of it is not typed on.
      if (payout::on_key(a, k)) hooks_.drop_queued_input();
    } else if (a.rig_name_ui) {
      rig_name::on_key(a, k);
    } else if (a.ai && a.ai->key_box) {
      if (auto line = claude_ai::on_key(a.ai->key_box, k, top_core::vesk_home())) tui_loop::ai_post(*a.ai, std::move(*line));
    } else if (card_up && k.code == term::KeyCode::Esc) {
      // The card is gone; the dashboard stays.
    } else {
      // Ctrl-C arrives as a key in raw mode: it ends the loop like [Q].
      if (k.code == term::KeyCode::Char && (k.mods & term::MOD_CTRL) != 0 && k.ch == U'c') return Step::kQuit;
      if (on_key(a, st_, hooks_, k)) return Step::kQuit;
    }
  }
  if (hooks_.stop_requested()) return Step::kQuit;

  refresh_scheduling();
  disk_guard();
  serve_watchdog();
  if (a.sync) block_sync_step();
  fleet_timer();
  tui_loop::ai_intake(*a.ai);
  hooks_.publish_node(a.node_status.height, a.tip_verify && a.tip_verify->ok);
  if (notices()) return Step::kQuit;
  miner_lines();
  if (a.status_msg != routine_msg) a.key_msg_at = a.hooks().now();
  return Step::kGoOn;
}

vesk_core::Result<void, std::string> FrameLoop::run() {
  for (;;) {
    auto r = pass();
    if (!r.ok()) return vesk_core::Err(r.error());
    if (r.value() == Step::kQuit) return {};
  }
}

void FrameLoop::refresh_scheduling() {
  app::App& a = app_;
  if (a.refresh_in_flight) return;
  const uint64_t elapsed = whole_secs_between(a.last_refresh, a.hooks().now());
  if (elapsed >= refresh_interval_secs(a.config.interval, a.fail_count)) a.request_refresh();
}

void FrameLoop::disk_guard() {
  app::App& a = app_;
  const uint8_t state = hooks_.store_state();
  if (!a.sync) {
    st_.light_store_switched = false;
    return;
  }
  if (state == 1 && !st_.light_store_switched) {
    st_.light_store_switched = true;
    a.sync->set_light_monitor();
    a.full_sync = false;
    a.status_msg = hooks_.store_message(false);
    a.msg_pinned = true;
    hooks_.trace("disk guard (light store): " + a.status_msg);
  } else if (state == 2) {
    a.sync.reset();
    st_.light_store_switched = false;
    a.status_msg = hooks_.store_message(true);
    a.msg_pinned = true;
    hooks_.trace("disk guard (light store): " + a.status_msg);
  }
}

void FrameLoop::serve_watchdog() {
  app::App& a = app_;
  if (st_.serve_job && st_.serve_job->wait_for(0s) == std::future_status::ready) {
    try {
      a.serve_status = st_.serve_job->get();
    } catch (const std::exception&) {
    }
    st_.serve_job.reset();
  }
  const Instant now = a.hooks().now();
  if (whole_secs_between(a.last_wallet_check, now) < 15) return;
  a.last_wallet_check = now;
  if (st_.serve_job) return;  // one restart in flight
  // The probe and any restart run on a worker; the frame only takes the result.
  auto job = hooks_.spawn_serve_restart();
  if (job.ok()) st_.serve_job = std::move(job.value());
}

void rate_step(app::App& a, Instant now, uint64_t h) {
  auto& q = a.rate_samples;
  if (!q.empty() && h > q.back().second && h - q.back().second > 50'000) q.clear();
  q.emplace_back(now, h);
  while (q.size() >= 2 && secs_of(q.front().first, now) > 30.0) q.pop_front();

  if (q.size() >= 1) {
    const auto& first = q.front();
    const auto& last = q.back();
    const double span = secs_of(first.first, last.first);
    if (span >= 1.0) {
      const double long_rate = static_cast<double>(last.second > first.second ? last.second - first.second : 0) / span;
      std::optional<double> short_rate;
      for (auto it = q.rbegin(); it != q.rend(); ++it) {
        const double d = secs_of(it->first, last.first);
        if (d >= 5.0) {
          short_rate = static_cast<double>(last.second > it->second ? last.second - it->second : 0) / d;
          break;
        }
      }
      const bool stall = short_rate && long_rate > 0 && *short_rate < 0.25 * long_rate && long_rate - *short_rate > 100.0;
      if (stall) {
        while (q.size() >= 2 && secs_of(q.front().first, now) > 5.0) q.pop_front();
        a.rate_raw = *short_rate;
        if (std::isfinite(*short_rate)) {
          a.rate_est = std::max(*short_rate, 0.0);
          a.rate_var = 1.0;
          a.rate_primed = true;
        }
      } else {
        a.rate_raw = long_rate;
        if (std::isfinite(long_rate)) {
          if (!a.rate_primed) {
            a.rate_est = long_rate;
            a.rate_primed = true;
          } else {
            double p = a.rate_var + a.rate_q;
            const double x = a.rate_est;
            const double d = long_rate - x;
            double scale = 1.0;
            if (!std::isnan(long_rate)) scale = std::max(scale, long_rate);
            if (!std::isnan(x)) scale = std::max(scale, std::fabs(x));
            if (std::fabs(d) > 0.5 * scale) p += std::min(std::fabs(d) / scale, 4.0) * a.rate_r;
            const double k = p / (a.rate_r + p);
            a.rate_est = x + d * k;
            a.rate_var = (1 - k) * p;
          }
        }
      }
    }
  }
}

void FrameLoop::block_sync_step() {
  app::App& a = app_;
  const Instant now = a.hooks().now();
  if (auto s = a.sync->poll_state()) {
    a.sync_state = std::move(*s);
    std::lock_guard lk(a.served_sync->mu);
    a.served_sync->state = a.sync_state;
  }
  sync_ui::record_spine_sample(a.spine_samples, now, a.sync_state.verified_to);
  if (a.node_status.height > 0) a.sync->set_known_tip(a.node_status.height);

  rate_step(a, now, std::max(a.sync_state.downloaded_to, a.sync_state.stored_to));

  const auto blocks = a.sync->drain_new_blocks();
  for (const auto& b : blocks) {
    ++a.blocks_drained;
    a.feed_blocks.push_back(FeedBlock{b.header.height, b.hash_hex, "", 0, 0});
  }
  if (!blocks.empty() || a.feed_blocks.size() > 500) top_core::merge_block_stream(a.feed_blocks, 500);
}

void FrameLoop::fleet_timer() {
  app::App& a = app_;
  if (st_.fleet_job && st_.fleet_job->wait_for(0s) == std::future_status::ready) {
    try {
      a.fleet = st_.fleet_job->get();
      if (st_.fleet_job_from_key) {
        const auto online = std::count_if(a.fleet.begin(), a.fleet.end(), [](const auto& n) { return n.reachable; });
        a.status_msg = ::fmt::format("\u2693 Fleet check: {}/{} nodes online", online, a.fleet.size());
        a.msg_pinned = false;
      }
    } catch (const std::exception&) {
    }
    st_.fleet_job.reset();
    st_.fleet_job_from_key = false;
  }
  const Instant now = a.hooks().now();
  if (whole_secs_between(a.last_fleet_check, now) < 60) return;
  a.last_fleet_check = now;
  if (st_.fleet_job) return;
  auto job = hooks_.spawn_fleet_check(a.fleet);
  if (job.ok()) st_.fleet_job = std::move(job.value());
}

bool FrameLoop::notices() {
  app::App& a = app_;
  if (!a.release_rx) return false;
  auto line = a.release_rx->recv_for(0ms);
  if (!line) {
    if (a.release_rx->closed()) a.release_rx.reset();
    return false;
  }
  a.release_rx.reset();
  const std::string& m = *line;
  if (starts_with(m, "AUTO-CHECK:")) {
    const std::string rest = m.substr(11);
    if (!rest.empty()) a.latest_version = rest;
  } else if (starts_with(m, "AUTO-CHECK-ERR:")) {
    a.status_msg = "\u26a0 update channel: " + m.substr(15);
    a.msg_pinned = false;
  } else if (starts_with(m, "staged v")) {
    // Applied on the next start: the console back, the node's state saved, then the end.
    hooks_.restore_console();
    hooks_.write_stdout("\n  " + m + "\n  applying update \u2014 relaunching\u2026\n");
    hooks_.stop_node_for_update();
    hooks_.exit_process(0);
    return true;
  } else if (m.find("swapped") != std::string::npos || m.find("saved v") != std::string::npos) {
    hooks_.restore_console();
    if (!hooks_.relaunch(a.latest_version)) {
      hooks_.restart_node();
      hooks_.reenter_console();
      terminal_.clear();
      a.status_msg = "\u2191 " + m + " \u2014 but AUTO-RESTART FAILED; please quit and relaunch ormek-top manually";
      a.msg_pinned = true;
    } else {
      a.status_msg = m;
      a.msg_pinned = false;
    }
  } else {
    a.status_msg = m;
    a.msg_pinned = false;
  }
  return false;
}

void FrameLoop::miner_lines() {
  app::App& a = app_;
  if (a.mining) {
    // Only try the lock: a frame never waits for a miner thread.
    if (a.miner_stats) {
      std::unique_lock lk(a.miner_stats->mu, std::try_to_lock);
      if (lk.owns_lock()) {
        a.hashrate_mhs = a.miner_stats->s.hashrate / 1'000'000.0;
        a.shares_seen = a.miner_stats->s.shares_ok;
      }
    }
  }
  if (!a.miner_log_rx) return;
  while (auto line = a.miner_log_rx->recv_for(0ms)) {
    if (starts_with(*line, "\u2713 share")) {
      ++a.shares_seen;
      a.mining_score += 50;
    } else if (starts_with(*line, "\u26cf ")) {
      read_miner_figures(a, *line);
    }
    if (!a.msg_pinned) {
      a.status_msg = *line;
      a.msg_pinned = false;
    }
  }
}

SyncPlan decide_sync(const SyncInputs& in) {
  const bool s = in.saved_full && !in.own_node;
  const bool a = in.auto_full && !in.own_node;
  const bool p = in.spine_env ? *in.spine_env : !in.no_sync;
  const bool f = s || a;
  SyncPlan plan;
  if (in.disk == 3 || (in.disk == 2 && (f || in.full_env))) {
    plan.disk_message = true;
    plan.disk_stopped = in.disk == 3;
  }
  plan.launch = in.disk != 3 && (s || a || p);
  plan.light = in.disk >= 2 || (!f && !in.full_env);
  return plan;
}

bool truthy(std::string_view value) { return !value.empty() && value != "0"; }

}  // namespace ormek_top::tui_loop::detail
