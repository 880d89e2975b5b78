/*
 * Draws the short mining card: a rate bar on top, four lines of text below it and a small picture
 * at the right. gather_hero first copies what the card needs from the app, the node, the wallet
 * and the hooks into a HeroInputs, and the second draw_mining_hero works from that copy alone.
 * Values that are not known yet stay empty in the copy, and the drawing turns them into a dash or
 * a note.
 */
#include <algorithm>
#include <cmath>

#include "mining_views_text.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/mining_ui.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_views/text_width.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "vesk_miner/client.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::mining_ui {

using namespace detail;
using ormek_top_term::Constraint;
using ormek_top_term::Layout;
using ormek_top_term::Line;
using ormek_top_term::Paragraph;
using ormek_top_term::Rect;

namespace {

// Written as a negated comparison so that NaN gives the dash too, along with zero and negative
// rewards. A value that is whole but for rounding error prints without decimals, and others in
// their shortest form, so 50.0 gives 50 and 0.5 stays 0.5.
std::string reward_text(double r) {
  if (!(r > 0)) return "—";
  if (std::fabs(r - std::trunc(r)) < 0x1p-52) return f(r, 0);
  return ::fmt::format("{}", r);
}

}  // namespace

HeroInputs gather_hero(const app::App& app) {
  HeroInputs in;
  in.mining = app.mining;
  in.hashrate_mhs = app.hashrate_mhs;
  in.shares_seen = app.shares_seen;
  in.tip_streak = app.tip_streak;
  in.tips_mined = app.tips_mined;
  in.solve_figure = app.solve_figure;
  in.balance = app.balance;
  in.reward_ormek = app.node_status.reward_ormek;
  // `shielded` stays empty until the wallet has a reading, which the card shows as scanning. A
  // reading of 0 is a different case.
  if (auto z = interfaces::wallet().shielded()) in.shielded = z->shielded;
  // The assistant's balance poller is not in this build: no reading ever arrives.
  in.polled_bal_known = false;
  // Phase, height and tip come from one snapshot, so the catching-up test in the card compares
  // values taken together.
  auto node = interfaces::node().snapshot();
  in.node_phase = node.phase;
  in.node_height = node.height;
  in.net_tip = node.net_tip;
  in.polled_api = std::move(node.polled_api);
  in.node_url_set = interfaces::node().setting("ORMEK_NODE_URL").has_value();
  in.mining_target = app.mining_target;
  const auto& h = app.hooks();
  // A hook that is set replaces the wallet as the source; the same pattern holds for the two lines
  // below.
  in.payout_chosen = h.payout_chosen ? h.payout_chosen() : interfaces::wallet().payout_chosen();
  in.miner_wallet = h.miner_wallet ? h.miner_wallet() : interfaces::wallet().own_address();
  in.rig = h.rig_id ? h.rig_id() : vesk_miner::client::rig_id();
  return in;
}

void draw_mining_hero(ormek_top_term::Frame& frame, const app::App& app, Rect area) {
  draw_mining_hero(frame, gather_hero(app), area);
}

void draw_mining_hero(ormek_top_term::Frame& frame, const HeroInputs& in, Rect area) {
  const Color status = in.mining ? kGreen : kGrey;
  auto card = heroes::card_block(console_glyphs::sa(" ✦ MINING · YOUR RIG"), kPink);
  card.border_style = Style{}.with_fg(status);
  frame.render_widget(card, area);
  // Clipped to the frame first, so an area that reaches past the screen is not laid out beyond its
  // edge.
  const Rect inner = card.inner(area.intersection(frame.area()));
  const auto v = Layout{ormek_top_term::Direction::Vertical, {Constraint::length(1), Constraint::min(0)}, 0}.split(inner);
  const auto h =
      Layout{ormek_top_term::Direction::Horizontal, {Constraint::min(0), Constraint::length(20)}, 0}.split(v[1]);

  const double r = in.hashrate_mhs;
  // The input is in MH/s, so 1,500 is shown as 1.50 GH/s. `shown` and `unit` belong together and
  // are used again in the text below.
  const double shown = r < 1000 ? r : r / 1000;
  const char* unit = r < 1000 ? "MH/s" : "GH/s";
  // 20 MH/s already fills the bar, so 5 MH/s fills a quarter of it.
  const double fraction = r >= 1000 ? 1.0 : std::clamp(r / 20, 0.0, 1.0);

  // Top line: the rate bar and its label.
  {
    const std::string label = sync_ui::pad_to_slot(
        console_glyphs::sa(" " + ormek_top::fmt::num(shown, 7, 2) + " " + unit + "  " +
                           (in.mining ? "⚒ MINING" : "✕ idle — press M")),
        32);
    // Signed, because the label may be wider than the row; the bar then falls back to 4 cells.
    const long room = static_cast<long>(v[0].width) - static_cast<long>(text_width::display_width(label)) - 1;
    const std::size_t n = room >= 5 ? static_cast<std::size_t>(room) : 4;
    const double want = std::round(fraction * static_cast<double>(n));
    // Clamped before the cast, since converting a negative or too large double to an unsigned type
    // is undefined, and `n - filled` must not wrap.
    const std::size_t filled = static_cast<std::size_t>(std::clamp(want, 0.0, static_cast<double>(n)));
    Paragraph p;
    p.text = ormek_top_term::Text(
        Line(Spans{span(repeat("█", filled) + repeat("░", n - filled), status, true), span(label, status, true)}));
    frame.render_widget(p, v[0]);
  }

  // While a mining target is set, it wins over a newly chosen payout address, so the card names
  // where the running miner pays. With neither, the coins go to this computer's wallet.
  const std::string target = in.mining_target ? *in.mining_target : in.payout_chosen ? *in.payout_chosen : in.miner_wallet;
  const bool own = target == in.miner_wallet;

  std::string wallet, private_note;
  // A dash means that nothing is known yet. Once the wallet has a reading, a true zero is printed
  // as a number.
  if (in.balance == 0 && !in.polled_bal_known && !in.shielded) {
    wallet = "—";
    private_note = " (private: scanning…)";
  } else {
    // The headline figure is the public and the private balance together; the note then names the
    // private part when it is above zero.
    wallet = fmt_glyphs(in.balance + in.shielded.value_or(0), 2);
    if (!in.shielded) {
      private_note = " (private: scanning…)";
    } else if (*in.shielded > 0) {
      private_note = " (private " + fmt_glyphs(*in.shielded, 2) + ")";
    }
  }
  std::string node_note;
  // With the node address set by hand, no note about the source is shown.
  if (!in.node_url_set) {
    // Up to 64 blocks behind counts as caught up: height 936 is enough for a tip of 1,000. Adding
    // to the height avoids the wrap that subtracting from a small tip would cause.
    const bool caught_up =
        in.net_tip != 0 && !in.polled_api.empty() && in.node_phase == 2 && in.node_height + 64 >= in.net_tip;
    if (caught_up) {
      node_note = "  · read from your node";
    } else if (in.node_phase != 0) {
      node_note = "  · read from the network until your node catches up";
    }
  }

  std::vector<Line> text;
  text.emplace_back(Spans{span("reward ", kGrey), span(reward_text(in.reward_ormek) + " ORMEK/blk", kMint),
                          span("   network graph: Node tab [1]", kGrey)});
  text.emplace_back(Spans{span("you  ", kGrey), span(in.mining ? "◆ MINING" : "○ off", status, true), span("   ", kGrey),
                          span(f(shown, 2) + " " + unit, kAmber, true), span("   ", kGrey),
                          span(tabs_ui::group(in.shares_seen) + " ✓ shares", kGreen), span("   streak ×", kGrey),
                          span(tabs_ui::group(in.tip_streak), kSand)});
  // The hash figure is divided in whole numbers, so 2,700,000 shows as 2M. The estimate is a fixed
  // 0.0005 for each mined tip, so 200 tips give ~0.1000, whatever the reward line says.
  text.emplace_back(Spans{span("wallet ", kGrey), span(wallet + " ORMEK", kGreen, true), span(private_note, kGrey),
                          span(node_note, kGrey), span("   hashes ", kGrey),
                          span(std::to_string(in.solve_figure / 1'000'000) + "M", kGrey), span("   est earn ", kGrey),
                          span("~" + f(static_cast<double>(in.tips_mined) * 0.0005, 4), kSand),
                          span("   [M] mine", kGrey)});
  text.emplace_back(Spans{span("coins go to ", kGrey), span(payout::short_addr(target), kCyan),
                          span(std::string("  ") + (own ? "this computer's own wallet" : "the address you chose") + "   ",
                               kGrey),
                          span("[P] change it   miner ", kGrey), span(in.rig, kCyan), span(" [E] rename", kGrey)});
  Paragraph body;
  body.text = ormek_top_term::Text(std::move(text));
  frame.render_widget(body, h[0]);

  std::vector<Line> pic;
  pic.emplace_back(span("   ╱██╲   ", kAmber));
  pic.emplace_back(span("  ▕◆◆◆▏  ", kLavender, true));
  pic.emplace_back(span("   ╲██╱   ", kAmber));
  pic.emplace_back(span("  ═════  ", kGrey));
  // The idle picture has a blank row in place of the sparks, so the forge line below stays where
  // it is when mining starts or stops.
  pic.emplace_back(in.mining ? span("  ✦ · ✦  ", kPink) : span("         ", kGrey));
  pic.emplace_back(Spans{span(" forge ", kGrey), in.mining ? span("HOT", kPink, true) : span("cold", kGrey, true)});
  Paragraph picture;
  picture.text = ormek_top_term::Text(std::move(pic));
  frame.render_widget(picture, h[1]);
}

}  // namespace ormek_top::mining_ui
