/*
 * Compresses two field elements into one through Feistel rounds with a seventh-power step,
 * returning the left half.
 */
#include "ormek_shield/mimc.hpp"

namespace ormek_shield::mimc {

Felt compress2(Felt left, Felt right) {
  Felt x = left, y = right;
  for (size_t r = 0; r < kRounds; ++r) {
    const Felt t = y + vesk_stark::pow7(x + kRoundConstants[r]);
    y = x;
    x = t;
  }
  return x;
}

}  // namespace ormek_shield::mimc
