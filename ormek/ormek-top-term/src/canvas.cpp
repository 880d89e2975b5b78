/*
 * Maps points, lines and labels from floating-point bounds to a grid of dots and writes the result
 * to a Buffer. Canvas::render draws the block, makes a context for the area left, lets the paint
 * callback fill it and then calls finish. Drawing goes to the current grid; layer() sets that
 * aside and starts an empty one. finish writes the grids in the order they were made, so later
 * layers replace earlier ones cell by cell, and labels go on top.
 */
#include "ormek_top_term/canvas.hpp"

#include <cmath>

#include "ormek_top_term/text_filter.hpp"

namespace ormek_top_term {
namespace {

// Braille dot bits by (column, row) inside a cell: U+2800 + bits.
constexpr uint8_t kBraille[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

}  // namespace

CanvasContext::CanvasContext(uint16_t width, uint16_t height, std::pair<double, double> xb,
                             std::pair<double, double> yb, Marker marker)
    : w_(width), h_(height), xb_(xb), yb_(yb), marker_(marker) {
  cur_.dots.assign(std::size_t(w_) * h_, 0);
  cur_.colors.assign(std::size_t(w_) * h_, Color::none());
}

// Row 0 is the upper y bound, so y is flipped. With bounds 0..100 and 10 Braille cells the grid is
// 20 dots wide, and x = 50 gives 0.5 * 19 + 0.5 = 10. Empty or reversed bounds, and points outside
// them, return false.
bool CanvasContext::to_grid(double x, double y, int& gx, int& gy) const {
  const int sx = marker_ == Marker::Braille ? 2 : 1, sy = marker_ == Marker::Braille ? 4 : 1;
  const double gw = double(w_) * sx, gh = double(h_) * sy;
  const double dx = xb_.second - xb_.first, dy = yb_.second - yb_.first;
  if (!(dx > 0) || !(dy > 0) || !std::isfinite(x) || !std::isfinite(y)) return false;
  if (x < xb_.first || x > xb_.second || y < yb_.first || y > yb_.second) return false;
  gx = std::min(int((x - xb_.first) / dx * (gw - 1) + 0.5), int(gw) - 1);
  gy = std::min(int((yb_.second - y) / dy * (gh - 1) + 0.5), int(gh) - 1);
  return gx >= 0 && gy >= 0;
}

void CanvasContext::paint(int gx, int gy, Color c) {
  const int sx = marker_ == Marker::Braille ? 2 : 1, sy = marker_ == Marker::Braille ? 4 : 1;
  const std::size_t cell = std::size_t(gy / sy) * w_ + std::size_t(gx / sx);
  if (cell >= cur_.dots.size()) return;
  // Dots add up within a cell, but the cell has one colour, that of the last dot. The table's
  // first index is the row: Braille dot (3, 5) falls in cell (1, 1) and sets kBraille[1][1], 0x10.
  cur_.dots[cell] |= marker_ == Marker::Braille ? kBraille[gy % 4][gx % 2] : 1;
  cur_.colors[cell] = c;
}

void CanvasContext::line(double x1, double y1, double x2, double y2, Color color) {
  int ax, ay, bx, by;
  // A line with either end out of bounds is left out whole, not clipped.
  if (!to_grid(x1, y1, ax, ay) || !to_grid(x2, y2, bx, by)) return;
  // Bresenham over grid points.
  const int dx = std::abs(bx - ax), dy = -std::abs(by - ay);
  const int sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
  int err = dx + dy;
  while (true) {
    paint(ax, ay, color);
    if (ax == bx && ay == by) break;
    // One pass may step on both axes: from (0, 0) to (2, 1) the dots are (0, 0), (1, 1) and (2,
    // 1).
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, ax += sx;
    if (e2 <= dx) err += dx, ay += sy;
  }
}

void CanvasContext::points(const std::vector<std::pair<double, double>>& pts, Color color) {
  for (const auto& [x, y] : pts) {
    int gx, gy;
    if (to_grid(x, y, gx, gy)) paint(gx, gy, color);
  }
}

void CanvasContext::print(double x, double y, Line line) { labels_.push_back({{x, y}, std::move(line)}); }

void CanvasContext::layer() {
  done_.push_back(std::move(cur_));
  // The moved-from grid has to be sized again, since flush_layer reads w_ * h_ entries.
  cur_ = Grid{};
  cur_.dots.assign(std::size_t(w_) * h_, 0);
  cur_.colors.assign(std::size_t(w_) * h_, Color::none());
}

void CanvasContext::flush_layer(Rect area, Buffer& buf, const Grid& g) const {
  for (uint16_t r = 0; r < h_; ++r)
    for (uint16_t c = 0; c < w_; ++c) {
      const std::size_t i = std::size_t(r) * w_ + c;
      // Cells without dots are skipped so that lower layers show through.
      if (g.dots[i] == 0) continue;
      std::string sym;
      if (marker_ == Marker::Braille)
        append_utf8(sym, char32_t(0x2800 + g.dots[i]));
      else
        sym = "•";
      buf.set_stringn(uint16_t(area.x + c), uint16_t(area.y + r), sym, 1, Style{}.with_fg(g.colors[i]));
    }
}

void CanvasContext::finish(Rect area, Buffer& buf) {
  for (const auto& g : done_) flush_layer(area, buf, g);
  flush_layer(area, buf, cur_);
  // Labels sit on cells, whatever the marker.
  const double dx = xb_.second - xb_.first, dy = yb_.second - yb_.first;
  for (const auto& [pos, line] : labels_) {
    const auto [x, y] = pos;
    if (!(dx > 0) || !(dy > 0) || x < xb_.first || x > xb_.second || y < yb_.first || y > yb_.second) continue;
    const auto cx = uint16_t((x - xb_.first) / dx * (w_ - 1) + 0.5);
    const auto cy = uint16_t((yb_.second - y) / dy * (h_ - 1) + 0.5);
    line.render(buf, uint16_t(area.x + cx), uint16_t(area.y + cy), uint16_t(w_ - cx), Style{});
  }
}

void Canvas::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (block) {
    block->render(area, buf);
    area = block->inner(area);
  }
  if (area.empty()) return;
  if (!background.is_default) buf.set_style(area, Style{}.with_bg(background));
  CanvasContext ctx(area.width, area.height, x_bounds, y_bounds, marker);
  if (paint) paint(ctx);
  ctx.finish(area, buf);
}

}  // namespace ormek_top_term
