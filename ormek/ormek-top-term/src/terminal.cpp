/*
 * Draws each frame into one of two buffers and sends the backend the cells that differ from the
 * other, which holds the previous frame. The buffers swap after each draw.
 */
#include "ormek_top_term/terminal.hpp"

namespace ormek_top_term {

Terminal::Terminal(Backend& backend, SizeRule rule) : backend_(backend), rule_(std::move(rule)) {}

void Terminal::autoresize() {
  const std::optional<Size> asked = backend_.size();
  Size s = rule_ ? rule_(asked) : asked.value_or(Size{80, 24});
  // The buffers stay bounded whatever the terminal reports: rows beyond kMaxCells are cut.
  if (s.cols != 0 && uint32_t(s.cols) * s.rows > kMaxCells) s.rows = uint16_t(kMaxCells / s.cols);
  if (s == size_ && bufs_[0].area().width == s.cols) return;
  size_ = s;
  bufs_[0].resize(Rect{0, 0, s.cols, s.rows});
  bufs_[1].resize(Rect{0, 0, s.cols, s.rows});
  // Both buffers are now blank, so the screen must be too, or diff would leave old cells standing.
  backend_.clear();
}

std::size_t Terminal::draw(const std::function<void(Frame&)>& render) {
  autoresize();
  Buffer& next = bufs_[cur_];
  Frame f(next);
  render(f);
  bufs_[cur_ ^ 1].diff(next, changes_);
  backend_.draw(changes_);
  if (f.has_cursor_) {
    backend_.set_cursor(f.cursor_.cols, f.cursor_.rows);
    backend_.show_cursor();
  } else {
    backend_.hide_cursor();
  }
  backend_.flush();
  cur_ ^= 1;
  bufs_[cur_].reset();
  return changes_.size();
}

void Terminal::clear() {
  backend_.clear();
  // With the previous frame blanked, the next draw sends all cells that are not blank.
  bufs_[cur_ ^ 1].reset();
}

}  // namespace ormek_top_term
