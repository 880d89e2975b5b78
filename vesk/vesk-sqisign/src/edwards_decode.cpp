// Decoding of compressed edwards25519 points, with the leniency of the plain
// verification: the y coordinate is taken modulo p (encodings of y >= p are accepted)
// and a set sign bit on x = 0 is ignored. Only whether the curve equation has a
// solution decides. Variable time: public keys are public.
#include "edwards_decode.hpp"

#include <cstring>

#include "fe25519.hpp"

namespace vesk_sqisign::detail {
namespace {

using namespace fe25519;

Fe fe_from_hex_le(const uint8_t b[32]) { return fe_from_bytes(b); }

// d = -121665 / 121666 mod p, little-endian.
constexpr uint8_t D_BYTES[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                 0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

}  // namespace

bool edwards_y_has_point(const uint8_t encoded[32]) noexcept {
  static const Fe d = fe_from_hex_le(D_BYTES);
  const Fe one = fe_const(1);
  Fe y = fe_from_bytes(encoded);
  Fe y2 = fe_sq(y);
  Fe u = fe_sub(y2, one);              // y^2 - 1
  Fe v = fe_add(fe_mul(d, y2), one);   // d y^2 + 1
  // Candidate root x = u v^3 (u v^7)^((p-5)/8); x^2 v is then u or -u when u/v is a square.
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe uv7 = fe_mul(fe_mul(fe_sq(v3), v), u);
  Fe x = fe_mul(fe_mul(fe_pow22523(uv7), v3), u);
  Fe vxx = fe_mul(fe_sq(x), v);
  if (fe_is_zero(fe_sub(vxx, u))) return true;
  return fe_is_zero(fe_add(vxx, u));   // then x * sqrt(-1) is the root
}

}  // namespace vesk_sqisign::detail
