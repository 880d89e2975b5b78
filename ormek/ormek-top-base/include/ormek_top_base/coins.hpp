// A glyph amount as coins (10^10 glyphs a coin), the one text of amounts the mining tab,
// its hero and the payout check show.
#pragma once

#include <algorithm>
#include <string>

namespace ormek_top::coins {

// The decimal digits of `v`.
inline std::string u128_digits(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

// The whole part, then for `decimals` > 0 (at most 10 count) "." and that many digits of
// the fraction, cut, never rounded.
inline std::string fmt_glyphs(unsigned __int128 amount, unsigned decimals) {
  using u128 = unsigned __int128;
  constexpr u128 kCoin = 10'000'000'000ULL;
  std::string out = u128_digits(amount / kCoin);
  if (decimals == 0) return out;
  const unsigned d = std::min(decimals, 10u);
  u128 div = 1;
  for (unsigned i = 0; i < 10 - d; ++i) div *= 10;
  std::string frac = u128_digits(amount % kCoin / div);
  out += '.';
  out.append(d - frac.size(), '0');
  return out + frac;
}

}  // namespace ormek_top::coins
