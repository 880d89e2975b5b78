// The sync hero card and the helpers the sync and mining views share.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_views/text_width.hpp"
#include "ormek_top_term/layout.hpp"
#include "ormek_top_term/text_filter.hpp"
#include "sync_colors.hpp"
#include "sync_views.hpp"

namespace ormek_top::sync_ui {
namespace {

using namespace ormek_top_term;
using namespace colors;

// Subtraction that stops at 0, since a plain uint64_t difference would wrap to a huge number when
// b is larger.
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// "NaN"/negative as 0, beyond u64 saturated, else rounded.
uint64_t round_u64(double v) {
  // Written as a negated comparison because each comparison with NaN is false, so NaN takes this
  // exit too.
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  // As a double this limit is 2^64. Converting a value that large to uint64_t would be undefined,
  // so it is caught before the cast.
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}
double pos(double v) { return v > 0 ? v : 0.0; }



// The text after the first "✗ dial failed: ", cut to 70 code points; empty without it.
std::string dial_reason(const P2PSyncState& st) {
  // A ready-made hint wins and is returned without the length cut.
  if (!st.dial_hint.empty()) return st.dial_hint;
  static constexpr std::string_view kMark = "✗ dial failed: ";
  const auto at = st.status_text.find(kMark);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(st.status_text).substr(at + kMark.size());
  std::size_t i = 0, n = 0;
  while (i < rest.size() && n < 70) {
    // Moves on by the decoded length, so the cut falls between code points and not inside one.
    i += decode_utf8(rest.substr(i)).len;
    ++n;
  }
  return std::string(rest.substr(0, i));
}

}  // namespace

// Fills up to a width in screen columns, not bytes. Text that is already wider is returned as it
// is.
std::string pad_to_slot(std::string text, std::size_t width) {
  const std::size_t w = text_width::display_width(text);
  if (w < width) text.append(width - w, ' ');
  return text;
}

// Shows at most two units and drops the rest: 59 gives "59s", 125 gives "2m 05s", and 3725 gives
// "1h 02m", without its 5 seconds.
std::string fmt_eta_secs(uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {:02}s", secs / 60, secs % 60);
  return fmt::format("{}h {:02}m", secs / 3600, (secs % 3600) / 60);
}

void record_spine_sample(SpineSamples& history, std::chrono::steady_clock::time_point now, uint64_t height) {
  if (!history.empty()) {
    const uint64_t last = history.back().second;
    // A height that goes back, or leaps by more than 50,000 between two samples, does not reflect
    // steady progress, so measuring starts again from this sample.
    if (height < last || height - last > 50'000) history.clear();
  }
  // After adding, the front is dropped while the second sample is also more than 30 seconds old
  // and over two remain. With ages of 45, 31, 10 and 0 seconds only the 45 goes, so the window
  // still spans 31 seconds.
  history.emplace_back(now, height);
  while (history.size() > 2 && now - history[1].first > std::chrono::duration<double>(30.0)) history.pop_front();
}

void draw_sync_hero_with(Buffer& frame, Rect area, const HeroInput& in) {
  // A static empty state stands in for a null pointer, so the code below can read st without
  // checks.
  static const P2PSyncState kEmpty{};
  const P2PSyncState& st = in.state ? *in.state : kEmpty;
  const bool session = in.session;
  const bool tip_ok = in.tip_ok;
  const bool light = st.recent_only;
  const bool has_break = st.spine_break.has_value();

  const uint64_t tip = std::max(in.app_tip, st.network_tip);
  // A spine past the known tip is cut back to it, which keeps progress at or below 1. With no
  // known tip the raw value stays.
  const uint64_t spine = tip != 0 ? std::min(st.verified_to, tip) : st.verified_to;
  const uint64_t gap = sub0(tip, spine);
  // Counts the blocks missing up to 512 below the tip, so the newest blocks do not count as a lag.
  // With tip 100,000 and spine 99,000 the gap is 1,000 but settle is 488.
  const uint64_t settle = sub0(sub0(tip, 512), spine);
  const bool near_head = tip != 0 && gap < 16'384;
  double progress;
  if (!session) {
    // Without a session no spine is being built, so progress is simply whether the tip was
    // verified.
    progress = tip_ok ? 1.0 : 0.0;
  } else {
    progress = tip == 0 ? 0.0 : std::min(1.0, double(spine) / double(tip));
    // In recent-only mode a verified tip near the head counts as complete, so the bar does not
    // hang just short of full.
    if (near_head && tip_ok && light) progress = 1.0;
  }
  // settle below 1024 already implies a gap under 1536, so what near_head adds here is that the
  // tip must be known: with tip 0, settle is 0 as well.
  const bool in_sync = settle < 1024 && tip_ok && near_head && !has_break;
  const double fallback = in.rate_est >= 1.0 ? in.rate_est : pos(st.commit_rate);
  // Measured from the oldest and newest samples: 6,000 blocks over 30 seconds give 200 blocks/s.
  // Under 3 seconds the span is too short and the rate stays 0, which selects the fallback.
  double spine_rate = 0.0;
  if (in.samples && !in.samples->empty()) {
    const auto& [t0, h0] = in.samples->front();
    const auto& [t1, h1] = in.samples->back();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    if (secs >= 3.0) spine_rate = double(sub0(h1, h0)) / secs;
  }
  // Near the head the spine can only advance as fast as new blocks arrive, so the estimated or
  // commit rate is used there instead.
  const bool use_fallback = spine_rate < 1.0 || near_head;
  const double eta_rate = use_fallback ? fallback : spine_rate;
  const double eta_secs =
      (in_sync || !(eta_rate >= 1.0)) ? std::numeric_limits<double>::infinity() : double(gap) / eta_rate;
  const bool has_data = st.headers_ingested != 0 || tip != 0 || spine != 0;

  // The badge: later rules that apply replace earlier ones.
  std::string badge;
  Color status = kCyan;
  if (!session) {
    badge = "◇ LIGHT MONITOR", status = kCyan;
  } else if (has_break) {
    badge = "⚠ SPINE BREAK", status = kPink;
  } else if (in_sync) {
    badge = "◆ SYNCED", status = kGreen;
  } else {
    badge = "… CONNECTING", status = kGrey;
    if (has_data && near_head) badge = "≈ TRACKING HEAD", status = kCyan;
    if (has_data && !near_head) badge = "⬇ SYNCING", status = kAmber;
  }
  // Replaces even the break badge set above. The next two rules come later still, so a stuck spine
  // wins over unservable history, and that wins over a stall. The verify_break rule applies
  // without a session too.
  if (session && !in_sync && !st.status_text.empty()) badge = "⚠ STALLED — nudging peer", status = kAmber;
  if (session && st.unservable_height) badge = "🚧 UNSERVABLE HISTORY", status = kPink;
  if (st.verify_break) badge = "✗ SPINE BREAK — STUCK", status = kPink;

  Block card = heroes::card_block(fmt::format(" ◇ SYNC · {}", in.network_id), kCyan);
  // The status colour chosen with the badge also tints the border, the bar and the top row's text,
  // so all of them change together.
  card.border_style = Style{}.with_fg(status);
  card.render(area, frame);
  const Rect inner = card.inner(area);
  const auto rows = Layout{Direction::Vertical, {Constraint::length(1), Constraint::min(0)}}.split(inner);
  // The fixed 20 columns on the right hold the drive picture; the text lines get whatever is left.
  const auto cols = Layout{Direction::Horizontal, {Constraint::min(0), Constraint::length(20)}}.split(rows[1]);

  // Top row: bar, then the padded text.
  {
    const std::string commit =
        st.commit_rate > 1.0 ? fmt::format("⚡{}/s commit", tabs_ui::group(round_u64(st.commit_rate))) : "";
    // Padding to 60 columns keeps the bar from changing length as the numbers and the badge
    // change.
    std::string text = pad_to_slot(fmt::format(" {}%  {}  BW:{}%  {}", fmt::num(progress * 100.0, 5, 1), badge,
                                               fmt::num(st.continuity.continuity_score * 100.0, 3, 0), commit),
                                   60);
    // Signed, because a narrow card makes it negative. At 100 columns with 60 of text, 39 remain
    // for the bar, and a progress of 0.5 fills round(19.5) = 20 of them.
    const int64_t room = int64_t(rows[0].width) - int64_t(text_width::display_width(text) + 1);
    uint64_t bar_len = room > 0 ? uint64_t(room) : 0;
    // A bar of at least four cells is kept even without room; paint then cuts the row at the edge.
    if (bar_len < 5) bar_len = 4;
    const uint64_t filled = std::min<uint64_t>(round_u64(progress * double(bar_len)), bar_len);
    std::string bar;
    for (uint64_t i = 0; i < bar_len; ++i) bar += i < filled ? "█" : "░";
    paint({Line(std::vector<Span>{b(std::move(bar), status), b(std::move(text), status)})}, rows[0], frame);
  }

  std::vector<Line> left;
  const std::string g_tip = tabs_ui::group(tip), g_spine = tabs_ui::group(spine), g_gap = tabs_ui::group(gap);
  // Line 1: mode and heights.
  if (!session) {
    left.emplace_back(std::vector<Span>{s("tip ", kGrey), b(g_tip, kAmber), s("   mode ", kGrey),
                                        s("◇ LIGHT MONITOR — verifies tip (~10ms), holds nothing", kCyan)});
  } else if (light) {
    left.emplace_back(std::vector<Span>{b("◇ LIGHT MONITOR ", kCyan), s("tip ", kGrey), b(g_tip, kAmber),
                                        s("   ✓ checkpoint ", kGrey), b(g_spine, kGreen),
                                        s(" (tip-proof, not genesis)", kGrey), s("   gap ", kGrey),
                                        s(g_gap, near_head ? kGreen : kSand)});
  } else {
    // The "settled" figure is the number of blocks still missing, so 0 is the best value, and it
    // turns green below 16.
    std::vector<Span> l{b("⛓ FULL ARCHIVE ", kAmber), s("tip ", kGrey),        b(g_tip, kAmber),
                        s("   spine ", kGrey),        b("⛓" + g_spine, kCyan), s("   settled ", kGrey),
                        s(tabs_ui::group(settle), settle < 16 ? kGreen : kSand)};
    // The first comparison protects the unsigned subtraction from wrapping. A lead of 1,000
    // unverified blocks or fewer is not mentioned.
    if (st.downloaded_to >= spine && st.downloaded_to - spine >= 1001)
      l.push_back(s(fmt::format("   fetched-to {} (+{} unverified)", tabs_ui::group(st.downloaded_to),
                                tabs_ui::group(st.downloaded_to - spine)),
                    kSand));
    left.emplace_back(std::move(l));
  }
  // Line 2: backfill, or rates and time to go.
  if (!session) {
    left.emplace_back(std::vector<Span>{s("backfill ", kGrey), s("off — light monitor", kGrey), s("   F ", kGrey),
                                        b("= your full node", kCyan), s(" (checks every block itself)", kGrey)});
  } else {
    std::string rate, conn;
    // With the fallback, one rate is shown and it also drives the time to go. Otherwise the
    // measured spine rate drives it, and the fallback appears beside it as the head or download
    // rate.
    if (use_fallback) {
      rate = fmt::format("rate {} blk/s", tabs_ui::group(round_u64(fallback)));
      conn = " ~kalman   eta ";
    } else {
      rate = fmt::format("verifying {} blk/s", tabs_ui::group(round_u64(spine_rate)));
      conn = fmt::format("  · {} {} blk/s   eta ", light ? "head" : "download", tabs_ui::group(round_u64(fallback)));
    }
    const std::string eta = in_sync ? "—" : fmt::fmt_eta(eta_secs);
    const uint64_t c0 = st.contiguous_to;
    // Adds 2048 but stops at the largest uint64_t instead of wrapping. A start of 10,000 gives an
    // end of 12,048; a start of 0 is shown as a dash.
    const uint64_t c1 = c0 > std::numeric_limits<uint64_t>::max() - 2048 ? std::numeric_limits<uint64_t>::max() : c0 + 2048;
    const std::string chunk = c0 == 0 ? "—" : fmt::format("[{}..{}]", tabs_ui::group(c0), tabs_ui::group(c1));
    left.emplace_back(std::vector<Span>{b(rate, kAmber), s(conn, kGrey), b(eta, kCyan), s("   chunk ", kGrey),
                                        s(chunk, kLavender)});
  }
  // Line 3: fleet, mesh, dial failures, seeds, pid.
  {
    // 0 of 0 would count as equal, so an empty fleet is ruled out explicitly.
    const bool fleet_full = in.fleet_answered == in.fleet_total && in.fleet_total != 0;
    std::vector<Span> l{s("fleet ", kGrey),
                        s(fmt::format("{}/{}", in.fleet_answered, in.fleet_total), fleet_full ? kGreen : kSand),
                        s("   mesh ", kGrey)};
    if (session) {
      const uint32_t p = st.mesh_peers;
      l.push_back(s(fmt::format("{} peers", p), p == 0 ? kRed : p <= 3 ? kSand : kGreen));
    } else {
      l.push_back(s("off — light monitor (F joins)", kSand));
    }
    // Dial failures are listed only while there is no mesh peer at all; once one connects they no
    // longer explain anything.
    if (session && st.mesh_peers == 0 && st.dial_failures > 0)
      l.push_back(s(fmt::format("  ✗{} dial fails: {}", st.dial_failures, dial_reason(st)), kRed));
    l.push_back(s("   ", kGrey));
    l.push_back(b("Δ", st.bootstrap_seen_first ? kGreen : kGrey));
    l.push_back(b("Ε", st.bootstrap_seen_second ? kGreen : kGrey));
    l.push_back(s(fmt::format("   pid {}", in.pid), kGrey));
    left.emplace_back(std::move(l));
  }
  // Line 4: proof, fetched, verify, heal, narrow.
  {
    std::vector<Span> l{s("proof ", kGrey)};
    // A break is tested before tip_ok, so a verified tip cannot hide it.
    if (has_break)
      l.push_back(b("fold ✗ break", kRed));
    else if (tip_ok)
      l.push_back(s("fold ✓ attests rest", kGreen));
    else
      l.push_back(s("fold … verifying", kSand));
    l.push_back(s("   fetched ", kGrey));
    l.push_back(s(tabs_ui::group(st.headers_ingested), kMint));
    // This is the rate stored in the state, not the local spine_rate measured from samples above.
    if (st.spine_rate > 0)
      l.push_back(s(fmt::format("   ⛏{} blk/s verify", tabs_ui::group(round_u64(st.spine_rate))), kSand));
    if (st.wedge_heals > 0)
      l.push_back(b(fmt::format("   🔧 heal {}/3", st.wedge_heals), st.wedge_heals >= 3 ? kPink : kSand));
    if (st.frontier_stalled) l.push_back(s("   ⚡ narrow-mode (compensating for connection instability)", kCyan));
    left.emplace_back(std::move(l));
  }
  // Line 5: integrity.
  if (has_break)
    left.emplace_back(b(fmt::format("⛓ INTEGRITY BROKEN — {}", *st.spine_break), kRed));
  else if (in_sync && light)
    left.emplace_back(b(fmt::format("⛓ TIP VERIFIED — recent window from a checkpoint (not genesis) · {} · fold ✓ · tip-fp ✓", g_spine), kGreen));
  else if (in_sync)
    left.emplace_back(b(fmt::format("⛓ INTEGRITY VERIFIED — genesis→{} spine · fold ✓ · tip-fp ✓ (verified here, no trusted peer)", g_spine), kGreen));
  else if (tip_ok)
    left.emplace_back(b(fmt::format("⛓ verifying integrity — spine {} / tip {} · fold ✓", g_spine, g_tip), kSand));
  else if (!session)
    left.emplace_back(b("⛓ tip integrity — 10ms tip-proof …", kCyan));
  else
    left.emplace_back(b(fmt::format("⛓ verifying integrity — spine {} / tip {}", g_spine, g_tip), kGrey));
  // Line 6: network health.
  {
    // Takes the larger of the two counts, not their sum, so a peer present in both is not counted
    // twice. 8 or more is a wide mesh, 3 to 7 a growing one.
    const uint32_t visible = std::max(st.peers, st.mesh_peers);
    const bool mesh_off = !session && visible == 0;
    std::string word = "LOW PEER VISIBILITY";
    Color wc = kPink;
    if (mesh_off)
      word = "MESH OFF · LIGHT MONITOR", wc = kSand;
    else if (visible >= 8)
      word = "WIDE MESH", wc = kGreen;
    else if (visible >= 3)
      word = "GROWING MESH", wc = kSand;
    // Zero rates alone do not mean stalled: a known tip without a break is enough to show live.
    const bool live = in.rate_est >= 1.0 || st.commit_rate >= 1.0 || (tip != 0 && !has_break);
    left.emplace_back(std::vector<Span>{
        b("◈ NETWORK HEALTH ", kCyan), b(word, wc), s("   peers ", kGrey),
        mesh_off ? s("— (not joined)", kSand) : s(std::to_string(visible), visible == 0 ? kRed : kGreen),
        s("   ", kGrey), live ? b("● live", kGreen) : b("○ stalled", kRed)});
  }
  paint(left, cols[0], frame);

  // The drive picture and its mode word.
  std::string mode = "OFFLINE";
  Color mc = kRed;
  if (!session)
    mode = "MONITOR", mc = kCyan;
  else if (in_sync)
    mode = "DOCKED", mc = kGreen;
  else if (has_data)
    mode = "ENGAGED", mc = status;
  paint(std::vector<Line>{Line(s("    ╱╲    ", kCyan)), Line(s("   ╱██╲   ", kCyan)),
                                   Line(b("  ▕████▏  ", kLavender)), Line(s("  ▕◆◆◆▏  ", mc)),
                                   Line(s("  ╱╲██╱╲  ", kPink)),
                                   Line(std::vector<Span>{s(" drive ", kGrey), b(mode, mc)})},
        cols[1], frame);
}

}  // namespace ormek_top::sync_ui
