// The key box: the dialog in which the person pastes an Anthropic API key. The key is
// never shown: one bullet per character (at most 24), the count and the last four. The
// dashboard keeps the box as an optional value (open exactly when present); the frame loop
// hands it key presses while it is open and draws it after every other dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_term/keys.hpp"
#include "ormek_top_term/buffer.hpp"

namespace ormek_top_term {
class Frame;
}

namespace ormek_top::claude_ai {

struct KeyUi {
  std::string input;  // UTF-8; a character is added only while it is at most 299 bytes
  std::optional<std::string> error;
  KeyUi() { input.reserve(304); }  // never reallocated, so no copy is left behind unwiped
  KeyUi(const KeyUi&) = delete;
  KeyUi& operator=(const KeyUi&) = delete;
  ~KeyUi();  // the input's bytes are wiped
};

// Opens the box empty; an open box starts over (its input wiped).
void open_key_box(std::optional<KeyUi>& box);
// Closes the box, wiping what was typed.
void close_key_box(std::optional<KeyUi>& box);
// A key press for the open box (nothing when closed). Enter saves the key in `home`, closes
// the box and starts the key check; it then gives the assistant line for the tab.
std::optional<std::string> on_key(std::optional<KeyUi>& box, const ormek_top_term::KeyEvent& key, std::string_view home);
// A paste into the open box (nothing when closed): each character as if typed, so white
// space and line ends are dropped and the input keeps its cap. Enter still saves.
void on_paste(std::optional<KeyUi>& box, std::string_view text);
// The echo of the input: "" or "{bullets} ({n} characters, ends …{last four})".
std::string key_echo(std::string_view input);
// Draws the open box centred in `area`.
void draw_key_box(ormek_top_term::Frame& frame, const std::optional<KeyUi>& box, ormek_top_term::Rect area);

}  // namespace ormek_top::claude_ai
