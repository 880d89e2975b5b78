// Small text rules of the wallet module: ASCII case-insensitive prefixes, words split at
// Unicode white space, characters counted. Pure, thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "vesk_core/text.hpp"

namespace ormek_top::wallet_phrase::text {

inline bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != lower_prefix[i]) return false;
  }
  return true;
}

// Bytes of the UTF-8 sequence at `s[i]` (1 for a byte that starts none or runs past the end).
inline size_t utf8_len_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

// The maximal runs of code points that are not Unicode White_Space.
inline std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_len_at(s, i);
    const bool white = vesk_core::trim_unicode_whitespace(s.substr(i, n)).empty();
    if (!white && !in_word) start = i;
    if (white && in_word) out.push_back(s.substr(start, i - start));
    in_word = !white;
    i += n;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// Code points (a stray byte counts as one).
inline size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8_len_at(s, i)) ++n;
  return n;
}

}  // namespace ormek_top::wallet_phrase::text
