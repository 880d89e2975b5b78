// Splits an area into rows or columns by constraints.
#pragma once

#include <cstdint>
#include <vector>

#include "ormek_top_term/buffer.hpp"

namespace ormek_top_term {

struct Constraint {
  enum Kind : uint8_t { Length, Min, Max, Percentage, Ratio } kind;
  uint32_t a = 0, b = 1;
  static Constraint length(uint32_t n) { return {Length, n, 1}; }
  static Constraint min(uint32_t n) { return {Min, n, 1}; }
  static Constraint max(uint32_t n) { return {Max, n, 1}; }
  static Constraint percentage(uint32_t p) { return {Percentage, p, 100}; }
  static Constraint ratio(uint32_t num, uint32_t den) { return {Ratio, num, den}; }
};

enum class Direction { Vertical, Horizontal };

// Sizes: Length n, Percentage and Ratio of the whole (rounded down), Max n at most n
// and Min n at least n. When they ask for more than the area, segments are cut from the
// last one back; what is left over goes to the Min segments in equal shares (the first
// ones taking the remainder), else to the last segment. Segments touch and cover the area.
struct Layout {
  Direction direction = Direction::Vertical;
  std::vector<Constraint> constraints;
  uint16_t margin = 0;
  std::vector<Rect> split(Rect area) const;
};

}  // namespace ormek_top_term
