// The node-sync card and the height-motion tracker behind its speed.
#include "ormek_top_views/forge_ui.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "ormek_top_views/app.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_views/text_width.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "ormek_top_term/layout.hpp"
#include "ormek_top_term/widgets.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::forge_ui {

namespace {

namespace t = ormek_top_term;
using console_glyphs::sa;
using tabs_ui::group;


// Guards g_tracker, which node_progress and card_inputs both feed through observe. Because they
// share one tracker, a caller may get a rate that the other one's sample produced. observe_on
// takes no lock itself, so code that passes it a tracker shared between threads must hold one.
std::mutex g_tracker_mu;
Tracker g_tracker;

t::Span fg_label(std::string s) { return t::Span(sa(s), t::Style{}.with_fg(tabs_ui::kDim)); }
t::Span fg_plain(std::string s, t::Color c) { return t::Span(sa(s), t::Style{}.with_fg(c)); }
t::Span fg_bold(std::string s, t::Color c) { return t::Span(sa(s), t::Style{}.with_fg(c).bold()); }

// From 10 up the rate is rounded to a whole number and goes through group, so 12.4 gives 12.
// Slower rates keep one decimal, since rounding 1.4 to 1 would hide much of the change.
std::string rate_text(double rate) {
  if (rate >= 10) return group(static_cast<uint64_t>(std::llround(rate)));
  return ::fmt::format("{:.1f}", rate);
}

// The path cut in its middle to `w` characters (whole when short enough).
std::string cut_middle(const std::string& path, size_t w) {
  // Splits the path into UTF-8 characters first, so that the cut cannot fall inside a multi-byte
  // one.
  std::vector<std::string> chars;
  for (size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The lead byte gives the length. An ASCII byte or a stray continuation byte counts as one, so
    // the loop moves forward on malformed text too, and substr shortens a sequence that the end of
    // the string cuts off.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    chars.push_back(path.substr(i, len));
    i += len;
  }
  // Below 12 characters a cut path would say too little, so the whole path is returned even though
  // it is longer than `w`.
  if (w < 12 || chars.size() <= w) return path;
  // One cell goes to the ellipsis and about two thirds of the rest to the tail, where the file
  // name is. With w = 30 that is 9 characters, the ellipsis and 20 characters.
  const size_t head = (w - 1) / 3, tail = w - 1 - head;
  std::string out;
  for (size_t i = 0; i < head; ++i) out += chars[i];
  out += "\u2026";
  for (size_t i = chars.size() - tail; i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace

// Returns the seconds since the tracker was first filled and the smoothed speed in units per
// second. The caller decides what is counted: block height, or replayed blocks during a rebuild.
std::pair<double, double> observe_on(Tracker& tr, uint64_t height, Instant now) {
  // The first call just sets the baseline. Both times become `now`, so it falls through the code
  // below and returns an age and a rate of 0.
  if (!tr.filled) {
    tr = Tracker{true, height, 0, now, now};
  }
  // A `now` earlier than the stored time counts as no time passed, which keeps the interval from
  // going negative.
  const double dt = now < tr.last_sample ? 0.0 : std::chrono::duration<double>(now - tr.last_sample).count();
  // Calls less than a second after the last sample change nothing, and the baseline stays put.
  // Frequent redraws therefore still measure over at least a full second instead of dividing by
  // tiny intervals.
  if (dt >= 1.0) {
    double rate = 0;
    // A height below the last one leaves the rate at 0 and becomes the new baseline. The test also
    // keeps the unsigned subtraction from wrapping.
    if (height >= tr.last_height) {
      const double inst = static_cast<double>(height - tr.last_height) / dt;
      // A step faster than 250,000 per second is taken as a jump and not as work done, so it also
      // gives 0. Otherwise the new speed weighs 0.3: after a rate of 10, a reading of 20 gives 13.
      // When the old rate is 0 the reading is taken whole, so the average does not have to climb
      // up from nothing.
      if (inst <= 250'000.0) rate = tr.rate == 0 ? inst : 0.3 * inst + 0.7 * tr.rate;
    }
    tr.rate = rate;
    tr.last_sample = now;
    tr.last_height = height;
  }
  // The age runs from the first fill and is not reset when the height drops or jumps.
  const double age = now < tr.first_seen ? 0.0 : std::chrono::duration<double>(now - tr.first_seen).count();
  return {age, tr.rate};
}

// Takes the time as an argument, so the shared tracker can be driven with chosen instants. The
// lock covers the read and the update together.
std::pair<double, double> observe_at(uint64_t height, Instant now) {
  std::lock_guard lk(g_tracker_mu);
  return observe_on(g_tracker, height, now);
}

std::pair<double, double> observe(uint64_t height) { return observe_at(height, std::chrono::steady_clock::now()); }

// Gives nothing while the phase is 0, and in that case the tracker is not fed either.
std::optional<NodeProgress> node_progress() {
  const auto node = interfaces::node().snapshot();
  if (node.phase == 0) return std::nullopt;
  NodeProgress p;
  p.height = node.height;
  // The target is never below the node's own height, so a network tip that is still unknown or
  // behind cannot put progress above 100%.
  p.target = std::max(node.net_tip, p.height);
  const auto [age, rate] = observe(p.height);
  p.rate = rate;
  // The same rule as in the card: a speed counts as measured after 30 seconds of watching and from
  // 1 block per second up.
  p.settling = rate < 1.0 || age < 30.0;
  return p;
}

// The same phase test as in node_progress, but without feeding the tracker.
bool band_visible() { return interfaces::node().snapshot().phase != 0; }

CardInputs card_inputs(const app::App& a) {
  // The app's own tip height is handed over before the snapshot is taken, so that the snapshot's
  // network tip can already take it into account.
  interfaces::node().raise_net_tip(a.tip_height);
  CardInputs in;
  auto node = interfaces::node().snapshot();
  in.phase = node.phase;
  in.height = node.height;
  in.net_tip = node.net_tip;
  in.settled = node.settled;
  in.peers = node.peers;
  std::tie(in.boot_done, in.boot_total) = node.boot;
  in.retry_at = node.retry_at;
  in.restarts = node.restarts;
  in.pid = node.pid;
  // `node` is this function's own snapshot, so its strings can be moved out. They must not be read
  // from `node` after this.
  in.message = std::move(node.message);
  in.log_path = std::move(node.log);
  in.network_id = ormek_top_sync::store_lifecycle::build_network_id();
  in.fleet_total = a.fleet.size();
  in.fleet_ok = static_cast<size_t>(std::count_if(a.fleet.begin(), a.fleet.end(), [](const auto& n) { return n.reachable; }));
  // Must stay the same test as in the drawing function. It picks the number whose speed is
  // measured, and the card divides the remaining work of the same kind by that speed.
  const bool rebuilding = in.phase != 3 && in.boot_total != 0;
  std::tie(in.age, in.rate) = observe(rebuilding ? in.boot_done : in.height);
  // Wall-clock seconds, unlike the steady clock of the tracker, because the card subtracts this
  // from retry_at.
  in.unix_now = static_cast<int64_t>(std::time(nullptr));
  return in;
}

void draw_node_sync_card(t::Frame& f, const app::App& a, t::Rect area) { draw_node_sync_card_of(f, card_inputs(a), area); }

// Draws from `in` alone, without asking the node or the clock, so equal inputs give the same card.
// The flags worked out first decide the wording and colours of all the rows below.
void draw_node_sync_card_of(t::Frame& f, const CardInputs& in, t::Rect area) {
  // A node ahead of the known tip has a lag of 0 instead of a wrapped unsigned value.
  const uint64_t lag = in.net_tip > in.height ? in.net_tip - in.height : 0;
  const bool stopped = in.phase == 3;
  const bool rebuilding = !stopped && in.boot_total != 0;
  // Up to 768 blocks behind still counts as synced: with the tip at 10,000, height 9,232 does and
  // 9,231 does not. A replay in progress rules it out.
  const bool synced = in.phase == 2 && in.boot_total == 0 && lag <= 768;
  const uint64_t top = std::max(in.height, in.net_tip);
  // During a rebuild the bar shows replayed blocks, otherwise height against the higher of height
  // and tip. Both divisors are known to be non-zero when used, and with nothing known the result
  // is 0.
  double progress = rebuilding ? static_cast<double>(in.boot_done) / static_cast<double>(in.boot_total)
                    : top != 0 ? static_cast<double>(in.height) / static_cast<double>(top)
                               : 0.0;
  // Needed for the rebuild case, where boot_done could exceed boot_total.
  progress = std::min(progress, 1.0);
  const uint64_t observed = rebuilding ? in.boot_done : in.height;
  const bool settling = in.rate < 1.0 || in.age < 30.0;
  const bool live = !stopped && (in.rate >= 0.5 || synced);

  std::string word;
  t::Color state;
  // The order matters: a stopped node is shown as stopped even if rebuild counters remain, and a
  // rebuild comes before any height-based state. `state` also colours the border and the progress
  // bar.
  if (stopped) word = "\u2715 NODE STOPPED", state = tabs_ui::kPink;
  else if (in.boot_total != 0) word = "\u27f3 REBUILDING", state = tabs_ui::kValue;
  else if (synced) word = "\u25c6 SYNCED", state = tabs_ui::kLive;
  else if (in.height != 0 && in.phase == 2) word = "\u2248 CATCHING UP", state = tabs_ui::kValue;
  else if (in.height != 0) word = "\u2b07 SYNCING", state = tabs_ui::kValue;
  else word = "\u2026 CONNECTING", state = tabs_ui::kDim;

  t::Block block = heroes::card_block(::fmt::format(" \u25c7 SYNC \u00b7 {} \u00b7 your node", in.network_id), tabs_ui::kCyan);
  // Replaces the accent colour on the border only; the title keeps its cyan background.
  block.border_style = t::Style{}.with_fg(state);
  f.render_widget(block, area);
  const t::Rect inner = block.inner(area);
  const auto rows = t::Layout{t::Direction::Vertical, {t::Constraint::length(1), t::Constraint::min(0)}}.split(inner);
  const uint16_t right_w = std::min<uint16_t>(20, rows[1].width);
  // Leaves one empty column between text and picture: 80 columns split into 59, 1 and 20. At 21 or
  // fewer the text gets no width, and the test keeps the subtraction from wrapping.
  const uint16_t left_w = static_cast<uint16_t>(rows[1].width > right_w + 1 ? rows[1].width - right_w - 1 : 0);
  const t::Rect left{rows[1].x, rows[1].y, left_w, rows[1].height};
  const t::Rect right{static_cast<uint16_t>(rows[1].right() - right_w), rows[1].y, right_w, rows[1].height};

  // The progress row: the bar, then the percentage and the state word in a 30-cell slot.
  const std::string label = sync_ui::pad_to_slot(sa(::fmt::format(" {:>5.1f}%  {}", progress * 100, word)), 30);
  // Computed in signed numbers because the label can be wider than the row.
  const long room = static_cast<long>(rows[0].width) - static_cast<long>(text_width::display_width(label) + 1);
  // The bar keeps at least 4 cells. An 80-column row with a 30-cell label leaves 49 for it, and at
  // 50% the rounding below fills 25 of them.
  const size_t bar_w = room < 5 ? 4 : static_cast<size_t>(room);
  const size_t full = std::min<size_t>(bar_w, static_cast<size_t>(std::llround(progress * static_cast<double>(bar_w))));
  std::string bar;
  for (size_t i = 0; i < bar_w; ++i) bar += i < full ? "\u2588" : "\u2591";
  t::Paragraph prow;
  prow.text = t::Text(t::Line(std::vector<t::Span>{fg_bold(bar, state), fg_bold(label, state)}));
  f.render_widget(prow, rows[0]);

  std::vector<t::Line> l;
  l.emplace_back(std::vector<t::Span>{fg_bold("\u26d3 FULL NODE ", tabs_ui::kValue), fg_label("tip "), fg_bold(group(top), tabs_ui::kLavender),
                                      fg_label("   height "), fg_bold("\u26d3" + group(observed), tabs_ui::kCyan), fg_label("   final "),
                                      fg_bold(in.settled == 0 ? "\u2014" : group(in.settled), synced ? tabs_ui::kLive : tabs_ui::kAmber)});
  std::vector<t::Span> speed;
  const uint64_t boot_left = in.boot_total > in.boot_done ? in.boot_total - in.boot_done : 0;
  // A retry time already in the past shows 0s and not a negative wait.
  if (stopped && in.retry_at != 0) {
    const int64_t wait = std::max<int64_t>(0, static_cast<int64_t>(in.retry_at) - in.unix_now);
    speed = {fg_bold(::fmt::format("restarting automatically in {}s", wait), tabs_ui::kAmber),
             fg_label(::fmt::format("   \u00b7 restarts so far {}", in.restarts))};
  } else if (stopped) {
    speed = {fg_bold("it starts again with ormek-top", tabs_ui::kAmber), fg_label(::fmt::format("   \u00b7 restarts so far {}", in.restarts))};
  } else if (rebuilding && settling) {
    speed = {fg_bold("rebuilding \u2014 measuring speed\u2026", tabs_ui::kValue)};
  } else if (rebuilding) {
    // The settling case was handled above, so the rate is at least 1 here and the division is
    // sound: 6,000 blocks left at 20 per second give 300 seconds.
    speed = {fg_bold(::fmt::format("rebuilding {} blk/s", rate_text(in.rate)), tabs_ui::kValue), fg_label("   eta "),
             fg_bold(fmt::fmt_eta(static_cast<double>(boot_left) / in.rate), tabs_ui::kCyan),
             fg_label(::fmt::format("   {} to go", group(boot_left)))};
  } else if (synced) {
    // Tested before `settling`, because a synced node follows the chain's slow pace and would
    // otherwise be shown as measuring for good.
    speed = {fg_bold(::fmt::format("rate {} blk/s", rate_text(in.rate)), tabs_ui::kValue),
             fg_label(" \u2014 the chain's own pace   eta \u2014")};
  } else if (settling) {
    speed = {fg_bold("applying \u2014 measuring speed\u2026", tabs_ui::kValue)};
  } else {
    speed = {fg_bold(::fmt::format("applying {} blk/s", rate_text(in.rate)), tabs_ui::kValue), fg_label("   eta "),
             fg_bold(fmt::fmt_eta(static_cast<double>(lag) / in.rate), tabs_ui::kCyan), fg_label(::fmt::format("   {} to go", group(lag)))};
  }
  l.emplace_back(std::move(speed));
  // An empty fleet is 0 of 0, which must not pass for all reachable, hence the second condition.
  const t::Color fleet_c = in.fleet_ok == in.fleet_total && in.fleet_total != 0 ? tabs_ui::kLive : tabs_ui::kAmber;
  const t::Color peers_c = in.peers >= 4 ? tabs_ui::kLive : in.peers >= 1 ? tabs_ui::kAmber : tabs_ui::kRed;
  l.emplace_back(std::vector<t::Span>{fg_label("fleet "), fg_plain(::fmt::format("{}/{}", in.fleet_ok, in.fleet_total), fleet_c),
                                      fg_label("   peers "), fg_plain(group(in.peers), peers_c),
                                      in.pid != 0 ? fg_label(::fmt::format("   node pid {}", in.pid)) : t::Span("")});
  l.emplace_back(std::vector<t::Span>{fg_label("checks "),
                                      fg_plain("every block re-executed here; its state roots compared with the header", tabs_ui::kLive)});
  if (stopped) {
    l.emplace_back(fg_bold("\u26d3 node stopped \u2014 " + (in.message.empty() ? std::string("the node is not running") : in.message), tabs_ui::kPink));
  } else if (rebuilding) {
    l.emplace_back(fg_bold(::fmt::format("\u26d3 rebuilding your balances from the chain on disk \u2014 block {} of {}",
                                         group(in.boot_done), group(in.boot_total)),
                           tabs_ui::kAmber));
  } else if (synced) {
    l.emplace_back(fg_bold(::fmt::format("\u26d3 INTEGRITY VERIFIED \u2014 genesis\u2192{} re-executed here, every state root matched",
                                         group(in.height)),
                           tabs_ui::kLive));
  } else {
    l.emplace_back(fg_bold(::fmt::format("\u26d3 verifying \u2014 block 0 \u2192 {} re-executed here so far", group(in.height)), tabs_ui::kAmber));
  }
  if (rebuilding) {
    l.emplace_back(std::vector<t::Span>{fg_bold("\u25c8 NETWORK ", tabs_ui::kCyan),
                                        fg_label("joins after the rebuild \u2014 your node first replays the blocks it already has")});
  } else {
    // These limits differ from the ones that colour the peer count above: 4 peers are green there
    // but still a growing mesh here.
    const t::Span mesh = in.peers < 3   ? fg_bold("LOW PEER VISIBILITY", tabs_ui::kPink)
                         : in.peers < 8 ? fg_bold("GROWING MESH", tabs_ui::kAmber)
                                        : fg_bold("WIDE MESH", tabs_ui::kLive);
    l.emplace_back(std::vector<t::Span>{fg_bold("\u25c8 NETWORK HEALTH ", tabs_ui::kCyan), mesh, fg_label("   peers "),
                                        fg_plain(group(in.peers), in.peers != 0 ? tabs_ui::kLive : tabs_ui::kRed), fg_label("   "),
                                        live ? fg_bold("\u25cf live", tabs_ui::kLive) : fg_bold("\u25cb stalled", tabs_ui::kRed)});
  }
  if (synced) {
    l.emplace_back(fg_label("your rig [M] mines through the network's producer; rewards land in your wallet"));
  } else {
    l.emplace_back(std::vector<t::Span>{fg_plain("wallet [W] and mining [M] work now", tabs_ui::kLavender),
                                        fg_label(" \u00b7 the first sync happens once; later starts resume")});
  }
  // Sets aside 4 columns for the "log " label and one spare; the test stops a narrow column from
  // wrapping round to a huge width.
  const size_t w = left.width > 5 ? left.width - 5u : 0u;
  l.emplace_back(std::vector<t::Span>{fg_label("log "), fg_label(cut_middle(in.log_path, w))});
  t::Paragraph lp;
  lp.text = t::Text(std::move(l));
  f.render_widget(lp, left);

  std::string drive;
  t::Color drive_c;
  // A rebuild counts as engaged even at height 0, since the replay is running before the height is
  // known.
  if (synced) drive = "DOCKED", drive_c = tabs_ui::kLive;
  else if (stopped || (in.height == 0 && !rebuilding)) drive = "OFFLINE", drive_c = tabs_ui::kRed;
  else drive = "ENGAGED", drive_c = state;
  t::Paragraph rp;
  rp.text = t::Text(std::vector<t::Line>{
      t::Line(fg_plain("    \u2571\u2572    ", tabs_ui::kCyan)), t::Line(fg_plain("   \u2571\u2588\u2588\u2572   ", tabs_ui::kCyan)),
      t::Line(fg_bold("  \u2595\u2588\u2588\u2588\u2588\u258f  ", tabs_ui::kLavender)),
      t::Line(fg_plain("  \u2595\u25c6\u25c6\u25c6\u258f  ", drive_c)),
      t::Line(fg_plain("  \u2571\u2572\u2588\u2588\u2571\u2572  ", tabs_ui::kPink)),
      t::Line(std::vector<t::Span>{fg_label(" drive "), fg_bold(drive, drive_c)})});
  f.render_widget(rp, right);
}

}  // namespace ormek_top::forge_ui
