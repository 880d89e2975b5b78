// The network map: a background thread ("netmap") reads a node's topology, finality
// certificate and recent blocks every 10 s, builds one `NetMap` and publishes it in a
// process-wide slot; the Map tab draws the slot's copy (ring canvas, node table, verdict).
// Threads: the refresher alone writes the slot and owns the mismatch streaks; the frame
// try-locks the slot and keeps its last copy while the refresher holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_term/canvas.hpp"
#include "ormek_top_term/terminal.hpp"

namespace vesk_codec {
struct JsonValue;
}
namespace ormek_top::app {
class App;
}

namespace ormek_top::netmap_ui {

using Instant = std::chrono::steady_clock::time_point;

enum class PeerState : uint8_t { Same = 0, Rechecking = 1, Different = 2, Syncing = 3, NoView = 4 };

struct PeerNode {
  std::string peer_id;
  std::string label;
  PeerState state = PeerState::NoView;
  std::optional<uint64_t> height;
  std::optional<uint64_t> report_age_secs;
  bool stale = false;
  double progress = 0.0;
  bool on_same_machine = false;
  bool operator==(const PeerNode&) const = default;
};

struct NetMap {
  std::optional<uint64_t> committee_size;
  std::string self_label;
  std::vector<PeerNode> peers;
  std::string gate = "?";
  uint64_t local_height = 0;
  uint64_t block_makers = 0;
  uint64_t recent_blocks = 0;
  uint64_t rig_blocks = 0;
  uint64_t machines = 1;
  uint64_t same_machine = 0;
  bool self_is_block_maker = false;
  std::optional<bool> bft;
  uint64_t missing_signers() const;
  bool operator==(const NetMap&) const = default;
};

struct MapSlot {
  std::optional<NetMap> map;
  std::optional<std::string> error;
  std::optional<Instant> updated;
  std::string_view source;  // "your node", "network node" or empty
};

inline constexpr std::string_view kNoTopology = "/v1/network/topology did not answer";
inline constexpr size_t kMaxPeers = 4096;

// Consecutive mismatching cycles per peer id; only non-zero streaks are kept.
using Streaks = std::map<std::string, uint32_t>;

// The mutex of the one slot (created on first use, never destroyed) and the slot itself.
std::mutex& cell();
MapSlot& slot_for_tests();
// Copies of the slot: `copy_slot` waits, `try_copy_slot` gives none while it is busy.
MapSlot copy_slot();
std::optional<MapSlot> try_copy_slot();

void spawn(const std::string& api_base);
// Asks the refresher to stop and joins it (at most about one request time-out); no
// refresher starts after it. `request_stop` only asks.
void stop();
void request_stop();

// One GET of `base` + `path` (8 s, at most 4 MiB), parsed; none on any failure.
std::optional<vesk_codec::JsonValue> get_json(const std::string& base, const std::string& path);
// One cycle against `spawn_base` (the hosted node's base, from ORMEK_TOP_NODE_API, asked first).
// `stopping`, when given, ends the cycle early between requests.
void run_cycle(const std::string& spawn_base, std::map<std::string, Streaks, std::less<>>& streaks, Instant now,
               const std::function<bool()>& stopping = {});

NetMap build(const vesk_codec::JsonValue& topology, const vesk_codec::JsonValue* certificate,
             const vesk_codec::JsonValue* recent, Streaks& streaks);
std::string node_label(std::string_view name, std::string_view peer_id);

// ---- the Map tab
// The state's mark for the ASCII-UI flag.
std::string_view state_mark(PeerState s);
// The node table's lines.
std::vector<ormek_top_term::Line> rows(const NetMap& m);
// The whole tab from the slot (try-locked; the last copy when busy) at the wall clock.
void draw_map_tab(ormek_top_term::Frame& f, const app::App& app, ormek_top_term::Rect area);
// The tab of a given slot copy; `wall_ms` (Unix milliseconds) moves the pulses.
void draw_map(ormek_top_term::Buffer& buf, const MapSlot& slot, ormek_top_term::Rect area, Instant now,
              uint64_t wall_ms);
void draw_canvas(ormek_top_term::Buffer& buf, const NetMap& m, ormek_top_term::Rect area, uint64_t wall_ms);
void ring(ormek_top_term::CanvasContext& ctx, double radius, double aspect, ormek_top_term::Color colour, bool dashed);
void label_at(ormek_top_term::CanvasContext& ctx, double x, double y, std::string text, ormek_top_term::Color colour,
              double e);

}  // namespace ormek_top::netmap_ui
