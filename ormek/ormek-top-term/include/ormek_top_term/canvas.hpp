// A drawing surface in world coordinates: lines, points and text labels on a grid of
// braille dots (2 x 4 per cell) or one dot per cell. Layers stack in order; a later
// layer's dots replace an earlier one's in the cells they touch; labels go on top.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_top_term/widgets.hpp"

namespace ormek_top_term {

enum class Marker { Braille, Dot };

class CanvasContext {
 public:
  CanvasContext(uint16_t width, uint16_t height, std::pair<double, double> xb, std::pair<double, double> yb,
                Marker marker);
  void line(double x1, double y1, double x2, double y2, Color color);
  void points(const std::vector<std::pair<double, double>>& pts, Color color);
  // Text with its left end at world (x, y).
  void print(double x, double y, Line line);
  // Starts a new layer above what was drawn so far.
  void layer();

  // Used by Canvas::render.
  void finish(Rect area, Buffer& buf);

 private:
  struct Grid {
    std::vector<uint8_t> dots;   // per cell: braille bits, or 1 for a dot
    std::vector<Color> colors;   // per cell: the last colour painted
  };
  bool to_grid(double x, double y, int& gx, int& gy) const;
  void paint(int gx, int gy, Color c);
  void flush_layer(Rect area, Buffer& buf, const Grid& g) const;

  uint16_t w_, h_;
  std::pair<double, double> xb_, yb_;
  Marker marker_;
  Grid cur_;
  std::vector<Grid> done_;
  std::vector<std::pair<std::pair<double, double>, Line>> labels_;
};

struct Canvas {
  std::optional<Block> block;
  std::pair<double, double> x_bounds{0, 1}, y_bounds{0, 1};
  Marker marker = Marker::Braille;
  Color background = Color::none();
  std::function<void(CanvasContext&)> paint;
  void render(Rect area, Buffer& buf) const;
};

}  // namespace ormek_top_term
