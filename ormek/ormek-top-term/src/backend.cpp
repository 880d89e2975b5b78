/*
 * Turns the changed cells of a frame into escape sequences, or into a headless buffer that reads
 * back as text. The ANSI writer queues everything in one string, and its sink sees nothing before
 * a flush. It remembers the cursor position and style it last wrote, so a run of adjacent cells in
 * one style costs only their symbols; code that moves the cursor or resets the style must update
 * or forget that memory.
 */
#include "ormek_top_term/backend.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace ormek_top_term {
namespace {

// Callers pass at most 65536 (a 16-bit coordinate plus one), five digits, so the buffer always
// suffices.
void put_num(std::string& out, unsigned v) {
  char b[8];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void put_rgb(std::string& out, const char* lead, const Rgb& c) {
  out += lead;
  put_num(out, c.r);
  out += ';';
  put_num(out, c.g);
  out += ';';
  put_num(out, c.b);
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // the terminal is gone; nothing to draw on
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    s.remove_prefix(std::size_t(n));
  }
}

}  // namespace

std::string sgr_of(const Cell& c) {
  std::string s = "\x1b[0";
  if (c.bold) s += ";1";
  if (!c.fg.is_default) put_rgb(s, ";38;2;", c.fg.rgb);
  if (!c.bg.is_default) put_rgb(s, ";48;2;", c.bg.rgb);
  s += 'm';
  return s;
}

AnsiBackend::AnsiBackend(int fd) : fd_(fd), sink_([fd](std::string_view s) { write_all(fd, s); }) {}

AnsiBackend::AnsiBackend(Sink sink, std::optional<Size> fixed) : sink_(std::move(sink)), fixed_(fixed) {}

void AnsiBackend::move_to(uint16_t x, uint16_t y) {
  if (cur_x_ == x && cur_y_ == y) return;
  // Row comes first and both count from 1: x 4, y 2 gives "\x1b[3;5H".
  out_ += "\x1b[";
  put_num(out_, y + 1u);
  out_ += ';';
  put_num(out_, x + 1u);
  out_ += 'H';
  cur_x_ = x;
  cur_y_ = y;
}

void AnsiBackend::set_style(const Cell& c) {
  if (!pen_) {
    out_ += sgr_of(c);
    pen_ = c;
    return;
  }
  if (pen_->same_style(c)) return;
  out_ += "\x1b[";
  bool first = true;
  auto sep = [&] {
    if (!first) out_ += ';';
    first = false;
  };
  // Only what differs is sent: from bold red to plain default on the same background gives
  // "\x1b[22;39m".
  if (pen_->bold != c.bold) sep(), out_ += c.bold ? "1" : "22";
  if (!(pen_->fg == c.fg)) {
    sep();
    if (c.fg.is_default)
      out_ += "39";
    else
      put_rgb(out_, "38;2;", c.fg.rgb);
  }
  if (!(pen_->bg == c.bg)) {
    sep();
    if (c.bg.is_default)
      out_ += "49";
    else
      put_rgb(out_, "48;2;", c.bg.rgb);
  }
  out_ += 'm';
  pen_ = c;
}

void AnsiBackend::draw(const std::vector<Buffer::Change>& changes) {
  for (const auto& ch : changes) {
    move_to(ch.x, ch.y);
    set_style(*ch.cell);
    out_.append(ch.cell->symbol());
    // Follows the terminal's own advance: after a wide character at column 5, a cell at column 7
    // needs no move.
    cur_x_ += ch.cell->width;
  }
}

void AnsiBackend::set_cursor(uint16_t x, uint16_t y) {
  cur_x_ = cur_y_ = -1;
  move_to(x, y);
}

void AnsiBackend::clear() {
  // The style is reset before erasing, since many terminals erase with the current background.
  out_ += "\x1b[0m\x1b[2J";
  pen_ = Cell{};
  cur_x_ = cur_y_ = -1;
}

std::optional<Size> AnsiBackend::size() {
  if (fixed_) return fixed_;
  winsize ws{};
  // A backend built on a sink without a fixed size keeps fd_ at -1 and reports none.
  if (fd_ < 0 || ::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

void AnsiBackend::flush() {
  if (out_.empty()) return;
  sink_(out_);
  out_.clear();
}

TestBackend::TestBackend(Size size) : size_(size), buf_(Rect{0, 0, size.cols, size.rows}) {}

void TestBackend::resize(Size s) {
  size_ = s;
  buf_.resize(Rect{0, 0, s.cols, s.rows});
}

void TestBackend::draw(const std::vector<Buffer::Change>& changes) {
  last_draw_ = changes.size();
  for (const auto& ch : changes) {
    if (!buf_.contains(ch.x, ch.y)) continue;
    buf_.at(ch.x, ch.y) = *ch.cell;
    // Buffer::diff leaves out second halves, so they are restored here.
    for (uint8_t i = 1; i < ch.cell->width && buf_.contains(uint16_t(ch.x + i), ch.y); ++i)
      buf_.at(uint16_t(ch.x + i), ch.y).set_continuation();
  }
}

std::string TestBackend::text() const {
  std::string out;
  const Rect a = buf_.area();
  for (uint16_t y = 0; y < a.height; ++y) {
    for (uint16_t x = 0; x < a.width; ++x) out.append(buf_.at(x, y).symbol());
    out += '\n';
  }
  return out;
}

std::string TestBackend::styled() const {
  std::string out;
  const Rect a = buf_.area();
  for (uint16_t y = 0; y < a.height; ++y) {
    // Each row ends with a reset, so the next starts with a full sequence.
    const Cell* pen = nullptr;
    for (uint16_t x = 0; x < a.width; ++x) {
      const Cell& c = buf_.at(x, y);
      if (c.len == 0) continue;
      if (!pen || !pen->same_style(c)) out += sgr_of(c);
      pen = &c;
      out.append(c.symbol());
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace ormek_top_term
