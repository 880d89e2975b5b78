// The miner-name dialog ([E]): keys and drawing over the saved-name operations.
#include <algorithm>

#include <fmt/format.h>

#include "ormek_top_views/app.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/rig_name_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/text.hpp"
#include "vesk_miner/client.hpp"

namespace ormek_top::rig_name {

namespace {

namespace t = ormek_top_term;
using console_glyphs::sa;

constexpr t::Color kMuted = tabs_ui::kDim;
constexpr t::Color kGold = tabs_ui::kValue;
constexpr t::Color kGreen = tabs_ui::kLive;
constexpr t::Color kCyan = tabs_ui::kCyan;

t::Style fg(t::Color c) { return t::Style{}.with_fg(c); }
t::Style bold(t::Color c) { return t::Style{}.with_fg(c).bold(); }

// A rig_id hook set on the app takes priority over the miner client's own id.
std::string shown_rig_id(const app::App& a) {
  return a.hooks().rig_id ? a.hooks().rig_id() : vesk_miner::client::rig_id();
}

// Saves what is in the box. On success it closes the dialog and reports in the app's status line;
// on failure the dialog stays open with a message inside it.
void enter(app::App& a, RigNameUi& ui) {
  const std::string trimmed(vesk_core::trim_unicode_whitespace(to_utf8(ui.input)));
  // An empty box is passed as nullopt, which asks for the automatic name, and not as an empty
  // name.
  auto saved =
      interfaces::wallet().save_rig_name(trimmed.empty() ? std::nullopt : std::optional<std::string_view>(trimmed));
  if (!saved.ok()) {
    ui.message = saved.error();
    return;
  }
  interfaces::wallet().apply_rig_name();
  // Two cases come back without a name: text that had no usable characters, and a box that was
  // empty on purpose. trimmed tells them apart; only the first keeps the dialog open so the user
  // can correct it.
  if (*saved) {
    a.status_msg = fmt::format("\u2713 this miner is now called {} \u2014 the next mining request carries it", **saved);
  } else if (!trimmed.empty()) {
    ui.message = "no usable characters: use letters, digits, . - +";
    return;
  } else {
    a.status_msg = fmt::format("\u2713 miner name is automatic again: {}", vesk_miner::client::rig_id());
  }
  a.msg_pinned = false;
  // This destroys the object that ui refers to, so it has to stay the last step.
  a.rig_name_ui.reset();
}

}  // namespace

// emplace replaces any dialog already open, so it starts with a fresh state.
void open(app::App& a) { a.rig_name_ui.emplace(); }

void on_key(app::App& a, const ormek_top_term::KeyEvent& k) {
  if (!a.rig_name_ui) return;
  RigNameUi& ui = *a.rig_name_ui;
  using t::KeyCode;
  switch (k.code) {
    case KeyCode::Char:
      // Ctrl combinations are caught before the typing branch, so none of them ends up as a letter
      // in the name. Ctrl+U clears the box and the rest do nothing.
      if ((k.mods & t::MOD_CTRL) != 0) {
        // The box holds code points rather than bytes: the length limit counts characters, and
        // Backspace removes a whole one.
        if (k.ch == U'u') ui.input.clear();
      } else if (ui.input.size() < kMaxNameInput) {
        ui.input += k.ch;
        ui.message.reset();
      }
      break;
    case KeyCode::Backspace:
      if (!ui.input.empty()) ui.input.pop_back();
      ui.message.reset();
      break;
    // After Esc, and after a successful Enter, ui refers to a destroyed object, so nothing below
    // the switch may use it.
    case KeyCode::Esc: a.rig_name_ui.reset(); break;
    case KeyCode::Enter: enter(a, ui); break;
    default: break;
  }
}

void draw(t::Frame& frame, const app::App& a, t::Rect area) {
  if (!a.rig_name_ui) return;
  const RigNameUi& ui = *a.rig_name_ui;
  const std::string box = to_utf8(ui.input);
  const std::string trimmed(vesk_core::trim_unicode_whitespace(box));
  // A preview of what sanitize_rig_id makes of the typed text, recomputed on every draw, so the
  // user sees changes before pressing Enter.
  const auto clean = vesk_miner::client::sanitize_rig_id(trimmed);

  std::vector<t::Line> lines;
  const std::string source = interfaces::wallet().rig_name_source();
  lines.emplace_back(std::vector<t::Span>{t::Span(" now  ", fg(kMuted)), t::Span(sa(shown_rig_id(a)), bold(kGreen)),
                                          t::Span(fmt::format("  ({})", source), fg(kMuted))});
  // The thin bar after the text acts as the cursor; it belongs at the end because keys edit only
  // there.
  lines.emplace_back(std::vector<t::Span>{t::Span(" new  ", fg(kMuted)), t::Span(sa(box + "\u258f"), bold(kGold))});
  if (trimmed.empty()) {
    lines.emplace_back(" Enter with an empty box = automatic again (computer name + process number)", fg(kMuted));
  } else if (!clean) {
    lines.emplace_back(" no usable characters yet", fg(kGold));
  } else if (*clean != trimmed) {
    lines.emplace_back(std::vector<t::Span>{t::Span(" will be saved as ", fg(kMuted)), t::Span(sa(*clean), fg(kCyan))});
  } else {
    // An empty line takes the place of the hint, so the dialog keeps its height while the user
    // types.
    lines.emplace_back("");
  }
  if (ui.message) lines.emplace_back(" " + sa(*ui.message), fg(kGold));
  lines.emplace_back(" The network shows this name beside the coins your miner earns.", fg(kMuted));
  lines.emplace_back(sa(" Letters, digits, . - +  \u00b7  at most 24  \u00b7  one name per mining computer"), fg(kMuted));
  lines.emplace_back(std::vector<t::Span>{t::Span(" Enter", bold(kGold)), t::Span(" save   ", fg(kMuted)),
                                          t::Span("Esc", bold(kGold)), t::Span(" cancel   ", fg(kMuted)),
                                          t::Span("Ctrl+U", bold(kGold)), t::Span(" clear", fg(kMuted))});

  // The height follows the number of lines, so a message makes the card one row taller. The
  // rectangle must be computed before lines is moved into the paragraph.
  const t::Rect rect = heroes::dialog_rect(area, 76, lines.size());
  // Wipes the cells under the card first, so the view behind does not show through.
  frame.render_widget(t::Clear{}, rect);
  t::Paragraph para;
  para.text = t::Text(std::move(lines));
  para.block = heroes::card_block(sa(" \u26cf NAME THIS MINER"), kGold);
  frame.render_widget(para, rect);
}

}  // namespace ormek_top::rig_name
