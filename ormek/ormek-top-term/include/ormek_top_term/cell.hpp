// One terminal cell: a symbol (one character and the zero-width marks that follow it),
// its colours and bold. Colours are 24-bit RGB or the terminal's default.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace ormek_top_term {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A colour as a cell holds it: the terminal's default, or an RGB value.
struct Color {
  bool is_default = true;
  Rgb rgb{};
  static constexpr Color none() { return {}; }
  static constexpr Color of(uint8_t r, uint8_t g, uint8_t b) { return {false, Rgb{r, g, b}}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// A style patch: what is set replaces the cell's value, what is unset keeps it.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool add_bold = false;
  bool sub_bold = false;

  Style& with_fg(Color c) { fg = c; return *this; }
  Style& with_bg(Color c) { bg = c; return *this; }
  Style& bold() { add_bold = true; sub_bold = false; return *this; }
  Style& not_bold() { sub_bold = true; add_bold = false; return *this; }
  // `other` patched over this one.
  Style patch(const Style& other) const;
  friend bool operator==(const Style&, const Style&) = default;
};

inline Style fg(uint8_t r, uint8_t g, uint8_t b) { return Style{}.with_fg(Color::of(r, g, b)); }

// 24 bytes, compared as a whole: bytes past `len` are always zero.
struct alignas(8) Cell {
  static constexpr std::size_t kMaxBytes = 12;
  // UTF-8 of the symbol; length 0 marks the second half of a wide character.
  std::array<char, kMaxBytes> bytes{' '};
  uint8_t len = 1;
  uint8_t width = 1;
  bool bold = false;
  uint8_t unused_ = 0;
  Color fg{};
  Color bg{};

  std::string_view symbol() const { return {bytes.data(), len}; }
  // Replaces the symbol; a text longer than the cell holds keeps what fits (the
  // character and as many of its marks as fit).
  void set_symbol(std::string_view s, uint8_t w);
  void set_continuation() {
    bytes.fill(0);
    len = 0;
    width = 0;
  }
  void apply(const Style& s) {
    if (s.fg) fg = *s.fg;
    if (s.bg) bg = *s.bg;
    if (s.add_bold) bold = true;
    if (s.sub_bold) bold = false;
  }
  void reset() { *this = Cell{}; }
  bool same_style(const Cell& o) const { return fg == o.fg && bg == o.bg && bold == o.bold; }
  friend bool operator==(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }
};
static_assert(sizeof(Cell) == 24);

}  // namespace ormek_top_term
