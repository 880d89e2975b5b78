/*
 * Holds a rectangle of terminal cells, writes styled UTF-8 text into it and lists the cells that
 * differ from another buffer. A wide character takes two cells: the first has width 2, the second
 * has length 0. Text writing calls break_wide before it overwrites such a cell, so that no stray
 * half stays behind, and diff skips the hidden half. Coordinates are absolute, so they start at
 * the area's own corner and not at 0.
 */
#include "ormek_top_term/buffer.hpp"

#include <algorithm>

#include "ormek_top_term/text_filter.hpp"
#include "ormek_top_term/width.hpp"

namespace ormek_top_term {

// Merges o over this style; a colour unset in o keeps the current one. The two bold flags cancel
// each other, and sub_bold wins when o sets both, because it is tested last.
Style Style::patch(const Style& o) const {
  Style s = *this;
  if (o.fg) s.fg = o.fg;
  if (o.bg) s.bg = o.bg;
  if (o.add_bold) s.add_bold = true, s.sub_bold = false;
  if (o.sub_bold) s.sub_bold = true, s.add_bold = false;
  return s;
}

void Cell::set_symbol(std::string_view s, uint8_t w) {
  const std::size_t n = std::min(s.size(), kMaxBytes);
  bytes.fill(0);
  std::memcpy(bytes.data(), s.data(), n);
  len = uint8_t(n);
  width = w;
}

Rect Rect::intersection(const Rect& o) const {
  const int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  // The sums are done in int so that a rectangle near 65535 does not wrap. Spans 0..10 and 8..13
  // give x1 = 8 and x2 = 10, so a width of 2.
  const int x2 = std::min(int(x) + width, int(o.x) + o.width), y2 = std::min(int(y) + height, int(o.y) + o.height);
  if (x2 <= x1 || y2 <= y1) return Rect{uint16_t(x1), uint16_t(y1), 0, 0};
  return Rect{uint16_t(x1), uint16_t(y1), uint16_t(x2 - x1), uint16_t(y2 - y1)};
}

Rect Rect::inner(uint16_t h, uint16_t v) const {
  if (width < 2 * h || height < 2 * v) return Rect{x, y, 0, 0};
  return Rect{uint16_t(x + h), uint16_t(y + v), uint16_t(width - 2 * h), uint16_t(height - 2 * v)};
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
  static const Cell blank{};
  for (Cell& c : cells_) std::memcpy(&c, &blank, sizeof(Cell));
}

bool Buffer::contains(uint16_t x, uint16_t y) const {
  return x >= area_.x && y >= area_.y && x < area_.right() && y < area_.bottom();
}

uint16_t Buffer::set_stringn(uint16_t x, uint16_t y, std::string_view text, std::size_t max_width,
                             const Style& style) {
  if (!contains(x, y)) return x;
  const std::size_t limit = std::min<std::size_t>(max_width, area_.right() - x);
  std::size_t used = 0;
  Cell* last = nullptr;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      // Printable ASCII, the common case: one byte, one cell, nothing to filter.
      if (used + 1 > limit) break;
      Cell& c = at(uint16_t(x + used), y);
      if (c.width != 1) break_wide(uint16_t(x + used), y);
      if (c.len > 1) c.bytes.fill(0);
      c.bytes[0] = char(b);
      c.len = 1;
      c.width = 1;
      c.apply(style);
      last = &c;
      ++used;
      ++i;
      continue;
    }
    Decoded d = decode_utf8(text.substr(i));
    std::string_view sym = text.substr(i, d.len);
    i += d.len;
    if (d.cp == U'\t') {
      d.cp = U' ';
      sym = " ";
    } else if (is_unsafe_code_point(d.cp) || (d.cp == kReplacement && sym != "\xEF\xBF\xBD")) {
      d.cp = kReplacement;
      sym = "\xEF\xBF\xBD";
    }
    const int w = char_width(d.cp);
    if (w == 0) {
      // A zero-width mark joins the character before it while the cell has room.
      if (last && last->len + sym.size() <= Cell::kMaxBytes) {
        std::memcpy(last->bytes.data() + last->len, sym.data(), sym.size());
        last->len = uint8_t(last->len + sym.size());
      }
      // A mark with no character before it in this call, or with no room left in the cell, is
      // dropped.
      continue;
    }
    // A character goes in whole or not at all: with a limit of 2, "a" and a wide character need 1
    // + 2, so writing stops and x + 1 is returned.
    if (used + std::size_t(w) > limit) break;
    Cell& c = at(uint16_t(x + used), y);
    break_wide(uint16_t(x + used), y);
    c.set_symbol(sym, uint8_t(w));
    c.apply(style);
    last = &c;
    if (w == 2) {
      break_wide(uint16_t(x + used + 1), y);
      Cell& cont = at(uint16_t(x + used + 1), y);
      cont.set_continuation();
      cont.apply(style);
    }
    used += std::size_t(w);
  }
  return uint16_t(x + used);
}

// Blanks the partner of the cell at x, not that cell itself, which the caller is about to
// overwrite. With a wide character in columns 4 and 5, a call for 5 turns 4 into a space, and a
// call for 4 does the same to 5.
void Buffer::break_wide(uint16_t x, uint16_t y) {
  const Cell& c = at(x, y);
  auto blank = [](Cell& o) {
    o.bytes.fill(0);
    o.bytes[0] = ' ';
    o.len = 1;
    o.width = 1;
  };
  if (c.len == 0 && x > area_.x && at(uint16_t(x - 1), y).width == 2) blank(at(uint16_t(x - 1), y));
  if (c.width == 2 && x + 1 < area_.right() && at(uint16_t(x + 1), y).len == 0) blank(at(uint16_t(x + 1), y));
}

void Buffer::set_style(Rect rect, const Style& style) {
  const Rect r = rect.intersection(area_);
  for (uint16_t y = r.y; y < r.bottom(); ++y)
    for (uint16_t x = r.x; x < r.right(); ++x) at(x, y).apply(style);
}

void Buffer::diff(const Buffer& next, std::vector<Change>& out) const {
  out.clear();
  const bool same = area_ == next.area_;
  const Rect a = next.area_;
  std::size_t i = 0;
  for (uint16_t y = a.y; y < a.bottom(); ++y) {
    int covered = 0;  // cells of `next` hidden behind its own wide character
    for (uint16_t x = a.x; x < a.right(); ++x, ++i) {
      const Cell& n = next.cells_[i];
      // When the areas differ the indices do not match, so every cell counts as changed and
      // cells_[i] is not read.
      const bool changed = !same || !(cells_[i] == n);
      if (covered == 0 && changed && n.len != 0) out.push_back({x, y, &n});
      covered = covered > 0 ? covered - 1 : (n.width > 1 ? n.width - 1 : 0);
    }
  }
}

}  // namespace ormek_top_term
