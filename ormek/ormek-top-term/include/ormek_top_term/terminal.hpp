// Double-buffered drawing on a backend: each `draw` renders a whole frame into the back
// buffer, writes only the cells that differ from the frame before, then swaps.
#pragma once

#include <functional>

#include "ormek_top_term/backend.hpp"

namespace ormek_top_term {

class Frame {
 public:
  Frame(Buffer& buf) : buf_(buf) {}
  Rect area() const { return buf_.area(); }
  Buffer& buffer() { return buf_; }
  template <class W>
  void render_widget(const W& w, Rect area) {
    w.render(area.intersection(buf_.area()), buf_);
  }
  void set_cursor(uint16_t x, uint16_t y) { cursor_ = {x, y}; has_cursor_ = true; }

 private:
  friend class Terminal;
  Buffer& buf_;
  Size cursor_{};
  bool has_cursor_ = false;
};

class Terminal {
 public:
  // `size_of` maps the backend's answer to the size used (a guard may replace bad
  // answers); by default none gives 80 x 24.
  using SizeRule = std::function<Size(std::optional<Size>)>;
  // At most this many cells a buffer (a 1024 x 1024 screen): a size beyond it keeps its
  // columns and loses rows.
  static constexpr uint32_t kMaxCells = 1u << 20;
  explicit Terminal(Backend& backend, SizeRule rule = {});

  // Renders one frame. A changed size resizes both buffers and clears the screen first.
  // Returns the cells written.
  std::size_t draw(const std::function<void(Frame&)>& render);
  // Forgets what is on screen: the next draw writes every cell.
  void clear();
  Size size() const { return size_; }
  const Buffer& current() const { return bufs_[cur_ ^ 1]; }

 private:
  void autoresize();
  Backend& backend_;
  SizeRule rule_;
  Size size_{};
  Buffer bufs_[2];
  int cur_ = 0;
  std::vector<Buffer::Change> changes_;
};

}  // namespace ormek_top_term
