/*
 * Divides a rectangle into adjacent segments along one axis, one for each constraint and in the
 * same order. Sizes are first worked out one by one, then cut or grown until they fill the space.
 */
#include "ormek_top_term/layout.hpp"

#include <algorithm>

namespace ormek_top_term {

std::vector<Rect> Layout::split(Rect area) const {
  const Rect a = area.inner(margin, margin);
  const bool vert = direction == Direction::Vertical;
  const uint64_t total = vert ? a.height : a.width;
  std::vector<uint64_t> size(constraints.size(), 0);
  std::size_t mins = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    switch (c.kind) {
      case Constraint::Length:
      case Constraint::Min: size[i] = c.a; break;
      case Constraint::Max: size[i] = std::min<uint64_t>(c.a, total); break;
      case Constraint::Percentage:
      // A share is capped at the whole and rounded down: 1 of 3 in 80 cells gives 26.
      case Constraint::Ratio: size[i] = c.b == 0 ? 0 : total * std::min(c.a, c.b) / c.b; break;
    }
    if (c.kind == Constraint::Min) ++mins;
  }
  uint64_t sum = 0;
  for (auto s : size) sum += s;
  // Too much asked: cut from the last segment back.
  for (std::size_t i = size.size(); i-- > 0 && sum > total;) {
    // Sizes 6, 5, 4 in a space of 10 become 6, 4, 0; a Min segment is cut like the others.
    const uint64_t cut = std::min(size[i], sum - total);
    size[i] -= cut;
    sum -= cut;
  }
  if (sum < total && !size.empty()) {
    const uint64_t left = total - sum;
    if (mins > 0) {
      // The remainder goes to the first Min segments: 7 cells for three of them give 3, 2, 2.
      uint64_t share = left / mins, extra = left % mins;
      for (std::size_t i = 0; i < size.size(); ++i)
        if (constraints[i].kind == Constraint::Min) size[i] += share + (extra > 0 ? (--extra, 1) : 0);
    } else {
      size.back() += left;
    }
  }
  std::vector<Rect> out;
  uint64_t at = 0;
  for (auto s : size) {
    if (vert)
      out.push_back(Rect{a.x, uint16_t(a.y + at), a.width, uint16_t(s)});
    else
      out.push_back(Rect{uint16_t(a.x + at), a.y, uint16_t(s), a.height});
    at += s;
  }
  return out;
}

}  // namespace ormek_top_term
