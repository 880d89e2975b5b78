// The dashboard's interactive run in parts a test can drive: the frame loop over an
// injected console (size, input, stop requests) and injected workers, the key commands,
// the start-up sync decision. `run_tui` puts them together over the real console.
// Everything here runs on the dashboard's main thread, which owns the App.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_views/app.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet_values.hpp"
#include "ormek_top_term/keys.hpp"
#include "ormek_top_term/terminal.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::tui_loop::detail {

namespace term = ormek_top_term;
using app::Instant;

// What the frame loop and the keys ask of the world besides the App's own hooks.
struct LoopHooks {
  // The console's size, or the query's error text.
  std::function<vesk_core::Result<term::Size, std::string>()> console_size;
  // Waits up to `limit` for one input event (none when nothing came); an error text ends
  // the loop with that error.
  std::function<vesk_core::Result<std::optional<term::InputEvent>, std::string>(std::chrono::milliseconds limit)> next_event;
  // A stop was asked (Ctrl-C, SIGINT, SIGTERM, SIGHUP): the loop ends as for [Q].
  std::function<bool()> stop_requested;
  // Puts the console back for the give-up message (every step tried, errors ignored).
  std::function<void()> restore_console;
  std::function<void(std::string_view)> write_stderr;
  std::function<void(std::string_view)> trace;
  std::function<void(std::string)> log;

  // One-line jobs on their own threads ([D], [U]): the receiver of their line, or the
  // reason no thread could start.
  std::function<vesk_core::Result<lines::Receiver, std::string>()> spawn_dns_anchor;
  std::function<vesk_core::Result<lines::Receiver, std::string>()> spawn_update_check;
  // The fleet check on a worker over a copy of the fleet.
  std::function<vesk_core::Result<std::future<std::vector<top_core::FleetNode>>, std::string>(
      std::vector<top_core::FleetNode>)>
      spawn_fleet_check;
  // The local web server: whether it answers, and a start (the error text when it cannot).
  std::function<bool()> serve_alive;
  std::function<vesk_core::Result<void, std::string>()> serve_start;
  // The watchdog's restart on a worker: its serve status text arrives on the future.
  std::function<vesk_core::Result<std::future<std::string>, std::string>()> spawn_serve_restart;
  std::function<void(std::chrono::milliseconds)> sleep;

  // The hosted node: its phase (0 none), the re-sync request, light mode.
  std::function<uint8_t()> node_phase;
  std::function<void()> request_node_resync;
  std::function<std::string()> toggle_light_mode;
  // Whether [F] would stop the hosted node (it then asks first).
  std::function<bool()> light_mode_stops_node = [] { return false; };
  // The disk guard's state of the block store: 0 fine, 1 low, 2 critical.
  std::function<uint8_t()> store_state;
  std::function<std::string(bool stopped)> store_message;
  // Published for the mining relay each frame.
  std::function<void(uint64_t height, bool verified)> publish_node;
  // An update the release channel installed: a staged one ends the process after the
  // hosted node saved its state; a swapped executable is exec'd (false: it gave up).
  std::function<void(std::string_view)> write_stdout;
  std::function<void()> stop_node_for_update;
  std::function<void(int code)> exit_process;
  std::function<bool(const std::string& version)> relaunch;
  // After a failed relaunch: the hosted node again, the console back in the dashboard's mode.
  std::function<void()> restart_node;
  std::function<void()> reenter_console;
  // Drops the input events decoded but not yet handed out (after Enter in the payout dialog).
  std::function<void()> drop_queued_input = [] {};
  // The cockpit's address for [S].
  std::string cockpit_url = "https://ormek.network/ormek-top/";
  // A browser for an address, in a private window or not: false when none could be
  // started (a remote shell, say). None by default; production() opens real ones.
  std::function<bool(const std::string& url)> open_browser = [](const std::string&) { return false; };
  std::function<bool(const std::string& url)> open_browser_private = [](const std::string&) { return false; };
  // The local server's links: the pages' base, the hosted wallet, the wallet link shown,
  // the public read-only view and the SSH tunnel hint for a link (none on this machine).
  std::function<std::string()> local_wallet_url = [] { return std::string("http://localhost:9800/"); };
  std::function<std::string()> official_wallet_url = [] { return std::string("https://ormek.network/wallet/"); };
  std::function<std::string(const std::string&)> shown_wallet_link = [](const std::string& url) { return url; };
  std::function<std::string()> headless_wallet_view_url = [] { return std::string("https://ormek.network/wallet/"); };
  std::function<std::optional<std::string>(const std::string&)> ssh_tunnel_hint = [](const std::string&) {
    return std::optional<std::string>();
  };

  static LoopHooks production();
};

// The loop's own state between frames.
struct LoopState {
  uint16_t degenerate_reads = 0;
  uint8_t panic_streak = 0;
  bool first_frame_logged = false;
  bool frame_failed = false;
  // The [G] key's overheating warning was shown: the next [G] switches to the GPU.
  bool gpu_confirmed = false;
  std::optional<std::future<std::vector<top_core::FleetNode>>> fleet_job;
  bool fleet_job_from_key = false;
  std::optional<std::future<std::string>> serve_job;
  // The disk guard's light-store switch happened for the running block sync.
  bool light_store_switched = false;
};

enum class Step { kGoOn, kQuit };

// The frame loop. `draw` is the program's draw callback; tests pass their own.
class FrameLoop {
 public:
  FrameLoop(app::App& app, term::Terminal& terminal, LoopHooks hooks);
  // One pass; kQuit ends the loop with success, an error text ends it with that error.
  vesk_core::Result<Step, std::string> pass();
  // Passes until one ends the loop.
  vesk_core::Result<void, std::string> run();

  LoopState& state() { return st_; }
  LoopHooks& hooks() { return hooks_; }
  // The input wait of this frame (66 ms while something moves, else 200 ms).
  std::chrono::milliseconds input_wait() const;
  // Whole seconds between refresh requests after `failures` failed refreshes.
  static uint64_t refresh_interval_secs(uint64_t interval, uint32_t failures);

  // The draw callback's body: the whole screen, a drawing exception caught (the frame
  // goes on with what was drawn), then the ASCII fallback over every cell.
  void draw_callback(term::Frame& frame);
  // Replaced by tests to make drawing fail.
  std::function<void(term::Frame&, const app::App&)> draw_ui;

 private:
  vesk_core::Result<Step, std::string> size_guard(bool& skip);
  void refresh_scheduling();
  void disk_guard();
  void serve_watchdog();
  void block_sync_step();
  void fleet_timer();
  // True when the loop must end (the process exits for a staged update).
  bool notices();
  void miner_lines();

  app::App& app_;
  term::Terminal& terminal_;
  LoopHooks hooks_;
  LoopState st_;
};

// A key press on the dashboard: true when it ends the loop.
bool on_key(app::App& app, LoopState& st, LoopHooks& hooks, const term::KeyEvent& key);
// [Y] while a node is hosted (false without one: the caller re-syncs its own block sync).
// `armed` is the first press's time, kept across frames (the process's own is `armed_cell`).
bool node_resync_key(app::App& app, LoopHooks& hooks, std::optional<Instant>& armed);
std::optional<Instant>& armed_cell();
// [F]: straight to its toggle unless it would stop the hosted node; then the first press
// asks and a second within 5 s stops it (`armed` as for [Y]; the process's own is
// `light_armed_cell`).
void light_mode_key(app::App& app, LoopHooks& hooks, std::optional<Instant>& armed);
std::optional<Instant>& light_armed_cell();
// The local web server on port 9800, restarted when it does not answer.
bool ensure_serve_up(app::App& app, LoopHooks& hooks);

// One download-rate sample `h` at `now`: the 30 s window (cleared by a jump of more than
// 50,000), the long and 5 s rates, the stall rule and the smoothed rate of the sync card.
void rate_step(app::App& app, Instant now, uint64_t h);

// The sync decision at start-up.
struct SyncInputs {
  bool saved_full = false;     // the saved sync mode is "full"
  bool auto_full = false;      // ORMEK_AUTOFULLSYNC
  bool own_node = false;       // the dashboard hosts its node
  std::optional<bool> spine_env;  // ORMEK_SPINE_SYNC: its truth, when set
  bool no_sync = false;        // --no-sync or ORMEK_TOP_NO_SYNC
  int disk = 1;                // 0 unknown, 1 room, 2 low, 3 critical
  bool full_env = false;       // ORMEK_FULLSYNC truthy
};
struct SyncPlan {
  bool launch = false;
  bool light = true;
  bool disk_message = false;  // show the disk guard's message (pinned)
  bool disk_stopped = false;  // that message in its stopped form
};
SyncPlan decide_sync(const SyncInputs& in);

// True for a set value that is not empty and not exactly "0".
bool truthy(std::string_view value);

}  // namespace ormek_top::tui_loop::detail
