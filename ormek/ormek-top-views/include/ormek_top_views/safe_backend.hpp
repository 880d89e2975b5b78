// The dashboard's screen back end: the toolkit's ANSI back end with a size of its own,
// because consoles sometimes report an error, 0 or 1 cells, or sizes whose cell count
// overflows 16 bits. Used by the user-interface thread alone.
#pragma once

#include <optional>

#include "ormek_top_term/backend.hpp"

namespace ormek_top::safe_backend {

// The size the dashboard uses for what the console reports: an error, or a side below
// 2, gives 120 x 30; when columns x rows does not fit 16 bits the columns are cut to
// 32,767 and the rows to 65,535 / columns; otherwise the console's own size.
ormek_top_term::Size guard_size(std::optional<ormek_top_term::Size> reported) noexcept;

// Wraps `inner`: drawing and the cursor pass through (a cursor move is flushed at
// once); `size` asks `inner` and applies `guard_size`.
class SafeSizeBackend : public ormek_top_term::Backend {
 public:
  explicit SafeSizeBackend(ormek_top_term::Backend& inner) : inner_(inner) {}
  void draw(const std::vector<ormek_top_term::Buffer::Change>& c) override { inner_.draw(c); }
  void hide_cursor() override { inner_.hide_cursor(); }
  void show_cursor() override { inner_.show_cursor(); }
  void set_cursor(uint16_t x, uint16_t y) override {
    inner_.set_cursor(x, y);
    inner_.flush();
  }
  void clear() override { inner_.clear(); }
  std::optional<ormek_top_term::Size> size() override { return guard_size(inner_.size()); }
  void flush() override { inner_.flush(); }

 private:
  ormek_top_term::Backend& inner_;
};

}  // namespace ormek_top::safe_backend
