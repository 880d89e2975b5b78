/*
 * Draws the dashboard's whole screen. draw_ui turns the App into a FrameView for one moment, and
 * draw_frame lays out header, tab bar, body and footer from that view, calling back into draw_ui
 * for the body of the active tab. Later drawing covers earlier drawing, so the order of calls sets
 * the layers: rune card, welcome card, store-opening card and finally the dialogs. The footer's
 * height is worked out apart from its text, so both must wrap the status message in the same way.
 */
#include "ormek_top_views/screen_frame.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_views/ai_tab_wiring.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/forge_ui.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/mining_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_term/layout.hpp"
#include "ormek_top_term/widgets.hpp"
#include "ormek_top_term/width.hpp"

namespace ormek_top::screen_frame_detail {

namespace {

namespace t = ormek_top_term;
using console_glyphs::sa;
using tabs_ui::FrameView;
using tabs_ui::Instant;

constexpr t::Color kHeaderBg = t::Color::of(12, 10, 31);
constexpr t::Color kRevisionGrey = t::Color::of(74, 74, 102);
constexpr t::Color kSplashBg = t::Color::of(5, 5, 15);

t::Style fg_of(t::Color c) { return t::Style{}.with_fg(c); }
t::Style bold_of(t::Color c) { return t::Style{}.with_fg(c).bold(); }

// A start later than now counts as 0 seconds; without the test the negative difference would turn
// into a huge unsigned number.
uint64_t whole_secs_since(Instant from, Instant now) {
  if (now < from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

// A rectangle of at most w x h centred in `area` (vertically at `top_share` of the room).
t::Rect centred(t::Rect area, uint16_t w, uint16_t h, bool quarter_from_top) {
  // Clamping first keeps the subtractions below from going under zero. A 40 x 10 card in a 100 x
  // 40 area gets x = 30, and y = 30 / 4 = 7 with quarter_from_top or 15 without.
  w = std::min(w, area.width);
  h = std::min(h, area.height);
  const uint16_t x = static_cast<uint16_t>(area.x + (area.width - w) / 2);
  const uint16_t room = static_cast<uint16_t>(area.height - h);
  const uint16_t y = static_cast<uint16_t>(area.y + (quarter_from_top ? room / 4 : room / 2));
  return t::Rect{x, y, w, h};
}

// Gem and spinner share one index and so move together in a cycle of 8. The other rows, the bar
// included, are the same in every frame.
void draw_splash(t::Frame& f, const FrameView& v) {
  static constexpr const char* kGems[] = {"    ◆─────────◆",   "   ╱◆─────────◆╲", "  ╱ ╲◆───────◆╱ ╲",
                                          " │   ◆───────◆   │", "  ╲ ╱◆───────◆╲ ╱", "   ╲◆─────────◆╱",
                                          "    ◇─────────◇",   "     ╲───────╱"};
  static constexpr const char* kSpin[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧"};
  const unsigned i = v.splash_frame % 8;
  std::vector<t::Line> lines;
  lines.emplace_back("");
  lines.emplace_back(t::Span(sa(kGems[i]), bold_of(tabs_ui::kLavender)));
  lines.emplace_back("");
  lines.emplace_back(std::vector<t::Span>{t::Span(sa(::fmt::format(" {} ", kSpin[i])), fg_of(tabs_ui::kAmber)),
                                          t::Span("ORMEK", bold_of(tabs_ui::kLavender)), t::Span(" · v"),
                                          t::Span(std::string(build_info::version()), fg_of(tabs_ui::kAmber))});
  lines.emplace_back("");
  lines.emplace_back(t::Span(sa("  vesk channel synced — BLAKE3 verified"), fg_of(tabs_ui::kTeal)));
  lines.emplace_back(tabs_ui::dim(sa("  restarting lightweight node…")));
  lines.emplace_back("");
  lines.emplace_back(t::Span(sa("  ████████████████████░░░░  updating"), fg_of(tabs_ui::kAmber)));
  t::Paragraph p;
  p.text = t::Text(std::move(lines));
  p.alignment = t::Alignment::Center;
  p.style = t::Style{}.with_bg(kSplashBg);
  f.render_widget(p, f.area());
}

t::Line header_line(const FrameView& v) {
  // The revision loses a leading "full:" and is later cut to 10 characters; substr accepts a
  // shorter one as it is.
  std::string_view rev = build_info::vesk_rev();
  if (rev.substr(0, 5) == "full:") rev.remove_prefix(5);
  std::vector<t::Span> s;
  s.emplace_back(sa(" ◇ ORMEK "), t::Style{}.with_fg(kHeaderBg).with_bg(tabs_ui::kCyan).bold());
  s.emplace_back(::fmt::format(" v{}", build_info::version()), bold_of(tabs_ui::kCyan));
  s.emplace_back(" " + std::string(rev.substr(0, 10)), fg_of(kRevisionGrey));
  s.push_back(tabs_ui::dim(sa(::fmt::format(" · {} ", v.network))));
  s.push_back(v.online ? tabs_ui::banner(sa("◆ LIVE"), tabs_ui::kLive) : tabs_ui::banner(sa("✕ OFFLINE"), tabs_ui::kPink));
  s.push_back(tabs_ui::dim("  uptime "));
  s.emplace_back(fmt::fmt_uptime(v.uptime_secs), fg_of(tabs_ui::kTeal));
  s.push_back(tabs_ui::dim(sa("  ·  net height ")));
  s.push_back(tabs_ui::val(tabs_ui::group(v.net_height)));
  // Without a newer version this span is empty, so the row simply ends after the height.
  s.emplace_back(top_core::version_gt(v.latest_version, build_info::version())
                     ? sa(::fmt::format("   ⬆ UPDATE v{} [U]", v.latest_version))
                     : std::string(),
                 bold_of(tabs_ui::kValue));
  return t::Line(std::move(s));
}

// Titles stand in active_tab order, 0 to 5, while the labels count from 1; the order has to match
// the switch in draw_ui. A running setup is shown ahead of a ready model.
t::Line tab_bar(const FrameView& v) {
  const std::string ai = v.ai_setup_running ? "AI ⏳" : v.ai_model ? "AI ✓" : "AI";
  const std::string titles[] = {"Node", "Sync Log", "Mining", "Queues", ai, "Map"};
  std::vector<t::Span> s{t::Span(" ")};
  for (unsigned i = 0; i < 6; ++i) {
    const std::string label = sa(::fmt::format(" {} {} ", i + 1, titles[i]));
    if (i == v.active_tab) {
      s.emplace_back(label, t::Style{}.with_fg(tabs_ui::kCard).with_bg(tabs_ui::kCyan).bold());
    } else {
      s.push_back(tabs_ui::dim(label));
    }
    s.emplace_back(" ");
  }
  s.push_back(tabs_ui::dim(sa(" · Tab cycles")));
  return t::Line(std::move(s));
}

// Must return as many lines as draw_frame reserves: online the hint row plus the wrap_toast rows,
// offline two. Lines beyond that would have no room on the screen.
std::vector<t::Line> footer_lines(const FrameView& v, uint16_t width) {
  struct Hint {
    const char* key;
    const char* label;
    t::Color colour;
  };
  static constexpr Hint kHints[] = {{"[M]", "ine", tabs_ui::kAmber},     {"[P]", "ayout", tabs_ui::kAmber}, {"[F]", "ull", tabs_ui::kMint},
                                    {"[V]", "erify", tabs_ui::kMint},    {"[Y]", "esync", tabs_ui::kTeal},  {"[W]", "allet", tabs_ui::kTeal},
                                    {"[T]", "stats", tabs_ui::kTeal},    {"[B]", "activity", tabs_ui::kTeal}, {"[U]", "pdate", tabs_ui::kLavender},
                                    {"[N]", "odes", tabs_ui::kTeal},     {"[L]", "ogin", tabs_ui::kLavender}, {"[Q]", "uit", tabs_ui::kRed}};
  std::vector<t::Span> first{t::Span(" ")};
  for (const auto& h : kHints) {
    auto spans = tabs_ui::render_footer(h.key, h.label, h.colour);
    first.insert(first.end(), spans.begin(), spans.end());
  }
  std::vector<t::Line> lines{t::Line(std::move(first))};
  if (v.online) {
    for (auto& row : tabs_ui::wrap_toast(v.status_msg, width)) lines.emplace_back(t::Span(std::move(row), fg_of(tabs_ui::kAmber)));
  } else {
    // Shows "0s" when the start of the outage is not known. While a refresh is running, the
    // countdown gives way to "reconnecting".
    const std::string away = v.offline_since ? fmt::fmt_uptime(whole_secs_since(*v.offline_since, v.now)) : "0s";
    const std::string text = v.refresh_in_flight
                                 ? ::fmt::format(" ⚠ offline {} · reconnecting…", away)
                                 : ::fmt::format(" ⚠ offline {} · retry in {}s", away, tabs_ui::retry_in_secs(v));
    lines.emplace_back(t::Span(sa(text), bold_of(tabs_ui::kRed)));
  }
  return lines;
}

double secs_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

// Reads rune_start and rune_end without testing them, so the caller must make sure they are set,
// as draw_frame does. The art is revealed over the first 40 % of the time, then held, and fades
// from 72 % on.
void draw_rune(t::Frame& f, const FrameView& v) {
  // Held at 0.001 s or more, so that equal start and end times do not divide by zero.
  const double length = std::max(secs_between(*v.rune_start, *v.rune_end), 0.001);
  const double p = std::clamp(secs_between(*v.rune_start, v.now) / length, 0.0, 1.0);
  // At p = 0.1 this gives ceil(1.75) = 2 rows. The lower bound shows one row already at p = 0.
  const int rows = p >= 0.4 ? 7 : std::clamp(static_cast<int>(std::ceil(p / 0.4 * 7)), 1, 7);
  t::Color colour = tabs_ui::kLavender;
  if (p >= 0.72) {
    // Runs from 0 to 1 over the last 28 % and mixes (200, 182, 255) towards (16, 16, 30); half
    // way, red is about (200 + 16) / 2 = 108. The border takes the same colour and fades along
    // with the art.
    const double a = std::clamp((p - 0.72) / 0.28, 0.0, 1.0);
    auto mix = [a](double from, double to) {
      return static_cast<uint8_t>(std::clamp(from * (1 - a) + to * a, 0.0, 255.0));
    };
    colour = t::Color::of(mix(200, 16), mix(182, 16), mix(255, 30));
  }
  const t::Rect screen = f.area();
  const t::Rect screen1{screen.x, screen.y, std::max<uint16_t>(screen.width, 1), std::max<uint16_t>(screen.height, 1)};
  // Ten rows hold the two borders, one heading and the seven rows of art.
  const t::Rect card = centred(screen1, 40, 10, true);
  f.render_widget(t::Clear{}, card);
  t::Block block;
  block.borders = t::ALL;
  block.border_set = console_glyphs::ui_ascii() ? t::BorderSet::plain() : t::BorderSet::rounded();
  block.border_style = fg_of(colour);
  block.style = t::Style{}.with_bg(tabs_ui::kCard);
  static constexpr const char* kGlyphs[] = {"░", "▒", "▓", "█", "▓", "▒"};
  static constexpr const char* kArt[] = {"┌───────┴───────┐", "│  ░▒▓█████▓▒░  │", "├──┐  ▓███▓  ┌──┤",
                                         "│  └──┐███┌──┘  │", "├──┘  ▒███▒  └──┤", "│  ░▒▓█████▓▒░  │",
                                         "└───────┬───────┘"};
  const std::string glyph = ::fmt::format("{} ", kGlyphs[v.rune_phase % 6]);
  std::vector<t::Line> lines;
  if (top_core::version_gt(v.latest_version, build_info::version())) {
    lines.emplace_back(std::vector<t::Span>{t::Span(sa(glyph), fg_of(tabs_ui::kAmber)), t::Span("ORMEK ", bold_of(tabs_ui::kLavender)),
                                            t::Span(sa(::fmt::format("⬆ v{} ", v.latest_version)), bold_of(tabs_ui::kValue)),
                                            t::Span(sa("— [U]"), fg_of(tabs_ui::kAmber))});
  } else {
    lines.emplace_back(std::vector<t::Span>{tabs_ui::dim(sa(glyph)), t::Span("ORMEK", bold_of(tabs_ui::kLavender)),
                                            tabs_ui::dim("  still alive")});
  }
  // Rows not yet revealed go in as blanks, so the line count stays the same while the art grows
  // from the top down.
  for (int i = 0; i < 7; ++i)
    lines.emplace_back(i < rows ? t::Line(t::Span(sa(::fmt::format("    {}    ", kArt[i])), bold_of(colour)))
                                : t::Line(""));
  t::Paragraph para;
  para.text = t::Text(std::move(lines));
  para.alignment = t::Alignment::Center;
  para.block = block;
  f.render_widget(para, card);
}

void draw_welcome(t::Frame& f) {
  const t::Rect screen = f.area();
  // Taking 2 from a smaller unsigned size would wrap round to a huge width, so this stops at 0.
  const auto less2 = [](uint16_t n) { return static_cast<uint16_t>(n >= 2 ? n - 2 : 0); };
  const t::Rect card = centred(screen, std::min<uint16_t>(less2(screen.width), 60),
                               std::min<uint16_t>(less2(screen.height), 22), false);
  f.render_widget(t::Clear{}, card);
  const t::Style gold = bold_of(tabs_ui::kValue);
  const t::Style key = t::Style{}.with_fg(tabs_ui::kCard).with_bg(tabs_ui::kValue).bold();
  std::vector<t::Line> lines;
  auto one = [&](const char* text, t::Style style) { lines.emplace_back(t::Span(sa(text), style)); };
  one("", {});
  one("        ███        ", bold_of(tabs_ui::kCyan));
  one("      ███████      ", bold_of(tabs_ui::kCyan));
  one("    ███████████    ", bold_of(tabs_ui::kLavender));
  one("      ███████      ", bold_of(tabs_ui::kPink));
  one("        ███        ", bold_of(tabs_ui::kPink));
  one("      O R M E K      ", bold_of(tabs_ui::kCyan));
  one("", {});
  for (const char* row : {"   ███████   start", "   ███        the", "   █████      live", "   ███        node",
                          "   ███        + mining"})
    one(row, gold);
  one("", {});
  lines.emplace_back(std::vector<t::Span>{tabs_ui::dim("  press "), t::Span(" F ", key),
                                          t::Span(sa(" to START — "), bold_of(tabs_ui::kLive)),
                                          tabs_ui::dim("[3] Mining  [M] mine")});
  lines.emplace_back(std::vector<t::Span>{tabs_ui::dim("  press "), t::Span(" P ", key),
                                          tabs_ui::dim(" to choose the wallet your coins go to")});
  one("     Esc or any other key to skip", tabs_ui::dim("").style);
  // A short screen loses rows from the bottom. With 15 screen rows the card has 13 and 11 inside,
  // so the key hints at the end are cut while the logo stays.
  const std::size_t inner = card.height >= 2 ? card.height - 2u : 0u;
  if (lines.size() > inner) lines.resize(inner);
  t::Paragraph para;
  para.text = t::Text(std::move(lines));
  para.alignment = t::Alignment::Center;
  para.block = heroes::card_block(" ◇ WELCOME TO ORMEK", tabs_ui::kCyan);
  f.render_widget(para, card);
}

// Divides by open_total, so it must not be zero; draw_frame tests that before calling.
void draw_opening(t::Frame& f, const FrameView& v) {
  const double percent = std::clamp(static_cast<double>(v.open_done) / static_cast<double>(v.open_total) * 100, 0.0, 100.0);
  const t::Rect screen = f.area();
  const auto less2 = [](uint16_t n) { return static_cast<uint16_t>(n >= 2 ? n - 2 : 0); };
  // Five rows leave three inside the border, for the byte counts, the gauge and the note.
  const t::Rect card = centred(screen, std::min<uint16_t>(less2(screen.width), 56),
                               std::min<uint16_t>(less2(screen.height), 5), false);
  f.render_widget(t::Clear{}, card);
  const t::Block block = heroes::card_block(" ⏳ OPENING BLOCK STORE", tabs_ui::kValue);
  f.render_widget(block, card);
  const auto rows = t::Layout{t::Direction::Vertical,
                              {t::Constraint::length(1), t::Constraint::length(1), t::Constraint::length(1)}}
                        .split(block.inner(card));
  t::Paragraph first;
  first.text = t::Text(t::Line(tabs_ui::dim(sa(::fmt::format("replaying write-ahead log — {} / {}",
                                                            app::human_bytes(v.open_done), app::human_bytes(v.open_total))))));
  f.render_widget(first, rows[0]);
  t::Gauge gauge;
  // Bar and label both round down, so they agree, and 99.9 % shows as 99 rather than as finished.
  gauge.ratio = std::floor(percent) / 100.0;
  gauge.fill = tabs_ui::kValue;
  gauge.style = t::Style{}.with_fg(tabs_ui::kValue).with_bg(tabs_ui::kCard);
  gauge.label = t::Span(::fmt::format("{:.0f}%", std::floor(percent)));
  f.render_widget(gauge, rows[1]);
  t::Paragraph third;
  third.text = t::Text(t::Line(tabs_ui::dim(sa("large archives take real time — the mesh is already dialing in the background"))));
  f.render_widget(third, rows[2]);
}

}  // namespace

}  // namespace ormek_top::screen_frame_detail

namespace ormek_top::tabs_ui {

namespace t = ormek_top_term;

// The two spaces at the end keep neighbouring hints apart, since footer_lines joins the spans
// without adding a gap.
std::vector<t::Span> render_footer(std::string_view key, std::string_view label, t::Color colour) {
  return {t::Span(std::string(key), t::Style{}.with_fg(colour).bold()), dim(std::string(label)), t::Span("  ")};
}

// Splits a status message into footer rows, at newlines first and then by width. draw_frame calls
// it to count the rows and footer_lines to draw them, so equal input has to give equal output. An
// empty message gives one empty row, and a width below 20 is treated as 20.
std::vector<std::string> wrap_toast(std::string_view message, uint16_t width) {
  if (message.empty()) return {""};
  const std::size_t w = std::max<std::size_t>(width, 20);
  std::vector<std::string> rows;
  bool first = true;
  // Takes one piece per newline. A newline at the very end gives one more piece, which holds
  // nothing but the indent.
  for (std::size_t from = 0;;) {
    const std::size_t nl = message.find('\n', from);
    const std::string_view piece = message.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // The arrow and the three spaces are equally wide, so the text of later pieces starts in the
    // same column as the first.
    const std::string text = (first ? " \u203a " : "   ") + std::string(piece);
    first = false;
    for (auto& r : wrap_rows(text, w, 3)) rows.push_back(std::move(r));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  // At most eight rows are kept, so that a long message cannot crowd out the body above it.
  if (rows.size() > 8) {
    rows.resize(8);
    std::string& last = rows.back();
    // Removes whole UTF-8 characters until one column is free for the ellipsis: at width 20 a full
    // row is first cut to 19 columns or fewer.
    while (!last.empty() && t::text_width(last) + 1 > w) {
      std::size_t cut = last.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
      last.resize(cut);
    }
    last += "\u2026";
  }
  return rows;
}

// Seconds until the next try, for the offline notice. The delay doubles with repeated failures up
// to 15: an interval of 2 gives 2, 4, 8 and then 15. An interval above 15 is also brought down to
// 15 once a refresh has failed, and 0 is treated as 1.
uint64_t retry_in_secs(const FrameView& v) {
  uint64_t delay = v.refresh_interval_secs == 0 ? 1 : v.refresh_interval_secs;
  if (v.failed_refreshes >= 1) {
    const unsigned shift = std::min<uint32_t>(v.failed_refreshes - 1, 4);
    // Compares before shifting, so a large interval cannot overflow. On the fourth failure with an
    // interval of 2, 15 >> 3 is 1, and 2 > 1 goes straight to 15 instead of 16.
    delay = delay > (15u >> shift) ? 15 : std::min<uint64_t>(delay << shift, 15);
  }
  // A last refresh that lies after now would give a negative time, so the full delay is returned.
  if (v.now < v.last_refresh) return delay;
  const auto since = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(v.now - v.last_refresh).count());
  return since >= delay ? 0 : delay - since;
}

// Draws from the view alone and leaves the middle area to body, which may be empty. Layers that
// appear for a limited time are tested against v.now, so they vanish by themselves on a later
// frame.
void draw_frame(t::Frame& f, const FrameView& v, const BodyDrawer& body) {
  namespace d = screen_frame_detail;
  // The splash takes the place of the entire frame, so body is not called until its time is over.
  if (v.just_updated_until && v.now < *v.just_updated_until) {
    d::draw_splash(f, v);
    return;
  }
  const t::Rect screen = f.area();
  // Has to match the number of lines footer_lines returns, which is why the same message and width
  // go to wrap_toast here. An empty message still counts as one row, so the footer has two rows or
  // more in either state.
  const uint32_t footer_rows = v.online ? 1 + static_cast<uint32_t>(wrap_toast(v.status_msg, screen.width).size()) : 2;
  const auto areas = t::Layout{t::Direction::Vertical,
                               {t::Constraint::length(2), t::Constraint::length(1), t::Constraint::min(0),
                                t::Constraint::length(footer_rows)}}
                         .split(screen);
  t::Paragraph header;
  header.text = t::Text(d::header_line(v));
  header.style = t::Style{}.with_bg(d::kHeaderBg);
  f.render_widget(header, areas[0]);
  t::Paragraph tabs;
  tabs.text = t::Text(d::tab_bar(v));
  f.render_widget(tabs, areas[1]);
  if (body) body(f, areas[2]);
  t::Paragraph footer;
  footer.text = t::Text(d::footer_lines(v, screen.width));
  f.render_widget(footer, areas[3]);
  // The three cards may be due at the same time. Where they overlap the later one wins, so the
  // store-opening card ends up on top.
  if (v.rune_start && v.rune_end && v.now < *v.rune_end) d::draw_rune(f, v);
  if (v.hint_until && v.now < *v.hint_until) d::draw_welcome(f);
  if (v.open_total != 0 && !v.open_finished) d::draw_opening(f, v);
}

// Copies what a frame needs out of the App, so the header, footer and card helpers work from plain
// values. The caller passes now in, which makes the time tests of one frame agree on a single
// moment.
FrameView frame_view(const app::App& a, Instant now) {
  FrameView v;
  v.now = now;
  v.just_updated_until = a.update_banner_until;
  v.hint_until = a.splash_until;
  v.splash_frame = a.banner_frame;
  v.online = a.online;
  v.status_msg = a.status_msg;
  v.latest_version = a.latest_version;
  v.network = a.node_status.network;
  v.uptime_secs = a.node_status.uptime_secs;
  v.net_height = a.tip_height;
  v.active_tab = a.active_tab;
  v.ai_model = a.ai->view.model;
  v.ai_setup_running = a.ai->view.setup_running;
  v.offline_since = a.offline_since;
  v.refresh_in_flight = a.refresh_in_flight;
  v.refresh_interval_secs = a.config.interval;
  v.failed_refreshes = a.fail_count;
  v.last_refresh = a.last_refresh;
  v.rune_start = a.rune_started;
  v.rune_end = a.rune_until;
  v.rune_phase = a.rune_frame;
  // Taken once, so the bytes done, the total and the finished flag come from the same reading.
  // Without a progress object a default snapshot is used.
  const auto p = a.store_open_progress ? a.store_open_progress->snapshot() : ormek_block_store::OpenProgress::Snapshot{};
  v.open_done = p.replayed;
  v.open_total = p.total;
  v.open_finished = p.finished;
  return v;
}

// Draws one frame and then the dialogs. These come after draw_frame has returned, so they also
// appear over the splash.
void draw_ui(t::Frame& f, const app::App& a) {
  const FrameView v = frame_view(a, a.hooks().now());
  // Runs inside draw_frame, after the header and tab bar. The case numbers follow the titles in
  // tab_bar, and any other number leaves the body blank.
  draw_frame(f, v, [&](t::Frame& frame, t::Rect area) {
    switch (a.active_tab) {
      case 0: {
        // The two cards have fixed heights of 11 and 9 rows; the node body gets what is left and
        // so shrinks first on a short screen.
        const auto parts = t::Layout{t::Direction::Vertical,
                                     {t::Constraint::length(11), t::Constraint::length(9), t::Constraint::min(0)}}
                               .split(area);
        // A hosted node has its own card at the top; else the dashboard's block sync.
        if (forge_ui::band_visible()) forge_ui::draw_node_sync_card(frame, a, parts[0]);
        else sync_ui::draw_sync_hero(frame.buffer(), a, parts[0]);
        mining_ui::draw_mining_hero(frame, a, parts[1]);
        heroes::draw_node_body(frame, a, parts[2]);
        break;
      }
      case 1:
        frame.render_widget(sync_ui::render_sync_log(a), area);
        break;
      case 2:
        mining_ui::draw_mining_tab(frame, a, area);
        break;
      case 3:
        sync_ui::draw_queues_tab(frame.buffer(), a, area);
        break;
      case 5:
        netmap_ui::draw_map_tab(frame, a, area);
        break;
      case 4: {
        // Built when this tab is first drawn and then kept, which works because the callbacks
        // capture nothing.
        static const tabs_ui::AiTabSeams seams = tui_loop::ai_view_seams();
        // The limits depend on the wrapped rows and are known just after drawing, so they are
        // stored from here. The App is const, but the tab is reached through its pointer and can
        // be written.
        a.ai->scroll_out = draw_ai_tab(frame, a.ai->view, seams, area);
        break;
      }
      default:
        break;
    }
  });
  // The dialogs go over everything else.
  payout::draw(f, a, f.area());
  rig_name::draw(f, a, f.area());
  // Drawn last, so the key box lies over the other dialogs; it draws nothing while no box is open.
  if (a.ai) claude_ai::draw_key_box(f, a.ai->key_box, f.area());
}

}  // namespace ormek_top::tabs_ui
