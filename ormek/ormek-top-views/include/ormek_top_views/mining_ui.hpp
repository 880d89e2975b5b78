// The mining views: the mining tab (tab 3), the mining hero card of the node tab, and the
// hub power, a background reader of the network's hash power as the status address's
// node sees it.
//
// The views keep no state: each frame gathers its inputs (a copy of the miner statistics
// taken under their lock, the relay and shielded snapshots, the hub reading) into a
// plain record and draws from that record only. Drawing never touches the network or the
// disk; the only side effect is that the first frame that needs the hub starts its fetcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "ormek_top_host/node_values.hpp"
#include "ormek_top_wallet/wallet_values.hpp"
#include "ormek_top_base/coins.hpp"
#include "ormek_top_term/terminal.hpp"
#include "vesk_miner/engine.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::mining_ui {

using Instant = std::chrono::steady_clock::time_point;
using u128 = unsigned __int128;

// Coins of a glyph amount (10^10 glyphs a coin), as the support base writes them.
using coins::fmt_glyphs;

// Everything the mining tab draws from, gathered once per frame.
struct TabInputs {
  vesk_miner::engine::MinerStats stats;
  bool mining = false;
  std::optional<std::string> mining_target;
  std::deque<uint8_t> accept_history;                              // oldest first
  std::deque<std::tuple<uint64_t, double, Instant>> recent_solves;  // newest first
  uint64_t tip_height = 0;  // the node's tip height, else its height
  std::string engine_url;
  std::optional<std::string> payout_chosen;
  std::string miner_wallet;
  std::string rig;
  bool relay_enabled = false;
  uint16_t relay_port = 0;
  bool relay_ready = false;  // listening and the node's tip verified
  interfaces::RelaySnapshot relay;
  std::optional<shield_setup::ShieldedSnapshot> shielded;
  bool hub_asked = false;
  std::optional<std::pair<double, uint64_t>> hub;  // reading and its age in seconds
  Instant now{};
};

// Whether the network line asks the hub: not when the engine's node is the status
// address's own API base (trailing "/" dropped, ASCII case ignored), else only when the
// engine's node is on this computer.
bool asks_hub(std::string_view api_url, std::string_view engine_url);

// The mining tab's inputs from the dashboard's state and the services it reads; starts the
// hub fetcher when the network line needs it.
TabInputs gather_tab(const app::App& app);
void draw_mining_tab(ormek_top_term::Frame& frame, const app::App& app, ormek_top_term::Rect area);
void draw_mining_tab(ormek_top_term::Frame& frame, const TabInputs& in, ormek_top_term::Rect area);

// Everything the mining hero card draws from.
struct HeroInputs {
  bool mining = false;
  double hashrate_mhs = 0;
  uint64_t shares_seen = 0;
  uint64_t tip_streak = 0;
  uint64_t tips_mined = 0;
  uint64_t solve_figure = 0;
  u128 balance = 0;
  double reward_ormek = 0;
  std::optional<u128> shielded;  // the shielded balance, none before the first scan
  bool polled_bal_known = false;
  uint8_t node_phase = 0;
  uint64_t node_height = 0;
  uint64_t net_tip = 0;
  std::string polled_api;
  bool node_url_set = false;  // ORMEK_NODE_URL is set
  std::optional<std::string> mining_target;
  std::optional<std::string> payout_chosen;
  std::string miner_wallet;
  std::string rig;
};

HeroInputs gather_hero(const app::App& app);
void draw_mining_hero(ormek_top_term::Frame& frame, const app::App& app, ormek_top_term::Rect area);
void draw_mining_hero(ormek_top_term::Frame& frame, const HeroInputs& in, ormek_top_term::Rect area);

}  // namespace ormek_top::mining_ui

namespace ormek_top::mining_ui::hub_power {

// An answer body above this is no reading ("body over 4194304 bytes").
inline constexpr std::size_t kMaxBodyBytes = 4u << 20;
inline constexpr std::chrono::milliseconds kTimeout{4'000};
inline constexpr std::chrono::milliseconds kPeriod{15'000};

// The number right after the first `"net_hps":` of `body`: the longest run of digits and
// "+", "-", ".", "e" (lower case only), trimmed, read as a double; none when the key is
// absent or the run does not read as a number.
std::optional<double> scan(std::string_view body);

// One reading from GET {base}/v1/mining/challenge (4 s, any status, body at most 4 MiB).
std::optional<double> fetch(std::string_view base);

// One fetcher: a thread that takes a reading at once and then every `period`, sleeping on
// its stop flag. A failed reading keeps the previous one (its age keeps growing); a reading
// of exactly 0 counts as none. `stop` wakes the thread and joins it (within one fetch's
// time-out); later `ensure` calls start nothing.
class Fetcher {
 public:
  using Clock = std::function<Instant()>;
  using FetchFn = std::function<std::optional<double>(const std::string& base)>;
  explicit Fetcher(FetchFn fetch = nullptr, Clock now = nullptr, std::chrono::milliseconds period = kPeriod);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Starts the thread for `base` the first time only; later bases are dropped.
  void ensure(std::string base);
  // The reading and its whole seconds of age (0 when the clock went back); none before one.
  std::optional<std::pair<double, uint64_t>> get() const;
  void stop();
  bool started() const { return started_.load(); }

 private:
  void run(std::string base);
  FetchFn fetch_;
  Clock now_;
  std::chrono::milliseconds period_;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> bits_{0};
  mutable std::mutex mu_;  // fetched_at_, stopping_, the wake-up
  std::optional<Instant> fetched_at_;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::mutex thread_mu_;
  std::thread thread_;
};

// The process's fetcher ("hub-power" thread): the first caller's base serves the process.
void ensure(std::string base);
std::optional<std::pair<double, uint64_t>> get();
// For the frame loop at exit: stops and joins the process's fetcher.
void stop();

}  // namespace ormek_top::mining_ui::hub_power
