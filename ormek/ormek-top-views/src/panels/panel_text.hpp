// Small text helpers of the network panels: outside texts cut to a bound and filtered.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "ormek_top_term/text_filter.hpp"

namespace ormek_top::panel_text {

// The first `n` code points of a UTF-8 text (a stray continuation byte counts as one).
inline std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// An outside text as it may be kept: at most 256 code points.
inline std::string bounded(std::string_view s) { return first_chars(s, 256); }

// An outside text as it may be printed or logged: no control, no bidirectional override.
inline std::string clean(std::string_view s) { return ormek_top_term::filter_cell_text(s); }

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

inline bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the usual case, without folding byte by byte
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ormek_top::panel_text
