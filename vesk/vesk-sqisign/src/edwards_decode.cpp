// Decoding of compressed edwards25519 points, with the leniency of the plain
// verification: the y coordinate is taken modulo p (encodings of y >= p are accepted)
// and a set sign bit on x = 0 is ignored. Only whether the curve equation has a
// solution decides. Variable time: public keys are public.
#include "edwards_decode.hpp"

#include "edwards.hpp"

namespace vesk_sqisign::detail {

bool edwards_y_has_point(const uint8_t encoded[32]) noexcept {
  edwards::Ext point;
  return edwards::decode(encoded, point);
}

}  // namespace vesk_sqisign::detail
