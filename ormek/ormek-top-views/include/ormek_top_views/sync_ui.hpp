// The sync views of the dashboard: the sync hero card of the node tab, the sync log tab and
// the fetch-queues tab, with the small helpers they share. Each view draws from `App` into
// an area of the frame's buffer on the interface thread; none holds a lock while drawing.
// The queues tab keeps two process-wide stores (ranges seen last frame, ranges completed).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/widgets.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::sync_ui {

using SpineSamples = std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>>;

// The 11-row card of the node tab: badge and progress bar, heights, rates, fleet and mesh,
// proof and integrity, network health, the drive picture. Never fails.
void draw_sync_hero(ormek_top_term::Buffer& frame, const app::App& app, ormek_top_term::Rect area);

// Appends (now, height) to the history: a height below the newest or more than 50,000
// above it starts a fresh history; the oldest samples go while the second-oldest is more
// than 30 s old (two samples always stay).
void record_spine_sample(SpineSamples& history, std::chrono::steady_clock::time_point now, uint64_t height);

// `text` followed by blanks up to `width` terminal cells; unchanged when as wide or wider.
std::string pad_to_slot(std::string text, std::size_t width);

// "{}s" under a minute, "{}m {:02}s" under an hour, else "{}h {:02}m".
std::string fmt_eta_secs(uint64_t secs);

// The sync log tab as one paragraph: the state panel and the tagged tail (last 16 KiB) of
// the dashboard log, read again on every call.
ormek_top_term::Paragraph render_sync_log(const app::App& app);

// The fetch-queues tab: the hosted node's download queue when it answers one, else the
// dashboard's own sync telemetry. Updates the seen and completed stores.
void draw_queues_tab(ormek_top_term::Buffer& frame, const app::App& app, ormek_top_term::Rect area);

}  // namespace ormek_top::sync_ui
