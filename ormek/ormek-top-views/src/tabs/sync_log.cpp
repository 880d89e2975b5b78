// The sync log tab: a compact state panel of the dashboard's own sync over the tagged tail
// of the dashboard log. Nothing is kept between frames.
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/text_filter.hpp"
#include "sync_colors.hpp"
#include "ormek_top_base/utf8.hpp"
#include "sync_views.hpp"

namespace ormek_top::sync_ui {
namespace {

using namespace ormek_top_term;
using namespace colors;
using console_glyphs::sa;

// Sets both how far from the end the read starts and the size of the buffer, so a frame reads at
// most this much however long the log grows.
constexpr std::size_t kTailBytes = 16'384;
constexpr std::size_t kMaxLines = 44;

// A tag counts wherever it stands in the line. "[p2p-sync]" needs its own entry because "[sync]"
// is not a substring of it.
constexpr std::array<std::string_view, 8> kTags = {"[DBG]", "[PANIC]", "[sync]", "[tipfetch]",
                                                   "[D]",   "[p2p-sync]", "[tip]", "[render]"};

bool has(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

bool tagged(std::string_view line) {
  return std::any_of(kTags.begin(), kTags.end(), [&](std::string_view t) { return has(line, t); });
}

// The first match wins, so the order of the tests is the rule: "[sync] TIMEOUT" is sand because
// the sync test comes before the error test, while "[p2p-sync] TIMEOUT" gets past it and turns
// red. Matching is case-sensitive.
Color line_colour(std::string_view l) {
  if (has(l, "[PANIC]")) return kRed;
  if (has(l, "[DBG]")) return kLavender;
  if (has(l, "track tip") || has(l, "fast-snap") || has(l, "[sync]")) return kSand;
  if (has(l, "[tipfetch]")) return kTeal;
  if (has(l, "TIMEOUT") || has(l, "err")) return kRed;
  if (has(l, "peer +")) return kMint;
  return kGrey;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}


}  // namespace

// A home path that is not valid UTF-8 counts as unset and falls through to the temp directory; the
// temp path gets no such check.
std::string log_path(const char* home, const char* temp) {
  if (home && valid_utf8(home)) return std::string(home) + "/.ormek-top.log";
  if (temp) return std::string(temp) + "\\ormek-top.log";
  return "ormek-top.log";
}

// Opens the file anew on each call, so lines appended since the last frame show up. An unreadable
// file and a log without tagged lines both give an empty list.
std::vector<std::string> read_log_tail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
  // A 20,000 byte log is read from offset 3,616; one of 16,384 bytes or less is read from the
  // start.
  const std::streamoff from = size > std::streamoff(kTailBytes) ? size - std::streamoff(kTailBytes) : 0;
  // A failed seek to the end would leave an error flag set, and the next seek would then do
  // nothing.
  in.clear();
  in.seekg(from);
  if (!in) return {};
  std::string raw(kTailBytes, '\0');
  in.read(raw.data(), std::streamsize(raw.size()));
  // A log shorter than the buffer ends the read early and sets the stream's fail flag, so the byte
  // count decides what is kept, not the stream state.
  raw.resize(std::size_t(in.gcount()));

  // Newest first while scanning back; the first (usually partial) line counts too.
  std::vector<std::string> kept;
  std::string_view text(raw);
  std::size_t end = text.size();
  // Only tagged lines count towards the limit, so the scan may pass many others before it stops.
  // With "a\nb\n" the pieces seen are the empty one after the last newline, then "b", then "a".
  while (kept.size() < kMaxLines) {
    // At end 0 the subtraction would wrap round and search the whole text again; treating it as
    // "no newline" ends the loop instead.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last piece after a final newline is no line.
    if (!(end == text.size() && begin == end) && tagged(line))
      kept.push_back(tabs_ui::trunc(trim(filter_cell_text(line)), 116));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// Reads no clock or file itself, so equal inputs give equal text. A null state is drawn as a
// default one.
Paragraph render_sync_log_with(const LogInput& in) {
  static const P2PSyncState kEmpty{};
  const P2PSyncState& st = in.state ? *in.state : kEmpty;
  // Either source may lag behind the other, so the higher tip is used for the percentage, the gap
  // and the time to go.
  const uint64_t tip = std::max(in.app_tip, st.network_tip);
  const uint64_t fetched = st.downloaded_to;
  // Heights are unsigned: without the test, a fetched height above the tip would wrap to a huge
  // gap.
  const uint64_t gap = tip > fetched ? tip - fetched : 0;
  std::vector<Line> lines;

  // Line 1: freshness and percentage.
  bool live = false;
  std::string fresh;
  // At exactly 13 seconds the state is already stale and shows its age; a state that was never
  // updated shows no age. The healthy message further down also needs this flag, along with a gap
  // under 8 and no break or stall text.
  if (st.updated_at && in.now - *st.updated_at < std::chrono::seconds(13)) {
    live = true;
  } else if (st.updated_at) {
    fresh = fmt::format(" ({}s)", std::chrono::duration_cast<std::chrono::seconds>(in.now - *st.updated_at).count());
  }
  const double pct = tip == 0 ? 0.0 : std::clamp(double(fetched) * 100.0 / double(tip), 0.0, 100.0);
  const bool full = pct >= 99.9;
  lines.emplace_back(std::vector<Span>{
      b(sa(" ▸ SYNC STATE"), kLavender), live ? b(sa(" ● LIVE"), kMint) : b(sa(" (STALE)") + fresh, kRed),
      Span("   "), b(fmt::num(pct, 5, 1) + "%", full ? kMint : kSand)});

  // Line 2: the bar.
  {
    // Rounds to the nearest cell: 50 % fills 23 of 46. From about 99 % the bar is completely
    // filled, yet it stays teal until 99.9 %.
    const auto cells = std::size_t(std::lround(pct / 100.0 * 46.0));
    std::string bar;
    for (std::size_t i = 0; i < 46; ++i) bar += i < cells ? "█" : "░";
    lines.emplace_back(std::vector<Span>{Span("  "), s(std::move(bar), full ? kMint : kTeal)});
  }

  // Line 3: heights, rate, time to go.
  {
    std::string eta;
    if (tip <= fetched) {
      eta = "—";
    } else if (!(in.rate_raw >= 1.0)) {
      // The negated comparison above also sends a NaN rate here, and it keeps rates below one
      // block per second out of the division.
      eta = "…";
    } else {
      // A gap of 9,000 at 2 blocks per second is 4,500 seconds, shown as "1h 15m". Less than a
      // minute shows as "0m".
      const double secs = double(gap) / in.rate_raw;
      const auto hours = uint64_t(secs / 3600.0);
      const auto minutes = uint64_t(std::fmod(secs, 3600.0) / 60.0);
      eta = hours != 0 ? fmt::format("{}h {}m", hours, minutes) : fmt::format("{}m", minutes);
    }
    lines.emplace_back(std::vector<Span>{
        s(sa("  height "), kGrey), b(tabs_ui::group(fetched), kMint), s(sa("  tip "), kGrey),
        s(tabs_ui::group(tip), kTeal), s(sa("  gap "), kGrey), s(tabs_ui::group(gap), gap < 8 ? kMint : kSand),
        s(sa("  rate "), kGrey), s(fmt::num(in.rate_raw, 0, 0) + " blk/s", kTeal), s(sa("  eta "), kGrey),
        s(eta, kGrey)});
  }

  // Line 4: spine, peers, seeds.
  {
    const bool light = st.recent_only;
    const Color c = light ? kTeal : kMint;
    lines.emplace_back(std::vector<Span>{
        s(sa(light ? "  ✓ checkpoint-verified " : "  ⛓ verified spine "), c), s(tabs_ui::group(st.verified_to), c),
        s(sa("   peers "), kGrey), s(std::to_string(st.peers), kTeal), Span("   "),
        s(st.bootstrap_seen_first ? "Δ" : "·", kSand), s(st.bootstrap_seen_second ? "Ε" : "·", kSand)});
  }

  // Line 5: the mode.
  if (st.recent_only)
    lines.emplace_back(s(sa("  mode ◇ LIGHT MONITOR — verifies tip, holds nothing ([F] = your full node)"), kTeal));
  else
    lines.emplace_back(s(sa("  mode ⛓ FULL ARCHIVE — genesis→tip, holds everything ([F] = light monitor)"), kSand));

  // Line 6: health, first case that applies.
  if (st.verify_break)
    lines.emplace_back(b(sa(fmt::format("  ✗ SPINE BREAK — STUCK at h={}: ", st.spine_break_height)) +
                             tabs_ui::trunc(*st.verify_break, 88),
                         kRed));
  else if (st.spine_break)
    lines.emplace_back(s(sa("  ⚠ spine break: ") + tabs_ui::trunc(*st.spine_break, 98), kRed));
  else if (!st.status_text.empty())
    lines.emplace_back(s(sa("  ⚠ stalled: ") + tabs_ui::trunc(st.status_text, 98), kSand));
  else if (gap >= 8 || !live)
    lines.emplace_back(s(sa("  ⬇ syncing — spine advancing, no breaks detected"), kTeal));
  else
    lines.emplace_back(s(sa("  ✓ healthy — at tip, spine advancing, no breaks"), kMint));

  lines.emplace_back(Line());
  lines.emplace_back(b(" ▸ SYNC LOG  (newest at bottom)", kLavender));
  if (in.lines.empty()) {
    lines.emplace_back(s(sa("  (no sync activity logged yet — connecting to the mesh…)"), kGrey));
  } else {
    // The colour is picked from the trimmed and cut text, whereas the tag test ran on the raw
    // line, so a tag beyond the cut keeps its line but no longer colours it.
    for (const auto& l : in.lines) lines.emplace_back(s("  " + l, line_colour(l)));
  }
  Paragraph p;
  p.text = Text(std::move(lines));
  return p;
}

}  // namespace ormek_top::sync_ui
