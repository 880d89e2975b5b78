/*
 * Draws blocks, wrapped text, gauges and scrollbars into a Buffer. Each render first clips its
 * area to the buffer; widgets with a block draw that first and go on in the area it leaves.
 * Paragraph breaks its lines into glyphs, gathers those into rows and then draws the rows that the
 * scroll position leaves in view. Later writes replace earlier ones, so the order of drawing
 * decides what is on top.
 */
#include "ormek_top_term/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ormek_top_term/text_filter.hpp"
#include "ormek_top_term/width.hpp"

namespace ormek_top_term {

// ---- Block ----

Rect Block::inner(Rect area) const {
  // Worked out in int so that borders and padding larger than the area go negative and are caught
  // below. Width 10 with left and right borders and a left padding of 1 leaves x + 2 and width 7.
  int x = area.x, y = area.y, w = area.width, h = area.height;
  if (borders & LEFT) ++x, --w;
  if (borders & RIGHT) --w;
  if (borders & TOP) ++y, --h;
  if (borders & BOTTOM) --h;
  x += padding.left;
  y += padding.top;
  w -= padding.left + padding.right;
  h -= padding.top + padding.bottom;
  if (w <= 0 || h <= 0) return Rect{uint16_t(std::min<int>(x, area.right())), uint16_t(std::min<int>(y, area.bottom())), 0, 0};
  return Rect{uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h)};
}

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const auto& g = border_set.g;
  const uint16_t l = area.left(), r = uint16_t(area.right() - 1), t = area.top(), b = uint16_t(area.bottom() - 1);
  auto put = [&](uint16_t x, uint16_t y, const char* s) { buf.set_stringn(x, y, s, 1, border_style); };
  if (borders & TOP)
    for (uint16_t x = l; x <= r; ++x) put(x, t, g[6]);
  if (borders & BOTTOM)
    for (uint16_t x = l; x <= r; ++x) put(x, b, g[7]);
  if (borders & LEFT)
    for (uint16_t y = t; y <= b; ++y) put(l, y, g[4]);
  if (borders & RIGHT)
    for (uint16_t y = t; y <= b; ++y) put(r, y, g[5]);
  // Corners come after the edges, which have already written to the same cells.
  if ((borders & TOP) && (borders & LEFT)) put(l, t, g[0]);
  if ((borders & TOP) && (borders & RIGHT)) put(r, t, g[1]);
  if ((borders & BOTTOM) && (borders & LEFT)) put(l, b, g[2]);
  if ((borders & BOTTOM) && (borders & RIGHT)) put(r, b, g[3]);
  // The title sits on the top row even without a top border, and between the side borders if there
  // are any. With 8 free columns, a centred title of 3 starts (8 - 3) / 2 = 2 columns in.
  if (title) {
    const int lx = l + ((borders & LEFT) ? 1 : 0);
    const int avail = int(area.width) - ((borders & LEFT) ? 1 : 0) - ((borders & RIGHT) ? 1 : 0);
    if (avail > 0) {
      const int tw = int(std::min<std::size_t>(title->width(), std::size_t(avail)));
      int x = lx;
      const Alignment a = title->alignment.value_or(Alignment::Left);
      if (a == Alignment::Center) x = lx + (avail - tw) / 2;
      if (a == Alignment::Right) x = lx + avail - tw;
      title->render(buf, uint16_t(x), t, uint16_t(avail - (x - lx)), title_style);
    }
  }
}

// ---- Paragraph ----

namespace {

// span and sym point into the paragraph's text, which has to outlive the glyphs.
struct Glyph {
  const Span* span;
  std::string_view sym;  // one character and its zero-width marks
  uint16_t w;
  bool blank;
};

struct Row {
  std::vector<Glyph> glyphs;
  std::size_t width = 0;
  const Line* line;
};

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (const auto& s : line.spans) {
    std::string_view t = s.content;
    for (std::size_t i = 0; i < t.size();) {
      const Decoded d = decode_utf8(t.substr(i));
      const int w = d.cp == U'\t' ? 1 : char_width(d.cp);
      // A mark joins only the glyph that ends right before it in the same span; at the start of a
      // span it is dropped.
      if (w == 0 && !out.empty() && out.back().span == &s &&
          out.back().sym.data() + out.back().sym.size() == t.data() + i) {
        out.back().sym = std::string_view(out.back().sym.data(), out.back().sym.size() + d.len);
      } else if (w > 0) {
        out.push_back({&s, t.substr(i, d.len), uint16_t(w), d.cp == U' ' || d.cp == U'\t'});
      }
      i += d.len;
    }
  }
  return out;
}

void push_row(std::vector<Row>& rows, Row& cur, const Line* line) {
  // Blanks at the end are removed, and their width with them, so that centred and right-aligned
  // rows line up by their visible text.
  while (!cur.glyphs.empty() && cur.glyphs.back().blank) {
    cur.width -= cur.glyphs.back().w;
    cur.glyphs.pop_back();
  }
  rows.push_back(std::move(cur));
  cur = Row{{}, 0, line};
}

// Fills rows word by word. With width 5, "ab cdefghi" gives "ab", "cdefg" and "hi": the long word
// first moves to a new row and is then cut, because no row can hold it.
void wrap_line(const Line& line, uint16_t width, bool trim, std::vector<Row>& rows) {
  const auto gs = glyphs_of(line);
  Row cur{{}, 0, &line};
  bool wrapped = false;
  std::size_t i = 0;
  while (i < gs.size()) {
    // One word and the blanks after it.
    std::size_t j = i, ww = 0;
    while (j < gs.size() && !gs[j].blank) ww += gs[j++].w;
    std::size_t k = j;
    while (k < gs.size() && gs[k].blank) ++k;
    if (ww > 0 && cur.width + ww > width && !cur.glyphs.empty()) {
      push_row(rows, cur, &line);
      wrapped = true;
    }
    for (std::size_t n = i; n < j; ++n) {
      // The test for an empty row lets a glyph wider than the row stand alone; otherwise empty
      // rows would be pushed ahead of it.
      if (cur.width + gs[n].w > width && !cur.glyphs.empty()) {
        push_row(rows, cur, &line);
        wrapped = true;
      }
      cur.glyphs.push_back(gs[n]);
      cur.width += gs[n].w;
    }
    for (std::size_t n = j; n < k; ++n) {
      if (trim && wrapped && cur.glyphs.empty()) continue;
      // Blanks that do not fit are dropped, not carried to the next row.
      if (cur.width + gs[n].w > width) break;
      cur.glyphs.push_back(gs[n]);
      cur.width += gs[n].w;
    }
    i = k;
  }
  // An empty line still takes up one row.
  if (!cur.glyphs.empty() || !wrapped) push_row(rows, cur, &line);
}

std::vector<Row> rows_of(const Paragraph& p, uint16_t width) {
  std::vector<Row> rows;
  for (const auto& line : p.text.lines) {
    if (p.wrap && width > 0) {
      wrap_line(line, width, p.wrap->trim, rows);
    } else {
      Row r{glyphs_of(line), 0, &line};
      for (const auto& g : r.glyphs) r.width += g.w;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

}  // namespace

std::size_t Paragraph::line_count(uint16_t width) const { return rows_of(*this, width).size(); }

void Paragraph::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  buf.set_style(area, style);
  if (block) {
    block->render(area, buf);
    area = block->inner(area);
  }
  if (area.empty()) return;
  const auto rows = rows_of(*this, area.width);
  // scroll_y counts rows after wrapping, not lines of the text.
  for (std::size_t r = scroll_y; r < rows.size() && r - scroll_y < area.height; ++r) {
    const Row& row = rows[r];
    const uint16_t y = uint16_t(area.y + (r - scroll_y));
    const Alignment a = row.line->alignment.value_or(alignment);
    // The sizes are unsigned, so a row scrolled out of view needs the test to give 0 and not a
    // huge number.
    std::size_t shown = row.width > scroll_x ? row.width - scroll_x : 0;
    std::size_t x = area.x;
    if (shown < area.width) {
      if (a == Alignment::Center) x += (area.width - shown) / 2;
      if (a == Alignment::Right) x += area.width - shown;
    }
    const Style ls = style.patch(row.line->style);
    std::size_t skip = scroll_x;
    for (const auto& g : row.glyphs) {
      if (skip > 0) {
        // A wide glyph that the left edge cuts is left out whole.
        skip = skip > g.w ? skip - g.w : 0;
        continue;
      }
      if (x + g.w > area.right()) break;
      buf.set_stringn(uint16_t(x), y, g.sym, g.w, ls.patch(g.span->style));
      x += g.w;
    }
  }
}

// ---- Clear ----

void Clear::render(Rect area, Buffer& buf) const {
  const Rect r = area.intersection(buf.area());
  if (r.empty()) return;
  for (uint16_t y = r.y; y < r.bottom(); ++y) {
    // A wide character across either edge loses its outside half too.
    buf.break_wide(r.x, y);
    buf.break_wide(uint16_t(r.right() - 1), y);
    // Resetting each cell removes text and style alike, so that a widget drawn next starts on
    // blank cells.
    for (uint16_t x = r.x; x < r.right(); ++x) buf.at(x, y).reset();
  }
}

// ---- Gauge ----

void Gauge::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  buf.set_style(area, style);
  if (block) {
    block->render(area, buf);
    area = block->inner(area);
  }
  if (area.empty()) return;
  // NaN is tested first because clamp would pass it on to lround.
  const double ratio_ = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
  // Rounds to the nearest cell, halves up: 0.25 of 10 columns fills 3.
  const auto filled = uint16_t(std::lround(ratio_ * area.width));
  for (uint16_t y = area.y; y < area.bottom(); ++y)
    for (uint16_t x = area.x; x < area.x + filled; ++x) {
      buf.break_wide(x, y);
      Cell& c = buf.at(x, y);
      c.set_symbol(" ", 1);
      c.bg = fill;
    }
  // Rounding down keeps "100%" for a full gauge: 0.999 shows 99%.
  const Span lab = label ? *label : Span(std::to_string(int(std::floor(ratio_ * 100.0))) + "%");
  const std::size_t lw = std::min<std::size_t>(lab.width(), area.width);
  const auto lx = uint16_t(area.x + (area.width - lw) / 2);
  const auto ly = uint16_t(area.y + area.height / 2);
  // Written after the fill, whose spaces would otherwise erase the label.
  buf.set_stringn(lx, ly, lab.content, lw, lab.style);
}

// ---- Scrollbar ----

void Scrollbar::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  const std::size_t ends = (begin_symbol ? 1u : 0u) + (end_symbol ? 1u : 0u);
  // Without room for both end symbols nothing is drawn; this also keeps the track length below
  // from wrapping.
  if (area.empty() || area.height < ends) return;
  const uint16_t x = uint16_t(area.right() - 1);
  const uint16_t top = uint16_t(area.y + (begin_symbol ? 1 : 0));
  if (begin_symbol) buf.set_stringn(x, area.y, begin_symbol, 1, track_style);
  if (end_symbol) buf.set_stringn(x, uint16_t(area.bottom() - 1), end_symbol, 1, track_style);
  const std::size_t track = area.height - ends;
  for (std::size_t i = 0; i < track; ++i) buf.set_stringn(x, uint16_t(top + i), track_symbol, 1, track_style);
  if (track == 0 || content_length == 0) return;
  const std::size_t view = viewport ? viewport : area.height;
  const std::size_t len = std::max<std::size_t>(content_length, 1);
  // The thumb takes the visible share of the track, but at least one cell: a track of 10 with 20
  // of 100 rows in view gives 2.
  std::size_t thumb = std::max<std::size_t>(1, std::min(track, track * std::min(view, len) / len));
  const std::size_t pos = std::min(position, len - 1);
  // The last position puts the thumb at the end of the track: (10 - 2) * 99 / 99 = 8, so it covers
  // cells 8 and 9. A length of 1 would divide by zero and stays at 0.
  std::size_t start = len > 1 ? (track - thumb) * pos / (len - 1) : 0;
  for (std::size_t i = 0; i < thumb; ++i)
    buf.set_stringn(x, uint16_t(top + start + i), thumb_symbol, 1, thumb_style);
}

}  // namespace ormek_top_term
