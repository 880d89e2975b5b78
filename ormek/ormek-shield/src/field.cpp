/*
 * Turns an unsigned 128-bit number into decimal text: digits come out lowest first and are then
 * reversed.
 */
#include "ormek_shield/field.hpp"

#include <algorithm>

namespace ormek_shield {

std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace ormek_shield
