// The AI tab's body: two status lines about the model in use and its tools, the
// conversation (or a welcome text), a live progress block while a reply streams, the
// questions queued behind it, a scrollable view of all that, and the one-line input box.
// The view reads a plain state record that the tab's command loop fills, asks its
// neighbours through the seams below once per frame, keeps nothing between frames and
// hands back the two numbers the scroll keys use. Runs on the dashboard's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_term/buffer.hpp"

namespace ormek_top_term {
class Frame;
}

namespace ormek_top::tabs_ui {

using AiInstant = std::chrono::steady_clock::time_point;

// What the model server says a model can do: still being asked, not said, or the names.
struct AiCaps {
  enum class State { Checking, Unknown, Known };
  State state = State::Checking;
  std::vector<std::string> names;
  bool has(std::string_view name) const;
};

// One copy of the load sampler's readings (copied under its lock by the seam).
struct AiLoadReading {
  std::optional<uint32_t> gpu_percent;
  std::optional<uint64_t> vram_used_mib;
  std::optional<uint64_t> vram_total_mib;
  std::optional<uint32_t> cpu_percent;
};

// The tab's state as the view reads it.
struct AiTabState {
  std::string skills_note;              // last skill load's note; empty: none
  bool setup_running = false;           // automatic model setup in progress
  std::optional<std::string> model;     // the model in use (a cloud model by its name)
  std::size_t installed_models = 0;     // models the local model server holds
  std::vector<std::pair<std::string, std::string>> lines;  // (role, text), oldest first
  bool busy = false;                    // a reply is being received
  std::optional<std::size_t> reply_index;  // the entry the running reply fills
  std::optional<AiInstant> asked_at;
  std::optional<AiInstant> first_token_at;
  uint64_t text_pieces = 0;             // tokens of the running reply
  double usual_answer_tokens = 0;       // moving average, 0 before the first answer
  uint64_t thinking_chars = 0;          // reasoning characters of the running reply
  std::string stats_line;               // speed and size of the last answer
  std::deque<std::string> queue;        // questions typed while a reply streams, oldest first
  std::vector<std::string> skill_names; // the loaded skills
  std::optional<std::size_t> scroll;    // set when the user scrolled; none: follow the newest
  std::string input;                    // the line being typed
};

// The neighbours the view asks, each once per frame; all must be set except
// `load_reading` (none: no readings). Scopes are tool scope numbers (0 network, 1 wallet,
// 2 payments, 3 actions).
struct AiTabSeams {
  std::function<AiInstant()> now;
  std::function<bool()> ollama_is_local;
  std::function<AiCaps(const std::string& model)> model_caps;  // never waits
  std::function<std::string(const AiCaps&, const std::vector<uint8_t>& scopes)> abilities_line;
  std::function<std::string(const std::vector<uint8_t>& scopes)> tool_names_text;
  std::function<std::vector<uint8_t>(bool off_device, const std::optional<std::string>& remote_scopes)> granted_scopes;
  // The number of tool definitions for the scopes (0 when they are not a JSON array).
  std::function<std::size_t(const std::vector<uint8_t>& scopes)> tool_def_count;
  std::function<AiLoadReading()> load_reading;
};

// What the view hands back each frame for the scroll keys.
struct AiTabScroll {
  std::size_t scroll_max = 0;   // the largest valid scroll position
  std::size_t view_height = 1;  // rows of a page, at least 1
};

// Draws the body into `area`. ORMEK_AI_REMOTE_SCOPES is read here, every frame.
AiTabScroll draw_ai_tab(ormek_top_term::Frame& frame, const AiTabState& state, const AiTabSeams& seams,
                        ormek_top_term::Rect area);

// Model text as the tab shows it: a tab becomes a blank, a newline stays, every other
// control and the bidirectional controls become U+FFFD.
std::string ai_display_text(std::string_view text);

// The rows a line of `text` takes in `width` columns, as the scroll range counts them.
std::size_t ai_line_rows(std::string_view text, std::size_t width);

}  // namespace ormek_top::tabs_ui
