// The payout dialog: keys, the check thread's verdict, saving, and drawing.
#include "ormek_top_views/payout_ui.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "ormek_top_views/app.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_serve/wallet_ui.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"
#include "vesk_core/text.hpp"
#include "vesk_platform/process.hpp"
#include "ormek_top_base/utf8.hpp"

namespace ormek_top::payout {

namespace {

namespace t = ormek_top_term;
using console_glyphs::sa;

// Runs the dialog that picks where mined coins go, as a machine with the stages Editing, Checking
// and Confirm. Enter parses the box and starts a check on another thread; poll, which must keep
// being called with the current time, collects the verdict and moves on to Confirm or back to
// Editing. A yes saves the choice, and finish closes the dialog and repoints mining. An address is
// saved only after Confirm, while typing "own" clears the choice at once. Hooks on the app, where
// set, stand in for the wallet, clipboard and check calls.
constexpr t::Color kMuted = tabs_ui::kDim;
constexpr t::Color kWarn = tabs_ui::kAmber;
constexpr t::Color kStop = tabs_ui::kRed;
constexpr t::Color kGood = tabs_ui::kLive;
constexpr t::Color kKey = tabs_ui::kValue;
constexpr t::Color kLabel = tabs_ui::kLavender;
constexpr t::Color kAddress = tabs_ui::kCyan;

constexpr std::string_view kPasteHint = "paste: right-click or Ctrl+V";
// The network's web wallet site, as the hint names it.
constexpr std::string_view kWebWalletHost = "ormek.network";

t::Style fg(t::Color c) { return t::Style{}.with_fg(c); }
t::Style bold(t::Color c) { return t::Style{}.with_fg(c).bold(); }

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An empty result means no address was chosen, and callers then fall back to own_wallet_of.
std::optional<std::string> chosen_of(const app::App& a) {
  return a.hooks().payout_chosen ? a.hooks().payout_chosen() : interfaces::wallet().payout_chosen();
}
std::string own_wallet_of(const app::App& a) {
  return a.hooks().miner_wallet ? a.hooks().miner_wallet() : interfaces::wallet().own_address();
}

std::future<Check> start_check(app::App& a, const std::string& address) {
  if (a.hooks().spawn_payout_check) return a.hooks().spawn_payout_check(address);
  // The promise is shared because a std::function-like copy is not the issue but its lifetime is:
  // the thread's lambda holds it until the verdict is set, after this function has returned.
  auto promise = std::make_shared<std::promise<Check>>();
  auto verdict = promise->get_future();
  try {
    // The wallet is looked up on the calling thread and captured by reference, so it has to
    // outlive the detached thread.
    interfaces::Wallet& wallet = interfaces::wallet();
    // Detached, so closing the dialog or dropping the future does not wait for the network. The
    // address is captured by copy because the caller's string may be gone before the check ends.
    std::thread([promise, address, &wallet] { promise->set_value(wallet.check_payout(address)); }).detach();
  } catch (const std::system_error&) {
    // No thread: the promise goes with the lambda, so the dialog reads no answer at once.
  }
  return verdict;
}

void paste_clipboard(app::App& a, PayoutUi& ui) {
  const auto text = a.hooks().read_clipboard ? a.hooks().read_clipboard() : read_clipboard();
  // A failed read leaves the box as it was and only shows the hint.
  if (!text) {
    ui.message = fmt::format("Could not read the clipboard here ({}).", kPasteHint);
    return;
  }
  // Pasted text takes the same path as typed keys, so the same filter and length limit apply.
  ui.insert(*text);
}

void enter_editing(app::App& a, PayoutUi& ui) {
  const std::string box = ui.text();
  const std::string word = lower_ascii(std::string(vesk_core::trim_unicode_whitespace(box)));
  // The reset words are tested before parsing, on a trimmed and lowercased copy, so " Own " works
  // as well.
  if (word == "own" || word == "mine" || word == "reset") {
    auto cleared = interfaces::wallet().clear_payout();
    // finish may destroy the dialog that ui refers to, so nothing may touch ui after this call;
    // hence the return.
    finish(a, cleared.ok() ? vesk_core::Result<void, std::string>{} : vesk_core::Err(cleared.error()));
    return;
  }
  auto parsed = interfaces::wallet().parse_payout(box);
  if (!parsed.ok()) {
    ui.message = parsed.error();
    // Recovery words are wiped from the box as soon as they are recognised. Other rejected text
    // stays, so that a typo can be corrected.
    if (interfaces::wallet().looks_like_words(box)) ui.input.clear();
    return;
  }
  const std::string address = *parsed;
  // The shortcut applies only when no address was chosen. With one chosen, entering the own
  // address is a real change: it goes through the check, and confirm_yes then clears the choice.
  if (!chosen_of(a) && address == own_wallet_of(a)) {
    ui.message = "That is this computer's own wallet: your coins already go there.";
    return;
  }
  ui.message.reset();
  // The box keeps its text during the check, so an unanswered check can be retried with Enter. The
  // start time is what poll measures the timeout from.
  ui.stage = Checking{start_check(a, address), address, a.hooks().now()};
}

void confirm_yes(app::App& a, const std::string& address) {
  // The own wallet is expressed by having no stored choice, so confirming its address clears the
  // setting instead of saving a copy of it.
  if (address == own_wallet_of(a)) {
    auto cleared = interfaces::wallet().clear_payout();
    finish(a, cleared.ok() ? vesk_core::Result<void, std::string>{} : vesk_core::Err(cleared.error()));
  } else {
    finish(a, interfaces::wallet().save_payout(address));
  }
}

// The box as the input line shows it: its last characters, or dots for recovery words.
std::string visible_box(const PayoutUi& ui, size_t text_width) {
  // Twelve columns are set aside for the prompt, the cursor block and the character count, but at
  // least 8 characters are shown: a width of 72 leaves 60, a width of 15 leaves 8.
  const size_t limit = std::max<size_t>(8, text_width > 12 ? text_width - 12 : 0);
  const std::string box = ui.text();
  if (interfaces::wallet().looks_like_words(box)) {
    std::string dots;
    // One dot per character up to the limit, so the words themselves do not reach the screen.
    for (size_t i = 0; i < std::min(limit, ui.input.size()); ++i) dots += "\u2022";
    return dots;
  }
  // Shows the tail, where typing happens: with 100 characters and a limit of 60, the first 40 are
  // hidden.
  const size_t from = ui.input.size() > limit ? ui.input.size() - limit : 0;
  return to_utf8(std::u32string_view(ui.input).substr(from));
}

void add(std::vector<t::Line>& lines, std::vector<t::Line> more) {
  for (auto& l : more) lines.push_back(std::move(l));
}

std::vector<t::Line> dialog_lines(const app::App& a, const PayoutUi& ui, size_t text_width) {
  std::vector<t::Line> lines;
  auto key_line = [](std::vector<std::pair<std::string, std::string>> keys) {
    std::vector<t::Span> spans;
    for (auto& [k, what] : keys) {
      spans.emplace_back(sa(k), bold(kKey));
      spans.emplace_back(sa(what), fg(kMuted));
    }
    return t::Line(std::move(spans));
  };
  // Confirm has a screen of its own and returns early; the rest of the function serves both
  // Editing and Checking.
  if (const auto* c = std::get_if<Confirm>(&ui.stage)) {
    lines.emplace_back(sa("Send your mined coins to:"), bold(kLabel));
    const auto [r1, r2] = rows_of(c->address);
    lines.emplace_back(r1, fg(kGood));
    lines.emplace_back(r2, fg(kGood));
    // poll enters Confirm only with OnChain or NotSeen, so the other branch is the NotSeen
    // warning.
    if (const auto* on = std::get_if<OnChain>(&c->verdict)) {
      add(lines, wrapped(sa(fmt::format("\u2713 This wallet is on the chain: {}.", on->summary)), text_width, fg(kGood)));
    } else {
      add(lines, wrapped(sa("\u26a0 Nothing has ever happened on this address. That is normal for a new wallet, but a "
                            "wrong character looks the same. Compare it."),
                         text_width, fg(kWarn)));
    }
    add(lines, wrapped(sa("Compare it with your wallet: coins paid to a wrong address cannot be brought back. [W] keeps "
                          "showing this computer's own wallet; see these coins where that wallet lives."),
                       text_width, fg(kMuted)));
    lines.push_back(key_line({{"Y", " yes, mine to it   "}, {"N", " no, change it"}}));
    return lines;
  }
  const bool custom = chosen_of(a).has_value();
  lines.emplace_back(std::vector<t::Span>{
      t::Span(sa("Now: "), fg(kMuted)),
      t::Span(sa(custom ? "the address you chose" : "this computer's own wallet"), bold(kLabel))});
  const auto [r1, r2] = rows_of(chosen_of(a).value_or(own_wallet_of(a)));  // where mined coins go now
  lines.emplace_back(r1, fg(kAddress));
  lines.emplace_back(r2, fg(kAddress));
  add(lines, wrapped(sa(fmt::format("Mine into another wallet (phone app, {}): open Receive there, copy the address, "
                                    "put it here ({}).",
                                    kWebWalletHost, kPasteHint)),
                     text_width, fg(kMuted)));
  std::vector<t::Span> input{t::Span(sa(" > "), bold(kKey)), t::Span(sa(visible_box(ui, text_width)), bold(kGood)),
                             t::Span(sa("\u2588"), fg(kGood))};
  if (!ui.input.empty()) input.emplace_back(fmt::format("  {}", ui.input.size()), fg(kMuted));
  lines.emplace_back(std::move(input));
  // A running check takes precedence over any message, and the plain advice shows only when there
  // is neither.
  if (std::holds_alternative<Checking>(ui.stage)) {
    add(lines, wrapped(sa("Asking the network about this address\u2026"), text_width, fg(kMuted)));
  } else if (ui.message) {
    // The message's opening word decides the colour: poll starts its secret-key warning with
    // "STOP", and rewording that start would turn it from red to amber.
    const bool stop = ui.message->rfind("STOP", 0) == 0;
    add(lines, wrapped(sa(*ui.message), text_width, fg(stop ? kStop : kWarn)));
  } else {
    add(lines, wrapped(sa("Only the address. Never your recovery words or secret key."), text_width, fg(kMuted)));
  }
  lines.push_back(key_line({{"Enter", " check it   "}, {"Delete", " clear   "}, {"Esc", " close"}}));
  // The way back is offered only when there is a chosen address to leave.
  if (custom) {
    lines.emplace_back(std::vector<t::Span>{t::Span(sa("type "), fg(kMuted)), t::Span(sa("own"), bold(kKey)),
                                            t::Span(sa(" + Enter = back to this computer's own wallet"), fg(kMuted))});
  }
  return lines;
}

}  // namespace

void PayoutUi::insert(std::string_view text) {
  for (char32_t c : from_utf8(text)) {
    // Tested before each character, so a long paste fills the box to the limit and loses the
    // remainder. Returning here keeps the message from being reset at the end.
    if (input.size() > kMaxInput - 1) {
      message = "That is too long for an address. Press Delete to clear the box.";
      return;
    }
    // Control characters are dropped, except that tabs and line breaks become spaces so that text
    // pasted over several lines stays separated. At the start of an empty box they vanish as well.
    if (c < 32 || (c >= 127 && c <= 159)) {
      if ((c == U'\t' || c == U'\n' || c == U'\r') && !input.empty()) input += U' ';
      continue;
    }
    input += c;
  }
  message.reset();
}

std::string PayoutUi::text() const { return to_utf8(input); }

void PayoutUi::poll(Instant now) {
  auto* c = std::get_if<Checking>(&stage);
  if (c == nullptr) return;
  std::optional<Check> verdict;
  // A future without a shared state cannot be waited on, so it counts as no answer.
  if (!c->verdict.valid()) {
    verdict = NoAnswer{};
  } else if (c->verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      verdict = c->verdict.get();
    } catch (const std::future_error&) {
      verdict = NoAnswer{};  // the thread ended without a verdict
    }
  } else if (now - c->started < kCheckTimeout) {
    // Still within the timeout: the stage stays as it is and a later poll looks again.
    return;
  } else {
    verdict = NoAnswer{};
  }
  // Copied because c points into the stage, and assigning a new stage destroys the Checking it
  // refers to.
  const std::string address = c->address;
  if (std::holds_alternative<OnChain>(*verdict) || std::holds_alternative<NotSeen>(*verdict)) {
    // The time recorded here starts the guard period during which on_key ignores a yes.
    stage = Confirm{*verdict, address, now};
  } else if (const auto* secret = std::get_if<SecretKey>(&*verdict)) {
    const std::string wallet = secret->wallet;
    stage = Editing{};
    // The secret key is wiped from the box, and the message names only the shortened address of
    // its wallet.
    input.clear();
    message = fmt::format(
        "STOP: that is the SECRET KEY of wallet {}, not its address. It was not saved or sent. To mine into that "
        "wallet, paste its address.",
        short_addr(wallet));
  } else {
    // The box is left alone here, so Enter repeats the check on the same text.
    stage = Editing{};
    message =
        "The network did not answer, so the address could not be checked. Nothing was saved. Press Enter to try again.";
  }
}

void poll(std::optional<PayoutUi>& ui, Instant now) {
  if (ui) ui->poll(now);
}

// Replaces a dialog that is already open with a fresh, empty one.
void open(app::App& a) { a.payout_ui.emplace(); }

// Returns true for Enter whenever the dialog is open and false for the other keys, including those
// it acted on.
bool on_key(app::App& a, const ormek_top_term::KeyEvent& k) {
  if (!a.payout_ui) return false;
  PayoutUi& ui = *a.payout_ui;
  using t::KeyCode;
  // Ctrl together with Alt does not count as Ctrl, because AltGr is often reported that way and
  // has to type its character.
  const bool ctrl = (k.mods & t::MOD_CTRL) != 0 && (k.mods & t::MOD_ALT) == 0;
  if (std::holds_alternative<Editing>(ui.stage)) {
    switch (k.code) {
      case KeyCode::Enter:
        enter_editing(a, ui);
        return true;
      case KeyCode::Backspace:
        // Removes one whole code point, since the box is stored as UTF-32.
        if (!ui.input.empty()) ui.input.pop_back();
        ui.message.reset();
        return false;
      case KeyCode::Delete:
        ui.input.clear();
        ui.message.reset();
        return false;
      case KeyCode::Esc:
        a.payout_ui.reset();
        return false;
      case KeyCode::Char:
        if (!ctrl) {
          std::string one;
          append_utf8(one, k.ch);
          ui.insert(one);
        } else if (k.ch == U'u') {
          ui.input.clear();
          ui.message.reset();
        } else if (k.ch == U'v') {
          paste_clipboard(a, ui);
        } else if (k.ch == U'c') {
          a.payout_ui.reset();
        }
        return false;
      default:
        return false;
    }
  }
  // Enter does nothing after Editing, so pressing it twice cannot confirm an address; that takes
  // Y.
  if (k.code == KeyCode::Enter) return true;
  if (std::holds_alternative<Checking>(ui.stage)) {
    if (k.code == KeyCode::Esc) {
      ui.stage = Editing{};  // the future goes, so a late verdict is dropped
      ui.message = "Stopped. Nothing was saved.";
    }
    return false;
  }
  // What remains is taken to be Confirm, and std::get throws otherwise, so a new stage needs its
  // own branch above this line.
  auto& c = std::get<Confirm>(ui.stage);
  const bool letter = k.code == KeyCode::Char && !ctrl;
  if (letter && (k.ch == U'y' || k.ch == U'Y')) {
    // A yes that comes too soon after the question appeared is ignored, so keys already on their
    // way cannot answer it unread.
    if (a.hooks().now() - c.shown < kConfirmGuard) return false;
    // Copied because confirm_yes leads to finish, which destroys the dialog and c.address with it
    // while the address is still in use.
    const std::string address = c.address;
    confirm_yes(a, address);
  } else if ((letter && (k.ch == U'n' || k.ch == U'N')) || k.code == KeyCode::Backspace || k.code == KeyCode::Esc) {
    // The rejected address stays in the box and can be edited.
    ui.stage = Editing{};
    ui.message = "Nothing was saved. Paste another address, or Esc to close.";
  }
  return false;
}

void finish(app::App& a, const vesk_core::Result<void, std::string>& outcome) {
  // On failure an open dialog returns to Editing with the reason, and mining is left as it was.
  if (!outcome.ok()) {
    if (a.payout_ui) {
      a.payout_ui->stage = Editing{};
      a.payout_ui->message = "Could not save it: " + outcome.error();
    }
    return;
  }
  a.payout_ui.reset();
  // Read back after the save, so the status names the address now in force rather than the one
  // typed.
  const auto picked = chosen_of(a);
  const std::string target = picked.value_or(own_wallet_of(a));
  const bool moved = a.repoint_mining();
  a.status_msg = fmt::format("\u2713 Your mined coins go to {} ({}). {}", short_addr(target),
                             picked ? "the address you chose" : "this computer's own wallet",
                             moved ? "Mining continues on it now." : "Press M to start mining.");
  a.msg_pinned = true;
  // The trace line carries the shortened address, as the status message does.
  ormek_top_base::boot_trace(fmt::format("payout address set to {} (custom={}, miner moved={})", short_addr(target),
                                         picked ? "true" : "false", moved ? "true" : "false"));
}

std::vector<t::Line> wrapped(std::string_view text, size_t width, t::Style style) {
  // A floor of 8 keeps very narrow dialogs from putting nearly every word on its own line.
  width = std::max<size_t>(width, 8);
  std::vector<t::Line> out;
  std::u32string line;
  for (const auto& word32 : [&] {
         std::vector<std::u32string> words;
         std::u32string cur;
         for (char32_t c : from_utf8(text)) {
           const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f';
           if (space) {
             if (!cur.empty()) words.push_back(std::exchange(cur, {}));
           } else {
             cur += c;
           }
         }
         if (!cur.empty()) words.push_back(cur);
         return words;
       }()) {
    // The extra one is the joining space: at width 10, "hello" and "four" fit exactly, while
    // "hello" and "world" need 11 and break. Lengths are code points. A word longer than the width
    // gets a line to itself and is not split.
    if (!line.empty() && line.size() + 1 + word32.size() > width) {
      out.emplace_back(to_utf8(line), style);
      line.clear();
    }
    if (!line.empty()) line += U' ';
    line += word32;
  }
  // Writes out the last, partly filled line; text without words gives no lines at all.
  if (!line.empty()) out.emplace_back(to_utf8(line), style);
  return out;
}

void draw(t::Frame& frame, const app::App& a, t::Rect area) {
  if (!a.payout_ui) return;
  const uint16_t sw = area.width;
  // At most 76 columns with a margin of one on each side, but not below 20 unless the screen
  // itself is narrower: 100 columns give 76, 21 give 20, and 15 give 15. The result cannot exceed
  // the screen, so the centring below does not go negative.
  const uint16_t width = std::max<uint16_t>(std::min<uint16_t>(sw >= 2 ? sw - 2 : 0, 76), std::min<uint16_t>(sw, 20));
  const size_t text_width = width >= 4 ? width - 4 : 0;
  std::vector<t::Line> lines = dialog_lines(a, *a.payout_ui, text_width);
  // Two rows are added for the block around the lines, and the total is held to the area's height.
  const uint16_t height = static_cast<uint16_t>(std::min<size_t>(lines.size() + 2, area.height));
  const t::Rect box{static_cast<uint16_t>(area.x + (sw - width) / 2),
                    static_cast<uint16_t>(area.y + (area.height - height) / 2), width, height};
  // Clears the cells first; otherwise the tab underneath would show through wherever the dialog
  // writes nothing.
  frame.render_widget(t::Clear{}, box);
  t::Paragraph para;
  para.text = t::Text(std::move(lines));
  para.block = heroes::card_block(sa(" \u26cf WHERE YOUR MINED COINS GO"), kKey);
  frame.render_widget(para, box);
}

std::optional<std::string> read_clipboard() {
  vesk_platform::ProcessOptions o;
  // Bounds the time a key press can be held up when xclip does not return.
  o.timeout = std::chrono::seconds(3);
  // A UTF-16 unit needs at most three bytes in UTF-8, so these 1604 bytes have room for 401 units.
  o.max_output = 4 * 401;
  o.environment = wallet_ui::desktop_environment();  // xclip needs the display
  auto r = vesk_platform::run_process({"xclip", "-o", "-selection", "clipboard"}, o);
  // A failed start, a missing or non-zero exit code and empty output are treated alike, and the
  // caller shows its hint.
  if (!r.ok() || r->exit_code.value_or(-1) != 0 || r->out.empty()) return std::nullopt;
  // At most 401 UTF-16 units, up to the first NUL.
  std::string out;
  size_t units = 0;
  for (char32_t c : from_utf8(r->out)) {
    if (c == 0) break;
    // Characters from 0x10000 up take a surrogate pair. With 400 units used, such a character
    // would reach 402 and is left out whole rather than split.
    const size_t u = c >= 0x10000 ? 2 : 1;
    if (units + u > 401) break;
    units += u;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace ormek_top::payout
