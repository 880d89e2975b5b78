// The node-sync card: the top of the Node tab while the dashboard hosts its own node (a
// progress bar with a state word, heights, speed and time left, fleet and peers, what the
// node is doing, network health, a hint, the log file and the "drive"), and the process's
// height-motion tracker the card and the Queues tab take the node's speed from.
// Main thread; the tracker has a mutex of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ormek_top_term/terminal.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::forge_ui {

using Instant = std::chrono::steady_clock::time_point;

// Smoothed heights per second, measured over intervals of at least one second.
struct Tracker {
  bool filled = false;
  uint64_t last_height = 0;
  double rate = 0;
  Instant first_seen{};
  Instant last_sample{};
};
// One sample at `now`: (seconds since the first sample, the rate). A height that went
// down, or a jump faster than 250,000 a second, makes the rate 0.
std::pair<double, double> observe_on(Tracker& tracker, uint64_t height, Instant now);
// The same on the process's tracker (the node-sync card's and the Queues tab's) at `now`,
// and at the process's clock.
std::pair<double, double> observe_at(uint64_t height, Instant now);
std::pair<double, double> observe(uint64_t height);

struct NodeProgress {
  uint64_t height = 0;
  uint64_t target = 0;
  double rate = 0;
  bool settling = true;
};
// None while no node is hosted.
std::optional<NodeProgress> node_progress();
// A node is hosted (its phase is not 0).
bool band_visible();

// What the card shows, read once per frame.
struct CardInputs {
  uint8_t phase = 0;
  uint64_t height = 0, net_tip = 0, settled = 0, peers = 0;
  uint64_t boot_done = 0, boot_total = 0;
  uint64_t retry_at = 0, restarts = 0, pid = 0;
  std::string message, log_path, network_id;
  size_t fleet_ok = 0, fleet_total = 0;
  double age = 0, rate = 0;  // from the tracker
  int64_t unix_now = 0;
};
// Raises the status record's network tip to the App's tip height, reads the record once
// and observes the node's height (or its rebuild's progress).
CardInputs card_inputs(const app::App& app);

void draw_node_sync_card(ormek_top_term::Frame& frame, const app::App& app, ormek_top_term::Rect area);
void draw_node_sync_card_of(ormek_top_term::Frame& frame, const CardInputs& in, ormek_top_term::Rect area);

}  // namespace ormek_top::forge_ui
