/*
 * Shapes text for the tabs: groups digits, cuts to a length, builds styled spans and wraps words
 * into rows. Lengths come in two units: trunc counts decoded characters, while wrap_rows counts
 * terminal cells. Both step through the text with decode_utf8, so cuts fall between characters,
 * and their loops end only because each decode reports a length above zero. Nothing is kept
 * between calls.
 */
#include "state/digits.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/text_filter.hpp"
#include "ormek_top_term/width.hpp"

namespace ormek_top::tabs_ui {
namespace {

using ormek_top_term::decode_utf8;

std::size_t width_of(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_utf8(s.substr(i));
    i += d.len;
    w += std::size_t(ormek_top_term::char_width(d.cp));
  }
  return w;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim_end(std::string s) {
  while (!s.empty() && is_ws(s.back())) s.pop_back();
  return s;
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!is_ws(c)) return false;
  return true;
}

}  // namespace

std::string group(uint64_t n) { return group_digits(n); }

// The ellipsis counts towards the limit: "abcdef" with max 4 gives "abc…", while "abcd" comes back
// whole. A max of 0 still gives the ellipsis for text that is not empty.
std::string trunc(std::string_view text, std::size_t max) {
  std::size_t count = 0, cut = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (count + 1 == max) cut = i;  // where the first max - 1 characters end
    i += decode_utf8(text.substr(i)).len;
    ++count;
  }
  if (count <= max) return std::string(text);
  if (max == 0) return "…";
  if (max == 1) cut = 0;
  return std::string(text.substr(0, cut)) + "…";
}

ormek_top_term::Span dim(std::string text) {
  return {std::move(text), ormek_top_term::Style{}.with_fg(kDim)};
}

ormek_top_term::Span val(std::string text) {
  return {std::move(text), ormek_top_term::Style{}.with_fg(kValue).bold()};
}

ormek_top_term::Span banner(std::string_view text, ormek_top_term::Color colour) {
  return {" " + std::string(text) + " ", ormek_top_term::Style{}.with_fg(kBadgeText).with_bg(colour).bold()};
}

// Only rows after the first are indented.
std::vector<std::string> wrap_rows(std::string_view text, std::size_t width, std::size_t indent) {
  std::vector<std::string> rows;
  std::string cur;
  std::size_t cur_w = 0;
  const std::string pad(indent, ' ');
  auto new_row = [&] {
    cur = pad;
    cur_w = indent;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const auto sp = text.find(' ', start);
    const std::size_t end = sp == std::string_view::npos ? text.size() : sp + 1;
    const std::string_view piece = text.substr(start, end - start);
    start = end;
    const std::string_view word = piece.back() == ' ' ? piece.substr(0, piece.size() - 1) : piece;
    // The word is measured without its trailing space, so "bbbb" may end exactly at the edge. The
    // blank test keeps a long word from leaving an empty or merely indented row before it.
    if (cur_w + width_of(word) > width && !blank(cur)) {
      rows.push_back(trim_end(cur));
      new_row();
    }
    const std::size_t pw = width_of(piece);
    if (cur_w + pw > width) {
      for (std::size_t i = 0; i < piece.size();) {
        const auto d = decode_utf8(piece.substr(i));
        const std::size_t cw = std::size_t(ormek_top_term::char_width(d.cp));
        // The character is added after a break without a second check, so the loop moves on even
        // when the width is too small for it.
        if (cur_w + cw > width) {
          rows.push_back(cur);
          new_row();
        }
        cur.append(piece.substr(i, d.len));
        cur_w += cw;
        i += d.len;
      }
    } else {
      cur.append(piece);
      cur_w += pw;
    }
  }
  // Empty text still gives one empty row, so callers can count on at least one.
  if (!blank(cur) || rows.empty()) rows.push_back(trim_end(cur));
  return rows;
}

}  // namespace ormek_top::tabs_ui
