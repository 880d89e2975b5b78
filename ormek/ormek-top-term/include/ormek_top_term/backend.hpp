// Where frames go. `AnsiBackend` writes escape sequences (24-bit SGR colours, cursor
// moves) for changed cells only; `TestBackend` keeps a headless buffer for goldens.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_term/buffer.hpp"

namespace ormek_top_term {

struct Size {
  uint16_t cols = 0, rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void draw(const std::vector<Buffer::Change>& changes) = 0;
  virtual void hide_cursor() = 0;
  virtual void show_cursor() = 0;
  virtual void set_cursor(uint16_t x, uint16_t y) = 0;
  // Blanks the whole screen.
  virtual void clear() = 0;
  // The screen's size, or none when it cannot be read.
  virtual std::optional<Size> size() = 0;
  virtual void flush() = 0;
};

// Escape-sequence writer. Output collects in memory and goes to `sink` on flush (the
// default sink writes it all to a file descriptor). Not thread-safe.
class AnsiBackend : public Backend {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Writes to `fd`; the size is read from it (TIOCGWINSZ).
  explicit AnsiBackend(int fd);
  // Writes to `sink`; the size is `fixed` (tests, pipes).
  AnsiBackend(Sink sink, std::optional<Size> fixed);

  void draw(const std::vector<Buffer::Change>& changes) override;
  void hide_cursor() override { out_ += "\x1b[?25l"; }
  void show_cursor() override { out_ += "\x1b[?25h"; }
  void set_cursor(uint16_t x, uint16_t y) override;
  void clear() override;
  std::optional<Size> size() override;
  void flush() override;

  // The bytes queued since the last flush.
  const std::string& pending() const { return out_; }

 private:
  void move_to(uint16_t x, uint16_t y);
  void set_style(const Cell& c);

  int fd_ = -1;
  Sink sink_;
  std::optional<Size> fixed_;
  std::string out_;
  // What the terminal has now (none: unknown, written in full next time).
  std::optional<Cell> pen_;
  int cur_x_ = -1, cur_y_ = -1;
};

// A headless screen: draws land in a buffer that tests read back.
class TestBackend : public Backend {
 public:
  explicit TestBackend(Size size);
  void draw(const std::vector<Buffer::Change>& changes) override;
  void hide_cursor() override { cursor_visible_ = false; }
  void show_cursor() override { cursor_visible_ = true; }
  void set_cursor(uint16_t x, uint16_t y) override { cursor_ = {x, y}; }
  void clear() override { buf_.reset(); }
  std::optional<Size> size() override { return size_; }
  void flush() override {}

  void resize(Size s);
  const Buffer& buffer() const { return buf_; }
  // The screen's symbols, one line per row (continuation cells give nothing).
  std::string text() const;
  // The screen as one line per row with SGR sequences where the style changes
  // ("\x1b[0m" ends every row): text, RGB and bold byte for byte, for goldens.
  std::string styled() const;
  // Cells drawn by the last `draw` call.
  std::size_t last_draw_cells() const { return last_draw_; }

 private:
  Size size_;
  Buffer buf_;
  Size cursor_{};
  bool cursor_visible_ = true;
  std::size_t last_draw_ = 0;
};

// The SGR parameters that select `c`'s style from the reset state, e.g.
// "\x1b[0;1;38;2;7;7;18;48;2;255;216;82m".
std::string sgr_of(const Cell& c);

}  // namespace ormek_top_term
