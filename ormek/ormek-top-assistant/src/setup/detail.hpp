// Small text helpers shared by the AI setup's sources.
#pragma once

#include <string>
#include <string_view>

namespace ormek_top::ai_setup::detail {

// The first `n` code points of UTF-8 text (a byte that starts no code point counts as one).
inline std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; i < s.size() && k < n; ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ormek_top::ai_setup::detail
