// The sync views with every outside input passed in (the App-reading entry points gather
// these): the clocks, the session flag, the telemetry, the hosted node's figures and the
// stores, so tests and benches drive them without a session, a node or a sampler.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "ormek_top_term/text.hpp"

namespace ormek_top::sync_ui {

using Instant = std::chrono::steady_clock::time_point;
using ormek_top_sync::block_sync::P2PSyncState;

// ---- sync hero

struct HeroInput {
  bool session = false;
  const P2PSyncState* state = nullptr;
  uint64_t app_tip = 0;
  bool tip_ok = false;
  uint64_t fleet_answered = 0, fleet_total = 0;
  double rate_est = 0.0;
  const SpineSamples* samples = nullptr;
  uint64_t pid = 0;
  std::string network_id;
};
void draw_sync_hero_with(ormek_top_term::Buffer& frame, ormek_top_term::Rect area, const HeroInput& in);

// ---- sync log

// "{HOME}/.ormek-top.log", else "{TEMP}\ormek-top.log", else "ormek-top.log".
std::string log_path(const char* home, const char* temp);
// The kept lines of the log's last 16 KiB (at most 44, oldest first), each trimmed, cut to
// 116 characters; empty when the file cannot be read.
std::vector<std::string> read_log_tail(const std::string& path);
struct LogInput {
  const P2PSyncState* state = nullptr;
  uint64_t app_tip = 0;
  double rate_raw = 0.0;
  Instant now{};
  std::vector<std::string> lines;
};
ormek_top_term::Paragraph render_sync_log_with(const LogInput& in);

// ---- queues tab

// One tracked range as the tab reads it (the live telemetry's rows, or the node's queue).
struct QueueRow {
  enum class State : uint8_t { Claimed, Fetched, Verified } state = State::Verified;
  std::string peer;      // claimed rows
  uint8_t attempts = 0;  // claimed rows; 0: not requested yet
  uint64_t start = 0, end = 0;
  uint64_t age_ms = 0;
};
struct QueueFigures {
  std::vector<QueueRow> rows;
  uint64_t chunk = 0;
  uint64_t fetched_to = 0;
  uint64_t verified_to = 0;
  uint64_t blocks = 0;
  double rate = 0.0;  // may be NaN
};
struct DiskFigures {
  std::optional<uint64_t> store_bytes, free_bytes, total_bytes;
};

struct DoneRange {
  std::string peer;
  Instant at{};
  uint64_t from = 0, to = 0;
  uint64_t ms = 0;
  uint64_t tip = 0;
  bool ok = false;
};
struct SeenRange {
  std::string peer;
  uint64_t age_ms = 0;
  bool verified = false;
};
namespace done_log {
inline constexpr std::size_t kCap = 256;
struct Store {
  std::mutex mu;
  std::deque<DoneRange> q;  // newest first
};
extern Store D;
}  // namespace done_log
namespace seen_map {
struct Store {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, SeenRange> m;
};
extern Store S;
}  // namespace seen_map

// What the tab reads of the world in one frame.
struct QueuesInput {
  uint8_t phase = 0;  // hosted node: 0 none
  uint64_t node_peers = 0, node_height = 0, node_net_tip = 0;
  std::optional<std::string> node_queue;     // the node's sync-queue answer (JSON text)
  QueueFigures telemetry;                    // local mode's source
  const P2PSyncState* state = nullptr;
  uint64_t app_tip = 0;
  std::pair<double, double> observed{0, 0};  // the hosted node's (seconds watched, rate)
  std::optional<DiskFigures> disk;           // none: no sample yet
  Instant now{};
  uint64_t now_ms = 0;                       // wall clock, ms since the Unix epoch
  std::string network_id;
  seen_map::Store* seen = &seen_map::S;
  done_log::Store* done = &done_log::D;
};
void draw_queues_with(ormek_top_term::Buffer& frame, ormek_top_term::Rect area, const QueuesInput& in);

// Node-mode figures from the node's sync-queue answer; none when it is not a JSON object
// with an "in_flight" array.
struct NodeQueue {
  QueueFigures telemetry;
  std::vector<DoneRange> done;
};
std::optional<NodeQueue> parse_node_queue(std::string_view json, uint64_t tip, uint64_t node_height, Instant now,
                                          uint64_t now_ms);

}  // namespace ormek_top::sync_ui
