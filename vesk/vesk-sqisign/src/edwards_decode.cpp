// Decoding of compressed edwards25519 points, with the leniency of the plain
// verification: the y coordinate is taken modulo p (encodings of y >= p are accepted)
// and a set sign bit on x = 0 is ignored. Only whether the curve equation has a
// solution decides. Variable time: public keys are public.
#include "edwards_decode.hpp"

#include <sodium.h>

#include "edwards.hpp"
#include "sodium_init.hpp"

namespace vesk_sqisign::detail {

bool edwards_y_has_point(const uint8_t encoded[32]) noexcept {
  edwards::Ext point;
  return edwards::decode(encoded, point);
}

bool edwards_has_large_order(const uint8_t encoded[32]) noexcept {
  edwards::Ext point;
  if (!edwards::decode(encoded, point)) return false;
  // Three doublings clear the cofactor: only the points of order 1, 2, 4 or 8 end at
  // the neutral element, whose encoding is 1 followed by 31 zero bytes.
  for (int i = 0; i < 3; ++i) point = edwards::dbl(point);
  uint8_t eight_p[32];
  edwards::encode(eight_p, point);
  static constexpr uint8_t kNeutral[32] = {1};
  ensure_sodium();
  return sodium_memcmp(eight_p, kNeutral, sizeof eight_p) != 0;
}

}  // namespace vesk_sqisign::detail
