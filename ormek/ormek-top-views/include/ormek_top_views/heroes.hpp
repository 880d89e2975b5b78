// The card frame every card of the dashboard is drawn in, and the Node tab's body: two
// columns of cards under the sync and mining cards, rebuilt from the state every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"

namespace ormek_top::app {
class App;
}

namespace ormek_top::heroes {

inline constexpr ormek_top_term::Color kCardBackground = ormek_top_term::Color::of(7, 7, 18);

// A bordered card: the title (leading whitespace trimmed, one blank appended) as a bold
// badge of dark text on `accent` right after the top-left corner, borders in `accent`
// (square glyphs while the ASCII fallback is on, rounded otherwise), the dark card
// background, one blank of padding left and right. A view may restyle the border after.
ormek_top_term::Block card_block(std::string_view title, ormek_top_term::Color accent);

// Where a dialog of `rows` lines goes in `area`: the area's width less 2 but at most
// `max_width` (at least the area's width up to 20), the rows plus the border but at most the
// area's height, centred with the odd cell to the right and bottom.
ormek_top_term::Rect dialog_rect(ormek_top_term::Rect area, uint16_t max_width, std::size_t rows);

// A reward per block in coins: "—" unless positive; whole values without decimals (50);
// else the shortest decimal that reads back the same, never with an exponent (12.5).
std::string reward_text(double coins);

// What the Node tab reads besides the App: the clock, the hosted node's phase, peers and
// height, and the integrity refresher's shielded-pool root (hex text, in the header).
struct NodeBodyInputs {
  std::chrono::steady_clock::time_point now{};
  uint8_t phase = 0;
  uint64_t node_peers = 0;
  uint64_t node_height = 0;
  struct Pool {
    std::string root;
    bool in_header = false;
  };
  std::optional<Pool> pool_base;
};
// The inputs as they are now (the App's clock, the own-node status, the integrity copy).
NodeBodyInputs node_body_inputs(const app::App& app);

// The eight cards of the Node tab's body into `area` (main thread; reads only).
void draw_node_body(ormek_top_term::Frame& frame, const app::App& app, ormek_top_term::Rect area);
void draw_node_body_of(ormek_top_term::Frame& frame, const app::App& app, const NodeBodyInputs& in,
                       ormek_top_term::Rect area);

}  // namespace ormek_top::heroes
