// The terminal dashboard's single state object. The dashboard owns one App on its interface
// thread and hands it by reference to every view; background threads reach it only through
// the receiving ends it stores and a few shared objects (miner statistics, mining flags,
// store-open progress, the store's database slot). No method blocks on the network.
//
// Per frame the dashboard calls tick_rune, tick_mining_history, poll_refresh and then, when
// refresh_delay has passed since last_refresh and none is in flight, request_refresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ormek_block_store/store.hpp"
#include "ormek_top_views/disk_sample.hpp"
#include "ormek_top_views/feed.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_host/node_values.hpp"
#include "ormek_top_views/payout_ui.hpp"
#include "ormek_top_views/rig_name_ui.hpp"
#include "ormek_top_serve/store_slot.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_views/config.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet_values.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "vesk_miner/engine.hpp"

namespace ormek_top::tui_loop {
struct AiTab;
}

namespace ormek_top::app {

using Instant = std::chrono::steady_clock::time_point;
using u128 = unsigned __int128;

// The mining relay as the mining tab shows it.
struct RelayView {
  bool enabled = false;
  uint16_t port = 0;
  bool ready = false;  // listening and the node's tip verified
  interfaces::RelaySnapshot snapshot;
};

// What the state asks of the world, replaceable by tests: the clock, the threads it starts
// and the fire-and-forget side effects.
struct Hooks {
  std::function<Instant()> now;
  // Runs one refresh off the interface thread; the future gives its one outcome (a broken
  // promise: the worker ended without one).
  std::function<std::future<feed::RefreshOutcome>(std::string feed_url, std::string api_url, bool full,
                                                  uint64_t verified_height)>
      spawn_refresh;
  // Starts the release check; its one line arrives on the receiver.
  std::function<lines::Receiver()> spawn_release_check;
  // Starts a mining supervisor thread.
  std::function<void(std::string node, std::string wallet, vesk_miner::engine::Stats stats,
                     vesk_miner::engine::Flag stop, vesk_miner::engine::Flag gpu, vesk_miner::engine::Flag fallback)>
      spawn_engine;
  std::function<std::string()> engine_node_url;
  std::function<std::optional<std::string>()> payout_chosen;
  std::function<std::string()> miner_wallet;
  // Whether the node has a wallet of its own to mine to (empty: none).
  std::function<bool()> wallet_set_up;
  // Starts the live wallet-balance threads once and gives their latest value, when there
  // is one (empty: no live balance).
  std::function<std::optional<u128>()> live_balance;
  // This process's id and the miner's rig name as the views show them (empty: the real ones).
  std::function<uint64_t()> pid;
  std::function<std::string()> rig_id;
  // The process-wide mining relay's switch, port, readiness and counters (empty: the real
  // relay's), so a view does not depend on whether some earlier code started it.
  std::function<RelayView()> relay_view;
  // The payout dialog's network check on a thread of its own: its one verdict arrives on
  // the future (empty: payout::check on a detached thread).
  std::function<std::future<payout::Check>(std::string address)> spawn_payout_check;
  // The clipboard's text for Ctrl+V in a dialog (empty: payout::read_clipboard).
  std::function<std::optional<std::string>()> read_clipboard;
  // The block store's disk figures for the Queues tab (empty: the sampler's latest).
  std::function<sync_ui::DiskSample()> disk_sample;
  std::function<void(std::string_view event, std::string_view detail)> webhook;
  std::function<void(std::string_view mode)> persist_sync_mode;
  std::function<ormek_top_sync::block_sync::P2PBlockSync(ormek_block_store::BlockStore)> launch_light_sync;
  // The panels' refreshers for the API base (each starts only when not running).
  std::function<void(const std::string& api_base, const std::shared_ptr<StoreDbSlot>& store_db)> spawn_panels;
  // The own-node status line (nothing without a hosted node), the one-chain view and the
  // network tip raise of the own-node code.
  std::function<std::optional<std::string>()> own_node_line;
  std::function<std::pair<bool, uint64_t>(NodeStatus&, bool)> one_chain_view;
  std::function<void(uint64_t)> raise_net_tip;

  static Hooks production();
};

struct StoreOpenProgress {
  std::shared_ptr<ormek_block_store::OpenProgress> progress = ormek_block_store::OpenProgress::make();
};

class App {
 public:
  // Reads ORMEK_TOP_JUST_UPDATED and ORMEK_RUNE_DEMO ("1" exactly), removes the first when
  // set; starts no thread.
  explicit App(Config config, Hooks hooks = Hooks::production());
  // The assistant tab's mining switch refers to this object: it stays where it was made.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Status, messages and version.
  Config config;
  NodeStatus node_status;
  std::optional<feed::TipVerify> tip_verify;
  u128 verify_micros = 0;
  std::vector<FeedBlock> feed_blocks;
  uint32_t eclipse_k = 0;
  std::vector<std::pair<std::string, bool>> eclipse_sources;
  u128 balance = 0;
  uint64_t tip_height = 0;
  uint64_t verified_tip_height = 0;
  double rate_ema = 0.0;
  uint32_t zero_rate_count = 0;
  std::string status_msg;
  bool msg_pinned = false;
  // When a key (or the result of one) last set the status message: a refresh's routine
  // news waits kKeyNoticeHold after it, so the answer to a key stays readable.
  std::optional<Instant> key_msg_at;
  static constexpr std::chrono::seconds kKeyNoticeHold{3};
  bool key_msg_fresh(Instant now) const { return key_msg_at && now >= *key_msg_at && now - *key_msg_at < kKeyNoticeHold; }
  std::string latest_version = "10.8.4";
  bool online = false;
  uint32_t fail_count = 0;
  std::optional<Instant> offline_since;

  // Refresh machinery, timers and banners.
  std::optional<std::future<feed::RefreshOutcome>> refresh_rx;
  bool refresh_in_flight = false;
  std::optional<lines::Receiver> release_rx;
  Instant last_refresh;
  Instant last_release_check;
  Instant last_full_refresh;
  Instant last_rune;
  std::optional<Instant> rune_until;
  std::optional<Instant> rune_started;
  uint16_t rune_frame = 0;
  std::optional<Instant> update_banner_until;
  uint8_t banner_frame = 0;
  std::optional<Instant> splash_until;
  Instant last_accept_sample;
  Instant last_fleet_check;
  Instant last_wallet_check;
  uint8_t active_tab = 0;

  // Sync.
  std::optional<ormek_block_store::BlockStore> store;
  std::optional<std::future<ormek_top_sync::block_sync::OpenedStore>> store_open_rx;
  std::shared_ptr<ormek_block_store::OpenProgress> store_open_progress = ormek_block_store::OpenProgress::make();
  std::shared_ptr<StoreDbSlot> store_db = std::make_shared<StoreDbSlot>();
  std::optional<ormek_top_sync::block_sync::P2PBlockSync> sync;
  ormek_top_sync::block_sync::P2PSyncState sync_state;
  // A copy of sync_state for the local web surface's API (its connection threads read it).
  std::shared_ptr<ormek_top_sync::block_sync::SharedSyncState> served_sync =
      std::make_shared<ormek_top_sync::block_sync::SharedSyncState>();
  bool full_sync = false;
  bool full_sync_running = false;
  uint64_t full_sync_stored = 0;
  uint64_t full_sync_target = 0;
  std::deque<std::pair<Instant, uint64_t>> rate_samples;
  std::deque<std::pair<Instant, uint64_t>> spine_samples;
  double rate_est = 0.0, rate_var = 1.0, rate_q = 6.0, rate_r = 180.0;
  bool rate_primed = false;
  double rate_raw = 0.0;
  uint64_t blocks_drained = 0;
  std::vector<top_core::FleetNode> fleet;

  // Mining.
  bool mining = false;
  vesk_miner::engine::Stats miner_stats = vesk_miner::engine::make_stats();
  vesk_miner::engine::Flag mining_stop;
  vesk_miner::engine::Flag gpu_wanted = vesk_miner::engine::make_flag(false);
  vesk_miner::engine::Flag gpu_fallback = vesk_miner::engine::make_flag(false);
  std::optional<std::string> mining_target;
  std::deque<uint8_t> accept_history;
  std::deque<std::tuple<uint64_t, double, Instant>> recent_solves;
  uint64_t last_shares_ok = 0;
  uint64_t tips_mined = 0;
  uint64_t tip_streak = 0;
  uint64_t mining_score = 0;
  std::optional<lines::Receiver> miner_log_rx;
  uint64_t shares_seen = 0;
  double hashrate_mhs = 0;
  uint64_t solve_figure = 0;

  // The payout dialog ([P]) and the miner-name dialog ([E]); absent means closed.
  std::optional<payout::PayoutUi> payout_ui;
  std::optional<rig_name::RigNameUi> rig_name_ui;

  // The AI tab: its conversation, input line and workers' channels (never null; shared so
  // that this header does not need the tab's own).
  std::shared_ptr<tui_loop::AiTab> ai;
  std::string serve_status;
  vesk_miner::engine::Flag serve_stop;

  bool rune_active() const;
  void tick_rune();
  void tick_mining_history();
  std::string start_engine();
  void toggle_engine_mining();
  bool repoint_mining();
  std::optional<ormek_block_store::BlockStore> take_idle_store();
  void resync();

  std::chrono::milliseconds refresh_delay() const;
  void request_refresh();
  void refresh() { request_refresh(); }
  void poll_refresh();

  Hooks& hooks() { return hooks_; }
  const Hooks& hooks() const { return hooks_; }

 private:
  std::string pay_to() const;
  Hooks hooks_;
};

// "{} B" below 1,024, else "{:.1} {}" in KiB, MiB, GiB or TiB (at most four divisions).
std::string human_bytes(uint64_t bytes);
// The accepted share of submissions in percent, rounded, 100 when there were none.
uint8_t accept_sample(uint64_t ok, uint64_t bad);

}  // namespace ormek_top::app
