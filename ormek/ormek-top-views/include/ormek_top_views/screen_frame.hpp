// The dashboard's whole frame: the just-updated splash, or the header, the tab bar, the
// active tab's body and the footer (key hints, then the status rows or the offline line),
// with the timed overlays on top (rune banner, welcome card, block-store opening card).
// Draws from a copy of what it reads (`FrameView`), so the frame is a pure function of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/text.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::tabs_ui {

using Instant = std::chrono::steady_clock::time_point;

struct FrameView {
  Instant now{};
  std::optional<Instant> just_updated_until;
  uint8_t splash_frame = 0;
  bool online = false;
  std::string status_msg;
  std::string latest_version;
  std::string network;
  uint64_t uptime_secs = 0;
  uint64_t net_height = 0;
  uint8_t active_tab = 0;
  bool ai_setup_running = false;
  std::optional<std::string> ai_model;
  std::optional<Instant> offline_since;
  bool refresh_in_flight = false;
  uint64_t refresh_interval_secs = 0;
  uint32_t failed_refreshes = 0;
  Instant last_refresh{};
  std::optional<Instant> rune_start;
  std::optional<Instant> rune_end;
  uint16_t rune_phase = 0;
  std::optional<Instant> hint_until;
  uint64_t open_done = 0;
  uint64_t open_total = 0;
  bool open_finished = false;
};

// The frame's reading of the state at `now`.
FrameView frame_view(const app::App& app, Instant now);

// Draws the active tab's body into the area.
using BodyDrawer = std::function<void(ormek_top_term::Frame&, ormek_top_term::Rect)>;

// One whole frame from `view`; `body` draws the active tab.
void draw_frame(ormek_top_term::Frame& frame, const FrameView& view, const BodyDrawer& body);
// One whole frame of the dashboard from its state, the tab bodies drawn by their views.
void draw_ui(ormek_top_term::Frame& frame, const app::App& app);

// A key hint: `key` (three bytes, such as "[M]") bold in `colour`, the label dim, two blanks.
std::vector<ormek_top_term::Span> render_footer(std::string_view key, std::string_view label,
                                                ormek_top_term::Color colour);
// The footer's status rows for a message at a screen width (wrapped at 20 cells at least,
// at most 8 rows, the eighth then ending in "…"); an empty message gives one empty row.
std::vector<std::string> wrap_toast(std::string_view message, uint16_t width);
// The seconds until the next refresh try after failures (interval 0 counts as 1; doubled
// per failure after the first, at most four times, then capped at 15 s).
uint64_t retry_in_secs(const FrameView& view);

}  // namespace ormek_top::tabs_ui
