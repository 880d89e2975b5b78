// The key box: typing, Enter to save, and the masked echo of what was typed.
#include "ormek_top_views/claude_ai_keybox.hpp"

#include <string.h>

#include <algorithm>

#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::claude_ai {

namespace {

namespace t = ormek_top_term;
using console_glyphs::sa;

// Compared with the byte length before a character is added, so 300 ASCII characters fit and the
// next one is dropped.
constexpr size_t kMaxKeyInput = 299;
constexpr size_t kEchoBullets = 24;

// Clears the whole capacity, not just the current length, because Backspace shortens the string
// and leaves old bytes past its end. explicit_bzero is not optimised away as a plain memset could
// be.
void wipe(std::string& s) {
  if (s.capacity() > 0) ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

t::Style keybox_fg(t::Color c) { return t::Style{}.with_fg(c); }

}  // namespace

// Resetting the optional runs this, so closing or reopening the box also erases what was typed.
KeyUi::~KeyUi() { wipe(input); }

void open_key_box(std::optional<KeyUi>& box) {
  box.reset();
  box.emplace();
}

void close_key_box(std::optional<KeyUi>& box) { box.reset(); }

// Counts characters, not bytes. A key of 40 characters gives 24 bullets, the number 40 and the
// last four characters; the bullets stop at 24 while the number goes on.
std::string key_echo(std::string_view input) {
  if (input.empty()) return {};
  const std::u32string chars = from_utf8(input);
  std::string bullets;
  for (size_t i = 0; i < std::min(chars.size(), kEchoBullets); ++i) bullets += "•";
  const std::u32string last = chars.substr(chars.size() > 4 ? chars.size() - 4 : 0);
  return bullets + " (" + std::to_string(chars.size()) + " characters, ends …" + to_utf8(last) + ")";
}

// Returns a line for the conversation once a key has been saved, and nothing otherwise. A failed
// save leaves the box open with the text kept and the reason shown.
std::optional<std::string> on_key(std::optional<KeyUi>& box, const t::KeyEvent& key, std::string_view home) {
  if (!box) return std::nullopt;
  KeyUi& ui = *box;
  switch (key.code) {
    case t::KeyCode::Backspace:
      if (!ui.input.empty()) {
        // Steps back over UTF-8 continuation bytes so that a whole character goes: for a two-byte
        // letter, n lands on its first byte.
        size_t n = ui.input.size() - 1;
        while (n > 0 && (static_cast<unsigned char>(ui.input[n]) & 0xC0) == 0x80) --n;
        ui.input.resize(n);
      }
      ui.error.reset();
      return std::nullopt;
    case t::KeyCode::Enter: {
      // A copy, because close_key_box wipes ui.input and destroys ui; from then on the message and
      // the check have just this string to work with.
      const std::string typed(vesk_core::trim_unicode_whitespace(ui.input));
      auto saved = save_key_in(home, typed);
      if (!saved) {
        ui.error = saved.error();
        return std::nullopt;
      }
      std::string line = "✓ Anthropic key saved (" + mask(typed) + "), owner-only. Checking it with Anthropic…";
      close_key_box(box);
      start_key_check(typed);
      return line;
    }
    case t::KeyCode::Char:
      // With Ctrl held nothing is typed, so Ctrl+U clears the box without leaving a "u" in it.
      if ((key.mods & t::MOD_CTRL) != 0) {
        if (key.ch == U'u') wipe(ui.input);
        return std::nullopt;
      }
      // Whitespace is dropped wherever it stands, so a key pasted with line breaks comes out in
      // one piece.
      if (ui.input.size() > kMaxKeyInput || unicode_space(key.ch)) return std::nullopt;
      append_utf8(ui.input, key.ch);
      ui.error.reset();
      return std::nullopt;
    case t::KeyCode::Esc:
      close_key_box(box);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Feeds the text through on_key one character at a time, so a paste obeys the same length and
// whitespace rules as typing. home is left empty because no Enter is sent, and each decoded
// character is zeroed once used.
void on_paste(std::optional<KeyUi>& box, std::string_view text) {
  if (!box) return;
  std::u32string chars = from_utf8(text);
  for (char32_t& c : chars) {
    if (c < 0x20 || c == 0x7F) c = U' ';  // control bytes are no part of a key
    (void)on_key(box, t::KeyEvent{t::KeyCode::Char, c, 0, t::MOD_NONE}, {});
    c = 0;
  }
}

void draw_key_box(t::Frame& frame, const std::optional<KeyUi>& box, t::Rect area) {
  if (!box) return;
  const KeyUi& ui = *box;
  const t::Style grey = keybox_fg(tabs_ui::kDim);
  const t::Style gold = keybox_fg(tabs_ui::kValue);
  const t::Style gold_bold = keybox_fg(tabs_ui::kValue).bold();
  std::vector<t::Line> lines;
  lines.emplace_back(" Paste your Anthropic API key and press Enter. It is saved owner-only on this", grey);
  lines.emplace_back(" computer and never shown again. Get one at: Claude Console → API keys.", grey);
  lines.emplace_back("");
  lines.emplace_back(std::vector<t::Span>{t::Span(" key  ", grey), t::Span(sa(key_echo(ui.input) + "▏"), gold_bold)});
  if (!ui.input.empty()) {
    if (looks_like_key(ui.input))
      lines.emplace_back(" looks like an Anthropic key ✓", keybox_fg(tabs_ui::kLive));
    else
      lines.emplace_back(" an Anthropic key starts with " + std::string(kKeyPrefix), gold);
  }
  if (ui.error) lines.emplace_back(sa(" " + *ui.error), gold);
  lines.emplace_back("");
  lines.emplace_back(std::vector<t::Span>{t::Span(" Enter", gold), t::Span(" save   ", grey), t::Span("Esc", gold),
                                          t::Span(" cancel   ", grey), t::Span("Ctrl+U", gold), t::Span(" clear", grey)});
  // The line count sets the dialog's height, so this must come before the lines are moved into the
  // paragraph.
  const t::Rect rect = heroes::dialog_rect(area, 84, lines.size());
  frame.render_widget(t::Clear{}, rect);
  t::Paragraph para;
  para.text = t::Text(std::move(lines));
  para.style = t::Style{}.with_bg(tabs_ui::kCard);
  para.block = heroes::card_block(" 🔑 CLAUDE · ANTHROPIC API KEY", tabs_ui::kValue);
  frame.render_widget(para, rect);
}

}  // namespace ormek_top::claude_ai
