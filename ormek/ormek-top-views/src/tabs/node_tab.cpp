// The Node tab's two columns of cards under the sync and mining cards: node, state
// roots, integrity, network and supply, network gauge; security, fleet and mesh, and the
// live block stream. Rebuilt from the state on every frame.
#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cctype>

#include <fmt/format.h>

#include "ormek_top_views/app.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_term/layout.hpp"
#include "vesk_core/hex.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::heroes {

namespace {

namespace t = ormek_top_term;
using console_glyphs::sa;
using tabs_ui::group;

// Turns the app state into lines of styled spans, one builder per card, and paints them in two
// columns. draw_node_body first gathers what lives outside the app state into a NodeBodyInputs;
// draw_node_body_of then splits the area into rectangles and passes each builder's lines to
// nt_card. The builders only read their arguments and keep nothing between frames. The roots,
// security and stream cards all read a.tip_verify, so their verdicts on the tip agree within a
// frame.
constexpr t::Color kNtViolet = t::Color::of(149, 128, 255);
constexpr t::Color kNtDarkBadge = t::Color::of(10, 10, 20);

t::Span nt_label(std::string text) { return t::Span(std::move(text), t::Style{}.with_fg(tabs_ui::kDim)); }
t::Span nt_fg(std::string text, t::Color c) { return t::Span(std::move(text), t::Style{}.with_fg(c)); }
t::Span nt_bold(std::string text, t::Color c) { return t::Span(std::move(text), t::Style{}.with_fg(c).bold()); }

// Takes the lines by value and moves them into the paragraph, so a caller hands over a freshly
// built vector.
void nt_card(t::Frame& f, t::Rect area, std::string_view title, t::Color accent, std::vector<t::Line> lines) {
  t::Paragraph p;
  p.text = t::Text(std::move(lines));
  p.block = card_block(title, accent);
  f.render_widget(p, area);
}

std::string nt_root(const status_records::Root& r) { return fmt::short_hex(r); }

t::Line node_card_line(std::vector<t::Span> spans) { return t::Line(std::move(spans)); }

std::vector<t::Line> node_lines(const NodeStatus& s) {
  std::vector<t::Line> l;
  // A peer count of zero turns red; one peer is enough for the live colour.
  l.push_back(node_card_line({nt_label("height  "), nt_bold(group(s.height), tabs_ui::kAmber), nt_label("   peers "),
                              nt_bold(group(s.peers), s.peers != 0 ? tabs_ui::kLive : tabs_ui::kRed)}));
  l.push_back(node_card_line({t::Span(" BLAKE4 PoW ", t::Style{}.with_fg(tabs_ui::kCard).with_bg(tabs_ui::kPink).bold()), nt_label("  "),
                              nt_bold(sa("\u26a1 succinct-sync"), tabs_ui::kCyan)}));
  l.push_back(node_card_line({nt_label("producer "), nt_fg(s.producer.empty() ? "\u2014" : s.producer, tabs_ui::kTeal)}));
  l.push_back(node_card_line({nt_label("reward  "), nt_fg(reward_text(s.reward_ormek), tabs_ui::kMint), nt_label(" ORMEK/blk"),
                              nt_label("   uptime "), t::Span(fmt::fmt_uptime(s.uptime_secs))}));
  return l;
}

std::vector<t::Line> roots_lines(const app::App& a, const NodeBodyInputs& in) {
  std::vector<t::Span> first;
  // The optional has three readings: empty means no verdict yet, otherwise ok picks between
  // verified and failed. Testing for empty first is what makes the later dereferences valid.
  if (!a.tip_verify) {
    first.emplace_back(" WAITING ", t::Style{}.with_fg(kNtDarkBadge).with_bg(tabs_ui::kDim));
    first.push_back(nt_label(""));
  } else if (a.tip_verify->ok) {
    first.emplace_back(" VERIFIED ", t::Style{}.with_fg(kNtDarkBadge).with_bg(tabs_ui::kMint).bold());
    // The cast shows whole microseconds and drops any fraction.
    first.push_back(nt_label(::fmt::format(" BLAKE4 \u00b7 {}\u00b5s", static_cast<uint64_t>(a.tip_verify->micros))));
  } else {
    first.emplace_back(" FAILED ", t::Style{}.with_fg(kNtDarkBadge).with_bg(tabs_ui::kRed).bold());
    first.push_back(nt_label(""));
  }
  if (in.pool_base) {
    // The star marks a pool root whose in_header flag is false.
    first.push_back(nt_label(in.pool_base->in_header ? "  pool " : "  pool* "));
    // The pool root arrives as hex text while short_hex is given bytes here, so it is decoded
    // first; text that does not decode shows a dash.
    auto bytes = vesk_core::hex_decode(in.pool_base->root);
    first.emplace_back(bytes.ok() ? fmt::short_hex(bytes.value()) : "\u2014");
  }
  const auto& tip = a.node_status.tip;
  // The pointer to member lets one lambda serve all four roots. Without a tip each of them shows a
  // dash.
  auto root = [&](const status_records::Root status_records::TipRoots::*which) {
    return t::Span(tip ? nt_root(tip->roots.*which) : "\u2014");
  };
  std::vector<t::Line> l;
  l.emplace_back(std::move(first));
  l.push_back(node_card_line({nt_label("wallet "), root(&status_records::TipRoots::wallet_state_root), nt_label("  dex "),
                              root(&status_records::TipRoots::dex_state_root)}));
  l.push_back(node_card_line({nt_label("events "), root(&status_records::TipRoots::event_log_root), nt_label("  contract "),
                              root(&status_records::TipRoots::contract_state_root)}));
  return l;
}

std::vector<t::Line> supply_lines(const NodeStatus& s) {
  // The supply is measured against 2.1e17, the same cap the text below prints as 21,000,000, so
  // one coin counts as 10^10 units here. A supply of 1.05e17 gives 50.00%, and anything above the
  // cap stays at 100%.
  const double share = 100.0 * std::min(1.0, static_cast<double>(s.native_supply) / 2.1e17);
  // Rounds to the nearest of 34 cells: 50% fills 17, 1% is 0.34 of a cell and fills none, 1.5% is
  // 0.51 and fills one.
  const long full = std::clamp<long>(std::lround(share / 100.0 * 34), 0, 34);
  std::string bar;
  for (long i = 0; i < 34; ++i) bar += i < full ? "\u2588" : "\u2591";
  // The tip's own height is preferred; a missing tip or one at height zero falls back to the
  // height in the status.
  const uint64_t produced = s.tip && s.tip->height != 0 ? s.tip->height : s.height;
  // A negative rate counts as zero, so it lands in the "no block production seen" case below.
  const double rate = std::max(s.blocks_per_sec, 0.0);
  std::vector<t::Line> l;
  l.push_back(node_card_line({nt_bold(fmt::fmt_supply(s.native_supply), tabs_ui::kValue), nt_label(" / 21,000,000   "),
                              nt_bold(::fmt::format("{:.2f}%", share), tabs_ui::kCyan)}));
  l.push_back(node_card_line({nt_fg(sa(bar), tabs_ui::kValue)}));
  l.push_back(node_card_line({nt_label("produced "), nt_bold(group(produced), tabs_ui::kAmber), nt_label(" blocks   "),
                              nt_bold(::fmt::format("{:.0f} blk/s", rate), tabs_ui::kLavender)}));
  std::vector<t::Span> emit{nt_label("emit ")};
  // Emission needs both factors: 10 blk/s at a reward of 2.5 reads 25.0 ORMEK/s. Blocks without a
  // known reward show a dash rather than a zero, since coins may well be flowing; zero is printed
  // only when no blocks are.
  if (rate > 0 && s.reward_ormek > 0) {
    emit.push_back(nt_bold(::fmt::format("{:.1f} ORMEK/s", rate * s.reward_ormek), tabs_ui::kCyan));
    emit.push_back(nt_label(::fmt::format("   reward {} ORMEK/blk", reward_text(s.reward_ormek))));
  } else if (rate > 0) {
    emit.push_back(nt_label("\u2014"));
    emit.push_back(nt_label("  (feed carries no reward yet)"));
  } else {
    emit.push_back(nt_label("0 ORMEK/s"));
    emit.push_back(nt_label(sa("  \u00b7 no block production seen")));
  }
  l.emplace_back(std::move(emit));
  return l;
}

// 0.3^k as "2.7e-2": one digit after the point, the exponent without padding.
std::string p_value(uint32_t k) {
  // For k = 3 the power is 0.027, which formats as "2.7e-02"; the steps below keep "2.7" and
  // rewrite the exponent.
  const std::string s = ::fmt::format("{:.1e}", std::pow(0.3, static_cast<double>(k)));
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over first. Reading the
  // exponent as an int is what drops the padding: "-02" becomes -2.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  return s.substr(0, e) + "e" + std::to_string(exp);
}

std::vector<t::Line> security_lines(const app::App& a) {
  std::vector<t::Line> l;
  const uint32_t k = a.eclipse_k;
  const size_t n = a.eclipse_sources.size();
  // The second half of each source pair is the flag that says whether that source agrees.
  const size_t agree = static_cast<size_t>(
      std::count_if(a.eclipse_sources.begin(), a.eclipse_sources.end(), [](const auto& s) { return s.second; }));
  if (k == 0) {
    l.push_back(node_card_line({nt_label("eclipse "), nt_bold("K=0", tabs_ui::kRed), nt_label("  "),
                                nt_label(sa("no independent sources \u2014 measuring\u2026"))}));
  } else {
    // Colours compare the agreeing sources with k: for k = 3, three or more are mint, one or two
    // amber, none red.
    const t::Color c = agree >= k ? tabs_ui::kMint : agree > 0 ? tabs_ui::kAmber : tabs_ui::kRed;
    // The denominator is held at one or more, so an empty source list reads 0/1.
    l.push_back(node_card_line({nt_label("eclipse "), nt_bold(::fmt::format("K={}", k), tabs_ui::kLavender), nt_label("  agree "),
                                nt_fg(::fmt::format("{}/{}", agree, std::max<size_t>(n, 1)), c),
                                nt_label("  P=" + p_value(k))}));
  }
  if (!a.tip_verify) {
    l.push_back(node_card_line({nt_label("sig "), nt_label("waiting"), nt_label("  "), nt_label("no tip received yet")}));
  } else if (a.tip_verify->ok) {
    l.push_back(node_card_line({nt_label("sig "), nt_bold(sa("BLAKE4 \u2713"), tabs_ui::kMint), nt_label("  "), nt_label("SQIsign gated")}));
  } else {
    l.push_back(node_card_line({nt_label("sig "), nt_bold("FAILED", tabs_ui::kRed), nt_label("  "), nt_fg("tip verification failed", tabs_ui::kRed)}));
  }
  const bool ok = a.tip_verify && a.tip_verify->ok;
  // The time comes from verify_micros and not from the verdict, so a number is printed even while
  // the proof is awaited.
  l.push_back(node_card_line({nt_label("verify "), nt_fg(::fmt::format("{}\u00b5s", static_cast<uint64_t>(a.verify_micros)), tabs_ui::kTeal),
                              nt_label(ok ? sa("  \u2713 tip proven") : "  awaiting proof")}));
  return l;
}

// Returns an empty string for an unknown version, the version with a leading "!" when this build
// is newer, and the bare version when the node is level or ahead. fleet_lines tests that first
// character to count and colour, so the mark must stay in front.
std::string version_mark(const top_core::FleetNode& n) {
  if (n.version.empty()) return "";
  if (top_core::version_gt(build_info::version(), n.version)) return "!" + n.version;
  return n.version;
}

std::vector<t::Line> fleet_lines(const app::App& a, const NodeBodyInputs& in) {
  size_t ok = 0, behind = 0;
  for (const auto& n : a.fleet) {
    // An unreachable node counts neither as ok nor as behind, though its own row further down
    // still shows an outdated version in red.
    if (!n.reachable) continue;
    ++ok;
    if (version_mark(n).rfind('!', 0) == 0) ++behind;
  }
  const size_t total = a.fleet.size();
  // Mint needs every node reachable and none behind. Three of four reachable is amber, and so is
  // four of four with one outdated.
  const t::Color c = ok == total && behind == 0 ? tabs_ui::kMint : ok > 0 ? tabs_ui::kAmber : tabs_ui::kRed;
  // The "checking" note stays for 30 seconds after the last check; a check stamped later than now
  // counts as recent too.
  const bool checking = in.now < a.last_fleet_check || in.now - a.last_fleet_check < std::chrono::seconds(30);
  std::vector<t::Line> l;
  l.push_back(node_card_line({nt_label("fleet   "), nt_bold(::fmt::format("{}/{}", ok, total), c),
                              nt_label(checking ? sa("  checking\u2026") : ""),
                              behind > 0 ? nt_bold(::fmt::format("  {} behind", behind), tabs_ui::kRed) : t::Span("")}));
  // A non-zero phase shows the peers and height of the node snapshot; phase zero shows the sync
  // state's mesh instead.
  if (in.phase != 0) {
    l.push_back(node_card_line({nt_label("node    "), nt_bold(::fmt::format("{} peers", in.node_peers), tabs_ui::kLavender),
                                nt_label("  h " + group(in.node_height))}));
  } else {
    const uint32_t peers = a.sync_state.peers;
    // Zero peers is empty, one to three is warming, four or more is healthy.
    const t::Span word = peers == 0 ? nt_fg("empty", tabs_ui::kRed) : peers <= 3 ? nt_fg("warming", tabs_ui::kAmber) : nt_fg("healthy", tabs_ui::kMint);
    l.push_back(node_card_line({nt_label("mesh    "), nt_bold(::fmt::format("{} peers", peers), tabs_ui::kLavender), nt_label("  "), word,
                                nt_label(::fmt::format("  {} blk synced", group(a.blocks_drained)))}));
  }
  for (const auto& n : a.fleet) {
    std::string where;
    // A node's own height wins. A reachable node that reports none borrows this app's tip height,
    // labelled "tip" to tell the two apart; otherwise a dash is shown.
    if (n.height != 0) where = "  h" + group(n.height);
    else if (n.reachable && a.tip_height != 0) where = "  tip " + group(a.tip_height);
    else where = "  h \u2014";
    const std::string mark = version_mark(n);
    // The empty test comes first, so mark[0] is read only when there is a character.
    const t::Color mc = mark.empty() ? tabs_ui::kDim : mark[0] == '!' ? tabs_ui::kRed : tabs_ui::kMint;
    l.push_back(node_card_line({n.reachable ? nt_fg(sa("\u25cf"), tabs_ui::kMint) : nt_fg(sa("\u25cb"), tabs_ui::kRed), t::Span(sa(" ")),
                                nt_fg(n.name, tabs_ui::kTeal), nt_label(where), t::Span(sa("  ")), nt_bold(mark, mc)}));
  }
  return l;
}

std::string stream_title(double r) {
  // Thresholds run from high to low and the first match wins: 6000 also passes the 1000 test, so
  // swapping the two would hide the 5k title.
  if (r >= 5000) return " BLOCK STREAM \u00b7 5k+ blk/s";
  if (r >= 1000) return " BLOCK STREAM \u00b7 1k+ blk/s";
  if (r > 0) return " BLOCK STREAM \u00b7 turbo";
  return " BLOCK STREAM \u00b7 live";
}

std::vector<t::Line> stream_lines(const app::App& a) {
  std::vector<t::Line> l;
  if (a.feed_blocks.empty()) {
    l.push_back(node_card_line({nt_label(sa("streaming\u2026"))}));
    return l;
  }
  const bool ok = a.tip_verify && a.tip_verify->ok;
  // Takes up to 14 blocks from the front of the feed; the first row is the one treated as the tip.
  const size_t rows = std::min<size_t>(a.feed_blocks.size(), 14);
  for (size_t i = 0; i < rows; ++i) {
    const FeedBlock& b = a.feed_blocks[i];
    // Counts the leading hex digits, eight at most, and stops at anything else, so the cut below
    // cannot land inside a multi-byte character. isxdigit is undefined for negative values, hence
    // the unsigned cast.
    size_t hex = 0;
    while (hex < b.hash.size() && hex < 8 && std::isxdigit(static_cast<unsigned char>(b.hash[hex]))) ++hex;
    std::string producer;
    size_t chars = 0;
    // Limits the name to 12 characters, not bytes. The lead byte gives the length: 0xE2 starts a
    // three-byte character, so j moves by three while chars moves by one. If the last character is
    // cut short, substr returns what is there and the loop ends.
    for (size_t j = 0; j < b.producer.size() && chars < 12; ++chars) {
      size_t len = 1;
      const auto c = static_cast<unsigned char>(b.producer[j]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      producer += b.producer.substr(j, len);
      j += len;
    }
    // Only the first row can get the solid green bar, and only once the tip is verified.
    l.push_back(node_card_line({i == 0 && ok ? nt_fg(sa("\u2588 "), tabs_ui::kMint) : nt_fg(sa("\u258c "), kNtViolet),
                                nt_fg(::fmt::format("{:>10} ", group(b.height)), tabs_ui::kAmber),
                                nt_label(sa(::fmt::format("{}\u2026 ", b.hash.substr(0, hex)))),
                                nt_fg(producer.empty() ? "\u2014" : producer, tabs_ui::kTeal),
                                nt_label(b.tip_ms != 0 ? ::fmt::format("  {}ms", b.tip_ms) : "  \u2014")}));
  }
  return l;
}

// Splits `area` into rows of the given heights with `gap` blank rows between them; the
// last takes what is left.
std::vector<t::Rect> nt_rows(t::Rect area, const std::vector<uint16_t>& heights, uint16_t gap, bool rest) {
  // Returns one rectangle per height even when space runs out, because the callers index the
  // result directly.
  std::vector<t::Rect> out;
  uint16_t y = area.y;
  const uint16_t end = area.bottom();
  for (size_t i = 0; i < heights.size(); ++i) {
    // With rest set, the last entry's own height is ignored. An area 20 high with heights 5, 5, 0
    // and a gap of 1 gives rows at offsets 0, 6 and 12, the last one 8 high.
    const uint16_t h = rest && i + 1 == heights.size() ? static_cast<uint16_t>(end > y ? end - y : 0)
                                                        : std::min<uint16_t>(heights[i], end > y ? end - y : 0);
    out.push_back(t::Rect{area.x, y, area.width, h});
    // The sum is done in 32 bits so it cannot wrap before being held to the end of the area. Rows
    // past that end sit there with height zero, and no gap follows the last row.
    y = static_cast<uint16_t>(std::min<uint32_t>(end, uint32_t(y) + h + (i + 1 < heights.size() ? gap : 0)));
  }
  return out;
}

}  // namespace

std::string reward_text(double coins) {
  // Written as a negated comparison so that NaN gets the dash too, along with zero and negatives.
  if (!(coins > 0)) return "\u2014";
  // Whole amounts print without a decimal point: 50.0 becomes "50".
  if (std::fabs(coins - std::trunc(coins)) < DBL_EPSILON) return ::fmt::format("{:.0f}", coins);
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // 0.1 stays "0.1".
  const auto r = std::to_chars(buf, buf + sizeof buf, coins, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Copies the clock, the node snapshot and the pool root once, so that the cards given these inputs
// describe the same moment. Without a pool snapshot, pool_base stays empty and the roots card
// leaves the pool out.
NodeBodyInputs node_body_inputs(const app::App& a) {
  NodeBodyInputs in;
  in.now = a.hooks().now();
  const auto node = interfaces::node().snapshot();
  in.phase = node.phase;
  in.node_peers = node.peers;
  in.node_height = node.height;
  if (auto pool = integrity_ui::snapshot().pool_base) in.pool_base = NodeBodyInputs::Pool{pool->root, pool->in_header};
  return in;
}

void draw_node_body(ormek_top_term::Frame& f, const app::App& a, ormek_top_term::Rect area) {
  draw_node_body_of(f, a, node_body_inputs(a), area);
}

void draw_node_body_of(ormek_top_term::Frame& f, const app::App& a, const NodeBodyInputs& in, ormek_top_term::Rect area) {
  // One column is kept blank between the halves and the right side gets the odd one: width 81
  // splits into 40, 1, 40 and width 80 into 39, 1, 40. The zero test keeps the subtraction from
  // going negative.
  const uint16_t left_w = static_cast<uint16_t>(area.width > 0 ? (area.width - 1) / 2 : 0);
  const t::Rect left{area.x, area.y, left_w, area.height};
  // Held to the area's right edge so that the width computed from it next cannot wrap below zero
  // in a very narrow area.
  const uint16_t right_x = static_cast<uint16_t>(std::min<uint32_t>(area.right(), uint32_t(area.x) + left_w + 1));
  const t::Rect right{right_x, area.y, static_cast<uint16_t>(area.right() - right_x), area.height};

  // Fixed heights without gaps, 33 rows in all, in the order the cards are drawn below. In a
  // shorter area the lower cards shrink or vanish first.
  const auto l = nt_rows(left, {6, 6, 6, 6, 9}, 0, false);
  nt_card(f, l[0], " \u25c6 NODE", tabs_ui::kLive, node_lines(a.node_status));
  nt_card(f, l[1], " \u25c8 STATE ROOTS", tabs_ui::kAmber, roots_lines(a, in));
  f.render_widget(integrity_ui::render_card(a), l[2]);
  nt_card(f, l[3], " \u2b23 NETWORK \u00b7 SUPPLY", tabs_ui::kValue, supply_lines(a.node_status));
  f.render_widget(kgauge_ui::render_kgauge_card(a), l[4]);

  // Two cards of five rows with a blank row after each, then the stream takes the remainder: 21
  // rows when the area is 33 high.
  const auto r = nt_rows(right, {5, 5, 0}, 1, true);
  nt_card(f, r[0], " \u2736 SECURITY", tabs_ui::kLavender, security_lines(a));
  nt_card(f, r[1], " \u25cf FLEET \u00b7 MESH", tabs_ui::kCyan, fleet_lines(a, in));
  nt_card(f, r[2], stream_title(a.node_status.blocks_per_sec), tabs_ui::kLavender, stream_lines(a));
}

}  // namespace ormek_top::heroes
